#pragma once
// The scheduler: one per server, it holds the pending scheduled sends and
// snoozes of every mailbox, wakes at the earliest due time (and at least
// every tickSeconds, to take up retries and files it could not read), and
// hands due work to the operations given to it, a few at a time, taking the
// mailboxes in turn so that one mailbox with many due entries does not hold
// up the others.
//
// The record files (Spool) are the durable truth; the lists here mirror
// them. An entry being worked on is claimed under the lock: cancelling it
// then answers "This message is no longer scheduled." and nothing is put
// back after a cancel. A send's entry is dropped from the file right after
// the submission server accepted the message, before the Sent copy is
// made, so a crash or a shutdown at any point never sends a message twice.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/sched/spool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace wm::webmail {

inline constexpr const char* kNoLongerScheduled = "This message is no longer scheduled.";

struct SchedSend {
  std::string mailbox;
  ScheduledSend entry;
};

struct SchedSnooze {
  std::string mailbox;
  SnoozeEntry entry;
};

// What submitting a due message came to.
enum class FireOutcome {
  accepted,  // the submission server took it: drop the entry, then finish
  gone,      // no (undeleted) copy in "Scheduled": drop the entry, send nothing
  retry,     // login or submission failed: try again later
};

struct SchedOps {
  // Every mailbox whose files to load; an error is retried at the next tick.
  std::function<Result<std::vector<std::string>>()> mailboxes;
  // Fetches the stored copy and submits it.
  std::function<awaitable<FireOutcome>(const SchedSend&)> submit;
  // After an accepted submission and the entry's drop: the Sent copy and the
  // removal of the "Scheduled" copy (errors are the operation's own).
  std::function<awaitable<void>(const SchedSend&)> finish;
  // Brings a snoozed message back; an error keeps the entry for later.
  std::function<awaitable<Result<void>>(const SchedSnooze&)> wake;
  // Optional: called when a round of due work is over, and when the loop
  // goes to sleep with nothing due soon (what the operations kept, such as
  // open connections, can go).
  std::function<void()> roundDone;
  // Optional: called shortly (prepareMs) before a mailbox's earliest entry
  // falls due, to get ready (log in) so that the entry goes out on time.
  std::function<awaitable<void>(const std::string& mailbox)> prepare;
};

struct SchedOptions {
  std::function<std::int64_t()> now;  // Unix seconds
  // Optional, the same clock in milliseconds (now() must be its whole
  // seconds): the loop then wakes when a due second begins rather than up
  // to a second after it.
  std::function<std::int64_t()> nowMs;
  std::size_t parallel = 4;           // due entries worked on at once
  std::int64_t retrySeconds = 30;     // a failed entry is due again after this
  std::int64_t tickSeconds = 30;      // the longest sleep
  std::int64_t prepareMs = 1500;      // how long before a due time ops.prepare runs
  // Tests: called on the loop's strand just before it sleeps this long.
  std::function<void(std::int64_t seconds)> beforeSleep;
};

class Scheduler {
 public:
  Scheduler(Spool& spool, SchedOps ops, SchedOptions opt);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- what the routes use: file and list changed together --------------

  // Appends the entry to the mailbox's scheduled.json, then to the list.
  awaitable<Result<void>> schedule(std::string mailbox, ScheduledSend e);
  // Removes a pending send from the list and the file. A send being worked
  // on, or one that is in neither, is an invalid_argument error with
  // kNoLongerScheduled.
  awaitable<Result<void>> cancel(std::string mailbox, std::string messageId);
  // Appends to snooze.json, then to the list.
  awaitable<Result<void>> snooze(std::string mailbox, SnoozeEntry e);
  // Removes every snooze with that Message-ID from the file and the list.
  awaitable<Result<void>> unsnooze(std::string mailbox, std::string messageId);

  // ---- the lists alone ----------------------------------------------------

  // Adds (or replaces, by Message-ID) a pending entry and wakes the loop
  // when it is due earlier than the loop's next wake-up.
  void addSend(const std::string& mailbox, ScheduledSend e);
  void add(const std::string& mailbox, SnoozeEntry e);
  enum class Removed { removed, inFlight, missing };
  Removed removeSend(const std::string& mailbox, std::string_view messageId);
  Removed remove(const std::string& mailbox, std::string_view messageId);

  // Reads the files of the mailboxes not loaded yet (all of them at first;
  // later those whose listing or files failed).
  awaitable<void> load();
  bool loaded() const;

  // Works off everything due at `now` (loading first when needed) and
  // returns when nothing due is left unclaimed.
  awaitable<void> tick(std::int64_t now);

  // The earliest due time among the pending entries.
  std::optional<std::int64_t> nextDue() const;

  // The loop: tick, then sleep until the next due time or tickSeconds.
  // start spawns it on a strand of ex; stop ends it (work under way is
  // not waited for).
  void start(asio::any_io_executor ex);
  void stop();
  // Makes the loop look at once (its clock moved, say); nothing before start.
  void wakeUp();

  // Pending (unclaimed) entries of a mailbox, in due order (tests, lists).
  std::vector<ScheduledSend> pendingSends(std::string_view mailbox) const;
  std::vector<SnoozeEntry> pendingSnoozes(std::string_view mailbox) const;

 private:
  enum class Kind { send, snooze };
  struct Item {
    Kind kind = Kind::send;
    ScheduledSend send;
    SnoozeEntry snooze;
    const std::string& id() const { return kind == Kind::send ? send.messageId : snooze.messageId; }
  };
  using Queue = std::multimap<std::int64_t, Item>;  // by due time
  using Claim = std::tuple<std::string, Kind, std::string>;  // mailbox, kind, Message-ID

  void insertLocked(const std::string& mailbox, std::int64_t due, Item it);
  Removed eraseLocked(const std::string& mailbox, Kind k, std::string_view id);
  bool claimedLocked(const std::string& mailbox, Kind k, std::string_view id) const;
  std::optional<std::pair<std::string, Item>> claimNext(std::int64_t now);
  awaitable<void> worker(std::int64_t now);
  awaitable<void> process(std::string mailbox, Item it, std::int64_t now);
  awaitable<void> loadMailbox(const std::string& mailbox);
  awaitable<void> loop();
  void poke(std::int64_t due);

  Spool& spool_;
  SchedOps ops_;
  SchedOptions opt_;

  mutable std::mutex mu_;
  std::map<std::string, Queue, std::less<>> queues_;
  std::set<Claim> claims_;
  std::string cursor_;  // the mailbox served last
  bool listed_ = false;
  std::set<std::string, std::less<>> failed_;  // mailboxes whose files did not load
  std::optional<std::int64_t> sleepUntil_;     // when the loop will look next

  std::optional<asio::any_io_executor> workEx_;  // where the workers run (not the loop's strand)
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::atomic<bool> poked_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace wm::webmail
