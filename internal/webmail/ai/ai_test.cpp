// Provider settings and calls: the stored record (sealed key, trimmed, an
// unreadable file is no empty record), the base URL rules, and calls in both
// dialects against a scripted provider on loopback over verified TLS (the
// address guard lets exactly that address through), with every request it
// received checked: prompts, model, headers and body as sent.

#include "internal/webmail/ai/ai.hpp"
#include "internal/webmail/ai/provider_test.hpp"

#include "internal/base/log.hpp"
#include "internal/mail/temp_root.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace wm::webmail::ai {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr const char* kAnn = "ann@example.test";
// The secrets key used to seal and open apiKey in ai.json; 32 bytes long, like the other key in
// the sealing rows below.
const std::string kKey(32, 'k');

using testing::testOptions;

// Runs one callAI to the end on its own io_context. out starts as an error, so a coroutine that
// never assigns it still fails the test. The log sink is silenced only while io.run() does the
// work: co_spawn does not run the coroutine before that.
Result<std::string> run(const Target& t, std::string system, std::string user, CallOptions opt) {
  asio::io_context io;
  Result<std::string> out = makeError("not run");
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> { out = co_await callAI(t, std::move(system), std::move(user), std::move(opt)); },
      logUnhandled);
  log::setSinkForTest([](std::string_view) {});
  io.run();
  log::setSinkForTest({});
  return out;
}

// A Target for the mailbox owner's own settings (host false), so the owner endpoint rules apply.
// The arguments come as provider, base, key, model, but aiConfig's members are ordered provider,
// key, model, baseURL.
Target owner(std::string provider, std::string base, std::string key = "sk-test", std::string model = "m-1") {
  return Target{aiConfig{std::move(provider), std::move(key), std::move(model), std::move(base)}, false};
}

// Each test gets a fresh temporary root and a scripted provider in it. provider.base(what) gives a
// URL whose path begins with /what/v1, as the recorded paths show, and each what picks one
// scripted behaviour.
struct ProviderFixture : ::testing::Test {
  mail::testing::TempRoot root{"ai"};
  testing::Provider provider{root.root};
};

