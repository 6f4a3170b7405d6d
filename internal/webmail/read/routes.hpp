#pragma once
// The reading routes: folders, message pages, conversations, single-message
// actions and server-side search. All run behind the session guard and do
// their IMAP work through the session's connection.

#include "internal/base/async.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "platform/http/http.hpp"
#include "platform/http/mux.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wm::webmail {

// Registers the reading routes: folders, lists, conversations, actions,
// search, opening a message, raw source, attachments and the image proxy.
// Message views are kept in `views` (owned by the assembly).
// `listed` (when set) is handed every page /api/messages lists, after the
// listing and before the answer; it must not wait.
class ViewCache;
class Session;
struct messageHeader;
using PageListed = std::function<void(const Session&, const std::string& folder,
                                      const std::vector<messageHeader>& page)>;
void registerReadRoutes(http::Mux& m, Server& s, ViewCache& views, PageListed listed = {});

// Largest /api/threadaux body.
inline constexpr std::size_t kThreadAuxBodyLimit = 262144;

// ---- request bodies ---------------------------------------------------------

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

// ---- routes (typed: see core/route.hpp) ---------------------------------------

awaitable<Result<Answer>> handleFolders(Server& s, Session& sess, const http::Request& r);
awaitable<Result<Answer>> handleMessages(Server& s, Session& sess, const http::Request& r);
awaitable<Result<Answer>> handleMessagesThen(Server& s, Session& sess, const http::Request& r,
                                             const PageListed& listed);
awaitable<Result<Answer>> handleThread(Server& s, Session& sess, const http::Request& r);
awaitable<Result<Answer>> handleThreadAux(Server& s, Session& sess, threadAuxRequest req);
awaitable<Result<Answer>> handleFlags(Server& s, Session& sess, flagsRequest req);
awaitable<Result<Answer>> handleMove(Server& s, Session& sess, moveRequest req);
awaitable<Result<Answer>> handleDelete(Server& s, Session& sess, deleteRequest req);
awaitable<Result<Answer>> handleSpam(Server& s, Session& sess, spamRequest req);
awaitable<Result<Answer>> handleCreateFolder(Server& s, Session& sess, folderRequest req);
awaitable<Result<Answer>> handleRenameFolder(Server& s, Session& sess, renameRequest req);
awaitable<Result<Answer>> handleDeleteFolder(Server& s, Session& sess, folderRequest req);
awaitable<Result<Answer>> handleSearch(Server& s, Session& sess, const http::Request& r);

}  // namespace wm::webmail
