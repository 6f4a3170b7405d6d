#pragma once
// Allow-list HTML sanitizer on a real HTML5 parse.
//
// The input is parsed as the content of a <body> (the HTML5 fragment
// algorithm, so mis-nesting, foster parenting and foreign content are
// resolved exactly as a browser resolves them), the tree is walked, and only
// what the Policy allows is written back out:
//
// - an element is written only when it is in the HTML namespace and allowed;
//   an SVG or MathML element is never written, whatever its local name;
// - elements marked "skip" vanish together with everything inside them;
// - any other element is unwrapped: its allowed descendants and text stay;
// - comments, doctype and processing instructions are dropped;
// - text is escaped (& < >), attribute values are always double-quoted with
//   & " ' < > escaped, so what a browser tokenizes from the output is exactly
//   the tags and text written here. None of the elements a policy may allow
//   switches the tokenizer out of its data state (no raw-text, RCDATA or
//   foreign elements), which is what keeps re-parsing from mutating it.
//
// sanitize() repeats the pass on its own output until it no longer changes,
// so the result is a fixed point: sanitising it again gives the same text.
// A pass that can tell its output reads back as the tree it wrote (see
// tree_rules.hpp) and that its attributes pass the policy unchanged ends the
// repetition at once, without parsing its own output again.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wm::html {

struct Attribute {
  std::string name;   // lower case
  std::string value;  // decoded text (character references resolved)
};

// Decides one attribute: the value to write (possibly normalised) or nullopt
// to drop the attribute.
using AttributeFilter = std::function<std::optional<std::string>(std::string_view value)>;

// Runs on every element that is written, after its attributes were filtered;
// may add, change or remove attributes.
using ElementHook = std::function<void(std::string_view tag, std::vector<Attribute>& attrs)>;

class Policy {
 public:
  // Elements written out (HTML namespace only).
  Policy& allowElements(std::initializer_list<std::string_view> tags);
  // Allows attribute `attr` on the listed elements, or on every allowed element
  // when the list is empty. Several filters may apply to one attribute of one
  // element: the element's own filters are tried first, then the global ones,
  // and the first that accepts decides the written value.
  Policy& allowAttribute(std::string_view attr, AttributeFilter filter,
                         std::initializer_list<std::string_view> tags = {});
  // Elements removed together with their whole content (any namespace).
  Policy& skipWithContent(std::initializer_list<std::string_view> tags);
  // Allowed elements that are unwrapped when none of their attributes survive.
  Policy& requireAttributes(std::initializer_list<std::string_view> tags);
  // Hooks run in the order added.
  Policy& onElement(ElementHook hook);

  bool allows(std::string_view tag) const;
  // The policy's own copy of an allowed element name; empty when not allowed.
  std::string_view allowedName(std::string_view tag) const;
  bool skips(std::string_view tag) const;
  bool needsAttributes(std::string_view tag) const;
  // The filtered attribute list of an allowed element, hooks not yet run.
  std::vector<Attribute> filterAttributes(std::string_view tag, const std::vector<Attribute>& in) const;
  // The value written for one attribute of an allowed element (nullopt:
  // dropped), hooks not yet run.
  std::optional<std::string> filterAttribute(std::string_view tag, std::string_view name,
                                             std::string_view value) const;
  void runHooks(std::string_view tag, std::vector<Attribute>& attrs) const;

 private:
  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> skipped_;
  std::set<std::string, std::less<>> needAttrs_;
  // attribute name -> element name ("" = every element) -> filters
  std::map<std::string, std::map<std::string, std::vector<AttributeFilter>, std::less<>>, std::less<>> attrs_;
  std::vector<ElementHook> hooks_;
};

// One parse-filter-serialise pass. With readsBackSame, also tells whether
// the pass knows that running it on its own output gives that output again
// (false means: not known, run it again to find out).
std::string sanitizeOnce(std::string_view html, const Policy& policy, bool* readsBackSame = nullptr);

// Passes repeated until the output is stable (at most a few rounds; the
// policy's filters and hooks must accept their own output for this to end
// early, and a policy built from the rules above does).
std::string sanitize(std::string_view html, const Policy& policy);

// Escaping used by the serialiser.
void appendEscapedText(std::string& out, std::string_view text);
void appendEscapedAttribute(std::string& out, std::string_view value);

}  // namespace wm::html
