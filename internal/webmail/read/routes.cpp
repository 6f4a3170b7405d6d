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

#include <boost/describe/class.hpp>

namespace wm::webmail {
namespace {

namespace bj = boost::json;

struct folderRequest {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(folderRequest, (), (Name))

struct renameRequest {
  std::string OldName;
  std::string NewName;
};
BOOST_DESCRIBE_STRUCT(renameRequest, (), (OldName, NewName))

struct flagsRequest {
  std::string Folder;
  std::uint32_t UID = 0;
  std::string Flag;
  bool Add = false;
};
BOOST_DESCRIBE_STRUCT(flagsRequest, (), (Folder, UID, Flag, Add))

struct moveRequest {
  std::string Folder;
  std::string Dest;
  std::uint32_t UID = 0;
};
BOOST_DESCRIBE_STRUCT(moveRequest, (), (Folder, Dest, UID))

struct deleteRequest {
  std::string Folder;
  std::uint32_t UID = 0;
};
BOOST_DESCRIBE_STRUCT(deleteRequest, (), (Folder, UID))

struct spamRequest {
  std::string Folder;
  std::uint32_t UID = 0;
  bool NotSpam = false;
};
BOOST_DESCRIBE_STRUCT(spamRequest, (), (Folder, UID, NotSpam))

struct threadAuxRequest {
  std::string Folder;
  std::vector<std::string> Roots;
};
BOOST_DESCRIBE_STRUCT(threadAuxRequest, (), (Folder, Roots))

// The body as a record; nullopt (answer 400) when it does not decode or was
// longer than the route allows.
template <class T>
std::optional<T> body(const http::Request& r) {
  auto d = requestBody<T>(r);
  if (!d) return std::nullopt;
  return std::move(*d);
}

awaitable<void> badRequest(http::ResponseWriter& w) { co_await writeError(w, 400, "bad request"); }

awaitable<void> ok(http::ResponseWriter& w) {
  bj::object o;
  o.emplace("ok", true);
  co_await writeJSON(w, 200, std::move(o));
}

// A folder name the IMAP command can carry: trimmed, non-empty, on one line.
std::optional<std::string> cleanFolderName(std::string_view raw) {
  std::string_view t = trim(raw);
  if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

// The whole body of an action: one IMAP operation, then 200 ok or 502.
awaitable<void> runAction(http::ResponseWriter& w, Session& sess, ImapOp op) {
  auto res = co_await use(sess, std::move(op));
  if (!res) {
    co_await srvErr(w, res.error());
    co_return;
  }
  co_await ok(w);
}

bj::value messagesJSON(const std::vector<threadMsg>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& m : list) a.push_back(json::toJSON(m));
  return a;
}

}  // namespace

// ---- folders ------------------------------------------------------------------

awaitable<void> handleFolders(Server&, http::Request&, http::ResponseWriter& w, Session& sess) {
  std::vector<folderInfo> folders;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    // The server answers the status of the selected folder from this
    // connection's own view of it: bring that view up to date first, or mail
    // that arrived since the last command is not counted.
    if (c.selected()) {
      if (auto n = co_await c.noop(); !n) co_return n.error();
    }
    WM_CO_TRY(folders, co_await listFolders(c));
    co_return Result<void>{};
  };
  auto res = co_await use(sess, op);
  if (!res) {
    co_await srvErr(w, res.error());
    co_return;
  }
  bj::object o;
  o.emplace("folders", folders.empty() ? bj::value(nullptr) : json::toJSON(folders));
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handleCreateFolder(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<folderRequest>(r);
  if (!req) co_return co_await badRequest(w);
  auto name = cleanFolderName(req->Name);
  if (!name) co_return co_await writeError(w, 400, "invalid folder name");
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> { co_return co_await c.create(*name); };
  co_await runAction(w, sess, op);
}

awaitable<void> handleRenameFolder(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<renameRequest>(r);
  if (!req) co_return co_await badRequest(w);
  auto to = cleanFolderName(req->NewName);
  if (!to) co_return co_await writeError(w, 400, "invalid name");
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await renameFolder(c, req->OldName, *to);
  };
  co_await runAction(w, sess, op);
}

awaitable<void> handleDeleteFolder(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<folderRequest>(r);
  if (!req) co_return co_await badRequest(w);
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await c.deleteMailbox(req->Name);
  };
  co_await runAction(w, sess, op);
}

// ---- message lists ----------------------------------------------------------------

