/*
 * Implements the in-memory sign-in tables. LoginLimiter keeps one entry per cut key in a map
 * guarded by mu_. begin() reserves an in-flight slot through entryLocked, and the Attempt it
 * returns reports through loginFailed or loginOK before handing its slot back through endAttempt.
 * pruneLocked forgets stale entries. SsoReplay prunes and checks its token map on every consume,
 * and MailboxLocks hashes names onto a fixed array of mutexes.
 */
#include "internal/webmail/session/limits.hpp"

#include <algorithm>
#include <utility>

namespace wm::webmail {

// Wall-clock Unix seconds, used for token expiries, unlike LoginLimiter's steady clock.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- LoginLimiter ----------------------------------------------------------

LoginLimiter::LoginLimiter(Clock clock) : clock_(std::move(clock)) {}

std::chrono::seconds LoginLimiter::lockFor(int fails) {
  // 6 failures give 2^1 = 2 s, 10 give 32 s, 14 give 512 s. From 15 on, 2^10 = 1024 is capped at
  // 900; capping the exponent at 10 also keeps the shift small for any count.
  if (fails < 6) return std::chrono::seconds(0);
  int exp = std::min(fails - 5, 10);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exp, 900));
}

namespace {

bool lockedAt(const loginAttempt& a, std::chrono::steady_clock::time_point now) {
  // A zero until means never locked. The lock includes its last instant, so a 2 s lock set at t
  // still refuses at t + 2 s.
  return now <= a.until && a.until != std::chrono::steady_clock::time_point{};
}

}  // namespace

void LoginLimiter::pruneLocked(std::chrono::steady_clock::time_point now) {
  // A walk of the whole table, at most once a minute (and when it is full).
  if (fail_.size() < kMaxEntries && lastPrune_ != std::chrono::steady_clock::time_point{} &&
      now - lastPrune_ < std::chrono::minutes(1))
    return;
  lastPrune_ = now;
  // Entries with attempts in flight are kept however old, since endAttempt must still find them.
  for (auto it = fail_.begin(); it != fail_.end();) {
    if (it->second.inflight == 0 && now - it->second.seen > std::chrono::hours(1))
      it = fail_.erase(it);
    else
      ++it;
  }
}

loginAttempt* LoginLimiter::entryLocked(std::string_view key,
                                        std::chrono::steady_clock::time_point now) {
  // The key is cut first, so keys longer than kMaxKey bytes that share that prefix share one
  // entry.
  key = cut(key);
  if (auto it = fail_.find(key); it != fail_.end()) return &it->second;
  if (fail_.size() >= kMaxEntries) pruneLocked(now);
  // When pruning freed nothing, the entry with nothing in flight and the oldest seen time is
  // evicted instead.
  if (fail_.size() >= kMaxEntries) {
    auto stalest = fail_.end();
    for (auto it = fail_.begin(); it != fail_.end(); ++it)
      if (it->second.inflight == 0 && (stalest == fail_.end() || it->second.seen < stalest->second.seen))
        stalest = it;
    // Every entry has an attempt in flight, so none may go and no new key is admitted.
    if (stalest == fail_.end()) return nullptr;
    fail_.erase(stalest);
  }
  auto& a = fail_[std::string(key)];
  a.seen = now;
  return &a;
}

LoginLimiter::Attempt LoginLimiter::begin(std::string_view key) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  loginAttempt* a = entryLocked(key, now);
  // Allowed in flight: max(5 - fails, 1), which is 5 with no failures, 2 after three, and 1 from
  // four on. A locked key or a full table refuses.
  if (!a || lockedAt(*a, now) || a->inflight >= std::max(5 - a->fails, 1)) return {};
  ++a->inflight;
  // Keeps the cut key so endAttempt finds the same entry.
  return Attempt(this, std::string(cut(key)));
}

void LoginLimiter::endAttempt(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = fail_.find(key);
  if (it == fail_.end()) return;
  if (it->second.inflight > 0) --it->second.inflight;
  // An entry with no failures goes once its last attempt ends, so successful or abandoned attempts
  // leave nothing behind.
  if (it->second.inflight == 0 && it->second.fails == 0) fail_.erase(it);
}

bool LoginLimiter::loginAllowed(std::string_view key) const {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  auto it = fail_.find(cut(key));
  return it == fail_.end() || !lockedAt(it->second, now);
}

