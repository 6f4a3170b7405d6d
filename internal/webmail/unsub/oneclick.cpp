// The one-click POST (RFC 8058). Redirects are followed here rather than by
// the client, so that every hop is checked the same way before it is
// connected to (https, the standard port, a public host) and the request
// stays a POST with its body whatever the redirect status.

#include "internal/webmail/unsub/unsub.hpp"

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "platform/netguard/guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url.hpp>

#include <optional>

namespace wm::webmail {
namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

// Runs op unless the deadline passes first (nothing then).
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The timer runs to the shared deadline rather than for a fresh duration, so every wait spends
  // from the same budget.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The || operator runs both and cancels whichever has not finished; index 1 means the timer won.
  auto done = co_await (std::move(op) || timer.async_wait(nothrow));
  if (done.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

// Turns the guard's result into Result<void>, the type opt.checkHost gives, so one expression can
// pick either.
awaitable<Result<void>> guardHost(std::string host) {
  auto r = co_await net::guardPublicHost(std::move(host));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

// The host of a hop (lower case, without brackets) when the URL is https
// with a host on the allowed port.
Result<std::string> hopHost(const urls::url_view& u, const std::string& allowedPort) {
  if (!iequals(u.scheme(), "https")) return makeError("not https");
  if (!u.has_authority() || u.encoded_host().empty()) return makeError("no host");
  // An empty port, as in "host:", counts as no port and means 443. Ports are compared as text.
  const std::string port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "443";
  if (port != allowedPort) return makeError("port " + port + " is not the standard port");
  std::string host = u.host();
  // IPv6 literals arrive in brackets; stripping them gives the bare address to the host check and
  // to the logs.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return lowerASCII(host);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Logs the technical reason and returns only the user-facing text, so why never reaches the
// caller.
UnsubOutcome failed(const char* text, std::string_view host, std::string_view why) {
  log::logf("unsubscribe: one-click to %.*s refused or failed: %.*s", static_cast<int>(host.size()), host.data(),
            static_cast<int>(why.size()), why.data());
  return {false, text};
}

}  // namespace

awaitable<UnsubOutcome> oneClickPost(std::string url, OneClickOptions opt) {
  // One deadline covers the whole chain of hops, host checks included.
  const auto deadline = Clock::now() + opt.timeout;
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return failed(kUnsubNotSafe, "", "not a URL");
  urls::url current(*parsed);
  // Fragments are never sent to the server.
  current.remove_fragment();
  for (int hop = 0;; ++hop) {
    const bool first = hop == 0;
    auto host = hopHost(current, opt.port);
    // On a later hop the URL came from a redirect, so any failure there is reported as unreachable
    // rather than not safe or blocked.
    if (!host) co_return failed(first ? kUnsubNotSafe : kUnsubUnreachable, current.host(), host.error().text);
    auto checked = co_await within(opt.checkHost ? opt.checkHost(*host) : guardHost(*host), deadline);
    if (!checked) co_return failed(kUnsubUnreachable, *host, "timeout");
    if (!*checked) co_return failed(first ? kUnsubBlocked : kUnsubUnreachable, *host, checked->error().text);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A fetch never starts with a timeout of zero or less.
    if (left <= std::chrono::milliseconds(0)) co_return failed(kUnsubUnreachable, *host, "timeout");
    http::ClientRequest req;
    req.method = "POST";
    req.url = std::string(current.buffer());
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "List-Unsubscribe=One-Click";
    http::ClientOptions client = opt.client;
    client.timeout = left;
    // The client must not follow redirects itself; otherwise later hops would skip hopHost and the
    // host check.
    client.followRedirects = false;
    // Only the status and headers are used; with the body unread, a body that never ends does not
    // hold the call open.
    client.readBody = false;
    client.maxBody = 0;
    client.cutOnDeadline = false;
    auto resp = co_await http::fetch(std::move(req), std::move(client));
    if (!resp) co_return failed(kUnsubUnreachable, *host, resp.error().text);

    const int status = resp->status;
    // A redirect status without a Location header falls through to the status check, so a bare 304
    // counts as accepted.
    if (isRedirect(status) && resp->headers.has("Location")) {
      // The limit is checked before the Location is read, so the request sent at hop
      // kMaxUnsubRedirects is the last one; a redirect from it fails.
      if (hop == kMaxUnsubRedirects) co_return failed(kUnsubUnreachable, *host, "too many redirects");
      auto ref = urls::parse_uri_reference(resp->headers.get("Location"));
      if (!ref) co_return failed(kUnsubUnreachable, *host, "bad redirect location");
      urls::url next;
      // A relative Location resolves against the current URL.
      if (!urls::resolve(current, *ref, next)) co_return failed(kUnsubUnreachable, *host, "bad redirect location");
      next.remove_fragment();
      // Only the scheme is checked here; the port and host are checked at the top of the next
      // pass, before any connection.
      if (!iequals(next.scheme(), "https"))
        co_return failed(kUnsubUnreachable, *host, "refusing non-https redirect");
      current = std::move(next);
      continue;
    }
    // Any 2xx or 3xx status that was not followed as a redirect counts as accepted.
    if (status >= 200 && status <= 399) co_return UnsubOutcome{true, kUnsubAccepted};
    co_return UnsubOutcome{false, "The sender's server returned " + std::to_string(status) + "."};
  }
}

}  // namespace wm::webmail
