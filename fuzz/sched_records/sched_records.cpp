// scheduled.json and snooze.json live in the mailbox's own directory, so
// their content is the mailbox user's to choose; the Message-ID reader takes
// built and stored messages. Invariants besides "no crash": what decodes
// writes out as text that decodes to the same entries, every entry has a
// key, and a Message-ID found is never empty and has no angle bracket or
// line break.

#include "internal/webmail/sched/msgid.hpp"
#include "internal/webmail/sched/spool.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T, class Parse, class Encode>
void roundTrip(std::string_view in, Parse parse, Encode encode) {
  auto r = parse(in);
  if (!r) return;
  for (const auto& e : *r) check(!e.messageId.empty());
  const auto once = encode(*r);
  auto again = parse(once);
  check(again.has_value() && again->size() == r->size());
  check(encode(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  roundTrip<wm::webmail::ScheduledSend>(in, wm::webmail::parseScheduled, wm::webmail::encodeScheduled);
  roundTrip<wm::webmail::SnoozeEntry>(in, wm::webmail::parseSnoozes, wm::webmail::encodeSnoozes);
  if (auto id = wm::webmail::messageIDOf(in)) {
    check(!id->empty());
    check(id->find_first_of("<>\r\n") == std::string_view::npos);
  }
  return 0;
}
