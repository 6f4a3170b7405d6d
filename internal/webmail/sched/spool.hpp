#pragma once
// The per-mailbox record files of delayed work: scheduled.json (messages
// waiting in the "Scheduled" folder to be sent) and snooze.json (messages
// resting in "Snoozed" until they come back). Both are JSON arrays written
// with two-space indentation through the userfiles helpers (atomic replace,
// owner-only, no link followed).
//
// Every read-modify-write of one mailbox's files runs under that mailbox's
// spool lock, so two requests (or a request and the scheduler) never lose
// each other's change; other mailboxes are not held up.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/base/workers.hpp"
#include "internal/mail/manager.hpp"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

inline constexpr const char* kScheduledFile = "scheduled.json";
inline constexpr const char* kSnoozeFile = "snooze.json";

// One message waiting to be sent; keyed by its Message-ID (no brackets).
struct ScheduledSend {
  std::string messageId;
  std::int64_t sendAt = 0;          // Unix seconds
  std::string from;                 // envelope sender (the identity's address)
  std::vector<std::string> recips;  // envelope recipients
  std::string to;                   // the To entries joined by ", " (display)
  std::string subject;              // display
};
BOOST_DESCRIBE_STRUCT(ScheduledSend, (), (messageId, sendAt, from, recips, to, subject))

// One snoozed message; keyed by its Message-ID as the envelope gives it.
struct SnoozeEntry {
  std::string messageId;
  std::int64_t wakeAt = 0;  // Unix seconds
  std::string origFolder;   // empty: INBOX
};
BOOST_DESCRIBE_STRUCT(SnoozeEntry, (), (messageId, wakeAt, origFolder))

// File text to entries. Text that is not a JSON array is an error (the
// caller must not write over it); single entries that do not decode or have
// no Message-ID are dropped.
Result<std::vector<ScheduledSend>> parseScheduled(std::string_view text);
Result<std::vector<SnoozeEntry>> parseSnoozes(std::string_view text);
std::string encodeScheduled(const std::vector<ScheduledSend>& v);
std::string encodeSnoozes(const std::vector<SnoozeEntry>& v);

class Spool {
 public:
  // lockExec: where the per-mailbox locks live (must outlast the spool).
  // File work runs on `workers`.
  Spool(const mail::Manager& mail, WorkerPool& workers, asio::any_io_executor lockExec)
      : mail_(mail), workers_(workers), lockExec_(std::move(lockExec)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The mailbox's spool lock (spoolMu).
  awaitable<AsyncMutex::Guard> lock(std::string_view mailbox);

  // The files as stored; a missing file is an empty list. The caller holds
  // the mailbox's lock.
  awaitable<Result<std::vector<ScheduledSend>>> readSendsLocked(std::string mailbox);
  awaitable<Result<std::vector<SnoozeEntry>>> readSnoozesLocked(std::string mailbox);

  // Read, change, write back (the write is skipped when the change returns
  // false), under the lock the caller holds. A file that cannot be read or
  // decoded is left alone and the error returned.
  awaitable<Result<void>> mutateSendsLocked(std::string mailbox,
                                            std::function<bool(std::vector<ScheduledSend>&)> change);
  awaitable<Result<void>> mutateSnoozesLocked(std::string mailbox,
                                              std::function<bool(std::vector<SnoozeEntry>&)> change);

  // The same, taking the lock themselves (mutateSnoozes).
  awaitable<Result<void>> mutateSends(std::string mailbox, std::function<bool(std::vector<ScheduledSend>&)> change);
  awaitable<Result<void>> mutateSnoozes(std::string mailbox, std::function<bool(std::vector<SnoozeEntry>&)> change);

 private:
  const mail::Manager& mail_;
  WorkerPool& workers_;
  asio::any_io_executor lockExec_;
  std::mutex mu_;  // guards locks_ only
  std::map<std::string, std::unique_ptr<AsyncMutex>, std::less<>> locks_;
};

}  // namespace wm::webmail
