// Keep-alive connections of the outbound client (ConnectionPool) against the
// in-process TLS server: reuse per origin and address, the answers that end
// a connection, a peer closing kept connections, one request per connection
// at a time, the caps and the idle time (a clock of the test), and the
// approval of every request.

#include "platform/http/client.hpp"

#include "platform/http/testing/tls_server.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <unistd.h>

namespace wm::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Recorded;
using testing::SelfSignedTlsServer;
using testing::TlsServer;
using testing::TlsStream;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

std::string certFile(const char* tag) {
  return (fs::temp_directory_path() / ("wm-pool-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".pem"))
      .string();
}

// Answers by path; a connection stays open for the next request unless the
// path says otherwise.
//   /keep          200 "hello"
//   /close-header  200 "hello" with "Connection: close" (the server would read on)
//   /then-close    200 "hello", then the server closes the connection
//   /flaky         the first one: closed without an answer; later ones: 200 "again"
//   /pair          held until a second /pair has come in, then 200
//   /slow          a head and part of the body, then nothing for longer than a test
class Upstream {
 public:
  explicit Upstream(const char* tag)
      : server_(certFile(tag), "upstream", "IP:127.0.0.1",
                [this](const Recorded& r, TlsStream& s) { return serve(r, s); }) {}

  TlsServer& server() { return server_; }
  std::string url(std::string_view path) const { return server_.url(path); }
  const std::string& ca() const { return server_.certFile; }

 private:
  awaitable<bool> serve(const Recorded& r, TlsStream& s) {
    if (r.path == "/keep") co_return co_await TlsServer::send(s, TlsServer::response(200, {}, "hello"));
    if (r.path == "/close-header") {
      co_return co_await TlsServer::send(s, TlsServer::response(200, "Connection: close\r\n", "hello"));
    }
    if (r.path == "/then-close") {
      co_await TlsServer::send(s, TlsServer::response(200, {}, "hello"));
      co_return false;
    }
    if (r.path == "/flaky") {
      if (flakyFirst_) {
        flakyFirst_ = false;
        co_return false;
      }
      co_return co_await TlsServer::send(s, TlsServer::response(200, {}, "again"));
    }
    if (r.path == "/pair") {
      if (!pairWait_) {
        asio::steady_timer wait(co_await asio::this_coro::executor, 120s);
        pairWait_ = &wait;
        co_await wait.async_wait(nothrow);  // cancelled by the second
      } else {
        pairWait_->cancel();
      }
      co_return co_await TlsServer::send(s, TlsServer::response(200, {}, "pair"));
    }
    if (r.path == "/slow") {
      co_await TlsServer::send(s, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart");
      co_await TlsServer::stall(60s);
      co_return false;
    }
    co_return co_await TlsServer::send(s, TlsServer::response(404));
  }

  SelfSignedTlsServer server_;
  bool flakyFirst_ = true;                   // server io thread only
  asio::steady_timer* pairWait_ = nullptr;   // server io thread only
};

// A clock the tests move.
struct FakeClock {
  std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return at; };
  }
};

// Options of pooled fetches to the upstream: its certificate trusted, every
// dial and approval recorded; approval answers `addresses` (or refuses when
// `refuse` is set).
struct Client {
  std::vector<std::string> dialled;
  int approvals = 0;
  bool refuse = false;
  std::vector<asio::ip::address> addresses{kLoopback};
  std::shared_ptr<ConnectionPool> pool;

  Client(const std::string& ca, PoolOptions po = {}) : pool(std::make_shared<ConnectionPool>(std::move(po))) {
    opt.extraCAFile = ca;
    opt.pool = pool;
    opt.dial = [this](std::string network, std::string address) {
      dialled.push_back(address);
      return net::detail::dialChecked(std::move(network), std::move(address),
                                      [](const asio::ip::address&) { return true; }, 2000ms);
    };
    opt.approve = [this](std::string) -> awaitable<Result<std::vector<asio::ip::address>>> {
      ++approvals;
      if (refuse) co_return makeError(std::string(net::kNonPublic));
      co_return addresses;
    };
  }
  ClientOptions opt;
};

// Runs the fetches one after the other on one io_context.
std::vector<Result<ClientResponse>> inTurn(std::vector<std::pair<ClientRequest, ClientOptions>> calls,
                                           asio::io_context& io) {
  std::vector<Result<ClientResponse>> out;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (auto& [req, opt] : calls) out.push_back(co_await fetch(req, opt));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  io.restart();
  return out;
}

ClientRequest get(std::string url, std::string method = "GET") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (r.method == "POST") r.body = "payload";
  return r;
}

