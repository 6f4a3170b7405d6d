#pragma once
// Test helper: an HTTPS push service on 127.0.0.1 with a throwaway
// certificate (certFile, to be trusted as an extra anchor). It answers by
// path ("/gone" 410, "/missing" 404, "/fail" 500, else 201) and records
// every request.

#include "platform/http/testing/tls_server.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

using Seen = http::testing::Recorded;

class PushService {
 public:
  explicit PushService(const std::string& dir)
      : cert_(dir + "/push-cert.pem", "push"),
        server_(cert_.issued, [](const Seen& r, http::testing::TlsStream& s) { return answer(r, s); }),
        certFile(cert_.certFile) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::string origin() const { return server_.origin(); }
  std::vector<Seen> seen() { return server_.requests(); }

 private:
  http::testing::SelfSignedFile cert_;
  http::testing::TlsServer server_;

  static awaitable<bool> answer(const Seen& r, http::testing::TlsStream& s) {
    const int status = r.path == "/gone" ? 410 : r.path == "/missing" ? 404 : r.path == "/fail" ? 500 : 201;
    co_await http::testing::TlsServer::send(s, http::testing::TlsServer::response(status, "Connection: close\r\n"));
    co_return false;
  }

 public:
  const std::string certFile;
};

}  // namespace wm::webmail
