// Single sign-on from the host control suite.

#include "internal/ssotoken/ssotoken.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/token.hpp"

#include <boost/asio/this_coro.hpp>

namespace wm::webmail {

awaitable<void> handleSSO(SignIn& in, http::Request& r, http::ResponseWriter& w) {
  Server& s = in.srv;
  const std::string token = r.query("token");
  auto mailbox = ssotoken::Verify(s.ssoSecret, token);
  if (!mailbox) {
    co_await http::error(w, "This sign-in link is invalid or has expired.", 403);
    co_return;
  }
  if (!in.ssoUsed.consume(token)) {
    co_await http::error(w, "This sign-in link has already been used. Open Webmail from the vexlo again.",
                         403);
    co_return;
  }
  auto conn = co_await authMaster(s.imap, *mailbox);
  if (!conn) {
    co_await http::error(w, "Could not open the mailbox.", 502);
    co_return;
  }
  const std::string session =
      signSession(s.sessSecret, *mailbox, sessionVer(s, *mailbox), unixNow() + kSessionLifetime);
  auto ex = co_await asio::this_coro::executor;
  s.sessions.put(session, std::make_shared<Session>(ex, s.imap, *mailbox, true, std::string(),
                                                    std::move(*conn)));
  w.addHeader("Set-Cookie", sessionCookie(session, false));
  co_await http::redirect(r, w, "/", 303);
}

}  // namespace wm::webmail
