#pragma once
// Test helper: an HTTPS push service on 127.0.0.1 with a throwaway
// certificate (certFile, to be trusted as an extra anchor). It answers by
// path ("/gone" 410, "/missing" 404, "/fail" 500, else 201) and records
// every request.

#include "internal/base/async.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wm::webmail {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct Seen {
  std::string method, path;
  http::Headers headers;
  std::string body;
};

class PushService {
 public:
  explicit PushService(const std::string& dir)
      : ctx_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    certFile = dir + "/push-cert.pem";
    const std::string key = dir + "/push-key.pem";
    EXPECT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=push -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " +
                           certFile + " >/dev/null 2>&1")
                              .c_str()),
              0);
    ctx_.use_certificate_chain_file(certFile);
    ctx_.use_private_key_file(key, ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), logUnhandled);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PushService() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  std::string origin() const { return url(""); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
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
  awaitable<void> serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, nothrow); ec) co_return;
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
    std::size_t len = std::stoul(std::string(r.headers.get("Content-Length").empty() ? "0" : r.headers.get("Content-Length")));
    if (in.size() < len) {
      std::string more(len - in.size(), '\0');
      auto [bec, bn] = co_await asio::async_read(s, asio::buffer(more), nothrow);
      if (bec) co_return;
      in += more;
    }
    r.body = in.substr(0, len);
    int status = r.path == "/gone" ? 410 : r.path == "/missing" ? 404 : r.path == "/fail" ? 500 : 201;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(r));
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(answer), nothrow);
  }

  ssl::context ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace wm::webmail
