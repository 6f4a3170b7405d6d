#include "internal/webmail/session/limits.hpp"

#include <algorithm>

namespace wm::webmail {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- LoginLimiter ----------------------------------------------------------

LoginLimiter::LoginLimiter(Clock clock) : clock_(std::move(clock)) {}

std::chrono::seconds LoginLimiter::lockFor(int fails) {
  if (fails < 6) return std::chrono::seconds(0);
  int exp = std::min(fails - 5, 10);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exp, 900));
}

bool LoginLimiter::loginAllowed(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = fail_.find(ip);
  return it == fail_.end() || clock_() > it->second.until;
}

void LoginLimiter::loginFailed(const std::string& ip) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  for (auto it = fail_.begin(); it != fail_.end();) {
    if (now - it->second.seen > std::chrono::hours(1)) it = fail_.erase(it);
    else ++it;
  }
  auto& a = fail_[ip];
  ++a.fails;
  a.seen = now;
  if (a.fails >= 6) a.until = now + lockFor(a.fails);
}

void LoginLimiter::loginOK(const std::string& ip) {
  std::lock_guard lk(mu_);
  fail_.erase(ip);
}

int LoginLimiter::loginFailCount(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = fail_.find(ip);
  return it == fail_.end() ? 0 : it->second.fails;
}

// ---- SsoReplay -------------------------------------------------------------

SsoReplay::SsoReplay(UnixClock clock) : clock_(std::move(clock)) {}

bool SsoReplay::consume(const std::string& token) {
  const std::int64_t now = clock_();
  std::lock_guard lk(mu_);
  for (auto it = used_.begin(); it != used_.end();) {
    if (it->second < now) it = used_.erase(it);
    else ++it;
  }
  if (used_.count(token)) return false;
  used_[token] = now + kMemory;
  return true;
}

size_t SsoReplay::size() const {
  std::lock_guard lk(mu_);
  return used_.size();
}

// ---- MailboxLocks ------------------------------------------------------------

std::mutex& MailboxLocks::forMailbox(std::string_view mailbox) {
  return locks_[std::hash<std::string_view>{}(mailbox) % locks_.size()];
}

}  // namespace wm::webmail
