// Text previews of message parts: tolerant transfer decoding of sections that
// may be cut short and charset conversion (platform/mime), tag and reference
// removal.

#include "internal/webmail/read/messages.hpp"

#include "internal/base/utf8.hpp"
#include "platform/html/charref.hpp"
#include "platform/mime/charset.hpp"
#include "platform/mime/transfer.hpp"

#include <re2/re2.h>

namespace wm::webmail {
namespace {

// Byte-wise matching: text in an unknown charset arrives unconverted and may
// not be UTF-8, and every byte of the patterns is ASCII.
RE2::Options byteWise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& tagPattern() {
  // Script and style go with their content, every other tag alone. Tag names
  // are matched in any letter case, as HTML reads them.
  static const RE2 re(R"((?is)<(script|style)[^>]*>.*?</(script|style)>|<[^>]*>)", byteWise());
  return re;
}

const RE2& spacePattern() {
  static const RE2 re(R"(\s+)", byteWise());
  return re;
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
  if (html) RE2::GlobalReplace(&text, tagPattern(), " ");
  text = wm::html::decodeEntities(text);
  RE2::GlobalReplace(&text, spacePattern(), " ");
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
