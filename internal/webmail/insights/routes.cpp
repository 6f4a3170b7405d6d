#include "internal/webmail/insights/routes.hpp"

#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/store.hpp"

#include <boost/json.hpp>

namespace wm::webmail {
namespace bj = boost::json;

namespace {

// The index when it may be read: open, holding documents, not being built.
awaitable<std::shared_ptr<index::MailIndex>> usableIndex(index::Indexer& ix, const Session& sess) {
  auto idx = co_await ix.index(sess.Mailbox);
  if (!idx) co_return nullptr;
  const auto st = (*idx)->state();
  if (!st.ready || st.building) co_return nullptr;
  co_return *idx;
}

// The user's addresses and the folders of sent mail. The Sent role comes
// from the index's record of the listed folders; an index synchronised
// before roles were recorded asks the IMAP server once.
awaitable<Result<insights::Mine>> mine(Server& s, Session& sess,
                                       const std::shared_ptr<index::MailIndex>& idx) {
  struct Known {
    std::set<std::string> addrs;
    std::vector<std::string> sent;
    bool roles = false;
  };
  WM_CO_TRY(Known k, co_await s.workers.run([&] {
              return Known{identityAddrs(s.mail, sess.Mailbox), idx->foldersWithRole("sent"),
                           idx->knowsRoles()};
            }));
  insights::Mine m;
  m.addrs = std::move(k.addrs);
  m.sentFolders.insert(k.sent.begin(), k.sent.end());
  if (!k.roles) {
    std::string sent;
    auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
      WM_CO_TRY(sent, co_await findSpecialFolder(c, "sent"));
      co_return Result<void>{};
    };
    WM_CO_TRY_VOID(co_await use(sess, op));
    if (!sent.empty()) m.sentFolders.insert(sent);
  }
  co_return m;
}

Answer searchFailed(const Error& e) { return Answer::error(502, e.text); }

bj::array summaries(const std::vector<threadMsg>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& m : list) a.push_back(json::toJSON(m));
  return a;
}

}  // namespace

awaitable<Result<Answer>> handleFollowups(Server& s, index::Indexer& ix, Session& sess) {
  auto idx = co_await usableIndex(ix, sess);
  if (!idx) {
    co_return Answer(bj::value{{"awaiting", bj::array{}}, {"waiting", bj::array{}}, {"indexing", true}});
  }
  co_await ix.syncForSearch(sess.Mailbox);
  WM_CO_TRY(auto who, co_await mine(s, sess, idx));
  const std::int64_t now = ix.unixNow();
  auto query = index::buildIndexQuery("newer_than:" + std::to_string(insights::kFollowupDays) + "d",
                                      sess.Mailbox, {}, {}, now);
  auto lists = co_await s.workers.run([&]() -> Result<insights::followupLists> {
    WM_TRY(auto found, idx->newest(query, insights::kFollowupMessages));
    return insights::classifyFollowups(found, who, now);
  });
  if (!lists) co_return searchFailed(lists.error());
  co_return Answer(bj::value{{"awaiting", summaries(lists->awaiting)},
                             {"waiting", summaries(lists->waiting)},
                             {"indexing", false}});
}

awaitable<Result<Answer>> handleAnalytics(Server& s, index::Indexer& ix,
                                          const insights::LocalTime& local, Session& sess,
                                          const http::Request& r) {
  const int range = insights::analyticsRange(r.query("range"));
  auto idx = co_await usableIndex(ix, sess);
  if (!idx) {
    insights::analyticsResult none;
    none.RangeDays = range;
    none.Indexing = true;
    co_return Answer(json::toJSON(none));
  }
  co_await ix.syncForSearch(sess.Mailbox);
  WM_CO_TRY(auto who, co_await mine(s, sess, idx));
  const std::int64_t now = ix.unixNow();
  auto query = index::buildIndexQuery("newer_than:" + std::to_string(range) + "d", sess.Mailbox,
                                      {}, {}, now);
  auto result = co_await s.workers.run([&]() -> Result<bj::value> {
    WM_TRY(auto found, idx->newest(query, insights::kAnalyticsMessages));
    auto a = insights::computeAnalytics(found, who, range, now, local);
    a.Unsubscribed = static_cast<std::int64_t>(loadUnsubs(s.mail, sess.Mailbox).size());
    return json::toJSON(a);
  });
  if (!result) co_return searchFailed(result.error());
  co_return Answer(std::move(*result));
}

void registerInsightRoutes(http::Mux& m, Server& s, index::Indexer& ix, insights::LocalTime local) {
  m.handle("/api/followups",
           requireSession(s, [&ix](Server& srv, http::Request&, http::ResponseWriter& w,
                                   Session& sess) -> awaitable<void> {
             co_await writeAnswer(w, co_await handleFollowups(srv, ix, sess));
           }));
  m.handle("/api/analytics",
           requireSession(s, [&ix, local = std::move(local)](Server& srv, http::Request& r,
                                                             http::ResponseWriter& w,
                                                             Session& sess) -> awaitable<void> {
             co_await writeAnswer(w, co_await handleAnalytics(srv, ix, local, sess, r));
           }));
}

}  // namespace wm::webmail