void LoginLimiter::loginFailed(std::string_view key, std::string_view mailbox) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  // Failures are where old entries get forgotten; begin prunes only through entryLocked when the
  // table is full.
  pruneLocked(now);
  loginAttempt* a = entryLocked(key, now);
  if (!a) return;
  ++a->fails;
  a->seen = now;
  mailbox = cut(mailbox);
  // A known name adds to its count, and a new name is tracked while fewer than kMailboxesPerKey
  // are. Otherwise the failure shows only in fails.
  if (auto m = a->byMailbox.find(mailbox); m != a->byMailbox.end())
    ++m->second;
  else if (a->byMailbox.size() < kMailboxesPerKey)
    a->byMailbox.emplace(std::string(mailbox), 1);
  // Each failure from the 6th on sets a fresh, longer lock from now, replacing the earlier one.
  if (a->fails >= 6) a->until = now + lockFor(a->fails);
}

void LoginLimiter::loginOK(std::string_view key, std::string_view mailbox) {
  std::lock_guard lk(mu_);
  auto it = fail_.find(cut(key));
  if (it == fail_.end()) return;
  loginAttempt& a = it->second;
  if (auto m = a.byMailbox.find(cut(mailbox)); m != a.byMailbox.end()) {
    // Subtracts exactly the failures recorded against this mailbox; a mailbox with none changes
    // only the unlock check below.
    a.fails -= m->second;
    a.byMailbox.erase(m);
  }
  // A key still at six or more failures keeps its lock until that runs out.
  if (a.fails < 6) a.until = {};
  // The entry stays while an attempt is in flight, since endAttempt looks it up.
  if (a.fails <= 0 && a.inflight == 0) fail_.erase(it);
}

int LoginLimiter::loginFailCount(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = fail_.find(cut(key));
  return it == fail_.end() ? 0 : it->second.fails;
}

size_t LoginLimiter::size() const {
  std::lock_guard lk(mu_);
  return fail_.size();
}

// ---- LoginLimiter::Attempt ---------------------------------------------------

LoginLimiter::Attempt::Attempt(Attempt&& o) noexcept
    : lim_(std::exchange(o.lim_, nullptr)), key_(std::move(o.key_)) {}

LoginLimiter::Attempt& LoginLimiter::Attempt::operator=(Attempt&& o) noexcept {
  if (this != &o) {
    // Ends this object's own attempt first, so its slot is given back before it takes over o's.
    end();
    lim_ = std::exchange(o.lim_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

LoginLimiter::Attempt::~Attempt() { end(); }

void LoginLimiter::Attempt::end() {
  // lim_ is cleared before calling out, so a second end, as from the destructor after failed, does
  // nothing.
  if (lim_) std::exchange(lim_, nullptr)->endAttempt(key_);
}

void LoginLimiter::Attempt::failed(std::string_view mailbox) {
  if (!lim_) return;
  // The failure is recorded before the slot is given back, so endAttempt sees fails above 0 and
  // keeps the entry.
  lim_->loginFailed(key_, mailbox);
  end();
}

void LoginLimiter::Attempt::succeeded(std::string_view mailbox) {
  if (!lim_) return;
  lim_->loginOK(key_, mailbox);
  end();
}

// ---- SsoReplay -------------------------------------------------------------

SsoReplay::SsoReplay(UnixClock clock) : clock_(std::move(clock)) {}

bool SsoReplay::consume(const std::string& token) { return consume(token, 0); }

bool SsoReplay::consume(const std::string& token, std::int64_t expiry) {
  const std::int64_t now = clock_();
  std::lock_guard lk(mu_);
  // Every call walks the whole map dropping entries past their time; an entry ending exactly at
  // now survives this call.
  for (auto it = used_.begin(); it != used_.end();) {
    if (it->second < now) it = used_.erase(it);
    else ++it;
  }
  if (used_.count(token)) return false;
  // Remembered until the later of expiry and now + 600. With expiry 0 that is now + 600.
  used_[token] = std::max(expiry, now + kMemory);
  return true;
}

size_t SsoReplay::size() const {
  std::lock_guard lk(mu_);
  return used_.size();
}

// ---- MailboxLocks ------------------------------------------------------------

std::mutex& MailboxLocks::forMailbox(std::string_view mailbox) {
  // One name always hashes to the same one of the 64 mutexes; different names may collide.
  return locks_[std::hash<std::string_view>{}(mailbox) % locks_.size()];
}

}  // namespace wm::webmail
