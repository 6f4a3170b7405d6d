// The assistant's routes in process: /api/ai/config (switched off, saving,
// keeping and hiding the key, an unreadable record at a save), the feature
// guard (not set up, other sites, GET), the per-mailbox call slots, and a
// summary whose mail comes from a scripted IMAP peer: the session's IMAP
// lock is free while the provider is being called.

#include "internal/webmail/ai/routes.hpp"
#include "internal/webmail/ai/assist.hpp"
#include "internal/webmail/ai/provider_test.hpp"

#include "internal/base/log.hpp"
#include "internal/mail/temp_root.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/signed_in_test.hpp"
#include "internal/webmail/session/token.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/http/recorder.hpp"
#include "platform/imap/fake_server_test.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace wm::webmail::ai {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

// The one signed-in mailbox every test uses.
constexpr const char* kMailbox = "a@example.test";

// Builds a server on a temporary root with a written config, an Assistant without an indexer whose
// calls trust the test provider, a fake IMAP peer, and a signed-in session stored under a token.
struct Harness {
  // provider is built from root.root, which works because root is declared, and so constructed,
  // before provider.
  explicit Harness(bool enabled = true, std::chrono::milliseconds timeout = 20s) : provider(root.root) {
    fs::create_directories(root.root + "/etc");
    std::ofstream(root.root + "/etc/config.toml")
        << "[webmail]\n  ai_enabled = " << (enabled ? "true" : "false") << "\n[mail]\n  policy_defaults_set = true\n";
    auto cfg = config::Load(root.root);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().text);
    srv = std::make_unique<Server>(std::make_shared<const config::Config>(std::move(*cfg)), root.store);
    srv->secretsKey = std::string(32, 's');
    EXPECT_TRUE(srv->mail.Save(root.mailbox(kMailbox)));
    // With no indexer, ask would always answer as while indexing.
    assistant = std::make_unique<Assistant>(*srv, nullptr, testing::testOptions(provider, timeout));
    registerAIRoutes(srv->mux, *assistant);
    srv->imap.port = fake.port();
    srv->imap.tlsServerName = "mail.example.test";
    srv->imap.masterSecret = "secret";
    srv->imap.deadlines.connect = srv->imap.deadlines.login = srv->imap.deadlines.command = 20s;
    // A token valid for an hour, enough for any test.
    token = signSession(srv->sessSecret, kMailbox, 0, std::time(nullptr) + 3600);
    // The session runs on io's executor, so its IMAP work advances only while the test pumps io.
    session = std::make_shared<Session>(io.get_executor(), srv->imap, kMailbox, true);
    srv->sessions.put(token, session);
  }

  // Stores the mailbox's own settings pointing at one scripted behaviour; the model "m-1" is what
  // comes back in "answer to m-1".
  void setOwn(const std::string& what) {
    ASSERT_TRUE(saveAIConfig(srv->mail, srv->secretsKey, kMailbox, {"openai", "sk-1", "m-1", provider.base(what)}));
  }

  http::Request request(const std::string& method, const std::string& path, const std::string& body = {}) {
    return signedInRequest(method, path, token, body);
  }

  struct Pending {
    http::Request r;
    http::ResponseRecorder w;
    bool done = false;
  };
  // done is set by the completion handler whatever the outcome; the shared_ptr keeps the request
  // and the recorder alive while the served coroutine uses them.
  std::shared_ptr<Pending> spawn(http::Request r) {
    auto p = std::make_shared<Pending>();
    p->r = std::move(r);
    asio::co_spawn(io, srv->mux.serve(p->r, p->w), [p](std::exception_ptr) { p->done = true; });
    return p;
  }
  // Runs the io_context until pred holds (each step waits for an event).
  template <class Pred>
  bool runUntil(Pred pred) {
    // An upper bound, so a hung request fails the test instead of blocking it.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      // io stops once it has no work left, and a stopped io_context runs nothing until it is
      // restarted.
      if (io.stopped()) io.restart();  // out of work between requests
      io.run_one_for(50ms);
    }
    return pred();
  }
  http::ResponseRecorder call(http::Request r) {
    auto p = spawn(std::move(r));
    EXPECT_TRUE(runUntil([&] { return p->done; })) << p->r.path << " did not finish";
    return p->w;
  }
  // Builds a signed-in request and runs it to completion.
  http::ResponseRecorder call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return call(request(method, path, body));
  }

  mail::testing::TempRoot root{"ai-routes"};
  testing::Provider provider;
  asio::io_context io;
  imap::testing::FakeServer fake{io};
  std::unique_ptr<Server> srv;
  std::unique_ptr<Assistant> assistant;
  std::string token;
  SessionPtr session;
};

