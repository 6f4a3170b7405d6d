// The outbound client against local servers. Loopback is not public, so the
// tests install a dialer and a redirect check that allow it; one test shows
// that the default ones refuse it.

#include "platform/http/client.hpp"

#include "platform/http/server.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wm::http {
namespace {

using namespace std::chrono_literals;

// Upstream server on 127.0.0.1 with its own io thread.
class Upstream {
 public:
  // Registers every handler on the mux, then builds the server. Listening on port 0 lets the
  // system pick a free port, which url() reads back through server->port(). The server runs on a
  // thread of its own, so each client io_context in run() is separate from it.
  Upstream() {
    mux.handle("/ok", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      w.setHeader("Content-Type", "image/png");
      w.setHeader("X-Seen-Agent", r.header("User-Agent"));
      co_await w.send(200, "PNGDATA");
    });
    // 48 blocks of 64 KiB make 3,145,728 bytes (3 MiB). The loop stops as soon as a write fails,
    // for example when the client stops reading at its cap and goes away.
    mux.handle("/big", [](Request&, ResponseWriter& w) -> awaitable<void> {
      std::string block(64 * 1024, 'x');
      w.writeHeader(200);
      for (int i = 0; i < 48; ++i)  // 3 MiB
        if (!co_await w.write(block)) co_return;
    });
    // The first part at once, then nothing for a minute (the test ends
    // first): whatever the client's deadline, only "first part" can arrive
    // before it, also on a slow machine.
    mux.handle("/slow", [](Request&, ResponseWriter& w) -> awaitable<void> {
      w.writeHeader(200);
      co_await w.write("first part");
      // The flush pushes "first part" out at once, so it reaches the client long before any
      // deadline the tests set, while "late part" waits a minute.
      co_await w.flush();
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(nothrow);
      co_await w.write("late part");
    });
    // /chain?n=N redirects N times on this server, then answers /ok.
    mux.handle("/chain", [this](Request& r, ResponseWriter& w) -> awaitable<void> {
      // chainHits is incremented on the server's io thread and read by the test thread, which is
      // why the field is atomic.
      ++chainHits;
      // Each hop counts n down until it reaches /ok. For n=2: /chain?n=2 goes to n=1, then to n=0,
      // then to /ok. That is n+1 redirects and n+1 hits.
      int n = std::stoi(r.query("n"));
      co_await redirect(r, w, n == 0 ? "/ok" : "/chain?n=" + std::to_string(n - 1), 302);
    });
    // /to?u=URL redirects to URL.
    mux.handle("/to", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      co_await redirect(r, w, r.query("u"), 302);
    });
    // The credential headers and one other, as received.
    mux.handle("/headers", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      // A header that was not sent shows up as an empty value after its "=". The tests compare
      // against exactly that.
      co_await w.send(200, "authorization=" + std::string(r.header("Authorization")) +
                               " cookie=" + std::string(r.header("Cookie")) +
                               " proxy=" + std::string(r.header("Proxy-Authorization")) +
                               " other=" + std::string(r.header("X-Other")));
    });
    mux.handle("/hop", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      co_await redirect(r, w, "/ok", 302);
    });
    mux.handle("/hop2", [this](Request& r, ResponseWriter& w) -> awaitable<void> {
      // Redirects with an absolute URL to this same server. /hop then redirects relatively to /ok,
      // so one fetch of /hop2 checks two targets.
      co_await redirect(r, w, "http://127.0.0.1:" + std::to_string(server->port()) + "/hop", 301);
    });
    mux.handle("/see-other", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      co_await redirect(r, w, "/method", 303);
    });
    mux.handle("/method", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      // Echoes the method and body the handler actually received. This lets a test see how a
      // redirect changed the request.
      co_await w.send(200, r.method + ":" + r.body);
    });
    server = std::make_unique<Server>(io, mux);
    EXPECT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  // The server gets 200 ms to end its connections. Then the io loop stops and the thread is
  // joined. The server is destroyed only after its thread no longer runs.
  ~Upstream() {
    server->shutdown(200ms);
    io.stop();
    thread.join();
    server.reset();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }

  asio::io_context io;
  Mux mux;
  std::unique_ptr<Server> server;
  std::thread thread;
  std::atomic<int> chainHits{0};
};

