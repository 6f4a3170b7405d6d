#include "internal/webmail/core/server.hpp"

#include "internal/auth/secret.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/read/image_proxy.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/routes.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/settings/settings.hpp"
#include "internal/webmail/webui/ui_handler.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/json/object.hpp>

namespace wm::webmail {
namespace {

std::string& versionSlot() {
  static std::string v = "dev";
  return v;
}

}  // namespace

const std::string& version() { return versionSlot(); }
void setVersion(std::string v) { versionSlot() = std::move(v); }

Server::Server(std::shared_ptr<const config::Config> c, std::shared_ptr<state::Store> store)
    : cfg(c), mail(std::move(store), c) {}

Result<std::unique_ptr<Server>> New(std::shared_ptr<const config::Config> cfg) {
  WM_TRY(auto store, state::Open(cfg->Root()));
  WM_TRY(std::string ssoKey, auth::LoadOrCreateSecret(cfg->Path("etc/webmail-sso.key")));
  WM_TRY(std::string sessKey, auth::LoadOrCreateSecret(cfg->Path("etc/webmail-session.key")));
  // Secrets stored in per-mailbox files (two-factor secrets) are sealed
  // under a key of their own, kept beside the others.
  WM_TRY(std::string secretsKey, auth::LoadOrCreateSecret(cfg->Path("etc/webmail-secrets.key")));
  std::string master;
  if (auto pw = auth::readMasterPassword(cfg->Path("etc/webmail-master.pass"))) {
    master = std::move(*pw);
  } else {
    log::logf("vexlo-webmail: no master password yet \u2014 SSO disabled until mail is applied "
              "with webmail enabled");
  }

  // Without its start page the program has no client to serve.
  if (auto ui = uiHandler(embeddedFiles()); !ui) return ui.error();

  auto s = std::make_unique<Server>(cfg, std::move(store));
  s->masterSecret = std::move(master);
  s->ssoSecret = std::move(ssoKey);
  s->sessSecret = std::move(sessKey);
  s->secretsKey = crypto::sha256(secretsKey);
  s->captcha.emplace(s->sessSecret);
  s->imap.tlsServerName = cfg->mailHostname();
  s->imap.masterSecret = s->masterSecret;
  registerRoutes(*s);
  return s;
}

http::Handler bind(Server& s, ServerHandler h) {
  return [&s, h](http::Request& r, http::ResponseWriter& w) { return h(s, r, w); };
}

void registerRoutes(Server& s) {
  auto& m = s.mux;
  m.handle("/healthz", bind(s, handleHealth));
  m.handle("/sso", bind(s, handleSSO));
  m.handle("/api/login", refuseOtherSite(bind(s, handleLogin)), 8192);
  m.handle("/api/login/2fa", refuseOtherSite(bind(s, handleLogin2FA)), 8192);
  m.handle("/api/loginmeta", bind(s, handleLoginMeta));
  m.handle("/api/captcha", bind(s, handleCaptcha));
  m.handle("/api/2fa", requireSession(s, handle2FAStatus));
  m.handle("/api/2fa/begin", requireSession(s, handle2FABegin, Access::changes));
  m.handle("/api/2fa/confirm", requireSession(s, handle2FAConfirm, Access::changes), 4096);
  m.handle("/api/2fa/disable", requireSession(s, handle2FADisable, Access::changes), 4096);
  m.handle("/api/2fa/regen", requireSession(s, handle2FARegen, Access::changes), 4096);
  m.handle("/api/logout", refuseOtherSite(bind(s, handleLogout)));
  m.handle("/api/logout-all", requireSession(s, handleLogoutEverywhere, Access::changes));
  m.handle("/api/me", bind(s, handleMe));
  m.handle("/api/folders", requireSession(s, handleFolders));
  m.handle("/api/messages", requireSession(s, handleMessages));
  m.handle("/api/message", requireSession(s, handleMessage));
  m.handle("/api/thread", requireSession(s, handleThread));
  m.handle("/api/threadaux", requireSession(s, handleThreadAux), kThreadAuxBodyLimit);
  m.handle("/api/raw", requireSession(s, handleRaw));
  m.handle("/api/send", requireSession(s, handleSend, Access::changes), kSendBodyLimit);
  m.handle("/api/draft", requireSession(s, handleSaveDraft, Access::changes), kSendBodyLimit);
  m.handle("/api/draft/delete", requireSession(s, handleDeleteDraft, Access::changes));
  m.handle("/api/flags", requireSession(s, handleFlags, Access::changes));
  m.handle("/api/receipt", requireSession(s, handleReceipt, Access::changes));
  m.handle("/api/move", requireSession(s, handleMove, Access::changes));
  m.handle("/api/delete", requireSession(s, handleDelete, Access::changes));
  m.handle("/api/spam", requireSession(s, handleSpam, Access::changes));
  m.handle("/api/folder", requireSession(s, handleCreateFolder, Access::changes));
  m.handle("/api/folder/rename", requireSession(s, handleRenameFolder, Access::changes));
  m.handle("/api/folder/delete", requireSession(s, handleDeleteFolder, Access::changes));
  m.handle("/api/search", requireSession(s, handleSearch));
  m.handle("/api/attachment", requireSession(s, handleAttachment));
  m.handle("/api/settings", requireSession(s, handleSettings), kSettingsBodyLimit);
  m.handle("/api/signatures", requireSession(s, handleSignatures), 8u << 20);
  m.handle("/api/templates", requireSession(s, handleTemplates), 4u << 20);
  m.handle("/api/recipients", requireSession(s, handleRecipients));
  m.handle("/api/identities", requireSession(s, handleIdentities), 1u << 20);
  m.handle("/api/image-proxy", requireSession(s, handleImageProxy));
  // The other routes join here in their table order as their features land.
  // The web client closes the table: it answers every path no route claims.
  if (auto ui = uiHandler(embeddedFiles())) m.handle("/", std::move(*ui));
}

void startBackground(Server& s, asio::any_io_executor ex) { s.sessions.start(ex); }

awaitable<void> handleHealth(Server&, http::Request&, http::ResponseWriter& w) {
  boost::json::object o;
  o.emplace("ok", true);
  o.emplace("service", "vexlo-webmail");
  co_await writeJSON(w, 200, std::move(o));
}

}  // namespace wm::webmail
