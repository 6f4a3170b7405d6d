/*
 * Writes the encoded forms used in outgoing messages: quoted-printable bodies, Q-encoded words for
 * non-ASCII header text, and folded header fields. Each function walks its input once, tracks the
 * output column and appends to a string; no state survives between calls. foldField scans quotes,
 * comments and angle brackets to decide which white space it may break before.
 */
#include "platform/mime/encode.hpp"

#include <algorithm>

namespace wm::mime {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isWSP(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void appendQuotedPrintable(std::string& out, std::string_view text) {
  constexpr size_t kMax = 76;  // including the "=" of a soft break
  // Written through a small local buffer: appending byte by byte to the
  // string costs more than the encoding itself.
  char chunk[4096];
  size_t used = 0;
  // Flushes the buffer when n more bytes would not fit. Every write below calls it first with its
  // largest size, so chunk never overflows.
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
    // A lone CR is not a line end here; it falls through and is written as =0D.
    if (c == '\n' || (c == '\r' && i + 1 < n && s[i + 1] == '\n')) {
      if (c == '\r') ++i;
      room(2);
      chunk[used++] = '\r';
      chunk[used++] = '\n';
      col = 0;
      continue;
    }
    // True when the next byte ends the input or starts a line break. White space at that spot is
    // encoded, so no line ends in a space or tab.
    auto lineEndsAfter = [&] {
      return i + 1 == n || s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < n && s[i + 2] == '\n');
    };
    const bool literal = c >= 33 && c <= 126 && c != '=';
    const bool plain = literal || ((c == ' ' || c == '\t') && !lineEndsAfter());
    // Plain bytes take one column, encoded ones three. For the check below: after 75 plain
    // characters col is 75; a 76th that is not the last on its line gives 76 > 75, so "=" CRLF
    // goes first. The last character of a line may take column 76.
    const size_t len = plain ? 1 : 3;
    // Only the last token of a line may use the column a soft break needs.
    if (col + len > kMax - 1 && (col + len > kMax || !lineEndsAfter())) {
      room(3);
      chunk[used++] = '=';
      chunk[used++] = '\r';
      chunk[used++] = '\n';
      col = 0;
    }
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

bool isPrintableASCII(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string encodeWords(std::string_view text) {
  // "Subject: " + "=?utf-8?q?" + payload + "?=" within 76 columns.
  constexpr std::string_view kOpen = "=?utf-8?q?";
  // 76 minus 9 for "Subject: ", 10 for the opening and 2 for "?=" leaves 55 payload characters.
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
    // A short or broken sequence leaves len at 1, so invalid bytes are encoded one at a time.
    if (lead >= 0xC2 && lead <= 0xF4) {
      const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      size_t k = 1;
      while (k < want && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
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
        // '_', '=', '?', quotes, specials and every byte above 0x7F become =XX.
        enc += '=';
        enc += kHex[c >> 4];
        enc += kHex[c & 15];
      }
    }
    // A character's encoding is never split between words. A full 4-byte sequence is 12
    // characters, so it always fits into an empty word.
    if (!word.empty() && word.size() + enc.size() > kPayload) flush();
    word += enc;
    i += len;
  }
  // Empty input still gives one word with an empty payload.
  if (!word.empty() || out.empty()) flush();
  return out;
}

Result<std::string> foldField(std::string_view name, std::string_view value) {
  // Checked first, so a value can never add a line of its own to the header.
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
  // Appends value[pieceStart, end). A piece after the first starts with its white space, so a CRLF
  // put before it leaves a continuation line beginning with that space, and deleting the CRLFs
  // restores the value. longest records each finished line.
  auto emit = [&](size_t end) {
    const std::string_view piece = value.substr(pieceStart, end - pieceStart);
    if (pieceStart > 0 && col + piece.size() > kSoft) {
      longest = std::max(longest, col);
      out += "\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
    pieceStart = end;
  };
  // Breaks come only before the last non-space character, so no line holds only white space. The i
  // > 0 and previous-byte tests pick the first blank of a run.
  size_t lastNonSpace = value.find_last_not_of(" \t");
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (inQuote) {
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
      case '(': comment = 1; break;
      case '<': ++angle; break;
      case '>': if (angle > 0) --angle; break;
      default: break;
    }
    if (isWSP(c) && angle == 0 && i > 0 && !isWSP(value[i - 1]) && lastNonSpace != std::string_view::npos &&
        i < lastNonSpace) {
      emit(i);
    }
  }
  emit(value.size());
  longest = std::max(longest, col);
  // The first line counts "Name: ": "Subject: " plus 989 characters is exactly 998, and one more
  // fails.
  if (longest > kHard) {
    return makeError("header field " + std::string(name) + " has a line longer than 998 characters");
  }
  out += "\r\n";
  return out;
}

}  // namespace wm::mime
