/*
 * Serves three JSON endpoints over the mailbox's full-text index: the follow-up lists, marking a
 * conversation as set aside, and mail analytics. The two read handlers return an indexing answer
 * at once when the index is unusable. Otherwise they sync the index, gather the user's addresses
 * and Sent folders, and read the time once for both the newer_than query and the computation. The
 * search and the pure insights functions then run on the worker pool. The set-aside handler checks
 * its JSON body and then reads, changes and writes the mailbox's set-aside file under one mutex.
 */
#include "internal/webmail/insights/routes.hpp"

#include "internal/base/log.hpp"
#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/read/unsub_info.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"

#include <boost/json.hpp>

#include <mutex>

namespace wm::webmail {
namespace bj = boost::json;

namespace {

// The index when it may be read: open, holding documents, not being built.
awaitable<std::shared_ptr<index::MailIndex>> usableIndex(index::Indexer& ix, const Session& sess) {
  auto idx = co_await ix.index(sess.Mailbox);
  if (!idx) co_return nullptr;
  const auto st = (*idx)->state();
  // A missing, empty or still-building index yields null, so callers report indexing instead of
  // partial results.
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
  // The identity lookup and both index reads run on the worker pool; an error from any of them
  // ends the call.
  WM_CO_TRY(Known k, co_await s.workers.run([&] {
              return Known{identityAddrs(s.mail, sess.Mailbox), idx->foldersWithRole("sent"),
                           idx->knowsRoles()};
            }));
  insights::Mine m;
  m.addrs = std::move(k.addrs);
  m.sentFolders.insert(k.sent.begin(), k.sent.end());
  // The IMAP lookup happens only when the index has no role records; an empty folder name from the
  // server adds nothing.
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

// An empty clock falls back to the indexer's time.
std::int64_t timeNow(index::Indexer& ix, const InsightClock& clock) { return clock ? clock() : ix.unixNow(); }

// Search failures are answered with status 502 and the error's text.
Answer searchFailed(const Error& e) { return Answer::error(502, e.text); }

bj::array summaries(const std::vector<threadMsg>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& m : list) a.push_back(json::toJSON(m));
  return a;
}

// One read-modify-write of a mailbox's set-aside file at a time (on the
// worker pool; held only around the file's read and write).
std::mutex asideMu;

// The mailbox's set-aside conversations; a missing file is none. A file that
// does not decode is an error (and is never overwritten).
Result<insights::Aside> loadAside(const mail::Manager& mail, const std::string& mailbox) {
  // Only a missing file is treated as an empty set; any other read error is returned, and so is
  // the parse result.
  auto text = readUserFile(mail, mailbox, insights::kAsideFile);
  if (!text) {
    if (isNotExist(text.error())) return insights::Aside{};
    return std::move(text).error();
  }
  return insights::parseAside(*text);
}

}  // namespace

awaitable<Result<Answer>> handleFollowupDone(Server& s, index::Indexer& ix, Session& sess,
                                             const http::Request& r, const InsightClock& clock) {
  // A body that is too large, not an object, or has a wrong-typed key, latest or until gives 400.
  // When until is absent it is stored as 0.
  auto body = json::parse(r.body);
  const auto* o = body ? body->if_object() : nullptr;
  const auto* key = o ? o->if_contains("key") : nullptr;
  const auto* latest = o ? o->if_contains("latest") : nullptr;
  const auto* until = o ? o->if_contains("until") : nullptr;
  if (r.bodyTooLarge || !key || !key->is_string() || !latest || !latest->is_int64() ||
      (until && !until->is_int64()))
    co_return Answer::error(400, "bad request");
  std::string k(key->as_string());
  // Rejects an empty or overlong key and negative times before any file is touched.
  if (k.empty() || k.size() > insights::kMaxAsideKey || latest->as_int64() < 0 ||
      (until && until->as_int64() < 0))
    co_return Answer::error(400, "Invalid conversation.");
  const insights::asideEntry e{latest->as_int64(), until ? until->as_int64() : 0};
  const std::int64_t now = timeNow(ix, clock);
  // The load, change and write all happen under asideMu, so concurrent requests do not lose each
  // other's entries. A load failure returns before the write, so a file that does not decode is
  // left as it is.
  co_return co_await s.workers.run([&]() -> Result<Answer> {
    std::lock_guard held(asideMu);
    WM_TRY(auto aside, loadAside(s.mail, sess.Mailbox));
    insights::setAside(aside, std::move(k), e, now);
    WM_TRY_VOID(writeUserFile(s.mail, sess.Mailbox, insights::kAsideFile, insights::asideJSON(aside)));
    return Answer::ok();
  });
}

awaitable<Result<Answer>> handleFollowups(Server& s, index::Indexer& ix, Session& sess,
                                          const InsightClock& clock) {
  // Without a usable index, the answer has empty lists and indexing set to true.
  auto idx = co_await usableIndex(ix, sess);
  if (!idx) {
    co_return Answer(bj::value{{"awaiting", bj::array{}}, {"waiting", bj::array{}}, {"indexing", true}});
  }
  // Syncs the index before querying it.
  co_await ix.syncForSearch(sess.Mailbox);
  WM_CO_TRY(auto who, co_await mine(s, sess, idx));
  const std::int64_t now = timeNow(ix, clock);
  auto query = index::buildIndexQuery("newer_than:" + std::to_string(insights::kFollowupDays) + "d",
                                      sess.Mailbox, {}, {}, now);
  auto lists = co_await s.workers.run([&]() -> Result<insights::followupLists> {
    WM_TRY(auto found, idx->newest(query, insights::kFollowupMessages));
    // An unreadable set-aside file hides nothing (and is logged).
    auto aside = loadAside(s.mail, sess.Mailbox);
    if (!aside) log::logf("followups: %s: %s", sess.Mailbox.c_str(), aside.error().text.c_str());
    return insights::classifyFollowups(found, who, now, aside ? &*aside : nullptr);
  });
  // A failed search becomes a 502 rather than empty lists.
  if (!lists) co_return searchFailed(lists.error());
  co_return Answer(bj::value{{"awaiting", summaries(lists->awaiting)},
                             {"waiting", summaries(lists->waiting)},
                             {"indexing", false}});
}

awaitable<Result<Answer>> handleAnalytics(Server& s, index::Indexer& ix,
                                          const insights::LocalTime& local, Session& sess,
                                          const http::Request& r, const InsightClock& clock) {
  // The range is parsed before the index check, so even the indexing answer carries the requested
  // range.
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
  const std::int64_t now = timeNow(ix, clock);
  auto query = index::buildIndexQuery("newer_than:" + std::to_string(range) + "d", sess.Mailbox,
                                      {}, {}, now);
  auto result = co_await s.workers.run([&]() -> Result<bj::value> {
    WM_TRY(auto found, idx->newest(query, insights::kAnalyticsMessages));
    auto a = insights::computeAnalytics(found, who, range, now, local);
    // Unsubscribed is the number of entries read from the mailbox's unsubscribe file.
    a.Unsubscribed = static_cast<std::int64_t>(loadUnsubs(s.mail, sess.Mailbox).size());
    return json::toJSON(a);
  });
  if (!result) co_return searchFailed(result.error());
  co_return Answer(std::move(*result));
}

// The handlers capture ix by reference, so the indexer must outlive the mux. Marking done needs
// Access::changes and is limited to kFollowupDoneBodyLimit; local is moved into the analytics
// handler.
void registerInsightRoutes(http::Mux& m, Server& s, index::Indexer& ix, insights::LocalTime local,
                           InsightClock now) {
  m.handle("/api/followups",
           requireSession(s, [&ix, now](Server& srv, http::Request&, http::ResponseWriter& w,
                                        Session& sess) -> awaitable<void> {
             co_await writeAnswer(w, co_await handleFollowups(srv, ix, sess, now));
           }));
  m.handle("/api/followups/done",
           requireSession(
               s,
               [&ix, now](Server& srv, http::Request& r, http::ResponseWriter& w, Session& sess) -> awaitable<void> {
                 co_await writeAnswer(w, co_await handleFollowupDone(srv, ix, sess, r, now));
               },
               Access::changes),
           kFollowupDoneBodyLimit);
  m.handle("/api/analytics",
           requireSession(s, [&ix, local = std::move(local), now](Server& srv, http::Request& r,
                                                             http::ResponseWriter& w,
                                                             Session& sess) -> awaitable<void> {
             co_await writeAnswer(w, co_await handleAnalytics(srv, ix, local, sess, r, now));
           }));
}

}  // namespace wm::webmail
