#pragma once
// Test helper: throwaway certificates and an HTTPS server on 127.0.0.1 with
// its own io thread. The server reads each request (head and a body of
// Content-Length bytes), records it, and lets a handler write the answer on
// the stream. Header-only; the test target links OpenSSL::SSL and
// OpenSSL::Crypto.

#include "internal/base/async.hpp"
#include "platform/http/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wm::http::testing {

// ---- certificates -------------------------------------------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

struct Issued {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
  std::string certPem;
  std::string keyPem;
};

inline std::string pemOf(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

inline std::string pemOf(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 certificate for cn, valid from an hour ago for a day.
// - issuer null, san null: a self-signed CA.
// - issuer null, san set: a self-signed CA that also names san, usable as a
//   server certificate that is its own trust anchor.
// - issuer set: a server certificate naming san, signed by the issuer.
inline Issued issue(const char* cn, const Issued* issuer, const char* san, long serial) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (issuer) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    addExt(x, signer, NID_subject_alt_name, san);
  } else if (san) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_subject_alt_name, san);
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  EXPECT_GT(X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()), 0);
  out.certPem = pemOf(x);
  out.keyPem = pemOf(out.key.get());
  return out;
}

// A self-signed server certificate naming san, its certificate written to
// certFile (for the client to trust as an extra anchor) and removed again
// on destruction.
struct SelfSignedFile {
  SelfSignedFile(std::string file, const char* cn, const char* san = "IP:127.0.0.1")
      : issued(issue(cn, nullptr, san, 1)), certFile(std::move(file)) {
    std::ofstream(certFile) << issued.certPem;
  }
  ~SelfSignedFile() {
    std::error_code ec;
    std::filesystem::remove(certFile, ec);
  }
  SelfSignedFile(const SelfSignedFile&) = delete;
  SelfSignedFile& operator=(const SelfSignedFile&) = delete;

  Issued issued;
  std::string certFile;
};

// ---- the server ---------------------------------------------------------------

struct Recorded {
  std::string method, path;  // path as sent, query included
  Headers headers;
  std::string body;
};

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct TlsServerOptions {
  bool stallHandshake = false;  // accept TCP, never answer the TLS handshake
};

class TlsServer {
 public:
  // Writes the answer to a request already recorded. Returns whether to read
  // another request on the same connection.
  using Handler = std::function<awaitable<bool>(const Recorded&, TlsStream&)>;

  using Options = TlsServerOptions;

  TlsServer(const Issued& cert, Handler handler, Options options = {})
      : ctx_(asio::ssl::context::tls_server),
        handler_(std::move(handler)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        options_(options) {
    ctx_.use_certificate(asio::buffer(cert.certPem), asio::ssl::context::pem);
    ctx_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), logUnhandled);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string origin() const { return "https://127.0.0.1:" + port(); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  std::vector<Recorded> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : seen_) out.push_back(r.path);
    return out;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  int handshakesFailed() const { return failed_; }
  // TCP connections accepted so far.
  int accepted() const { return accepted_; }

  // Helpers for handlers.
  static awaitable<bool> send(TlsStream& s, std::string_view bytes) {
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(bytes), nothrow);
    co_return !ec;
  }
  // Waits on the server's io (longer than any test runs).
  static awaitable<void> stall(std::chrono::seconds d = std::chrono::seconds(120)) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(nothrow);
  }
  // A complete answer: status line, the given header lines (each ending in
  // CRLF), Content-Length and the body.
  static std::string response(int status, std::string_view headers = {}, std::string_view body = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(sock)), logUnhandled);
    }
  }

  awaitable<void> serve(asio::ip::tcp::socket sock) {
    if (options_.stallHandshake) {
      co_await stall(std::chrono::seconds(60));
      co_return;
    }
    TlsStream s(std::move(sock), ctx_);
    if (auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow); ec) {
      ++failed_;
      co_return;
    }
    std::string in;
    for (;;) {
      auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", nothrow);
      if (rec) co_return;
      Recorded r;
      const std::string head = in.substr(0, n - 4);
      in.erase(0, n);
      auto lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      const auto sp = first.find(' ');
      r.method = first.substr(0, sp);
      r.path = first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1);
      while (lineEnd != std::string::npos) {
        const auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        r.headers.add(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
      }
      const std::string lenText(r.headers.get("Content-Length"));
      const std::size_t len = lenText.empty() ? 0 : std::stoul(lenText);
      if (in.size() < len) {
        std::string more(len - in.size(), '\0');
        auto [bec, bn] = co_await asio::async_read(s, asio::buffer(more), nothrow);
        if (bec) co_return;
        in += more;
      }
      r.body = in.substr(0, len);
      in.erase(0, len);
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
      }
      if (!co_await handler_(r, s)) co_return;
    }
  }

  asio::ssl::context ctx_;  // outlives the connections' frames, which io_ destroys
  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Options options_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> seen_;
  std::atomic<int> failed_{0};
  std::atomic<int> accepted_{0};
};

// A TlsServer with a self-signed certificate naming san, whose certificate
// is in certFile for the client to trust as an extra anchor.
class SelfSignedTlsServer : private SelfSignedFile, public TlsServer {
 public:
  SelfSignedTlsServer(std::string certFile, const char* cn, const char* san, Handler handler)
      : SelfSignedFile(std::move(certFile), cn, san), TlsServer(issued, std::move(handler)) {}

  using SelfSignedFile::certFile;
};

}  // namespace wm::http::testing