// Dialer and redirect check that allow every address (loopback included).
ClientOptions loopbackOptions() {
  ClientOptions o;
  // The predicate accepts every address, so loopback is reachable. The redirect check below
  // likewise approves every host.
  o.dial = [](std::string network, std::string address) {
    return net::detail::dialChecked(std::move(network), std::move(address),
                                    [](const asio::ip::address&) { return true; }, 2000ms);
  };
  o.checkRedirect = [](std::string) -> awaitable<Result<void>> { co_return Result<void>{}; };
  return o;
}

// Uses a fresh io_context per call, so every fetch starts with nothing shared. An exception from
// the coroutine is rethrown inside io.run(). Otherwise the completion handler has set out before
// run() returns.
Result<ClientResponse> run(ClientRequest req, ClientOptions opt) {
  asio::io_context io;
  std::optional<Result<ClientResponse>> out;
  asio::co_spawn(io, fetch(std::move(req), std::move(opt)),
                 [&](std::exception_ptr e, Result<ClientResponse> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  io.run();
  return std::move(*out);
}

ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  // /ok echoes this User-Agent back as X-Seen-Agent.
  r.headers = {{"User-Agent", "test-agent"}};
  return r;
}

TEST(HttpClient, GetsAnAnswer) {
  Upstream up;
  auto r = run(get(up.url("/ok")), loopbackOptions());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "image/png");
  EXPECT_EQ(r->headers.get("X-Seen-Agent"), "test-agent");
  EXPECT_EQ(r->body, "PNGDATA");
  EXPECT_FALSE(r->truncated);
}

TEST(HttpClient, DefaultDialerRefusesLoopback) {
  Upstream up;
  auto r = run(get(up.url("/ok")), ClientOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "blocked non-public address");
}

TEST(HttpClient, FollowsRedirectsCheckingEachTarget) {
  Upstream up;
  auto r = run(get(up.url("/hop2")), loopbackOptions());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PNGDATA");
  EXPECT_EQ(r->url, up.url("/ok"));

  std::vector<std::string> checked;
  auto opt = loopbackOptions();
  // Refusing the second check stops the fetch after the first redirect. The error text comes back
  // unchanged, and both hosts arrive without brackets or port.
  opt.checkRedirect = [&checked](std::string host) -> awaitable<Result<void>> {
    checked.push_back(host);
    if (checked.size() == 2) co_return makeError("non-public address");
    co_return Result<void>{};
  };
  auto refused = run(get(up.url("/hop2")), opt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "non-public address");
  EXPECT_EQ(checked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

  opt = loopbackOptions();
  opt.followRedirects = false;
  // With following off, the 302 itself is the answer, Location header included.
  auto kept = run(get(up.url("/hop")), opt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.get("Location"), "/ok");
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  Upstream up;
  // Hits at n=4, 3, 2, 1 and 0 make five redirects, the last one to /ok. That is exactly the
  // limit.
  auto five = run(get(up.url("/chain?n=4")), loopbackOptions());  // 4 chain hops + 1 to /ok
  ASSERT_TRUE(five) << five.error().text;
  EXPECT_EQ(five->body, "PNGDATA");
  EXPECT_EQ(up.chainHits, 5);

  up.chainHits = 0;
  // The hops go n=5 to n=0 for six hits. The redirect from n=0 to /ok would be the sixth one, so
  // the fetch fails there.
  auto six = run(get(up.url("/chain?n=5")), loopbackOptions());
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text, "too many redirects");
  EXPECT_EQ(up.chainHits, 6);  // the sixth redirect is not followed

  up.chainHits = 0;
  // A chain that never ends stops at the same point: five redirects followed, the sixth hit
  // refused.
  auto endless = run(get(up.url("/chain?n=1000")), loopbackOptions());
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text, "too many redirects");
  EXPECT_EQ(up.chainHits, 6);
}

