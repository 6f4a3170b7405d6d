// htmlToText: the plain-text alternative derived from an HTML body.

#include "internal/webmail/compose/mime_build.hpp"
#include "platform/html/charref.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace wm::compose {
namespace {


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
    i = html::decodeCharRef(s, amp, out);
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
