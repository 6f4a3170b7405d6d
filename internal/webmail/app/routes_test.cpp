// The assembled server's routes against a scripted IMAP peer: a command past
// its deadline answers 504 and the next request works on a new connection;
// actions publish their mail events.

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/app/app.hpp"
#include "internal/webmail/session/signed_in_test.hpp"
#include "internal/webmail/session/token.hpp"
#include "platform/http/recorder.hpp"
#include "platform/imap/fake_server_test.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The signed-in mailbox; events published by actions carry it.
constexpr const char* kMailbox = "a@example.test";

// What the server announces after the master login.
constexpr const char* kCapsAfterLogin = "IMAP4rev1 IDLE MOVE UIDPLUS";

// Builds App on a temp root with logging muted, then points its IMAP client at the scripted peer
// with 20-second deadlines. It stores a signed-in session under a fresh token so every call passes
// the session check.
struct Harness {
  Harness() {
    std::string tmpl = (fs::temp_directory_path() / "wm-routes-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    log::setSinkForTest([](std::string_view) {});
    auto cfg = config::Load(root);
    EXPECT_TRUE(cfg);
    auto a = New(std::make_shared<const config::Config>(std::move(*cfg)));
    EXPECT_TRUE(a) << (a ? "" : a.error().text);
    app = std::move(*a);
    log::setSinkForTest({});
    Server& s = *app->server;
    s.imap.port = fake.port();
    s.imap.tlsServerName = "mail.example.test";
    s.imap.masterSecret = "secret";
    s.imap.deadlines.connect = s.imap.deadlines.login = s.imap.deadlines.command = 20s;
    // The token expires one hour from now.
    token = signSession(s.sessSecret, kMailbox, 0, std::time(nullptr) + 3600);
    s.sessions.put(token, std::make_shared<Session>(io.get_executor(), s.imap, kMailbox, true));
  }
  ~Harness() { fs::remove_all(root); }

  // One request through the route table, run on the harness's io_context
  // (where the scripted peer lives too).
  http::ResponseRecorder call(const std::string& method, const std::string& path,
                              const std::string& body = {}) {
    http::Request r = signedInRequest(method, path, token, body);
    http::ResponseRecorder w;
    bool done = false;
    asio::co_spawn(io, app->server->mux.serve(r, w), [&](std::exception_ptr) { done = true; });
    // run_one_for returns 0 when no handler ran within 30 seconds, which ends the loop even if the
    // route never finished.
    while (!done && io.run_one_for(30s)) {
    }
    EXPECT_TRUE(done) << path << " did not finish";
    return w;
  }

  std::string root;
  asio::io_context io;
  imap::testing::FakeServer fake{io};
  std::unique_ptr<App> app;
  std::string token;
};

TEST(Routes, ACommandPastItsDeadlineAnswers504AndTheNextRequestReconnects) {
  Harness h;
  // The same LIST is expected on both connections, each after its own master login.
  const std::string list = "A4 LIST \"\" \"*\"";  // no LIST-STATUS offered
  masterLogin(h.fake, kCapsAfterLogin);
  // The first connection gets the LIST, never answers it and expects the client to close the
  // connection.
  h.fake.expect(list).expectClose();  // never answered
  h.fake.nextConnection();
  masterLogin(h.fake, kCapsAfterLogin);
  h.fake.expect(list).send("* LIST (\\HasNoChildren) \".\" INBOX\r\nA4 OK done\r\n");
  h.fake.start();
  // Lowered after the script is set, so the first call times out after at least 200 ms. The
  // 10-second upper bound shows it did not wait out the 20-second deadline.
  h.app->server->imap.deadlines.command = 200ms;

  const auto t0 = std::chrono::steady_clock::now();
  auto first = h.call("GET", "/api/folders");
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(first.code(), 504);
  EXPECT_EQ(first.body, "{\"error\":\"IMAP command timed out\"}\n");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 10s);

