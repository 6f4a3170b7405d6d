// The reading routes in one place, for the assembly.

#include "internal/webmail/read/image_proxy.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/routes.hpp"
#include "internal/webmail/session/session.hpp"

namespace wm::webmail {

// The route table for reading and acting on mail. Each handler is wrapped in requireSession, so
// every route needs a session.
void registerReadRoutes(http::Mux& m, Server& s, ViewCache& views, PageListed listed) {
  m.handle("/api/folders", requireSession(s, typed<handleFolders>));
  // When a callback is set, it is moved into the handler lambda, so it lives as long as the route
  // does. The lambda writes the answer itself.
  if (listed) {
    m.handle("/api/messages",
             requireSession(s, [listed = std::move(listed)](Server& srv, http::Request& r,
                                                            http::ResponseWriter& w,
                                                            Session& sess) -> awaitable<void> {
               co_await writeAnswer(w, co_await handleMessagesThen(srv, sess, r, listed));
             }));
  } else {
    m.handle("/api/messages", requireSession(s, typed<handleMessages>));
  }
  // views is captured by reference, so the cache must outlive every request the mux serves.
  m.handle("/api/message", requireSession(s, [&views](Server& srv, http::Request& r,
                                                     http::ResponseWriter& w, Session& sess) {
             return handleMessage(srv, views, r, w, sess);
           }));
  m.handle("/api/thread", requireSession(s, typed<handleThread>));
  // This route gets a larger request-body limit, because it carries a list of root ids.
  m.handle("/api/threadaux", requireSession(s, typed<handleThreadAux>), kThreadAuxBodyLimit);
  // raw, attachment and image-proxy are registered without typed<>; like handleMessage, they get
  // the response writer directly.
  m.handle("/api/raw", requireSession(s, handleRaw));
  // The routes that change mail or folders pass Access::changes to the guard; read-only routes do
  // not.
  m.handle("/api/flags", requireSession(s, typed<handleFlags>, Access::changes));
  m.handle("/api/move", requireSession(s, typed<handleMove>, Access::changes));
  m.handle("/api/delete", requireSession(s, typed<handleDelete>, Access::changes));
  m.handle("/api/spam", requireSession(s, typed<handleSpam>, Access::changes));
  m.handle("/api/folder", requireSession(s, typed<handleCreateFolder>, Access::changes));
  m.handle("/api/folder/rename", requireSession(s, typed<handleRenameFolder>, Access::changes));
  m.handle("/api/folder/delete", requireSession(s, typed<handleDeleteFolder>, Access::changes));
  m.handle("/api/search", requireSession(s, typed<handleSearch>));
  m.handle("/api/attachment", requireSession(s, handleAttachment));
  m.handle("/api/image-proxy", requireSession(s, handleImageProxy));
}

}  // namespace wm::webmail
