/*
 * Tests the network-free push store: loadVAPID creating, keeping and replacing the key file;
 * checkSub accepting only deliverable subscriptions; upsertSub and removeSub with their limit and
 * a push.json round trip; vapidAudience; and the UTF-8 cut and payload. Each VAPID case runs in
 * its own TempDir, made with mkdtemp and removed with its contents when it goes out of scope.
 * goodSub supplies a valid subscription that table cases alter one field at a time.
 */
#include "internal/webmail/push/store.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wm-push-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission and special bits, so the result compares directly with 0600 or 0700.
  return st.st_mode & 07777;
}

TEST(Vapid, CreatedOnceThenKept) {
  TempDir d;
  // The etc directory does not exist yet, so this also checks that loadVAPID creates it with mode
  // 0700.
  const std::string path = d.path + "/etc/webmail-vapid.json";
  auto first = loadVAPID(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->publicKey.size(), 65u);
  EXPECT_EQ(webpush::publicKeyOf(first->privateKey).value(), first->publicKey);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(d.path + "/etc"), 0700u);
  auto stored = boost::json::parse(files::readFile(path).value()).as_object();
  EXPECT_EQ(stored.at("public").as_string(), crypto::base64UrlEncode(first->publicKey));
  EXPECT_EQ(stored.at("private").as_string(), crypto::base64UrlEncode(first->privateKey));
  auto again = loadVAPID(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey, first->publicKey);
  EXPECT_EQ(again->privateKey, first->privateKey);
}

TEST(Vapid, AnUnusableFileIsReplaced) {
  auto other = webpush::generateKeyPair().value();
  auto kp = webpush::generateKeyPair().value();
  auto pair = [](const std::string& pub, const std::string& priv) {
    return "{\"public\":\"" + crypto::base64UrlEncode(pub) + "\",\"private\":\"" + crypto::base64UrlEncode(priv) + "\"}";
  };
  // Each text fails readVAPID at a different step: not JSON, not an object, empty keys, a public
  // key of another pair, a 31-byte or zero private key, and a private key that is not base64url.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"public":"","private":""})",
      pair(kp.publicKey, other.privateKey),           // public is not private·G
      pair(kp.publicKey, kp.privateKey.substr(1)),    // 31-byte private key
      pair(kp.publicKey, std::string(32, '\0')),      // zero scalar
      "{\"public\":\"" + crypto::base64UrlEncode(kp.publicKey) + "\",\"private\":\"%%%\"}",
  };
  // loadVAPID logs each replacement; the sink is silenced for the loop and the unwritable case,
  // and restored after them.
  log::setSinkForTest([](std::string_view) {});
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempDir d;
    const std::string path = d.path + "/webmail-vapid.json";
    ASSERT_TRUE(files::atomicWrite(path, text));
    auto got = loadVAPID(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(webpush::publicKeyOf(got->privateKey).value(), got->publicKey);
    EXPECT_NE(files::readFile(path).value(), text) << "replaced on disk";
    // Loading again must return the replacement, which shows the newly written file passes
    // readVAPID itself.
    auto again = loadVAPID(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey, got->publicKey);
  }
  // A file that cannot be written: the pair serves this run.
  TempDir d;
  ASSERT_TRUE(files::atomicWrite(d.path + "/file", "x"));
  // The directory part of this path is a regular file, so makeDirs fails; loadVAPID must still
  // return a consistent pair rather than an error.
  auto got = loadVAPID(d.path + "/file/webmail-vapid.json");
  log::setSinkForTest({});
  ASSERT_TRUE(got);
  EXPECT_EQ(webpush::publicKeyOf(got->privateKey).value(), got->publicKey);
}

PushSub goodSub(std::string endpoint = "https://push.example.net/send/abc") {
  auto kp = webpush::generateKeyPair().value();
  // A fresh key pair per call gives each subscription its own p256dh, which lets the upsert test
  // tell the newer entry apart.
  return {std::move(endpoint), {crypto::base64UrlEncode(kp.publicKey), crypto::base64UrlEncode(std::string(16, 'a'))}};
}