// With no base URL, an unknown provider key resolves to "" and is not configured. A known key
// resolves to its default. An empty key or model is never configured, even when the base URL
// resolves.
TEST(AIConfig, BaseURLConfiguredAndCleaning) {
  struct Row {
    aiConfig c;
    std::string base;
    bool configured;
  } rows[] = {
      {{"openai", "k", "gpt", ""}, "https://api.openai.com/v1", true},
      {{"groq", "k", "m", ""}, "https://api.groq.com/openai/v1", true},
      {{"openrouter", "k", "m", ""}, "https://openrouter.ai/api/v1", true},
      {{"anthropic", "k", "m", " https://x.test/v1/// "}, "https://x.test/v1", true},
      {{"mine", "k", "m", ""}, "", false},  // unknown key without a base URL
      {{"mine", "k", "m", "https://my.test"}, "https://my.test", true},
      {{"openai", "", "gpt", ""}, "https://api.openai.com/v1", false},
      {{"openai", "k", "", ""}, "https://api.openai.com/v1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.c.provider + " " + r.c.baseURL);
    EXPECT_EQ(baseURL(r.c), r.base);
    EXPECT_EQ(configured(r.c), r.configured);
  }

  // cleanSettings only trims white space from the base URL. Here the trailing "/" stays, and
  // baseURL() strips it when the URL is used.
  aiConfig c = cleanSettings({"  OpenAI\t", " sk-abc\n", "  gpt  ", " https://x.test/ "});
  EXPECT_EQ(c.provider, "openai");
  EXPECT_EQ(c.apiKey, "sk-abc") << "a pasted newline is not part of the key";
  EXPECT_EQ(c.model, "gpt");
  EXPECT_EQ(c.baseURL, "https://x.test/");
  // Example of the cuts: 79 'm' plus "é" (2 bytes) is 81 bytes. A cut at 80 would split the é, so
  // the cut falls back to 79. The provider goes from 30 to 20 bytes and the base URL from 250 to
  // 200.
  c = cleanSettings({std::string(30, 'p'), "k", std::string(79, 'm') + "\u00e9", std::string(250, 'u')});
  EXPECT_EQ(c.provider.size(), 20u);
  EXPECT_EQ(c.model, std::string(79, 'm')) << "cut to 80 bytes without splitting a character";
  EXPECT_EQ(c.baseURL.size(), 200u);
  // A provider of only white space trims to empty, so the key, model and base URL are cleared too.
  const aiConfig cleared = cleanSettings({"  ", "k", "m", "https://x.test"});
  EXPECT_TRUE(cleared.apiKey.empty() && cleared.model.empty() && cleared.baseURL.empty());
}

TEST(AIConfig, KeyIsSealedAndOldOrBrokenValuesRead) {
  mail::testing::TempRoot root("ai");
  root.addMailbox(kAnn);
  // No ai.json yet: success with an empty provider, not an error.
  auto missing = loadAIConfig(*root.mail, kKey, kAnn);
  ASSERT_TRUE(missing) << "a missing file is an empty record";
  EXPECT_TRUE(missing->provider.empty());

  ASSERT_TRUE(saveAIConfig(*root.mail, kKey, kAnn, {"openai", "sk-secret-1", "gpt", ""}));
  const std::string file = readUserFile(*root.mail, kAnn, kAIFile).value();
  // The plain key must not appear anywhere in the file text; only the sealed "enc:v1:" form is
  // stored.
  EXPECT_EQ(file.find("sk-secret-1"), std::string::npos) << file;
  auto stored = bj::parse(file).as_object();
  EXPECT_TRUE(std::string(stored.at("apiKey").as_string()).starts_with("enc:v1:")) << file;
  EXPECT_EQ(stored.at("provider").as_string(), "openai");
  EXPECT_NE(file.find("\n  \"model\": \"gpt\""), std::string::npos) << "two-space indentation: " << file;
  EXPECT_EQ(loadAIConfig(*root.mail, kKey, kAnn)->apiKey, "sk-secret-1");

  // These rows write ai.json directly, without saveAIConfig. An unsealed value reads back
  // unchanged. A value sealed with other inputs, or a malformed enc:v1 value, reads as an empty
  // key while the other members still load.
  struct Row {
    std::string apiKey, want;
  } rows[] = {
      {"sk-plain-old", "sk-plain-old"},                     // written before keys were sealed
      {crypto::sealSecret(std::string(32, 'x'), "other").value(), ""},  // another server's key
      {"enc:v1:garbage", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.apiKey);
    bj::object o{{"provider", "openai"}, {"apiKey", r.apiKey}, {"model", "gpt"}, {"baseURL", ""}};
    ASSERT_TRUE(writeUserFile(*root.mail, kAnn, kAIFile, bj::serialize(o)));
    // Silenced because a key that cannot be opened is logged.
    log::setSinkForTest([](std::string_view) {});
    auto c = loadAIConfig(*root.mail, kKey, kAnn);
    log::setSinkForTest({});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->apiKey, r.want);
    EXPECT_EQ(c->model, "gpt");
  }

  // A file that cannot be read or decoded is an error, not an empty record.
  ASSERT_TRUE(writeUserFile(*root.mail, kAnn, kAIFile, "{not json"));
  EXPECT_FALSE(loadAIConfig(*root.mail, kKey, kAnn));
  // Replacing ai.json with a directory makes the read fail rather than find no file. That must be
  // an error, not an empty record.
  const std::string path = webmailDir(root.mailbox(kAnn)) + "/" + kAIFile;
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  log::setSinkForTest([](std::string_view) {});
  EXPECT_FALSE(loadAIConfig(*root.mail, kKey, kAnn));
  log::setSinkForTest({});
}

