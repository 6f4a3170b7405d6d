/*
 * Exercises LoginLimiter and SsoReplay against clocks the tests move by hand, so lock-outs, hourly
 * forgetting and replay windows are checked at their exact boundaries. Also covers the table and
 * key-length bounds, per-mailbox clearing, in-flight slots, and a threaded replay check.
 * FakeClock's closure captures the clock by address, so each change to now is seen by the limiter.
 */
#include "internal/webmail/session/limits.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

struct FakeClock {
  // Starts far from the zero time point, which the limiter reads as never locked and never pruned.
  TP now = TP{} + 1000h;
  LoginLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LoginLimiter, LockOutGrowsFromTheSixthFailure) {
  // Pairs of failure count and lock seconds: none up to 5, doubling from 2 s at 6, capped at 900
  // from 15 on.
  const std::pair<int, int> table[] = {{1, 0},   {5, 0},   {6, 2},   {7, 4},   {8, 8},
                                       {9, 16},  {10, 32}, {11, 64}, {12, 128}, {13, 256},
                                       {14, 512}, {15, 900}, {16, 900}, {40, 900}};
  for (auto [fails, secs] : table) {
    SCOPED_TRACE(fails);
    EXPECT_EQ(LoginLimiter::lockFor(fails).count(), secs);
  }
}

TEST(LoginLimiter, LocksOnlyTheFailingAddressForItsTime) {
  FakeClock clock;
  LoginLimiter lim(clock.fn());
  for (int i = 1; i <= 5; ++i) {
    lim.loginFailed("198.51.100.7");
    EXPECT_TRUE(lim.loginAllowed("198.51.100.7")) << "failure " << i;
  }
  lim.loginFailed("198.51.100.7");  // 6th: 2 s
  EXPECT_EQ(lim.loginFailCount("198.51.100.7"), 6);
  EXPECT_FALSE(lim.loginAllowed("198.51.100.7"));
  EXPECT_TRUE(lim.loginAllowed("198.51.100.8"));
  clock.now += 2s;
  // Still refused at exactly + 2 s because the lock includes its end.
  EXPECT_FALSE(lim.loginAllowed("198.51.100.7")) << "allowed only after the lock time";
  clock.now += 1ms;
  EXPECT_TRUE(lim.loginAllowed("198.51.100.7"));

  // Made at + 2.001 s, the 7th failure locks for 4 s, so + 3 s refuses and + 4.001 s allows.
  lim.loginFailed("198.51.100.7");  // 7th: 4 s
  clock.now += 3s;
  EXPECT_FALSE(lim.loginAllowed("198.51.100.7"));
  clock.now += 1001ms;
  EXPECT_TRUE(lim.loginAllowed("198.51.100.7"));

  // All seven failures were recorded against the empty mailbox, so a success with the empty
  // mailbox clears them all.
  lim.loginOK("198.51.100.7");
  EXPECT_EQ(lim.loginFailCount("198.51.100.7"), 0);
  lim.loginFailed("198.51.100.7");
  EXPECT_TRUE(lim.loginAllowed("198.51.100.7")) << "a success resets the count";
}

TEST(LoginLimiter, ForgetsFailuresOlderThanAnHourAtTheNextFailure) {
  FakeClock clock;
  LoginLimiter lim(clock.fn());
  for (int i = 0; i < 4; ++i) lim.loginFailed("a");
  // More than an hour after the last failure of "a". The failure of "b" walks the table again,
  // since over a minute has passed, and drops "a".
  clock.now += 3601s;
  lim.loginFailed("b");
  EXPECT_EQ(lim.loginFailCount("a"), 0);
  EXPECT_EQ(lim.loginFailCount("b"), 1);
}

// Someone alternating guesses against another's mailbox with sign-ins of
// their own: their successes clear nothing of the victim's failures.
TEST(LoginLimiter, ASuccessClearsOnlyTheFailuresAgainstItsMailbox) {
  FakeClock clock;
  LoginLimiter lim(clock.fn());
  const std::string ip = "203.0.113.5";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) lim.loginFailed(ip, "victim@example.test");
    lim.loginFailed(ip, "own@example.test");
    lim.loginOK(ip, "own@example.test");
  }
  // Each round adds two victim failures plus one own failure that the success clears: 2 + 2 + 2 =
  // 6. In round three the own failure is the 7th and locks for 4 s; the success brings fails back
  // to 6, which keeps the lock.
  EXPECT_EQ(lim.loginFailCount(ip), 6);
  EXPECT_FALSE(lim.loginAllowed(ip)) << "the 6th failure against the victim locks";
  lim.loginOK(ip, "victim@example.test");
  EXPECT_EQ(lim.loginFailCount(ip), 0);
  // With no failures and nothing in flight the entry is erased.
  EXPECT_TRUE(lim.loginAllowed(ip)) << "the victim's own success clears and unlocks";
  EXPECT_EQ(lim.size(), 0u);
}

