#pragma once
// The Server record shared by every handler, its assembly at start-up, and
// the route table.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/captcha/captcha.hpp"
#include "internal/config/config.hpp"
#include "internal/mail/manager.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/session/imap_dial.hpp"
#include "internal/webmail/session/limits.hpp"
#include "internal/webmail/session/store.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <memory>
#include <optional>
#include <string>

namespace wm::webmail {

// The process-wide version string: "dev" until the entry point sets the
// release version.
const std::string& version();
void setVersion(std::string v);

// One per process, created by New and never freed. Fields are added by the
// features that own them, in this order.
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
  std::optional<captcha::Verifier> captcha;  // login captcha, keyed with sessSecret
  http::Mux mux;             // the route table
  // Later: davMu/davCache, contactsMu, spoolMu, watchMu/watchers, vapid,
  // pushMu/pushWatchers, pushSubMu, sched, idxMgr, each joining with its feature.
  SsoReplay ssoUsed;         // single-use SSO tokens (its own lock)
  LoginLimiter loginFail;    // failed sign-ins by client address (its own lock)

  // Where the IMAP server is and how to log in as the master user; tests may
  // point it elsewhere before serving.
  ImapSettings imap;
  // Key of secrets at rest (two-factor secrets in twofa.json), 32 bytes.
  std::string secretsKey;
  MailboxLocks twofaLocks;   // read-check-write of twofa.json per mailbox

  // The route table as the HTTP server's handler.
  const http::Mux& Handler() const { return mux; }
};

// Assembles the server: opens the state store, loads or creates the SSO and
// session keys, reads the master password (a missing file is logged, not an
// error), builds the mailbox manager and registers the routes.
Result<std::unique_ptr<Server>> New(std::shared_ptr<const config::Config> cfg);

// Registers every route in table order.
void registerRoutes(Server& s);

// Starts the server's background tasks on the executor that will serve it
// (the session reaper).
void startBackground(Server& s, asio::any_io_executor ex);

// A handler that needs the server.
using ServerHandler = awaitable<void> (*)(Server&, http::Request&, http::ResponseWriter&);
http::Handler bind(Server& s, ServerHandler h);

// /healthz, any method: 200 {"ok":true,"service":"vexlo-webmail"}.
awaitable<void> handleHealth(Server& s, http::Request& r, http::ResponseWriter& w);

}  // namespace wm::webmail
