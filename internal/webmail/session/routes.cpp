// The routes of signing in and out, two-factor sign-in and single sign-on.

#include "internal/webmail/session/session.hpp"

namespace wm::webmail {
namespace {

using SignInHandler = awaitable<void> (*)(SignIn&, http::Request&, http::ResponseWriter&);
using SignInSessionHandler = awaitable<void> (*)(SignIn&, http::Request&, http::ResponseWriter&,
                                                 Session&);

// Wraps a sign-in handler as a plain HTTP handler. The SignIn is captured by reference, so it must
// outlive the mux it is registered on; the function pointer is copied into the closure.
http::Handler bindSignIn(SignIn& in, SignInHandler h) {
  return [&in, h](http::Request& r, http::ResponseWriter& w) { return h(in, r, w); };
}

// The session-guard variant: the Server the guard passes in is dropped, and the handler reaches
// its server through the SignIn instead.
SessionHandler bindSignIn(SignIn& in, SignInSessionHandler h) {
  return [&in, h](Server&, http::Request& r, http::ResponseWriter& w, Session& sess) {
    return h(in, r, w, sess);
  };
}

}  // namespace

void registerSessionRoutes(http::Mux& m, SignIn& in) {
  Server& s = in.srv;
  // /sso, /api/loginmeta and /api/captcha have no other-site refusal. The two login steps refuse
  // other sites but need no session.
  m.handle("/sso", bindSignIn(in, handleSSO));
  m.handle("/api/login", refuseOtherSite(bindSignIn(in, handleLogin)), 8192);
  m.handle("/api/login/2fa", refuseOtherSite(bindSignIn(in, handleLogin2FA)), 8192);
  m.handle("/api/loginmeta", bindSignIn(in, handleLoginMeta));
  m.handle("/api/captcha", bindSignIn(in, handleCaptcha));
  // The status route is a read, so GET passes. The four two-factor changes use Access::changes,
  // which refuses GET, HEAD and other sites before the session is looked at.
  m.handle("/api/2fa", requireSession(s, handle2FAStatus));
  m.handle("/api/2fa/begin", requireSession(s, bindSignIn(in, handle2FABegin), Access::changes),
           4096);
  m.handle("/api/2fa/confirm", requireSession(s, bindSignIn(in, handle2FAConfirm), Access::changes),
           4096);
  m.handle("/api/2fa/disable", requireSession(s, bindSignIn(in, handle2FADisable), Access::changes),
           4096);
  m.handle("/api/2fa/regen", requireSession(s, bindSignIn(in, handle2FARegen), Access::changes),
           4096);
  // Signing out needs no session guard, only the other-site refusal. Signing out everywhere
  // changes state and needs a session.
  m.handle("/api/logout", refuseOtherSite(bind(s, handleLogout)));
  m.handle("/api/logout-all", requireSession(s, handleLogoutEverywhere, Access::changes));
  m.handle("/api/me", bind(s, handleMe));
}

}  // namespace wm::webmail
