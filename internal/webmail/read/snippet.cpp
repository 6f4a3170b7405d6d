// Text previews of message parts: tolerant transfer decoding of sections that
// may be cut short and charset conversion (platform/mime), tag and reference
// removal. Previews are made for every row of every page, so tags and white
// space are handled by plain loops rather than regular expressions.

#include "internal/webmail/read/messages.hpp"

#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"
#include "platform/html/charref.hpp"
#include "platform/mime/charset.hpp"
#include "platform/mime/transfer.hpp"

#include <re2/re2.h>

namespace wm::webmail {
namespace {

// Tags out of HTML text, byte by byte (text in an unknown charset arrives
// unconverted and may not be UTF-8): a script or style element with
// everything up to the first closing </script> or </style> after it, and
// every other tag from "<" to the next ">", each replaced by one space. A "<" that no ">" follows stays. Tag
// names match in any letter case, as HTML reads them.
size_t closingTagEnd(std::string_view s, size_t from) {
  for (size_t p = s.find("</", from); p != std::string_view::npos; p = s.find("</", p + 1)) {
    const std::string_view rest = s.substr(p + 2);
    if (istartsWith(rest, "script>")) return p + 2 + 7;
    if (istartsWith(rest, "style>")) return p + 2 + 6;
  }
  return std::string_view::npos;
}

std::string stripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    const size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      out.append(s.substr(lt));
      break;
    }
    const std::string_view name = s.substr(lt + 1);
    if (istartsWith(name, "script") || istartsWith(name, "style")) {
      if (const size_t end = closingTagEnd(s, gt + 1); end != std::string_view::npos) {
        out.push_back(' ');
        i = end;
        continue;
      }
    }
    out.push_back(' ');
    i = gt + 1;
  }
  return out;
}

// Every run of ASCII white space (space, tab, CR, LF, form feed) as one space.
void collapseSpace(std::string& s) {
  size_t w = 0;
  bool inRun = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (space) {
      if (!inRun) s[w++] = ' ';
      inRun = true;
    } else {
      s[w++] = c;
      inRun = false;
    }
  }
  s.resize(w);
}

const RE2& referencePattern() {
  static const RE2 re(R"((<[^>]+>))");
  return re;
}

constexpr size_t kSnippetChars = 140;

}  // namespace

std::string snippetFromPart(std::string_view raw, std::string_view encoding,
                            std::string_view charset, bool html) {
  std::string text = mime::toUTF8(charset, mime::decodeCTE(raw, encoding));
  if (html) text = stripTags(text);
  text = wm::html::decodeEntities(text);
  collapseSpace(text);
  std::string_view t = trimUnicodeSpace(text);
  // Cut after 140 code points (counting lead bytes keeps cuts on boundaries).
  size_t chars = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
    if (chars == kSnippetChars) return std::string(t.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(t);
}

std::string parseReferencesHeader(std::string_view value) {
  if (size_t colon = value.find(':'); colon != std::string_view::npos) value.remove_prefix(colon + 1);
  std::string out;
  re2::StringPiece in(value.data(), value.size());
  re2::StringPiece id;
  while (RE2::FindAndConsume(&in, referencePattern(), &id)) {
    if (!out.empty()) out += ' ';
    out.append(id.data(), id.size());
  }
  return out;
}

}  // namespace wm::webmail