awaitable<void> handleMessages(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  const std::string folder = folderOr(r, "INBOX");
  const std::int64_t page = pageOr(r);
  const int size = pageSizeOr(r);
  messagePage result;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(result, co_await listMessages(c, folder, page, size));
    co_return Result<void>{};
  };
  auto res = co_await use(sess, op);
  if (!res) {
    co_await srvErr(w, res.error());
    co_return;
  }
  // index hook: idxPatchPage(session, folder, result.messages) goes here,
  // started in the background before the answer.
  bj::array list;
  list.reserve(result.messages.size());
  for (const auto& m : result.messages) list.push_back(json::toJSON(m));
  bj::object o;
  o.emplace("messages", std::move(list));
  o.emplace("total", result.total);
  o.emplace("page", page);
  o.emplace("pageSize", size);
  co_await writeJSON(w, 200, std::move(o));
}

// ---- conversations ------------------------------------------------------------------

awaitable<void> handleThread(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  const std::string folder = r.query("folder");
  const auto uid = parseDigits<std::uint32_t>(r.query("uid"));
  if (folder.empty() || !uid) co_return co_await writeError(w, 400, "folder and uid required");
  std::vector<threadMsg> thread;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    WM_CO_TRY(thread, co_await fetchThread(c, folder, *uid));
    co_return Result<void>{};
  };
  auto res = co_await use(sess, op);
  if (!res) {
    co_await srvErr(w, res.error());
    co_return;
  }
  bj::object o;
  o.emplace("messages", messagesJSON(thread));
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handleThreadAux(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<threadAuxRequest>(r);
  if (!req) co_return co_await badRequest(w);
  const std::vector<std::string> roots = dedupeRoots(req->Roots);
  std::vector<threadMsg> found;
  if (!roots.empty()) {
    auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
      WM_CO_TRY(found, co_await fetchThreadAux(c, req->Folder, roots));
      co_return Result<void>{};
    };
    auto res = co_await use(sess, op);
    if (!res) {
      co_await srvErr(w, res.error());
      co_return;
    }
  }
  bj::object o;
  o.emplace("messages", messagesJSON(found));
  co_await writeJSON(w, 200, std::move(o));
}

// ---- actions ------------------------------------------------------------------------

awaitable<void> handleFlags(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<flagsRequest>(r);
  if (!req) co_return co_await badRequest(w);
  const std::string flag = req->Flag == "flagged" ? "\\Flagged" : "\\Seen";
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await storeFlags(c, req->Folder, req->UID, flag, req->Add);
  };
  // index hook after success: idxUpdate(session, folder, uid, flagged or seen = Add).
  co_await runAction(w, sess, op);
}

awaitable<void> handleMove(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<moveRequest>(r);
  if (!req) co_return co_await badRequest(w);
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await moveMessage(c, req->Folder, req->Dest, req->UID);
  };
  // index hook after success: idxRemove(session, folder, uid).
  co_await runAction(w, sess, op);
}

awaitable<void> handleDelete(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<deleteRequest>(r);
  if (!req) co_return co_await badRequest(w);
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await deleteMessage(c, req->Folder, req->UID);
  };
  // index hook after success: idxRemove(session, folder, uid).
  co_await runAction(w, sess, op);
}

awaitable<void> handleSpam(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  auto req = body<spamRequest>(r);
  if (!req) co_return co_await badRequest(w);
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    co_return co_await reportSpam(c, req->Folder, req->UID, req->NotSpam);
  };
  // index hook after success: idxRemove(session, folder, uid).
  co_await runAction(w, sess, op);
}

// ---- search -----------------------------------------------------------------------------

awaitable<void> handleSearch(Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
  const std::string folder = folderOr(r, "INBOX");
  const std::string q(trim(r.query("q")));
  const std::string scope = r.query("scope");
  const std::int64_t page = pageOr(r);
  const int size = pageSizeOr(r);
  if (q.empty()) {
    bj::object o;
    o.emplace("messages", bj::array());
    o.emplace("total", 0);
    co_return co_await writeJSON(w, 200, std::move(o));
  }
  std::vector<threadMsg> found;
  std::size_t total = 0;
  auto op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    if (scope == "subtree" || scope == "all") {
      const std::vector<std::string> folders = co_await searchScopeFolders(c, folder, scope);
      crossResult res = co_await searchAcross(c, folders, q);
      found = std::move(res.messages);
      total = res.total;
      co_return Result<void>{};
    }
    WM_CO_TRY(messagePage p, co_await searchMessages(c, folder, q, page, size));
    for (auto& h : p.messages) found.push_back(withFolder(std::move(h), folder));
    total = p.total;
    co_return Result<void>{};
  };
  auto res = co_await use(sess, op);
  if (!res) {
    co_await srvErr(w, res.error());
    co_return;
  }
  bj::object o;
  o.emplace("messages", messagesJSON(found));
  o.emplace("total", total);
  o.emplace("page", page);
  o.emplace("pageSize", size);
  co_await writeJSON(w, 200, std::move(o));
}

}  // namespace wm::webmail
