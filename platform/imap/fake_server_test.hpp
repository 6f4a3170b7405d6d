/*
 * Tests queue steps through the chaining methods, call start(), then run the io_context; play()
 * accepts one connection and walks steps_ in order on that coroutine. The socket, the TLS stream
 * that replaces it after startTls and the read buffer in_ belong to the current connection and are
 * reset by accept(). Results go to the public fields: mismatches, every line read by expect, the
 * SNI name the client sent, and finished, which is set when the script ends or stops early. Steps
 * must be added before start(), since play() iterates over steps_ while it runs.
 */
#pragma once
// Test helper: a scripted IMAP peer on 127.0.0.1 (port 0). It plays its
// steps in order: send canned bytes, expect an exact line from the client,
// upgrade to TLS with a fresh self-signed certificate, pause, close, wait for
// the client to hang up without sending anything more (a peer that never
// answers), or take the client's next connection. Every difference from the
// script is recorded in `mismatches`.

#include "internal/base/async.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wm::imap::testing {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

inline void selfSignedCertificate(ssl::context& ctx) {
  // The key and certificate are generated per server, so no key material lives in the test
  // sources.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version field 2 selects X.509 v3, the field being zero-based.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour before to one hour after now, so small clock differences do not fail the
  // handshake.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake"), -1, -1, 0);
  // Subject and issuer are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  // The SSL_CTX_use_* calls take their own references, so freeing the local ones here leaves the
  // context usable.
  X509_free(cert);
  EVP_PKEY_free(key);
}

class FakeServer {
 public:
  enum class Kind { send, expect, startTls, pause, close, expectClose, nextConnection };
  struct Step {
    Kind kind;
    std::string text;
    int ms = 0;
  };

