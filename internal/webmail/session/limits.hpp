#pragma once
// In-memory tables of the sign-in paths: failed sign-ins per client address
// with growing lock-outs, single-use SSO tokens, and the per-mailbox locks of
// two-factor records. Each table has its own lock, held for one short table
// operation and never across I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace wm::webmail {

// Unix seconds, injectable for tests.
using UnixClock = std::function<std::int64_t()>;
std::int64_t unixNow();

struct loginAttempt {
  int fails = 0;
  std::chrono::steady_clock::time_point until{};  // no attempt before this; zero when not locked
  std::chrono::steady_clock::time_point seen{};   // last failure
};

// Failed sign-ins by client address. From the 6th failure on, each failure
// locks the address for 2^(fails-5) seconds, at most 900 s; entries whose last
// failure is more than an hour old are forgotten at the next failure.
class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); });

  bool loginAllowed(const std::string& ip) const;
  void loginFailed(const std::string& ip);
  void loginOK(const std::string& ip);
  int loginFailCount(const std::string& ip) const;
  // Lock-out length after the n-th failure (0 for the first five).
  static std::chrono::seconds lockFor(int fails);

 private:
  Clock clock_;
  mutable std::mutex mu_;  // loginMu
  std::map<std::string, loginAttempt> fail_;
};

// Single-sign-on tokens seen recently: each is refused for 600 s after its
// first use.
class SsoReplay {
 public:
  static constexpr std::int64_t kMemory = 600;
  explicit SsoReplay(UnixClock clock = unixNow);
  // True the first time within the memory window.
  bool consume(const std::string& token);
  size_t size() const;

 private:
  UnixClock clock_;
  mutable std::mutex mu_;  // ssoMu
  std::map<std::string, std::int64_t> used_;  // token -> refused until (Unix seconds)
};

// A fixed set of locks picked by mailbox name, for read-check-write steps on
// a mailbox's small files (two-factor record). Two mailboxes may share a
// lock; one mailbox always gets the same one.
class MailboxLocks {
 public:
  std::mutex& forMailbox(std::string_view mailbox);

 private:
  std::array<std::mutex, 64> locks_;
};

}  // namespace wm::webmail
