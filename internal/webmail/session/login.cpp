// Signing in and out, the account description and the login captcha.

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/twofa/pending_token.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/token.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/describe.hpp>

namespace wm::webmail {
namespace {

// The JSON body of a sign-in. Remember picks the long token lifetime and a lasting cookie.
struct loginRequest {
  std::string Address;
  std::string Password;
  std::string Captcha;
  bool Remember = false;
};
BOOST_DESCRIBE_STRUCT(loginRequest, (), (Address, Password, Captcha, Remember))

std::string lowerTrimmed(std::string_view s) { return lowerASCII(wm::trim(s)); }

bool captchaNeeded(const SignIn& in, const std::string& ip) {
  const Server& s = in.srv;
  // Mode "required" always asks. "enabled" asks once the client address has three or more
  // failures. Any other mode never asks.
  std::string mode = s.cfg->captcha();
  if (mode == "required") return true;
  if (mode == "enabled") return in.loginFail.loginFailCount(ip) > 2;
  return false;
}

constexpr const char* kTooMany = "Too many attempts. Please wait a minute and try again.";

}  // namespace

// The account description returned after sign-in and by handleMe.
boost::json::object meResponse(const Server& s, const std::string& mailbox) {
  const std::string mode = s.cfg->twofa();
  // An unreadable two-factor record counts as not active here.
  const bool active = twoFAActive(s, mailbox) == TwoFAState::active;
  boost::json::object o;
  o.emplace("aiEnabled", s.cfg->aiEnabled());
  o.emplace("authenticated", true);
  o.emplace("mailbox", mailbox);
  o.emplace("mustSetup2FA", mode == "required" && !active);
  o.emplace("twofaAllowed", mode == "enabled" || mode == "required");
  o.emplace("twofaEnabled", active);
  o.emplace("version", version());
  return json::sortedObject(o);
}

awaitable<void> issueSession(Server& s, http::ResponseWriter& w, std::string mailbox,
                             SessionPtr sess, bool remember) {
  // The token carries the mailbox's current version, so a later bumpSessionVer makes it
  // unrestorable.
  const std::int64_t ver = sessionVer(s, mailbox);
  const std::int64_t expiry = unixNow() + (remember ? kRememberLifetime : kSessionLifetime);
  auto token = newSessionToken(s.sessSecret, mailbox, ver, expiry);
  if (!token) {
    // The session never reached the cache, so its connection is closed here before the error is
    // written.
    co_await close(*sess);
    co_await srvErr(w, token.error());
    co_return;
  }
  // Cached under the token before the cookie goes out, so the browser's next request finds it.
  s.sessions.put(*token, std::move(sess));
  w.addHeader("Set-Cookie", sessionCookie(*token, remember));
  co_await writeJSON(w, 200, meResponse(s, mailbox));
}

awaitable<void> handleLogin(SignIn& in, http::Request& r, http::ResponseWriter& w) {
  Server& s = in.srv;
  if (r.method != "POST") {
    co_await writeError(w, 400, "POST required");
    co_return;
  }
  auto req = requestBody<loginRequest>(r);
  if (!req) {
    co_await writeError(w, 400, "bad request");
    co_return;
  }
  const std::string address = lowerTrimmed(req->Address);
  // The address is lower-cased and trimmed; the password is used exactly as sent.
  if (address.empty() || req->Password.empty()) {
    co_await writeError(w, 400, "Enter your email address and password.");
    co_return;
  }
  const std::string ip = clientIP(r);
  // Taken before the check, so concurrent attempts see each other.
  LoginLimiter::Attempt attempt = in.loginFail.begin(ip);
  // Refused while the address is locked or has all its slots in flight.
  if (!attempt) {
    co_await writeError(w, 429, kTooMany);
    co_return;
  }
  // A wrong captcha returns before the password is tried. The attempt then ends unrecorded, adding
  // no failure.
  if (captchaNeeded(in, ip) && !in.captcha.Verify(req->Captcha)) {
    co_await writeError(w, 400, "Please complete the verification and try again.");
    co_return;
  }
  // Any error from dialing or logging in, not only a refused password, counts as a failure below.
  auto conn = co_await authForm(s.imap, address, req->Password);
  if (!conn) {
    // Counted against the typed address, the same name succeeded() uses below, so a later success
    // for it clears these.
    attempt.failed(address);
    co_await writeError(w, 401, "Wrong email or password.");
    co_return;
  }
  const std::string mailbox = signInMailbox(s, address);
  const TwoFAState twofaState = twoFAActive(s, mailbox);
  // Whether a second factor is needed is unknown, so sign-in is refused outright; the attempt ends
  // with nothing recorded.
  if (twofaState == TwoFAState::unreadable) {
    (*conn)->close();
    log::logf("login %s: refused, the two-factor record cannot be read", mailbox.c_str());
    co_await writeError(w, 500, "Sign-in is unavailable right now. Please try again later.");
    co_return;
  }
  const bool master = !s.masterSecret.empty();
  auto ex = co_await asio::this_coro::executor;
  // With a master secret the session gets no password; without one it receives the password as
  // typed.
  auto sess = std::make_shared<Session>(ex, s.imap, mailbox, master,
                                        master ? std::string() : req->Password, std::move(*conn));
  if (twofaState == TwoFAState::active) {
    // The password was right, but no session yet: the address's failures
    // stay until the code step issues one.
    co_await close(*sess);
    boost::json::object o;
    // Signed with the session secret over the mailbox and current time; the client returns it at
    // the code step.
    o.emplace("pending", twofa::signPending2FA(s.sessSecret, mailbox, unixNow()));
    o.emplace("twofa_required", true);
    co_await writeJSON(w, 200, std::move(o));
    co_return;
  }
  // Failures are cleared only here, when a session is about to be issued.
  attempt.succeeded(address);
  co_await issueSession(s, w, mailbox, std::move(sess), req->Remember);
}

awaitable<void> handleLoginMeta(SignIn& in, http::Request& r, http::ResponseWriter& w) {
  boost::json::object o;
  // Tells the sign-in page, before it submits, whether this address will need a captcha.
  o.emplace("captcha", captchaNeeded(in, clientIP(r)));
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handleCaptcha(SignIn& in, http::Request&, http::ResponseWriter& w) {
  auto ch = in.captcha.Issue();
  if (!ch) {
    co_await writeError(w, 500, "captcha error");
    co_return;
  }
  co_await writeJSON(w, 200, json::toJSON(*ch));
}

awaitable<void> handleLogout(Server& s, http::Request& r, http::ResponseWriter& w) {
  CurrentSession cur = co_await current(s, r);
  Result<void> revoked;
  if (cur.session) {
    // Removed from the cache first. Without a master secret current() cannot restore the token, so
    // no revocation is written.
    co_await s.sessions.remove(cur.token);
    // With a master secret a valid token restores its session: keep this
    // one out until it expires.
    auto claims = verifySession(s.sessSecret, cur.token);
    if (!s.masterSecret.empty() && claims)
      revoked = revokeToken(s, claims->mailbox, cur.token, claims->expiry);
  }
  // The cookie is cleared even when revocation fails or there was no session.
  w.addHeader("Set-Cookie", clearedSessionCookie());
  if (!revoked) {
    log::logf("logout: the token stays restorable: %s", revoked.error().text.c_str());
    co_await srvErr(w, revoked.error());
    co_return;
  }
  boost::json::object o;
  o.emplace("ok", true);
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handleLogoutEverywhere(Server& s, http::Request&, http::ResponseWriter& w,
                                       Session& sess) {
  const std::string mailbox = sess.Mailbox;
  // Bumped first, so every earlier token fails current()'s version check on restore. The cached
  // sessions are removed and the cookie cleared even when the write failed.
  auto bumped = bumpSessionVer(s, mailbox);
  co_await s.sessions.removeByMailbox(mailbox);
  w.addHeader("Set-Cookie", clearedSessionCookie());
  if (!bumped) {
    // Tokens restorable after a restart would stay valid: say so.
    co_await srvErr(w, bumped.error());
    co_return;
  }
  boost::json::object o;
  o.emplace("ok", true);
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handleMe(Server& s, http::Request& r, http::ResponseWriter& w) {
  CurrentSession cur = co_await current(s, r);
  if (!cur.session) {
    boost::json::object o;
    o.emplace("authenticated", false);
    // A 401 with authenticated false rather than an error message.
    co_await writeJSON(w, 401, std::move(o));
    co_return;
  }
  co_await writeJSON(w, 200, meResponse(s, cur.session->Mailbox));
}

}  // namespace wm::webmail
