// The outbound client; the only translation unit of it that includes Beast.

#include "platform/http/client.hpp"

#include "internal/base/text.hpp"

#include "platform/netguard/guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>

#include <poll.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <variant>

namespace wm::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// The body is read in pieces of this size into one scratch buffer, so a single read appends at
// most 64 KiB before the size limit is checked.
constexpr std::size_t kChunk = 64 * 1024;
// fetch tests this before following an answer: with redirects counting from 0, five redirects are
// followed and a sixth redirect answer ends in "too many redirects".
constexpr int kMaxRedirects = 5;

// Headers that carry the caller's credentials for one host; dropped when a
// redirect leads elsewhere.
bool isCredentialHeader(std::string_view name) {
  // Header names compare without regard to case, so "Cookie" or "AUTHORIZATION" also match.
  for (std::string_view c : {"authorization", "proxy-authorization", "cookie"})
    if (iequals(name, c)) return true;
  return false;
}

// A CR, LF or NUL in a method, header or host would end the line early and start another in the
// written request, so fetch and targetOf refuse such values.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Where one request goes.
struct Target {
  bool tls = false;
  std::string host;        // decoded, without brackets (for checks, SNI, verification)
  std::string port;
  std::string dialAddr;    // "host:port" / "[v6]:port"
  std::string hostHeader;  // authority as written in the Host header
  std::string path;        // origin-form request target
  bool literal = false;    // host is an address literal
};

