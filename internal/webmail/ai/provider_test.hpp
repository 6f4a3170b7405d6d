#pragma once
// Test helper: an assistant provider over HTTPS on 127.0.0.1 with a
// throwaway certificate (certFile, to be trusted as an extra anchor). It
// speaks both dialects and answers by the first path segment of the request:
//
//   /ok/...        200, the answer " answer to <model> " (member names in
//                  other letter cases, unknown members around it)
//   /blank/...     200, an answer of white space only
//   /unauth/...    401 with {"error":{"message":"  Invalid key ","type":"auth"}}
//   /missing/...   404 with an empty body
//   /empty/...     200 with an empty choice (content) list
//   /nonjson/...   200 with an HTML page
//   /huge/...      200 with a valid answer of more than 1 MiB
//   /slow/...      never answers (the call's deadline ends it)
//   /same/...      307 to /ok/ on this origin
//   /away/...      307 to the same path under https://localhost:<port>/ok/
//
// Every request is recorded (method, path, headers, body).

#include "internal/webmail/ai/ai.hpp"
#include "platform/http/testing/tls_server.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail::ai::testing {

using Seen = http::testing::Recorded;
using http::testing::TlsStream;

class Provider : public http::testing::SelfSignedTlsServer {
 public:
  explicit Provider(const std::string& dir)
      : SelfSignedTlsServer(dir + "/provider-cert.pem", "provider", "IP:127.0.0.1,DNS:localhost",
                            [this](const Seen& r, TlsStream& s) { return serve(r, s); }) {}

  // The base URL of a scripted behaviour: https://127.0.0.1:<port>/<what>/v1
  std::string base(std::string_view what) const { return url("/" + std::string(what) + "/v1"); }
  std::vector<Seen> seen() { return requests(); }

 private:
  static std::string answer(bool messages, const std::string& text) {
    namespace bj = boost::json;
    if (messages)
      return bj::serialize(bj::object{{"id", "m1"},
                                      {"Content", bj::array{bj::object{{"TYPE", "text"}, {"Text", text}}}},
                                      {"stop_reason", "end_turn"}});
    return bj::serialize(bj::object{
        {"id", "c1"},
        {"Choices", bj::array{bj::object{{"index", 0},
                                         {"MESSAGE", bj::object{{"Role", "assistant"}, {"CONTENT", text}}}}}},
        {"usage", bj::object{{"total_tokens", 3}}}});
  }

  // Keeps the connection open: the client may send a redirected request on it.
  awaitable<bool> serve(const Seen& r, TlsStream& s) {
    const std::string& path = r.path;
    const std::string what = path.substr(1, path.find('/', 1) - 1);
    const bool messages = path.ends_with("/messages");
    std::string model;
    {
      boost::system::error_code jec;
      auto v = boost::json::parse(r.body, jec);
      if (!jec && v.is_object() && v.as_object().contains("model"))
        model = std::string(v.as_object().at("model").as_string());
    }
    int status = 200;
    std::string body, extra;
    const std::string rest = path.substr(path.find('/', 1));
    if (what == "ok") body = answer(messages, " answer to " + model + " \n");
    else if (what == "blank") body = answer(messages, " \n\t ");
    else if (what == "unauth") status = 401, body = R"({"error":{"message":"  Invalid key ","type":"auth"}})";
    else if (what == "missing") status = 404;
    else if (what == "empty") body = messages ? R"({"content":[]})" : R"({"choices":[]})";
    else if (what == "nonjson") body = "<html><body>Bad gateway</body></html>";
    else if (what == "huge") body = answer(messages, std::string((std::size_t{1} << 20) + 10, 'x'));
    else if (what == "same") status = 307, extra = "Location: /ok" + rest + "\r\n";
    else if (what == "away") status = 307, extra = "Location: https://localhost:" + port() + "/ok" + rest + "\r\n";
    else if (what == "slow") {
      co_await stall(std::chrono::hours(24));
      co_return false;
    } else status = 500;
    co_return co_await send(s, response(status, "Content-Type: application/json\r\n" + extra, body));
  }
};

inline bool allowedInTest(const asio::ip::address& a) {
  return net::isPublicIP(a) || a == asio::ip::make_address("127.0.0.1");
}

// Owner calls as the server makes them, trusting the provider's certificate,
// with 127.0.0.1 let through the guard (and nothing else that is not public).
inline CallOptions testOptions(const Provider& p,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  CallOptions o;
  o.timeout = timeout;
  o.extraCAFile = p.certFile;
  o.dial = [](std::string network, std::string address) {
    return net::detail::dialChecked(std::move(network), std::move(address), allowedInTest,
                                    std::chrono::milliseconds(2000));
  };
  o.checkHost = [](std::string host) -> awaitable<Result<void>> {
    auto r = co_await net::detail::guardHostChecked(std::move(host), allowedInTest);
    if (!r) co_return r.error();
    co_return Result<void>{};
  };
  return o;
}

}  // namespace wm::webmail::ai::testing
