/*
 * Undoes a part's Content-Transfer-Encoding. Base64 goes to the crypto prefix decoder, which skips
 * whitespace. Quoted-printable uses a local decoder that stops at the first malformed escape. Any
 * other name returns the bytes unchanged.
 */
#include "platform/mime/transfer.hpp"

#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"

namespace wm::mime {
namespace {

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
    // Fewer than two characters follow the "=", so the escape is incomplete.
    if (i + 2 >= in.size()) break;  // escape cut short
    const int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return out;
}

}  // namespace

std::string decodeCTE(std::string_view bytes, std::string_view encoding) {
  // The name is trimmed and lower-cased, so " BASE64 " matches; 7bit, 8bit, binary and unknown
  // names all reach the unchanged return.
  const std::string enc = lowerASCII(trim(encoding));
  if (enc == "base64") return crypto::base64DecodePrefix(bytes, " \t\r\n");
  if (enc == "quoted-printable") {
    std::string_view in = bytes;
    // An "=" within the last two bytes, as in "abc=4", starts an escape cut short, so the text is
    // truncated to "abc" before decoding.
    if (size_t eq = in.rfind('='); eq != std::string_view::npos && eq + 2 >= in.size()) {
      in = in.substr(0, eq);
    }
    std::string out = decodeQPPrefix(in);
    // An empty result, for example from a body that starts with "=ZZ", returns the raw bytes
    // instead.
    if (out.empty()) return std::string(bytes);
    return out;
  }
  return std::string(bytes);
}

}  // namespace wm::mime
