// The one-click POST against an HTTPS server on loopback with a throwaway
// certificate (trusted as an extra anchor). Loopback is let through the
// address check for the test server's address only, and the server's port
// stands in for the standard one; everything else is the real guard. The
// server records what reaches it, so refusals can be checked to connect
// nowhere.

#include "internal/webmail/unsub/unsub.hpp"

#include "internal/base/log.hpp"
#include "platform/http/testing/tls_server.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;
using http::testing::TlsStream;
using namespace std::chrono_literals;

// Answers by path: /sNNN with status NNN; /rN redirects N times before
// /s202 (301, 302, 307 in turn); /r303 is a 303 to /s200; /to-http,
// /to-private, /to-port and /to-loopback-name redirect to places that must
// be refused; /stall-body sends its head and part of its body and then
// nothing more while the test runs; /stall-head never answers.
class Endpoint : public http::testing::SelfSignedTlsServer {
 public:
  Endpoint()
      : SelfSignedTlsServer(
            (fs::temp_directory_path() / ("wm-unsub-" + std::to_string(::getpid()) + "-cert.pem")).string(), "unsub",
            "IP:127.0.0.1", [this](const http::testing::Recorded& r, TlsStream& s) { return serve(r, s); }) {}
  // The requests the server has recorded since the last clear, which the tests compare in order.
  std::vector<http::testing::Recorded> hits() { return requests(); }

 private:
  awaitable<bool> serve(const http::testing::Recorded& r, TlsStream& s) {
    const std::string& path = r.path;
    auto redirect = [](int status, const std::string& to) {
      return response(status, "Location: " + to + "\r\nConnection: close\r\n");
    };
    // Five-character /sNNN paths: the three digits after /s are the status to answer with.
    if (path.size() == 5 && path[1] == 's') {
      co_await send(s, response(std::stoi(path.substr(2)), "Connection: close\r\n"));
    } else if (path == "/r1") {
      co_await send(s, redirect(302, "/s202"));
    } else if (path == "/r2") {
      // /r2 answers with an absolute URL while /r1 and /r3 use relative ones, so both kinds of
      // Location are resolved.
      co_await send(s, redirect(301, url("/r1")));
    } else if (path == "/r3") {
      co_await send(s, redirect(307, "/r2"));
    } else if (path == "/r303") {
      co_await send(s, redirect(303, "/s200"));
    } else if (path == "/to-http") {
      // Same server and port but plain http, so only the scheme check can refuse it.
      co_await send(s, redirect(302, "http://127.0.0.1:" + port() + "/s200"));
    } else if (path == "/to-private") {
      co_await send(s, redirect(302, "https://10.20.30.40:" + port() + "/s200"));
    } else if (path == "/to-port") {
      // No port means 443, which is not the allowed test port.
      co_await send(s, redirect(302, "https://127.0.0.1/s200"));
    } else if (path == "/to-loopback-name") {
      co_await send(s, redirect(308, "https://[::1]:" + port() + "/s200"));
    } else if (path == "/stall-body") {
      // Promises 100000 bytes but sends ten.
      co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst part");
      co_await stall();
    } else if (path == "/stall-head") {
      co_await stall();
    } else {
      co_await send(s, response(404, "Connection: close\r\n"));
    }
    co_return false;
  }
};

// The only non-public address let through, in both the dial hook and the host check.
const asio::ip::address kServer = asio::ip::make_address("127.0.0.1");
bool publicOrServer(const asio::ip::address& a) { return net::isPublicIP(a) || a == kServer; }

struct Probe {
  std::atomic<int> dials{0};
  std::vector<std::string> checked;
};

// Both hooks report to the Probe: checkHost records each host it is asked about and dial counts
// connections, so a refusal can be shown to dial nothing.
OneClickOptions options(const Endpoint& e, Probe& p) {
  OneClickOptions o;
  o.client.extraCAFile = e.certFile;
  o.client.dial = [&p](std::string network, std::string address) {
    ++p.dials;
    // Each connection goes through dialChecked with the same publicOrServer rule.
    return net::detail::dialChecked(std::move(network), std::move(address), publicOrServer, 2000ms);
  };
  o.checkHost = [&p](std::string host) -> awaitable<Result<void>> {
    p.checked.push_back(host);
    auto r = co_await net::detail::guardHostChecked(std::move(host), publicOrServer);
    if (!r) co_return r.error();
    co_return Result<void>{};
  };
  // The server's port takes the place of 443 as the one allowed port.
  o.port = e.port();
  return o;
}

