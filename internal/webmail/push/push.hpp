#pragma once
// Web Push notifications: the browser subscriptions of each mailbox
// (push.json), one IMAP IDLE watch per mailbox with subscriptions (master
// login, independent of sessions), and one encrypted push message per
// subscription when INBOX grows, with the newest message's sender and
// subject.
//
// The watcher counts messages: EXISTS above the last known count is new
// mail, EXPUNGE lowers the count (so arrivals after removals are still
// told). Deliveries go through the guarded outbound client (public
// addresses only, no redirects, 10 s, a small answer cap, connections kept
// per push service, a few deliveries in flight at once); 404 and 410
// remove the subscription, and a watcher left without subscriptions stops.
// Lock order: pushSubMu (files) before pushMu (watcher table).

#include "internal/base/async.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/push/store.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/http/client.hpp"
#include "platform/webpush/webpush.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wm::webmail {

struct PushOptions {
  std::chrono::milliseconds firstRetry{1'000};
  std::chrono::milliseconds maxRetry{64'000};
  // The outbound client of deliveries (tests give a dialer and a CA). Its
  // pool keeps the connections to each push service for the next messages.
  http::ClientOptions client = [] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.maxBody = 4096;
    o.followRedirects = false;
    o.pool = std::make_shared<http::ConnectionPool>();
    return o;
  }();
  // Deliveries in flight at once, across all mailboxes (so a burst of new
  // mail reuses a few connections per push service instead of opening one
  // per message).
  std::size_t maxDeliveries = 4;
  // Unix seconds (VAPID expiry).
  std::function<std::int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

class Push {
 public:
  Push(Server& s, webpush::KeyPair vapid, PushOptions opt = {});
  ~Push();
  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;

  // Starts the watchers of every mailbox whose push.json has subscriptions.
  void start(asio::any_io_executor ex);

  const webpush::KeyPair& vapid() const;
  // Mailboxes with a running watcher (tests, diagnostics).
  std::size_t watching() const;

  // One push message per subscription of the mailbox; 404/410 remove it.
  awaitable<void> sendPush(std::string mailbox, std::string title, std::string body);

  struct State;

 private:
  friend void registerPushRoutes(http::Mux& m, Server& s, Push& push);
  std::shared_ptr<State> st_;
};

// /api/push/key, /api/push/subscribe, /api/push/unsubscribe.
void registerPushRoutes(http::Mux& m, Server& s, Push& push);

}  // namespace wm::webmail
