#include "internal/webmail/session/limits.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

struct FakeClock {
  TP now = TP{} + 1000h;
  LoginLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(LoginLimiter, LockOutGrowsFromTheSixthFailure) {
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
  EXPECT_FALSE(lim.loginAllowed("198.51.100.7")) << "allowed only after the lock time";
  clock.now += 1ms;
  EXPECT_TRUE(lim.loginAllowed("198.51.100.7"));

  lim.loginFailed("198.51.100.7");  // 7th: 4 s
  clock.now += 3s;
  EXPECT_FALSE(lim.loginAllowed("198.51.100.7"));
  clock.now += 1001ms;
  EXPECT_TRUE(lim.loginAllowed("198.51.100.7"));

  lim.loginOK("198.51.100.7");
  EXPECT_EQ(lim.loginFailCount("198.51.100.7"), 0);
  lim.loginFailed("198.51.100.7");
  EXPECT_TRUE(lim.loginAllowed("198.51.100.7")) << "a success resets the count";
}

TEST(LoginLimiter, ForgetsFailuresOlderThanAnHourAtTheNextFailure) {
  FakeClock clock;
  LoginLimiter lim(clock.fn());
  for (int i = 0; i < 4; ++i) lim.loginFailed("a");
  clock.now += 3601s;
  lim.loginFailed("b");
  EXPECT_EQ(lim.loginFailCount("a"), 0);
  EXPECT_EQ(lim.loginFailCount("b"), 1);
}

TEST(SsoReplay, EachTokenOnceWithinTheWindow) {
  std::int64_t now = 1'700'000'000;
  SsoReplay used([&] { return now; });
  EXPECT_TRUE(used.consume("t1"));
  EXPECT_FALSE(used.consume("t1"));
  EXPECT_TRUE(used.consume("t2"));
  now += 600;
  EXPECT_FALSE(used.consume("t1")) << "refused through its last second";
  now += 1;
  EXPECT_TRUE(used.consume("t1")) << "forgotten after 600 s";
}

TEST(SsoReplay, ConcurrentUsesOfOneTokenPassOnce) {
  SsoReplay used;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (used.consume("same")) ++passed;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(MailboxLocks, OneMailboxAlwaysGetsTheSameLock) {
  MailboxLocks locks;
  EXPECT_EQ(&locks.forMailbox("a@example.test"), &locks.forMailbox(std::string("a@example.test")));
}

}  // namespace
}  // namespace wm::webmail
