#pragma once
// Sessions as the HTTP routes see them: the session of a request, the
// session guard of every signed-in route, the session cookie, the session
// version behind "log out everywhere", and the routes of signing in and out,
// two-factor sign-in and single sign-on.

#include "internal/captcha/captcha.hpp"
#include "internal/twofa/data.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/session/limits.hpp"
#include "internal/webmail/session/store.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace wm::webmail {

inline constexpr const char* kSessionCookie = "webmail_session";

// The state of signing in: brute-force limits, the login captcha, used SSO
// tokens and the locks of two-factor records. One per process, owned by the
// assembly; the sign-in routes are bound to it.
struct SignIn {
  explicit SignIn(Server& s, LoginLimiter::Clock clock = [] { return std::chrono::steady_clock::now(); })
      : srv(s), captcha(s.sessSecret), loginFail(clock), mailboxFail(clock) {}
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  Server& srv;
  captcha::Verifier captcha;  // login captcha, keyed with the session key
  SsoReplay ssoUsed;          // single-use SSO tokens (its own lock)
  LoginLimiter loginFail;     // failed sign-ins by client address (its own lock)
  // Failed second-factor codes and password re-checks by mailbox, whatever
  // the client address: guesses of a code cannot be spread over addresses or
  // restarted by signing in with the password again.
  LoginLimiter mailboxFail;
  MailboxLocks twofaLocks;    // read-check-write of twofa.json per mailbox
};

// ---- session version (session.ver) ------------------------------------------

// The mailbox's session version; 0 when the file is missing or not an integer.
std::int64_t sessionVer(const Server& s, const std::string& mailbox);
// Writes version + 1 and returns it.
Result<std::int64_t> bumpSessionVer(const Server& s, const std::string& mailbox);

// ---- tokens signed out (session.revoked) -----------------------------------

// Whether the token was signed out. A signed-out token's session is gone from
// the table, and a token that is still valid and current would otherwise be
// restored on its next use.
bool tokenRevoked(const Server& s, const std::string& mailbox, std::string_view token);
// Records the token as signed out until its expiry (expired entries are
// dropped; at most 1,000 kept).
Result<void> revokeToken(const Server& s, const std::string& mailbox, std::string_view token,
                         std::int64_t expiry);

// ---- the session of a request ---------------------------------------------

struct CurrentSession {
  std::string token;
  SessionPtr session;  // null: not signed in
};

// The first webmail_session cookie, verified, looked up in the table; a token
// the table lost is restored (master login, connection opened by the first
// use) when its version is current and a master secret exists.
awaitable<CurrentSession> current(Server& s, const http::Request& r);

// ---- the session guard ----------------------------------------------------

using SessionHandler =
    std::function<awaitable<void>(Server&, http::Request&, http::ResponseWriter&, Session&)>;

// What a route does with the mailbox: plain reads, or changes of state.
enum class Access { read, changes };

// Requests a browser marks as coming from another site: Sec-Fetch-Site
// "cross-site" or "same-site"; without that header, an Origin whose host
// differs from X-Forwarded-Host (else Host). Requests with neither header pass.
bool fromOtherSite(const http::Request& r);

// The guard of signed-in routes. A route that changes state refuses GET and
// HEAD (405) and requests from other sites (403) before anything else. No
// session: 401 "Please sign in.". With two-factor sign-in required and not yet
// set up, only the setup paths pass (403 with mustSetup2FA true).
http::Handler requireSession(Server& s, SessionHandler h, Access access = Access::read);

// The HTTP server's body gate: a body above the server's gate size (the
// send, draft, signature and template uploads) is read only for a signed-in
// request; any other answers 401 "Please sign in." before its body is read.
awaitable<bool> admitBody(Server& s, http::Request& r, http::ResponseWriter& w);

// The other-site refusal (403) alone, for the sign-in routes that need no
// session.
http::Handler refuseOtherSite(http::Handler h);

// The client address for the sign-in limits: the last X-Forwarded-For entry
// (the one the front web server appended), else X-Real-IP, else the peer.
std::string clientIP(const http::Request& r);

// ---- cookies and answers ----------------------------------------------------

// "webmail_session=<token>; Path=/; [Max-Age=604800; ]HttpOnly; Secure; SameSite=Lax"
std::string sessionCookie(const std::string& token, bool remember);
// "webmail_session=; Path=/; Max-Age=0; HttpOnly; Secure"
std::string clearedSessionCookie();

// The account description of /api/me (members in name order).
boost::json::object meResponse(const Server& s, const std::string& mailbox);

// Stores the session under a fresh token (expiry 7 days with remember, else
// 1 day), sets the cookie and answers 200 with the account description.
awaitable<void> issueSession(Server& s, http::ResponseWriter& w, std::string mailbox,
                             SessionPtr sess, bool remember);

// ---- two-factor records (twofa.json) ----------------------------------------

// The record; a missing file is an empty record. An error when it cannot be
// read or does not decode (and for an address without a mailbox record).
Result<twofa::twoFAData> load2FA(const Server& s, const std::string& mailbox);
// Seals the secret (base32 text) under the secrets key and writes the record.
Result<void> save2FA(const Server& s, const std::string& mailbox, bool enabled,
                     const std::string& secret, std::optional<std::vector<std::string>> recovery);
// What the record says about signing in. Unreadable is logged here and means
// "required": a sign-in is refused, never let through without the code.
enum class TwoFAState { inactive, active, unreadable };
TwoFAState twoFAActive(const Server& s, const std::string& mailbox);
// The mailbox a password sign-in is for: its record's own address (the
// spelling its per-mailbox files are kept under), else the typed address
// (whose two-factor state then reads as unreadable).
std::string signInMailbox(const Server& s, const std::string& typed);
bool twoFARequired(const Server& s);
bool allowed2FAPath(std::string_view path);
// TOTP or a recovery code; a recovery code is checked and removed in one step
// under the mailbox's lock, so it is accepted once.
bool verify2FACode(SignIn& in, const std::string& mailbox, std::string_view code);

// ---- routes ---------------------------------------------------------------

// Registers the sign-in, sign-out, two-factor and single-sign-on routes.
void registerSessionRoutes(http::Mux& m, SignIn& in);

awaitable<void> handleLogin(SignIn& in, http::Request& r, http::ResponseWriter& w);
awaitable<void> handleLogin2FA(SignIn& in, http::Request& r, http::ResponseWriter& w);
awaitable<void> handleLoginMeta(SignIn& in, http::Request& r, http::ResponseWriter& w);
awaitable<void> handleCaptcha(SignIn& in, http::Request& r, http::ResponseWriter& w);
awaitable<void> handleLogout(Server& s, http::Request& r, http::ResponseWriter& w);
awaitable<void> handleMe(Server& s, http::Request& r, http::ResponseWriter& w);
awaitable<void> handleSSO(SignIn& in, http::Request& r, http::ResponseWriter& w);

awaitable<void> handle2FAStatus(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handle2FABegin(SignIn& in, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handle2FAConfirm(SignIn& in, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handle2FADisable(SignIn& in, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handle2FARegen(SignIn& in, http::Request& r, http::ResponseWriter& w, Session& sess);
awaitable<void> handleLogoutEverywhere(Server& s, http::Request& r, http::ResponseWriter& w,
                                       Session& sess);

}  // namespace wm::webmail
