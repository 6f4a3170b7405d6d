/*
 * Opens IMAP connections for a mailbox. dialIMAP connects and upgrades with STARTTLS using the
 * settings' host, port, TLS server name and deadlines. The two sign-in helpers dial first, then
 * log in: authForm with the owner's password, authMaster with the master secret. A refused login
 * closes the connection before its error is returned, so callers get either a signed-in connection
 * or none.
 */
#include "internal/webmail/session/imap_dial.hpp"

#include <boost/asio/this_coro.hpp>

namespace wm::webmail {

awaitable<Result<ImapConn>> dialIMAP(const ImapSettings& cfg) {
  imap::ConnectOptions opt;
  opt.host = cfg.host;
  opt.port = cfg.port;
  opt.startTls = true;
  opt.tlsServerName = cfg.tlsServerName;
  opt.deadlines = cfg.deadlines;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await imap::Connection::connect(ex, std::move(opt));
}

awaitable<Result<ImapConn>> authForm(const ImapSettings& cfg, std::string mailbox,
                                     std::string password) {
  WM_CO_TRY(ImapConn c, co_await dialIMAP(cfg));
  auto r = co_await c->login(mailbox, password);
  if (!r) {
    c->close();
    co_return r.error();
  }
  co_return c;
}

awaitable<Result<ImapConn>> authMaster(const ImapSettings& cfg, std::string mailbox) {
  if (cfg.masterSecret.empty()) co_return makeError(kNoMasterSecret);
  WM_CO_TRY(ImapConn c, co_await dialIMAP(cfg));
  auto r = co_await c->authenticatePlain(mailbox, kMasterUser, cfg.masterSecret);
  if (!r) {
    c->close();
    co_return r.error();
  }
  co_return c;
}

}  // namespace wm::webmail
