/*
 * Converts mailbox names between UTF-8 and the IMAP modified UTF-7 wire form. Encoding reads UTF-8
 * code points and copies printable ASCII as is, writing '&' as "&-". Every other code point
 * becomes UTF-16 units, packed six bits at a time into an "&...-" run. Decoding undoes this and
 * refuses every non-canonical form, so any name it accepts re-encodes to the same bytes.
 */
#include "platform/imap/mutf7.hpp"

#include "internal/base/utf8.hpp"
#include "platform/imap/errors.hpp"

#include <cstdint>
#include <vector>

namespace wm::imap {
namespace {

// Sextet value to character; index 63 is ',' rather than '/'. b64Value is the inverse mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Next code point of valid UTF-8, or -1.
long nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte sets the sequence length, its payload bits and the smallest code point that
  // length may carry; the check below uses that minimum to refuse overlong forms such as C0 AF,
  // which decodes to 0x2F, below 0x80.
  int len;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the input fails here rather than reading past it.
  if (i + static_cast<std::size_t>(len) > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates; ED A0 80 decodes to
  // 0xD800 and fails.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(len);
  return cp;
}

Error invalidName() { return makeError(errc::protocol, "invalid modified UTF-7 mailbox name"); }

}  // namespace

Result<std::string> encodeMailboxName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  bool shifted = false;
  std::uint32_t bits = 0;
  int nbits = 0;
  // Pads the 0, 2 or 4 leftover bits with zeros to one sextet and closes the run. For U+00E9, the
  // 16 bits give "A" and "O", and the leftover 1001 becomes 100100, which is 'k', so the run is
  // "&AOk-".
  auto flush = [&] {
    if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3F];
    out += '-';
    bits = 0;
    nbits = 0;
    shifted = false;
  };
  // Appends one 16-bit unit and writes each complete sextet. At most 4 bits are left before the
  // shift, so bits stays within 20 bits.
  auto pushUnit = [&](std::uint32_t u) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out += kAlphabet[(bits >> nbits) & 0x3F];
    }
    bits &= (1u << nbits) - 1;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = nextCodePoint(utf8, i);
    if (cp < 0) return makeError(errc::invalid_argument, "invalid UTF-8 in mailbox name");
    // Printable ASCII must close any open run first, because the decoder refuses printable
    // characters inside a run.
    if (cp >= 0x20 && cp <= 0x7E) {
      if (shifted) flush();
      if (cp == '&') {
        out += "&-";
      } else {
        out += static_cast<char>(cp);
      }
      continue;
    }
    if (!shifted) {
      out += '&';
      shifted = true;
    }
    // Code points above the BMP become a surrogate pair; U+1F600 gives v=0xF600, then D83D and
    // DE00, which encode as "2D3eAA".
    if (cp >= 0x10000) {
      const auto v = static_cast<std::uint32_t>(cp - 0x10000);
      pushUnit(0xD800 | (v >> 10));
      pushUnit(0xDC00 | (v & 0x3FF));
    } else {
      pushUnit(static_cast<std::uint32_t>(cp));
    }
  }
  if (shifted) flush();
  return out;
}

Result<std::string> decodeMailboxName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool afterRun = false;  // the previous token was a shifted run
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return invalidName();
    if (c != '&') {
      out += c;
      ++i;
      afterRun = false;
      continue;
    }
    ++i;
    if (i < s.size() && s[i] == '-') {
      out += '&';
      ++i;
      afterRun = false;
      continue;
    }
    // Two runs in a row are not canonical, since the encoder would have merged them into one.
    if (afterRun) return invalidName();
    units.clear();
    std::uint32_t bits = 0;
    int nbits = 0;
    // Gathers sextets until '-' and emits a UTF-16 unit whenever 16 bits are ready.
    while (i < s.size() && s[i] != '-') {
      const int v = b64Value(s[i]);
      if (v < 0) return invalidName();
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>(bits >> nbits));
        bits &= (1u << nbits) - 1;
      }
      ++i;
    }
    // A run with no closing '-' fails.
    if (i >= s.size()) return invalidName();
    ++i;
    // Canonical padding leaves fewer than 6 bits, all of them zero. "&AOl-" ends with the bits 01
    // and fails; "&A-" leaves 6 bits and fails.
    if (nbits >= 6 || bits != 0 || units.empty()) return invalidName();
    for (std::size_t k = 0; k < units.size(); ++k) {
      std::uint32_t cp = units[k];
      // A high surrogate needs a low one next to it, and a low one may not appear alone. Printable
      // ASCII inside a run fails, because the encoder writes it literally.
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return invalidName();
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return invalidName();
      } else if (cp >= 0x20 && cp <= 0x7E) {
        return invalidName();
      }
      appendUTF8(out, cp);
    }
    afterRun = true;
  }
  return out;
}

}  // namespace wm::imap
