// The session of a request, the session guard, the session version and the
// session cookie.

#include "internal/base/json.hpp"

#include "internal/base/text.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/token.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace wm::webmail {
namespace {

// Per-mailbox file holding one decimal session version. Every token carries the version current
// when it was issued, and current() restores a token only while the two match.
constexpr const char* kVersionFile = "session.ver";
// Tokens signed out one by one: "<sha-256 of the token, hex> <expiry>" lines.
constexpr const char* kRevokedFile = "session.revoked";
// Cap on the lines kept in the revocation file. revokeToken trims to it after adding the new
// entry.
constexpr size_t kMaxRevoked = 1000;

// Read-modify-write of the revocation files (no await inside).
std::mutex revokedMu;

// One parsed revocation line: the hex SHA-256 of a token and the Unix second after which the line
// no longer counts.
struct RevokedEntry {
  std::string hash;
  std::int64_t expiry = 0;
};

// The file's entries still unexpired at now; unreadable lines are skipped.
std::vector<RevokedEntry> readRevoked(const Server& s, const std::string& mailbox,
                                      std::int64_t now) {
  // A missing or unreadable file yields an empty list, so no token counts as revoked.
  std::vector<RevokedEntry> out;
  auto text = readUserFile(s.mail, mailbox, kRevokedFile);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto sp = line.find(' ');
    // Lines without a space are dropped, and so are lines whose expiry does not parse.
    if (sp == std::string_view::npos) continue;
    auto expiry = wm::parseDecimal(line.substr(sp + 1));
    // An entry expiring at now still counts; at now + 1 it is dropped, and the next revokeToken
    // rewrite leaves it out of the file.
    if (!expiry || *expiry < now) continue;
    out.push_back({std::string(line.substr(0, sp)), *expiry});
  }
  return out;
}

// The last comma-separated entry of every value of a header, trimmed.
std::string lastListEntry(const http::Request& r, std::string_view name) {
  auto values = r.headers.getAll(name);
  if (values.empty()) return {};
  std::string_view v = values.back();
  auto comma = v.rfind(',');
  if (comma != std::string_view::npos) v = v.substr(comma + 1);
  return std::string(wm::trim(v));
}

// "host[:port]" of an Origin value, lower-cased, without the scheme's default
// port; empty when it is not a scheme://authority form (such as "null").
std::string originAuthority(std::string_view origin) {
  // Without "://" there is no authority, so "null" and other opaque origins give an empty string,
  // which fromOtherSite treats as another site.
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = lowerASCII(origin.substr(0, sep));
  std::string auth = lowerASCII(origin.substr(sep + 3));
  if (auto slash = auth.find('/'); slash != std::string::npos) auth.resize(slash);
  auto dropPort = [&](std::string_view port) {
    if (auth.size() > port.size() && auth.compare(auth.size() - port.size(), port.size(), port) == 0)
      auth.resize(auth.size() - port.size());
  };
  if (scheme == "https") dropPort(":443");
  if (scheme == "http") dropPort(":80");
  return auth;
}

// Both default ports are dropped whatever the scheme, so "mail.example:443" and "mail.example:80"
// both become "mail.example", matching originAuthority's output.
std::string hostAuthority(std::string_view host) {
  std::string h = lowerASCII(wm::trim(host));
  // The request came through the front server over HTTPS, or straight over
  // HTTP; neither default port is part of an Origin.
  for (std::string_view port : {":443", ":80"})
    if (h.size() > port.size() && h.compare(h.size() - port.size(), port.size(), port) == 0)
      h.resize(h.size() - port.size());
  return h;
}

