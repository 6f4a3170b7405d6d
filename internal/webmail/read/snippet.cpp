// Text previews of message parts: tolerant transfer decoding of sections that
// may be cut short, charset conversion, tag and reference removal.

#include "internal/webmail/read/messages.hpp"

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

// Named character references, sorted by name, shared with the HTML-to-text
// conversion of outgoing mail.
struct Entity {
  std::string_view name;
  std::string_view value;
};
constexpr Entity kEntities[] = {
#include "internal/webmail/compose/html_entities.inc"
};
constexpr size_t kLongestWithoutSemicolon = 6;

const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

// Numeric references to 0x80-0x9F as browsers read them (windows-1252).
constexpr char32_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the reference at s[i] == '&'; returns the index after it, or i + 1
// with '&' appended when there is none.
size_t decodeReference(std::string_view s, size_t i, std::string& out) {
  size_t p = i + 1;
  if (p < s.size() && s[p] == '#') {
    ++p;
    const bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    const size_t digits = p;
    char32_t cp = 0;
    for (; p < s.size(); ++p) {
      const int d = hex ? hexValue(s[p]) : (s[p] >= '0' && s[p] <= '9' ? s[p] - '0' : -1);
      if (d < 0) break;
      cp = std::min<char32_t>(cp * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
    }
    if (p == digits) {
      out += '&';
      return i + 1;
    }
    if (p < s.size() && s[p] == ';') ++p;
    if (cp >= 0x80 && cp <= 0x9F) {
      cp = kC1[cp - 0x80];
    } else if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      cp = 0xFFFD;
    }
    appendUTF8(out, cp);
    return p;
  }
  size_t e = p;
  while (e < s.size() && isAlnum(s[e])) ++e;
  size_t nameEnd = e;
  if (nameEnd < s.size() && s[nameEnd] == ';') ++nameEnd;
  const std::string_view name = s.substr(p, nameEnd - p);
  if (const Entity* ent = findEntity(name)) {
    out += ent->value;
    return nameEnd;
  }
  // Legacy names are recognised without ';' and as a prefix ("&copy2024").
  for (size_t k = std::min(name.size() > 0 ? name.size() - 1 : 0, kLongestWithoutSemicolon); k > 1; --k) {
    if (const Entity* ent = findEntity(name.substr(0, k))) {
      out += ent->value;
      return p + k;
    }
  }
  out += '&';
  return i + 1;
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
    i = decodeReference(s, amp, out);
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
