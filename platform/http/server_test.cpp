/*
 * Tests of the HTTP server over real loopback sockets. Each fixture registers routes on a Mux,
 * starts a Server on a free port, and runs the io_context on two threads. A blocking Client then
 * writes raw request bytes and parses the answers itself. The tests check the exact answer bytes,
 * keep-alive and pipelining order, body limits and the body gate, read time limits, graceful
 * shutdown, the connection cap and the heap held per idle connection. Derived fixtures either add
 * routes before calling ServerFixture::SetUp, or replace SetUp and call start with their own
 * options.
 */
#include "platform/http/server.hpp"

#include "internal/base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace wm::http {
namespace {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A parsed answer as the peer sees it.
struct Reply {
  // The first line of the answer, such as "HTTP/1.1 200 OK", without its CRLF.
  std::string statusLine;
  Headers headers;
  // For a chunked answer, the chunk data joined together with the size lines removed.
  std::string body;
  bool chunked = false;
};

// Blocking test client with a receive time limit, so a broken server fails
// the test instead of hanging it.
class Client {
 public:
  // Connects synchronously, so a server that is not listening throws here. The receive limit makes
  // read_some fail after 5 s instead of blocking.
  explicit Client(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Throws on any write error.
  void send(std::string_view data) { boost::asio::write(sock_, boost::asio::buffer(data)); }
  // Like send, but a refused write (reset, broken pipe) is an answer, not a throw.
  bool trySend(std::string_view data) {
    // Gets the error code instead of an exception, so a server that resets a connection it has
    // stopped reading from shows up as false.
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(data), ec);
    return !ec;
  }