  explicit FakeServer(boost::asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        tlsCtx_(ssl::context::tls_server) {
    selfSignedCertificate(tlsCtx_);
    // The callback records the SNI host name in serverName so a test can check which name the
    // client sent.
    SSL_CTX_set_tlsext_servername_arg(tlsCtx_.native_handle(), this);
    SSL_CTX_set_tlsext_servername_callback(tlsCtx_.native_handle(), &FakeServer::onServerName);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  FakeServer& send(std::string s) {
    steps_.push_back({Kind::send, std::move(s)});
    return *this;
  }
  FakeServer& expect(std::string line) {
    steps_.push_back({Kind::expect, std::move(line)});
    return *this;
  }
  FakeServer& startTls() {
    steps_.push_back({Kind::startTls, {}});
    return *this;
  }
  FakeServer& pause(int ms) {
    steps_.push_back({Kind::pause, {}, ms});
    return *this;
  }
  FakeServer& close() {
    steps_.push_back({Kind::close, {}});
    return *this;
  }
  // Answers nothing and waits until the client closes the connection; any
  // byte it sends meanwhile is a mismatch.
  FakeServer& expectClose() {
    steps_.push_back({Kind::expectClose, {}});
    return *this;
  }
  // Drops the current connection and accepts the client's next one; the
  // steps after it play on that one.
  FakeServer& nextConnection() {
    steps_.push_back({Kind::nextConnection, {}});
    return *this;
  }

  void start() {
    auto run = [this]() -> awaitable<void> { co_await play(); };
    // The coroutine holds this, so the server must outlive the io_context's run; logUnhandled
    // receives any exception it throws.
    boost::asio::co_spawn(io_, run, logUnhandled);
  }

  std::vector<std::string> mismatches;
  std::vector<std::string> received;
  std::string serverName;
  bool finished = false;

 private:
  static int onServerName(SSL* ssl, int*, void* arg) {
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that sends no SNI leaves serverName empty.
    static_cast<FakeServer*>(arg)->serverName = n ? n : "";
    return SSL_TLSEXT_ERR_OK;
  }

  awaitable<bool> accept() {
    // Drops the previous stream and any buffered bytes so nothing from an old connection is
    // matched on the new one.
    tls_.reset();
    sock_.reset();
    in_.clear();
    auto [aec, sock] = co_await acceptor_.async_accept(nothrow);
    if (aec) {
      mismatches.push_back("accept: " + aec.message());
      co_return false;
    }
    sock_.emplace(std::move(sock));
    co_return true;
  }

  awaitable<void> play() {
    if (!co_await accept()) co_return;
    for (const auto& step : steps_) {
      switch (step.kind) {
        case Kind::send: {
          auto [ec, n] = tls_ ? co_await boost::asio::async_write(*tls_, boost::asio::buffer(step.text), nothrow)
                              : co_await boost::asio::async_write(*sock_, boost::asio::buffer(step.text), nothrow);
          if (ec) mismatches.push_back("write failed: " + ec.message());
          break;
        }
        case Kind::expect: {
          auto [ec, n] = tls_ ? co_await boost::asio::async_read_until(*tls_, boost::asio::dynamic_buffer(in_), "\r\n", nothrow)
                              : co_await boost::asio::async_read_until(*sock_, boost::asio::dynamic_buffer(in_), "\r\n", nothrow);
          if (ec) {
            mismatches.push_back("expected \"" + step.text + "\", read failed: " + ec.message());
            // A failed read ends playback at once; the remaining steps are skipped and finished
            // lets the test stop waiting.
            finished = true;
            co_return;
          }
          // n counts through the "\r\n", so n - 2 strips it; bytes read beyond the line stay in
          // in_ for the next expect.
          std::string line = in_.substr(0, n - 2);
          in_.erase(0, n);
          received.push_back(line);
          if (line != step.text) mismatches.push_back("expected \"" + step.text + "\", got \"" + line + "\"");
          break;
        }
        case Kind::startTls: {
          // The plain socket is moved into the TLS stream, and every later step uses tls_ until
          // the next accept.
          tls_.emplace(std::move(*sock_), tlsCtx_);
          auto [ec] = co_await tls_->async_handshake(ssl::stream_base::server, nothrow);
          if (ec) mismatches.push_back("handshake: " + ec.message());
          break;
        }
        case Kind::pause: {
          boost::asio::steady_timer t(io_, std::chrono::milliseconds(step.ms));
          co_await t.async_wait(nothrow);
          break;
        }
        case Kind::close: {
          boost::system::error_code ec;
          if (tls_) {
            // Closes the TCP socket under TLS directly, so no TLS close_notify is sent.
            tls_->next_layer().close(ec);
          } else {
            sock_->close(ec);
          }
          break;
        }
        case Kind::expectClose: {
          // Bytes already buffered by an earlier read count as unexpected input too.
          std::string extra = in_;
          in_.clear();
          for (;;) {
            char chunk[4096];
            auto [ec, n] = tls_ ? co_await tls_->async_read_some(boost::asio::buffer(chunk), nothrow)
                                : co_await sock_->async_read_some(boost::asio::buffer(chunk), nothrow);
            // Bytes are appended before the error check so data that arrives with a failing read
            // is still reported.
            extra.append(chunk, n);
            if (ec) break;  // end of stream, reset or a truncated TLS stream: the client has gone
          }
          if (!extra.empty()) mismatches.push_back("expected the client to hang up, got \"" + extra + "\"");
          break;
        }
        case Kind::nextConnection: {
          if (!co_await accept()) {
            finished = true;
            co_return;
          }
          break;
        }
      }
    }
    // Set only when all steps ran; the early returns set it themselves.
    finished = true;
  }

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  ssl::context tlsCtx_;
  std::optional<tcp::socket> sock_;
  // Set after startTls; while present it carries all traffic and sock_ has been moved from.
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::vector<Step> steps_;
  // Bytes read but not yet consumed by an expect step.
  std::string in_;
};

}  // namespace wm::imap::testing
