#pragma once
// Outbound HTTP/1.1 client (http and https) for fetches of URLs that come
// from mail or from users.
//
// - Every connection is made by the dialer, which by default is
//   net::guardedDial: only public addresses, and only the address that was
//   checked. Tests replace it to reach servers on loopback.
// - Every redirect target is checked before it is followed (by default with
//   net::guardPublicHost); a failing check ends the fetch with its error.
//   At most 5 redirects are followed ("too many redirects"), never from https
//   to http ("redirect from https to http"), and Authorization,
//   Proxy-Authorization and Cookie headers are dropped once a redirect leads
//   to another scheme, host or port.
// - One deadline covers the whole exchange: dialling, TLS, redirects and the
//   reading of the body.
// - The body is read up to a cap; what comes beyond is not read.
// - https verifies the peer's certificate chain and name against the system
//   trust store (plus an extra file of trust anchors when given).
// - With a ConnectionPool in the options, connections are kept alive and
//   reused per origin and address (see ConnectionPool); without one, every
//   request has a connection of its own, closed after the answer.
//
// Beast stays inside client.cpp; callers see only these types.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wm::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The body was cut: at the cap, or (with cutOnDeadline) at the deadline.
  bool truncated = false;
  std::string url;  // the URL that answered (after redirects)
};

// Connects to "host:port" ("[v6]:port" for IPv6); network is "tcp".
using Dialer = std::function<awaitable<Result<asio::ip::tcp::socket>>(std::string network,
                                                                       std::string address)>;
// Decides whether a redirect to this host (name or address literal, without
// brackets) may be followed.
using RedirectCheck = std::function<awaitable<Result<void>>(std::string host)>;
// Approves a host (name or address literal, without brackets) for a request
// and answers the addresses it may be connected to (net::guardPublicHost).
using Approve = std::function<awaitable<Result<std::vector<asio::ip::address>>>(std::string host)>;

struct PoolOptions {
  std::size_t perOrigin = 4;  // idle connections kept per origin and address
  std::size_t total = 32;     // idle connections kept in all
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // The clock of idle times (tests move it); empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Idle keep-alive connections, shared by the fetches that name the pool.
// - A connection is keyed by scheme, host, port, trust anchors and the
//   address it was dialled to; it is handed to one request at a time (taken
//   out while in use) and comes back only when the answer was read to its
//   end, the peer allowed keep-alive and sent nothing beyond the answer.
// - Every request is approved again (Approve) before a connection is taken:
//   a kept connection serves it only when its address is among those
//   approved now. A new connection is dialled (through the dialer, which
//   checks again) to the first approved address.
// - An idle connection that the peer closed or wrote to is dropped when
//   taken. A request on a reused connection whose peer sent nothing back
//   (closed it meanwhile) is sent once more on a new connection when that
//   is safe: the method is idempotent, or the request could not be written.
// - Idle connections beyond the caps or older than idleTimeout are closed.
// A pool serves the fetches of one io_context and must go before it.
class ConnectionPool {
 public:
  explicit ConnectionPool(PoolOptions opt = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::size_t idle() const;  // idle connections held now
  void closeIdle();          // closes every idle connection

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};  // whole exchange
  std::size_t maxBody = std::size_t{10} << 20;
  // When the deadline passes while the body is being read, answer with what
  // has arrived (truncated) instead of failing.
  bool cutOnDeadline = false;
  // Follow 301, 302, 303, 307 and 308 answers (each target checked first,
  // at most 5, never https to http).
  bool followRedirects = true;
  // Read the answer's body (up to maxBody). When false the exchange ends with
  // the answer's head (status and headers); the body is left unread.
  bool readBody = true;
  Dialer dial;                  // empty: net::guardedDial
  RedirectCheck checkRedirect;  // empty: net::guardPublicHost
  std::string extraCAFile;      // PEM trust anchors added to the system's (tests)
  // Keep-alive connections (see ConnectionPool); empty: a connection per
  // request with "Connection: close".
  std::shared_ptr<ConnectionPool> pool;
  // The approval of each pooled request's host. Empty: net::guardPublicHost
  // with the default dialer; with a dialer of the caller's and no Approve,
  // the pool is not used.
  Approve approve;
};

// PEM trust anchors added to the system's for every client of the process
// that names none of its own (ClientOptions::extraCAFile). Set once at
// start, before any request; the process entry takes it from its
// environment, so that end-to-end tests can trust a throwaway CA.
void setProcessTrustAnchors(std::string pemFile);

// Runs the request. Errors: a URL that is not absolute http(s), dial and
// check failures (their own texts), TLS and protocol errors, "timeout".
// A non-2xx status is no error.
awaitable<Result<ClientResponse>> fetch(ClientRequest req, ClientOptions opt = {});

}  // namespace wm::http
