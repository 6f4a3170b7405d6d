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
  std::chrono::steady_clock::time_point seen{};   // last failure (or start of the first attempt)
  int inflight = 0;                               // attempts begun and not yet ended
  // The failures by the mailbox they were against (at most kMailboxesPerKey
  // names); failures beyond that are counted in fails only and no success
  // clears them.
  std::map<std::string, int, std::less<>> byMailbox;
};

// Failed sign-ins by a key (the client address; or the mailbox, for the
// second factor and password re-checks). From the 6th failure on, each
// failure locks the key for 2^(fails-5) seconds, at most 900 s; entries whose
// last failure is more than an hour old are forgotten at a later failure
// (the table is walked at most once a minute).
//
// A success clears only the failures recorded against its own mailbox, so
// signing in to one's own mailbox does not reset guesses against another's.
// An attempt is taken (begin) before its check runs: up to 5 - fails attempts
// of one key may be in flight at once, and one at most once 5 have failed, so
// concurrent attempts cannot all pass before a failure is recorded. The table
// holds at most kMaxEntries keys of at most kMaxKey bytes.
class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxEntries = 100'000;
  static constexpr size_t kMaxKey = 256;
  static constexpr size_t kMailboxesPerKey = 16;

  explicit LoginLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // One attempt of a key; ends (its place in flight given back) when
  // destroyed. An attempt that was refused (false) records nothing.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&& o) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    explicit operator bool() const { return lim_ != nullptr; }
    // The check failed: one failure against mailbox.
    void failed(std::string_view mailbox);
    // A session was issued for mailbox: its failures are forgotten.
    void succeeded(std::string_view mailbox);

   private:
    friend class LoginLimiter;
    Attempt(LoginLimiter* lim, std::string key) : lim_(lim), key_(std::move(key)) {}
    void end();
    LoginLimiter* lim_ = nullptr;
    std::string key_;
  };

  // An attempt, or a refused one while the key is locked, has its attempts
  // in flight, or the table is full of attempts in flight.
  Attempt begin(std::string_view key);

  bool loginAllowed(std::string_view key) const;
  void loginFailed(std::string_view key, std::string_view mailbox = {});
  // Forgets the key's failures against mailbox; a key left with fewer than
  // six failures is unlocked.
  void loginOK(std::string_view key, std::string_view mailbox = {});
  int loginFailCount(std::string_view key) const;
  size_t size() const;
  // Lock-out length after the n-th failure (0 for the first five).
  static std::chrono::seconds lockFor(int fails);

 private:
  static std::string_view cut(std::string_view key) { return key.substr(0, kMaxKey); }
  // The entry of a key, made when missing (evicting the stalest entry with
  // nothing in flight when the table is full); null when the table is full
  // of attempts in flight. Caller holds mu_.
  loginAttempt* entryLocked(std::string_view key, std::chrono::steady_clock::time_point now);
  void pruneLocked(std::chrono::steady_clock::time_point now);
  void endAttempt(const std::string& key);

  Clock clock_;
  mutable std::mutex mu_;  // loginMu
  std::map<std::string, loginAttempt, std::less<>> fail_;
  std::chrono::steady_clock::time_point lastPrune_{};
};

// Single-sign-on tokens seen: each is refused after its first use for as
// long as it is valid (through its own expiry), and for at least 600 s.
class SsoReplay {
 public:
  static constexpr std::int64_t kMemory = 600;
  explicit SsoReplay(UnixClock clock = unixNow);
  // True the first time; the token is then remembered through expiry (Unix
  // seconds), and at least kMemory seconds from now.
  bool consume(const std::string& token, std::int64_t expiry);
  // The same for a token whose expiry is not known: kMemory seconds.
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
