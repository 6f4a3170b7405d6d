#include "internal/webmail/unsub/mailto.hpp"

#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"
#include "platform/mime/encode.hpp"

#include <optional>

namespace wm::webmail {
namespace {

constexpr std::string_view kDefaultSubject = "unsubscribe";
constexpr std::size_t kMaxAddress = 254, kMaxLocal = 64, kMaxLabel = 63;

// RFC 3986 percent-decoding; nothing when a "%" is not followed by two
// hexadecimal digits. "+" is a plus sign in mailto URIs (RFC 6068).
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// atext of RFC 5322 without "!" and "%" (old routing syntax some servers
// still follow).
bool isLocalChar(char c) { return isAlnum(c) || std::string_view("#$&'*+-/=?^_`{|}~").find(c) != std::string_view::npos; }

// Dot-separated runs of allowed characters, none empty.
bool isDotAtom(std::string_view s, bool (*allowed)(char)) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!allowed(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// A host name with at least two labels: letters, digits and hyphens, no
// label longer than 63 or starting or ending with a hyphen. No address
// literals and no single-label (local) names.
bool isHostName(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= d.size()) {
    std::size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool isPlainAddrSpec(std::string_view a) {
  if (a.size() > kMaxAddress) return false;
  const std::size_t at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  return local.size() <= kMaxLocal && isDotAtom(local, isLocalChar) && isHostName(domain);
}

// Line breaks and other control characters out (a tab becomes a space),
// trimmed, cut to kMaxSubjectBytes at a character boundary.
std::string cleanSubject(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') out += ' ';
    else if (u >= 0x20 && u != 0x7f) out += c;
  }
  std::string_view t = trim(out, " ");
  std::size_t end = 0;
  while (end < t.size()) {
    std::size_t n = utf8SequenceLength(t, end);
    if (n == 0) n = 1;
    if (end + n > kMaxSubjectBytes) break;
    end += n;
  }
  return std::string(trim(t.substr(0, end), " "));
}

// The first subject of the query; empty when there is none or the query
// does not decode.
std::string querySubject(std::string_view query) {
  std::optional<std::string> subject;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view field = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    auto name = percentDecode(field.substr(0, eq));
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1));
    if (!name || !value) return {};
    if (!subject && iequals(*name, "subject")) subject = std::move(*value);
  }
  return subject.value_or("");
}

}  // namespace

Result<UnsubMail> parseUnsubMailto(std::string_view target) {
  const std::size_t q = target.find('?');
  auto address = percentDecode(target.substr(0, q));
  if (!address) return makeError(errc::invalid_argument, kUnsubBadAddress);
  UnsubMail m;
  m.address = std::string(trim(*address, kASCIISpace));
  if (!isPlainAddrSpec(m.address)) return makeError(errc::invalid_argument, kUnsubBadAddress);
  std::string subject = q == std::string_view::npos ? std::string() : querySubject(target.substr(q + 1));
  if (!isValidUTF8(subject)) subject.clear();
  m.subject = cleanSubject(subject);
  if (m.subject.empty()) m.subject = std::string(kDefaultSubject);
  return m;
}

Result<std::string> buildUnsubMail(std::string_view mailbox, const UnsubMail& m) {
  if (!isPlainAddrSpec(m.address)) return makeError(errc::invalid_argument, kUnsubBadAddress);
  std::string subject = isValidUTF8(m.subject) ? cleanSubject(m.subject) : std::string();
  if (subject.empty()) subject = std::string(kDefaultSubject);
  std::string out;
  out += "From: " + std::string(mailbox) + "\r\n";
  out += "To: " + m.address + "\r\n";
  auto field = mime::foldField("Subject", mime::isPrintableASCII(subject) ? subject : mime::encodeWords(subject));
  if (!field) return field.error();
  out += *field;
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "\r\n";
  out += "Please unsubscribe me.\r\n";
  return out;
}

}  // namespace wm::webmail