TEST(PushSubs, OnlyUsableSubscriptionsPass) {
  struct Case {
    const char* what;
    std::function<void(PushSub&)> change;
    bool ok;
  };
  auto kp = webpush::generateKeyPair().value();
  const Case cases[] = {
      {"good", [](PushSub&) {}, true},
      {"padded base64url keys", [&](PushSub& s) { s.keys.auth = crypto::base64UrlEncodePadded(std::string(16, 'a')); }, true},
      {"port", [](PushSub& s) { s.endpoint = "https://push.example.net:8443/x"; }, true},
      {"http", [](PushSub& s) { s.endpoint = "http://push.example.net/x"; }, false},
      {"other scheme", [](PushSub& s) { s.endpoint = "ftp://push.example.net/x"; }, false},
      {"relative", [](PushSub& s) { s.endpoint = "/send/abc"; }, false},
      {"no host", [](PushSub& s) { s.endpoint = "https:///x"; }, false},
      {"user info", [](PushSub& s) { s.endpoint = "https://u:p@push.example.net/x"; }, false},
      {"spaces", [](PushSub& s) { s.endpoint = "https://push.example.net/a b"; }, false},
      {"longer than 2 KiB", [](PushSub& s) { s.endpoint = "https://push.example.net/" + std::string(2100, 'a'); }, false},
      {"empty", [](PushSub& s) { s.endpoint.clear(); }, false},
      {"key not a point", [&](PushSub& s) { std::string p = kp.publicKey; p[30] ^= 1; s.keys.p256dh = crypto::base64UrlEncode(p); }, false},
      {"key of 33 bytes", [&](PushSub& s) { s.keys.p256dh = crypto::base64UrlEncode(kp.publicKey.substr(0, 33)); }, false},
      {"auth of 15 bytes", [](PushSub& s) { s.keys.auth = crypto::base64UrlEncode(std::string(15, 'a')); }, false},
      {"auth not base64", [](PushSub& s) { s.keys.auth = "!!!!"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PushSub s = goodSub();
    c.change(s);
    // Each case changes one field of a valid subscription, so a refusal can only come from that
    // field.
    EXPECT_EQ(static_cast<bool>(checkSub(s)), c.ok);
  }
}

TEST(PushSubs, OneEntryPerEndpointAndAtMostTwenty) {
  std::vector<PushSub> subs;
  ASSERT_TRUE(upsertSub(subs, goodSub("https://a.example/1")));
  PushSub newer = goodSub("https://a.example/1");
  // Upserting the same endpoint again replaces it: one entry remains, carrying the second call's
  // key.
  ASSERT_TRUE(upsertSub(subs, newer));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].keys.p256dh, newer.keys.p256dh) << "the newer keys";
  for (int i = 2; i <= 20; ++i) ASSERT_TRUE(upsertSub(subs, goodSub("https://a.example/" + std::to_string(i))));
  // Endpoints 1 to 20 fill the list, so the 21st is refused with errc::conflict, while endpoint 7,
  // already present, is replaced and the size stays 20.
  auto over = upsertSub(subs, goodSub("https://a.example/21"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, errc::conflict);
  EXPECT_TRUE(upsertSub(subs, goodSub("https://a.example/7"))) << "a known endpoint is still replaced";
  EXPECT_EQ(subs.size(), 20u);

  auto round = parseSubs(encodeSubs(subs));
  ASSERT_EQ(round.size(), 20u);
  // Index 6 holds endpoint 7 because insertion order is kept from endpoint 1 at index 0.
  EXPECT_EQ(round[6].endpoint, "https://a.example/7");
  EXPECT_EQ(round[6].keys.auth, subs[6].keys.auth);
  subs[3].ver = 7;
  EXPECT_EQ(parseSubs(encodeSubs(subs))[3].ver, 7);
  // removeSub returns what remains: 19 after removing endpoint 7, and still 19 for an unknown
  // endpoint.
  EXPECT_EQ(removeSub(round, "https://a.example/7"), 19u);
  EXPECT_EQ(removeSub(round, "https://a.example/unknown"), 19u);
  EXPECT_TRUE(parseSubs("not json").empty());
  // Only the middle element survives: the empty endpoint and the bare number 3 are dropped, while
  // its short keys pass because parseSubs does not run checkSub.
  EXPECT_EQ(parseSubs(R"([{"endpoint":""},{"endpoint":"https://x.example/1","keys":{"p256dh":"a","auth":"b"}},3])").size(), 1u);
}

TEST(PushSubs, AudienceIsTheEndpointsOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://push.example.net/send/abc?x=1", "https://push.example.net"},
      {"https://Push.Example.NET:443/x", "https://push.example.net"},
      {"https://push.example.net:8443/x", "https://push.example.net:8443"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443"},
  };
  for (const auto& [endpoint, want] : cases) EXPECT_EQ(vapidAudience(endpoint).value(), want) << endpoint;
  EXPECT_FALSE(vapidAudience("not a url"));
}

TEST(PushPayload, CutAtCharacterBoundaries) {
  // "é" is 2 bytes, "€" 3, "😀" 4.
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"a€", 3, "a"},
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      {"", 0, ""},
  };
  // For "a😀b" with 4 bytes, index 4 is a continuation byte, so the cut steps back to the lead at
  // index 1 and keeps "a". With 5 bytes, index 5 is "b" and the emoji stays whole.
  for (const auto& c : cases) EXPECT_EQ(cutUTF8(c.text, c.max), c.want) << c.text << " " << c.max;

  std::string subject;
  for (int i = 0; i < 4000; ++i) subject += "€";  // 12,000 bytes
  std::string payload = pushPayload(subject, subject);
  EXPECT_LT(payload.size(), webpush::kMaxPlaintext);
  auto o = boost::json::parse(payload).as_object();
  EXPECT_EQ(o.begin()->key(), "body");
  // 200 bytes ends inside the 67th "€", so the title keeps 66 whole characters; likewise the
  // body's 1,000 becomes 999.
  EXPECT_EQ(o.at("title").as_string().size(), 198u);  // 66 whole characters
  EXPECT_EQ(o.at("body").as_string().size(), 999u);   // 333 whole characters
  EXPECT_EQ(pushPayload("Ann", "Hi <there>"), R"({"body":"Hi \u003cthere\u003e","title":"Ann"})");
}

}  // namespace
}  // namespace wm::webmail
