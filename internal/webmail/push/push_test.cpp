// Deliveries of push messages to a push service on loopback over verified
// TLS (a throwaway certificate trusted as an extra anchor; loopback let
// through the address guard for the test server only): the request carries
// the VAPID token for the endpoint's origin and the encrypted payload, 404
// and 410 remove their subscriptions, other answers keep theirs, and an
// endpoint that is not https is never connected to.

#include "internal/webmail/push/push.hpp"
#include "internal/webmail/push/push_service_test.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"
#include "internal/mail/temp_root.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kAnn = "ann@example.test";
constexpr std::int64_t kNow = 1'800'000'000;

struct Device {
  webpush::KeyPair keys = webpush::generateKeyPair().value();
  std::string auth = std::string(16, '\x07');
  PushSub sub(std::string endpoint) const {
    return {std::move(endpoint), {crypto::base64UrlEncode(keys.publicKey), crypto::base64UrlEncode(auth)}};
  }
};

struct Fixture : mail::testing::TempRoot {
  Fixture() : TempRoot("push"), srv(std::make_unique<Server>(cfg, store)) {
    EXPECT_TRUE(srv->mail.Save(mailbox(kAnn)));
    service = std::make_unique<PushService>(root);
  }

  PushOptions options() {
    PushOptions o;
    o.client.extraCAFile = service->certFile;
    o.client.dial = [](std::string network, std::string address) {
      auto loopbackToo = [](const asio::ip::address& a) {
        return net::isPublicIP(a) || a == asio::ip::make_address("127.0.0.1");
      };
      return net::detail::dialChecked(std::move(network), std::move(address), loopbackToo, 2000ms);
    };
    o.now = [] { return kNow; };
    return o;
  }

  std::unique_ptr<Server> srv;
  std::unique_ptr<PushService> service;
};

TEST(PushDelivery, EncryptedSignedAndGoneEndpointsRemoved) {
  Fixture f;
  Device ok, gone, missing, failing, plain;
  std::vector<PushSub> subs = {ok.sub(f.service->url("/ok")), gone.sub(f.service->url("/gone")),
                               plain.sub("http://127.0.0.1:1/never"), missing.sub(f.service->url("/missing")),
                               failing.sub(f.service->url("/fail"))};
  ASSERT_TRUE(writeUserFile(f.srv->mail, kAnn, "push.json", encodeSubs(subs)));
  auto vapid = webpush::generateKeyPair().value();
  asio::io_context io;  // outlives the push's delivery slots and kept connections
  Push push(*f.srv, vapid, f.options());

  std::string subject;
  for (int i = 0; i < 3400; ++i) subject += "€";  // about 10 KB
  log::setSinkForTest([](std::string_view) {});
  asio::co_spawn(io, push.sendPush(kAnn, "Ann Example", subject), logUnhandled);
  io.run();
  log::setSinkForTest({});

  auto seen = f.service->seen();
  ASSERT_EQ(seen.size(), 4u) << "every https endpoint once, the http one never";
  const Device* devices[] = {&ok, &gone, &missing, &failing};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].path);
    const auto& r = seen[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.get("TTL"), "86400");
    EXPECT_EQ(r.headers.get("Content-Encoding"), "aes128gcm");
    EXPECT_FALSE(r.headers.has("Urgency"));
    EXPECT_FALSE(r.headers.has("Topic"));
    // Authorization: vapid t=<jwt>, k=<server key>
    std::string auth(r.headers.get("Authorization"));
    const std::string prefix = "vapid t=";
    ASSERT_EQ(auth.rfind(prefix, 0), 0u) << auth;
    auto comma = auth.find(", k=");
    ASSERT_NE(comma, std::string::npos);
    std::string jwt = auth.substr(prefix.size(), comma - prefix.size());
    EXPECT_EQ(auth.substr(comma + 4), crypto::base64UrlEncode(vapid.publicKey));
    auto dot2 = jwt.rfind('.');
    EXPECT_TRUE(webpush::verifyES256(jwt.substr(0, dot2), crypto::base64UrlDecode(jwt.substr(dot2 + 1)).value(),
                                     vapid.publicKey));
    auto dot1 = jwt.find('.');
    auto claims = boost::json::parse(crypto::base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)).value()).as_object();
    EXPECT_EQ(claims.at("aud").as_string(), f.service->origin()) << "with its port";
    EXPECT_EQ(claims.at("exp").as_int64(), kNow + 12 * 3600);
    EXPECT_EQ(claims.at("sub").as_string(), "mailto:postmaster@" + f.srv->cfg->mailHostname());
    // The payload, for this device only.
    auto plain = webpush::decrypt(r.body, devices[i]->keys, devices[i]->auth);
    ASSERT_TRUE(plain) << plain.error().text;
    auto o = boost::json::parse(*plain).as_object();
    EXPECT_EQ(o.at("title").as_string(), "Ann Example");
    EXPECT_EQ(o.at("body").as_string().size(), 999u) << "cut at a character boundary";
    EXPECT_FALSE(webpush::decrypt(r.body, devices[(i + 1) % 4]->keys, devices[(i + 1) % 4]->auth));
  }
  EXPECT_EQ(seen[0].path, "/ok");
  EXPECT_NE(seen[0].body.substr(0, 16), seen[1].body.substr(0, 16)) << "a fresh salt per message";

  auto left = parseSubs(readUserFile(f.srv->mail, kAnn, "push.json").value());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].endpoint, f.service->url("/ok"));
  EXPECT_EQ(left[1].endpoint, "http://127.0.0.1:1/never");
  EXPECT_EQ(left[2].endpoint, f.service->url("/fail")) << "a 500 keeps the subscription";
}