// 401 and 403 add the API key hint, and 404 adds the model and base URL hint. An error given as a
// plain string, or a body that is not JSON, gives the status alone. The message is trimmed, so "
// Invalid key " becomes "Invalid key", and it is cut to 300 bytes: 400 'z' give 300.
TEST(AIConfig, ProviderErrorTexts) {
  struct Row {
    int status;
    std::string body, want;
  } rows[] = {
      {401, R"({"error":{"message":"  Invalid key ","type":"auth"}})",
       "AI provider error 401: Invalid key \u2014 check your API key"},
      {403, R"({"error":{"message":"no","type":"x"}})", "AI provider error 403: no \u2014 check your API key"},
      {404, "", "AI provider error 404 \u2014 check the model name and API base URL"},
      {429, R"({"error":"rate limited"})", "AI provider error 429"},
      {500, "<html>", "AI provider error 500"},
      {400, R"({"error":{"message":")" + std::string(400, 'z') + R"("}})",
       "AI provider error 400: " + std::string(300, 'z')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(providerErr(r.status, r.body), r.want);
  }
}

// Both dialects: the exact request, and the answer trimmed.
TEST_F(ProviderFixture, BothDialectsSendExactRequests) {
  // The system prompt holds a newline and quotes to check JSON escaping. The user text is 24,000
  // 'a' plus "éTAIL", so the 24,000-byte cut ends right before é and the body carries exactly the
  // 24,000 'a'.
  const std::string system = "Be brief.\n\"Quoted\"";
  const std::string user = std::string(24000, 'a') + "\u00e9TAIL";
  // The base URL ends in "/" here, and the recorded path shows no doubled slash.
  auto chat = run(owner("openai", provider.base("ok") + "/"), system, user, testOptions(provider));
  ASSERT_TRUE(chat) << chat.error().text;
  EXPECT_EQ(*chat, "answer to m-1");
  auto messages = run(owner("anthropic", provider.base("ok")), system, "hello", testOptions(provider));
  ASSERT_TRUE(messages) << messages.error().text;
  EXPECT_EQ(*messages, "answer to m-1");

  // seen holds every request the provider received, in order: the chat call first, then the
  // messages call.
  auto seen = provider.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/ok/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer sk-test");
  EXPECT_FALSE(seen[0].headers.has("x-api-key"));
  // The chat dialect sends the system prompt as the first message and adds temperature 0.3. The
  // body is compared byte for byte, member order included.
  EXPECT_EQ(seen[0].body, "{\"max_tokens\":1024,\"messages\":[{\"content\":\"Be brief.\\n\\\"Quoted\\\"\",\"role\":"
                          "\"system\"},{\"content\":\"" +
                              std::string(24000, 'a') +
                              "\",\"role\":\"user\"}],\"model\":\"m-1\",\"temperature\":0.3}");

  // The messages dialect puts the system prompt in a top-level "system" member, sends no
  // temperature, and authenticates with x-api-key plus anthropic-version instead of Authorization.
  EXPECT_EQ(seen[1].path, "/ok/v1/messages");
  EXPECT_EQ(seen[1].headers.get("x-api-key"), "sk-test");
  EXPECT_EQ(seen[1].headers.get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen[1].headers.has("Authorization"));
  EXPECT_EQ(seen[1].body,
            "{\"max_tokens\":1024,\"messages\":[{\"content\":\"hello\",\"role\":\"user\"}],\"model\":\"m-1\","
            "\"system\":\"Be brief.\\n\\\"Quoted\\\"\"}");
}

// Each row names a scripted answer and the error text it must produce. A timeout of 1.5 s makes
// "slow" fail as unreachable within the test. A "blank" answer is a success with an empty text.
TEST_F(ProviderFixture, FailuresAndTheirTexts) {
  struct Row {
    std::string provider, what;
    std::string want;  // "" : success with an empty answer
    std::size_t requests;
  } rows[] = {
      {"openai", "unauth", "AI provider error 401: Invalid key \u2014 check your API key", 1},
      {"anthropic", "unauth", "AI provider error 401: Invalid key \u2014 check your API key", 1},
      {"openai", "missing", "AI provider error 404 \u2014 check the model name and API base URL", 1},
      {"openai", "empty", std::string(kUnexpected), 1},
      {"anthropic", "empty", std::string(kUnexpected), 1},
      {"openai", "nonjson", std::string(kUnexpected), 1},
      {"openai", "huge", std::string(kUnexpected), 1},
      {"openai", "blank", "", 1},
      {"anthropic", "blank", "", 1},
      {"openai", "slow", std::string(kUnreachable), 1},
      {"openai", "away", std::string(kRedirectAway), 1},
  };
  // The provider's request count is cumulative, so each row measures only its own requests.
  // Exactly one request per row means no failure is retried and a redirect away is never sent.
  std::size_t before = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.provider + " " + r.what);
    auto got = run(owner(r.provider, provider.base(r.what)), "sys", "user", testOptions(provider, 1500ms));
    if (r.want.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, r.want);
      // Every failure carries errc::unavailable, whatever its text.
      EXPECT_EQ(got.error().code, make_error_code(errc::unavailable));
    }
    EXPECT_EQ(provider.count() - before, r.requests);
    before = provider.count();
  }
}

// A redirect on the same origin is followed (with the key); one to another
// host, even on the same address and port, never receives a request.
TEST_F(ProviderFixture, RedirectsOnlyWithinTheOrigin) {
  // "same" redirects to /ok on the same origin, so two requests arrive. The second carries the
  // same key and the same body.
  auto same = run(owner("openai", provider.base("same")), "s", "u", testOptions(provider));
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(*same, "answer to m-1");
  auto away = run(owner("openai", provider.base("away")), "s", "u", testOptions(provider));
  ASSERT_FALSE(away);
  auto seen = provider.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/same/v1/chat/completions");
  EXPECT_EQ(seen[1].path, "/ok/v1/chat/completions");
  EXPECT_EQ(seen[1].headers.get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[2].path, "/away/v1/chat/completions");
  // The away target is named by localhost on the provider's port. No recorded request carries that
  // Host, so nothing was sent there.
  for (const auto& s : seen) EXPECT_NE(s.headers.get("Host"), "localhost:" + provider.port());
}

