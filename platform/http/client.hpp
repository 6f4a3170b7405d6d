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
//
// Beast stays inside client.cpp; callers see only these types.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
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
