#include "internal/webmail/app/app.hpp"

#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/read/routes.hpp"
#include "internal/webmail/settings/settings.hpp"
#include "internal/webmail/webui/ui_handler.hpp"

namespace wm::webmail {
namespace {

// Memory for computed message views (sanitised HTML and the fixed members).
constexpr std::size_t kViewCacheBytes = 64u << 20;

}  // namespace

Result<std::unique_ptr<App>> New(std::shared_ptr<const config::Config> cfg) {
  WM_TRY(auto server, openServer(std::move(cfg)));
  // Without its start page the program has no client to serve.
  if (auto ui = uiHandler(embeddedFiles()); !ui) return ui.error();

  auto a = std::make_unique<App>();
  a->server = std::move(server);
  a->signIn = std::make_unique<SignIn>(*a->server);
  a->views = std::make_unique<ViewCache>(kViewCacheBytes);
  a->live = std::make_unique<Watchers>(a->server->events);
  WM_TRY(auto vapid, loadVAPID(a->server->cfg->Path("etc/webmail-vapid.json")));
  a->push = std::make_unique<Push>(*a->server, std::move(vapid));
  registerRoutes(*a);
  return a;
}

void registerRoutes(App& a) {
  Server& s = *a.server;
  auto& m = s.mux;
  m.handle("/healthz", bind(s, handleHealth));
  registerSessionRoutes(m, *a.signIn);
  registerReadRoutes(m, s, *a.views);
  registerComposeRoutes(m, s);
  registerSettingsRoutes(m, s);
  registerLiveRoutes(m, s, *a.live);
  registerPushRoutes(m, s, *a.push);
  // The web client closes the table: it answers every path no route claims.
  if (auto ui = uiHandler(embeddedFiles())) m.handle("/", std::move(*ui));
}

void startBackground(App& a, asio::any_io_executor ex) {
  a.server->sessions.start(ex);
  a.live->start(ex);
  a.push->start(ex);
}

}  // namespace wm::webmail
