// Text previews of message parts: tolerant transfer decoding of sections that
// may be cut short, charset conversion, tag and reference removal.

#include "internal/webmail/read/messages.hpp"

#include "platform/html/charref.hpp"
#include "platform/mime/charset.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace wm::webmail {
namespace {

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; stops at the first error or at padding,
// keeping what was decoded before.
std::string decodeBase64Prefix(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= in.size(); i += 4) {
    int v[4];
    int n = 0;  // data characters in the quad
    for (; n < 4; ++n) {
      v[n] = b64Value(in[i + n]);
      if (v[n] < 0) break;
    }
    if (n == 4) {
      out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
      out += static_cast<char>(((v[1] & 0xF) << 4) | (v[2] >> 2));
      out += static_cast<char>(((v[2] & 0x3) << 6) | v[3]);
      continue;
    }
    // Padding: "xx==" or "xxx=" ends the data; anything else is an error.
    const bool pad2 = n == 2 && in[i + 2] == '=' && in[i + 3] == '=';
    const bool pad1 = n == 3 && in[i + 3] == '=';
    if (pad2 || pad1) {
      out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
      if (pad1) out += static_cast<char>(((v[1] & 0xF) << 4) | (v[2] >> 2));
    }
    break;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable; stops at a malformed escape, keeping what came before.
std::string decodeQPPrefix(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c != '=') {
      out += c;
      ++i;
      continue;
    }
    // Soft line break, possibly with trailing white space before it ends.
    size_t j = i + 1;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j < in.size() && in[j] == '\n') {
      i = j + 1;
      continue;
    }
    if (j + 1 < in.size() && in[j] == '\r' && in[j + 1] == '\n') {
      i = j + 2;
      continue;
    }
    if (i + 2 >= in.size()) break;  // escape cut short
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}


// Length of the Unicode white space character at s[i]; 0 when none.
size_t spaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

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

std::string decodeCTE(std::string_view bytes, std::string_view encoding) {
  const std::string enc = lowerTrim(encoding);
  if (enc == "base64") {
    std::string clean;
    clean.reserve(bytes.size());
    for (char c : bytes) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
    }
    clean.resize(clean.size() - clean.size() % 4);
    return decodeBase64Prefix(clean);
  }
  if (enc == "quoted-printable") {
    std::string_view in = bytes;
    if (size_t eq = in.rfind('='); eq != std::string_view::npos && eq + 2 >= in.size()) {
      in = in.substr(0, eq);
    }
    std::string out = decodeQPPrefix(in);
    if (out.empty()) return std::string(bytes);
    return out;
  }
  return std::string(bytes);
}

std::string toUTF8(std::string_view bytes, std::string_view charset) {
  return mime::toUTF8(charset, bytes);
}

std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = html::decodeCharRef(s, amp, out);
  }
  return out;
}

std::string snippetFromPart(std::string_view raw, std::string_view encoding,
                            std::string_view charset, bool html) {
  std::string text = toUTF8(decodeCTE(raw, encoding), charset);
  if (html) RE2::GlobalReplace(&text, tagPattern(), " ");
  text = decodeEntities(text);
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
