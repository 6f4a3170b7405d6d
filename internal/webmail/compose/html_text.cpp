// htmlToText: the plain-text alternative derived from an HTML body.

#include "internal/webmail/compose/mime_build.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace wm::compose {
namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

// Named character references, sorted by name (byte order).
constexpr Entity kEntities[] = {
#include "internal/webmail/compose/html_entities.inc"
};

// The longest legacy name that is recognised without its ';' ("acirc", ...).
constexpr size_t kLongestWithoutSemicolon = 6;

const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

// What numeric references to the C1 range 0x80-0x9F stand for (as browsers read them).
constexpr char32_t kC1Replacement[32] = {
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
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference that starts at s[i] == '&'; returns the index after
// it, or i + 1 with '&' appended when there is none.
size_t decodeReference(std::string_view s, size_t i, std::string& out) {
  size_t p = i + 1;
  if (p < s.size() && s[p] == '#') {
    ++p;
    const bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    const size_t digitsStart = p;
    char32_t cp = 0;
    for (; p < s.size(); ++p) {
      const int d = hex ? hexValue(s[p]) : (s[p] >= '0' && s[p] <= '9' ? s[p] - '0' : -1);
      if (d < 0) break;
      cp = std::min<char32_t>(cp * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
    }
    if (p == digitsStart) {
      out += '&';
      return i + 1;
    }
    if (p < s.size() && s[p] == ';') ++p;
    if (cp >= 0x80 && cp <= 0x9F) {
      cp = kC1Replacement[cp - 0x80];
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
  // Legacy references without ';' also count as a prefix ("&notit" is "¬it").
  for (size_t k = std::min(name.size() > 0 ? name.size() - 1 : 0, kLongestWithoutSemicolon); k > 1; --k) {
    if (const Entity* ent = findEntity(name.substr(0, k))) {
      out += ent->value;
      return p + k;
    }
  }
  out += '&';
  return i + 1;
}

std::string unescapeHTML(std::string_view s) {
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

// Length of the Unicode white space character at s[i], 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000-200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Start of a white space character ending at s[end-1], 0-length when none.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    const size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string htmlToText(std::string_view html) {
  // First every exact "<br>" becomes a line feed, then every tag goes; the
  // order matters for text such as "<a <br> b>".
  std::string breaks;
  breaks.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    const size_t br = html.find("<br>", i);
    if (br == std::string_view::npos) {
      breaks.append(html.substr(i));
      break;
    }
    breaks.append(html.substr(i, br - i));
    breaks += '\n';
    i = br + 4;
  }
  std::string stripped;
  stripped.reserve(breaks.size());
  for (size_t i = 0; i < breaks.size();) {
    const size_t lt = breaks.find('<', i);
    const size_t gt = lt == std::string::npos ? lt : breaks.find('>', lt);
    if (gt == std::string::npos) {
      stripped.append(breaks, i);  // a '<' without a later '>' is text
      break;
    }
    stripped.append(breaks, i, lt - i);
    i = gt + 1;
  }
  return std::string(trimUnicodeSpace(unescapeHTML(stripped)));
}

}  // namespace wm::compose
