// The outbound client over TLS against an in-process server whose
// certificate is issued by a throwaway CA made here. The client verifies
// chain and name: the CA is trusted only through the extra trust-anchor file
// (the hook tests use); without it, or for a certificate naming another
// host, the handshake is refused. Loopback is not public, so dialling and
// redirect checks run the real guard with exactly the test server's address
// let through; every other non-public target is still refused before any
// connection is made.

#include "platform/http/client.hpp"

#include "platform/http/testing/tls_server.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace wm::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- certificates -------------------------------------------------------------

using testing::Issued;
using testing::issue;
using testing::TlsServer;
using testing::TlsStream;

struct Pki {
  Issued ca = issue("Test Root", nullptr, nullptr, 1);
  Issued server = issue("upstream", &ca, "IP:127.0.0.1", 2);       // right name
  Issued otherName = issue("elsewhere", &ca, "DNS:other.test", 3);  // valid chain, wrong name
  Issued selfSigned = issue("selfie", nullptr, nullptr, 4);          // a CA nobody trusts
  std::string caFile;

  Pki() {
    caFile = (fs::temp_directory_path() / ("wm-client-ca-" + std::to_string(::getpid()) + ".pem")).string();
    std::ofstream(caFile) << ca.certPem;
  }
  ~Pki() { fs::remove(caFile); }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

// ---- the upstream server ----------------------------------------------------

// A TLS server on 127.0.0.1 with its own io thread. It answers one request
// per connection by path; the paths that redirect point at the same server or
// at non-public places.
class TlsUpstream {
 public:
  explicit TlsUpstream(const Issued& cert, bool stallHandshake = false)
      : server_(cert, [this](const testing::Recorded& r, TlsStream& s) { return serve(r.path, s); },
                TlsServer::Options{.stallHandshake = stallHandshake}) {}

  std::string base() const { return server_.origin(); }
  std::string url(std::string_view path) const { return server_.url(path); }

  std::vector<std::string> paths() { return server_.paths(); }
  int handshakesFailed() const { return server_.handshakesFailed(); }

