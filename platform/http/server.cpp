// The only translation unit that includes Beast.

#include "platform/http/server.hpp"

#include "internal/base/async.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "platform/http/conditional.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <span>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <unordered_set>

namespace wm::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Body bytes kept back before the header block is committed: an answer up to
// this size goes out in one write with a Content-Length.
constexpr std::size_t kWriteBuffer = 16 * 1024;

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// "Date:" value, formatted once per second per thread. Kept out of line so
// the thread-local is never read from inside a coroutine body.
[[gnu::noinline]] std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    len = formatHttpDate(now).copy(buf, sizeof buf);
    last = now;
  }
  return {buf, len};
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

// A header value can never end the header block early: CR and LF become spaces.
void appendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

std::string endpointText(const tcp::endpoint& ep) {
  error_code ec;
  std::string a = ep.address().to_string(ec);
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nRetry-After: 1\r\nConnection: close\r\n\r\n503 Service Unavailable";

// Splits a request target into decoded path and raw query. False for a
// target this server does not serve.
bool splitTarget(std::string_view target, Request& r) {
  if (target.empty()) return false;
  if (target.front() != '/') {
    // absolute-form: "http://host/path?q"
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = target.substr(0, scheme);
    if (!iequals(s, "http") && !iequals(s, "https")) return false;
    target.remove_prefix(scheme + 3);
    size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  std::string_view rawPath = target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    r.rawQuery.assign(target.substr(q + 1));
  }
  size_t hash = r.rawQuery.find('#');
  if (hash != std::string::npos) r.rawQuery.resize(hash);
  auto path = unescapePath(rawPath);
  if (!path) return false;
  r.path = path->empty() ? "/" : std::move(*path);
  if (!r.rawQuery.empty()) r.queryParams = parseQuery(r.rawQuery);
  return true;
}

}  // namespace

// ---- server state ----------------------------------------------------------

// Plain new/delete. Asio replaces std::allocator by its per-thread cache,
// which hands out blocks as large as the largest operation seen; a wait held
// for minutes should take only its size.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

struct Conn {
  int fd = -1;
  bool idle = false;      // waiting for the first byte of the next request
  bool watching = false;  // the handler waits for the peer to go (gone())
  bool expired = false;   // idle past the read-header limit: ends when it wakes
  std::chrono::steady_clock::time_point idleSince{};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io_, const Mux& mux_, ServerOptions opt_)
      : io(io_), mux(mux_), opt(std::move(opt_)), acceptStrand(asio::make_strand(io_)),
        acceptor(acceptStrand) {}

  asio::io_context& io;
  const Mux& mux;
  ServerOptions opt;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  std::string addr;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Conn*> conns;
  std::size_t reserved = 0;  // accepted, their task not yet running
  bool stopping = false;

  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }
  // Adds the connection; *startSweep is set when the idle sweep must start.
  bool addConn(Conn* c, bool* startSweep) {
    std::lock_guard lk(mu);
    if (stopping) return false;
    conns.insert(c);
    *startSweep = !sweeping;
    sweeping = true;
    return true;
  }
  // Reserves a place for an accepted connection; false at the cap.
  bool reserveConn() {
    std::lock_guard lk(mu);
    if (conns.size() + reserved >= opt.maxConnections) return false;
    ++reserved;
    return true;
  }
  void unreserveConn() {
    std::lock_guard lk(mu);
    --reserved;
  }
  void removeConn(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
  // False once shutdown has begun: the handler's gone() completes at once.
  // Shutdown ends the reading side of a watching connection, which ends the
  // read that gone() waits on.
  bool setWatching(Conn* c, bool watching) {
    std::lock_guard lk(mu);
    c->watching = watching;
    return !stopping;
  }
  // False once shutdown has begun, or the idle wait outlived the limit: the
  // connection closes instead.
  bool setIdle(Conn* c, bool idle) {
    std::lock_guard lk(mu);
    c->idle = idle;
    if (idle) c->idleSince = std::chrono::steady_clock::now();
    return !stopping && !c->expired;
  }

  struct Connection;
  awaitable<void> acceptLoop();
  void startConnection(tcp::socket sock);
  static void waitForRequest(std::unique_ptr<Connection> c);
  static awaitable<void> serve(std::unique_ptr<Connection> c);
  awaitable<bool> serveRequests(tcp::socket& sock, Conn& conn, const std::string& remote);
  awaitable<void> drainBeforeClose(beast::tcp_stream& stream, Conn& conn);
  awaitable<void> sweepIdle();

  bool sweeping = false;  // sweepIdle runs (under mu)
};

