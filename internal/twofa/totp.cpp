/*
 * Implements the authenticator side of time-based one-time passwords: generating secrets,
 * computing and checking codes, and building the otpauth URI for the QR code. Verify decodes the
 * base32 secret, maps the time to a step with timeStep and compares totpCode for three
 * neighbouring steps. ProvisioningURI relies on two escaping helpers, one for the label path
 * segment and one for form-encoded query values.
 */
#include "internal/twofa/totp.hpp"

#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/mac.hpp"

#include <array>

namespace wm::twofa {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

}  // namespace

std::string totpCode(std::string_view key, std::uint64_t step, Algorithm algorithm, int digits) {
  std::array<char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    // Fills from the last byte backwards so the counter ends up big-endian: step 1 becomes 00 00
    // 00 00 00 00 00 01.
    msg[static_cast<size_t>(i)] = static_cast<char>(step & 0xff);
    step >>= 8;
  }
  std::string_view m(msg.data(), msg.size());
  std::string mac = algorithm == Algorithm::sha1 ? crypto::hmacSha1(key, m)
                                                 : crypto::hmacSha256(key, m);
  // Dynamic truncation reads up to byte offset+3, which is at most byte 18, so a MAC shorter than
  // SHA-1's 20 bytes yields an empty code.
  if (mac.size() < 20) return {};
  auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[i])); };
  // The low nibble of the last MAC byte picks where four bytes are read. The top bit is masked
  // off, leaving a 31-bit value.
  size_t offset = b(mac.size() - 1) & 0x0f;
  std::uint32_t bin = ((b(offset) & 0x7f) << 24) | (b(offset + 1) << 16) | (b(offset + 2) << 8) |
                      b(offset + 3);
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string out(static_cast<size_t>(digits), '0');
  std::uint32_t v = bin % mod;
  // Writes digits from the right, so the preset '0's stay as leading zeros: 1234 with 6 digits
  // gives "001234".
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out;
}

std::uint64_t timeStep(std::int64_t unixTime) {
  std::int64_t q = unixTime / kPeriod;
  // Integer division truncates toward zero, so negative times need one step down: -1 gives q 0 and
  // remainder -1, hence step -1.
  if (unixTime % kPeriod < 0) --q;
  return static_cast<std::uint64_t>(q);
}

Result<std::string> GenerateSecret() {
  std::string raw(kSecretBytes, '\0');
  if (!random::fill(raw.data(), raw.size())) return makeError("secure random source failed");
  return crypto::base32Encode(raw);
}

bool Verify(std::string_view secret, std::string_view code, std::int64_t unixTime) {
  code = wm::trim(code);
  if (code.size() != static_cast<size_t>(kDigits)) return false;
  const std::string s = upperASCII(wm::trim(secret));
  auto key = crypto::base32Decode(s);
  if (!key || key->empty()) return false;
  std::uint64_t step = timeStep(unixTime);
  // At step 0, step - 1 wraps to the largest counter value, as unsigned arithmetic requires.
  for (std::uint64_t candidate : {step, step - 1, step + 1}) {
    if (crypto::macEqual(totpCode(*key, candidate), code)) return true;
  }
  return false;
}

std::string issuerFor(std::string_view mailHostname) {
  if (mailHostname.empty()) return "Kestrune Webmail";
  return "Webmail (" + std::string(mailHostname) + ")";
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Sub-delimiters that may stand in a segment stay as they are; "/", ";",
    // "," and "?" would change the URI's structure and are escaped.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out.push_back(static_cast<char>(c));
    else
      appendPercent(out, c);
  }
  return out;
}

std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      appendPercent(out, c);
  }
  return out;
}

std::string ProvisioningURI(std::string_view issuer, std::string_view account,
                            std::string_view secret) {
  std::string label(issuer);
  label += ':';
  label += account;
  std::string uri = "otpauth://totp/" + escapePathSegment(label);
  uri += "?algorithm=SHA1&digits=6&issuer=" + escapeQueryValue(issuer);
  uri += "&period=30&secret=" + escapeQueryValue(secret);
  return uri;
}

}  // namespace wm::twofa
