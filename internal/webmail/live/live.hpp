#pragma once
// Live updates: one IMAP IDLE connection per watched mailbox, shared by every
// event stream (browser tab, device) of that mailbox.
//
// The first subscriber of a mailbox starts its watcher; later ones join it;
// the last one to leave stops it (DONE, LOGOUT). The watcher watches INBOX.
// A new-message count, a mailbox status update or an expunge reported during
// IDLE wakes the subscribers once the mailbox has been quiet for a moment
// (the debounce), or at the latest a little later during a long burst; flag
// changes wake nobody. Every subscriber holds at most one pending signal, so
// a burst collapses into one event per stream. New mail is also published on
// Server::events.
//
// When the connection fails (dial, login, SELECT, IDLE, or the server ends
// it) the watcher waits 1, 2, 4, ... up to 32 seconds between attempts. The
// delay starts again at 1 s once INBOX is selected again, and the
// subscribers are woken once then, since mail may have arrived while nobody
// watched. Each attempt logs in with the session of the newest subscriber
// whose login the server has not refused; a refused session is not tried
// again (it would fail forever and count against the address's login
// limits), and a watcher left without a usable session waits for the next
// subscriber.

#include "internal/base/async.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/session/store.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace wm::webmail {

struct LiveOptions {
  // Between "ping" comments on an open event stream.
  std::chrono::milliseconds ping{25'000};
  // Back-off between failed connection attempts: first, doubled up to max.
  std::chrono::milliseconds firstRetry{1'000};
  std::chrono::milliseconds maxRetry{32'000};
  // Subscribers are woken when INBOX has had no further change for `quiet`,
  // or `quietMax` after the first change of a burst, whichever comes first.
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds quietMax{1'000};
};

// A signal that something changed in a watched mailbox; carries no data.
using LiveSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

enum class IdleEnd { stopped, failed };

// IDLE on `conn` (its folder selected) in a task of its own on `strand`,
// until the server or the connection ends it (failed: the connection is
// closed) or `stop` is signalled (stopped: DONE, then LOGOUT). Shared by the
// event-stream and push watchers.
awaitable<IdleEnd> idleUntilStopped(std::shared_ptr<imap::Connection> conn, asio::any_io_executor strand,
                                    LiveSignal& stop);

class Watchers {
 public:
  // New mail is published on `events` (Server::events).
  Watchers(MailEvents& events, LiveOptions opt = {});
  // Stops every watcher (their tasks finish on their own).
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // The executor the watchers run on (each on a strand of its own).
  void start(asio::any_io_executor ex);

  struct State;
  struct Watcher;

  // One subscriber: a queue of capacity 1. Unsubscribes when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    // Waits for the next signal; an error when the subscription ended.
    awaitable<std::tuple<boost::system::error_code>> next();
    LiveSignal& queue() { return *queue_; }
    void reset();

   private:
    friend class Watchers;
    std::shared_ptr<State> st_;
    std::shared_ptr<Watcher> w_;
    std::shared_ptr<LiveSignal> queue_;
  };

  // Subscribes to the mailbox's changes; starts its watcher when it has none
  // (on the executor given to start(), else on `ex`). The session is one the
  // watcher may log in with (it is not kept alive).
  Subscription subscribe(const std::string& mailbox, std::weak_ptr<Session> session,
                         asio::any_io_executor ex);

  // Mailboxes watched now (tests, diagnostics).
  std::size_t watching() const;
  // IMAP connections the watchers hold open now (tests, diagnostics).
  std::size_t connections() const;

  const LiveOptions& options() const;

 private:
  std::shared_ptr<State> st_;
};

// Registers /api/events.
void registerLiveRoutes(http::Mux& m, Server& s, Watchers& live);

// /api/events: the event stream of the signed-in mailbox (": connected",
// a ": ping" comment every LiveOptions::ping, "event: mail" with "data: {}"
// when INBOX changed). Ends when the peer goes or the server shuts down.
awaitable<void> handleEvents(Watchers& live, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
