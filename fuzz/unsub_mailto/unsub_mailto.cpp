// List-Unsubscribe headers and their mailto targets come from senders. The
// input is read both as a message (its List-Unsubscribe headers) and as a
// mailto target. Invariants besides "no crash": an https way starts with
// https://, one-click only with it; an accepted mailto target is one plain
// address (one "@", none of , < > ; " space or line break) and a subject
// without control characters within kMaxSubjectBytes, and its message has
// exactly its five header lines.

#include "internal/base/utf8.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "internal/webmail/unsub/mailto.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void mailto(std::string_view target) {
  auto m = wm::webmail::parseUnsubMailto(target);
  if (!m) return;
  check(m->address.find('@') != std::string::npos && m->address.find('@') == m->address.rfind('@'));
  check(m->address.find_first_of(",<>;\" \t\r\n%!") == std::string::npos);
  check(!m->subject.empty() && m->subject.size() <= wm::webmail::kMaxSubjectBytes);
  check(wm::isValidUTF8(m->subject));
  for (char c : m->subject) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  auto msg = wm::webmail::buildUnsubMail("ann@example.test", *m);
  check(msg.has_value());
  const auto end = msg->find("\r\n\r\n");
  check(end != std::string::npos);
  int fields = 0;
  for (std::size_t i = 0; i <= end; i = msg->find("\r\n", i) + 2) {
    const char c = (*msg)[i];
    if (c != ' ' && c != '\t') ++fields;
  }
  check(fields == 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto info = wm::webmail::parseUnsubscribe(in)) {
    check(!info->http.empty() || !info->mailto.empty());
    if (!info->http.empty()) check(wm::istartsWith(info->http, "https://"));
    if (info->oneClick) check(!info->http.empty());
    if (!info->mailto.empty()) mailto(info->mailto);
  }
  mailto(in);
  return 0;
}
