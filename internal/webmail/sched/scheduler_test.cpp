/*
 * Drives the scheduler against a real spool in a temporary mail root that holds two mailboxes. A
 * Fake records every operation call and answers from scripted outcomes and failure counts. Most
 * tests call schedule, cancel or tick directly on the fixture's io_context at chosen clock values,
 * then compare what was submitted, finished or woken with what remains in the files and lists. The
 * last three start the loop and end it with stop from inside an operation, using beforeSleep to
 * record each sleep and to act while the loop sleeps.
 */
#include "internal/webmail/sched/scheduler.hpp"

#include "internal/base/run_co_test.hpp"
#include "internal/mail/temp_root.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace wm::webmail {
namespace {

constexpr const char* kAnn = "ann@example.test";
constexpr const char* kBob = "bob@example.test";
// A fixed Unix time, so every due time and retry time below is exact.
constexpr std::int64_t kNow = 1'800'000'000;

ScheduledSend sendOf(std::string id, std::int64_t at) {
  return ScheduledSend{std::move(id), at, "ann@example.test", {"x@y.test"}, "x@y.test", "subject"};
}

// What the scheduler's operations did, and what they answer.
struct Fake {
  std::vector<std::string> submitted;  // "mailbox id" in call order
  std::vector<std::string> finished;
  std::vector<std::string> woken;
  // IDs not listed here are accepted, so finish runs for them.
  std::map<std::string, FireOutcome> outcome;  // by id; default accepted
  std::map<std::string, int> wakeFailures;     // by id: fail this many times
  int listFailures = 0;
  std::vector<std::string> boxes{kAnn, kBob};
  // active counts the submits under way; maxActive is the most seen at once, which is how the
  // parallel bound is measured.
  std::size_t active = 0, maxActive = 0;
  std::function<awaitable<void>(const SchedSend&)> during;  // runs inside submit
  std::function<void(const SchedSend&)> atFinish;
  std::vector<std::size_t> roundsDone;  // entries finished or woken when each round ended

  SchedOps ops() {
    SchedOps o;
    o.mailboxes = [this]() -> Result<std::vector<std::string>> {
      // The listing fails this many times, then returns boxes.
      if (listFailures > 0) {
        --listFailures;
        return makeError(errc::unavailable, "state store down");
      }
      return boxes;
    };
    o.submit = [this](const SchedSend& s) -> awaitable<FireOutcome> {
      // maxActive is taken as a submit starts. The yields below keep it open while other workers
      // run; without them each submit would end before the next began, and maxActive would stay at
      // 1 whatever parallel is.
      ++active;
      maxActive = std::max(maxActive, active);
      submitted.push_back(s.mailbox + " " + s.entry.messageId);
      // Give the other workers a turn, as a network round trip would.
      for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (during) co_await during(s);
      --active;
      auto it = outcome.find(s.entry.messageId);
      co_return it == outcome.end() ? FireOutcome::accepted : it->second;
    };
    o.finish = [this](const SchedSend& s) -> awaitable<void> {
      if (atFinish) atFinish(s);
      finished.push_back(s.mailbox + " " + s.entry.messageId);
      co_return;
    };
    o.wake = [this](const SchedSnooze& z) -> awaitable<Result<void>> {
      woken.push_back(z.mailbox + " " + z.entry.messageId + " -> " + z.entry.origFolder);
      // A failed attempt is recorded in woken too, so woken counts attempts, not successes.
      if (auto it = wakeFailures.find(z.entry.messageId); it != wakeFailures.end() && it->second > 0) {
        --it->second;
        co_return makeError(errc::unavailable, "IMAP down");
      }
      co_return Result<void>{};
    };
    // Records the sum of finished and woken at each round's end, e.g. 6 after a round in which
    // five sends and one snooze went out.
    o.roundDone = [this] { roundsDone.push_back(finished.size() + woken.size()); };
    return o;
  }
};

struct SchedFixture : mail::testing::TempRoot, ::testing::Test {
  SchedFixture() : TempRoot("sched") {
    addMailbox(kAnn);
    addMailbox(kBob);
  }