// ---- response writer ---------------------------------------------------------

namespace {

class Writer final : public ResponseWriter {
 public:
  Writer(beast::tcp_stream& stream, const Request& req, bool keepAlive, Server::Impl& srv,
         Conn* conn = nullptr, beast::flat_buffer* in = nullptr)
      : stream_(stream),
        conn_(conn),
        in_(in),
        head_(req.method == "HEAD"),
        http11_(req.versionMajor > 1 || (req.versionMajor == 1 && req.versionMinor >= 1)),
        keepAlive_(keepAlive),
        srv_(srv) {}

  Headers& header() override { return hdr_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }

  awaitable<void> gone() override {
    if (goneSeen_) co_return;
    if (!conn_ || !in_ || !srv_.setWatching(conn_, true)) {
      goneSeen_ = true;
      co_return;
    }
    for (;;) {
      // Whatever the peer sends is kept for the next request; a peer that
      // sends more than a header block's worth while the answer streams is
      // treated as gone.
      if (in_->size() >= srv_.opt.headerLimit) break;
      auto [ec, n] = co_await stream_.socket().async_read_some(in_->prepare(512), nothrow);
      if (ec == asio::error::operation_aborted) {
        srv_.setWatching(conn_, false);
        co_return;  // cancelled by the caller, who may wait again
      }
      if (ec) break;
      in_->commit(n);
    }
    srv_.setWatching(conn_, false);
    goneSeen_ = true;
    keepAlive_ = false;
  }

  awaitable<bool> write(std::string_view data) override {
    if (failed_) co_return false;
    if (status_ == 0) status_ = 200;
    if (data.empty()) co_return true;
    if (buf_.size() + data.size() < kWriteBuffer) {
      buf_.append(data);
      co_return true;
    }
    bool ok = co_await emit(buf_, data, false);
    buf_.clear();
    co_return ok;
  }

  awaitable<bool> flush() override {
    if (failed_) co_return false;
    if (status_ == 0) status_ = 200;
    bool ok = co_await emit(buf_, {}, false);
    buf_.clear();
    co_return ok;
  }

  // End of the handler: the rest of the answer, and its framing.
  awaitable<bool> finish() {
    if (failed_) co_return false;
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      if (bodyAllowed(status_))
        hdr_.set("Content-Length", std::to_string(buf_.size()));
      else
        hdr_.del("Content-Length");
    }
    bool ok = co_await emit(buf_, {}, true);
    buf_.clear();
    if (declared_ >= 0 && !head_ && bodyAllowed(status_) && written_ != static_cast<std::uint64_t>(declared_))
      keepAlive_ = false;  // the framing promised something else
    co_return ok;
  }

  // A failed handler before anything went out: a plain 500.
  void resetForError() {
    hdr_.clear();
    buf_.clear();
    status_ = 0;
    keepAlive_ = false;
  }

  bool sent() const { return sent_; }
  bool keepAlive() const { return keepAlive_ && !failed_; }

 private:
  void commitHeader(std::string& out) {
    if (srv_.isStopping()) keepAlive_ = false;
    const bool allowed = bodyAllowed(status_);
    declared_ = -1;
    if (allowed) {
      std::string_view cl = hdr_.get("Content-Length");
      if (!cl.empty()) {
        std::int64_t v = 0;
        bool okNum = cl.size() < 19;
        for (char c : cl) {
          if (c < '0' || c > '9') okNum = false;
          else v = v * 10 + (c - '0');
        }
        if (okNum) declared_ = v;
        else hdr_.del("Content-Length");
      }
      if (declared_ < 0 && !head_) {
        if (http11_) chunked_ = true;
        else keepAlive_ = false;  // an HTTP/1.0 peer reads to the end
      }
    }
    if (chunked_) hdr_.del("Content-Length");
    hdr_.del("Transfer-Encoding");
    hdr_.del("Connection");

    out.reserve(128 + hdr_.fields().size() * 40);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out.push_back(' ');
    std::string_view reason = statusText(status_);
    out += reason.empty() ? std::string_view("status code") : reason;
    out += "\r\n";
    for (const auto& [k, v] : hdr_.fields()) {
      if (!validHeaderName(k)) continue;
      out += k;
      out += ": ";
      appendHeaderValue(out, v);
      out += "\r\n";
    }
    if (!hdr_.has("Date")) {
      out += "Date: ";
      out += httpDate();
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_)
      out += "Connection: close\r\n";
    else if (!http11_)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
    sent_ = true;
  }

