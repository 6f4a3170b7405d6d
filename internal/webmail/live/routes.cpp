// /api/events: the event stream of the signed-in mailbox.

#include "internal/webmail/live/live.hpp"

#include "internal/webmail/session/session.hpp"
#include "platform/http/sse.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

namespace wm::webmail {

using namespace asio::experimental::awaitable_operators;

// Streams the signed-in mailbox's events. After "connected", each loop waits for whichever comes
// first of the ping timer, a watcher signal and the peer leaving. A failed write, an error from
// next() or the peer's departure ends it, and returning releases the subscription and the end
// hook.
awaitable<void> handleEvents(Watchers& live, http::Request&, http::ResponseWriter& w, Session& sess) {
  auto started = co_await http::sse::Writer::start(w);
  if (!started) {
    co_await http::error(w, "streaming unsupported", 500);
    co_return;
  }
  http::sse::Writer& stream = **started;
  auto ex = co_await asio::this_coro::executor;
  auto sub = live.subscribe(sess.Mailbox, sess.weak_from_this(), ex);
  // Signing out ends the stream at once: the closed queue fails next().
  struct EndHook {
    Session& sess;
    std::uint64_t id;
    ~EndHook() { sess.removeEndHook(id); }
  } hook{sess, sess.onEnd([&q = sub.queue()] { q.close(); })};
  if (!co_await stream.comment("connected")) co_return;

  const auto every = live.options().ping;
  asio::steady_timer ticker(ex);
  // Ping deadlines advance from a fixed start by `every`, not from each wake-up, so a mail event
  // in between does not delay the next ping.
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    ticker.expires_at(next);
    auto v = co_await (ticker.async_wait(nothrow) || sub.next() || w.gone());
    if (v.index() == 0) {
      next += every;
      if (!co_await stream.comment("ping")) break;
    } else if (v.index() == 1) {
      if (auto [ec] = std::get<1>(v); ec) break;
      if (!co_await stream.event("mail", 0, boost::json::object{})) break;
    } else {
      break;  // the peer went away or the server shuts down
    }
  }
}

void registerLiveRoutes(http::Mux& m, Server& s, Watchers& live) {
  m.handle("/api/events",
           requireSession(s, [&live](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
             return handleEvents(live, r, w, sess);
           }));
}

}  // namespace wm::webmail
