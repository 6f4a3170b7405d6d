/*
 * HTTP handlers for the reading routes. Each one reads its query or JSON body, runs its IMAP work
 * as a lambda through use(sess, op), and copies the result into locals captured by reference. On
 * success it builds the JSON answer from those locals. Any IMAP error returns through
 * WM_CO_TRY_VOID before anything else happens, so the handlers that change mail publish a
 * MailEvent on s.events only after the server has accepted the change. Folder names go straight
 * into IMAP commands, which is why new names are trimmed and kept to one line.
 */
#include "internal/webmail/read/routes.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/read/actions.hpp"
#include "internal/webmail/read/folders.hpp"
#include "internal/webmail/read/messages.hpp"
#include "internal/webmail/read/search.hpp"
#include "internal/webmail/read/threads.hpp"
#include "internal/webmail/session/session.hpp"

namespace wm::webmail {
namespace {

namespace bj = boost::json;

// A folder name the IMAP command can carry: trimmed, non-empty, on one line.
std::optional<std::string> cleanFolderName(std::string_view raw) {
  // For example, " Archive " gives "Archive". A CR or LF would end the IMAP command line early, so
  // such names are refused.
  std::string_view t = trim(raw);
  if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

bj::value messagesJSON(const std::vector<threadMsg>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& m : list) a.push_back(json::toJSON(m));
  return a;
}

// uid defaults to 0 for events about a whole folder, such as create, rename and delete.
MailEvent event(MailEvent::Kind kind, const Session& sess, std::string folder, std::uint32_t uid = 0) {
  MailEvent e;
  e.kind = kind;
  e.mailbox = sess.Mailbox;
  e.folder = std::move(folder);
  e.uid = uid;
  return e;
}

// The message left its folder: moved (with its new UID when the server said
// it) or expunged.
void publishMoved(Server& s, const Session& sess, const std::string& folder, std::uint32_t uid,
                  const Moved& m) {
  // An empty dest means the server removed the message instead of moving it.
  if (m.dest.empty()) {
    s.events.publish(event(MailEvent::Kind::expunged, sess, folder, uid));
    return;
  }
  MailEvent e = event(MailEvent::Kind::moved, sess, folder, uid);
  e.dest = m.dest;
  e.destUID = m.destUID;
  s.events.publish(e);
}

}  // namespace

// ---- folders ------------------------------------------------------------------

awaitable<Result<Answer>> handleFolders(Server&, Session& sess, const http::Request&) {
  std::vector<folderInfo> folders;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // The server answers the status of the selected folder from this
    // connection's own view of it: bring that view up to date first, or mail
    // that arrived since the last command is not counted.
    if (c.selected()) {
      // A failed NOOP aborts the listing.
      if (auto n = co_await c.noop(); !n) co_return n.error();
    }
    WM_CO_TRY(folders, co_await listFolders(c));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  bj::object o;
  // An empty folder list is sent as JSON null, not as [].
  o.emplace("folders", folders.empty() ? bj::value(nullptr) : json::toJSON(folders));
  co_return Answer(std::move(o));
}

awaitable<Result<Answer>> handleCreateFolder(Server& s, Session& sess, folderRequest req) {
  auto name = cleanFolderName(req.Name);
  // A bad name answers 400 without touching IMAP.
  if (!name) co_return Answer::error(400, "invalid folder name");
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> { co_return co_await c.create(*name); };
  WM_CO_TRY_VOID(co_await use(sess, op));
  s.events.publish(event(MailEvent::Kind::folderCreated, sess, *name));
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleRenameFolder(Server& s, Session& sess, renameRequest req) {
  auto to = cleanFolderName(req.NewName);
  if (!to) co_return Answer::error(400, "invalid name");
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // Only the new name goes through cleanFolderName; the old name is passed on as received.
    co_return co_await renameFolder(c, req.OldName, *to);
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  MailEvent e = event(MailEvent::Kind::folderRenamed, sess, req.OldName);
  e.dest = *to;
  s.events.publish(e);
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleDeleteFolder(Server& s, Session& sess, folderRequest req) {
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await c.deleteMailbox(req.Name);
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  s.events.publish(event(MailEvent::Kind::folderDeleted, sess, req.Name));
  co_return Answer::ok();
}

// ---- message lists ----------------------------------------------------------------

awaitable<Result<Answer>> handleMessages(Server& s, Session& sess, const http::Request& r) {
  // The same listing with an empty callback, so nothing is handed the page.
  co_return co_await handleMessagesThen(s, sess, r, {});
}

awaitable<Result<Answer>> handleMessagesThen(Server&, Session& sess, const http::Request& r,
                                             const PageListed& listed) {
  // Defaults come from the query helpers: INBOX, page 0, size 50. Size is clamped, so size=5 gives
  // 50 and size=500 gives 200.
  const std::string folder = folderOr(r, "INBOX");
  const std::int64_t page = pageOr(r);
  const int size = pageSizeOr(r);
  messagePage result;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(result, co_await listMessages(c, folder, page, size));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  // The callback runs only for non-empty pages, after use() has returned and the connection is
  // released, and it runs before the JSON is built.
  if (listed && !result.messages.empty()) listed(sess, folder, result.messages);
  bj::array list;
  list.reserve(result.messages.size());
  for (const auto& m : result.messages) list.push_back(json::toJSON(m));
  bj::object o;
  o.emplace("messages", std::move(list));
  // total counts every UID of the folder. page and pageSize echo the clamped values, so the client
  // sees what was actually used.
  o.emplace("total", result.total);
  o.emplace("page", page);
  o.emplace("pageSize", size);
  co_return Answer(std::move(o));
}

// ---- conversations ------------------------------------------------------------------

awaitable<Result<Answer>> handleThread(Server&, Session& sess, const http::Request& r) {
  const std::string folder = r.query("folder");
  const auto uid = parseDigits<std::uint32_t>(r.query("uid"));
  // A missing folder, or a uid that parseDigits refuses, answers 400 before any IMAP work.
  if (folder.empty() || !uid) co_return Answer::error(400, "folder and uid required");
  std::vector<threadMsg> thread;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(thread, co_await fetchThread(c, folder, *uid));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  bj::object o;
  o.emplace("messages", messagesJSON(thread));
  co_return Answer(std::move(o));
}

awaitable<Result<Answer>> handleThreadAux(Server&, Session& sess, threadAuxRequest req) {
  // With no roots left after deduplication, IMAP is skipped and the answer is an empty list.
  const std::vector<std::string> roots = dedupeRoots(req.Roots);
  std::vector<threadMsg> found;
  if (!roots.empty()) {
    auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
      WM_CO_TRY(found, co_await fetchThreadAux(c, req.Folder, roots));
      co_return Result<void>{};
    };
    WM_CO_TRY_VOID(co_await use(sess, op));
  }
  bj::object o;
  o.emplace("messages", messagesJSON(found));
  co_return Answer(std::move(o));
}

// ---- actions ------------------------------------------------------------------------

awaitable<Result<Answer>> handleFlags(Server& s, Session& sess, flagsRequest req) {
  // Any Flag other than "flagged", including an empty one, stores \Seen.
  const std::string flag = req.Flag == "flagged" ? "\\Flagged" : "\\Seen";
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await storeFlags(c, req.Folder, req.UID, flag, req.Add);
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  MailEvent e = event(MailEvent::Kind::flagsChanged, sess, req.Folder, req.UID);
  // The event carries the exact IMAP flag name and the direction, so listeners can update their
  // state without fetching again.
  e.flag = flag;
  e.added = req.Add;
  s.events.publish(e);
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleMove(Server& s, Session& sess, moveRequest req) {
  Moved moved;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(moved, co_await moveMessage(c, req.Folder, req.Dest, req.UID));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  publishMoved(s, sess, req.Folder, req.UID, moved);
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleDelete(Server& s, Session& sess, deleteRequest req) {
  Moved moved;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(moved, co_await deleteMessage(c, req.Folder, req.UID));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  publishMoved(s, sess, req.Folder, req.UID, moved);
  co_return Answer::ok();
}

awaitable<Result<Answer>> handleSpam(Server& s, Session& sess, spamRequest req) {
  Moved moved;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // Reporting spam or not-spam can move or expunge the message; publishMoved tells the two apart
    // by dest.
    WM_CO_TRY(moved, co_await reportSpam(c, req.Folder, req.UID, req.NotSpam));
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  publishMoved(s, sess, req.Folder, req.UID, moved);
  co_return Answer::ok();
}

// ---- search -----------------------------------------------------------------------------

awaitable<Result<Answer>> handleSearch(Server&, Session& sess, const http::Request& r) {
  const std::string folder = folderOr(r, "INBOX");
  const std::string q(trim(r.query("q")));
  const std::string scope = r.query("scope");
  const std::int64_t page = pageOr(r);
  const int size = pageSizeOr(r);
  // An empty or all-space query answers at once, with no IMAP work and no page keys.
  if (q.empty()) {
    bj::object o;
    o.emplace("messages", bj::array());
    o.emplace("total", 0);
    co_return Answer(std::move(o));
  }
  std::vector<threadMsg> found;
  std::size_t total = 0;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // Searches across folders ignore page and size; only the single-folder search is paged. Any
    // other scope value, an empty one included, searches just the given folder.
    if (scope == "subtree" || scope == "all") {
      WM_CO_TRY(const std::vector<std::string> folders, co_await searchScopeFolders(c, folder, scope));
      WM_CO_TRY(crossResult res, co_await searchAcross(c, folders, q));
      found = std::move(res.messages);
      total = res.total;
      co_return Result<void>{};
    }
    WM_CO_TRY(messagePage p, co_await searchMessages(c, folder, q, page, size));
    // Each summary is tagged with the folder searched, so single-folder and cross-folder results
    // share one JSON shape.
    for (auto& h : p.messages) found.push_back(withFolder(std::move(h), folder));
    total = p.total;
    co_return Result<void>{};
  };
  WM_CO_TRY_VOID(co_await use(sess, op));
  bj::object o;
  o.emplace("messages", messagesJSON(found));
  o.emplace("total", total);
  o.emplace("page", page);
  o.emplace("pageSize", size);
  co_return Answer(std::move(o));
}

}  // namespace wm::webmail
