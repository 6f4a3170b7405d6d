#include "internal/webmail/live/live.hpp"

#include "internal/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace wm::webmail {

using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kWatchedFolder = "INBOX";

// A login the server refused for good: trying the same credentials again
// would fail forever (and count against the address's login limits). A
// temporary refusal ([UNAVAILABLE]) and every other failure are retried.
bool refusedForGood(const Error& e) {
  if (e.text == kNoMasterSecret) return true;
  if (e.code != imap::errc::auth_failed) return false;
  return e.text.find("[UNAVAILABLE]") == std::string::npos;
}

}  // namespace

struct Watchers::Watcher {
  Watcher(std::string m, asio::any_io_executor ex)
      : mailbox(std::move(m)), strand(ex), stop(ex, 1), changed(ex, 1), joined(ex, 1) {}

  struct Sub {
    std::shared_ptr<LiveSignal> queue;
    std::weak_ptr<Session> session;
    bool refused = false;  // its login was refused for good
  };

  const std::string mailbox;
  const asio::any_io_executor strand;  // the watcher's tasks and its IMAP connection
  // Guarded by State::watchMu.
  std::vector<Sub> subs;
  bool stopped = false;
  // Closed exactly once, when the watcher ends.
  LiveSignal stop;
  // Capacity 1: INBOX changed (for the debounce).
  LiveSignal changed;
  // Capacity 1: a subscriber joined (wakes a watcher without a usable session).
  LiveSignal joined;

  // On the strand only: what the current connection saw of INBOX.
  std::optional<std::uint32_t> exists;
  bool newMail = false;
  std::uint32_t uidValidity = 0;
  std::optional<std::uint32_t> uidNext;
};

struct Watchers::State {
  State(MailEvents& e, LiveOptions o) : events(e), opt(o) {}
  MailEvents& events;
  const LiveOptions opt;
  asio::any_io_executor ex;

  // Guards the table and every watcher's subs and stopped.
  mutable std::mutex watchMu;
  std::map<std::string, std::shared_ptr<Watcher>, std::less<>> watchers;
  std::atomic<std::size_t> conns{0};

  // Offers one signal to every subscriber without waiting; a subscriber that
  // holds one already keeps just that one.
  void broadcast(Watcher& w) {
    std::lock_guard lk(watchMu);
    for (auto& s : w.subs) (void)s.queue->try_send(error_code{});
  }

  bool stopped(Watcher& w) {
    std::lock_guard lk(watchMu);
    return w.stopped;
  }

  // Ends the watcher; the caller holds watchMu.
  static void stopLocked(Watcher& w) {
    if (w.stopped) return;
    w.stopped = true;
    w.stop.close();
    w.changed.close();
    w.joined.close();
  }

  // The session of the newest subscriber whose login was not refused.
  SessionPtr pickSession(Watcher& w) {
    std::lock_guard lk(watchMu);
    for (auto it = w.subs.rbegin(); it != w.subs.rend(); ++it) {
      if (it->refused) continue;
      if (auto s = it->session.lock()) return s;
    }
    return nullptr;
  }

  void markRefused(Watcher& w, const Session* s) {
    std::lock_guard lk(watchMu);
    for (auto& sub : w.subs)
      if (auto p = sub.session.lock(); p.get() == s) sub.refused = true;
  }

  // Wakes the subscribers (on the strand), and publishes new mail.
  void wake(Watcher& w) {
    broadcast(w);
    if (w.newMail) {
      w.newMail = false;
      MailEvent e;
      e.kind = MailEvent::Kind::newMail;
      e.mailbox = w.mailbox;
      e.folder = kWatchedFolder;
      e.uidValidity = w.uidValidity;
      events.publish(e);
    }
  }
};

