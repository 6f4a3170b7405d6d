#pragma once
// /api/image-proxy: remote images of mail fetched by the server, so the
// sender learns neither the reader's address nor the moment of reading.
//
// Only public addresses are fetched (the target, every redirect and every
// connection are checked). A malformed URL answers 400 "bad url", a
// non-public target (also one reached by a redirect) 403 "blocked", and
// anything else that goes wrong upstream 502 "image unavailable" — never a
// redirect to the image, which would send the browser to the sender's
// server. Only known raster image types are relayed (no SVG, no HTML), under
// a type named here, at most 10 MiB, within 8 seconds for the whole exchange.

#include "internal/base/async.hpp"
#include "platform/http/client.hpp"
#include "platform/http/http.hpp"

#include <functional>
#include <string>

namespace wm::webmail {

struct Server;
class Session;

inline constexpr const char* kProxyUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0.0.0 "
    "Safari/537.36";
inline constexpr const char* kProxyAccept = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";

struct ProxyOptions {
  // Check of the requested URL's host; empty: net::guardPublicHost.
  std::function<awaitable<Result<void>>(std::string host)> checkHost;
  // The fetch: guarded dialling and redirect checks by default, 8 s for the
  // whole exchange, 10 MiB, a body still arriving at the deadline cut there.
  http::ClientOptions client = defaultClient();

  static http::ClientOptions defaultClient();
};

// The proxy with the given options (tests replace the checks).
awaitable<void> proxyImage(http::Request& r, http::ResponseWriter& w, const ProxyOptions& opt);

// The route: proxyImage with the default options.
awaitable<void> handleImageProxy(Server& s, http::Request& r, http::ResponseWriter& w, Session& sess);

}  // namespace wm::webmail