  std::unique_ptr<Scheduler> make(std::size_t parallel = 4) {
    SchedOptions opt;
    // Reads the fixture's clock member, so a test moves time by changing clock.
    opt.now = [this] { return clock; };
    opt.parallel = parallel;
    return std::make_unique<Scheduler>(spool, fake.ops(), opt);
  }

  template <class T>
  T run(awaitable<T> a) {
    return runCo(ioc, std::move(a));
  }
  void run(awaitable<void> a) {
    // Runs the io_context until no work is left, then restarts it so the next run can use it.
    asio::co_spawn(ioc, std::move(a), logUnhandled);
    ioc.run();
    ioc.restart();
  }

  std::vector<std::string> fileIds(const std::string& mailbox, const char* name = kScheduledFile) {
    auto text = readUserFile(*mail, mailbox, name);
    // A file that is missing or unreadable counts as no entries.
    if (!text) return {};
    std::vector<std::string> out;
    if (std::string(name) == kScheduledFile) {
      for (const auto& e : parseScheduled(*text).value()) out.push_back(e.messageId);
    } else {
      for (const auto& e : parseSnoozes(*text).value()) out.push_back(e.messageId);
    }
    return out;
  }

  std::int64_t clock = kNow;
  asio::io_context ioc;
  WorkerPool workers{2};
  // Declared after ioc and workers, because it takes their executor and pool at construction.
  Spool spool{*mail, workers, ioc.get_executor()};
  Fake fake;
};

TEST_F(SchedFixture, FiresWhatIsDueAndKeepsTheRest) {
  auto s = make();
  struct Case {
    const char* id;
    std::int64_t at;
    bool fires;
  };
  // Due times at or before the tick's time fire, including a very old one; one second later does
  // not.
  const Case cases[] = {{"past@h", kNow - 1, true}, {"now@h", kNow, true}, {"later@h", kNow + 1, false},
                        {"old@h", 1, true}};
  for (const auto& c : cases) ASSERT_TRUE(run(s->schedule(kAnn, sendOf(c.id, c.at)))) << c.id;
  run(s->tick(kNow));
  for (const auto& c : cases) {
    const std::string key = std::string(kAnn) + " " + c.id;
    EXPECT_EQ(std::count(fake.submitted.begin(), fake.submitted.end(), key), c.fires ? 1 : 0) << c.id;
    EXPECT_EQ(std::count(fake.finished.begin(), fake.finished.end(), key), c.fires ? 1 : 0) << c.id;
  }
  // Entries that fired were dropped from the file; only the future one stays.
  EXPECT_EQ(fileIds(kAnn), (std::vector<std::string>{"later@h"}));
  EXPECT_EQ(s->nextDue(), kNow + 1);
  // Nothing fires twice.
  run(s->tick(kNow));
  // Fired entries also left the list, so the second tick submits nothing.
  EXPECT_EQ(fake.submitted.size(), 3u);
}

TEST_F(SchedFixture, EntryLeavesTheFileBeforeTheSentCopy) {
  auto s = make();
  std::vector<std::string> inFileAtFinish{"unset"};
  // Reads the file from inside finish, capturing its state at the moment the Sent copy would be
  // made.
  fake.atFinish = [&](const SchedSend&) { inFileAtFinish = fileIds(kAnn); };
  ASSERT_TRUE(run(s->schedule(kAnn, sendOf("a@h", kNow))));
  ASSERT_TRUE(run(s->schedule(kAnn, sendOf("b@h", kNow + 100))));
  run(s->tick(kNow));
  EXPECT_EQ(inFileAtFinish, (std::vector<std::string>{"b@h"}));
}

TEST_F(SchedFixture, OutcomesDecideTheEntry) {
  auto s = make();
  fake.outcome["gone@h"] = FireOutcome::gone;
  fake.outcome["retry@h"] = FireOutcome::retry;
  for (const char* id : {"gone@h", "retry@h", "ok@h"}) ASSERT_TRUE(run(s->schedule(kAnn, sendOf(id, kNow))));
  run(s->tick(kNow));
  // gone: dropped without the finishing step; retry: kept in file and list.
  EXPECT_EQ(fake.finished, (std::vector<std::string>{std::string(kAnn) + " ok@h"}));
  EXPECT_EQ(fileIds(kAnn), (std::vector<std::string>{"retry@h"}));
  ASSERT_EQ(s->pendingSends(kAnn).size(), 1u);
  // The retry is requeued at the tick's now plus the default 30 retry seconds.
  EXPECT_EQ(s->nextDue(), kNow + 30);

  // One second early, so nothing is claimed.
  run(s->tick(kNow + 29));
  EXPECT_EQ(fake.submitted.size(), 3u) << "a retry waits for its delay";
  fake.outcome.erase("retry@h");
  run(s->tick(kNow + 30));
  EXPECT_EQ(fake.submitted.size(), 4u);
  EXPECT_TRUE(fileIds(kAnn).empty());
  EXPECT_FALSE(s->nextDue());
}

TEST_F(SchedFixture, CancelAnswers) {
  auto s = make();
  ASSERT_TRUE(run(s->schedule(kAnn, sendOf("a@h", kNow + 50))));
  ASSERT_TRUE(run(s->cancel(kAnn, "a@h")));
  // cancel removed the file entry as well as the list entry, so the later tick submits nothing.
  EXPECT_TRUE(fileIds(kAnn).empty());
  run(s->tick(kNow + 100));
  EXPECT_TRUE(fake.submitted.empty());

  struct Case {
    const char* mailbox;
    const char* id;
  };
  // An ID already cancelled, one never scheduled, and the right ID in the wrong mailbox all get
  // the same answer.
  const Case missing[] = {{kAnn, "a@h"}, {kAnn, "never@h"}, {kBob, "a@h"}};
  for (const auto& c : missing) {
    auto r = run(s->cancel(c.mailbox, c.id));
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().code, make_error_code(errc::invalid_argument));
    EXPECT_EQ(r.error().text, kNoLongerScheduled);
  }
}

