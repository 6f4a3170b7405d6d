/*
 * Sessions share one IMAP connection per signed-in mailbox, and the store maps cookie tokens to
 * them. Each operation runs under the session's async mutex: use takes that lock, and useLocked
 * checks for a dropped connection, reconnects through reopen if needed, then runs the op. End
 * hooks let long-lived consumers stop when a session is ended. SessionStore::Impl keeps a token
 * map behind a plain mutex. Removal paths take entries out under that lock, then end and close
 * them outside it. A reaper coroutine, holding the Impl by shared_ptr, periodically takes idle
 * entries and closes each in its own task.
 */
#include "internal/webmail/session/store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wm::webmail {

Session::Session(asio::any_io_executor ex, const ImapSettings& imapSettings, std::string mailbox,
                 bool isMaster, std::string pw, ImapConn c)
    : Mailbox(std::move(mailbox)),
      master(isMaster),
      password(isMaster ? std::string() : std::move(pw)),
      mu(ex),
      client(std::move(c)),
      lastUsed(Clock::now()),
      imap(imapSettings) {}

awaitable<Result<ImapConn>> reopen(Session& s) {
  if (s.master) co_return co_await authMaster(s.imap, s.Mailbox);
  co_return co_await authForm(s.imap, s.Mailbox, s.password);
}

awaitable<Result<void>> use(Session& s, ImapOp op) {
  auto guard = co_await s.mu.lock();
  // A false guard means waiting for the lock was cancelled, so the op is not run.
  if (!guard) co_return makeError("cancelled");
  co_return co_await useLocked(s, guard, std::move(op));
}

awaitable<Result<void>> useLocked(Session& s, const AsyncMutex::Guard& held, ImapOp op) {
  if (!held) co_return makeError("cancelled");
  if (s.client && !s.client->ended() && s.client->inputPending()) {
    // The server spoke while nobody was listening, typically a BYE before it
    // dropped the connection; a NOOP reads it and tells whether it lives.
    (void)co_await s.client->noop();
  }
  // If reopen fails, WM_CO_TRY returns its error with client left empty, so the op never runs and
  // the next use tries to connect again.
  if (!s.client || s.client->ended()) {
    if (s.client) s.client->close();
    s.client.reset();
    WM_CO_TRY(ImapConn fresh, co_await reopen(s));
    s.client = std::move(fresh);
  }
  co_return co_await op(*s.client);
}

// Ids start at 1, so the 0 returned for an already-ended session matches no stored hook in
// removeEndHook.
std::uint64_t Session::onEnd(EndHook hook) {
  std::lock_guard lk(endMu_);
  if (ended_) {
    hook();
    return 0;
  }
  endHooks_.emplace_back(nextHook_, std::move(hook));
  return nextHook_++;
}

void Session::removeEndHook(std::uint64_t id) {
  std::lock_guard lk(endMu_);
  std::erase_if(endHooks_, [id](const auto& h) { return h.first == id; });
}

void Session::end() {
  std::lock_guard lk(endMu_);
  if (ended_) return;
  ended_ = true;
  // Hooks run while endMu_ is held. That is why removeEndHook, which takes the same mutex, cannot
  // return while a hook is still running.
  for (auto& [id, hook] : endHooks_) hook();
  endHooks_.clear();
}

bool Session::ended() const {
  std::lock_guard lk(endMu_);
  return ended_;
}

// Waiting for the session lock lets an operation already in progress finish before LOGOUT is sent.
awaitable<void> close(Session& s) {
  auto guard = co_await s.mu.lock();
  if (s.client) {
    (void)co_await s.client->logout();
    s.client->close();
    s.client.reset();
  }
}

// ---- the table ------------------------------------------------------------

struct SessionStore::Impl {
  explicit Impl(StoreOptions o) : opt(o) {}

  StoreOptions opt;
  mutable std::mutex mu;  // guards table only
  std::map<std::string, SessionPtr> table;
  std::shared_ptr<asio::steady_timer> timer;  // the reaper's; set by start
  bool stopped = false;

