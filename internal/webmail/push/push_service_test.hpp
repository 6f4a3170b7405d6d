#pragma once
// Test helper: an HTTPS push service on 127.0.0.1 with a throwaway
// certificate (certFile, to be trusted as an extra anchor). It answers by
// path ("/gone" 410, "/missing" 404, "/fail" 500, else 201) and records
// every request.

#include "platform/http/testing/tls_server.hpp"

#include <string>
#include <vector>

namespace wm::webmail {

using Seen = http::testing::Recorded;

class PushService : public http::testing::SelfSignedTlsServer {
 public:
  // keepAlive: the connection stays open for further requests.
  explicit PushService(const std::string& dir, bool keepAlive = false)
      : SelfSignedTlsServer(dir + "/push-cert.pem", "push", "IP:127.0.0.1",
                            [keepAlive](const Seen& r, http::testing::TlsStream& s) {
                              return answer(r, s, keepAlive);
                            }) {}

  std::vector<Seen> seen() { return requests(); }

 private:
  static awaitable<bool> answer(const Seen& r, http::testing::TlsStream& s, bool keepAlive) {
    const int status = r.path == "/gone" ? 410 : r.path == "/missing" ? 404 : r.path == "/fail" ? 500 : 201;
    if (keepAlive) co_return co_await send(s, response(status));
    co_await send(s, response(status, "Connection: close\r\n"));
    co_return false;
  }
};

}  // namespace wm::webmail
