/*
 * HTTP handlers expose a mailbox's search index: a status report, a rebuild trigger, and a search.
 * The search runs the query language on the index when the index is ready and idle, and otherwise
 * falls back to an IMAP text search across folders. Each route runs inside requireSession, whose
 * session Mailbox names the index. Engine counts and searches run through the server's worker
 * pool. Both search paths reply through found, whose indexing flag tells the client which path
 * answered.
 */
#include "internal/webmail/index/routes.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/read/search.hpp"
#include "internal/webmail/session/session.hpp"

#include <boost/json.hpp>

namespace wm::webmail {
namespace bj = boost::json;

namespace {

bj::value messagesJSON(const std::vector<threadMsg>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& m : list) a.push_back(json::toJSON(m));
  return a;
}

// indexing is false only for answers from the index. total is whatever count the answering source
// reported.
Answer found(const std::vector<threadMsg>& list, std::size_t total, bool indexing) {
  bj::object o;
  o.emplace("messages", messagesJSON(list));
  o.emplace("total", total);
  o.emplace("indexing", indexing);
  return Answer(std::move(o));
}

}  // namespace

// When the index cannot be opened, the default-constructed State is reported with zero docs. A
// failed worker run also reports zero.
awaitable<Result<Answer>> handleIndexStatus(Server& s, index::Indexer& ix, Session& sess) {
  bj::object o;
  auto idx = co_await ix.index(sess.Mailbox);
  std::size_t docs = 0;
  index::MailIndex::State st;
  if (idx) {
    st = (*idx)->state();
    auto n = co_await s.workers.run([&] { return (*idx)->docCount(); });
    docs = n ? *n : 0;
  }
  o.emplace("ready", st.ready);
  o.emplace("building", st.building);
  o.emplace("docs", docs);
  co_return Answer(std::move(o));
}

awaitable<Result<Answer>> handleIndexRebuild(Server&, index::Indexer& ix, Session& sess) {
  WM_CO_TRY_VOID(co_await ix.rebuild(sess.Mailbox));
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleXSearch(Server& s, index::Indexer& ix, const LabelSource& labels,
                                        Session& sess, const http::Request& r) {
  // Any sort other than relevance, including none, orders by date.
  const std::string q(trim(r.query("q")));
  const bool byDate = r.query("sort") != "relevance";
  const std::int64_t page = pageOr(r);
  const int size = pageSizeOr(r);

  // During a build, or when the index search fails, control falls through to the IMAP path below.
  if (auto idx = co_await ix.index(sess.Mailbox)) {
    auto st = (*idx)->state();
    if (st.ready && !st.building) {
      co_await ix.syncForSearch(sess.Mailbox);
      std::vector<index::folderRef> folders;
      // Folders are listed over IMAP only when "in:" appears anywhere in the line, in any case. A
      // failed listing leaves the list empty.
      if (lowerASCII(q).find("in:") != std::string::npos) {
        std::vector<folderInfo> listed;
        auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
          WM_CO_TRY(listed, co_await listFolders(c));
          co_return Result<void>{};
        };
        if (co_await use(sess, op))
          for (auto& f : listed) folders.push_back({f.path, f.name});
      }
      std::vector<index::labelRef> known;
      // Without a label source no labels are known, so label: names cannot resolve to ids.
      if (labels) known = labels(sess.Mailbox);
      auto query = index::buildIndexQuery(q, sess.Mailbox, known, folders, ix.unixNow());
      // The lambda captures idx, query and the paging values by reference. This holds because the
      // coroutine awaits the run before they leave scope.
      auto res = co_await s.workers.run([&] { return (*idx)->search(query, byDate, page, size); });
      if (res) co_return found(res->messages, res->total, false);
    } else if (!st.building) {
      // Empty (an empty mailbox, or a backfill that could not log in):
      // look for mail now and then, as a ready index does.
      ix.nudge(sess.Mailbox);
    }
  }

  // The IMAP text search of every folder while the index is not usable.
  const std::string text = index::freeText(q);
  // With empty free text, the scope folders are still listed but nothing is searched, so res stays
  // default-constructed.
  crossResult res;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(const std::vector<std::string> folders, co_await searchScopeFolders(c, "INBOX", "all"));
    if (!text.empty()) {
      WM_CO_TRY(res, co_await searchAcross(c, folders, text));
    }
    co_return Result<void>{};
  };
  // Unlike on the index path, IMAP failures here become the request's error.
  WM_CO_TRY_VOID(co_await use(sess, op));
  co_return found(res.messages, res.total, true);
}

// ix is captured by reference in all three handlers, so the indexer must outlive the mux. Only
// rebuild requires Access::changes.
void registerIndexRoutes(http::Mux& m, Server& s, index::Indexer& ix, LabelSource labels) {
  m.handle("/api/index/status",
           requireSession(s, [&ix](Server& srv, http::Request&, http::ResponseWriter& w,
                                   Session& sess) -> awaitable<void> {
             co_await writeAnswer(w, co_await handleIndexStatus(srv, ix, sess));
           }));
  m.handle("/api/index/rebuild",
           requireSession(
               s,
               [&ix](Server& srv, http::Request&, http::ResponseWriter& w,
                     Session& sess) -> awaitable<void> {
                 co_await writeAnswer(w, co_await handleIndexRebuild(srv, ix, sess));
               },
               Access::changes));
  m.handle("/api/xsearch",
           requireSession(s, [&ix, labels = std::move(labels)](
                                 Server& srv, http::Request& r, http::ResponseWriter& w,
                                 Session& sess) -> awaitable<void> {
             co_await writeAnswer(w, co_await handleXSearch(srv, ix, labels, sess, r));
           }));
}

}  // namespace wm::webmail