  // Restored so the answered LIST on the second connection arrives well inside the deadline.
  h.app->server->imap.deadlines.command = 20s;
  auto second = h.call("GET", "/api/folders");
  EXPECT_EQ(second.code(), 200);
  EXPECT_NE(second.body.find("\"INBOX\""), std::string::npos) << second.body;
  EXPECT_TRUE(h.fake.mismatches.empty()) << ::testing::PrintToString(h.fake.mismatches);
}

TEST(Routes, ActionsPublishTheirMailEvents) {
  Harness h;
  masterLogin(h.fake, kCapsAfterLogin);
  // Script for one connection: SELECT, a flag STORE, NOOP, MOVE whose COPYUID 9 5 12 maps UID 5 to
  // 12 in Archive, NOOP, then a STORE the server refuses with NO.
  h.fake.expect("A4 SELECT INBOX")
      .send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA4 OK [READ-WRITE] done\r\n")
      .expect("A5 UID STORE 5 +FLAGS (\\Flagged)")
      .send("* 1 FETCH (UID 5 FLAGS (\\Flagged))\r\nA5 OK done\r\n")
      // The folder stays selected: later actions in it bring it up to date
      // with a NOOP instead of selecting it again.
      .expect("A6 NOOP")
      .send("A6 OK done\r\n")
      .expect("A7 UID MOVE 5 Archive")
      .send("* OK [COPYUID 9 5 12] moved\r\n* 1 EXPUNGE\r\nA7 OK done\r\n")
      .expect("A8 NOOP")
      .send("A8 OK done\r\n")
      .expect("A9 UID STORE 6 +FLAGS (\\Seen)")
      .send("A9 NO [CANNOT] refused\r\n");
  h.fake.start();

  std::vector<MailEvent> seen;
  // The subscriber runs on the harness executor and records each event in order.
  auto sub = h.app->server->events.subscribe(h.io.get_executor(), [&](MailEvent e) -> awaitable<void> {
    seen.push_back(std::move(e));
    co_return;
  });
  EXPECT_EQ(h.call("POST", "/api/flags", R"({"folder":"INBOX","uid":5,"flag":"flagged","add":true})").code(), 200);
  EXPECT_EQ(h.call("POST", "/api/move", R"({"folder":"INBOX","dest":"Archive","uid":5})").code(), 200);
  // A refused change is an error and tells nobody anything.
  EXPECT_EQ(h.call("POST", "/api/flags", R"({"folder":"INBOX","uid":6,"flag":"seen","add":true})").code(), 502);
  // Runs event deliveries still queued after the last call returned.
  h.io.poll();

  // Two events: the refused STORE on UID 6 publishes none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, MailEvent::Kind::flagsChanged);
  EXPECT_EQ(seen[0].mailbox, kMailbox);
  EXPECT_EQ(seen[0].folder, "INBOX");
  EXPECT_EQ(seen[0].uid, 5u);
  EXPECT_EQ(seen[0].flag, "\\Flagged");
  EXPECT_TRUE(seen[0].added);
  EXPECT_EQ(seen[1].kind, MailEvent::Kind::moved);
  EXPECT_EQ(seen[1].folder, "INBOX");
  EXPECT_EQ(seen[1].uid, 5u);
  EXPECT_EQ(seen[1].dest, "Archive");
  // destUID 12 is taken from the COPYUID answer to the MOVE.
  EXPECT_EQ(seen[1].destUID, 12u);
  EXPECT_TRUE(h.fake.mismatches.empty()) << ::testing::PrintToString(h.fake.mismatches);
}

// A body that does not decode never reaches the handler: 400 and no IMAP.
TEST(Routes, TypedRoutesRefuseUndecodableBodies) {
  Harness h;
  h.fake.start();
  // Empty, truncated JSON, a negative uid and a string uid each fail to decode.
  for (const char* body : {"", "{", R"({"folder":"INBOX","uid":-1})", R"({"uid":"x"})"}) {
    SCOPED_TRACE(body);
    auto w = h.call("POST", "/api/flags", body);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(w.body, "{\"error\":\"bad request\"}\n");
  }
  // Not even a login reached the peer, so decoding ends the request before any IMAP connection
  // opens.
  EXPECT_TRUE(h.fake.received.empty());
}

}  // namespace
}  // namespace wm::webmail
