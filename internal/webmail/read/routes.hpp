#pragma once
// The reading routes: folders, message pages, conversations, single-message
// actions and server-side search. All run behind the session guard and do
// their IMAP work through the session's connection.

#include "internal/base/async.hpp"
#include "internal/webmail/core/server.hpp"
#include "platform/http/http.hpp"

namespace wm::webmail {

// Largest /api/threadaux body.
inline constexpr std::size_t kThreadAuxBodyLimit = 262144;

awaitable<void> handleFolders(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleMessages(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleThread(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleThreadAux(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleFlags(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleMove(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleDelete(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleSpam(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleCreateFolder(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleRenameFolder(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleDeleteFolder(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleSearch(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
