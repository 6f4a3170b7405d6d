// Deliveries of push messages to a push service on loopback over verified
// TLS (a throwaway certificate trusted as an extra anchor; loopback let
// through the address guard for the test server only): the request carries
// the VAPID token for the endpoint's origin and the encrypted payload, 404
// and 410 remove their subscriptions, other answers keep theirs, and an
// endpoint that is not https is never connected to.

#include "internal/webmail/push/push.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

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

struct Seen {
  std::string method, path;
  http::Headers headers;
  std::string body;
};

// An HTTPS push service on 127.0.0.1: answers by path ("/gone" 410,
// "/missing" 404, "/fail" 500, else 201) and records every request.
class PushService {
 public:
  explicit PushService(const std::string& dir)
      : ctx_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    certFile = dir + "/push-cert.pem";
    const std::string key = dir + "/push-key.pem";
    EXPECT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=push -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " +
                           certFile + " >/dev/null 2>&1")
                              .c_str()),
              0);
    ctx_.use_certificate_chain_file(certFile);
    ctx_.use_private_key_file(key, ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), logUnhandled);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PushService() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  std::string origin() const { return url(""); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  std::string certFile;

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), logUnhandled);
    }
  }
  awaitable<void> serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, nothrow); ec) co_return;
    std::string in;
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", nothrow);
    if (rec) co_return;
    Seen r;
    std::string head = in.substr(0, n - 4);
    in.erase(0, n);
    auto lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (lineEnd != std::string::npos) {
      auto start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      auto colon = line.find(':');
      if (colon != std::string::npos) r.headers.add(line.substr(0, colon), line.substr(colon + 2));
    }
    std::size_t len = std::stoul(std::string(r.headers.get("Content-Length").empty() ? "0" : r.headers.get("Content-Length")));
    if (in.size() < len) {
      std::string more(len - in.size(), '\0');
      auto [bec, bn] = co_await asio::async_read(s, asio::buffer(more), nothrow);
      if (bec) co_return;
      in += more;
    }
    r.body = in.substr(0, len);
    int status = r.path == "/gone" ? 410 : r.path == "/missing" ? 404 : r.path == "/fail" ? 500 : 201;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(r));
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(answer), nothrow);
  }

  ssl::context ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

struct Device {
  webpush::KeyPair keys = webpush::generateKeyPair().value();
  std::string auth = std::string(16, '\x07');
  PushSub sub(std::string endpoint) const {
    return {std::move(endpoint), {crypto::base64UrlEncode(keys.publicKey), crypto::base64UrlEncode(auth)}};
  }
};

struct Fixture {
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "wm-push-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    auto st = state::Open(root);
    EXPECT_TRUE(st);
    auto cfg = std::make_shared<const config::Config>(config::Config::defaults(root));
    srv = std::make_unique<Server>(cfg, *st);
    model::Mailbox mb;
    mb.address = kAnn;
    mb.owner = "acct1";
    mb.maildir = root + "/vmail/example.test/ann";
    mb.uid = ::geteuid();
    mb.gid = ::getegid();
    EXPECT_TRUE(srv->mail.Save(mb));
    service = std::make_unique<PushService>(root);
  }
  ~Fixture() { fs::remove_all(root); }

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

  std::string root;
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
  Push push(*f.srv, vapid, f.options());

  std::string subject;
  for (int i = 0; i < 3400; ++i) subject += "€";  // about 10 KB
  asio::io_context io;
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

}  // namespace
}  // namespace wm::webmail
