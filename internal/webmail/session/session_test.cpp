// The session guard, request classification, cookies and the two-factor
// record, on a server assembled over a temporary root (no IMAP server needed).

#include "internal/webmail/app/app.hpp"
#include "internal/webmail/session/session.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/twofa/pending_token.hpp"
#include "internal/twofa/recovery.hpp"
#include "internal/twofa/totp.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/session/token.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

http::Request request(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  r.remoteAddr = "127.0.0.1:50000";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// When Sec-Fetch-Site is present it decides alone: "same-origin" passes even with a foreign
// Origin. Otherwise the Origin's host is compared with X-Forwarded-Host, else Host. Case differs
// and :443 on https still match; another port or a "null" origin is refused.
TEST(FromOtherSite, BrowserMarksAndOrigins) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } rows[] = {
      {"no marks at all (tools, old clients)", {{"Host", "mail.example.test"}}, false},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.test"}}, false},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site sibling", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"matching origin", {{"Host", "mail.example.test"}, {"Origin", "https://mail.example.test"}}, false},
      {"origin with default port", {{"Host", "Mail.Example.test"}, {"Origin", "https://mail.example.test:443"}}, false},
      {"foreign origin", {{"Host", "mail.example.test"}, {"Origin", "https://evil.test"}}, true},
      {"null origin", {{"Host", "mail.example.test"}, {"Origin", "null"}}, true},
      {"other port", {{"Host", "mail.example.test"}, {"Origin", "https://mail.example.test:8443"}}, true},
      {"forwarded host wins",
       {{"Host", "127.0.0.1:8091"}, {"X-Forwarded-Host", "webmail.example.test"},
        {"Origin", "https://webmail.example.test"}},
       false},
      {"forwarded host differs",
       {{"Host", "webmail.example.test"}, {"X-Forwarded-Host", "127.0.0.1"},
        {"Origin", "https://webmail.example.test"}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Method and path play no part in the classification; only the headers vary between rows.
    EXPECT_EQ(fromOtherSite(request("POST", "/api/x", row.headers)), row.refused);
  }
}

