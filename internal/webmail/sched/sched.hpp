#pragma once
// Scheduled sending and snoozing as a feature of the server: the record
// files, the scheduler with its real operations (master IMAP login and
// master submission, no session), and the routes.
//
// Messages wait on the IMAP server: a scheduled one in "Scheduled" with
// \Draft, a snoozed one in "Snoozed". Without a master password nothing can
// fire, so scheduling and snoozing are refused (403) rather than accepted
// and never carried out.

#include "internal/webmail/sched/msgid.hpp"
#include "internal/webmail/sched/scheduler.hpp"
#include "internal/webmail/sched/spool.hpp"
#include "platform/http/mux.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wm::webmail {

struct Server;

inline constexpr const char* kSchedUnavailable = "Scheduled sending isn't available on this server.";
inline constexpr const char* kNoMessageID = "This message has no Message-ID and cannot be snoozed.";
inline constexpr std::size_t kScheduleBodyLimit = 25u << 20;
// End-to-end tests of the web client: with this variable set to 1 in the
// process environment (never from the config file) POST /api/test/clock
// moves the scheduler's clock forward.
inline constexpr const char* kTestClockEnv = "VEXLO_WEBMAIL_TEST_CLOCK";

class Sched {
 public:
  // now: Unix seconds (tests pass their own clock).
  explicit Sched(Server& s, std::function<std::int64_t()> now = {});
  ~Sched();
  Sched(const Sched&) = delete;
  Sched& operator=(const Sched&) = delete;

  Server& srv;
  Spool spool;
  Scheduler scheduler;

  // Starts the scheduler's loop (which loads the record files first).
  void start(asio::any_io_executor ex);
  // Whether due work can run at all (a master password exists).
  bool available() const;

  // The test clock (kTestClockEnv): whether it is on, and moving the
  // scheduler's clock forward by seconds (the loop looks at once).
  const bool testClock;
  std::int64_t advanceClock(std::int64_t seconds);
  // How far the test clock has been moved, in seconds.
  std::int64_t clockOffset() const { return clockOffset_.load(); }

 private:
  struct Fired;  // what submit hands on to finish
  struct Master;  // a master connection to one mailbox, kept for a round
  SchedOps ops();
  // A master connection to the mailbox: one kept from earlier in this round,
  // else a new login. Given back with keep after clean use; dropped at the
  // end of the round.
  awaitable<Result<std::unique_ptr<Master>>> acquire(const std::string& mailbox);
  void keep(const std::string& mailbox, std::unique_ptr<Master> m);
  void dropKept();
  // Logs in ahead of a due entry and keeps the connection for its round.
  awaitable<void> prepare(const std::string& mailbox);
  // The mailbox's undeleted copy in "Scheduled" with exactly this Message-ID
  // (uid 0 when there is none).
  awaitable<Result<RawByID>> scheduledCopy(Master& m, const std::string& id);
  awaitable<Result<void>> readScheduled(Master& m);
  awaitable<FireOutcome> submit(const SchedSend& job);
  awaitable<void> finish(const SchedSend& job);
  awaitable<Result<void>> wake(const SchedSnooze& job);

  std::atomic<std::int64_t> clockOffset_{0};
  std::mutex keptMu_;
  std::multimap<std::string, std::unique_ptr<Master>> kept_;
  std::mutex firedMu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Fired>> fired_;
};

// /api/schedule, /api/scheduled, /api/schedule/cancel, /api/snooze,
// /api/unsnooze, /api/snoozes.
void registerSchedRoutes(http::Mux& m, Sched& f);

}  // namespace wm::webmail