TEST_F(SchedFixture, CancelDuringFiringIsRefusedAndNothingIsLost) {
  auto s = make();
  ASSERT_TRUE(run(s->schedule(kAnn, sendOf("a@h", kNow))));
  std::optional<Result<void>> during;
  fake.outcome["a@h"] = FireOutcome::retry;
  // Runs inside submit while the entry is claimed, so this cancel meets the claim.
  fake.during = [&](const SchedSend& job) -> awaitable<void> { during = co_await s->cancel(job.mailbox, job.entry.messageId); };
  // retry puts the entry back in the list at kNow+30; the file was never changed.
  run(s->tick(kNow));
  ASSERT_TRUE(during);
  ASSERT_FALSE(*during);
  EXPECT_EQ(during->error().text, kNoLongerScheduled);
  // The refused cancel left the entry; after the failed attempt it is back
  // and can be cancelled for real.
  EXPECT_EQ(fileIds(kAnn), (std::vector<std::string>{"a@h"}));
  fake.during = nullptr;
  ASSERT_TRUE(run(s->cancel(kAnn, "a@h")));
  // kNow+60 is past the retry time, so an entry that survived the cancel would be submitted a
  // second time.
  run(s->tick(kNow + 60));
  EXPECT_EQ(fake.submitted.size(), 1u);
  EXPECT_TRUE(fileIds(kAnn).empty());
}

