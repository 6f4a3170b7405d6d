#include "platform/crypto/crypto.hpp"

#include "internal/base/text.hpp"

#include <array>
#include <cstring>

namespace wm::crypto {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// ---- base64 -------------------------------------------------------------------

// Two output characters for every 12-bit value: one look-up per half of a
// 3-byte group (appending character by character costs more than the
// encoding itself on large attachments).
struct PairTable {
  std::array<char, 4096 * 2> v{};
  constexpr explicit PairTable(const char* alphabet) {
    for (int i = 0; i < 4096; ++i) {
      v[2 * i] = alphabet[i >> 6];
      v[2 * i + 1] = alphabet[i & 63];
    }
  }
};
constexpr PairTable kStdPairs(kBase64Std);
constexpr PairTable kUrlPairs(kBase64Url);

struct Alphabet {
  const char* chars;
  const PairTable& pairs;
};
constexpr Alphabet kStd{kBase64Std, kStdPairs};
constexpr Alphabet kUrl{kBase64Url, kUrlPairs};

inline void encodeGroup(const PairTable& t, const unsigned char* s, char* d) {
  const std::uint32_t x = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
  std::memcpy(d, &t.v[2 * (x >> 12)], 2);
  std::memcpy(d + 2, &t.v[2 * (x & 0xFFF)], 2);
}

// Encodes `groups` whole 3-byte groups from s to d; returns the end of d.
// (Pointers by value: the compiler keeps them in registers across the
// stores, which may alias anything.)
inline char* encodeGroups(const PairTable& t, const unsigned char* s, char* d, size_t groups) {
  for (size_t g = 0; g < groups; ++g, s += 3, d += 4) encodeGroup(t, s, d);
  return d;
}

// The last 1 or 2 bytes; returns the end of d.
char* encodeTail(const Alphabet& a, const unsigned char* s, size_t left, char* d, bool pad) {
  if (left == 0) return d;
  const unsigned b0 = s[0];
  const unsigned b1 = left > 1 ? s[1] : 0;
  *d++ = a.chars[b0 >> 2];
  *d++ = a.chars[((b0 & 3) << 4) | (b1 >> 4)];
  if (left > 1) {
    *d++ = a.chars[(b1 & 15) << 2];
  } else if (pad) {
    *d++ = '=';
  }
  if (pad) *d++ = '=';
  return d;
}

std::string base64EncodeWith(std::string_view in, const Alphabet& a, bool pad) {
  const size_t rest = in.size() % 3;
  const size_t chars = in.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(chars, '\0');
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  char* d = encodeGroups(a.pairs, s, out.data(), in.size() / 3);
  encodeTail(a, s + in.size() / 3 * 3, rest, d, pad);
  return out;
}

// Decoding table: alphabet value, or one of the marks below.
constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kPad = 0xFE;
constexpr unsigned char kSkip = 0xFD;
using DecodeTable = std::array<unsigned char, 256>;

constexpr DecodeTable decodeTable(const char* alphabet, bool padding) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  if (padding) t['='] = kPad;
  return t;
}
constexpr DecodeTable kStdPadded = decodeTable(kBase64Std, true);
constexpr DecodeTable kUrlPadded = decodeTable(kBase64Url, true);
constexpr DecodeTable kUrlBare = decodeTable(kBase64Url, false);

DecodeTable withSkipped(DecodeTable t, std::string_view ignore) {
  for (char c : ignore) t[static_cast<unsigned char>(c)] = kSkip;
  return t;
}

// How a decoder reads its text.
struct Reading {
  // '=' completes the last group (the table maps it to kPad) and the text
  // comes in whole groups; without it a last group of 2 or 3 characters
  // stands alone.
  bool padded = true;
  // Bits after the last byte must be zero.
  bool canonical = true;
  // An error ends the reading instead of failing it: the bytes of the whole
  // groups before it are the result.
  bool prefix = false;
};

// Writes the last group of `have` (2 or 3) characters in q; returns the end.
unsigned char* lastGroup(const unsigned char* q, int have, unsigned char* d) {
  const std::uint32_t x = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) |
                          (have == 3 ? std::uint32_t{q[2]} << 6 : 0);
  *d++ = static_cast<unsigned char>(x >> 16);
  if (have == 3) *d++ = static_cast<unsigned char>(x >> 8);
  return d;
}