  // Reads one answer; nullopt when the connection ended first.
  std::optional<Reply> read(bool head = false) {
    // Splits the header block off at the first blank line. It then takes the body by chunked
    // framing, by Content-Length, or else by reading to the end. Bytes past the answer stay in
    // buf_ for the next pipelined answer.
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string block = buf_.substr(0, end);
    // Drops the header block together with its four-byte CRLFCRLF terminator, so buf_ now starts
    // at the body.
    buf_.erase(0, end + 4);
    size_t lineEnd = block.find("\r\n");
    r.statusLine = block.substr(0, lineEnd);
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = block.find("\r\n", start);
      // The last header line has no CRLF inside the block, because the terminator was cut off, so
      // it runs to the end.
      std::string line = block.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      // Assumes exactly one space after the colon: "Content-Length: 9" becomes the name
      // "Content-Length" and the value "9".
      if (colon != std::string::npos) r.headers.add(line.substr(0, colon), line.substr(colon + 2));
    }
    // HEAD answers and 204 or 304 carry no body, so reading on would swallow the next answer. The
    // 100 Continue interim answer is also read with head set.
    if (head || r.statusLine.find(" 304 ") != std::string::npos || r.statusLine.find(" 204 ") != std::string::npos)
      return r;
    if (iequals(r.headers.get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        // Each chunk is a hex size line, then that many bytes and a CRLF. The 0-size chunk ends
        // the body; the need(2) before it takes the CRLF of the empty trailer.
        auto size = readChunkSize();
        if (!size) return std::nullopt;
        if (!need(*size + 2)) return std::nullopt;
        r.body += buf_.substr(0, *size);
        buf_.erase(0, *size + 2);
        if (*size == 0) return r;
      }
    }
    if (r.headers.has("Content-Length")) {
      // stoul throws when the value is not a number, which fails the test.
      size_t n = std::stoul(std::string(r.headers.get("Content-Length")));
      if (!need(n)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // With neither framing header, the body runs until the server closes or the 5 s receive limit
    // ends the reads.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  std::optional<size_t> readChunkSize() {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    // Base 16: the line "10" is a 16-byte chunk.
    size_t n = std::stoul(buf_.substr(0, end), nullptr, 16);
    buf_.erase(0, end + 2);
    return n;
  }

  // Returns one chunk's data. The final "0\r\n\r\n" gives an empty string, which the tests use to
  // see the stream end.
  std::optional<std::string> readChunk() {
    auto size = readChunkSize();
    if (!size || !need(*size + 2)) return std::nullopt;
    std::string out = buf_.substr(0, *size);
    buf_.erase(0, *size + 2);
    return out;
  }

  // True when the server closed the connection (EOF) with nothing more sent.
  bool closedByPeer() {
    // Bytes already buffered mean the server sent more. Otherwise one read decides: fill fails on
    // EOF, on a reset and on the 5 s receive limit alike.
    if (!buf_.empty()) return false;
    return !fill();
  }

  std::string buffered() const { return buf_; }

 private:
  // Reads until at least n bytes are buffered; false if the connection ends first.
  bool need(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  // One read_some of up to 4096 bytes. An error or a zero read, including EOF, returns false.
  bool fill() {
    char tmp[4096];
    boost::system::error_code ec;
    size_t n = sock_.read_some(boost::asio::buffer(tmp), ec);
    if (ec || n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }

  // Declared before sock_, so the socket is built on this context. The client never runs it and
  // only uses synchronous calls.
  boost::asio::io_context io_;
  tcp::socket sock_;
  // Bytes received and not yet consumed. They may be the start of the next pipelined answer.
  std::string buf_;
};

awaitable<void> sleepFor(std::chrono::milliseconds d) {
  // The timer is bound to the calling coroutine's executor, so the wait resumes on that
  // connection's own executor.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

struct ServerFixture : ::testing::Test {
  void SetUp() override {
    // The query value is decoded: name=a%20b gives "hello a b", 9 bytes.
    mux.handle("/hello", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      w.setHeader("Content-Type", "text/plain");
      co_await w.send(200, "hello " + r.query("name"));
    });
    mux.handle("/slow", [this](Request& r, ResponseWriter& w) -> awaitable<void> {
      // Counted before sleeping, so tests can poll until the handler is really running before they
      // shut down.
      ++slowStarted;
      // std::stoi throws on a missing or non-numeric ms.
      co_await sleepFor(std::chrono::milliseconds(std::stoi(r.query("ms"))));
      co_await w.send(200, "slow " + r.query("ms"));
    });
    // The third argument is the route's body limit of 16 bytes. A longer body is dropped,
    // bodyTooLarge is set and the handler still runs, here answering 400.
    mux.handle("/echo", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      if (r.bodyTooLarge) {
        co_await w.send(400, "bad request");
        co_return;
      }
      co_await w.send(200, r.method + " " + r.path + " " + r.body);
    }, 16);
    mux.handle("/info", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      // Joins a header, the peer IP, a cookie and the raw query with "|". The test then checks
      // each one reached the handler unchanged.
      co_await w.send(200, std::string(r.header("x-test")) + "|" + r.remoteIP() + "|" +
                               r.cookie("sid").value_or("-") + "|" + r.rawQuery);
    });
    // writeHeader then write and flush put the header block and the first chunk on the wire before
    // the handler returns. The handler then polls releaseStream every 5 ms until the test sets it.
    mux.handle("/stream", [this](Request&, ResponseWriter& w) -> awaitable<void> {
      w.setHeader("Content-Type", "text/event-stream");
      w.writeHeader(200);
      co_await w.write("event: one\n\n");
      co_await w.flush();
      while (!releaseStream.load()) co_await sleepFor(5ms);
      co_await w.write("event: two\n\n");
    });
    // The trailing slash makes this a subtree. The tests show /dav redirected to /dav/, and
    // /dav/a%20b served with the decoded path.
    mux.handle("/dav/", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      co_await w.send(207, "dav " + r.path);
    });
    mux.handle("/big", [](Request&, ResponseWriter& w) -> awaitable<void> {
      co_await w.write(std::string(40000, 'x'));  // past the write buffer: chunked
    });
    // Writes nothing; the test expects 200 with Content-Length 0.
    mux.handle("/empty", [](Request&, ResponseWriter&) -> awaitable<void> { co_return; });
    mux.handle("/throws", [](Request&, ResponseWriter&) -> awaitable<void> {
      // The co_return after the throw makes the lambda a coroutine. The exception is therefore
      // raised inside the awaitable the server runs, not when the handler is called.
      throw std::runtime_error("boom");
      co_return;
    });
    // Default ServerOptions. Fixtures that need other options replace SetUp rather than calling
    // this one.
    start({});
  }