// The error body as the server writes it: the JSON object followed by a newline.
std::string errorBody(std::string_view text) { return bj::serialize(bj::object{{"error", text}}) + "\n"; }

// With the feature turned off, both reading and saving the settings are refused.
TEST(AIRoutes, ConfigSwitchedOff) {
  Harness h(false);
  for (const char* method : {"GET", "PUT"}) {
    auto w = h.call(method, "/api/ai/config", R"({"provider":"openai"})");
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body, errorBody(kTurnedOff));
  }
  // Even with complete own settings, a feature is refused with kNotReady, because ready checks the
  // host switch first; the provider is never contacted.
  h.setOwn("ok");
  auto w = h.call("POST", "/api/ai/rewrite", R"({"text":"hi"})");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body, errorBody(kNotReady));
  EXPECT_EQ(h.provider.count(), 0u);
}

TEST(AIRoutes, ConfigSavesKeepsAndHidesTheKey) {
  Harness h;
  // The sent values are normalised: provider lowercased, key and model trimmed, baseURL kept as
  // sent.
  auto put = h.call("PUT", "/api/ai/config", R"({"provider":"Anthropic","apiKey":" sk-9\n","model":" claude ","baseURL":"https://x.test/v1/"})");
  EXPECT_EQ(put.code(), 200);
  EXPECT_EQ(put.body,
            "{\"provider\":\"anthropic\",\"model\":\"claude\",\"baseURL\":\"https://x.test/v1/\",\"hasKey\":true,"
            "\"configured\":true,\"hostProvider\":false}\n");
  EXPECT_EQ(loadAIConfig(h.srv->mail, h.srv->secretsKey, kMailbox)->apiKey, "sk-9");

  // A blank key with a named provider keeps the stored key, and no answer ever contains the key.
  auto keep = h.call("PUT", "/api/ai/config", R"({"provider":"anthropic","apiKey":"  ","model":"other"})");
  EXPECT_EQ(keep.code(), 200);
  EXPECT_NE(keep.body.find("\"hasKey\":true"), std::string::npos) << keep.body;
  EXPECT_EQ(keep.body.find("sk-9"), std::string::npos);
  EXPECT_EQ(loadAIConfig(h.srv->mail, h.srv->secretsKey, kMailbox)->apiKey, "sk-9");

  auto get = h.call("GET", "/api/ai/config");
  EXPECT_EQ(get.code(), 200);
  EXPECT_EQ(get.body.find("apiKey"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find("\"model\":\"other\""), std::string::npos) << get.body;

  // The same request marked as coming from another site is refused.
  auto other = h.request("GET", "/api/ai/config");
  other.headers.set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(h.call(other).code(), 403);

  // An empty provider clears the settings, the sent key and model included.
  auto clear = h.call("PUT", "/api/ai/config", R"({"provider":"","apiKey":"x","model":"m"})");
  EXPECT_EQ(clear.body,
            "{\"provider\":\"\",\"model\":\"\",\"baseURL\":\"\",\"hasKey\":false,\"configured\":false,"
            "\"hostProvider\":false}\n");
}

// Keeping the key needs the stored record: one that cannot be read fails the
// save instead of storing an empty key.
TEST(AIRoutes, UnreadableRecordFailsASaveThatKeepsTheKey) {
  Harness h;
  // A directory in the file's place: it exists but cannot be read as a file.
  const std::string path = webmailDir(h.root.mailbox(kMailbox)) + "/" + kAIFile;
  // A directory in the file's place exists but cannot be read as a file.
  fs::create_directories(path);
  // The expected failures log; the sink is muted around them.
  log::setSinkForTest([](std::string_view) {});
  auto w = h.call("PUT", "/api/ai/config", R"({"provider":"openai","apiKey":"","model":"m-2"})");
  log::setSinkForTest({});
  EXPECT_EQ(w.code(), 502);
  EXPECT_TRUE(fs::is_directory(path)) << "nothing was written";
  // With a key sent, nothing needs the stored record: the save goes ahead
  // and fails only at the write (a directory is in the way).
  log::setSinkForTest([](std::string_view) {});
  EXPECT_EQ(h.call("PUT", "/api/ai/config", R"({"provider":"openai","apiKey":"k","model":"m-2"})").code(), 502);
  log::setSinkForTest({});
  fs::remove(path);
  // With the directory gone the record is simply missing, which loads as empty, so a blank key
  // saves fine.
  EXPECT_EQ(h.call("PUT", "/api/ai/config", R"({"provider":"openai","apiKey":"","model":"m-2"})").code(), 200)
      << "a missing record is an empty one";
}

// The guard's refusals and the request checks all end before any provider call.
TEST(AIRoutes, FeatureGuard) {
  Harness h;
  // Not set up, and no host provider.
  auto w = h.call("POST", "/api/ai/rewrite", R"({"text":"hi"})");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body, errorBody(kNotReady));
  h.setOwn("ok");
  // Features take POST only.
  EXPECT_EQ(h.call("GET", "/api/ai/rewrite").code(), 405);
  auto other = h.request("POST", "/api/ai/rewrite", R"({"text":"hi"})");
  other.headers.set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(h.call(other).code(), 403);
  struct Row {
    std::string path, body;
    int status;
  } rows[] = {
      {"/api/ai/rewrite", R"({"text":" \n "})", 400},
      {"/api/ai/rewrite", R"({"text":")" + std::string(24001, 'x') + R"("})", 400},
      {"/api/ai/summarize", R"({"folder":"INBOX","uid":0})", 400},
      {"/api/ai/tasks", R"({"folder":"INBOX","uid":"7"})", 400},
      {"/api/ai/reply", R"({"folder":"INBOX"})", 400},
      {"/api/ai/ask", R"({"question":"  "})", 400},
  };
  // Each row is refused with 400 by the handler's own checks; the count after the loop confirms
  // that none reached the provider.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + r.body.substr(0, 40));
    EXPECT_EQ(h.call("POST", r.path, r.body).code(), r.status);
  }
  EXPECT_EQ(h.provider.count(), 0u);

  auto ok = h.call("POST", "/api/ai/rewrite", R"({"text":" make this good ","mode":"shorter"})");
  EXPECT_EQ(ok.code(), 200);
  // The provider's " answer to m-1 \n" comes back trimmed.
  EXPECT_EQ(ok.body, "{\"text\":\"answer to m-1\"}\n");
  auto seen = h.provider.seen();
  ASSERT_EQ(seen.size(), 1u);
  auto sent = bj::parse(seen[0].body).as_object();
  // Own settings name "openai", so the request is in that dialect: messages[0] carries the system
  // prompt and messages[1] the user text.
  EXPECT_EQ(sent.at("messages").as_array()[0].at("content").as_string(), std::string(kRewritePrompt));
  EXPECT_EQ(sent.at("messages").as_array()[1].at("content").as_string(),
            "Make it shorter and tighter:\n\n make this good ");
}

