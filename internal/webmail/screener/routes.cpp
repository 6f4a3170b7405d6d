// /api/screener and /api/splits.

#include "internal/base/json.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/screener/screener.hpp"
#include "internal/webmail/session/session.hpp"

namespace wm::webmail {
namespace {

// The refusals every PUT shares; true when the request was answered.
awaitable<bool> refused(http::Request& r, http::ResponseWriter& w) {
  // Only the cross-site check is applied. When it rejects, a 403 is written and true tells the
  // handler to stop.
  if (fromOtherSite(r)) {
    co_await writeError(w, 403, "This request came from another site and was refused.");
    co_return true;
  }
  co_return false;
}

}  // namespace

awaitable<void> handleScreener(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  // The mailbox is copied from the session into a local so the worker lambdas below capture a
  // string that lives for the whole handler.
  const std::string mailbox = sess.Mailbox;
  if (r.method == "PUT") {
    if (co_await refused(r, w)) co_return;
    auto body = co_await decodeRequest<ScreenerConfig>(s, r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    // A failed save is answered with 502 and the error text. A failed load is answered through
    // srvErr instead.
    auto saved = co_await s.workers.run([&] { return saveScreener(s.mail, mailbox, std::move(*body)); });
    if (!saved) {
      co_await writeError(w, 502, saved.error().text);
      co_return;
    }
  }
  // Any method other than PUT comes straight here and just reads the stored value.
  auto c = co_await s.workers.run([&] { return loadScreener(s.mail, mailbox); });
  if (!c) {
    co_await srvErr(w, c.error());
    co_return;
  }
  co_await writeJSON(w, 200, json::toJSON(*c));
}

awaitable<void> handleSplits(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  const std::string mailbox = sess.Mailbox;
  if (r.method == "PUT") {
    if (co_await refused(r, w)) co_return;
    auto body = co_await decodeRequest<SplitsBody>(s, r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    // Only the splits array of the decoded body is passed on to be sanitised and saved.
    auto saved = co_await s.workers.run([&] { return saveSplits(s.mail, mailbox, std::move(body->splits)); });
    if (!saved) {
      co_await writeError(w, 502, saved.error().text);
      co_return;
    }
  }
  auto list = co_await s.workers.run([&] { return loadSplits(s.mail, mailbox); });
  if (!list) {
    co_await srvErr(w, list.error());
    co_return;
  }
  // The reply wraps the list as {"splits": [...]}, the same shape SplitsBody decodes from a PUT.
  boost::json::object o;
  o["splits"] = json::toJSON(*list);
  co_await writeJSON(w, 200, std::move(o));
}

void registerScreenerRoutes(http::Mux& m, Server& s) {
  // Both routes require a session and share the 1 MiB body limit.
  m.handle("/api/screener", requireSession(s, handleScreener), kScreenerBodyLimit);
  m.handle("/api/splits", requireSession(s, handleSplits), kScreenerBodyLimit);
}

}  // namespace wm::webmail
