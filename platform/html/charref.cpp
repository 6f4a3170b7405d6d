// HTML character references outside a parser: named, decimal and hexadecimal,
// with the legacy names browsers accept without ';'.

#include "platform/html/charref.hpp"

#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace wm::html {
namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

// Named character references, sorted by name (byte order).
constexpr Entity kEntities[] = {
#include "platform/html/html_entities.inc"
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

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

size_t decodeCharRef(std::string_view s, size_t i, std::string& out) {
  size_t p = i + 1;
  if (p < s.size() && s[p] == '#') {
    ++p;
    const bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    const size_t digitsStart = p;
    char32_t cp = 0;
    for (; p < s.size(); ++p) {
      const int d = hex ? hexDigitValue(s[p]) : (s[p] >= '0' && s[p] <= '9' ? s[p] - '0' : -1);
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
    i = decodeCharRef(s, amp, out);
  }
  return out;
}

}  // namespace wm::html