TEST_F(SchedFixture, ParallelIsBoundedAndMailboxesTakeTurns) {
  auto s = make(1);
  // Ann's twenty sends are due from kNow-100 onwards, one second apart, so a0@h is her earliest.
  for (int i = 0; i < 20; ++i) s->addSend(kAnn, sendOf("a" + std::to_string(i) + "@h", kNow - 100 + i));
  for (int i = 0; i < 2; ++i) s->addSend(kBob, sendOf("b" + std::to_string(i) + "@h", kNow));
  // With parallel 1, tick spawns one worker, which takes every due entry in turn.
  run(s->tick(kNow));
  ASSERT_EQ(fake.submitted.size(), 22u);
  EXPECT_EQ(fake.maxActive, 1u);
  // One each in turn: bob's two are among the first four.
  std::vector<std::string> first4(fake.submitted.begin(), fake.submitted.begin() + 4);
  // cursor_ starts empty, so ann comes first by name, then bob, ann, bob; bob's entries are second
  // and fourth.
  EXPECT_EQ(std::count_if(first4.begin(), first4.end(), [](const std::string& x) { return x.rfind(kBob, 0) == 0; }), 2)
      << first4[0] << " " << first4[1] << " " << first4[2] << " " << first4[3];
  // Within a mailbox, earliest first.
  EXPECT_EQ(fake.submitted[0].substr(fake.submitted[0].find(' ') + 1), "a0@h");

  fake = Fake{};
  auto p = make(3);
  for (int i = 0; i < 10; ++i) p->addSend(kAnn, sendOf("p" + std::to_string(i) + "@h", kNow));
  run(p->tick(kNow));
  EXPECT_EQ(fake.submitted.size(), 10u);
  // Ten entries are due, but tick counts at most three and starts three workers; the yields in
  // submit let all three be active at once.
  EXPECT_EQ(fake.maxActive, 3u);
}

TEST_F(SchedFixture, RoundEndsAfterItsLastEntry) {
  auto s = make(3);
  // With no entries, tick returns before spawning workers, so roundDone is not called.
  run(s->tick(kNow));
  EXPECT_TRUE(fake.roundsDone.empty()) << "nothing due, no round";
  for (int i = 0; i < 5; ++i) s->addSend(i % 2 ? kAnn : kBob, sendOf("r" + std::to_string(i) + "@h", kNow));
  // A due snooze counts in the same round as the sends.
  s->add(kAnn, SnoozeEntry{"z@h", kNow, ""});
  s->addSend(kAnn, sendOf("later@h", kNow + 10));
  run(s->tick(kNow));
  // One roundDone, called once all six due entries were done; later@h was not due yet.
  EXPECT_EQ(fake.roundsDone, (std::vector<std::size_t>{6}));
  run(s->tick(kNow + 10));
  EXPECT_EQ(fake.roundsDone, (std::vector<std::size_t>{6, 7}));
}

TEST_F(SchedFixture, SnoozeWakeFailureIsRetried) {
  auto s = make();
  ASSERT_TRUE(run(s->snooze(kAnn, SnoozeEntry{"m@h", kNow, "Archive"})));
  ASSERT_TRUE(run(s->snooze(kAnn, SnoozeEntry{"n@h", kNow + 500, ""})));
  // The first wake fails, so m@h is put back for kNow+30 and its file entry is kept.
  fake.wakeFailures["m@h"] = 1;
  run(s->tick(kNow));
  EXPECT_EQ(fake.woken, (std::vector<std::string>{std::string(kAnn) + " m@h -> Archive"}));
  EXPECT_EQ(fileIds(kAnn, kSnoozeFile), (std::vector<std::string>{"m@h", "n@h"}));
  // At the retry time the wake succeeds and m@h leaves the file; n@h, due at kNow+500, stays.
  run(s->tick(kNow + 30));
  EXPECT_EQ(fake.woken.size(), 2u);
  EXPECT_EQ(fileIds(kAnn, kSnoozeFile), (std::vector<std::string>{"n@h"}));

  ASSERT_TRUE(run(s->unsnooze(kAnn, "n@h")));
  EXPECT_TRUE(fileIds(kAnn, kSnoozeFile).empty());
  EXPECT_TRUE(s->pendingSnoozes(kAnn).empty());
}

