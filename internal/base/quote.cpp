#include "internal/base/quote.hpp"

namespace wm {
namespace {

void appendHex(std::string& out, const char* prefix, unsigned long v, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string quoteEscaped(std::string_view s, bool (*printable)(char32_t)) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
          else appendHex(out, "\\x", c, 2);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, or one invalid byte.
    int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0;
    // The length comes from the lead byte's top bits: 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. Continuation bytes and 0xF8 upwards give 0 and fail here.
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    if (ok) {
      // 0x7F >> len keeps the payload bits of the lead byte; for len 2 it is 0x1F, the five low
      // bits of 110xxxxx.
      cp = c & (0x7F >> len);
      for (int k = 1; k < len && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are invalid.
      static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      // Example: C0 AF decodes to 0x2F, below minimum[2] = 0x80. That is an overlong form, so only
      // C0 is escaped, as \xc0, and AF is then handled alone.
      if (ok && (cp < minimum[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    }
    if (!ok) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    // The input bytes are copied as they are, since they were just checked to be well-formed.
    if (printable(cp)) out.append(s.substr(i, static_cast<size_t>(len)));
    else if (cp < 0x10000) appendHex(out, "\\u", cp, 4);
    else appendHex(out, "\\U", cp, 8);
    i += static_cast<size_t>(len);
  }
  out += '"';
  return out;
}

}  // namespace wm