// Repeated X-Forwarded-For headers act as one list, and its last entry is taken with surrounding
// spaces trimmed. An empty X-Forwarded-For falls through to X-Real-IP, and with neither header the
// peer address is used without its port.
TEST(ClientIP, LastForwardedEntryThenRealIPThenPeer) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } rows[] = {
      {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // A client may send its own X-Forwarded-For; the front server appends
      // the real address, so only the last entry counts.
      {{{"X-Forwarded-For", "1.1.1.1, 203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2,  203.0.113.10 "}}, "203.0.113.10"},
      {{{"X-Forwarded-For", ""}, {"X-Real-IP", " 198.51.100.1 "}}, "198.51.100.1"},
      {{{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{}, "127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(clientIP(request("POST", "/api/login", row.headers)), row.want);
  }
}

// 604800 seconds is 7 days, sent only with remember. Without it the cookie has no Max-Age and
// lasts as long as the browser session. The cleared cookie carries Max-Age=0 and no SameSite.
TEST(SessionCookie, Attributes) {
  EXPECT_EQ(sessionCookie("T", false), "webmail_session=T; Path=/; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(sessionCookie("T", true),
            "webmail_session=T; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(clearedSessionCookie(), "webmail_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

// Paths are matched whole: "/api/me/x" and "/api/logout-allx" share a prefix with allowed paths
// and are still refused, as is the bare "/api".
TEST(Allowed2FAPath, SetupPathsOnly) {
  for (const char* p : {"/api/2fa", "/api/2fa/begin", "/api/2fa/confirm", "/api/logout",
                        "/api/logout-all", "/api/me"})
    EXPECT_TRUE(allowed2FAPath(p)) << p;
  for (const char* p : {"/api/folders", "/api/messages", "/api/me/x", "/api/logout-allx", "/api"})
    EXPECT_FALSE(allowed2FAPath(p)) << p;
}

// ---- on a server ------------------------------------------------------------

template <class F>
void runCo(F f) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Assembles a real server over a fresh temporary root. Its config sets the given twofa mode, one
// mailbox record (ann) is saved, owned by the current user, and two guarded test routes are
// registered on the server's mux, one read and one change, both counting their runs.
struct Harness {
  explicit Harness(const std::string& twofaMode = "enabled") {
    // mkdtemp rewrites the XXXXXX in the buffer itself, so the string's mutable data is passed and
    // the returned path becomes the root.
    std::string tmpl = (fs::temp_directory_path() / "wm-session-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    EXPECT_TRUE(files::makeDirs(root + "/etc", 0750));
    EXPECT_TRUE(files::atomicWrite(root + "/etc/config.toml",
                                   "[webmail]\ntwofa = \"" + twofaMode + "\"\n"));
    // The log is silenced only while the server is assembled, then given back its default sink.
    log::setSinkForTest([](std::string_view) {});
    auto cfg = config::Load(root);
    EXPECT_TRUE(cfg);
    auto s = New(std::make_shared<const config::Config>(std::move(*cfg)));
    EXPECT_TRUE(s) << s.error().text;
    app = std::move(*s);
    srv = app->server.get();
    log::setSinkForTest({});
    model::Mailbox mb;
    mb.address = kMailbox;
    mb.maildir = root + "/vmail/example.test/ann";
    mb.uid = ::geteuid();
    mb.gid = ::getegid();
    EXPECT_TRUE(srv->mail.Save(mb));
    srv->mux.handle("/api/test-read", requireSession(*srv, countingHandler));
    srv->mux.handle("/api/test-change", requireSession(*srv, countingHandler, Access::changes));
    // calls is static and shared by every Harness, so each new harness starts it from zero.
    calls = 0;
  }
  ~Harness() { fs::remove_all(root); }

  // Counts the times a request reaches the route. Tests compare the count before and after a
  // request to tell a guard refusal from a pass.
  static awaitable<void> countingHandler(Server&, http::Request&, http::ResponseWriter& w,
                                         Session& sess) {
    ++calls;
    boost::json::object o;
    o.emplace("mailbox", sess.Mailbox);
    co_await writeJSON(w, 200, std::move(o));
  }

  // A token for the mailbox and a session stored under it.
  std::string signIn(std::int64_t version = 0) {
    // Signs a token for the given session version, valid for an hour, and puts a session under it
    // straight into the table, bypassing the sign-in routes. The session runs on the harness's
    // io_context.
    std::string token = signSession(srv->sessSecret, kMailbox, version, unixNow() + 3600);
    srv->sessions.put(token, std::make_shared<Session>(io.get_executor(), srv->imap, kMailbox, true));
    return token;
  }

  http::ResponseRecorder serve(http::Request r) { return serveBy(srv->mux, std::move(r)); }

  // Serves one request to completion on the harness's single io_context. run returns once no work
  // is left, and restart is needed before the next run can process anything. A coroutine exception
  // is rethrown here so the test fails on it.
  http::ResponseRecorder serveBy(const http::Mux& mux, http::Request r) {
    // One io_context for the whole test, as in the server: sessions made by
    // a request keep using its executor.
    http::ResponseRecorder w;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, mux.serve(r, w), [&](std::exception_ptr e) { failure = e; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return w;
  }

  static constexpr const char* kMailbox = "ann@example.test";
  static inline std::atomic<int> calls{0};
  boost::asio::io_context io;
  std::string root;
  std::unique_ptr<App> app;
  Server* srv = nullptr;
};

// Both a missing cookie and a cookie that fails verification get the same 401 body, and the
// counted handler never runs.
TEST(RequireSession, NoSessionAnswers401) {
  Harness h;
  auto w = h.serve(request("POST", "/api/test-read"));
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body, "{\"error\":\"Please sign in.\"}\n");
  auto bad = h.serve(request("POST", "/api/test-read", {{"Cookie", "webmail_session=forged.token"}}));
  EXPECT_EQ(bad.code(), 401);
  EXPECT_EQ(h.calls.load(), 0);
}

// The read route accepts a GET. The change route refuses GET and HEAD with 405 before any site
// check, and refuses other-site marks with 403. A POST from the own origin or with no marks at all
// passes.
TEST(RequireSession, StateChangesRefuseLinksAndOtherSites) {
  Harness h;
  const std::string cookie = "webmail_session=" + h.signIn();
  struct Row {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } rows[] = {
      {"read by link", "GET", "/api/test-read", {}, 200},
      {"change by link", "GET", "/api/test-change", {}, 405},
      {"change by HEAD", "HEAD", "/api/test-change", {}, 405},
      {"cross-site form", "POST", "/api/test-change", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign origin", "POST", "/api/test-change",
       {{"Host", "mail.example.test"}, {"Origin", "https://evil.test"}}, 403},
      {"own origin", "POST", "/api/test-change",
       {{"Host", "mail.example.test"}, {"Origin", "https://mail.example.test"}}, 200},
      {"no marks", "POST", "/api/test-change", {}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto headers = row.headers;
    headers.emplace_back("Cookie", cookie);
    int before = h.calls.load();
    auto w = h.serve(request(row.method, row.path, headers));
    EXPECT_EQ(w.code(), row.status) << w.body;
    // A pass runs the handler exactly once; every refusal runs it zero times and still answers
    // with an "error" member.
    EXPECT_EQ(h.calls.load() - before, row.status == 200 ? 1 : 0);
    if (row.status != 200) EXPECT_NE(w.body.find("\"error\""), std::string::npos);
  }
}

// The token is signed but never stored, so every use goes through restoration. With an empty
// master secret it stays 401. With one, the restored session is flagged master and not client.
// Bumping the version to 1 does not affect the session already in the table; once it is removed,
// restoring the version-0 token is refused.
TEST(RequireSession, RestoresOnlyCurrentTokensAndOnlyWithAMasterSecret) {
  Harness h;
  const std::string token = signSession(h.srv->sessSecret, Harness::kMailbox, 0, unixNow() + 60);
  const auto req = [&] {
    return request("GET", "/api/test-read", {{"Cookie", "webmail_session=" + token}});
  };
  ASSERT_TRUE(h.srv->masterSecret.empty());
  EXPECT_EQ(h.serve(req()).code(), 401) << "no master secret: a lost session stays lost";

  h.srv->masterSecret = "m";
  auto w = h.serve(req());
  EXPECT_EQ(w.code(), 200) << w.body;
  EXPECT_EQ(h.srv->sessions.size(), 1u);
  auto restored = h.srv->sessions.get(token);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->master);
  EXPECT_FALSE(restored->client);

  ASSERT_EQ(bumpSessionVer(*h.srv, Harness::kMailbox).value(), 1);
  // Still in the table: the version is not compared.
  EXPECT_EQ(h.serve(req()).code(), 200);
  // remove is a coroutine, so it is spawned on the harness's io_context and run to completion;
  // restart lets the next serve run the context again.
  boost::asio::co_spawn(h.io, h.srv->sessions.remove(token), logUnhandled);
  h.io.run();
  h.io.restart();
  EXPECT_EQ(h.serve(req()).code(), 401) << "outdated version";
  EXPECT_EQ(sessionVer(*h.srv, Harness::kMailbox), 1);
}

// In required mode, a session without an active second factor gets 403 with mustSetup2FA on
// ordinary routes, while /api/me, the status and begin pass. After save2FA enables the record, the
// same cookie reaches the test route, so the guard reflects the record as it is when the request
// is served.
TEST(RequireSession, ForcedSetupAllowsOnlyTheSetupPaths) {
  Harness h("required");
  const std::string cookie = "webmail_session=" + h.signIn();
  auto w = h.serve(request("GET", "/api/test-read", {{"Cookie", cookie}}));
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body,
            "{\"error\":\"Two-factor authentication setup is required.\",\"mustSetup2FA\":true}\n");
  EXPECT_EQ(h.calls.load(), 0);

  auto me = h.serve(request("GET", "/api/me", {{"Cookie", cookie}}));
  EXPECT_EQ(me.code(), 200);
  EXPECT_NE(me.body.find("\"mustSetup2FA\":true"), std::string::npos) << me.body;
  auto status = h.serve(request("GET", "/api/2fa", {{"Cookie", cookie}}));
  EXPECT_EQ(status.code(), 200);
  EXPECT_EQ(status.body, "{\"allowed\":true,\"enabled\":false,\"required\":true}\n");
  auto begin = h.serve(request("POST", "/api/2fa/begin", {{"Cookie", cookie}}));
  EXPECT_EQ(begin.code(), 200) << begin.body;

  // Once active, everything passes.
  auto secret = twofa::GenerateSecret().value();
  ASSERT_TRUE(save2FA(*h.srv, Harness::kMailbox, true, secret, std::nullopt));
  EXPECT_EQ(h.serve(request("GET", "/api/test-read", {{"Cookie", cookie}})).code(), 200);
}

// The stored record must not contain the base32 secret and must carry an "enc:v1:" sealed value.
// The code lambda computes the TOTP of the current time step. A record written with a plain secret
// is still active and its codes verify.
TEST(TwoFARecord, SecretIsSealedAtRestAndLegacyPlainStillReads) {
  Harness h;
  auto secret = twofa::GenerateSecret().value();
  ASSERT_TRUE(save2FA(*h.srv, Harness::kMailbox, true, secret, std::nullopt));
  auto raw = readUserFile(h.srv->mail, Harness::kMailbox, "twofa.json").value();
  EXPECT_EQ(raw.find(secret), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"secret\":\"enc:v1:"), std::string::npos) << raw;
  auto code = [&](const std::string& s) {
    return twofa::totpCode(crypto::base32Decode(s).value(), twofa::timeStep(unixNow()));
  };
  EXPECT_TRUE(verify2FACode(*h.app->signIn, Harness::kMailbox, code(secret)));
  EXPECT_FALSE(verify2FACode(*h.app->signIn, Harness::kMailbox, "000000x"));

  // A record written before secrets were sealed.
  auto legacy = twofa::GenerateSecret().value();
  ASSERT_TRUE(writeUserFile(h.srv->mail, Harness::kMailbox, "twofa.json",
                            "{\"enabled\":true,\"secret\":\"" + legacy + "\",\"recovery\":null}"));
  EXPECT_EQ(twoFAActive(*h.srv, Harness::kMailbox), TwoFAState::active);
  EXPECT_TRUE(verify2FACode(*h.app->signIn, Harness::kMailbox, code(legacy)));
}

// Ten recovery codes are stored as hashes. One is used in an altered spelling, then reused in its
// original form. Eight threads then race one code: exactly one must win, and the record keeps 8 of
// the 10 hashes.
TEST(TwoFARecord, RecoveryCodeAcceptedOnceEvenUnderARace) {
  Harness h;
  auto codes = twofa::GenerateRecoveryCodes(10).value();
  std::vector<std::string> hashes;
  for (const auto& c : codes) hashes.push_back(twofa::HashRecoveryCode(c));
  ASSERT_TRUE(save2FA(*h.srv, Harness::kMailbox, true, twofa::GenerateSecret().value(), hashes));

  // Typed in capitals, with spaces, without its dash: the same code.
  std::string typed = "  ";
  for (char c : codes[0])
    if (c != '-') typed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With two leading spaces, position 5 puts the extra space after the code's third character.
  typed.insert(5, " ");
  EXPECT_TRUE(verify2FACode(*h.app->signIn, Harness::kMailbox, typed));
  // Refused because the first, altered spelling already consumed this code.
  EXPECT_FALSE(verify2FACode(*h.app->signIn, Harness::kMailbox, codes[0]));

  std::atomic<int> accepted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (verify2FACode(*h.app->signIn, Harness::kMailbox, codes[1])) ++accepted;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted.load(), 1);
  auto left = load2FA(*h.srv, Harness::kMailbox).value();
  ASSERT_TRUE(left.recovery);
  EXPECT_EQ(left.recovery->size(), 8u);
}

// A record that cannot be read is never "off": sign-in decisions see it as
// unreadable (and refuse), setup does not overwrite it.
TEST(TwoFARecord, UnreadableIsNeverInactive) {
  // Each row plants a different twofa.json in a fresh harness in required mode. Only a missing
  // file and "{}" count as inactive. An empty file, cut-off JSON, a directory and a symlink are
  // unreadable, the symlink even though its target is a valid record.
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> plant;  // in the per-mailbox directory
    TwoFAState want;
  } rows[] = {
      {"no file", [](const std::string&) {}, TwoFAState::inactive},
      {"an empty record", [](const std::string& d) { std::ofstream(d + "/twofa.json") << "{}"; },
       TwoFAState::inactive},
      {"an empty file", [](const std::string& d) { std::ofstream(d + "/twofa.json"); },
       TwoFAState::unreadable},
      {"damaged text",
       [](const std::string& d) { std::ofstream(d + "/twofa.json") << "{\"enabled\":true,\"sec"; },
       TwoFAState::unreadable},
      {"a directory", [](const std::string& d) { fs::create_directory(d + "/twofa.json"); },
       TwoFAState::unreadable},
      {"a link to a record",
       [](const std::string& d) {
         std::ofstream(d + "/elsewhere") << "{}";
         fs::create_symlink(d + "/elsewhere", d + "/twofa.json");
       },
       TwoFAState::unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h("required");
    // Writing settings.json first gives the per-mailbox directory that the plant functions write
    // into without creating it.
    ASSERT_TRUE(writeUserFile(h.srv->mail, Harness::kMailbox, "settings.json", "{}"));
    model::Mailbox mb = h.srv->mail.Get(Harness::kMailbox).value();
    row.plant(webmailDir(mb));
    std::vector<std::string> logged;
    log::setSinkForTest([&](std::string_view l) { logged.emplace_back(l); });
    EXPECT_EQ(twoFAActive(*h.srv, Harness::kMailbox), row.want);
    // load2FA fails for exactly the rows whose state is unreadable.
    EXPECT_EQ(load2FA(*h.srv, Harness::kMailbox).has_value(), row.want != TwoFAState::unreadable);

    // Setup must not replace what it cannot read (that would switch an
    // active second factor off).
    const std::string cookie = "webmail_session=" + h.signIn();
    auto begin = h.serve(request("POST", "/api/2fa/begin", {{"Cookie", cookie}}));
    // Begin answers 500 over an unreadable record and 200 otherwise. The test route stays 403 in
    // every row: begin alone never makes the factor active, and an unreadable record keeps forced
    // setup closed.
    EXPECT_EQ(begin.code(), row.want == TwoFAState::unreadable ? 500 : 200) << begin.body;
    // Forced setup keeps the mailbox's routes closed while the record is unreadable.
    EXPECT_EQ(h.serve(request("GET", "/api/test-read", {{"Cookie", cookie}})).code(), 403);
    log::setSinkForTest({});
    if (row.want == TwoFAState::unreadable) {
      EXPECT_FALSE(logged.empty()) << "an unreadable record is logged";
      EXPECT_EQ(twoFAActive(*h.srv, Harness::kMailbox), TwoFAState::unreadable)
          << "begin replaced the unreadable record";
    }
  }

  // The record of an address without a mailbox record cannot be read either.
  Harness h;
  log::setSinkForTest([](std::string_view) {});
  // An address with no mailbox record has no per-mailbox directory to read, so its state is
  // unreadable rather than inactive.
  EXPECT_EQ(twoFAActive(*h.srv, "ghost@example.test"), TwoFAState::unreadable);
  log::setSinkForTest({});
}

// A mailbox saved in mixed case comes back in its record's own spelling. An address with no record
// comes back exactly as typed.
TEST(SignInMailbox, TheRecordsOwnSpelling) {
  Harness h;
  model::Mailbox mb;
  mb.address = "Bob@Example.test";
  mb.maildir = h.root + "/vmail/example.test/bob";
  mb.uid = ::geteuid();
  mb.gid = ::getegid();
  ASSERT_TRUE(h.srv->mail.Save(mb));
  EXPECT_EQ(signInMailbox(*h.srv, "Bob@Example.test"), "Bob@Example.test");
  EXPECT_EQ(signInMailbox(*h.srv, Harness::kMailbox), Harness::kMailbox);
  EXPECT_EQ(signInMailbox(*h.srv, "ghost@example.test"), "ghost@example.test");
}

// ---- sign-in sequences through the route table ----------------------------

// The sign-in routes over the harness's server with a sign-in state of their
// own, whose limits run on a test clock.
struct SignInRoutes {
  // Gives the routes a SignIn of their own, whose limiters read the now member as their clock, and
  // registers them on a private mux. It also sets a master secret and enables a fresh TOTP secret
  // for ann. now is declared before in, so it is initialized before the limiters can read it.
  explicit SignInRoutes(Harness& harness)
      : h(harness), in(*harness.srv, [this] { return now; }) {
    registerSessionRoutes(mux, in);
    h.srv->masterSecret = "m";
    secret = twofa::GenerateSecret().value();
    EXPECT_TRUE(save2FA(*h.srv, Harness::kMailbox, true, secret, std::nullopt));
  }

  // For a wrong code, counts up from 100000 and returns the first six-digit string that
  // twofa::Verify refuses at the current time.
  std::string code(bool right) const {
    std::string c = twofa::totpCode(crypto::base32Decode(secret).value(), twofa::timeStep(unixNow()));
    if (right) return c;
    // A code no window of the last, current or next step accepts.
    for (int n = 0;; ++n) {
      std::string wrong = std::to_string(100000 + n);
      if (!twofa::Verify(secret, wrong, unixNow())) return wrong;
    }
  }

  // The second step with a pending token from a fresh password sign-in.
  http::ResponseRecorder second(const std::string& mailbox, const std::string& code,
                                const std::string& ip) {
    // The pending token is signed at the current time, so each call stands for a fresh password
    // sign-in. X-Real-IP sets the client address the limits count against.
    boost::json::object o;
    o["pending"] = twofa::signPending2FA(h.srv->sessSecret, mailbox, unixNow());
    o["code"] = code;
    auto r = request("POST", "/api/login/2fa", {{"X-Real-IP", ip}});
    r.body = boost::json::serialize(o);
    return h.serveBy(mux, std::move(r));
  }

  Harness& h;
  // Starts the test clock 1000 hours past the clock's zero point; tests move it forward by hand to
  // pass a lock-out.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  SignIn in;
  http::Mux mux;
  std::string secret;
};

// Code guesses against one mailbox: from a new address each time and with a
// new password sign-in each time, the sixth wrong code still locks the
// mailbox's code step; only a session actually issued clears the count.
TEST(SignInSequence, SecondFactorGuessesCountPerMailbox) {
  using namespace std::chrono_literals;
  Harness h;
  SignInRoutes s(h);
  struct Step {
    const char* name;
    bool rightCode;
    std::chrono::seconds wait;
    int status;
  } steps[] = {
      {"guess 1", false, 0s, 401}, {"guess 2", false, 0s, 401}, {"guess 3", false, 0s, 401},
      {"guess 4", false, 0s, 401}, {"guess 5", false, 0s, 401}, {"guess 6 locks", false, 0s, 401},
      {"even the right code waits", true, 0s, 429},
      {"after the lock", true, 3s, 200},
      {"the success cleared the count", false, 0s, 401},
  };
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Only the limiter clock moves; TOTP codes still follow unixNow, so the right code stays valid
    // after the wait.
    s.now += step.wait;
    auto w = s.second(Harness::kMailbox, s.code(step.rightCode), "192.0.2." + std::to_string(++i));
    EXPECT_EQ(w.code(), step.status) << w.body;
  }
  // The success reset the mailbox count, and the last wrong code added one, leaving 1.
  EXPECT_EQ(s.in.mailboxFail.loginFailCount(Harness::kMailbox), 1);
}

// An address guessing codes of a victim's mailbox between its own
// successful sign-ins keeps its count against the victim.
TEST(SignInSequence, OwnSuccessDoesNotResetGuessesAgainstAnother) {
  // The own mailbox uses the same TOTP secret, so s.code(true) is valid for it too. Each round
  // sends two wrong codes against ann, then a right code for the own mailbox, all from one
  // address. The third right code gets 429 because the address has reached 6 failures.
  Harness h;
  SignInRoutes s(h);
  const std::string own = "own@example.test";
  model::Mailbox mb;
  mb.address = own;
  mb.maildir = h.root + "/vmail/example.test/own";
  mb.uid = ::geteuid();
  mb.gid = ::getegid();
  ASSERT_TRUE(h.srv->mail.Save(mb));
  ASSERT_TRUE(save2FA(*h.srv, own, true, s.secret, std::nullopt));
  const std::string ip = "198.51.100.77";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(s.second(Harness::kMailbox, s.code(false), ip).code(), 401);
    EXPECT_EQ(s.second(own, s.code(true), ip).code(), round < 2 ? 200 : 429);
  }
  // The own mailbox's successes never cleared the address's count: 3 rounds of 2 failures leave 6.
  EXPECT_EQ(s.in.loginFail.loginFailCount(ip), 6);
}

// Concurrent code checks of one address: never more in flight than the
// failures left before the lock-out.
TEST(SignInSequence, ConcurrentGuessesWaitForEachOther) {
  Harness h;
  SignInRoutes s(h);
  const std::string ip = "203.0.113.200";
  // Five failures against the same address, here for an address with no mailbox record, which
  // still counts.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.second("x@example.test", s.code(false), ip).code(), 401);
  // A check taken and held open counts as in flight. Together with the 5 failures it reaches the 6
  // that lock out, so even a right code is refused with 429 while it is held.
  auto held = s.in.loginFail.begin(ip);  // a check still running
  ASSERT_TRUE(held);
  EXPECT_EQ(s.second(Harness::kMailbox, s.code(true), ip).code(), 429);
}

}  // namespace
}  // namespace wm::webmail