TEST_F(SchedFixture, LoadingIsRetriedAndSurvivesRestart) {
  ASSERT_TRUE(writeUserFile(*mail, kAnn, kScheduledFile, encodeScheduled({sendOf("a@h", kNow)})));
  ASSERT_TRUE(writeUserFile(*mail, kAnn, kSnoozeFile, encodeSnoozes({SnoozeEntry{"z@h", kNow, ""}})));
  // Text that cannot be parsed, so bob's load fails.
  ASSERT_TRUE(writeUserFile(*mail, kBob, kScheduledFile, "[{broken"));
  fake.listFailures = 1;
  auto s = make();
  // The listing fails, so listed_ stays false and nothing is loaded.
  run(s->tick(kNow));
  EXPECT_TRUE(fake.submitted.empty()) << "the listing failed";
  EXPECT_FALSE(s->loaded());

  // The listing now works. Ann's entries load and fire at once, and bob goes into failed_.
  run(s->tick(kNow + 1));
  EXPECT_EQ(fake.submitted, (std::vector<std::string>{std::string(kAnn) + " a@h"}));
  EXPECT_EQ(fake.woken.size(), 1u);
  EXPECT_FALSE(s->loaded()) << "bob's file does not decode";

  ASSERT_TRUE(writeUserFile(*mail, kBob, kScheduledFile, encodeScheduled({sendOf("b@h", kNow + 5)})));
  // Only bob is read again; his new entry is due at kNow+5.
  run(s->tick(kNow + 2));
  EXPECT_TRUE(s->loaded());
  EXPECT_EQ(s->nextDue(), kNow + 5);

  // A new scheduler over the same files (a restart) finds what is left.
  auto again = make();
  // Ann's send and snooze were dropped from the files after they fired, so the new scheduler finds
  // only bob's entry.
  run(again->load());
  EXPECT_EQ(again->pendingSends(kBob).size(), 1u);
  EXPECT_TRUE(again->pendingSends(kAnn).empty());
  EXPECT_TRUE(again->pendingSnoozes(kAnn).empty());
}

TEST_F(SchedFixture, LoopSleepsUntilTheEarliestEntryAndWakesForAnEarlierOne) {
  SchedOptions opt;
  opt.now = [this] { return clock; };
  opt.tickSeconds = 3600;  // a missed wake-up would hang until the test's timeout
  std::vector<std::int64_t> sleeps;
  std::unique_ptr<Scheduler> s;
  // The posted addSend runs once the loop waits on its timer. Its entry is due at kNow, before the
  // planned wake-up at kNow+3000, so its poke cancels the timer.
  opt.beforeSleep = [&](std::int64_t seconds) {
    sleeps.push_back(seconds);
    // While the loop sleeps, a due entry arrives from elsewhere.
    if (sleeps.size() == 1) asio::post(ioc, [&] { s->addSend(kAnn, sendOf("now@h", kNow)); });
  };
  s = std::make_unique<Scheduler>(spool, fake.ops(), opt);
  s->addSend(kAnn, sendOf("late@h", kNow + 3000));
  // Stopping from finish ends the loop right after that tick, before it would sleep again.
  fake.atFinish = [&](const SchedSend&) { s->stop(); };
  s->start(ioc.get_executor());
  ioc.run();
  ASSERT_FALSE(sleeps.empty());
  // The wait is 3000 s to late@h, shorter than the one-hour tick.
  EXPECT_EQ(sleeps[0], 3000) << "sleeps until the earliest entry, not a whole tick";
  EXPECT_EQ(fake.submitted, (std::vector<std::string>{std::string(kAnn) + " now@h"}));
  EXPECT_EQ(s->pendingSends(kAnn).size(), 1u);
}

