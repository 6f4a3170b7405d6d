// /api/settings.

#include "internal/base/json.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/settings/settings.hpp"

namespace wm::webmail {

awaitable<void> handleSettings(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess) {
  if (r.method == "PUT") {
    // A cross-site PUT is refused before its body is looked at.
    if (fromOtherSite(r)) {
      co_await writeError(w, 403, "This request came from another site and was refused.");
      co_return;
    }
    // A body over the registered kSettingsBodyLimit is refused as a bad request without being
    // parsed.
    auto body = r.bodyTooLarge ? Result<Settings>(makeError("bad request"))
                               : settingsFromBody(r.body);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    if (auto saved = saveSettings(s.mail, sess.Mailbox, std::move(*body)); !saved) {
      co_await srvErr(w, saved.error());
      co_return;
    }
  }
  // After a PUT, the answer is loaded back from the file, so the client sees the clamped and
  // sanitised values; other methods just read.
  co_await writeJSON(w, 200, json::toJSON(loadSettings(s.mail, sess.Mailbox)));
}

void registerSettingsRoutes(http::Mux& m, Server& s) {
  m.handle("/api/settings", requireSession(s, handleSettings), kSettingsBodyLimit);
}

}  // namespace wm::webmail
