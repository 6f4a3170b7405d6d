/*
 * Assembles the running program from a loaded configuration. New opens the shared Server and
 * checks that the embedded web client yields a handler. It then builds each feature object from
 * that server, loads the Web Push keys and hands the finished App to registerRoutes.
 * registerRoutes fills the server's mux with each feature's routes and adds the web client at "/"
 * last. admitRequestBody is the gate each request passes before its body is taken. startBackground
 * launches the long-running tasks once an executor exists, so it runs after New.
 */
#include "internal/webmail/app/app.hpp"

#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/filters/routes.hpp"
#include "internal/webmail/index/routes.hpp"
#include "internal/webmail/insights/routes.hpp"
#include "internal/webmail/labels/routes.hpp"
#include "internal/webmail/read/routes.hpp"
#include "internal/webmail/screener/screener.hpp"
#include "internal/webmail/settings/settings.hpp"
#include "internal/webmail/webui/ui_handler.hpp"

#include <ctime>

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
  // server is App's first member, so it is destroyed after every feature object that was built
  // from it.
  a->signIn = std::make_unique<SignIn>(*a->server);
  a->views = std::make_unique<ViewCache>(kViewCacheBytes);
  a->index = std::make_unique<index::Indexer>(*a->server);
  a->contacts = std::make_unique<Contacts>(*a->server, *a->signIn);
  a->live = std::make_unique<Watchers>(a->server->events);
  // The VAPID key file is read before push is built; a failed load ends New here with no App.
  WM_TRY(auto vapid, loadVAPID(a->server->cfg->Path("etc/webmail-vapid.json")));
  a->push = std::make_unique<Push>(*a->server, std::move(vapid));
  a->sched = std::make_unique<Sched>(*a->server);
  a->unsub = std::make_unique<Unsub>(*a->server);
  // The assistant gets a raw pointer to the indexer that App owns; both live as long as the App.
  a->ai = std::make_unique<ai::Assistant>(*a->server, a->index.get());
  registerRoutes(*a);
  return a;
}

void registerRoutes(App& a) {
  Server& s = *a.server;
  auto& m = s.mux;
  m.handle("/healthz", bind(s, handleHealth));
  registerSessionRoutes(m, *a.signIn);
  // Each page of headers a folder listing returns is passed to the indexer, keyed by the session's
  // mailbox and the folder.
  registerReadRoutes(m, s, *a.views,
                     [ix = a.index.get()](const Session& sess, const std::string& folder,
                                          const std::vector<messageHeader>& page) {
                       ix->pageListed(sess.Mailbox, folder, page);
                     });
  registerComposeRoutes(m, s);
  registerSettingsRoutes(m, s);
  registerFilterRoutes(m, s);
  registerScreenerRoutes(m, s);
  // Labels for the index routes; when loadLabels fails the lambda answers an empty list instead of
  // an error.
  registerIndexRoutes(m, s, *a.index, [&s](const std::string& mailbox) {
    std::vector<index::labelRef> out;
    if (auto l = loadLabels(s.mail, mailbox))
      for (const auto& x : *l) out.push_back({x.id, x.name});
    return out;
  });
  registerLabelRoutes(m, s, a.index.get());
  registerContactsRoutes(m, *a.contacts);
  registerLiveRoutes(m, s, *a.live);
  registerPushRoutes(m, s, *a.push);
  registerSchedRoutes(m, *a.sched);
  registerUnsubRoutes(m, *a.unsub);
  // With the test clock on, follow-ups and analytics see the moved time too.
  InsightClock insightNow;
  // Without the test clock insightNow stays an empty function. With it, the time is the wall clock
  // plus the scheduler's offset, read on every call.
  if (a.sched->testClock)
    insightNow = [&sc = *a.sched] { return static_cast<std::int64_t>(std::time(nullptr)) + sc.clockOffset(); };
  registerInsightRoutes(m, s, *a.index, insights::serverLocalTime, std::move(insightNow));
  ai::registerAIRoutes(m, *a.ai);
  // The web client closes the table: it answers every path no route claims.
  if (auto ui = uiHandler(embeddedFiles())) m.handle("/", std::move(*ui));
}

awaitable<bool> admitRequestBody(App& a, http::Request& r, http::ResponseWriter& w) {
  // CardDAV clients sign in with Basic credentials on each request, not with a session. A refusal
  // therefore carries WWW-Authenticate so the client asks for them.
  if (r.path.starts_with("/dav/")) {
    if (co_await davAuth(*a.contacts, r)) co_return true;
    w.setHeader("WWW-Authenticate", kDavRealm);
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    co_await w.send(401, "Authentication required.\n");
    co_return false;
  }
  co_return co_await admitBody(*a.server, r, w);
}

// Sessions first, then the indexer, watchers, push and scheduler, all on the same executor.
void startBackground(App& a, asio::any_io_executor ex) {
  a.server->sessions.start(ex);
  a.index->start(ex);
  a.live->start(ex);
  a.push->start(ex);
  a.sched->start(ex);
}

}  // namespace wm::webmail