// At most two provider calls of one mailbox at once; the third is refused
// while they run and accepted once they ended.
TEST(AIRoutes, TwoCallsPerMailbox) {
  // A short deadline, so the calls to the slow provider end within the test.
  Harness h(true, 1500ms);
  h.setOwn("slow");
  auto a = h.spawn(h.request("POST", "/api/ai/rewrite", R"({"text":"one"})"));
  auto b = h.spawn(h.request("POST", "/api/ai/rewrite", R"({"text":"two"})"));
  // Once the provider has recorded both requests, both handlers hold their slots.
  ASSERT_TRUE(h.runUntil([&] { return h.provider.count() == 2; }));
  // The third is refused before it reaches the provider, so the count stays at 2.
  auto third = h.call("POST", "/api/ai/rewrite", R"({"text":"three"})");
  EXPECT_EQ(third.code(), 429);
  EXPECT_EQ(third.body, errorBody(kTooMany));
  log::setSinkForTest([](std::string_view) {});
  ASSERT_TRUE(h.runUntil([&] { return a->done && b->done; }));
  log::setSinkForTest({});
  EXPECT_EQ(a->w.code(), 502);
  // The slow provider never answers, so the deadline ends the call, which is reported as
  // kUnreachable.
  EXPECT_EQ(a->w.body, errorBody(kUnreachable));
  h.setOwn("ok");
  // Both slots are free again, so a new call is accepted; the count is 3, because the refused
  // third request never reached the provider.
  EXPECT_EQ(h.call("POST", "/api/ai/rewrite", R"({"text":"four"})").code(), 200);
  EXPECT_EQ(h.provider.count(), 3u);
}