TEST(HttpClient, CredentialsStayWithTheirServer) {
  Upstream first, second;  // two origins: the same address, other ports
  auto request = [](std::string url) {
    ClientRequest r = get(std::move(url));
    r.headers.emplace_back("Authorization", "Bearer secret");
    // The lower-case "cookie" still counts as the Cookie header, so header names are matched
    // without regard to case.
    r.headers.emplace_back("cookie", "sid=secret");
    r.headers.emplace_back("Proxy-Authorization", "Basic secret");
    r.headers.emplace_back("X-Other", "kept");
    return r;
  };
  const std::string all = "authorization=Bearer secret cookie=sid=secret proxy=Basic secret other=kept";
  const std::string none = "authorization= cookie= proxy= other=kept";
  const std::string toSecond = "/to?u=" + second.url("/headers");
  const std::string backToFirst = "/to?u=" + first.url("/headers");
  struct Row {
    const char* name;
    std::string url;
    std::string seen;
  } rows[] = {
      {"no redirect", first.url("/headers"), all},
      {"redirect on the same server", first.url("/to?u=/headers"), all},
      {"redirect to another port", first.url(toSecond), none},
      {"there and back again", first.url("/to?u=" + second.url(backToFirst)), none},
  };
  // Row "there and back again": the headers are dropped on the hop to the second port. They stay
  // dropped after the redirect back to the first origin, so that row expects none.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(request(row.url), loopbackOptions());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, row.seen);
  }
}

TEST(HttpClient, SeeOtherTurnsPostIntoGet) {
  Upstream up;
  ClientRequest req = get(up.url("/see-other"));
  req.method = "POST";
  req.body = "payload";
  auto r = run(req, loopbackOptions());
  ASSERT_TRUE(r) << r.error().text;
  // "GET:" shows that the 303 turned POST into GET and sent no body.
  EXPECT_EQ(r->body, "GET:");
}

TEST(HttpClient, BodyIsCutAtTheCap) {
  Upstream up;
  auto opt = loopbackOptions();
  opt.maxBody = 1 << 20;
  // A 1 MiB cap on the 3 MiB body keeps exactly 1,048,576 bytes and marks the answer truncated.
  auto r = run(get(up.url("/big")), opt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
  EXPECT_TRUE(r->truncated);

  // A cap equal to the body size (3 << 20 = 3,145,728) reads it all, and truncated stays false.
  opt.maxBody = 3 << 20;  // exactly the body: complete
  auto whole = run(get(up.url("/big")), opt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), size_t{3} << 20);
  EXPECT_FALSE(whole->truncated);
}

TEST(HttpClient, DeadlineCoversTheBody) {
  // The server stalls after the first part for longer than the test runs, so
  // the outcome depends on no race: without cutting it is a timeout whenever
  // the deadline passes. The cut needs the first part in before the
  // deadline; 2 s leave room for a loaded machine and a sanitizer build.
  Upstream up;
  auto opt = loopbackOptions();
  opt.timeout = 400ms;
  // "first part" has arrived before the 400 ms deadline. Without cutOnDeadline the fetch still
  // fails with "timeout" and returns no partial body.
  auto failed = run(get(up.url("/slow")), opt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "timeout");

  opt.timeout = 2s;
  opt.cutOnDeadline = true;
  auto start = std::chrono::steady_clock::now();
  auto cut = run(get(up.url("/slow")), opt);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, "first part");
  // At least 2 s means the cut came from the deadline, not from an early end. Under 30 s means the
  // client did not wait for the stalled server.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // ended by the deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not by the stalled peer
}

TEST(HttpClient, DeadlineCoversTheDial) {
  auto opt = loopbackOptions();
  opt.timeout = 200ms;
  // The dialer waits 5 s and would then fail with its own text. Getting "timeout" in under 2 s
  // shows the 200 ms deadline cancelled the dial.
  opt.dial = [](std::string, std::string) -> awaitable<Result<asio::ip::tcp::socket>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    co_await t.async_wait(nothrow);
    co_return makeError("should have been cancelled");
  };
  auto start = std::chrono::steady_clock::now();
  auto r = run(get("http://example.test/x"), opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, RefusesBadInput) {
  struct Row {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* error;
  } rows[] = {
      {"ftp://example.test/x", {}, "unsupported URL scheme \"ftp\""},
      {"not a url", {}, "bad url"},
      {"http:///nohost", {}, "URL has no host"},
      {"http://example.test/", {{"X-A", "1\r\nInjected: yes"}}, "bad request header"},
  };
  // Each bad URL or header ends the fetch with its own error text. A header value containing CRLF
  // is refused rather than sent.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    ClientRequest req;
    req.url = row.url;
    req.headers = row.headers;
    auto r = run(req, loopbackOptions());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.error);
  }
}

}  // namespace
}  // namespace wm::http