namespace {

using State = Watchers::State;
using Watcher = Watchers::Watcher;

void noteChange(Watcher& w) { (void)w.changed.try_send(error_code{}); }

// Collapses a burst of changes: wakes the subscribers once INBOX has been
// quiet for opt.quiet, or opt.quietMax after the burst's first change.
awaitable<void> debounce(std::shared_ptr<State> st, std::shared_ptr<Watcher> w) {
  asio::steady_timer t(w->strand);
  for (;;) {
    auto [ec] = co_await w->changed.async_receive(nothrow);
    if (ec) co_return;  // the watcher stopped
    const auto until = std::chrono::steady_clock::now() + st->opt.quietMax;
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) break;
      t.expires_after(std::min<std::chrono::steady_clock::duration>(st->opt.quiet, left));
      co_await t.async_wait(nothrow);
      if (!w->changed.try_receive([](error_code) {})) break;  // quiet now
    }
    if (st->stopped(*w)) co_return;
    st->wake(*w);
  }
}

}  // namespace

awaitable<IdleEnd> idleUntilStopped(std::shared_ptr<imap::Connection> conn, asio::any_io_executor strand,
                                    LiveSignal& stop) {
  // IDLE runs in a task of its own that reports its end; this task waits for
  // that or for the stop signal.
  auto done = std::make_shared<LiveSignal>(strand, 1);
  asio::co_spawn(
      strand,
      [conn, done]() -> awaitable<void> {
        auto r = co_await conn->idle();
        (void)done->try_send(r ? error_code{} : (r.error().code ? r.error().code : make_error_code(imap::errc::disconnected)));
      },
      logUnhandled);

  auto v = co_await (done->async_receive(nothrow) || stop.async_receive(nothrow));
  if (v.index() == 0) {
    conn->close();
    co_return IdleEnd::failed;
  }
  conn->stopIdle();
  auto [ec] = co_await done->async_receive(nothrow);
  if (!ec && !conn->ended()) (void)co_await conn->logout();
  conn->close();
  co_return IdleEnd::stopped;
}

namespace {

// One connection: log in, SELECT INBOX, IDLE until the server or the
// connection ends it (failed) or the watcher stops (DONE, LOGOUT: stopped).
// `selected` is set once INBOX is selected; with `recovering` (the previous
// attempt failed) the subscribers are woken then, since mail may have come
// while nobody watched.
awaitable<IdleEnd> idleOnce(std::shared_ptr<State> st, std::shared_ptr<Watcher> w, SessionPtr sess,
                            bool recovering, bool& selected) {
  selected = false;
  // A stop while connecting ends the attempt at once.
  auto attempt = co_await (reopen(*sess) || w->stop.async_receive(nothrow));
  if (attempt.index() == 1) co_return IdleEnd::stopped;
  auto& dialed = std::get<0>(attempt);
  if (!dialed) {
    if (refusedForGood(dialed.error())) {
      log::logf("live: %s: login refused, not tried again with this session: %s", w->mailbox.c_str(),
                dialed.error().text.c_str());
      st->markRefused(*w, sess.get());
    }
    co_return IdleEnd::failed;
  }
  sess.reset();  // the watcher keeps no session alive
  std::shared_ptr<imap::Connection> conn(std::move(*dialed));
  ++st->conns;
  struct Count {
    State& st;
    ~Count() { --st.conns; }
  } count{*st};

  imap::UnsolicitedHandler h;
  h.onExists = [w = w.get()](std::uint32_t n) {
    if (!w->exists || n > *w->exists) w->newMail = true;
    w->exists = n;
    noteChange(*w);
  };
  h.onExpunge = [w = w.get()](std::uint32_t) {
    if (w->exists && *w->exists > 0) --*w->exists;
    noteChange(*w);
  };
  h.onStatus = [w = w.get()](const imap::StatusData&) { noteChange(*w); };
  conn->setUnsolicitedHandler(std::move(h));

  auto sel = co_await conn->select(kWatchedFolder);
  if (!sel) {
    conn->close();
    co_return IdleEnd::failed;
  }
  // Mail that arrived while the previous connection was down.
  if (w->uidNext && (sel->uidValidity != w->uidValidity || sel->uidNext != w->uidNext)) w->newMail = true;
  w->uidValidity = sel->uidValidity;
  w->uidNext = sel->uidNext;
  w->exists = sel->exists;
  selected = true;
  if (recovering) noteChange(*w);

  co_return co_await idleUntilStopped(std::move(conn), w->strand, w->stop);
}

// The watcher's task: connect and IDLE, again and again with a growing delay
// after failures, until the watcher stops.
awaitable<void> runIdle(std::shared_ptr<State> st, std::shared_ptr<Watcher> w) {
  asio::co_spawn(w->strand, debounce(st, w), logUnhandled);
  asio::steady_timer t(w->strand);
  auto delay = st->opt.firstRetry;
  bool failedBefore = false;
  for (;;) {
    if (st->stopped(*w)) co_return;
    SessionPtr sess = st->pickSession(*w);
    if (!sess) {
      // No session the server accepts: wait for a subscriber with another.
      auto v = co_await (w->joined.async_receive(nothrow) || w->stop.async_receive(nothrow));
      if (v.index() == 1) co_return;
      if (auto [ec] = std::get<0>(v); ec) co_return;
      continue;
    }
    (void)w->joined.try_receive([](error_code) {});
    bool selected = false;
    IdleEnd end = co_await idleOnce(st, w, std::move(sess), failedBefore, selected);
    if (selected) {
      delay = st->opt.firstRetry;
      failedBefore = false;
    }
    if (end == IdleEnd::stopped) co_return;
    failedBefore = true;
    t.expires_after(delay);
    auto v = co_await (t.async_wait(nothrow) || w->stop.async_receive(nothrow));
    if (v.index() == 1) co_return;
    delay = std::min(delay * 2, st->opt.maxRetry);
  }
}

}  // namespace

