#pragma once
// What the HTML5 tree builder does with a well-nested run of tags.
//
// The sanitizer writes a tree back out as tags and text. A browser (or the
// next sanitising pass) parses that text again, and the tree builder may
// build a different tree from it: a <div> inside a <p> closes the <p>, a
// second <a> inside an <a> runs the adoption agency, text inside a <table>
// is moved in front of it, and so on. WriteCheck follows the elements as
// they are written and tells whether the tree builder, reading them back in
// the "in body" insertion mode, would do nothing but open each element at its
// start tag, close it at its end tag and append text where it stands. When it
// says so, parsing the written text gives back the written tree.
//
// The answer errs on one side only: anything it does not model (an element
// outside the list it knows, a start tag that would close or move an open
// element) counts as a change.

#include <string>
#include <string_view>
#include <vector>

namespace wm::html {

// The tree builder's "special" category (elements an end tag of an ordinary
// element does not close across).
bool isSpecialElement(std::string_view tag);

class WriteCheck {
 public:
  // An element written with a start tag; `isVoid` when it has no end tag.
  void start(std::string_view tag, bool isVoid);
  // The end tag of the innermost open element.
  void end();
  // Text written inside the innermost open element.
  void text(std::string_view text);
  // Something was written that the tree builder reads back differently.
  void changed() { stable_ = false; }

  bool stable() const { return stable_; }

 private:
  bool open(std::string_view tag) const;
  std::string_view current() const { return open_.empty() ? std::string_view() : open_.back(); }

  std::vector<std::string_view> open_;  // names with static storage
  bool stable_ = true;
};

}  // namespace wm::html