TEST_F(SchedFixture, MovedClockAndWakeUpFireWithoutWaitingForTheTimer) {
  SchedOptions opt;
  opt.now = [this] { return clock; };
  opt.tickSeconds = 3600;  // a missed wake-up would hang until the test's timeout
  std::vector<std::int64_t> sleeps;
  std::unique_ptr<Scheduler> s;
  opt.beforeSleep = [&](std::int64_t seconds) {
    sleeps.push_back(seconds);
    // While the loop sleeps, the clock jumps past two entries and the loop is told.
    if (sleeps.size() == 1)
      asio::post(ioc, [&] {
        // The jump to kNow+2000 passes later@h and nap@h but not long@h. No entry changes, so only
        // wakeUp tells the loop.
        clock += 2000;
        s->wakeUp();
      });
  };
  // finish and wake are wrapped so they count down and stop the loop after both have run.
  int left = 2;  // the send and the first snooze; then the loop stops
  SchedOps ops = fake.ops();
  ops.finish = [&, finish = ops.finish](const SchedSend& j) -> awaitable<void> {
    co_await finish(j);
    if (--left == 0) s->stop();
  };
  ops.wake = [&, wake = ops.wake](const SchedSnooze& z) -> awaitable<Result<void>> {
    auto r = co_await wake(z);
    if (--left == 0) s->stop();
    co_return r;
  };
  s = std::make_unique<Scheduler>(spool, ops, opt);
  s->addSend(kAnn, sendOf("later@h", kNow + 1500));
  s->add(kBob, SnoozeEntry{"nap@h", kNow + 1800, "Archive"});
  s->add(kBob, SnoozeEntry{"long@h", kNow + 2500, ""});
  s->start(ioc.get_executor());
  ioc.run();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps[0], 1500) << "asleep until the earliest entry when the clock moved";
  EXPECT_EQ(fake.submitted, (std::vector<std::string>{std::string(kAnn) + " later@h"}));
  EXPECT_EQ(fake.woken, (std::vector<std::string>{std::string(kBob) + " nap@h -> Archive"}));
  ASSERT_EQ(s->pendingSnoozes(kBob).size(), 1u) << "the entry still in the future stays";
  EXPECT_EQ(s->pendingSnoozes(kBob)[0].messageId, "long@h");
}

TEST_F(SchedFixture, GetsReadyShortlyBeforeTheEarliestEntry) {
  SchedOptions opt;
  opt.now = [this] { return clock; };
  opt.tickSeconds = 3600;
  opt.prepareMs = 800;  // the first sleep is 200 ms of real time
  std::vector<std::string> events;
  std::vector<std::int64_t> sleeps;
  // The 200 ms sleep is reported rounded up to 1 second.
  opt.beforeSleep = [&](std::int64_t seconds) { sleeps.push_back(seconds); };
  std::unique_ptr<Scheduler> s;
  SchedOps ops = fake.ops();
  ops.prepare = [&](const std::string& mb) -> awaitable<void> {
    events.push_back("prepare " + mb);
    // Moving the clock makes soon@h due in the round that follows prepare.
    clock += 1;  // the due second begins while getting ready
    co_return;
  };
  ops.finish = [&, finish = ops.finish](const SchedSend& j) -> awaitable<void> {
    co_await finish(j);
    events.push_back("finish " + j.entry.messageId);
    s->stop();
  };
  s = std::make_unique<Scheduler>(spool, ops, opt);
  s->addSend(kAnn, sendOf("soon@h", kNow + 1));
  // Bob's entry is later, so only ann is prepared.
  s->addSend(kBob, sendOf("later@h", kNow + 5));
  s->start(ioc.get_executor());
  ioc.run();
  EXPECT_EQ(events, (std::vector<std::string>{std::string("prepare ") + kAnn, "finish soon@h"}));
  // After prepare the loop ticks at once without sleeping, and finish stops it, so only one sleep
  // is recorded.
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{1})) << "woke early once, then the entry was due";
  EXPECT_EQ(fake.submitted, (std::vector<std::string>{std::string(kAnn) + " soon@h"}));
}

}  // namespace
}  // namespace wm::webmail
