// The image proxy against local upstream servers. Loopback is not public, so
// these tests replace the host check, the dialer and the redirect check with
// ones that allow it, except where the refusal itself is tested.

#include "internal/webmail/read/image_proxy.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/server.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;

// A local HTTP server on an OS-chosen loopback port with one route per upstream case. Its
// io_context runs on its own thread from construction until destruction.
class Upstream {
 public:
  Upstream() {
    // Each handler captures type and body by value, so it owns its own copies.
    auto reply = [](std::string type, std::string body) {
      return [type, body](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
        w.setHeader("Content-Type", type);
        co_await w.send(200, body);
      };
    };
    // A mixed-case type with a parameter checks that the proxy lower-cases the type and drops what
    // follows ';'.
    mux.handle("/a.png", reply("Image/PNG; charset=binary", "PNG-BYTES"));
    mux.handle("/a.svg", reply("image/svg+xml", "<svg/>"));
    mux.handle("/a.html", reply("text/html", "<p>"));
    mux.handle("/none", [](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
      co_await w.send(404, "gone");
    });
    mux.handle("/huge.png", [](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
      w.setHeader("Content-Type", "image/png");
      w.writeHeader(200);
      std::string block(256 * 1024, 'p');
      // 44 blocks of 256 KiB make 11 MiB, one MiB over the proxy's 10 MiB limit. The handler stops
      // as soon as a write fails.
      for (int i = 0; i < 44; ++i)  // 11 MiB
        if (!co_await w.write(block)) co_return;
    });
    // The slow ones stall for longer than a test runs: no outcome races
    // with the proxy's deadline.
    mux.handle("/slow-head.png", [](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(nothrow);
      w.setHeader("Content-Type", "image/png");
      co_await w.send(200, "late");
    });
    mux.handle("/slow-body.png", [](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
      w.setHeader("Content-Type", "image/png");
      w.writeHeader(200);
      // "early" is flushed before the stall so it reaches the proxy; the deadline test expects
      // exactly this body.
      co_await w.write("early");
      co_await w.flush();
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(nothrow);
      co_await w.write("late");
    });
    mux.handle("/to-private", [this](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
      // Redirects to private.test on the same port. The redirect check from loopbackOptions
      // refuses that name, which gives 403.
      co_await http::redirect(r, w, "http://private.test:" + std::to_string(server->port()) + "/a.png", 302);
    });
    mux.handle("/to-png", [](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
      co_await http::redirect(r, w, "/a.png", 301);
    });
    mux.handle("/loop", [](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
      // A redirect to itself that never ends; the tests expect 502 for it.
      co_await http::redirect(r, w, "/loop", 302);
    });
    // /typed?t=TYPE answers with that Content-Type.
    mux.handle("/typed", [](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
      // The Content-Type comes straight from the query, so the table test can send any value,
      // including malformed ones.
      w.setHeader("Content-Type", r.query("t"));
      co_await w.send(200, "IMAGE-BYTES");
    });
    server = std::make_unique<http::Server>(io, mux);
    // Port 0 lets the system pick a free port; url() reads it back through server->port().
    EXPECT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  // The server is shut down with a 200 ms grace period, then io.stop lets run() return. The server
  // object is destroyed only after the thread has joined and no longer uses it.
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
  http::Mux mux;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// Loopback counts as public here; "private.test" stands for a private
// address and is refused by the host and redirect checks. Names are
// dialled on 127.0.0.1.
ProxyOptions loopbackOptions() {
  ProxyOptions o;
  // One check serves as both the host check and the redirect check, so a direct target and a
  // redirect target are judged alike.
  auto check = [](std::string host) -> awaitable<Result<void>> {
    if (host == "private.test") co_return makeError("non-public address");
    co_return Result<void>{};
  };
  o.checkHost = check;
  o.client.checkRedirect = check;
  o.client.dial = [](std::string network, std::string address) {
    auto colon = address.rfind(':');
    return net::detail::dialChecked(std::move(network), "127.0.0.1" + address.substr(colon),
                                    [](const asio::ip::address&) { return true; }, 2000ms);
  };
  return o;
}

struct Answer {
  int status;
  http::Headers headers;
  std::string body;
};

// The URL is base64url-encoded into the u parameter, as the route expects. proxyImage then runs
// against a recorder, and the status, sent headers and body are returned.
Answer proxy(const std::string& imageURL, const ProxyOptions& opt) {
  http::Request r;
  r.method = "GET";
  r.queryParams = {{"u", crypto::base64UrlEncode(imageURL)}};
  http::ResponseRecorder w;
  http::runHandler([&](http::Request& req, http::ResponseWriter& rw) { return proxyImage(req, rw, opt); }, r, w);
  return {w.code(), w.sentHeader(), w.body};
}

TEST(ImageProxy, RelaysRasterImages) {
  Upstream up;
  // /to-png answers 301 to /a.png, so this run shows a redirect between public hosts is followed
  // to the same result.
  for (const char* path : {"/a.png", "/to-png"}) {
    SCOPED_TRACE(path);
    Answer a = proxy(up.url(path), loopbackOptions());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "PNG-BYTES");
    EXPECT_EQ(a.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(a.headers.get("Cache-Control"), "private, max-age=3600");
  }
}

TEST(ImageProxy, AnswersOnlyWithTypesItNamesItself) {
  Upstream up;
  struct Row {
    const char* sent;
    const char* named;  // "": not relayed
  } rows[] = {
      {"image/png", "image/png"},
      {"IMAGE/JPEG; name=x", "image/jpeg"},
      {"image/jpg", "image/jpeg"},
      {"image/pjpeg", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/webp", "image/webp"},
      {"image/avif", "image/avif"},
      {"image/vnd.microsoft.icon", "image/x-icon"},
      {"image/svg+xml", ""},
      {"image/png+xml", ""},
      {"image/tiff", ""},
      {"image/", ""},
      {"image/png\\", ""},
      {"image/x-unknown", ""},
      {"text/html", ""},
      {"application/octet-stream", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    // Every byte is percent-encoded so that spaces, ';', '+' and '\' reach the upstream unchanged;
    // for example ';' becomes "%3B".
    std::string query;  // every byte percent-encoded
    for (unsigned char c : std::string(row.sent)) {
      const char* hex = "0123456789ABCDEF";
      // c >> 4 picks the high nibble and c & 15 the low one, so 0x3B becomes '3','B'.
      query += {'%', hex[c >> 4], hex[c & 15]};
    }
    Answer a = proxy(up.url("/typed?t=" + query), loopbackOptions());
    // An empty named value marks a type that must not be relayed.
    if (*row.named != 0) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.headers.get("Content-Type"), row.named);
      EXPECT_EQ(a.body, "IMAGE-BYTES");
    } else {
      EXPECT_EQ(a.status, 502);
      // Plain-text error bodies end with a newline, so the expected text includes it.
      EXPECT_EQ(a.body, "image unavailable\n");
    }
  }
}

TEST(ImageProxy, UpstreamTroubleIsAnErrorNeverARedirect) {
  Upstream up;
  auto opt = loopbackOptions();
  // With 500 ms the proxy gives up long before the 60-second stall ends.
  opt.client.timeout = 500ms;  // the slow head stalls for longer than the test
  struct Row {
    std::string url;
    int status;
    const char* body;
  } rows[] = {
      {up.url("/a.svg"), 502, "image unavailable\n"},
      {up.url("/a.html"), 502, "image unavailable\n"},
      {up.url("/none"), 502, "image unavailable\n"},
      {up.url("/slow-head.png"), 502, "image unavailable\n"},
      {up.url("/loop"), 502, "image unavailable\n"},
      {"http://127.0.0.1:1/x.png", 502, "image unavailable\n"},  // nothing listens there
      {up.url("/to-private"), 403, "blocked\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    Answer a = proxy(row.url, opt);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.body);
    // Every error answer is plain text, whatever the upstream sent, and carries no Location
    // header.
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(a.headers.has("Location"));
  }
}

TEST(ImageProxy, BodyCutAtTenMiBAndAtTheDeadline) {
  Upstream up;
  auto opt = loopbackOptions();
  Answer huge = proxy(up.url("/huge.png"), opt);
  EXPECT_EQ(huge.status, 200);
  // An over-long body is cut at exactly 10 MiB and still relayed with 200, not turned into an
  // error.
  EXPECT_EQ(huge.body.size(), size_t{10} << 20);

  // "early" must arrive before the deadline; 2 s leave room for a loaded
  // machine. The rest never comes while the test runs.
  opt.client.timeout = 2s;
  Answer slow = proxy(up.url("/slow-body.png"), opt);
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "early");
}

TEST(ImageProxy, ProductionChecksRefuseNonPublicTargets) {
  // With default options checkHost is empty, so proxyImage falls back to net::guardPublicHost.
  ProxyOptions production;
  for (const char* url : {"http://127.0.0.1/x.png", "https://10.1.2.3/x.png", "http://100.64.0.1/x.png",
                          "http://169.254.169.254/latest", "http://[::1]/x.png", "http://localhost/x.png",
                          "http:///x.png"}) {
    SCOPED_TRACE(url);
    Answer a = proxy(url, production);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "blocked\n");
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ImageProxy, ProductionDialerRefusesLoopbackAfterACheckThatLetItThrough) {
  // Even when the host check is fooled, the connection itself is guarded.
  Upstream up;
  ProxyOptions opt;
  // A host check that lets everything through; the default dialer still refuses loopback. Its
  // error text matches a blocked marker, and the answer becomes 403.
  opt.checkHost = [](std::string) -> awaitable<Result<void>> { co_return Result<void>{}; };
  Answer a = proxy(up.url("/a.png"), opt);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "blocked\n");
}

TEST(ImageProxy, BadURLs) {
  // Each value fails before any fetch at one of three steps: base64url decoding, URI parsing, or
  // the http/https scheme test (ftp and javascript).
  for (std::string u : {std::string("%%%"), crypto::base64UrlEncode("not a url"),
                        crypto::base64UrlEncode("ftp://example.com/x.png"),
                        crypto::base64UrlEncode("javascript:alert(1)"), std::string("")}) {
    SCOPED_TRACE(u);
    http::Request r;
    r.queryParams = {{"u", u}};
    http::ResponseRecorder w;
    ProxyOptions opt = loopbackOptions();
    http::runHandler([&](http::Request& req, http::ResponseWriter& rw) { return proxyImage(req, rw, opt); }, r, w);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(w.body, "bad url\n");
  }
}

}  // namespace
}  // namespace wm::webmail
