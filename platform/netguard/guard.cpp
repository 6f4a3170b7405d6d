/*
 * Guards outbound connections by checking every address a host stands for against a predicate,
 * then dialling only an address that passed. guardHostChecked strips brackets, parses an address
 * literal or resolves the name, and refuses the host if any address fails. dialChecked maps the
 * network name to an address family, splits "host:port", checks a literal or every resolved
 * answer, then races a connect to the first acceptable address against a timer. The public
 * functions pass isFetchable and the fixed connect limit. Because the dialled endpoint is built
 * from the checked address, no second lookup happens between check and connect.
 */
#include "platform/netguard/guard.hpp"

#include "internal/base/async.hpp"
#include "platform/netguard/public_ip.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <variant>

namespace wm::net {

namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// guardedDial converts this to milliseconds for dialChecked.
constexpr std::chrono::seconds kConnectLimit{8};

std::string_view stripBrackets(std::string_view host) {
  // Brackets are stripped only when both are present, so "[]" becomes empty and is reported as "no
  // host".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<ip::address> literal(std::string_view host) {
  boost::system::error_code ec;
  // A parse failure is not an error here: the host is then treated as a name and resolved.
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

enum class Family { any, v4, v6 };

// Every address the name resolves to, without repeats, in resolver order.
awaitable<Result<std::vector<ip::address>>> resolveAll(std::string host, std::string service, Family family) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  // "tcp" resolves without restriction; "tcp4" and "tcp6" pass the protocol so every answer
  // already has that family.
  if (family == Family::any) {
    std::tie(ec, results) = co_await resolver.async_resolve(host, service, nothrow);
  } else {
    auto proto = family == Family::v4 ? tcp::v4() : tcp::v6();
    std::tie(ec, results) = co_await resolver.async_resolve(proto, host, service, nothrow);
  }
  // Any resolver failure becomes the fixed "unresolvable host" text; the underlying error code is
  // dropped.
  if (ec) co_return makeError(std::string(kUnresolvable));
  std::vector<ip::address> out;
  for (const auto& entry : results) {
    auto a = entry.endpoint().address();
    // Duplicates are skipped with a linear search, keeping the first position of each address in
    // resolver order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  // An empty answer is also refused, which lets callers take front() without checking.
  if (out.empty()) co_return makeError(std::string(kUnresolvable));
  co_return out;
}

Result<Family> familyOf(std::string_view network) {
  if (network == "tcp") return Family::any;
  if (network == "tcp4") return Family::v4;
  if (network == "tcp6") return Family::v6;
  return makeError("unsupported network " + std::string(network));
}

bool fits(const ip::address& a, Family f) {
  // Family::any accepts both IPv4 and IPv6 addresses.
  return f == Family::any || (f == Family::v4 ? a.is_v4() : a.is_v6());
}

}  // namespace

awaitable<Result<std::vector<ip::address>>> guardPublicHost(std::string host) {
  co_return co_await detail::guardHostChecked(std::move(host), isFetchable);
}

namespace detail {

awaitable<Result<std::vector<ip::address>>> guardHostChecked(std::string host, AddressCheck allowed) {
  std::string_view h = stripBrackets(host);
  if (h.empty()) co_return makeError(std::string(kNoHost));
  std::vector<ip::address> addrs;
  if (auto a = literal(h)) {
    addrs.push_back(*a);
  } else {
    // The empty service asks only for addresses; the port does not matter for this check.
    WM_CO_TRY(addrs, co_await resolveAll(std::string(h), "", Family::any));
  }
  for (const auto& a : addrs) {
    // A single failing address refuses the whole host, so a name with one public and one private
    // answer is rejected.
    if (!allowed(a)) co_return makeError(std::string(kNonPublic));
  }
  co_return addrs;
}

}  // namespace detail

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  // A bracketed form needs ']' followed directly by ':'. For "[::1]:80", close is 4, the host is
  // "::1" and the port is "80".
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return makeError("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return makeError("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Splitting at the last colon, "::1:80" leaves host "::1", whose remaining colon is rejected
    // below.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return makeError("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return makeError("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return makeError("unexpected bracket in address");
  // Capping the length at five digits before stoul keeps the conversion in range; "65536" passes
  // that check but fails the 65535 limit.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return makeError("invalid port");
  }
  return std::make_pair(std::string(host), std::string(port));
}

awaitable<Result<tcp::socket>> guardedDial(std::string network, std::string address) {
  co_return co_await detail::dialChecked(std::move(network), std::move(address), isFetchable,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
}

namespace detail {

awaitable<Result<tcp::socket>> dialChecked(std::string network, std::string address, AddressCheck allowed,
                                           std::chrono::milliseconds connectLimit) {
  // The network is checked before the address, so "udp" fails with its own error whatever the
  // address.
  WM_CO_TRY(auto family, familyOf(network));
  WM_CO_TRY(auto hostPort, splitHostPort(address));
  auto& [host, port] = hostPort;
  // This conversion cannot throw or overflow, because splitHostPort already required 1 to 5 digits
  // with a value of at most 65535.
  const auto portNumber = static_cast<unsigned short>(std::stoul(port));

  ip::address target;
  if (auto a = literal(host)) {
    // For a literal, the address check runs before the family check, so "[::1]" with tcp4 reports
    // "blocked non-public address".
    if (!allowed(*a)) co_return makeError(std::string(kBlockedLiteral));
    if (!fits(*a, family)) co_return makeError("no suitable address for " + network);
    target = *a;
  } else {
    // The port is passed as the service and the family restricts the lookup, so every answer fits
    // the requested network.
    WM_CO_TRY(auto addrs, co_await resolveAll(host, port, family));
    for (const auto& resolved : addrs) {
      if (!allowed(resolved)) co_return makeError(std::string(kNonPublic));
    }
    // Only the first checked answer is dialled, with no fallback to the others; resolveAll
    // guarantees there is one.
    target = addrs.front();
  }

  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // The timer's expiry is relative to its construction here, just before the connect starts.
  asio::steady_timer timer(ex, connectLimit);
  const tcp::endpoint endpoint(target, portNumber);
  // The || operator waits for whichever operation finishes first and cancels the other; the
  // variant index tells which one won (0 for connect, 1 for the timer).
  auto done = co_await (socket.async_connect(endpoint, nothrow) || timer.async_wait(nothrow));
  if (done.index() == 1) co_return makeError("connect timed out");
  auto [ec] = std::get<0>(done);
  if (ec) {
    // IPv6 addresses are bracketed in the message, for example "dial [::1]:80: ...".
    std::string where = target.is_v6() ? "[" + target.to_string() + "]:" + port : target.to_string() + ":" + port;
    co_return Error(ec, "dial " + where + ": " + ec.message());
  }
  co_return std::move(socket);
}

}  // namespace detail

}  // namespace wm::net