// ---- Watchers ---------------------------------------------------------------

Watchers::Watchers(MailEvents& events, LiveOptions opt) : st_(std::make_shared<State>(events, opt)) {}

Watchers::~Watchers() {
  std::lock_guard lk(st_->watchMu);
  for (auto& [_, w] : st_->watchers) State::stopLocked(*w);
  st_->watchers.clear();
}

void Watchers::start(asio::any_io_executor ex) { st_->ex = std::move(ex); }

const LiveOptions& Watchers::options() const { return st_->opt; }

std::size_t Watchers::watching() const {
  std::lock_guard lk(st_->watchMu);
  return st_->watchers.size();
}

std::size_t Watchers::connections() const { return st_->conns.load(); }

Watchers::Subscription Watchers::subscribe(const std::string& mailbox, std::weak_ptr<Session> session,
                                           asio::any_io_executor ex) {
  Subscription sub;
  sub.st_ = st_;
  std::shared_ptr<Watcher> started;
  {
    std::lock_guard lk(st_->watchMu);
    auto& w = st_->watchers[mailbox];
    if (!w) {
      w = std::make_shared<Watcher>(mailbox, asio::make_strand(st_->ex ? st_->ex : ex));
      started = w;
    }
    sub.queue_ = std::make_shared<LiveSignal>(w->strand, 1);
    w->subs.push_back({sub.queue_, std::move(session), false});
    (void)w->joined.try_send(error_code{});
    sub.w_ = w;
  }
  if (started) asio::co_spawn(started->strand, runIdle(st_, started), logUnhandled);
  return sub;
}

// ---- Subscription -------------------------------------------------------------

Watchers::Subscription& Watchers::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    w_ = std::move(o.w_);
    queue_ = std::move(o.queue_);
  }
  return *this;
}

Watchers::Subscription::~Subscription() { reset(); }

void Watchers::Subscription::reset() {
  if (!st_ || !w_) return;
  {
    std::lock_guard lk(st_->watchMu);
    auto& subs = w_->subs;
    subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const auto& s) { return s.queue == queue_; }),
               subs.end());
    if (subs.empty()) {
      auto it = st_->watchers.find(w_->mailbox);
      if (it != st_->watchers.end() && it->second == w_) {
        State::stopLocked(*w_);
        st_->watchers.erase(it);
      }
    }
  }
  if (queue_) queue_->close();
  st_.reset();
  w_.reset();
  queue_.reset();
}

awaitable<std::tuple<error_code>> Watchers::Subscription::next() {
  if (!queue_) co_return std::tuple<error_code>{asio::error::operation_aborted};
  co_return co_await queue_->async_receive(nothrow);
}

}  // namespace wm::webmail