  // Strict less-than: with idleLimit 1800s, a session last used 1801s ago is taken and one used
  // 1799s ago stays. With idleLimit 0, anything touched before now qualifies.
  std::vector<SessionPtr> takeIdle() {
    std::vector<SessionPtr> out;
    const auto cutoff = Session::Clock::now() - opt.idleLimit;
    std::lock_guard lk(mu);
    for (auto it = table.begin(); it != table.end();) {
      if (it->second->lastUsed < cutoff) {
        out.push_back(std::move(it->second));
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {

// Taking the SessionPtr by value keeps the session alive until its close completes, even after it
// has left the table.
awaitable<void> closeTask(SessionPtr s) { co_await close(*s); }

awaitable<void> reaper(std::shared_ptr<SessionStore::Impl> impl,
                       std::shared_ptr<asio::steady_timer> timer) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    timer->expires_after(impl->opt.reapEvery);
    auto [ec] = co_await timer->async_wait(nothrow);
    {
      std::lock_guard lk(impl->mu);
      // stopped is read under mu because stop sets it under mu, possibly from another thread. A
      // cancelled wait shows up as ec.
      if (ec || impl->stopped) co_return;
    }
    // Reaped sessions are closed but not ended, so their end hooks are not run here.
    for (auto& s : impl->takeIdle()) asio::co_spawn(ex, closeTask(std::move(s)), logUnhandled);
  }
}

}  // namespace

SessionStore::SessionStore(StoreOptions opt) : impl_(std::make_shared<Impl>(opt)) {}

SessionStore::~SessionStore() { stop(); }

void SessionStore::start(asio::any_io_executor ex) {
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lk(impl_->mu);
    // A second start is a no-op, and the timer built above is discarded.
    if (impl_->timer) return;
    impl_->timer = timer;
    impl_->stopped = false;
  }
  asio::co_spawn(ex, reaper(impl_, timer), logUnhandled);
}

void SessionStore::stop() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
    timer = std::move(impl_->timer);
  }
  // The cancel is posted to the timer's own executor instead of being called here, because stop
  // can run on another thread, for example from the destructor.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void SessionStore::put(const std::string& token, SessionPtr s) {
  std::lock_guard lk(impl_->mu);
  s->lastUsed = Session::Clock::now();
  impl_->table[token] = std::move(s);
}

SessionPtr SessionStore::get(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->table.find(token);
  if (it == impl_->table.end()) return nullptr;
  // Each lookup counts as activity, which keeps a session that is still in use away from the
  // reaper.
  it->second->lastUsed = Session::Clock::now();
  return it->second;
}

awaitable<void> SessionStore::remove(std::string token) {
  SessionPtr s;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->table.find(token);
    if (it == impl_->table.end()) co_return;
    s = std::move(it->second);
    impl_->table.erase(it);
  }
  // Ending first lets end hooks signal at once. close may have to wait for the session lock while
  // an operation finishes.
  s->end();
  co_await close(*s);
}

awaitable<void> SessionStore::removeByMailbox(std::string mailbox) {
  std::vector<SessionPtr> removed;
  {
    std::lock_guard lk(impl_->mu);
    for (auto it = impl_->table.begin(); it != impl_->table.end();) {
      if (it->second->Mailbox == mailbox) {
        removed.push_back(std::move(it->second));
        it = impl_->table.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : removed) s->end();
  auto ex = co_await asio::this_coro::executor;
  // Every removed session is already ended. The closes run as separate tasks, so this call does
  // not wait on any LOGOUT.
  for (auto& s : removed) asio::co_spawn(ex, closeTask(std::move(s)), logUnhandled);
}

std::vector<SessionPtr> SessionStore::takeIdle() { return impl_->takeIdle(); }

size_t SessionStore::size() const {
  std::lock_guard lk(impl_->mu);
  return impl_->table.size();
}

}  // namespace wm::webmail