  // Sends the header block when still due, then a and b as one piece of body.
  awaitable<bool> emit(std::string_view a, std::string_view b, bool last) {
    std::string head;
    if (!sent_) commitHeader(head);
    const bool withBody = bodyAllowed(status_) && !head_;
    std::array<asio::const_buffer, 6> bufs;
    std::size_t n = 0;
    if (!head.empty()) bufs[n++] = asio::buffer(head);
    char chunkHead[24];
    const std::size_t size = a.size() + b.size();
    if (withBody && size > 0) {
      if (chunked_) {
        int len = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", size);
        bufs[n++] = asio::buffer(chunkHead, static_cast<std::size_t>(len));
      }
      if (!a.empty()) bufs[n++] = asio::buffer(a.data(), a.size());
      if (!b.empty()) bufs[n++] = asio::buffer(b.data(), b.size());
      if (chunked_) bufs[n++] = asio::buffer("\r\n", 2);
      written_ += size;
    }
    if (last && chunked_ && withBody) bufs[n++] = asio::buffer("0\r\n\r\n", 5);
    if (n == 0) co_return true;
    auto [ec, _] = co_await asio::async_write(stream_, std::span(bufs.data(), n), nothrow);
    if (ec) {
      failed_ = true;
      co_return false;
    }
    co_return true;
  }

  beast::tcp_stream& stream_;
  Conn* conn_;
  beast::flat_buffer* in_;
  bool goneSeen_ = false;
  Headers hdr_;
  std::string buf_;
  int status_ = 0;
  bool head_;
  bool http11_;
  bool keepAlive_;
  bool sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  Server::Impl& srv_;
};

}  // namespace

// ---- connection ------------------------------------------------------------

// After answering a request whose body stays unread, closing at once would
// make the kernel reset the connection (unread data in the receive queue),
// and a peer still sending its body would see a broken pipe instead of the
// answer. Half-close, then read and drop what the peer still sends until it
// closes, for a bounded time; an idle connection's shutdown ends it early.
awaitable<void> Server::Impl::drainBeforeClose(beast::tcp_stream& stream, Conn& conn) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto until = std::chrono::steady_clock::now() + opt.lingerTime;
  std::array<char, 16 * 1024> sink;
  while (setIdle(&conn, true)) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, opt.lingerTimeout));
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
    if (rec) break;
  }
  setIdle(&conn, false);
  stream.expires_never();
}

