/*
 * Encodes message bytes and header text for outgoing mail: base64 in CRLF-ended 76-character
 * lines, strict base64 decoding, quoted-printable bodies, Q-encoded words and folded header
 * fields. The base64 encoder turns each 3-byte group into two look-ups in a compile-time table of
 * character pairs indexed by 12 bits. The decoder maps every input byte through a 256-entry table
 * whose non-alphabet markers all compare at least 64, so its fast path rejects a group with one
 * test. The two append functions add to the caller's string without clearing it.
 */
#include "internal/webmail/compose/mime_encode.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace wm::compose {
namespace {

// The base64 alphabet, indexed by a 6-bit value; kPairs and kDecode are both built from it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Uppercase digits for the =XX escapes of quoted-printable and encoded words.
constexpr char kHex[] = "0123456789ABCDEF";

// Two output characters for every 12-bit value: one table look-up per half
// of a 3-byte group.
struct PairTable {
  // Entry i fills slots 2i and 2i+1 with the characters for the high and low 6 bits of i; for
  // example i = 0x041 gives "BB".
  std::array<char, 4096 * 2> v{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      v[2 * i] = kB64[i >> 6];
      v[2 * i + 1] = kB64[i & 63];
    }
  }
};
constexpr PairTable kPairs;

inline void encodeGroup(const unsigned char* s, char* d) {
  // Worked example: "Man" is 0x4D 0x61 0x6E, so x = 0x4D616E; x >> 12 = 0x4D6 gives "TW" and x &
  // 0xFFF = 0x16E gives "Fu", making "TWFu".
  const std::uint32_t x = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
  std::memcpy(d, &kPairs.v[2 * (x >> 12)], 2);
  std::memcpy(d + 2, &kPairs.v[2 * (x & 0xFFF)], 2);
}

// 57 bytes are 19 groups of 3, so a full line holds 19 * 4 = 76 characters before its CRLF.
constexpr size_t kLineBytes = 57;  // 76 characters of base64

// All three markers are at least 64, above every alphabet value; decodeBase64 relies on this to
// spot any non-alphabet byte with a single comparison.
constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kPad = 0xFE;
// Set only in the per-call copy of the table, for the characters the caller asks to ignore.
constexpr unsigned char kSkip = 0xFD;

struct DecodeTable {
  std::array<unsigned char, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<unsigned char>(i);
    v['='] = kPad;
  }
};
constexpr DecodeTable kDecode;

bool isWSP(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void appendBase64Lines(std::string& out, std::string_view bytes) {
  const size_t n = bytes.size();
  if (n == 0) return;
  // Sizes the output exactly. For n = 58: chars = 80 and lines = 2, so 84 bytes are added: one
  // full line of 76 + CRLF, then 4 characters + CRLF.
  const size_t chars = (n + 2) / 3 * 4;
  const size_t lines = (chars + 75) / 76;
  const size_t start = out.size();
  // One resize, then raw writes through d; every line, the last one included, ends in CRLF.
  out.resize(start + chars + 2 * lines);
  char* d = out.data() + start;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = n;
  while (left >= kLineBytes) {
    for (size_t g = 0; g < kLineBytes / 3; ++g) {
      encodeGroup(s, d);
      s += 3;
      d += 4;
    }
    *d++ = '\r';
    *d++ = '\n';
    left -= kLineBytes;
  }
  // When n is a multiple of 57, the last full line has already written its CRLF.
  if (left == 0) return;
  while (left >= 3) {
    encodeGroup(s, d);
    s += 3;
    d += 4;
    left -= 3;
  }
  // One or two leftover bytes: the missing bits are zero and "=" pads the group to 4, e.g. "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (left > 0) {
    const unsigned b0 = s[0];
    const unsigned b1 = left > 1 ? s[1] : 0;
    *d++ = kB64[b0 >> 2];
    *d++ = kB64[((b0 & 3) << 4) | (b1 >> 4)];
    *d++ = left > 1 ? kB64[(b1 & 15) << 2] : '=';
    *d++ = '=';
  }
  *d++ = '\r';
  *d++ = '\n';
}