// Runs one oneClickPost to completion on its own io_context, with the log sink silenced during the
// run and set back to empty afterwards.
UnsubOutcome post(std::string url, OneClickOptions opt) {
  asio::io_context io;
  std::optional<UnsubOutcome> out;
  log::setSinkForTest([](std::string_view) {});
  asio::co_spawn(io, oneClickPost(std::move(url), std::move(opt)), [&](std::exception_ptr e, UnsubOutcome r) {
    // An exception from the coroutine is rethrown out of io.run(), so the test fails instead of
    // reading an empty result.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  log::setSinkForTest({});
  // out is set by the completion handler, which runs before io.run() returns.
  return std::move(*out);
}

TEST(OneClickPost, StatusesAndRedirects) {
  Endpoint e;
  struct Row {
    const char* name;
    std::string path;
    bool ok;
    std::string message;
    std::vector<std::string> reached;  // paths the server saw, in order
  };
  // With three redirects the server sees only three requests: the limit is hit before the /s202
  // hop is sent.
  const Row rows[] = {
      {"200", "/s200", true, kUnsubAccepted, {"/s200"}},
      {"202", "/s202", true, kUnsubAccepted, {"/s202"}},
      {"3xx without a location", "/s304", true, kUnsubAccepted, {"/s304"}},
      {"400", "/s400", false, "The sender's server returned 400.", {"/s400"}},
      {"500", "/s500", false, "The sender's server returned 500.", {"/s500"}},
      {"one redirect", "/r1", true, kUnsubAccepted, {"/r1", "/s202"}},
      {"two redirects", "/r2", true, kUnsubAccepted, {"/r2", "/r1", "/s202"}},
      {"three redirects", "/r3", false, kUnsubUnreachable, {"/r3", "/r2", "/r1"}},
      {"303 stays a POST", "/r303", true, kUnsubAccepted, {"/r303", "/s200"}},
      {"redirect to http", "/to-http", false, kUnsubUnreachable, {"/to-http"}},
      {"redirect to a private address", "/to-private", false, kUnsubUnreachable, {"/to-private"}},
      {"redirect to another port", "/to-port", false, kUnsubUnreachable, {"/to-port"}},
      {"redirect to loopback", "/to-loopback-name", false, kUnsubUnreachable, {"/to-loopback-name"}},
      {"missing page", "/nowhere", false, "The sender's server returned 404.", {"/nowhere"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the record makes each row see only its own requests.
    e.clear();
    Probe p;
    auto got = post(e.url(row.path), options(e, p));
    EXPECT_EQ(got.ok, row.ok);
    EXPECT_EQ(got.message, row.message);
    auto hits = e.hits();
    std::vector<std::string> paths;
    for (const auto& h : hits) {
      paths.push_back(h.path);
      EXPECT_EQ(h.method, "POST") << h.path;
      EXPECT_EQ(h.headers.get("Content-Type"), "application/x-www-form-urlencoded") << h.path;
      EXPECT_EQ(h.body, "List-Unsubscribe=One-Click") << h.path;
    }
    EXPECT_EQ(paths, row.reached);
    EXPECT_EQ(p.dials.load(), static_cast<int>(row.reached.size())) << "one connection per hop, none to a refused one";
  }
}

// Every row must fail before any connection: no dials and nothing recorded by the server.
TEST(OneClickPost, RefusedBeforeAnyConnection) {
  Endpoint e;
  struct Row {
    const char* name;
    std::string url;
    std::string message;
    bool realGuard = false;  // the unmodified address check
  };
  const std::string port = e.port();
  const Row rows[] = {
      {"not a URL", "https://exa mple.test/x", kUnsubNotSafe},
      {"http", "http://127.0.0.1:" + port + "/s200", kUnsubNotSafe},
      {"other scheme", "ftp://127.0.0.1:" + port + "/s200", kUnsubNotSafe},
      {"no host", "https:///s200", kUnsubNotSafe},
      {"not the standard port", "https://127.0.0.1:8443/s200", kUnsubNotSafe},
      {"standard port but not the allowed one", "https://127.0.0.1/s200", kUnsubNotSafe},
      {"private address", "https://10.0.0.7:" + port + "/s200", kUnsubBlocked},
      {"private range 192.168", "https://192.168.1.1:" + port + "/s200", kUnsubBlocked},
      {"IPv6 loopback", "https://[::1]:" + port + "/s200", kUnsubBlocked},
      {"IPv4-mapped loopback", "https://[::ffff:127.0.0.2]:" + port + "/s200", kUnsubBlocked},
      {"loopback under the real guard", "https://127.0.0.1:" + port + "/s200", kUnsubBlocked, true},
      {"name of loopback under the real guard", "https://localhost:" + port + "/s200", kUnsubBlocked, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e.clear();
    Probe p;
    auto opt = options(e, p);
    // An empty checkHost makes oneClickPost use guardHost.
    if (row.realGuard) opt.checkHost = {};
    auto got = post(row.url, opt);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message, row.message);
    EXPECT_EQ(p.dials.load(), 0);
    EXPECT_TRUE(e.hits().empty());
  }
}

TEST(OneClickPost, BodyUnreadAndOneDeadline) {
  Endpoint e;
  Probe p;
  auto opt = options(e, p);
  // The answer's head is enough: the body that never ends is not waited for.
  opt.timeout = 20s;
  // 15s is well under the 20s timeout, so passing shows the call returned on the head rather than
  // at the deadline.
  auto start = std::chrono::steady_clock::now();
  auto got = post(e.url("/stall-body"), opt);
  EXPECT_TRUE(got.ok) << got.message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // A server that never answers ends at the time limit.
  opt.timeout = 300ms;
  // /stall-head never answers, so only the 300ms deadline can end the call.
  got = post(e.url("/stall-head"), opt);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message, kUnsubUnreachable);
}

}  // namespace
}  // namespace wm::webmail