TEST(ClientPool, TwoRequestsOneConnection) {
  asio::io_context io;
  Upstream up("two");
  Client c(up.ca());
  auto r = inTurn({{get(up.url("/keep")), c.opt}, {get(up.url("/keep"), "POST"), c.opt}}, io);
  ASSERT_EQ(r.size(), 2u);
  for (auto& one : r) {
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_EQ(one->status, 200);
    EXPECT_EQ(one->body, "hello");
  }
  EXPECT_EQ(up.server().accepted(), 1);
  EXPECT_EQ(up.server().handshakesFailed(), 0);
  auto seen = up.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].headers.has("Connection"));
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_EQ(c.dialled.size(), 1u);
  EXPECT_EQ(c.approvals, 2);  // every request approved, the reused one too
  EXPECT_EQ(c.pool->idle(), 1u);

  // Without a pool every request has its own connection, closed at once.
  ClientOptions plain = c.opt;
  plain.pool.reset();
  auto p = inTurn({{get(up.url("/keep")), plain}}, io);
  ASSERT_TRUE(p[0]) << p[0].error().text;
  EXPECT_EQ(up.server().accepted(), 2);
  EXPECT_EQ(up.server().requests().back().headers.get("Connection"), "close");
}

TEST(ClientPool, AnswersThatEndTheConnection) {
  // After each first request the connection is not kept: the second request
  // (a plain /keep) comes on a connection of its own.
  struct Row {
    const char* name;
    const char* path;
    std::function<void(ClientOptions&)> tweak;
  } rows[] = {
      {"Connection: close in the answer", "/close-header", nullptr},
      {"body not read (head only)", "/keep", [](ClientOptions& o) { o.readBody = false; }},
      {"body cut at the cap", "/keep", [](ClientOptions& o) { o.maxBody = 2; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    Upstream up("end");
    Client c(up.ca());
    ClientOptions first = c.opt;
    if (row.tweak) row.tweak(first);
    auto r = inTurn({{get(up.url(row.path)), first}}, io);
    ASSERT_TRUE(r[0]) << r[0].error().text;
    EXPECT_EQ(r[0]->status, 200);
    EXPECT_EQ(c.pool->idle(), 0u);
    auto again = inTurn({{get(up.url("/keep")), c.opt}}, io);
    ASSERT_TRUE(again[0]) << again[0].error().text;
    EXPECT_EQ(again[0]->body, "hello");
    EXPECT_EQ(up.server().accepted(), 2);
    EXPECT_EQ(c.dialled.size(), 2u);
  }
}

TEST(ClientPool, PeerClosingAKeptConnection) {
  // The first request leaves a kept connection; the server closes it without
  // answering the next request. Resent once on a new connection when nothing
  // came back and the method is idempotent; a POST is never sent twice.
  struct Row {
    const char* method;
    bool succeeds;
    int accepted;
    std::size_t flakyRequests;
  } rows[] = {
      {"GET", true, 2, 2},
      {"HEAD", true, 2, 2},
      {"POST", false, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    asio::io_context io;
    Upstream up("flaky");
    Client c(up.ca());
    auto r = inTurn({{get(up.url("/keep")), c.opt}, {get(up.url("/flaky"), row.method), c.opt}}, io);
    ASSERT_TRUE(r[0]) << r[0].error().text;
    std::size_t flaky = 0;
    for (const auto& seen : up.server().requests()) flaky += seen.path == "/flaky";
    EXPECT_EQ(flaky, row.flakyRequests);
    EXPECT_EQ(up.server().accepted(), row.accepted);
    if (row.succeeds) {
      ASSERT_TRUE(r[1]) << r[1].error().text;
      EXPECT_EQ(r[1]->status, 200);
    } else {
      ASSERT_FALSE(r[1]);
      // The next request works on a new connection.
      auto next = inTurn({{get(up.url("/keep"), row.method), c.opt}}, io);
      ASSERT_TRUE(next[0]) << next[0].error().text;
      EXPECT_EQ(up.server().accepted(), 2);
    }
  }

  // A connection the peer closed while idle: the next request still succeeds.
  asio::io_context io;
  Upstream up("idle-close");
  Client c(up.ca());
  auto r = inTurn({{get(up.url("/then-close")), c.opt}, {get(up.url("/keep")), c.opt}}, io);
  ASSERT_TRUE(r[0]) << r[0].error().text;
  ASSERT_TRUE(r[1]) << r[1].error().text;
  EXPECT_EQ(r[1]->body, "hello");
  EXPECT_EQ(up.server().accepted(), 2);
}

TEST(ClientPool, OneRequestPerConnectionAndCaps) {
  // Two requests at once: each has its own connection (the server holds the
  // first answer until the second request has arrived, which could not
  // happen on a shared connection). Then the per-origin cap keeps one.
  for (std::size_t perOrigin : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(perOrigin);
    asio::io_context io;
    Upstream up("pair");
    Client c(up.ca(), PoolOptions{.perOrigin = perOrigin});
    std::vector<Result<ClientResponse>> out;
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(io, fetch(get(up.url("/pair")), c.opt), [&](std::exception_ptr e, Result<ClientResponse> r) {
        if (e) std::rethrow_exception(e);
        out.push_back(std::move(r));
      });
    io.run();
    io.restart();
    ASSERT_EQ(out.size(), 2u);
    for (auto& r : out) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "pair");
    }
    EXPECT_EQ(up.server().accepted(), 2);
    EXPECT_EQ(c.pool->idle(), std::min<std::size_t>(perOrigin, 2));
    auto again = inTurn({{get(up.url("/keep")), c.opt}}, io);
    ASSERT_TRUE(again[0]) << again[0].error().text;
    EXPECT_EQ(up.server().accepted(), 2);
  }

  // The total cap across origins: the connection idle the longest goes.
  asio::io_context io;
  Upstream a("cap-a");
  Upstream b("cap-b");
  Client c(a.ca(), PoolOptions{.total = 1});
  ClientOptions toB = c.opt;
  toB.extraCAFile = b.ca();
  auto r = inTurn({{get(a.url("/keep")), c.opt}, {get(b.url("/keep")), toB}, {get(b.url("/keep")), toB},
                   {get(a.url("/keep")), c.opt}},
                  io);
  for (auto& one : r) ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(c.pool->idle(), 1u);
  EXPECT_EQ(b.server().accepted(), 1);
  EXPECT_EQ(a.server().accepted(), 2);
}

TEST(ClientPool, IdleTimeout) {
  FakeClock clock;
  asio::io_context io;
  Upstream up("idle");
  Client c(up.ca(), PoolOptions{.idleTimeout = 30s, .now = clock.fn()});
  auto step = [&](std::chrono::seconds later) {
    clock.at += later;
    auto r = inTurn({{get(up.url("/keep")), c.opt}}, io);
    EXPECT_TRUE(r[0]) << r[0].error().text;
    return up.server().accepted();
  };
  EXPECT_EQ(step(0s), 1);
  EXPECT_EQ(step(29s), 1);  // idle 29 s: reused
  EXPECT_EQ(step(30s), 2);  // idle 30 s: closed, a new one
  EXPECT_EQ(c.pool->idle(), 1u);
  clock.at += 31s;
  EXPECT_EQ(step(0s), 3);
  c.pool->closeIdle();
  EXPECT_EQ(c.pool->idle(), 0u);
}

TEST(ClientPool, EveryRequestApprovedAgain) {
  // A kept connection serves a request only for an address approved now.
  struct Row {
    const char* name;
    bool refuse;
    std::vector<asio::ip::address> addresses;
    std::string error;
    std::vector<std::string> dialledAfter;
  } rows[] = {
      {"host refused now", true, {}, "non-public address", {}},
      {"approved for another address", false, {asio::ip::make_address("127.0.0.2")}, "", {"127.0.0.2:"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    Upstream up("approve");
    Client c(up.ca());
    auto first = inTurn({{get(up.url("/keep")), c.opt}}, io);
    ASSERT_TRUE(first[0]) << first[0].error().text;
    c.refuse = row.refuse;
    c.addresses = row.addresses;
    c.dialled.clear();
    auto r = inTurn({{get(up.url("/keep")), c.opt}}, io);
    ASSERT_FALSE(r[0]);  // 127.0.0.2 has no server, and the certificate names 127.0.0.1
    if (!row.error.empty()) EXPECT_EQ(r[0].error().text, row.error);
    ASSERT_EQ(c.dialled.size(), row.dialledAfter.size());
    for (std::size_t i = 0; i < c.dialled.size(); ++i) EXPECT_EQ(c.dialled[i].rfind(row.dialledAfter[i], 0), 0u);
    EXPECT_EQ(up.server().count(), 1u);  // nothing more reached the kept connection's server
    EXPECT_EQ(c.pool->idle(), 1u);       // and it stays for its own address
  }
}

TEST(ClientPool, DeadlineOnAKeptConnection) {
  asio::io_context io;
  Upstream up("deadline");
  Client c(up.ca());
  ClientOptions slow = c.opt;
  slow.timeout = 400ms;
  auto r = inTurn({{get(up.url("/keep")), c.opt}, {get(up.url("/slow")), slow}}, io);
  ASSERT_TRUE(r[0]) << r[0].error().text;
  ASSERT_FALSE(r[1]);
  EXPECT_EQ(r[1].error().text, "timeout");
  EXPECT_EQ(up.server().count(), 2u);  // not sent again
  EXPECT_EQ(up.server().accepted(), 1);
  EXPECT_EQ(c.pool->idle(), 0u);
}

}  // namespace
}  // namespace wm::http