Result<Target> targetOf(const urls::url_view& u) {
  Target t;
  std::string scheme = lowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return makeError("unsupported URL scheme \"" + scheme + "\"");
  t.tls = scheme == "https";
  if (!u.has_authority() || u.encoded_host().empty()) return makeError("URL has no host");
  t.literal = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6 ||
              u.host_type() == urls::host_type::ipvfuture;
  std::string host = u.host();
  // Brackets come off so host checks, SNI and certificate verification see the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = lowerASCII(host);
  if (hasLineBreak(t.host)) return makeError("bad host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  std::string bracketed = u.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.dialAddr = bracketed + ":" + t.port;
  // The Host header keeps the encoded authority, with a port only when the URL wrote one.
  t.hostHeader = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) t.hostHeader += ":" + std::string(u.port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// Runs op unless the deadline passes first.
template <class T>
awaitable<Result<T>> beforeDeadline(awaitable<Result<T>> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs both and cancels the one still pending; index 1 means the timer finished
  // first.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto done = co_await (std::move(op) || timer.async_wait(nothrow));
  if (done.index() == 1) co_return makeError("timeout");
  co_return std::move(std::get<0>(done));
}

// A function-local static, read by tlsContext when it first builds the shared context.
std::string& processTrustAnchors() {
  static std::string file;
  return file;
}

// With an extra CA file a new context is made per call; otherwise one context is built at first
// use from the process trust anchors and shared, so setProcessTrustAnchors only counts if it runs
// before the first such connection.
std::shared_ptr<ssl::context> tlsContext(const std::string& extraCA) {
  auto make = [](const std::string& ca) -> std::shared_ptr<ssl::context> {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (!ca.empty()) ctx->load_verify_file(ca, ec);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  };
  if (!extraCA.empty()) return make(extraCA);
  static const std::shared_ptr<ssl::context> system = make(processTrustAnchors());
  return system;
}

Error ioError(const char* what, error_code ec, Clock::time_point deadline) {
  // A Beast timeout or any failure past the deadline is reported as plain "timeout", whichever
  // step it hit.
  if (ec == beast::error::timeout || Clock::now() >= deadline) return makeError("timeout");
  return Error(ec, std::string(what) + ": " + ec.message());
}

// Adapts the result of guardPublicHost to Result<void>, the shape fetch expects from a redirect
// check.
awaitable<Result<void>> guardRedirect(std::string host) {
  auto r = co_await net::guardPublicHost(std::move(host));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

bool isRedirect(int status) {
  // Only these statuses are followed; 300 and 304 are returned as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How an exchange ended, beyond its answer.
struct Outcome {
  // Starts as an error, so a path that sets nothing still reports failure.
  Result<ClientResponse> result = makeError("no exchange");
  bool writeFailed = false;  // the request could not be written
  bool nothingBack = false;  // failed before a single byte of the answer
  bool reusable = false;     // the answer was read to its end and the peer keeps the connection
};

// One request and its answer on a connected stream. keepAlive leaves out
// "Connection: close" and reports whether the connection can serve another
// request.
template <class Stream>
awaitable<Outcome> exchange(Stream& stream, const Target& t, const ClientRequest& req, const ClientOptions& opt,
                            Clock::time_point deadline, bool stopAtRedirect, bool keepAlive) {
  Outcome o;
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(t.path);
  msg.set(bhttp::field::host, t.hostHeader);
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  if (!keepAlive) msg.set(bhttp::field::connection, "close");
  // A body and Content-Length go out when there is a body or the method is POST or PUT, so an
  // empty POST sends "Content-Length: 0".
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  auto [wec, wn] = co_await bhttp::async_write(stream, msg, nothrow);
  if (wec) {
    o.writeFailed = o.nothingBack = true;
    o.result = ioError("write request", wec, deadline);
    co_return o;
  }

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // The parser's own limit is lifted; opt.maxBody is enforced below by truncating instead of
  // failing.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer has no body whatever its Content-Length says, and skip tells the parser so.
  if (req.method == "HEAD") parser.skip(true);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, nothrow);
  if (hec) {
    // Set only when neither the buffer nor the parser saw a byte; once uses it to decide whether a
    // retry is possible.
    o.nothingBack = buf.size() == 0 && !parser.got_some();
    o.result = ioError("read response", hec, deadline);
    co_return o;
  }

  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.add(f.name_string(), f.value());
  // Whether the connection is fit for another request once the answer is in.
  auto fit = [&] {
    // Reusable only for keepAlive when the whole message is parsed, the peer did not ask to close,
    // no bytes of a further message sit in the buffer, and the status is not 1xx.
    return keepAlive && parser.is_done() && parser.keep_alive() && buf.size() == 0 && out.status >= 200;
  };
  // A followed redirect or a headers-only call returns with the body unread, so fit() holds only
  // if the parser had already finished, e.g. with an empty body.
  if ((stopAtRedirect && isRedirect(out.status) && out.headers.has("Location")) || !opt.readBody) {
    o.reusable = fit();
    o.result = std::move(out);
    co_return o;
  }

  std::vector<char> chunk(kChunk);
  while (!parser.is_done()) {
    // After the read, body().size is the room left in chunk; with 65536 offered and 1000 left, got
    // is 64536.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, nothrow);
    std::size_t got = chunk.size() - parser.get().body().size;
    // Example: maxBody 100, body 80, got 50 gives room 20, so 20 bytes are kept and the answer is
    // marked truncated.
    std::size_t room = opt.maxBody - out.body.size();
    out.body.append(chunk.data(), std::min(got, room));
    if (got > room) {
      out.truncated = true;
      break;
    }
    // need_buffer only means the chunk is full, which the loop handles by offering it again.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // With cutOnDeadline a deadline mid-body returns what arrived, marked truncated, rather than
      // an error.
      if (opt.cutOnDeadline && (ec == beast::error::timeout || Clock::now() >= deadline)) {
        out.truncated = true;
        break;
      }
      o.result = ioError("read body", ec, deadline);
      co_return o;
    }
    // Exactly maxBody read with more still to come also counts as truncated.
    if (out.body.size() >= opt.maxBody && !parser.is_done()) {
      out.truncated = true;
      break;
    }
  }
  // A truncated answer leaves unread bytes on the wire, so that connection is never pooled.
  o.reusable = !out.truncated && fit();
  o.result = std::move(out);
  co_return o;
}

// A connection: plain, or TLS over plain.
struct Conn {
  // Held here because the TLS stream refers to the context by reference.
  std::shared_ptr<ssl::context> ctx;  // outlives the TLS stream
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  asio::ip::address addr;  // the address dialled
  Clock::time_point idleSince{};

  // Timeouts and socket calls go to the TCP layer whether or not TLS is on top.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

// Dials address (through the options' dialer) and makes the TLS handshake
// for https targets.
awaitable<Result<std::unique_ptr<Conn>>> connect(const Target& t, std::string address, const ClientOptions& opt,
                                                Clock::time_point deadline) {
  // A custom dialer replaces guardedDial; either way the dial is bounded by the deadline.
  auto dialed = co_await beforeDeadline(opt.dial ? opt.dial("tcp", address) : net::guardedDial("tcp", address),
                                        deadline);
  if (!dialed) co_return dialed.error();
  auto c = std::make_unique<Conn>();
  error_code aec;
  // Requests go out whole; nothing waits for the peer's acknowledgement.
  dialed->set_option(tcp::no_delay(true), aec);
  auto peer = dialed->remote_endpoint(aec);
  // addr stays default-constructed if the peer address cannot be read; put keys pooled connections
  // by it.
  if (!aec) c->addr = peer.address();
  c->plain.emplace(std::move(*dialed));
  // The deadline bounds every later operation on the stream; exchangeOn renews it for a reused
  // connection.
  c->plain->expires_at(deadline);
  if (!t.tls) co_return c;

  c->ctx = tlsContext(opt.extraCAFile);
  // The TCP stream moves into the TLS stream and plain is reset, so only secure is engaged and
  // lowest() reaches the socket through it.
  c->secure.emplace(std::move(*c->plain), *c->ctx);
  c->plain.reset();
  auto& secure = *c->secure;
  // SNI is sent only for names; the verify callback then checks the certificate against t.host,
  // literal or not.
  if (!t.literal && !SSL_set_tlsext_host_name(secure.native_handle(), t.host.c_str()))
    co_return makeError("TLS: cannot set server name");
  secure.set_verify_mode(ssl::verify_peer);
  secure.set_verify_callback(ssl::host_name_verification(t.host));
  auto [hec] = co_await secure.async_handshake(ssl::stream_base::client, nothrow);
  if (hec) co_return ioError("TLS handshake", hec, deadline);
  co_return c;
}

awaitable<Outcome> exchangeOn(Conn& c, const Target& t, const ClientRequest& req, const ClientOptions& opt,
                              Clock::time_point deadline, bool keepAlive) {
  // A pooled connection still carries the deadline of its previous request.
  c.lowest().expires_at(deadline);
  if (c.secure) co_return co_await exchange(*c.secure, t, req, opt, deadline, opt.followRedirects, keepAlive);
  co_return co_await exchange(*c.plain, t, req, opt, deadline, opt.followRedirects, keepAlive);
}

// The peer closed an idle connection or wrote to it (nothing may come
// before a request): either way it cannot carry another.
bool idleStillClean(Conn& c) {
  // A zero-timeout poll: readable means data or end of stream arrived while idle; a poll error
  // also counts as not clean.
  auto& sock = c.lowest().socket();
  if (!sock.is_open()) return false;
  pollfd p{};
  p.fd = sock.native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, 0) == 0;
}

// POST and PATCH are absent, so once does not resend them after the request was written.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

std::string dialAddress(const asio::ip::address& a, const std::string& port) {
  // IPv6 addresses are bracketed so the port separator stays unambiguous.
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

}  // namespace

// ---- the pool -------------------------------------------------------------------

struct ConnectionPool::Impl {
  using Key = std::tuple<bool, std::string, std::string, std::string, asio::ip::address>;

  explicit Impl(PoolOptions o) : opt(std::move(o)) {}

  // An injected clock lets idle timeouts be driven without waiting.
  Clock::time_point now() const { return opt.now ? opt.now() : Clock::now(); }

  // Closes what has been idle for too long (under mu).
  void pruneLocked(Clock::time_point at) {
    // Deques left empty are erased, so the map holds only keys with idle connections.
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const std::unique_ptr<Conn>& c) { return at - c->idleSince >= opt.idleTimeout; });
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  std::size_t countLocked() const {
    std::size_t n = 0;
    for (const auto& [k, list] : idle) n += list.size();
    return n;
  }

  // The most recently returned clean connection for the target at one of the
  // approved addresses; null when there is none.
  std::unique_ptr<Conn> take(const Target& t, const std::string& ca, const std::vector<asio::ip::address>& approved) {
    std::unique_ptr<Conn> out;
    // Declared outside the locked block, so discarded connections are destroyed, closing their
    // sockets, after the lock is released.
    std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
    {
      std::lock_guard lk(mu);
      pruneLocked(now());
      // Approved addresses are tried in order; within a key the newest connection comes first, and
      // unclean ones are set aside until a clean one is found.
      for (const auto& a : approved) {
        auto it = idle.find(Key{t.tls, t.host, t.port, ca, a});
        if (it == idle.end()) continue;
        auto& list = it->second;
        while (!list.empty() && !out) {
          auto c = std::move(list.back());
          list.pop_back();
          if (idleStillClean(*c))
            out = std::move(c);
          else
            stale.push_back(std::move(c));
        }
        if (list.empty()) idle.erase(it);
        if (out) break;
      }
    }
    return out;
  }

  // The key uses the address actually dialled, so take finds the connection only when that address
  // is approved again.
  void put(const Target& t, const std::string& ca, std::unique_ptr<Conn> c) {
    std::lock_guard lk(mu);
    const auto at = now();
    pruneLocked(at);
    auto& list = idle[Key{t.tls, t.host, t.port, ca, c->addr}];
    // Over the per-origin limit, or with a zero total, c is dropped and closes on return.
    if (list.size() >= opt.perOrigin || opt.total == 0) return;  // c closes here
    c->idleSince = at;
    list.push_back(std::move(c));
    // Over the total: the connection idle the longest goes.
    while (countLocked() > opt.total) {
      auto oldest = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it)
        if (!it->second.empty() && (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince))
          oldest = it;
      oldest->second.pop_front();
      if (oldest->second.empty()) idle.erase(oldest);
    }
  }

  PoolOptions opt;
  mutable std::mutex mu;  // never held across a suspension
  // Keyed by scheme, host, port, extra CA file and dialled address, so connections with different
  // trust settings never mix.
  std::map<Key, std::deque<std::unique_ptr<Conn>>> idle;  // oldest first
};

