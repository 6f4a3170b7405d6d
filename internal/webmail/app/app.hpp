#pragma once
// The assembly of the program: builds the shared Server record and every
// feature's own object, registers each feature's routes and starts the
// background tasks. The only library that knows every feature; nothing but
// the process entry (and tests of the whole server) links it.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/webmail/contacts/dav.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/index/sync.hpp"
#include "internal/webmail/live/live.hpp"
#include "internal/webmail/push/push.hpp"
#include "internal/webmail/sched/sched.hpp"
#include "internal/webmail/unsub/unsub.hpp"
#include "internal/webmail/read/view_cache.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/http/mux.hpp"

#include <memory>

namespace wm::webmail {

struct App {
  std::unique_ptr<Server> server;  // what every feature shares
  std::unique_ptr<SignIn> signIn;  // sign-in limits, captcha, SSO replay, 2FA locks
  std::unique_ptr<ViewCache> views;  // computed message views, by message and images shown
  std::unique_ptr<index::Indexer> index;  // full-text indexes and their synchronisation
  std::unique_ptr<Contacts> contacts;  // address books, CardDAV logins
  std::unique_ptr<Watchers> live;    // IMAP IDLE watchers behind the event streams
  std::unique_ptr<Push> push;        // Web Push subscriptions, watchers and deliveries
  std::unique_ptr<Sched> sched;      // scheduled sends and snoozes
  std::unique_ptr<Unsub> unsub;      // one-click unsubscribe and the unsubscribe mail
  // Feature objects join here as their features land (index, watchers, push,
  // scheduler, contacts, ...); each is built after the server and before
  // the routes.

  const http::Mux& Handler() const { return server->mux; }
};

// Assembles the program: the shared record (state store, keys, master
// password), the feature objects and the route table. Fails when the
// embedded web client has no start page.
Result<std::unique_ptr<App>> New(std::shared_ptr<const config::Config> cfg);

// Registers every route: the health check, each feature's routes and, last,
// the web client, which answers every path no route claims.
void registerRoutes(App& a);

// The HTTP server's body gate: CardDAV requests (/dav/) pass with their
// Basic credentials, every other request with a session (admitBody).
awaitable<bool> admitRequestBody(App& a, http::Request& r, http::ResponseWriter& w);

// Starts the background tasks on the executor that will serve (the session
// reaper).
void startBackground(App& a, asio::any_io_executor ex);

}  // namespace wm::webmail
