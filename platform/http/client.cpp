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

#include <limits>
#include <memory>
#include <optional>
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

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMaxRedirects = 5;

// Headers that carry the caller's credentials for one host; dropped when a
// redirect leads elsewhere.
bool isCredentialHeader(std::string_view name) {
  for (std::string_view c : {"authorization", "proxy-authorization", "cookie"})
    if (iequals(name, c)) return true;
  return false;
}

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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = lowerASCII(host);
  if (hasLineBreak(t.host)) return makeError("bad host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  std::string bracketed = u.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.dialAddr = bracketed + ":" + t.port;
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
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto done = co_await (std::move(op) || timer.async_wait(nothrow));
  if (done.index() == 1) co_return makeError("timeout");
  co_return std::move(std::get<0>(done));
}

std::string& processTrustAnchors() {
  static std::string file;
  return file;
}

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
  if (ec == beast::error::timeout || Clock::now() >= deadline) return makeError("timeout");
  return Error(ec, std::string(what) + ": " + ec.message());
}

awaitable<Result<void>> guardRedirect(std::string host) {
  auto r = co_await net::guardPublicHost(std::move(host));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its answer on a connected stream.
template <class Stream>
awaitable<Result<ClientResponse>> exchange(Stream& stream, const Target& t, const ClientRequest& req,
                                           const ClientOptions& opt, Clock::time_point deadline,
                                           bool stopAtRedirect) {
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(t.path);
  msg.set(bhttp::field::host, t.hostHeader);
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  msg.set(bhttp::field::connection, "close");
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  auto [wec, wn] = co_await bhttp::async_write(stream, msg, nothrow);
  if (wec) co_return ioError("write request", wec, deadline);

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.method == "HEAD") parser.skip(true);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, nothrow);
  if (hec) co_return ioError("read response", hec, deadline);

  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.add(f.name_string(), f.value());
  if (stopAtRedirect && isRedirect(out.status) && out.headers.has("Location")) co_return out;
  if (!opt.readBody) co_return out;

  std::vector<char> chunk(kChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, nothrow);
    std::size_t got = chunk.size() - parser.get().body().size;
    std::size_t room = opt.maxBody - out.body.size();
    out.body.append(chunk.data(), std::min(got, room));
    if (got > room) {
      out.truncated = true;
      break;
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (opt.cutOnDeadline && (ec == beast::error::timeout || Clock::now() >= deadline)) {
        out.truncated = true;
        break;
      }
      co_return ioError("read body", ec, deadline);
    }
    if (out.body.size() >= opt.maxBody && !parser.is_done()) {
      out.truncated = true;
      break;
    }
  }
  co_return out;
}

awaitable<Result<ClientResponse>> once(const Target& t, const ClientRequest& req, const ClientOptions& opt,
                                       Clock::time_point deadline) {
  auto dialed = co_await beforeDeadline(opt.dial ? opt.dial("tcp", t.dialAddr)
                                                 : net::guardedDial("tcp", t.dialAddr),
                                        deadline);
  if (!dialed) co_return dialed.error();
  beast::tcp_stream plain(std::move(*dialed));
  plain.expires_at(deadline);
  if (!t.tls) co_return co_await exchange(plain, t, req, opt, deadline, opt.followRedirects);

  auto ctx = tlsContext(opt.extraCAFile);
  beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *ctx);
  if (!t.literal && !SSL_set_tlsext_host_name(secure.native_handle(), t.host.c_str()))
    co_return makeError("TLS: cannot set server name");
  secure.set_verify_mode(ssl::verify_peer);
  secure.set_verify_callback(ssl::host_name_verification(t.host));
  auto [hec] = co_await secure.async_handshake(ssl::stream_base::client, nothrow);
  if (hec) co_return ioError("TLS handshake", hec, deadline);
  co_return co_await exchange(secure, t, req, opt, deadline, opt.followRedirects);
}

}  // namespace

void setProcessTrustAnchors(std::string pemFile) { processTrustAnchors() = std::move(pemFile); }

awaitable<Result<ClientResponse>> fetch(ClientRequest req, ClientOptions opt) {
  const auto deadline = Clock::now() + opt.timeout;
  for (const auto& [name, value] : req.headers)
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value)) co_return makeError("bad request header");
  if (req.method.empty() || hasLineBreak(req.method) || req.method.find(' ') != std::string::npos)
    co_return makeError("bad request method");

  auto parsed = urls::parse_uri(req.url);
  if (!parsed) co_return makeError("bad url");
  urls::url current(*parsed);
  for (int redirects = 0;; ++redirects) {
    WM_CO_TRY(Target t, targetOf(current));
    // A redirect's body is not read; only its Location is wanted.
    WM_CO_TRY(ClientResponse resp, co_await once(t, req, opt, deadline));
    resp.url = std::string(current.buffer());
    if (!opt.followRedirects || !isRedirect(resp.status) || !resp.headers.has("Location")) co_return resp;
    if (redirects == kMaxRedirects) co_return makeError("too many redirects");

    auto ref = urls::parse_uri_reference(resp.headers.get("Location"));
    if (!ref) co_return makeError("bad redirect location");
    urls::url next;
    auto resolved = urls::resolve(current, *ref, next);
    if (!resolved) co_return makeError("bad redirect location");
    next.remove_fragment();
    next.remove_userinfo();
    WM_CO_TRY(Target nt, targetOf(next));
    if (t.tls && !nt.tls) co_return makeError("redirect from https to http");
    auto checked = co_await beforeDeadline(
        opt.checkRedirect ? opt.checkRedirect(nt.host) : guardRedirect(nt.host), deadline);
    if (!checked) co_return checked.error();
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
