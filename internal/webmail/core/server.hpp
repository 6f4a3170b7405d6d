#pragma once
// The Server record: what every feature shares (host configuration, mailbox
// records, the session table, the keys, the route table, the worker pool and
// the mail events). Features keep their own state in objects of their own;
// the assembly (internal/webmail/app) builds them and registers their routes.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/base/workers.hpp"
#include "internal/config/config.hpp"
#include "internal/mail/manager.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/core/events.hpp"
#include "internal/webmail/session/imap_dial.hpp"
#include "internal/webmail/session/store.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <memory>
#include <string>

namespace wm::webmail {

// The process-wide version string: "dev" until the entry point sets the
// release version.
const std::string& version();
void setVersion(std::string v);

// One per process, created by openServer and never freed before the
// process ends.
struct Server {
  Server(std::shared_ptr<const config::Config> c, std::shared_ptr<state::Store> store);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<const config::Config> cfg;  // read-only after start
  mail::Manager mail;                         // mailbox records over the state store
  SessionStore sessions;                       // signed-in sessions by token
  std::string masterSecret;  // IMAP master-user password; empty when not provisioned
  std::string ssoSecret;     // key of single-sign-on tokens (raw bytes)
  std::string sessSecret;    // key of session tokens, pending 2FA tokens, captcha signatures
  http::Mux mux;             // the route table

  // Where the IMAP server is and how to log in as the master user; tests may
  // point it elsewhere before serving.
  ImapSettings imap;
  // Key of secrets at rest (two-factor secrets in twofa.json), 32 bytes.
  std::string secretsKey;
  // CPU-heavy and blocking work: parsing and sanitising mail, building MIME,
  // decoding large bodies. Joined when the server is destroyed.
  WorkerPool workers;
  // What happened to mailboxes' mail (published by reading, organising and
  // composing; followed by the index, live updates and push).
  MailEvents events;

  // The route table as the HTTP server's handler.
  const http::Mux& Handler() const { return mux; }
};

// The shared record: opens the state store, loads or creates the SSO,
// session and secrets keys and reads the master password (a missing file is
// logged, not an error). No routes yet.
Result<std::unique_ptr<Server>> openServer(std::shared_ptr<const config::Config> cfg);

// A handler that needs the server.
using ServerHandler = awaitable<void> (*)(Server&, http::Request&, http::ResponseWriter&);
http::Handler bind(Server& s, ServerHandler h);

// /healthz, any method: 200 {"ok":true,"service":"vexlo-webmail"}.
awaitable<void> handleHealth(Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace wm::webmail