  void start(ServerOptions opt) {
    // listen on port 0 picks a free port, so tests can run in parallel.
    server = std::make_unique<Server>(io, mux, std::move(opt));
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    ASSERT_NE(server->port(), 0);
    server->start();
    // The work guard keeps io.run() from returning while there is nothing to do, before the first
    // connection arrives.
    work.emplace(io.get_executor());
    // Two threads run the context, so connections really are served from several threads.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // Order matters. shutdown is called from the test thread, which does not run the io_context.
  // Then the guard is dropped, the context stopped and the threads joined. The Server is destroyed
  // last, while io still exists.
  void TearDown() override {
    if (server) server->shutdown(1s);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    server.reset();
  }

  Mux mux;
  boost::asio::io_context io;
  // Optional so that start can create it after the server starts and TearDown can drop it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // Declared after io, so even without TearDown it is destroyed before its io_context.
  std::unique_ptr<Server> server;
  // Atomics, because handlers update them on io threads while the test thread reads them.
  std::atomic<int> slowStarted{0};
  std::atomic<bool> releaseStream{false};
};

TEST_F(ServerFixture, SimpleAnswerBytes) {
  Client c(server->port());
  c.send("GET /hello?name=a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain");
  // "hello a b" is 9 bytes. No Connection header is sent, because keep-alive is the HTTP/1.1
  // default.
  EXPECT_EQ(r->headers.get("Content-Length"), "9");
  EXPECT_TRUE(r->headers.has("Date"));
  EXPECT_FALSE(r->headers.has("Connection"));
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "hello a b");
}

TEST_F(ServerFixture, KeepAliveAndPipelinedAnswersInOrder) {
  Client c(server->port());
  // The slow request comes first; its answer must still come first.
  c.send(
      "GET /slow?ms=150 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello?name=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /hello?name=4 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"slow 150", "hello 2", "POST /echo body", "hello 4"}));
  // Still open afterwards.
  c.send("GET /hello?name=5 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello 5");
}

TEST_F(ServerFixture, ConnectionCloseAndHttp10) {
  {
    Client c(server->port());
    // Connection: close is echoed, and the server closes after the answer.
    c.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(server->port());
    // HTTP/1.0 without keep-alive closes after one answer; a missing name gives an empty value.
    c.send("GET /hello HTTP/1.0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello ");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(server->port());
    // HTTP/1.0 asking for keep-alive gets the header back and the connection stays usable.
    c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Connection"), "keep-alive");
    c.send("GET /hello?name=again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello again");
  }
}

TEST_F(ServerFixture, BodyOverRouteLimitIsMarkedAndConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
    const char* wantStatus;
    const char* wantBody;
    bool closes;
  };
  // /echo allows 16 bytes. A declared 17 is refused from the header alone, with no body sent. 16 +
  // 1 chunked bytes exceed it while reading. /hello has the default limit and takes 100 bytes.
  const Case cases[] = {
      {"within limit", "POST /echo HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "HTTP/1.1 200 OK", "POST /echo 0123456789abcdef", false},
      {"declared too long", "POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad request", true},
      {"chunked too long",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad request", true},
      {"chunked within", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "POST /echo abc", false},
      {"default limit elsewhere", "POST /hello HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'),
       "HTTP/1.1 200 OK", "hello ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server->port());
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, tc.wantStatus);
    EXPECT_EQ(r->body, tc.wantBody);
    if (tc.closes) {
      EXPECT_EQ(r->headers.get("Connection"), "close");
    } else {
      c.send("GET /hello?name=next HTTP/1.1\r\n\r\n");
      auto next = c.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "hello next");
    }
  }
}

// A client that sends its whole body before reading (as most do) still gets
// the answer to a request whose body the server refused to read.
TEST_F(ServerFixture, AnswerToAnUnreadBodyReachesAClientStillSending) {
  // 8 << 20 is 8 MiB, far more than socket buffers hold. The server must read and drop it while
  // lingering, or the client's write would block or be reset before it reads the 400.
  const std::string body(8 << 20, 'x');
  Client c(server->port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_TRUE(c.trySend(body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerFixture, ExpectContinue) {
  Client c(server->port());
  // Only the header block is sent; the server must answer 100 Continue before the client sends the
  // 2-byte body.
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // Read with head set, because the interim answer has no body.
  auto cont = c.read(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  c.send("ok");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo ok");
}

TEST_F(ServerFixture, RequestDetailsReachHandler) {
  Client c(server->port());
  c.send("GET /info?b=2&a=1 HTTP/1.1\r\nX-Test: yes\r\nCookie: a=1; sid=xyz\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  // The raw query keeps its original order, b=2&a=1, and sid is found as the second cookie.
  EXPECT_EQ(r->body, "yes|127.0.0.1|xyz|b=2&a=1");
}

TEST_F(ServerFixture, RedirectsAndNotFound) {
  Client c(server->port());
  // The path is cleaned to /hello and the query is kept in the Location.
  c.send("GET //hello/../hello?name=x HTTP/1.1\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->headers.get("Location"), "/hello?name=x");
  c.send("GET /dav HTTP/1.1\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Location"), "/dav/");
  // An unusual method reaches the /dav/ subtree, and the path arrives decoded.
  c.send("PROPFIND /dav/a%20b HTTP/1.1\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ(r->body, "dav /dav/a b");
  c.send("GET /nothing HTTP/1.1\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerFixture, MalformedRequestsAnswer400AndClose) {
  // A bad percent escape, a path without a leading slash, and a line that is not a request at all.
  const char* cases[] = {
      "GET /bad%zz HTTP/1.1\r\n\r\n",
      "GET nopath HTTP/1.1\r\n\r\n",
      "this is not http\r\n\r\n",
  };
  for (const char* req : cases) {
    SCOPED_TRACE(req);
    Client c(server->port());
    c.send(req);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(ServerFixture, HeadEmptyAndLargeAnswers) {
  Client c(server->port());
  c.send("HEAD /hello HTTP/1.1\r\n\r\n");
  // Content-Length 6 is the size "hello " would have, but no body is sent. If one were, the next
  // read would parse it as the next answer and fail.
  auto r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Content-Length"), "6");
  c.send("GET /empty HTTP/1.1\r\n\r\n");  // also proves HEAD sent no body
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->headers.get("Content-Length"), "0");
  c.send("GET /big HTTP/1.1\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  // Not given by the handler: the server switches to chunked because 40000 bytes exceed its write
  // buffer.
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, std::string(40000, 'x'));
}

TEST_F(ServerFixture, HandlerExceptionAnswers500) {
  Client c(server->port());
  c.send("GET /throws HTTP/1.1\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  // The exception is answered 500 and the connection then closes.
  EXPECT_EQ(r->statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerFixture, StreamingFlushesBeforeHandlerEnds) {
  Client c(server->port());
  c.send("GET /stream HTTP/1.1\r\n\r\n");
  // The header block and the first chunk arrive while the handler still runs.
  auto first = c.read(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(first->headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(c.readChunk(), "event: one\n\n");
  releaseStream = true;
  EXPECT_EQ(c.readChunk(), "event: two\n\n");
  // The stream ends properly and the connection is then reused for /hello.
  EXPECT_EQ(c.readChunk(), "");  // the last-chunk marker
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello ");
}

// A stream that ends when its peer goes (or the server shuts down), or when
// the test releases it.
struct GoneFixture : ServerFixture {
  using Release = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void SetUp() override {
    mux.handle("/watch", [this](Request&, ResponseWriter& w) -> awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      w.setHeader("Content-Type", "text/event-stream");
      co_await w.write("open\n");
      co_await w.flush();
      // Races the peer going away against the test's release. The awaitable operators return a
      // variant, and index 0 means gone() finished first.
      auto r = co_await (w.gone() || release.async_receive(nothrow));
      // A promise can be set only once; each test runs the handler once.
      ended.set_value(r.index() == 0 ? "gone" : "released");
      co_await w.write("bye\n");
    });
    // The route is added before the base SetUp starts the server.
    ServerFixture::SetUp();
  }
  Release release{io, 1};
  std::promise<std::string> ended;
};

TEST_F(GoneFixture, AClosedPeerEndsTheStreamAtOnce) {
  auto result = ended.get_future();
  {
    Client c(server->port());
    c.send("GET /watch HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.read(true));
    EXPECT_EQ(c.readChunk(), "open\n");
  }  // the peer closes
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "gone");
}

TEST_F(GoneFixture, ShutdownEndsAWatchingStream) {
  auto result = ended.get_future();
  Client c(server->port());
  c.send("GET /watch HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c.read(true));
  EXPECT_EQ(c.readChunk(), "open\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->shutdown(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // shutdown returned true only after the connection ended, so the handler has already set the
  // promise and a zero wait is enough.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), "gone");
  // The stream is ended properly, then the connection closes.
  EXPECT_EQ(c.readChunk(), "bye\n");
  EXPECT_EQ(c.readChunk(), "");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(GoneFixture, APipelinedRequestIsNotAGonePeerAndIsAnsweredAfterTheStream) {
  auto result = ended.get_future();
  Client c(server->port());
  c.send("GET /watch HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c.read(true));
  EXPECT_EQ(c.readChunk(), "open\n");
  // This request arrives while the stream runs. The unread bytes must not count as the peer going
  // away, and the answer is sent after the stream ends.
  c.send("GET /hello?name=next HTTP/1.1\r\n\r\n");
  // The stream goes on until released, and says so.
  ASSERT_TRUE(release.try_send(boost::system::error_code{}));
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "released");
  EXPECT_EQ(c.readChunk(), "bye\n");
  EXPECT_EQ(c.readChunk(), "");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello next");
}

struct TimeoutFixture : ServerFixture {
  void SetUp() override {
    // This SetUp replaces the base one, so /x is the only route.
    mux.handle("/x", [](Request&, ResponseWriter& w) -> awaitable<void> { co_await w.send(200, "x"); });
    ServerOptions opt;
    opt.readHeaderTimeout = 1s;  // a prompt client on a loaded machine still makes it
    start(std::move(opt));
  }
};

TEST_F(TimeoutFixture, SilentAndSlowHeaderConnectionsAreClosed) {
  auto t0 = std::chrono::steady_clock::now();
  Client silent(server->port());
  Client partial(server->port());
  // Stops in the middle of a header line, so the header block never ends.
  partial.send("GET /x HTTP/1.1\r\nHost:");
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(partial.closedByPeer());
  // Both waits end at the 1 s header limit. The 8 s bound is well below the 5 s per read the
  // client would otherwise spend on each connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  // A prompt client is served, and its idle keep-alive wait has the same limit.
  Client ok(server->port());
  ok.send("GET /x HTTP/1.1\r\n\r\n");
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  // After its answer the connection waits idle under the same 1 s limit and is closed.
  EXPECT_TRUE(ok.closedByPeer());
}

TEST_F(ServerFixture, GracefulShutdownLetsRunningRequestFinish) {
  Client idle(server->port());
  idle.send("GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.read());

  Client busy(server->port());
  busy.send("GET /slow?ms=3000 HTTP/1.1\r\n\r\n");
  // Waits up to 200 × 5 ms = 1 s for the slow handler to start, so shutdown finds the connection
  // busy.
  for (int i = 0; i < 200 && slowStarted.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slowStarted.load(), 1);

  auto t0 = std::chrono::steady_clock::now();
  // shutdown blocks until the connections end, so it runs on another thread while this one reads.
  auto done = std::async(std::launch::async, [&] { return server->shutdown(5s); });
  // The idle keep-alive connection closes at once.
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // long before the busy one ends
  // The running request still gets its whole answer, then the connection closes.
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow 3000");
  // The answer finished during shutdown says Connection: close.
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_TRUE(done.get());
  EXPECT_EQ(server->connectionCount(), 0u);
  // No new connections.
  boost::asio::io_context cio;
  tcp::socket s(cio);
  boost::system::error_code ec;
  // After shutdown the connect may be refused. If it is accepted, the read must get nothing.
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port()), ec);
  if (!ec) {
    char ch;
    // read_some with an error code returns 0 on EOF or error.
    EXPECT_EQ(s.read_some(boost::asio::buffer(&ch, 1), ec), 0u);
  }
}

// The idle limit far away, so that a slow machine opening the connections
// one by one never sees the first ones closed.
struct IdleFixture : ServerFixture {
  void SetUp() override {
    mux.handle("/hello", [](Request& r, ResponseWriter& w) -> awaitable<void> {
      co_await w.send(200, "hello " + r.query("name"));
    });
    ServerOptions opt;
    // 10 minutes, so no connection is closed while the 400 are being opened.
    opt.readHeaderTimeout = std::chrono::minutes(10);
    start(std::move(opt));
  }
};

// Between requests a keep-alive connection holds its socket and little else:
// no read buffer, parser, answer or timer stays behind. Measured as the heap
// the server holds for N idle connections (the clients here are bare
// descriptors that allocate nothing).
TEST_F(IdleFixture, IdleKeepAliveConnectionsHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  constexpr int kConns = 400;
  const std::string request = "GET /hello?name=idle HTTP/1.1\r\nHost: x\r\n\r\n";
  auto heap = [] {
    struct mallinfo2 m = ::mallinfo2();
    // uordblks counts bytes in use in malloc's arenas and hblkhd counts bytes in separately mapped
    // blocks. Together they are the heap in use.
    return m.uordblks + m.hblkhd;
  };
  auto waitFor = [&](auto done) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return done();
  };
  // One request first, so that what the first request of a process sets up
  // once is not counted.
  {
    Client warm(server->port());
    warm.send(request);
    ASSERT_TRUE(warm.read());
  }
  // Wait until the warm-up connection is gone, so it is not counted in the before value.
  ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }));

  std::vector<int> fds;
  fds.reserve(kConns);
  const std::size_t before = heap();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The whole answer, which ends with its body.
    char got[1024];
    std::size_t have = 0;
    // The answer ends with its 10-byte body "hello idle", so reading stops once the last 10 bytes
    // match.
    while (have < 10 || std::string_view(got, have).substr(have - 10) != "hello idle") {
      ssize_t n = ::recv(fd, got + have, sizeof got - have, 0);
      ASSERT_GT(n, 0);
      have += static_cast<std::size_t>(n);
    }
  }
  // The count is measured only once every connection has gone back to waiting for its next
  // request.
  EXPECT_TRUE(waitFor([&] { return server->idleConnectionCount() == kConns; }))
      << server->idleConnectionCount() << " of " << server->connectionCount() << " open connections idle";
  const std::size_t after = heap();
  for (int fd : fds) ::close(fd);
  // For example, a growth of 300000 bytes over 400 connections is 750 bytes each. If the heap
  // shrank, the result is 0.
  const std::size_t perConn = after > before ? (after - before) / kConns : 0;
  RecordProperty("heap_bytes_per_idle_connection", static_cast<int>(perConn));
  EXPECT_LT(perConn, 1024u) << "heap bytes per idle connection";
#endif
}

TEST_F(ServerFixture, ShutdownGivesUpAfterLimit) {
  Client busy(server->port());
  busy.send("GET /slow?ms=8000 HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 200 && slowStarted.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  // The slow request needs 8 s, so the 200 ms limit runs out and shutdown returns false after at
  // least 200 ms.
  EXPECT_FALSE(server->shutdown(200ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 6s);  // the request would have taken 8 s
}

// ---- limits on what a peer can hold ------------------------------------------

struct PeerLimitsFixture : ServerFixture {
  void SetUp() override {
    mux.handle("/up", [this](Request& r, ResponseWriter& w) -> awaitable<void> {
      ++handled;
      co_await w.send(200, std::to_string(r.body.size()));
    }, 16u << 20);
    ServerOptions opt;
    opt.readBodyTimeout = 300ms;
    // 2^40 bytes per second, so the length adds almost nothing and the body deadline is
    // practically the 300 ms alone.
    opt.minBodyRate = std::size_t{1} << 40;  // the length adds no time here
    opt.maxConnections = 3;
    // Bodies of 1000 bytes or fewer skip the gate; 1001 and up, or an unknown length, go through
    // it.
    opt.gateAbove = 1000;
    opt.bodyGate = [](Request& r, ResponseWriter& w) -> awaitable<bool> {
      // Only the exact header value "signed-in" lets the body be read.
      if (r.header("Cookie") == "signed-in") co_return true;
      co_await w.send(401, "sign in");
      co_return false;
    };
    start(std::move(opt));
  }

  // lengthHeader is one header line without its CRLF; an empty cookie leaves out the Cookie
  // header.
  static std::string post(std::string_view cookie, std::string_view lengthHeader) {
    std::string req = "POST /up HTTP/1.1\r\nHost: x\r\n";
    if (!cookie.empty()) req += "Cookie: " + std::string(cookie) + "\r\n";
    return req + std::string(lengthHeader) + "\r\n\r\n";
  }

  std::atomic<int> handled{0};
};

// A body that stops arriving ends its connection at the body deadline (the
// client's own 5 s receive limit is the test's margin), without an answer.
TEST_F(PeerLimitsFixture, StalledBodyIsCutAtItsDeadline) {
  Client stalled(server->port());
  // Sends 10 of the 500 declared bytes. After the 300 ms body deadline the connection closes
  // without an answer and the handler never runs.
  stalled.send(post("signed-in", "Content-Length: 500") + std::string(10, 'b'));
  EXPECT_TRUE(stalled.closedByPeer());
  EXPECT_EQ(handled.load(), 0);

  Client prompt(server->port());
  prompt.send(post("signed-in", "Content-Length: 500") + std::string(500, 'b'));
  auto r = prompt.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "500");
}

TEST_F(PeerLimitsFixture, LargeBodiesOnlyThroughTheGate) {
  struct Row {
    const char* name;
    std::string head, body;
    std::string status, answer;
  } rows[] = {
      {"large, refused before it is sent", post("", "Content-Length: 100000"), "", "401", "sign in"},
      {"large, refused while it is sent", post("", "Content-Length: 8388608"), std::string(8 << 20, 'r'),
       "401", "sign in"},
      {"unknown length, refused", post("", "Transfer-Encoding: chunked"), "", "401", "sign in"},
      {"small needs no gate", post("", "Content-Length: 1000"), std::string(1000, 's'), "200", "1000"},
      {"large, let through", post("signed-in", "Content-Length: 100000"), std::string(100000, 'l'),
       "200", "100000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int before = handled.load();
    Client c(server->port());
    c.send(row.head);
    if (!row.body.empty()) EXPECT_TRUE(c.trySend(row.body));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_NE(r->statusLine.find(" " + row.status + " "), std::string::npos) << r->statusLine;
    EXPECT_EQ(r->body, row.answer);
    // The handler runs only for the 200 rows. A refused body never reaches it.
    EXPECT_EQ(handled.load() - before, row.status == "200" ? 1 : 0);
    if (row.status != "200") EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(PeerLimitsFixture, ConnectionsBeyondTheCapAreTurnedAway) {
  std::vector<std::unique_ptr<Client>> open;
  // maxConnections is 3: three served keep-alive connections fill the cap.
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(server->port()));
    open.back()->send("GET /up HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(open.back()->read());  // served, and kept open
  }
  Client extra(server->port());
  // The fourth connection sends nothing. The server answers 503 as soon as it accepts it, then
  // closes.
  auto busy = extra.read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(extra.closedByPeer());

  // Destroying the Client closes its socket, freeing a place under the cap.
  open.pop_back();
  // The server sees the close on its own time: wait for it, bounded.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (server->connectionCount() > 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_EQ(server->connectionCount(), 2u);
  Client again(server->port());
  again.send("GET /up HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = again.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->statusLine.find(" 200 "), std::string::npos);
}

}  // namespace
}  // namespace wm::http