ConnectionPool::ConnectionPool(PoolOptions opt) : impl_(std::make_unique<Impl>(std::move(opt))) {}
ConnectionPool::~ConnectionPool() = default;

// Reports idle connections as of the last prune; expired ones are counted until the next take or
// put.
std::size_t ConnectionPool::idle() const {
  std::lock_guard lk(impl_->mu);
  return impl_->countLocked();
}

void ConnectionPool::closeIdle() {
  // Declared before the lock, so the swapped-out connections are destroyed after the lock is
  // released.
  std::map<Impl::Key, std::deque<std::unique_ptr<Conn>>> gone;
  std::lock_guard lk(impl_->mu);
  gone.swap(impl_->idle);
}

namespace {

awaitable<Result<std::vector<asio::ip::address>>> approveHost(const ClientOptions& opt, std::string host) {
  // An approve hook replaces the public-host guard and also supplies the addresses to dial.
  if (opt.approve) co_return co_await opt.approve(std::move(host));
  co_return co_await net::guardPublicHost(std::move(host));
}

awaitable<Result<ClientResponse>> once(const Target& t, const ClientRequest& req, const ClientOptions& opt,
                                       Clock::time_point deadline) {
  // Pooling needs a pool and either an approve hook or the default dialer; a custom dialer without
  // approve always gets a fresh connection.
  const bool pooled = opt.pool && (opt.approve || !opt.dial);
  if (!pooled) {
    WM_CO_TRY(auto c, co_await connect(t, t.dialAddr, opt, deadline));
    // Not pooled: the request asks for "Connection: close" and the connection is destroyed on
    // return.
    co_return std::move((co_await exchangeOn(*c, t, req, opt, deadline, false)).result);
  }

  auto approved = co_await beforeDeadline(approveHost(opt, t.host), deadline);
  if (!approved) co_return approved.error();
  if (approved->empty()) co_return makeError(std::string(net::kUnresolvable));
  auto& pool = opt.pool->impl();
  // Only attempt 0 takes from the pool and only a reused connection can retry, so there are at
  // most two attempts.
  for (int attempt = 0;; ++attempt) {
    auto c = attempt == 0 ? pool.take(t, opt.extraCAFile, *approved) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      // A new connection always dials the first approved address.
      WM_CO_TRY(c, co_await connect(t, dialAddress(approved->front(), t.port), opt, deadline));
    }
    Outcome o = co_await exchangeOn(*c, t, req, opt, deadline, true);
    // A kept connection the peer closed meanwhile: once more on a new one,
    // when sending the request again cannot do it twice.
    if (!o.result && reused && o.nothingBack && Clock::now() < deadline &&
        (o.writeFailed || idempotent(req.method)))
      continue;
    // Only a fully read answer on a keep-alive connection returns it to the pool.
    if (o.result && o.reusable) pool.put(t, opt.extraCAFile, std::move(c));
    co_return std::move(o.result);
  }
}

}  // namespace

