#pragma once
// Outbound connections to addresses taken from mail or from users: only to
// public addresses, and only to the address that was checked (a name is
// resolved once; a second, different DNS answer cannot slip in between the
// check and the connection).

#include "internal/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::net {

// Error texts.
inline constexpr std::string_view kNoHost = "no host";
inline constexpr std::string_view kUnresolvable = "unresolvable host";
inline constexpr std::string_view kNonPublic = "non-public address";
inline constexpr std::string_view kBlockedLiteral = "blocked non-public address";

// Resolves host (a name, an address literal, or an IPv6 literal in square
// brackets) and checks every address it resolves to (isFetchable: public
// and not one of this host's own addresses). Returns the checked
// addresses; errors "no host", "unresolvable host", "non-public address".
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> guardPublicHost(std::string host);

// Splits "host:port" / "[v6]:port". The port must be a number 0-65535.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// Dials network ("tcp", "tcp4" or "tcp6") address "host:port" on the calling
// coroutine's executor: an address literal is dialled only when fetchable
// ("blocked non-public address"); a name is resolved once, every answer must
// be fetchable ("unresolvable host", "non-public address"), and the first
// answer itself is dialled with the original port. Connecting is limited to
// 8 seconds. This is the dialer of every outbound HTTP client.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> guardedDial(std::string network, std::string address);

namespace detail {

using AddressCheck = std::function<bool(const boost::asio::ip::address&)>;

// guardedDial with the address check and the connect limit given (tests).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialChecked(std::string network, std::string address,
                                                                         AddressCheck allowed,
                                                                         std::chrono::milliseconds connectLimit);

// guardPublicHost with the address check given (tests: the real resolution
// and refusals, with one test server's loopback address let through).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> guardHostChecked(std::string host,
                                                                                      AddressCheck allowed);

}  // namespace detail

}  // namespace wm::net