// A connection between requests is this object and the wait for its socket to
// become readable, nothing else: no coroutine, buffer, parser or timer
// (sweepIdle ends waits past the read-header limit, and shutdown ends them at
// once). The requests that follow run in a coroutine of their own
// (serveRequests) whose state goes when the connection is idle again.
struct Server::Impl::Connection {
  Connection(std::shared_ptr<Impl> s, tcp::socket so) : srv(std::move(s)), sock(std::move(so)) {
    conn.fd = sock.native_handle();
  }
  ~Connection() {
    if (!added) return;
    srv->setIdle(&conn, false);  // shutdown and the sweep leave the descriptor alone from here
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    srv->removeConn(&conn);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<Impl> srv;  // the state outlives every connection
  tcp::socket sock;
  Conn conn;
  std::string remote;
  bool added = false;
};

void Server::Impl::startConnection(tcp::socket sock) {
  auto c = std::make_unique<Connection>(shared_from_this(), std::move(sock));
  bool startSweep = false;
  c->added = addConn(&c->conn, &startSweep);
  unreserveConn();
  if (!c->added) return;
  if (startSweep) asio::co_spawn(acceptStrand, sweepIdle(), logUnhandled);
  error_code ec;
  c->remote = endpointText(c->sock.remote_endpoint(ec));
  waitForRequest(std::move(c));
}

void Server::Impl::waitForRequest(std::unique_ptr<Connection> c) {
  if (!c->srv->setIdle(&c->conn, true)) return;  // closes
  tcp::socket& sock = c->sock;
  // The wait's own state is allocated to its size (the default allocator
  // would reuse a larger cached block and keep it while idle).
  sock.async_wait(tcp::socket::wait_read,
                  asio::bind_allocator(ExactAllocator<void>(), [c = std::move(c)](const error_code& ec) mutable {
                    bool go = c->srv->setIdle(&c->conn, false);
                    if (ec || !go) return;
                    auto ex = c->sock.get_executor();
                    asio::co_spawn(ex, serve(std::move(c)), logUnhandled);
                  }));
}

awaitable<void> Server::Impl::serve(std::unique_ptr<Connection> c) {
  if (co_await c->srv->serveRequests(c->sock, c->conn, c->remote)) waitForRequest(std::move(c));
}

// Ends idle waits that outlived the read-header limit; runs while there are
// connections.
awaitable<void> Server::Impl::sweepIdle() {
  auto self = shared_from_this();
  using namespace std::chrono_literals;
  const auto period = std::clamp<std::chrono::steady_clock::duration>(opt.readHeaderTimeout / 4, 10ms, 1s);
  asio::steady_timer timer(acceptStrand);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(nothrow);
    std::lock_guard lk(mu);
    if (conns.empty()) {
      sweeping = false;
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (Conn* c : conns) {
      // The descriptor stays open until its own task closes it, after its
      // wait ended (see shutdown).
      if (c->idle && !c->expired && now - c->idleSince >= opt.readHeaderTimeout) {
        c->expired = true;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
}

// The requests of one busy spell: from the first byte after an idle wait
// until the connection is idle again (true: the caller waits for the next
// request) or must close (false). The socket is lent to the stream and given
// back.
awaitable<bool> Server::Impl::serveRequests(tcp::socket& sock, Conn& conn, const std::string& remote) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  bool unreadBody = false;  // answered a request whose body was left unread
  bool keep = false;

  for (bool first = true;; first = false) {
    if (!first) {
      if (buf.size() == 0) {
        keep = true;
        break;
      }
      if (isStopping()) break;  // a pipelined request after shutdown began
    }

    stream.expires_after(opt.readHeaderTimeout);
    auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    parser->header_limit(static_cast<std::uint32_t>(opt.headerLimit));
    parser->body_limit(boost::none);
    {
      auto [ec, n] = co_await bhttp::async_read_header(stream, buf, *parser, nothrow);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await asio::async_write(stream, asio::buffer(kHeaderTooLarge), nothrow);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await asio::async_write(stream, asio::buffer(kBadRequest), nothrow);
        }
        break;
      }
    }
    stream.expires_never();

    auto& msg = parser->get();
    Request req;
    req.method.assign(msg.method_string());
    req.target.assign(msg.target());
    req.versionMajor = static_cast<int>(msg.version() / 10);
    req.versionMinor = static_cast<int>(msg.version() % 10);
    req.remoteAddr = remote;
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    if (!splitTarget(req.target, req)) {
      co_await asio::async_write(stream, asio::buffer(kBadRequest), nothrow);
      break;
    }
    bool keepAlive = msg.keep_alive();

    Mux::Route route = mux.route(req.path, req.rawQuery);

    // A large body, or one of unknown length, only for requests the gate
    // lets through.
    if (!parser->is_done() && opt.bodyGate) {
      auto len = parser->content_length();
      if ((!len || *len > opt.gateAbove) && !(len && *len > route.bodyLimit)) {
        Writer gw(stream, req, false, *this);
        bool pass = false, threw = false;
        try {
          pass = co_await opt.bodyGate(req, gw);
        } catch (...) {
          logUnhandled(std::current_exception());
          threw = true;
        }
        if (threw) {
          if (gw.sent()) break;
          gw.resetForError();
          co_await error(gw, "Internal Server Error", 500);
        }
        if (threw || !pass) {
          co_await gw.finish();
          unreadBody = true;
          break;
        }
      }
    }

    // The body, within the route's limit and its time.
    if (!parser->is_done()) {
      auto len = parser->content_length();
      const std::uint64_t expect = len ? *len : route.bodyLimit;
      const std::size_t rate = std::max<std::size_t>(opt.minBodyRate, 1);
      stream.expires_after(opt.readBodyTimeout +
                           std::chrono::seconds(std::min<std::uint64_t>(expect / rate, 86400)));
      if (len && *len > route.bodyLimit) {
        req.bodyTooLarge = true;
        keepAlive = false;  // the body stays unread
      } else {
        if (iequals(req.header("Expect"), "100-continue") && req.versionMinor >= 1) {
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), nothrow);
          if (ec) break;
        }
        parser->body_limit(route.bodyLimit);
        if (len && *len > 4096) buf.reserve(std::min<std::uint64_t>(*len, 64 * 1024));
        auto [ec, n] = co_await bhttp::async_read(stream, buf, *parser, nothrow);
        if (ec == bhttp::error::body_limit) {
          req.bodyTooLarge = true;
          keepAlive = false;
        } else if (ec) {
          break;  // peer gone, too slow or broken framing: nobody to answer
        }
      }
      stream.expires_never();
    }
    if (!req.bodyTooLarge) req.body = std::move(msg.body());
    parser.reset();