// Sets the file tlsContext reads when it first builds the shared context.
void setProcessTrustAnchors(std::string pemFile) { processTrustAnchors() = std::move(pemFile); }

awaitable<Result<ClientResponse>> fetch(ClientRequest req, ClientOptions opt) {
  // One deadline covers every redirect, retry, approval and dial of this call.
  const auto deadline = Clock::now() + opt.timeout;
  for (const auto& [name, value] : req.headers)
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value)) co_return makeError("bad request header");
  if (req.method.empty() || hasLineBreak(req.method) || req.method.find(' ') != std::string::npos)
    co_return makeError("bad request method");

  auto parsed = urls::parse_uri(req.url);
  if (!parsed) co_return makeError("bad url");
  // Each turn makes one request; a redirect replaces current and loops, with the method, body and
  // headers possibly changed.
  urls::url current(*parsed);
  for (int redirects = 0;; ++redirects) {
    WM_CO_TRY(Target t, targetOf(current));
    // A redirect's body is not read; only its Location is wanted.
    WM_CO_TRY(ClientResponse resp, co_await once(t, req, opt, deadline));
    // The URL that gave this answer, after any redirects.
    resp.url = std::string(current.buffer());
    if (!opt.followRedirects || !isRedirect(resp.status) || !resp.headers.has("Location")) co_return resp;
    if (redirects == kMaxRedirects) co_return makeError("too many redirects");

    auto ref = urls::parse_uri_reference(resp.headers.get("Location"));
    if (!ref) co_return makeError("bad redirect location");
    urls::url next;
    auto resolved = urls::resolve(current, *ref, next);
    if (!resolved) co_return makeError("bad redirect location");
    // Fragment and userinfo are dropped, so credentials embedded in a Location are not carried on.
    next.remove_fragment();
    next.remove_userinfo();
    WM_CO_TRY(Target nt, targetOf(next));
    // An https request never continues over plain http.
    if (t.tls && !nt.tls) co_return makeError("redirect from https to http");
    auto checked = co_await beforeDeadline(
        opt.checkRedirect ? opt.checkRedirect(nt.host) : guardRedirect(nt.host), deadline);
    if (!checked) co_return checked.error();
    // 303 always turns into a GET without body; 301 and 302 do so only for POST, while 307 and 308
    // keep method and body.
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
    }
    // Credentials meant for one server never reach another (nor come back).
    if (nt.host != t.host || nt.port != t.port || nt.tls != t.tls)
      std::erase_if(req.headers, [](const auto& h) { return isCredentialHeader(h.first); });
    current = std::move(next);
  }
}

}  // namespace wm::http