 private:
  awaitable<bool> serve(const std::string& path, TlsStream& s) {
    auto redirectTo = [](int status, const std::string& location) {
      return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    if (path == "/ok") {
      co_await TlsServer::send(s, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 7\r\n\r\nPNGDATA");
    } else if (path == "/hop1") {
      co_await TlsServer::send(s, redirectTo(302, url("/hop2")));
    } else if (path == "/hop2") {
      co_await TlsServer::send(s, redirectTo(301, "/ok"));
    } else if (path.rfind("/away?to=", 0) == 0) {  // brackets come percent-encoded
      std::string to = path.substr(9);
      for (auto [enc, dec] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}})
        for (auto at = to.find(enc); at != std::string::npos; at = to.find(enc)) to.replace(at, 3, dec);
      co_await TlsServer::send(s, redirectTo(302, to));
    } else if (path == "/big") {  // 3 MiB
      co_await TlsServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n");
      const std::string block(64 * 1024, 'x');
      for (int i = 0; i < 48; ++i)
        if (!co_await TlsServer::send(s, block)) break;
    } else if (path == "/slow") {  // the first part at once, the rest after the test has ended
      co_await TlsServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\nfirst part");
      co_await TlsServer::stall(60s);
      co_await TlsServer::send(s, "late part");
    } else {
      co_await TlsServer::send(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    co_return false;
  }

  TlsServer server_;
};

// ---- the client side ----------------------------------------------------------

const asio::ip::address kServerAddr = asio::ip::make_address("127.0.0.1");

// The real guard, with the test server's address let through.
bool publicOrServer(const asio::ip::address& a) { return net::isPublicIP(a) || a == kServerAddr; }

// What a fetch dialled and which redirect targets it checked.
struct Seen {
  std::vector<std::string> dialled;
  std::vector<std::string> checked;
};

// Options that trust the test CA, dial and check redirects through the guard
// (with the server's address allowed), and record both.
ClientOptions guarded(Seen& seen) {
  ClientOptions o;
  o.extraCAFile = pki().caFile;
  o.dial = [&seen](std::string network, std::string address) {
    seen.dialled.push_back(address);
    return net::detail::dialChecked(std::move(network), std::move(address), publicOrServer, 2000ms);
  };
  o.checkRedirect = [&seen](std::string host) -> awaitable<Result<void>> {
    seen.checked.push_back(host);
    auto r = co_await net::detail::guardHostChecked(std::move(host), publicOrServer);
    if (!r) co_return r.error();
    co_return Result<void>{};
  };
  return o;
}

Result<ClientResponse> run(std::string url, ClientOptions opt) {
  ClientRequest req;
  req.url = std::move(url);
  asio::io_context io;
  std::optional<Result<ClientResponse>> out;
  asio::co_spawn(io, fetch(std::move(req), std::move(opt)), [&](std::exception_ptr e, Result<ClientResponse> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

TEST(HttpsClient, GetOverVerifiedTls) {
  TlsUpstream up(pki().server);
  Seen seen;
  auto r = run(up.url("/ok"), guarded(seen));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "image/png");
  EXPECT_EQ(r->body, "PNGDATA");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(seen.dialled, std::vector<std::string>{"127.0.0.1:" + up.base().substr(up.base().rfind(':') + 1)});
}

TEST(HttpsClient, CertificatePolicy) {
  struct Row {
    const char* name;
    const Issued& cert;
    bool trustTestCA;
    bool accepted;
  } rows[] = {
      {"chain to the trusted test CA, right name", pki().server, true, true},
      {"same certificate, test CA not trusted", pki().server, false, false},
      {"trusted chain naming another host", pki().otherName, true, false},
      {"self-signed certificate", pki().selfSigned, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsUpstream up(row.cert);
    Seen seen;
    auto opt = guarded(seen);
    if (!row.trustTestCA) opt.extraCAFile.clear();
    auto r = run(up.url("/ok"), opt);
    if (row.accepted) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "PNGDATA");
      EXPECT_EQ(up.paths(), std::vector<std::string>{"/ok"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind("TLS handshake: ", 0), 0u) << r.error().text;
      EXPECT_TRUE(up.paths().empty()) << "a request went out over an unverified connection";
    }
  }
}

TEST(HttpsClient, RedirectChainCheckedHopByHop) {
  TlsUpstream up(pki().server);
  Seen seen;
  auto r = run(up.url("/hop1"), guarded(seen));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PNGDATA");
  EXPECT_EQ(r->url, up.url("/ok"));
  EXPECT_EQ(seen.checked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(seen.dialled.size(), 3u);
  EXPECT_EQ(up.paths(), (std::vector<std::string>{"/hop1", "/hop2", "/ok"}));

  // Hops to non-public places end the fetch at the check: nothing is dialled
  // after the hop that pointed there.
  const std::string port = up.base().substr(up.base().rfind(':') + 1);
  struct Row {
    std::string target;
    std::string checkedHost;
  } rows[] = {
      {"https://10.1.2.3/x", "10.1.2.3"},
      {"https://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"https://%5B::1%5D:" + port + "/ok", "::1"},
      {"https://127.0.0.2:" + port + "/ok", "127.0.0.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Seen s2;
    auto refused = run(up.url("/away?to=" + row.target), guarded(s2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "non-public address");
    EXPECT_EQ(s2.checked, std::vector<std::string>{row.checkedHost});
    EXPECT_EQ(s2.dialled, std::vector<std::string>{"127.0.0.1:" + port});
  }
}

TEST(HttpsClient, NeverFromHttpsToHttp) {
  // Refused before the target is checked or dialled, wherever it points.
  TlsUpstream up(pki().server);
  const std::string port = up.base().substr(up.base().rfind(':') + 1);
  for (std::string target : {"http://127.0.0.1:" + port + "/ok", std::string("HTTP://8.8.8.8/x.png")}) {
    SCOPED_TRACE(target);
    Seen seen;
    auto r = run(up.url("/away?to=" + target), guarded(seen));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "redirect from https to http");
    EXPECT_TRUE(seen.checked.empty());
    EXPECT_EQ(seen.dialled, std::vector<std::string>{"127.0.0.1:" + port});
  }
}

TEST(HttpsClient, BodyCap) {
  TlsUpstream up(pki().server);
  Seen seen;
  auto opt = guarded(seen);
  opt.maxBody = 1 << 20;
  auto cut = run(up.url("/big"), opt);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(cut->body.size(), std::size_t{1} << 20);
  EXPECT_TRUE(cut->truncated);

  opt.maxBody = 3 << 20;  // exactly the body
  auto whole = run(up.url("/big"), opt);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body, std::string(std::size_t{3} << 20, 'x'));
  EXPECT_FALSE(whole->truncated);
}

TEST(HttpsClient, HeadOnlyLeavesTheBodyUnread) {
  // "/slow" sends part of its body and then stalls past the test: reading
  // the body would end in the deadline, the head alone answers at once.
  TlsUpstream up(pki().server);
  Seen seen;
  auto opt = guarded(seen);
  opt.timeout = 20s;
  opt.readBody = false;
  const auto start = std::chrono::steady_clock::now();
  auto head = run(up.url("/slow"), opt);
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Length"), "19");
  EXPECT_EQ(head->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(HttpsClient, OneDeadlineForHandshakeAndBody) {
  // Both peers stall for longer than the test runs (after the first part of
  // the body, or before answering the handshake), so no outcome depends on a
  // race with the deadline. Only the cut needs the handshake and the first
  // part in before its deadline; 3 s leave room for a loaded machine and a
  // sanitizer build.
  TlsUpstream up(pki().server);
  Seen seen;
  auto opt = guarded(seen);
  opt.timeout = 400ms;
  auto failed = run(up.url("/slow"), opt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "timeout");

  opt.timeout = 3s;
  opt.cutOnDeadline = true;
  auto start = std::chrono::steady_clock::now();
  auto cut = run(up.url("/slow"), opt);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, "first part");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);   // ended by the deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not by the stalled peer

  // The deadline covers the handshake too: a peer that accepts TCP and never
  // answers TLS ends in a timeout, also with cutting on.
  TlsUpstream mute(pki().server, /*stallHandshake=*/true);
  opt.timeout = 400ms;
  start = std::chrono::steady_clock::now();
  auto stalled = run(mute.url("/ok"), opt);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace wm::http