TEST(LoginLimiter, ConcurrentAttemptsCannotAllPassBeforeAFailure) {
  FakeClock clock;
  LoginLimiter lim(clock.fn());
  const std::string ip = "198.51.100.9";
  std::vector<LoginLimiter::Attempt> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(lim.begin(ip));
    EXPECT_TRUE(held.back()) << "attempt " << i;
  }
  EXPECT_FALSE(lim.begin(ip)) << "five in flight with no failure yet: the sixth waits";
  EXPECT_TRUE(lim.begin("198.51.100.10")) << "other addresses are not held up";
  // Each failed() records one failure and gives its slot back, so the count reaches 5 with nothing
  // in flight.
  for (auto& a : held) a.failed("x@example.test");
  held.clear();
  EXPECT_EQ(lim.loginFailCount(ip), 5);

  // After five failures, one attempt at a time: each failure then locks.
  auto one = lim.begin(ip);
  ASSERT_TRUE(one);
  // With five failures only one slot is allowed.
  EXPECT_FALSE(lim.begin(ip));
  one.failed("x@example.test");
  EXPECT_FALSE(lim.begin(ip)) << "locked for 2 s";
  clock.now += 2001ms;
  {
    auto next = lim.begin(ip);
    EXPECT_TRUE(next);
  }  // ended without an outcome (a refused captcha): nothing recorded
  // Ended without failed or succeeded: the count stays 6 and the slot is free again.
  EXPECT_EQ(lim.loginFailCount(ip), 6);
  // The 2 s lock has passed and nothing is in flight, so a new slot is given.
  EXPECT_TRUE(lim.begin(ip));
}

TEST(LoginLimiter, TableIsBounded) {
  FakeClock clock;
  LoginLimiter lim(clock.fn());
  const std::string longKey(LoginLimiter::kMaxKey, 'k');
  lim.loginFailed(longKey + "-one");
  lim.loginFailed(longKey + "-two");
  // Both keys cut to the same 256 bytes, so they share one entry holding two failures.
  EXPECT_EQ(lim.size(), 1u) << "keys are cut to kMaxKey bytes";
  EXPECT_EQ(lim.loginFailCount(longKey), 2);

  // 100,050 new keys plus the long one make 100,051, so 51 are evicted. At 1 ms per step the
  // oldest go: the long key and k0 to k49. Only about 100 s pass, short of the hour pruning needs,
  // so eviction alone makes room.
  for (size_t i = 0; i < LoginLimiter::kMaxEntries + 50; ++i) {
    clock.now += 1ms;
    lim.loginFailed("k" + std::to_string(i));
  }
  EXPECT_EQ(lim.size(), LoginLimiter::kMaxEntries);
  EXPECT_EQ(lim.loginFailCount("k" + std::to_string(LoginLimiter::kMaxEntries + 49)), 1)
      << "the newest entries are kept";
  EXPECT_EQ(lim.loginFailCount("k0"), 0) << "the stalest ones make room";

  // Failures beyond kMailboxesPerKey names count, and no success clears them.
  LoginLimiter per(clock.fn());
  // 20 names: the first 16 are tracked by name, the last 4 only in the count, so the successes
  // leave 4.
  for (size_t i = 0; i < LoginLimiter::kMailboxesPerKey + 4; ++i)
    per.loginFailed("ip", "m" + std::to_string(i) + "@example.test");
  for (size_t i = 0; i < LoginLimiter::kMailboxesPerKey + 4; ++i)
    per.loginOK("ip", "m" + std::to_string(i) + "@example.test");
  EXPECT_EQ(per.loginFailCount("ip"), 4);
}

TEST(SsoReplay, EachTokenOnceWithinTheWindow) {
  std::int64_t now = 1'700'000'000;
  SsoReplay used([&] { return now; });
  EXPECT_TRUE(used.consume("t1"));
  EXPECT_FALSE(used.consume("t1"));
  EXPECT_TRUE(used.consume("t2"));
  now += 600;
  // At exactly + 600 the entry is not yet past its time.
  EXPECT_FALSE(used.consume("t1")) << "refused through its last second";
  now += 1;
  EXPECT_TRUE(used.consume("t1")) << "forgotten after 600 s";
}

TEST(SsoReplay, RememberedThroughTheTokensOwnExpiry) {
  std::int64_t now = 1'700'000'000;
  SsoReplay used([&] { return now; });
  const std::int64_t expiry = now + 7200;
  EXPECT_TRUE(used.consume("long", expiry));
  // A token expiring sooner is still remembered for the 600 s minimum.
  EXPECT_TRUE(used.consume("short", now + 10));
  for (std::int64_t at : {now + 601, now + 3600, expiry}) {
    now = at;
    EXPECT_FALSE(used.consume("long", expiry)) << "still valid at +" << at - 1'700'000'000;
  }
  // Past both times, this call prunes "long" and "short" and leaves only "other".
  now = expiry + 1;
  EXPECT_TRUE(used.consume("other", now + 5));
  EXPECT_EQ(used.size(), 1u) << "entries past their time are pruned";
}

TEST(SsoReplay, ConcurrentUsesOfOneTokenPassOnce) {
  SsoReplay used;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // The check and insert run under one lock, so exactly one of the eight threads finds the
      // token new.
      if (used.consume("same")) ++passed;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(MailboxLocks, OneMailboxAlwaysGetsTheSameLock) {
  MailboxLocks locks;
  // A literal and a std::string of the same text hash alike as string_view, so they pick the same
  // lock.
  EXPECT_EQ(&locks.forMailbox("a@example.test"), &locks.forMailbox(std::string("a@example.test")));
}

}  // namespace
}  // namespace wm::webmail