// Wraps one request of a session handler: method and same-site checks for changing routes, then
// the session, then the two-factor gate. Each refusal writes its error and ends the request before
// h runs.
awaitable<void> guarded(Server& s, const SessionHandler& h, Access access, http::Request& r,
                        http::ResponseWriter& w) {
  if (access == Access::changes) {
    // Read-only methods are refused before the site check, with an Allow header naming the methods
    // a changing route takes.
    if (r.method == "GET" || r.method == "HEAD") {
      w.setHeader("Allow", "POST, PUT, DELETE");
      co_await writeError(w, 405, "Method not allowed.");
      co_return;
    }
    if (fromOtherSite(r)) {
      co_await writeError(w, 403, "This request came from another site and was refused.");
      co_return;
    }
  }
  // On changing routes a cross-site request has already been refused here, before current() can
  // restore and cache a session for it.
  CurrentSession cur = co_await current(s, r);
  if (!cur.session) {
    co_await writeError(w, 401, "Please sign in.");
    co_return;
  }
  // An unreadable record keeps the gate closed as an inactive one does.
  if (twoFARequired(s) && !allowed2FAPath(r.path) &&
      twoFAActive(s, cur.session->Mailbox) != TwoFAState::active) {
    // The 403 carries mustSetup2FA so the client can lead to setup. Paths passing allowed2FAPath
    // stay open so that setup itself can run.
    boost::json::object o;
    o.emplace("error", "Two-factor authentication setup is required.");
    o.emplace("mustSetup2FA", true);
    co_await writeJSON(w, 403, std::move(o));
    co_return;
  }
  co_await h(s, r, w, *cur.session);
}

awaitable<void> sameSiteOnly(http::Handler h, http::Request& r, http::ResponseWriter& w) {
  if (fromOtherSite(r)) {
    co_await writeError(w, 403, "This request came from another site and was refused.");
    co_return;
  }
  co_await h(r, w);
}

}  // namespace

// ---- session version -----------------------------------------------------

std::int64_t sessionVer(const Server& s, const std::string& mailbox) {
  // A missing file or an unparsable value both count as version 0, so a mailbox never signed out
  // everywhere is at version 0.
  auto text = readUserFile(s.mail, mailbox, kVersionFile);
  if (!text) return 0;
  return wm::parseDecimal(wm::trim(*text)).value_or(0);
}

Result<std::int64_t> bumpSessionVer(const Server& s, const std::string& mailbox) {
  // The first bump of a mailbox writes 1. The new value is returned only after the write
  // succeeded, so a failed write leaves older tokens matching.
  std::int64_t v = sessionVer(s, mailbox) + 1;
  WM_TRY_VOID(writeUserFile(s.mail, mailbox, kVersionFile, std::to_string(v)));
  return v;
}

// ---- tokens signed out ----------------------------------------------------

bool tokenRevoked(const Server& s, const std::string& mailbox, std::string_view token) {
  // Only the hash is compared and stored, so the file never holds the token itself.
  const std::string hash = crypto::sha256Hex(token);
  // Same lock as revokeToken, so a lookup never runs between that function's read and its write.
  std::lock_guard lk(revokedMu);
  for (const auto& e : readRevoked(s, mailbox, unixNow()))
    if (e.hash == hash) return true;
  return false;
}

Result<void> revokeToken(const Server& s, const std::string& mailbox, std::string_view token,
                         std::int64_t expiry) {
  std::lock_guard lk(revokedMu);
  // Reading drops entries already expired, so each revocation also clears stale lines from the
  // file.
  auto entries = readRevoked(s, mailbox, unixNow());
  entries.push_back({crypto::sha256Hex(token), expiry});
  // Over the cap the entries that expire first go: a mailbox signed out a
  // thousand times within a token's lifetime keeps its newest revocations.
  if (entries.size() > kMaxRevoked) {
    // Sorted latest expiry first, then cut. With 1000 entries plus a new one, the entry expiring
    // soonest is lost, which is the new one when it expires before all others.
    std::sort(entries.begin(), entries.end(),
              [](const RevokedEntry& a, const RevokedEntry& b) { return a.expiry > b.expiry; });
    entries.resize(kMaxRevoked);
  }
  std::string text;
  // Rewrites the whole file in the form readRevoked parses: hash, one space, expiry, newline.
  for (const auto& e : entries) text += e.hash + " " + std::to_string(e.expiry) + "\n";
  return writeUserFile(s.mail, mailbox, kRevokedFile, text);
}

// ---- the session of a request -----------------------------------------------

