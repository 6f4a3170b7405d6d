// /api/labels, /api/label and /api/labelmail.

#include "internal/base/json.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/index/sync.hpp"
#include "internal/webmail/labels/labels.hpp"
#include "internal/webmail/labels/routes.hpp"
#include "internal/webmail/read/search.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/imap/search.hpp"

#include <boost/json.hpp>

namespace wm::webmail {
namespace bj = boost::json;

namespace {

// Answers null rather than an empty array when no list is stored or it cannot be read, so a client
// can tell "never saved" from "saved empty".
bj::value labelsJSON(const std::optional<std::vector<label>>& l) {
  if (!l) return nullptr;
  return json::toJSON(*l);
}

}  // namespace

// Any method reads the list. A PUT first replaces the whole stored list with the cleaned one, and
// the answer is reloaded from the file, so the client sees the ids cleanLabels assigned.
awaitable<Result<Answer>> handleLabels(Server& s, Session& sess, const http::Request& r) {
  if (r.method == "PUT") {
    if (fromOtherSite(r)) co_return Answer::error(403, "This request came from another site and was refused.");
    auto body = co_await decodeRequest<labelsRequest>(s, r);
    if (!body) co_return Answer::error(400, "bad request");
    WM_CO_TRY_VOID(saveLabels(s.mail, sess.Mailbox, cleanLabels(std::move(body->labels))));
  }
  bj::object o;
  o.emplace("labels", labelsJSON(loadLabels(s.mail, sess.Mailbox)));
  co_return Answer(std::move(o));
}

awaitable<Result<Answer>> handleApplyLabel(Server& s, index::Indexer* ix, Session& sess,
                                           applyLabelRequest req) {
  // UID 0 never names a message. Requiring the "Lbl" prefix keeps this route from setting or
  // clearing system flags or other keywords.
  if (req.uid == 0 || !isLabelID(req.labelId)) co_return Answer::error(400, "bad request");
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await applyLabel(c, req.folder, req.uid, req.labelId, req.add);
  };
  // The index and the event follow only a change the IMAP server accepted; a failure returns
  // before either is touched.
  WM_CO_TRY_VOID(co_await use(sess, op));
  if (ix) co_await ix->flagChanged(sess.Mailbox, req.folder, req.uid, req.labelId, req.add);
  MailEvent e;
  e.kind = MailEvent::Kind::flagsChanged;
  e.mailbox = sess.Mailbox;
  e.folder = req.folder;
  e.uid = req.uid;
  e.flag = req.labelId;
  e.added = req.add;
  s.events.publish(e);
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleLabelMail(Server&, Session& sess, const http::Request& r) {
  const std::string id = r.query("id");
  // Only label ids are searched; the bare prefix "Lbl" passes both checks.
  if (id.size() <= 2 || !isLabelID(id)) co_return Answer::error(400, "bad label");
  crossResult res;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // The folders of the "all" scope are searched for messages carrying the keyword, and res takes
    // the matches and their total.
    WM_CO_TRY(const std::vector<std::string> folders, co_await searchScopeFolders(c, "INBOX", "all"));
    WM_CO_TRY(res, co_await searchAcrossCrit(c, folders, imap::SearchKey::keyword(id)));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  bj::array list;
  for (const auto& m : res.messages) list.push_back(json::toJSON(m));
  bj::object o;
  o.emplace("messages", std::move(list));
  o.emplace("total", res.total);
  co_return Answer(std::move(o));
}

void registerLabelRoutes(http::Mux& m, Server& s, index::Indexer* ix) {
  // Bodies up to 1 MiB, enough for a whole list in one PUT.
  m.handle("/api/labels", requireSession(s, typed<handleLabels>), kLabelsBodyLimit);
  m.handle("/api/label",
           requireSession(
               s,
               [ix](Server& srv, http::Request& r, http::ResponseWriter& w,
                    Session& sess) -> awaitable<void> {
                 // This route decodes its own body so that the possibly null indexer can be
                 // captured and passed on. It also requires Access::changes and caps bodies at
                 // 4096 bytes.
                 auto body = co_await decodeRequest<applyLabelRequest>(srv, r);
                 if (!body) {
                   co_await writeError(w, 400, "bad request");
                   co_return;
                 }
                 co_await writeAnswer(w, co_await handleApplyLabel(srv, ix, sess, std::move(*body)));
               },
               Access::changes),
           kLabelBodyLimit);
  m.handle("/api/labelmail", requireSession(s, typed<handleLabelMail>));
}

}  // namespace wm::webmail