    Writer w(stream, req, keepAlive, *this, &conn, &buf);
    bool threw = false;
    try {
      co_await Mux::run(route, req, w);
    } catch (...) {
      logUnhandled(std::current_exception());
      threw = true;
    }
    if (threw) {
      if (w.sent()) break;  // half an answer is out; only closing tells the peer
      w.resetForError();
      co_await error(w, "Internal Server Error", 500);
    }
    if (!co_await w.finish()) break;
    unreadBody = req.bodyTooLarge;
    if (!w.keepAlive()) break;
  }

  if (unreadBody) co_await drainBeforeClose(stream, conn);
  sock = stream.release_socket();
  co_return keep;
}

awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(io), nothrow);
    if (ec) {
      if (isStopping() || !acceptor.is_open()) co_return;
      // Running out of descriptors or memory passes; wait and retry.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset || ec == boost::system::errc::too_many_files_open_in_system) {
        asio::steady_timer t(acceptStrand, delay);
        co_await t.async_wait(nothrow);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (opt.onServeError) opt.onServeError(Error(ec, "accept tcp " + addr + ": " + ec.message()));
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    error_code ignored;
    if (!reserveConn()) {
      // At the cap: a short answer without waiting for the peer, and close.
      ::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    startConnection(std::move(sock));
  }
}

// ---- Server ------------------------------------------------------------------

Server::Server(asio::io_context& io, const Mux& mux, ServerOptions opt)
    : impl_(std::make_shared<Impl>(io, mux, std::move(opt))) {}

Server::~Server() {
  error_code ec;
  impl_->acceptor.close(ec);
}

Result<void> Server::listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return makeError("listen tcp " + address + ": missing port");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error(ec, "listen tcp " + address + ": bad address");
  unsigned long port = 0;
  try {
    port = std::stoul(address.substr(colon + 1));
  } catch (...) {
    port = 65536;
  }
  if (port > 65535) return makeError("listen tcp " + address + ": bad port");
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  auto fail = [&](const char* step) {
    Error e(ec, "listen tcp " + address + ": " + step + ": " + ec.message());
    error_code ignored;
    a.close(ignored);
    return e;
  };
  a.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  a.bind(ep, ec);
  if (ec) return fail("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl_->addr = endpointText(a.local_endpoint(ec));
  return {};
}

std::uint16_t Server::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Server::address() const { return impl_->addr; }

void Server::start() {
  auto impl = impl_;
  asio::co_spawn(impl->acceptStrand, impl->acceptLoop(), logUnhandled);
}

bool Server::shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->stopping) {
      impl_->stopping = true;
      // The descriptor stays open until its own task closes it, so shutting
      // it down here cannot hit a reused descriptor; the idle read then ends.
      for (Conn* c : impl_->conns) {
        if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
        else if (c->watching) ::shutdown(c->fd, SHUT_RD);
      }
    }
  }
  auto impl = impl_;
  asio::post(impl->acceptStrand, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); });
}

std::size_t Server::connectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

std::size_t Server::idleConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                                [](const Conn* c) { return c->idle; }));
}

}  // namespace wm::http