awaitable<CurrentSession> current(Server& s, const http::Request& r) {
  // Left empty, with no session and no token, on every refusal below; callers test out.session.
  CurrentSession out;
  auto cookie = r.cookie(kSessionCookie);
  if (!cookie) co_return out;
  auto claims = verifySession(s.sessSecret, *cookie);
  if (!claims) co_return out;
  // A cached session is returned without the version and revocation checks below. handleLogout and
  // handleLogoutEverywhere remove cache entries, so those checks apply to tokens no longer cached.
  if (auto found = s.sessions.get(*cookie)) {
    out.token = std::move(*cookie);
    out.session = std::move(found);
    co_return out;
  }
  // A token missing from the cache is restored only with a master secret, since the new session
  // signs in as the master user. A stale version is refused: a token at 3 while the file holds 4
  // after a sign-out everywhere. A revoked token is refused too.
  if (s.masterSecret.empty() || claims->version != sessionVer(s, claims->mailbox) ||
      tokenRevoked(s, claims->mailbox, *cookie))
    co_return out;
  auto ex = co_await asio::this_coro::executor;
  auto sess = std::make_shared<Session>(ex, s.imap, claims->mailbox, true);
  // Cached under the token, so the next request with this cookie takes the cache path above.
  s.sessions.put(*cookie, sess);
  out.token = std::move(*cookie);
  out.session = std::move(sess);
  co_return out;
}

// ---- guards ---------------------------------------------------------------

bool fromOtherSite(const http::Request& r) {
  // A present Sec-Fetch-Site alone decides. "same-origin" and "none" pass, "same-site" is refused
  // like "cross-site", and Origin is not consulted.
  if (r.headers.has("Sec-Fetch-Site")) {
    std::string site = lowerASCII(wm::trim(r.header("Sec-Fetch-Site")));
    return site == "cross-site" || site == "same-site";
  }
  // With neither header the request is not treated as coming from another site.
  if (!r.headers.has("Origin")) return false;
  std::string origin = originAuthority(wm::trim(r.header("Origin")));
  // A forwarded host takes precedence over Host.
  std::string host = lastListEntry(r, "X-Forwarded-Host");
  if (host.empty()) host = std::string(r.header("Host"));
  host = hostAuthority(host);
  return origin.empty() || host.empty() || origin != host;
}

awaitable<bool> admitBody(Server& s, http::Request& r, http::ResponseWriter& w) {
  CurrentSession cur = co_await current(s, r);
  if (cur.session) co_return true;
  co_await writeError(w, 401, "Please sign in.");
  co_return false;
}

http::Handler requireSession(Server& s, SessionHandler h, Access access) {
  // The Server is captured by reference and must outlive the returned handler; the session handler
  // and access level are captured by value.
  return [&s, h = std::move(h), access](http::Request& r, http::ResponseWriter& w) {
    return guarded(s, h, access, r, w);
  };
}

http::Handler refuseOtherSite(http::Handler h) {
  return [h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    return sameSiteOnly(h, r, w);
  };
}

std::string clientIP(const http::Request& r) {
  // Lookup order: last X-Forwarded-For entry, then X-Real-IP, then the connection's peer address.
  std::string ip = lastListEntry(r, "X-Forwarded-For");
  if (!ip.empty()) return ip;
  ip = std::string(wm::trim(r.header("X-Real-IP")));
  if (!ip.empty()) return ip;
  return r.remoteIP();
}

// ---- cookies ----------------------------------------------------------------

std::string sessionCookie(const std::string& token, bool remember) {
  // Without remember there is no Max-Age, so the cookie ends with the browser session; with it the
  // cookie lasts kRememberLifetime seconds.
  std::string c = std::string(kSessionCookie) + "=" + token + "; Path=/";
  if (remember) c += "; Max-Age=" + std::to_string(kRememberLifetime);
  c += "; HttpOnly; Secure; SameSite=Lax";
  return c;
}

std::string clearedSessionCookie() {
  // Same name and Path as sessionCookie, so the browser matches it; Max-Age=0 deletes it.
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure";
}

}  // namespace wm::webmail
