// Two-factor sign-in: the per-mailbox record, its setup routes and the
// second step of signing in.

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/twofa/pending_token.hpp"
#include "internal/twofa/qr_svg.hpp"
#include "internal/twofa/recovery.hpp"
#include "internal/twofa/totp.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/describe.hpp>

namespace wm::webmail {
namespace {

// The per-mailbox two-factor record, read and written only through the user-file helpers.
constexpr const char* kFile = "twofa.json";

// The member names are the JSON keys, exposed to requestBody through BOOST_DESCRIBE_STRUCT.
struct codeRequest {
  std::string Code;
};
BOOST_DESCRIBE_STRUCT(codeRequest, (), (Code))

struct passwordRequest {
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(passwordRequest, (), (Password))

struct login2FARequest {
  // Pending comes from the first sign-in step and names the mailbox. Remember is passed on to
  // issueSession.
  std::string Pending;
  std::string Code;
  bool Remember = false;
};
BOOST_DESCRIBE_STRUCT(login2FARequest, (), (Pending, Code, Remember))

std::string mode(const Server& s) { return s.cfg->twofa(); }

// A missing file is an empty record (the feature off). Anything else that
// keeps the record from being read (no mailbox record, a refused link, out of
// file descriptors, damaged text) is an error: nobody can tell whether the
// second factor is on.
Result<twofa::twoFAData> loadUnlocked(const Server& s, const std::string& mailbox) {
  auto text = readUserFile(s.mail, mailbox, kFile);
  if (!text) {
    // Only a file that does not exist counts as off; any other read failure is returned so callers
    // can refuse.
    if (isNotExist(text.error())) return twofa::twoFAData{};
    return text.error();
  }
  return twofa::parse2FA(*text);
}

// The plain base32 secret of a record; empty when none or unreadable.
std::string plainSecret(const Server& s, const twofa::twoFAData& d) {
  auto secret = twofa::openStoredSecret(s.secretsKey, d.secret);
  // A failure to open the secret collapses into an empty string, which confirm answers as "Start
  // the setup first."
  return secret ? *secret : std::string();
}

std::vector<std::string> hashes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  // Only these hashes are stored; the plain codes reach the client once, through recoveryAnswer.
  for (const auto& c : codes) out.push_back(twofa::HashRecoveryCode(c));
  return out;
}

// Answers {"recovery": [codes...]}.
boost::json::value recoveryAnswer(const std::vector<std::string>& codes) {
  boost::json::array a;
  for (const auto& c : codes) a.emplace_back(c);
  boost::json::object o;
  o.emplace("recovery", std::move(a));
  return o;
}

constexpr const char* kTooMany = "Too many attempts. Please wait a minute and try again.";

// The two attempts of a check that counts against both the client address
// and the mailbox; refused (429 answered here) when either is locked.
struct MailboxAttempt {
  LoginLimiter::Attempt byAddress, byMailbox;
  // The attempt may proceed only when neither limiter is locked.
  explicit operator bool() const { return byAddress && byMailbox; }
  void failed(std::string_view mailbox) {
    byAddress.failed(mailbox);
    byMailbox.failed(mailbox);
  }
  void succeeded(std::string_view mailbox) {
    byAddress.succeeded(mailbox);
    byMailbox.succeeded(mailbox);
  }
};

awaitable<MailboxAttempt> beginMailboxAttempt(SignIn& in, const http::Request& r,
                                              http::ResponseWriter& w, const std::string& mailbox) {
  MailboxAttempt a;
  a.byAddress = in.loginFail.begin(clientIP(r));
  // The mailbox limiter is begun only when the address passes, so a locked address never touches
  // the mailbox count.
  if (a.byAddress) a.byMailbox = in.mailboxFail.begin(mailbox);
  if (!a) {
    // The caller only tests the result and returns, since the 429 is already written here.
    a = MailboxAttempt{};
    co_await writeError(w, 429, kTooMany);
  }
  co_return a;
}

// Checks the owner's password again with a fresh IMAP login (closed at once),
// within the sign-in limits of the client address and of the mailbox;
// answers 401 (or 429) itself when it does not pass.
awaitable<bool> reauth(SignIn& in, http::Request& r, http::ResponseWriter& w,
                       std::string mailbox) {
  Server& s = in.srv;
  passwordRequest req;
  // A body that does not parse leaves Password empty, which counts below as a failed attempt.
  if (auto d = requestBody<passwordRequest>(r)) req = std::move(*d);
  MailboxAttempt attempt = co_await beginMailboxAttempt(in, r, w, mailbox);
  if (!attempt) co_return false;
  bool ok = false;
  // An empty password is failed without contacting IMAP.
  if (!req.Password.empty()) {
    auto conn = co_await authForm(s.imap, mailbox, req.Password);
    if (conn) {
      (*conn)->close();
      ok = true;
    }
  }
  if (!ok) {
    attempt.failed(mailbox);
    co_await writeError(w, 401, "Your password is incorrect.");
    co_return false;
  }
  attempt.succeeded(mailbox);
  co_return true;
}

}  // namespace

Result<twofa::twoFAData> load2FA(const Server& s, const std::string& mailbox) {
  // Takes no lock; callers that read and then write the record hold twofaLocks around both steps.
  return loadUnlocked(s, mailbox);
}

Result<void> save2FA(const Server& s, const std::string& mailbox, bool enabled,
                     const std::string& secret, std::optional<std::vector<std::string>> recovery) {
  twofa::twoFAData d;
  d.enabled = enabled;
  // If sealing fails, WM_TRY returns that error and nothing is written.
  WM_TRY(d.secret, twofa::sealStoredSecret(s.secretsKey, secret));
  d.recovery = std::move(recovery);
  return writeUserFile(s.mail, mailbox, kFile, twofa::encode2FA(d));
}

TwoFAState twoFAActive(const Server& s, const std::string& mailbox) {
  auto d = load2FA(s, mailbox);
  if (!d) {
    log::logf("2fa: the record of %s cannot be read: %s", mailbox.c_str(), d.error().text.c_str());
    // Unreadable is kept apart from inactive, so a caller can refuse rather than treat the second
    // factor as off.
    return TwoFAState::unreadable;
  }
  return twofa::active(*d) ? TwoFAState::active : TwoFAState::inactive;
}

std::string signInMailbox(const Server& s, const std::string& typed) {
  auto mb = s.mail.Get(typed);
  // The typed name becomes the record's address when mail.Get finds one; otherwise it is returned
  // as typed.
  return mb ? mb->address : typed;
}

bool twoFARequired(const Server& s) { return mode(s) == "required"; }

bool allowed2FAPath(std::string_view path) {
  // The first 8 characters are compared, so every path starting with "/api/2fa" passes; shorter
  // paths compare unequal.
  return path.substr(0, 8) == "/api/2fa" || path == "/api/logout" || path == "/api/logout-all" ||
         path == "/api/me";
}

bool verify2FACode(SignIn& in, const std::string& mailbox, std::string_view code) {
  Server& s = in.srv;
  // A blank or whitespace-only code is refused before the lock is taken or the file is read.
  if (wm::trim(code).empty()) return false;
  // Load, check and (for a recovery code) remove happen as one step per
  // mailbox, so two sign-ins racing with one recovery code cannot both pass.
  std::lock_guard lk(in.twofaLocks.forMailbox(mailbox));
  auto loaded = loadUnlocked(s, mailbox);
  // An unreadable record refuses every code, so the second factor fails closed.
  if (!loaded) return false;
  twofa::twoFAData& d = *loaded;
  // checkCode runs at the current Unix time. For a recovery code, the write-back below stores d as
  // checkCode left it.
  switch (twofa::checkCode(d, s.secretsKey, code, unixNow())) {
    case twofa::CodeCheck::rejected:
      return false;
    case twofa::CodeCheck::totp:
      return true;
    case twofa::CodeCheck::recovery:
      // The record keeps its sealed secret as it was read.
      (void)writeUserFile(s.mail, mailbox, kFile, twofa::encode2FA(d));
      return true;
  }
  // Reached only for an enumerator the switch does not list; such a result is treated as refused.
  return false;
}

// ---- routes ---------------------------------------------------------------

awaitable<void> handleLogin2FA(SignIn& in, http::Request& r, http::ResponseWriter& w) {
  Server& s = in.srv;
  if (r.method != "POST") {
    co_await writeError(w, 400, "POST required");
    co_return;
  }
  auto req = requestBody<login2FARequest>(r);
  if (!req) {
    co_await writeError(w, 400, "bad request");
    co_return;
  }
  // The pending token yields the mailbox; an invalid or expired token is answered as a timed-out
  // sign-in.
  auto mailbox = twofa::verifyPending2FA(s.sessSecret, req->Pending, unixNow());
  if (!mailbox) {
    co_await writeError(w, 401, "Your sign-in timed out. Please start again.");
    co_return;
  }
  // The limits are keyed by the mailbox taken from the pending token, not by anything else in the
  // body.
  MailboxAttempt attempt = co_await beginMailboxAttempt(in, r, w, *mailbox);
  if (!attempt) co_return;
  if (!verify2FACode(in, *mailbox, req->Code)) {
    attempt.failed(*mailbox);
    co_await writeError(w, 401, "That code is incorrect. Try again.");
    co_return;
  }
  // Checked only after the code passes, so a correct code without a master secret gets 500 instead
  // of a session.
  if (s.masterSecret.empty()) {
    co_await writeError(w, 500, "2FA is unavailable until the administrator finishes webmail setup.");
    co_return;
  }
  attempt.succeeded(*mailbox);
  auto ex = co_await asio::this_coro::executor;
  // The session is bound to this coroutine's executor and to the signed-in mailbox.
  auto sess = std::make_shared<Session>(ex, s.imap, *mailbox, true);
  co_await issueSession(s, w, *mailbox, std::move(sess), req->Remember);
}

awaitable<void> handle2FAStatus(Server& s, http::Request&, http::ResponseWriter& w, Session& sess) {
  const std::string m = mode(s);
  boost::json::object o;
  // Any mode other than "enabled" or "required" reports that two-factor sign-in is not allowed.
  o.emplace("allowed", m == "enabled" || m == "required");
  // An unreadable record reports as not enabled here.
  o.emplace("enabled", twoFAActive(s, sess.Mailbox) == TwoFAState::active);
  o.emplace("required", m == "required");
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handle2FABegin(SignIn& in, http::Request& r, http::ResponseWriter& w,
                               Session& sess) {
  Server& s = in.srv;
  const std::string m = mode(s);
  if (m != "enabled" && m != "required") {
    co_await writeError(w, 403, "Two-factor authentication is not available.");
    co_return;
  }
  // Starting over replaces an active secret: only with the password, as
  // switching it off.
  if (twoFAActive(s, sess.Mailbox) == TwoFAState::active) {
    // reauth has already written the 401 or 429 when it returns false.
    if (!co_await reauth(in, r, w, sess.Mailbox)) co_return;
  }
  auto secret = twofa::GenerateSecret();
  if (!secret) {
    co_await writeError(w, 500, secret.error().text);
    co_return;
  }
  Result<void> saved;
  {
    // The lock covers both the load and the save, so confirm or regen cannot slip in between.
    std::lock_guard lk(in.twofaLocks.forMailbox(sess.Mailbox));
    // A record that cannot be read is not replaced: that would switch an
    // active second factor off.
    auto old = loadUnlocked(s, sess.Mailbox);
    // The new secret is stored disabled, with the old recovery hashes carried over; only confirm
    // switches it on again.
    saved = old ? save2FA(s, sess.Mailbox, false, *secret, std::move(old->recovery))
                : Result<void>(old.error());
  }
  if (!saved) {
    co_await writeError(w, 500, saved.error().text);
    co_return;
  }
  const std::string uri =
      twofa::ProvisioningURI(twofa::issuerFor(s.cfg->mailHostname()), sess.Mailbox, *secret);
  // If the QR code cannot be made, qr is empty, and the secret and URI still allow manual entry.
  auto qr = twofa::QRSVG(uri);
  boost::json::object o;
  o.emplace("qr", qr ? *qr : std::string());
  o.emplace("secret", *secret);
  o.emplace("uri", uri);
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handle2FAConfirm(SignIn& in, http::Request& r, http::ResponseWriter& w,
                                 Session& sess) {
  Server& s = in.srv;
  codeRequest req;
  // A body that does not parse leaves Code empty, which Verify then refuses.
  if (auto d = requestBody<codeRequest>(r)) req = std::move(*d);
  int status = 200;
  std::string error;
  std::vector<std::string> codes;
  {
    std::lock_guard lk(in.twofaLocks.forMailbox(sess.Mailbox));
    auto loaded = loadUnlocked(s, sess.Mailbox);
    // An unreadable record is treated as empty and so answered "Start the setup first."
    const twofa::twoFAData d = loaded ? std::move(*loaded) : twofa::twoFAData{};
    const std::string secret = d.secret.empty() ? std::string() : plainSecret(s, d);
    if (secret.empty()) {
      status = 400;
      error = "Start the setup first.";
    } else if (!twofa::Verify(secret, req.Code, unixNow())) {
      status = 400;
      error = "That code is incorrect. Try again.";
    } else if (auto gen = twofa::GenerateRecoveryCodes(twofa::kRecoveryCodeCount); !gen) {
      status = 500;
      error = gen.error().text;
    } else if (auto saved = save2FA(s, sess.Mailbox, true, secret, hashes(*gen)); !saved) {
      status = 500;
      error = saved.error().text;
    } else {
      codes = std::move(*gen);
    }
  }
  // Answers are written only after the lock scope closes, so the mutex is never held across a
  // co_await.
  if (status != 200) {
    co_await writeError(w, status, std::move(error));
    co_return;
  }
  co_await writeJSON(w, 200, recoveryAnswer(codes));
}

awaitable<void> handle2FADisable(SignIn& in, http::Request& r, http::ResponseWriter& w,
                                 Session& sess) {
  Server& s = in.srv;
  // Switching off needs the password, just as starting over on an active record does.
  if (!co_await reauth(in, r, w, sess.Mailbox)) co_return;
  {
    std::lock_guard lk(in.twofaLocks.forMailbox(sess.Mailbox));
    (void)save2FA(s, sess.Mailbox, false, "", std::nullopt);
  }
  boost::json::object o;
  o.emplace("ok", true);
  co_await writeJSON(w, 200, std::move(o));
}

awaitable<void> handle2FARegen(SignIn& in, http::Request& r, http::ResponseWriter& w,
                               Session& sess) {
  Server& s = in.srv;
  if (!co_await reauth(in, r, w, sess.Mailbox)) co_return;
  int status = 200;
  std::string error;
  std::vector<std::string> codes;
  {
    std::lock_guard lk(in.twofaLocks.forMailbox(sess.Mailbox));
    auto loaded = loadUnlocked(s, sess.Mailbox);
    twofa::twoFAData d = loaded ? std::move(*loaded) : twofa::twoFAData{};
    // An unreadable record reads as empty, so it is answered as not enabled.
    if (!d.enabled) {
      status = 400;
      error = "Two-factor authentication is not enabled.";
    } else if (auto gen = twofa::GenerateRecoveryCodes(twofa::kRecoveryCodeCount); !gen) {
      status = 500;
      error = gen.error().text;
    } else {
      // Every old hash is replaced, so earlier recovery codes stop working once this is written.
      d.recovery = hashes(*gen);
      (void)writeUserFile(s.mail, sess.Mailbox, kFile, twofa::encode2FA(d));
      codes = std::move(*gen);
    }
  }
  if (status != 200) {
    co_await writeError(w, status, std::move(error));
    co_return;
  }
  co_await writeJSON(w, 200, recoveryAnswer(codes));
}

}  // namespace wm::webmail