std::optional<std::string> decodeBase64(std::string_view text, std::string_view ignore) {
  // A per-call copy, so ignored characters affect only this call; an ignored character that is
  // also in the alphabet is skipped, not decoded.
  std::array<unsigned char, 256> table = kDecode.v;
  for (char c : ignore) table[static_cast<unsigned char>(c)] = kSkip;

  std::string out;
  // Upper bound: each 4 characters yield at most 3 bytes; the buffer is cut to what was written at
  // the end.
  out.resize(text.size() / 4 * 3 + 3);
  auto* d = reinterpret_cast<unsigned char*>(out.data());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = s + text.size();

  unsigned char q[4];
  int have = 0;
  while (s < end) {
    // Fast path: four alphabet characters in a row.
    if (have == 0) {
      while (end - s >= 4) {
        const unsigned char a = table[s[0]], b = table[s[1]], c = table[s[2]], e = table[s[3]];
        // Any skip, pad or invalid byte leaves the fast path; the per-character path below then
        // handles it.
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
    if (v == kInvalid) return std::nullopt;
    if (v == kPad) {
      // Padding ends the text: "xx==" or "xxx=", then only ignored characters.
      if (have < 2) return std::nullopt;
      // Two data characters need a second "=", ignored characters allowed between, e.g. "QQ=\r\n="
      // when CR and LF are ignored.
      if (have == 2) {
        while (s < end && table[*s] == kSkip) ++s;
        if (s == end || table[*s] != kPad) return std::nullopt;
        ++s;
      }
      while (s < end && table[*s] == kSkip) ++s;
      if (s != end) return std::nullopt;
      // Only whole bytes are written and leftover low bits are dropped: "TQ==" gives q = 19, 16,
      // and x >> 16 = 0x4D.
      const std::uint32_t x = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) |
                              (have == 3 ? std::uint32_t{q[2]} << 6 : 0);
      *d++ = static_cast<unsigned char>(x >> 16);
      if (have == 3) *d++ = static_cast<unsigned char>(x >> 8);
      have = 0;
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
  // A final group of 1 to 3 characters without padding fails, so "TWF" returns nullopt.
  if (have != 0) return std::nullopt;
  out.resize(static_cast<size_t>(d - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

// Converts LF and CRLF to CRLF, writes printable ASCII other than "=" as is, escapes everything
// else as =XX, and inserts soft line breaks so no line exceeds 76 columns.
void appendQuotedPrintable(std::string& out, std::string_view text) {
  constexpr size_t kMax = 76;  // including the "=" of a soft break
  // Written through a small local buffer: appending byte by byte to the
  // string costs more than the encoding itself.
  char chunk[4096];
  size_t used = 0;
  // Flushes the buffer to out when n more characters would not fit.
  auto room = [&](size_t n) {
    if (used + n > sizeof chunk) {
      out.append(chunk, used);
      used = 0;
    }
  };
  out.reserve(out.size() + text.size() + text.size() / 8 + 16);
  size_t col = 0;
  const size_t n = text.size();
  const char* s = text.data();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A CR not followed by LF falls through and is escaped as =0D.
    if (c == '\n' || (c == '\r' && i + 1 < n && s[i + 1] == '\n')) {
      if (c == '\r') ++i;
      room(2);
      chunk[used++] = '\r';
      chunk[used++] = '\n';
      col = 0;
      continue;
    }
    auto lineEndsAfter = [&] {
      return i + 1 == n || s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < n && s[i + 2] == '\n');
    };
    const bool literal = c >= 33 && c <= 126 && c != '=';
    // Space or tab right before a line end or the text's end is escaped (=20, =09) so it does not
    // sit at the end of a line.
    const bool plain = literal || ((c == ' ' || c == '\t') && !lineEndsAfter());
    const size_t len = plain ? 1 : 3;
    // Only the last token of a line may use the column a soft break needs.
    if (col + len > kMax - 1 && (col + len > kMax || !lineEndsAfter())) {
      room(3);
      chunk[used++] = '=';
      chunk[used++] = '\r';
      chunk[used++] = '\n';
      col = 0;
    }
    // Three bytes cover both the plain and the escaped form.
    room(3);
    if (plain) {
      chunk[used++] = static_cast<char>(c);
    } else {
      chunk[used++] = '=';
      chunk[used++] = kHex[c >> 4];
      chunk[used++] = kHex[c & 15];
    }
    col += len;
  }
  out.append(chunk, used);
}

// Space through tilde only; tab, other controls and bytes at or above 0x80 return false, and empty
// text returns true.
bool isPrintableASCII(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Splits text into space-separated "=?utf-8?q?...?=" words; characters are kept whole, so a UTF-8
// sequence never spans two words.
std::string encodeWords(std::string_view text) {
  // "Subject: " + "=?utf-8?q?" + payload + "?=" within 76 columns.
  constexpr std::string_view kOpen = "=?utf-8?q?";
  // 76 - 9 - 10 - 2 = 55 payload characters per word.
  constexpr size_t kPayload = 76 - 9 - 10 - 2;
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kOpen;
    out += word;
    out += "?=";
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    // One character: a whole UTF-8 sequence when it is well formed, else a byte.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (lead >= 0xC2 && lead <= 0xF4) {
      const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      size_t k = 1;
      while (k < want && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
      // A truncated or malformed sequence falls back to the lead byte alone, escaped as =XX.
      if (k == want) len = want;
    }
    std::string enc;
    for (size_t k = 0; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        enc += static_cast<char>(c);
      } else if (c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
        enc += static_cast<char>(c);
      } else if (c == ' ') {
        enc += '_';
      } else {
        enc += '=';
        enc += kHex[c >> 4];
        enc += kHex[c & 15];
      }
    }
    // The word is closed before the character that would take it past 55, never while it is empty;
    // "é" (C3 A9) adds "=C3=A9", 6 characters.
    if (!word.empty() && word.size() + enc.size() > kPayload) flush();
    word += enc;
    i += len;
  }
  // Empty input still yields one empty encoded word.
  if (!word.empty() || out.empty()) flush();
  return out;
}

// Produces "name: value" with CRLF folds placed before white space at safe points, keeping lines
// near 76 columns; fails on a line break in the value or any line over 998 characters.
Result<std::string> foldField(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return makeError("header field " + std::string(name) + " contains a line break");
  }
  constexpr size_t kSoft = 76;
  constexpr size_t kHard = 998;

  std::string out;
  out.reserve(name.size() + value.size() + 8);
  out += name;
  out += ": ";
  size_t col = out.size();
  size_t longest = 0;

  // Break candidates: white space that follows a non-space character, is
  // outside quotes, comments and angle brackets, and has text after it.
  bool inQuote = false;
  int comment = 0;
  int angle = 0;
  size_t pieceStart = 0;
  auto emit = [&](size_t end) {
    const std::string_view piece = value.substr(pieceStart, end - pieceStart);
    // The first piece is never moved; later pieces start with their white space, so a folded line
    // begins with it as a continuation.
    if (pieceStart > 0 && col + piece.size() > kSoft) {
      // Line lengths are recorded only when a line is closed, here or after the final emit.
      longest = std::max(longest, col);
      out += "\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
    pieceStart = end;
  };
  // npos for an empty or all-blank value, which disables every break candidate.
  size_t lastNonSpace = value.find_last_not_of(" \t");
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (inQuote) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuote = false;
      }
      continue;
    }
    if (comment > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')') {
        --comment;
      }
      continue;
    }
    switch (c) {
      case '"': inQuote = true; break;
      // Outside a comment: comment is 0 here, so this starts depth 1.
      case '(': comment = 1; break;
      case '<': ++angle; break;
      // An unmatched ">" does not drive the depth below zero.
      case '>': if (angle > 0) --angle; break;
      default: break;
    }
    if (isWSP(c) && angle == 0 && i > 0 && !isWSP(value[i - 1]) && lastNonSpace != std::string_view::npos &&
        i < lastNonSpace) {
      // Closes the piece before this white space, e.g. "a b" breaks at index 1 and the next piece
      // is " b".
      emit(i);
    }
  }
  emit(value.size());
  longest = std::max(longest, col);
  // A single unbreakable run can exceed 998 even after folding; the whole field is then refused.
  if (longest > kHard) {
    return makeError("header field " + std::string(name) + " has a line longer than 998 characters");
  }
  out += "\r\n";
  return out;
}

}  // namespace wm::compose
