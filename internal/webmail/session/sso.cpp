// Single sign-on from the host control suite.

#include "internal/ssotoken/ssotoken.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/token.hpp"

#include <boost/asio/this_coro.hpp>

namespace wm::webmail {

// Checks a signed sign-on link, lets it be used once, opens the mailbox with the master login and
// stores the new session under a fresh cookie token. The browser is then sent to "/" with 303.
awaitable<void> handleSSO(SignIn& in, http::Request& r, http::ResponseWriter& w) {
  Server& s = in.srv;
  const std::string token = r.query("token");
  auto claims = ssotoken::VerifyClaims(s.ssoSecret, token, unixNow());
  if (!claims) {
    co_await http::error(w, "This sign-in link is invalid or has expired.", 403);
    co_return;
  }
  // A false result from consume is taken to mean the link was already used. A replayed link is
  // refused here even though its signature and expiry still pass.
  if (!in.ssoUsed.consume(token, claims->expiry)) {
    co_await http::error(w, "This sign-in link has already been used. Open Webmail from the vexlo again.",
                         403);
    co_return;
  }
  const std::string& mailbox = claims->mailbox;
  auto conn = co_await authMaster(s.imap, mailbox);
  if (!conn) {
    co_await http::error(w, "Could not open the mailbox.", 502);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The session is built with master set and no password, so any later reconnect goes through
  // authMaster again.
  auto sess = std::make_shared<Session>(ex, s.imap, mailbox, true, std::string(), std::move(*conn));
  auto session =
      newSessionToken(s.sessSecret, mailbox, sessionVer(s, mailbox), unixNow() + kSessionLifetime);
  // No token means nothing will own the session, so its already logged-in connection is closed
  // here before the error is sent.
  if (!session) {
    co_await close(*sess);
    co_await http::error(w, "Could not open the mailbox.", 500);
    co_return;
  }
  s.sessions.put(*session, std::move(sess));
  w.addHeader("Set-Cookie", sessionCookie(*session, false));
  co_await http::redirect(r, w, "/", 303);
}

}  // namespace wm::webmail
