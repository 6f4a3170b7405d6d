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

#include "internal/base/async.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wm::webmail::ai::testing {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct Seen {
  std::string method, path;
  http::Headers headers;
  std::string body;
};

class Provider {
 public:
  explicit Provider(const std::string& dir)
      : ctx_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    certFile = dir + "/provider-cert.pem";
    const std::string key = dir + "/provider-key.pem";
    EXPECT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=provider -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                           key + " -out " + certFile + " >/dev/null 2>&1")
                              .c_str()),
              0);
    ctx_.use_certificate_chain_file(certFile);
    ctx_.use_private_key_file(key, ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), logUnhandled);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Provider() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // The base URL of a scripted behaviour: https://127.0.0.1:<port>/<what>/v1
  std::string base(std::string_view what) const {
    return "https://127.0.0.1:" + port() + "/" + std::string(what) + "/v1";
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

  std::string certFile;

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), logUnhandled);
    }
  }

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

  awaitable<void> serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, nothrow); ec) co_return;
    for (;;) {  // keep-alive: the client may send a redirected request on this connection
      std::string in;
      auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", nothrow);
      if (rec) co_return;
      Seen r;
      std::string head = in.substr(0, n - 4);
      in.erase(0, n);
      auto lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      r.method = first.substr(0, first.find(' '));
      r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      while (lineEnd != std::string::npos) {
        auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        auto colon = line.find(':');
        if (colon != std::string::npos) r.headers.add(line.substr(0, colon), line.substr(colon + 2));
      }
      const std::string lenText(r.headers.get("Content-Length"));
      std::size_t len = lenText.empty() ? 0 : std::stoul(lenText);
      if (in.size() < len) {
        std::string more(len - in.size(), '\0');
        auto [bec, bn] = co_await asio::async_read(s, asio::buffer(more), nothrow);
        if (bec) co_return;
        in += more;
      }
      r.body = in.substr(0, len);
      const std::string path = r.path;
      const std::string what = path.substr(1, path.find('/', 1) - 1);
      const bool messages = path.ends_with("/messages");
      std::string model;
      {
        boost::system::error_code jec;
        auto v = boost::json::parse(r.body, jec);
        if (!jec && v.is_object() && v.as_object().contains("model"))
          model = std::string(v.as_object().at("model").as_string());
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(r));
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
        asio::steady_timer never(io_, std::chrono::hours(24));
        co_await never.async_wait(nothrow);
        co_return;
      } else status = 500;
      std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), nothrow);
      if (wec) co_return;
    }
  }

  ssl::context ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace wm::webmail::ai::testing