// "Log out everywhere" raises the session version: subscriptions made
// before it are removed before anything is sent, later ones are served.
TEST(PushDelivery, LogOutEverywhereEndsOlderSubscriptions) {
  Fixture f;
  Device before, after;
  std::vector<PushSub> subs = {before.sub(f.service->url("/before")), after.sub(f.service->url("/after"))};
  auto v = bumpSessionVer(*f.srv, kAnn);
  ASSERT_TRUE(v);
  subs[0].ver = *v - 1;
  subs[1].ver = *v;
  ASSERT_TRUE(writeUserFile(f.srv->mail, kAnn, "push.json", encodeSubs(subs)));
  asio::io_context io;  // outlives the push's delivery slots and kept connections
  Push push(*f.srv, webpush::generateKeyPair().value(), f.options());
  asio::co_spawn(io, push.sendPush(kAnn, "Ann", "hello"), logUnhandled);
  io.run();
  auto seen = f.service->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/after");
  auto left = parseSubs(readUserFile(f.srv->mail, kAnn, "push.json").value());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].endpoint, f.service->url("/after"));
}

// A burst of new mail in several mailboxes: every message delivered, over
// at most maxDeliveries connections to the push service, each kept for the
// next messages (the address approved again for every message).
TEST(PushDelivery, ABurstReusesFewConnections) {
  Fixture f;
  fs::create_directories(f.root + "/keeping");
  PushService keeping(f.root + "/keeping", /*keepAlive=*/true);
  std::vector<std::string> mailboxes;
  Device device;
  for (int i = 0; i < 6; ++i) {
    std::string address = "user" + std::to_string(i) + "@example.test";
    ASSERT_TRUE(f.srv->mail.Save(f.mailbox(address)));
    ASSERT_TRUE(writeUserFile(f.srv->mail, address, "push.json",
                              encodeSubs({device.sub(keeping.url("/u/" + std::to_string(i)))})));
    mailboxes.push_back(address);
  }
  asio::io_context io;  // outlives the pushes' kept connections
  int approvals = 0;
  PushOptions o = f.options();
  o.client.extraCAFile = keeping.certFile;
  o.client.approve = [&approvals](std::string host) {
    ++approvals;
    return net::detail::guardHostChecked(std::move(host), [](const asio::ip::address& a) {
      return a == asio::ip::make_address("127.0.0.1");
    });
  };
  o.maxDeliveries = 2;
  Push push(*f.srv, webpush::generateKeyPair().value(), o);
  for (const auto& mb : mailboxes) asio::co_spawn(io, push.sendPush(mb, "Ann", "hello"), logUnhandled);
  io.run();
  io.restart();
  EXPECT_EQ(keeping.count(), mailboxes.size());
  EXPECT_GE(keeping.accepted(), 1);
  EXPECT_LE(keeping.accepted(), 2) << "no more connections than deliveries in flight";
  EXPECT_EQ(approvals, 6);

  // The next message goes over a kept connection.
  const int before = keeping.accepted();
  asio::co_spawn(io, push.sendPush(mailboxes[0], "Ann", "again"), logUnhandled);
  io.run();
  EXPECT_EQ(keeping.count(), mailboxes.size() + 1);
  EXPECT_EQ(keeping.accepted(), before);
  for (const auto& r : keeping.seen()) EXPECT_FALSE(r.headers.has("Connection")) << r.path;
}

// One VAPID token per push service while more than half of its 12 hours is
// left: later messages carry the same token, a new one is signed after that.
TEST(PushDelivery, TokenReusedForHalfItsLifetime) {
  Fixture f;
  Device device;
  ASSERT_TRUE(writeUserFile(f.srv->mail, kAnn, "push.json", encodeSubs({device.sub(f.service->url("/ok"))})));
  std::int64_t now = kNow;
  PushOptions o = f.options();
  o.now = [&now] { return now; };
  asio::io_context io;  // outlives the kept connections
  Push push(*f.srv, webpush::generateKeyPair().value(), o);
  auto deliverAt = [&](std::int64_t at) {
    now = at;
    io.restart();
    asio::co_spawn(io, push.sendPush(kAnn, "Ann", "hello"), logUnhandled);
    io.run();
    auto seen = f.service->seen();
    return seen.empty() ? std::string() : std::string(seen.back().headers.get("Authorization"));
  };
  const std::string first = deliverAt(kNow);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(deliverAt(kNow + 6 * 3600 - 1), first) << "more than half the lifetime left";
  const std::string renewed = deliverAt(kNow + 6 * 3600);
  EXPECT_NE(renewed, first) << "half the lifetime left: signed again";
  const std::string jwt = renewed.substr(8, renewed.find(", k=") - 8);
  const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  auto claims = boost::json::parse(crypto::base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)).value()).as_object();
  EXPECT_EQ(claims.at("exp").as_int64(), kNow + 6 * 3600 + 12 * 3600);
  EXPECT_EQ(f.service->seen().size(), 3u);
}

}  // namespace
}  // namespace wm::webmail
