/*
 * Holds the process-wide version string and builds the shared Server. openServer opens the state
 * store, loads or creates three key files and reads the optional master password. It then moves
 * them into a new Server, whose IMAP settings also get the mail host name and the same master
 * password. bind captures the server by reference, so the Server must outlive every handler made
 * from it.
 */
#include "internal/webmail/core/server.hpp"

#include "internal/auth/secret.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/core/respond.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/json/object.hpp>

namespace wm::webmail {
namespace {

// A function-local static is set up on first use, so version() reads "dev" until setVersion
// replaces it.
std::string& versionSlot() {
  static std::string v = "dev";
  return v;
}

}  // namespace

const std::string& version() { return versionSlot(); }
void setVersion(std::string v) { versionSlot() = std::move(v); }

Server::Server(std::shared_ptr<const config::Config> c, std::shared_ptr<state::Store> store)
    : cfg(c), mail(std::move(store), c) {}

Result<std::unique_ptr<Server>> openServer(std::shared_ptr<const config::Config> cfg) {
  WM_TRY(auto store, state::Open(cfg->Root()));
  WM_TRY(std::string ssoKey, auth::LoadOrCreateSecret(cfg->Path("etc/webmail-sso.key")));
  WM_TRY(std::string sessKey, auth::LoadOrCreateSecret(cfg->Path("etc/webmail-session.key")));
  // Secrets stored in per-mailbox files (two-factor secrets) are sealed
  // under a key of their own, kept beside the others.
  WM_TRY(std::string secretsKey, auth::LoadOrCreateSecret(cfg->Path("etc/webmail-secrets.key")));
  std::string master;
  // A missing or unreadable password file is not an error: master stays empty and the server still
  // opens.
  if (auto pw = auth::readMasterPassword(cfg->Path("etc/webmail-master.pass"))) {
    master = std::move(*pw);
  } else {
    log::logf("vexlo-webmail: no master password yet \u2014 SSO disabled until mail is applied "
              "with webmail enabled");
  }

  auto s = std::make_unique<Server>(cfg, std::move(store));
  s->masterSecret = std::move(master);
  s->ssoSecret = std::move(ssoKey);
  s->sessSecret = std::move(sessKey);
  // The stored key is the SHA-256 digest of the file's contents, so it is 32 bytes however long
  // the file is.
  s->secretsKey = crypto::sha256(secretsKey);
  s->imap.tlsServerName = cfg->mailHostname();
  // This copy is taken after masterSecret is set, so the IMAP settings hold the same value, which
  // is empty when no password was read.
  s->imap.masterSecret = s->masterSecret;
  return s;
}

http::Handler bind(Server& s, ServerHandler h) {
  // The handler is captured by value and the server by reference, so each request calls h with the
  // one shared Server.
  return [&s, h](http::Request& r, http::ResponseWriter& w) { return h(s, r, w); };
}

awaitable<void> handleHealth(Server&, http::Request&, http::ResponseWriter& w) {
  boost::json::object o;
  o.emplace("ok", true);
  o.emplace("service", "vexlo-webmail");
  co_await writeJSON(w, 200, std::move(o));
}

}  // namespace wm::webmail
