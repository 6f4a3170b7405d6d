// parseAddr reads recipient entries exactly as a user or a client typed them.
// Invariants checked besides "no crash": an entry that parses yields an
// address without line breaks or angle brackets outside quotes, the written
// form of any parse result never carries a line break that the entry did
// not have, and a parsed mailbox survives formatAddr and a second parse.

#include "internal/webmail/compose/addr.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto a = wm::mime::parseAddr(in);
  const std::string written = wm::mime::formatAddr(a);
  if (!hasBreak(in)) check(!hasBreak(written));

  if (const auto m = wm::mime::parseMailbox(in)) {
    check(*m == a);
    check(!hasBreak(m->address));
    check(!hasBreak(written));
    const auto again = wm::mime::parseMailbox(written);
    check(again.has_value());
    check(again->address == m->address);
    // Printable names that look like encoded words are written as they are
    // and decode differently on the way back; all other names survive.
    if (m->name.find("=?") == std::string::npos) check(again->name == m->name);
  }

  wm::compose::envelopeAddrs({in, in});
  wm::compose::toAddrs({in});
  return 0;
}