// The one base64 decoder behind every form. Output is written group by
// group, so a group is either wholly in the output or not at all. (No
// lambdas over d: the output pointer must stay in a register.)
Result<std::string> decodeBase64With(std::string_view text, const DecodeTable& table, Reading how) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  auto* const begin = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* d = begin;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = s + text.size();
  const char* error = nullptr;  // why the text cannot be read on
  bool padded = false;          // the text ended with its padding
  unsigned char q[4];
  int have = 0;
  while (s < end) {
    // Fast path: four alphabet characters in a row.
    if (have == 0) {
      while (end - s >= 4) {
        const unsigned char a = table[s[0]], b = table[s[1]], c = table[s[2]], e = table[s[3]];
        if ((a | b | c | e) >= 64) break;
        const std::uint32_t x = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | e;
        d[0] = static_cast<unsigned char>(x >> 16);
        d[1] = static_cast<unsigned char>(x >> 8);
        d[2] = static_cast<unsigned char>(x);
        d += 3;
        s += 4;
      }
      if (s == end) break;
    }
    const unsigned char v = table[*s++];
    if (v == kSkip) continue;
    if (v == kInvalid) {
      error = "invalid character";
      break;
    }
    if (v == kPad) {
      // "xx==" or "xxx=" ends the text; only skipped characters may follow.
      if (have < 2) {
        error = "misplaced padding";
        break;
      }
      if (have == 2) {
        while (s < end && table[*s] == kSkip) ++s;
        if (s == end || table[*s] != kPad) {
          error = "misplaced padding";
          break;
        }
        ++s;
      }
      if (!how.prefix) {
        while (s < end && table[*s] == kSkip) ++s;
        if (s != end) {
          error = "text after padding";
          break;
        }
      }
      padded = true;
      break;
    }
    q[have++] = v;
    if (have == 4) {
      const std::uint32_t x = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) |
                              (std::uint32_t{q[2]} << 6) | q[3];
      d[0] = static_cast<unsigned char>(x >> 16);
      d[1] = static_cast<unsigned char>(x >> 8);
      d[2] = static_cast<unsigned char>(x);
      d += 3;
      have = 0;
    }
  }
  if (!error && have > 0) {
    if (!padded && (how.padded || have == 1)) {
      error = "bad length";
    } else if (how.canonical && (have == 2 ? (q[1] & 0x0F) : (q[2] & 0x03)) != 0) {
      error = "non-canonical ending";
    } else {
      d = lastGroup(q, have, d);
    }
  }
  if (error && !how.prefix) return makeError(std::string("base64: ") + error);
  out.resize(static_cast<size_t>(d - begin));
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return makeError("hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return makeError("hex: invalid character");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return out;
}

Result<std::string> base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Groups of 8 characters carry 5 bytes; 1, 3 or 6 trailing characters
  // cannot end a byte string.
  switch (text.size() % 8) {
    case 1: case 3: case 6:
      return makeError("base32: bad length");
    default:
      break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base32Value(c);
    if (v < 0) return makeError("base32: invalid character");
    acc = (acc << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return makeError("base32: non-canonical ending");
  return out;
}

std::string base64Encode(std::string_view bytes) { return base64EncodeWith(bytes, kStd, true); }
std::string base64UrlEncode(std::string_view bytes) { return base64EncodeWith(bytes, kUrl, false); }
std::string base64UrlEncodePadded(std::string_view bytes) { return base64EncodeWith(bytes, kUrl, true); }

void appendBase64Lines(std::string& out, std::string_view bytes) {
  constexpr size_t kLineBytes = 57;  // 76 characters
  const size_t n = bytes.size();
  if (n == 0) return;
  const size_t chars = (n + 2) / 3 * 4;
  const size_t lines = (chars + 75) / 76;
  const size_t start = out.size();
  out.resize(start + chars + 2 * lines);
  char* d = out.data() + start;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = n;
  while (left >= kLineBytes) {
    d = encodeGroups(kStdPairs, s, d, kLineBytes / 3);
    s += kLineBytes;
    *d++ = '\r';
    *d++ = '\n';
    left -= kLineBytes;
  }
  if (left == 0) return;
  d = encodeGroups(kStdPairs, s, d, left / 3);
  d = encodeTail(kStd, s + left / 3 * 3, left % 3, d, true);
  *d++ = '\r';
  *d++ = '\n';
}

Result<std::string> base64Decode(std::string_view text) {
  return decodeBase64With(text, kStdPadded, Reading{});
}
Result<std::string> base64UrlDecode(std::string_view text) {
  return decodeBase64With(text, kUrlBare, Reading{.padded = false});
}
Result<std::string> base64UrlDecodePadded(std::string_view text) {
  return decodeBase64With(text, kUrlPadded, Reading{});
}

Result<std::string> base64DecodeLenient(std::string_view text, std::string_view ignore) {
  return decodeBase64With(text, withSkipped(kStdPadded, ignore), Reading{.canonical = false});
}

std::string base64DecodePrefix(std::string_view text, std::string_view ignore) {
  // Never fails: errors end the reading.
  auto r = decodeBase64With(text, withSkipped(kStdPadded, ignore), Reading{.canonical = false, .prefix = true});
  return r ? std::move(*r) : std::string();
}

}  // namespace wm::crypto