// Owner endpoints: https and public only, checked before anything is sent.
// The host's provider may be on loopback (the administrator chose it).
TEST_F(ProviderFixture, EndpointRules) {
  struct Row {
    Target t;
    bool testGuard;
    std::string want;
  } rows[] = {
      {owner("openai", "http://127.0.0.1:" + provider.port() + "/ok/v1"), true, std::string(kNotHTTPS)},
      {owner("openai", "ftp://x.test/v1"), true, std::string(kNotHTTPS)},
      {owner("openai", "not a url"), true, std::string(kNotHTTPS)},
      {owner("mine", ""), true, std::string(kNotHTTPS)},
      {owner("openai", provider.base("ok")), false, std::string(kNonPublic)},  // the real guard
      {owner("openai", "https://10.1.2.3/v1"), true, std::string(kNonPublic)},
      {owner("openai", "https://[::1]:" + provider.port() + "/ok/v1"), true, std::string(kNonPublic)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.t.cfg.baseURL);
    CallOptions o = r.testGuard ? testOptions(provider) : CallOptions{};
    // The test CA is trusted in every row, so certificate checks are never the reason for a
    // failure.
    o.extraCAFile = provider.certFile;
    auto got = run(r.t, "s", "u", o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, r.want);
  }
  // No row reached the provider: every rule is checked before a request is sent.
  EXPECT_EQ(provider.count(), 0u);

  // The host's provider on loopback with the server's own dialer: reached,
  // no Authorization without a key.
  Target host{aiConfig{"host", "", "local-7b", provider.base("ok")}, true};
  // Default options for a host target: the server's dialer with no address check, so the loopback
  // provider is reached. With an empty key, no Authorization header is sent.
  CallOptions o;
  o.extraCAFile = provider.certFile;
  auto got = run(host, "s", "u", o);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "answer to local-7b");
  auto seen = provider.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.has("Authorization"));
  EXPECT_EQ(seen[0].path, "/ok/v1/chat/completions");
}

// Calls with a pool: the host's provider keeps its connection for the next
// call; owner calls through a dialer of the caller's (as in these tests)
// are never pooled, each call has its own connection.
TEST_F(ProviderFixture, ConnectionsKeptForTheNextCall) {
  // accepted counts the provider's accepted connections. The host's provider serves three calls
  // over one connection from the pool. Owner calls through the test dialer open three connections
  // although a pool is given.
  struct Row {
    const char* name;
    Target t;
    CallOptions o;
    int accepted;
  } rows[] = {
      {"host provider", Target{aiConfig{"host", "", "local-7b", provider.base("ok")}, true}, CallOptions{}, 1},
      {"owner endpoint, the caller's dialer", owner("openai", provider.base("ok")), testOptions(provider), 3},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = provider.accepted();
    const std::size_t seenBefore = provider.count();
    asio::io_context io;
    row.o.extraCAFile = provider.certFile;
    // A fresh pool per row, so the second row cannot reuse the first row's connection.
    row.o.pool = std::make_shared<http::ConnectionPool>();
    std::vector<Result<std::string>> got;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < 3; ++i) got.push_back(co_await callAI(row.t, "s", "u", row.o));
        },
        logUnhandled);
    io.run();
    ASSERT_EQ(got.size(), 3u);
    for (auto& g : got) {
      ASSERT_TRUE(g) << g.error().text;
      EXPECT_EQ(*g, "answer to " + row.t.cfg.model);
    }
    EXPECT_EQ(provider.count() - seenBefore, 3u);
    EXPECT_EQ(provider.accepted() - before, row.accepted);
    row.o.pool.reset();  // before the io_context goes
  }
}

// An empty own provider falls back to the host's provider. A complete own setting wins and is
// marked as not host. An own provider that is set but has no key yields nothing at all.
TEST(AIConfig, ChoosingTheProvider) {
  const std::optional<Target> host = Target{aiConfig{"host", "", "local", "http://10.0.0.5:8000/v1"}, true};
  const aiConfig own{"openai", "k", "gpt", ""};
  const aiConfig incomplete{"openai", "", "gpt", ""};
  EXPECT_FALSE(chooseTarget(aiConfig{}, std::nullopt));
  EXPECT_EQ(chooseTarget(aiConfig{}, host)->cfg.model, "local");
  EXPECT_TRUE(chooseTarget(aiConfig{}, host)->host);
  EXPECT_EQ(chooseTarget(own, host)->cfg.model, "gpt");
  EXPECT_FALSE(chooseTarget(own, host)->host);
  EXPECT_FALSE(chooseTarget(incomplete, host)) << "an owner's own set-up, incomplete, is not replaced by the host's";
}

}  // namespace
}  // namespace wm::webmail::ai