// What the server announces after the master login.
constexpr const char* kCapsAfterLogin = "IMAP4rev1 IDLE MOVE UIDPLUS";

// An untagged FETCH carrying the message as an IMAP literal, whose {n} is its byte count, followed
// by the tagged OK.
std::string fetchAnswer(int seq, std::uint32_t uid, const std::string& raw, const std::string& tag) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(raw.size()) + "}\r\n" + raw + ")\r\n" + tag + " OK done\r\n";
}

// The mail is fetched under the session's lock, which is free again while
// the provider works on it; the provider sees the message as text.
TEST(AIRoutes, SummaryReleasesTheSessionLockBeforeTheCall) {
  Harness h(true, 1500ms);
  const std::string raw =
      "From: Ann <ann@example.test>\r\nSubject: Plans\r\nContent-Type: text/html\r\n\r\n"
      "<style>p{}</style><p>See   you</p><SCRIPT>x()</SCRIPT> soon\r\n";
  masterLogin(h.fake, kCapsAfterLogin);
  // The second request finds INBOX already selected, so the script expects a NOOP instead of a new
  // SELECT before the second fetch.
  h.fake.expect("A4 SELECT INBOX")
      .expect("A5 UID FETCH 9 (UID BODY.PEEK[])")
      .send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA4 OK [READ-WRITE] done\r\n" + fetchAnswer(1, 9, raw, "A5"))
      .expect("A6 NOOP")
      .expect("A7 UID FETCH 9 (UID BODY.PEEK[])")
      .send("A6 OK done\r\n" + fetchAnswer(1, 9, raw, "A7"));
  h.fake.start();

  h.setOwn("ok");
  auto ok = h.call("POST", "/api/ai/summarize", R"({"folder":"INBOX","uid":9})");
  EXPECT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"text\":\"answer to m-1\"}\n");
  ASSERT_EQ(h.provider.count(), 1u);
  auto sent = bj::parse(h.provider.seen()[0].body).as_object();
  EXPECT_EQ(sent.at("messages").as_array()[1].at("content").as_string(),
            "From: ann@example.test\nSubject: Plans\n\nSee you soon");

  h.setOwn("slow");
  auto slow = h.spawn(h.request("POST", "/api/ai/tasks", R"({"folder":"INBOX","uid":9})"));
  ASSERT_TRUE(h.runUntil([&] { return h.provider.count() == 2; }));
  // tryLock succeeds only when nobody holds the session's lock, which shows that it was released
  // before the provider call.
  AsyncMutex::Guard g;
  EXPECT_TRUE(h.session->mu.tryLock(g)) << "the IMAP lock is free during the provider call";
  g.unlock();
  log::setSinkForTest([](std::string_view) {});
  ASSERT_TRUE(h.runUntil([&] { return slow->done; }));
  log::setSinkForTest({});
  EXPECT_EQ(slow->w.code(), 502);
  // The fake IMAP peer saw exactly the scripted commands, in order.
  EXPECT_TRUE(h.fake.mismatches.empty()) << ::testing::PrintToString(h.fake.mismatches);
}

}  // namespace
}  // namespace wm::webmail::ai
