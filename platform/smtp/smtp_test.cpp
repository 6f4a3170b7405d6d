/*
 * Tests the SMTP submission client end to end against an in-process fake server, and tests its
 * encoder and reply parser on their own. Each client test scripts a FakeServer as a list of Steps,
 * then runAgainst runs that server and sendMail together on one single-threaded io_context over
 * loopback. It returns an Outcome holding the client's result, the lines the server received in
 * order, and the elapsed time. Assertions compare that transcript, joined line by line, with the
 * exact commands expected, and compare error codes and texts with the client's messages.
 * DataEncoder output is checked against a separately written referenceEncoding, both on a table
 * and on random split inputs.
 */
#include "platform/smtp/smtp.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace wm::smtp {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A throwaway self-signed certificate for the fake server's TLS side.

struct TestCert {
  // PEM text that FakeServer hands to its TLS server context as in-memory buffers.
  std::string certPem;
  std::string keyPem;
};

// Copies the whole content of a memory BIO: BIO_get_mem_data points p at the BIO's own buffer and
// returns its length, so the bytes must be copied before the BIO is freed.
std::string bioString(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

const TestCert& testCert() {
  // Built once in a function-local static, so every FakeServer in the process shares one key and
  // certificate. Failures are reported with EXPECT because an ASSERT cannot return from a lambda
  // that returns a TestCert.
  static const TestCert cert = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    EXPECT_TRUE(key && x);
    // X.509 versions count from zero, so 2 makes a v3 certificate.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    // Valid from an hour ago until a day ahead, so a little clock skew cannot make it not yet
    // valid; the client does not verify it in any case.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake.test"), -1, -1,
                               0);
    // Issuer equals subject and the signature below uses the certificate's own key: the
    // certificate is self-signed.
    X509_set_issuer_name(x.get(), name);
    EXPECT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(cb.get(), x.get());
    // The key is written without a cipher, so use_private_key can load it without a password
    // callback.
    PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return TestCert{bioString(cb.get()), bioString(kb.get())};
  }();
  return cert;
}

// ---------------------------------------------------------------------------
// Scripted fake SMTP server: accepts one connection and runs its steps in
// order, recording every line it receives. After the last step it records
// whatever else arrives until the client closes ("<EOF>").

struct Step {
  // reply holds bytes written verbatim by Say, and after Line or Data; lines is read only by Line.
  enum Kind { Say, Line, Tls, Data, Stall, Hangup } kind;
  std::string reply;
  int lines = 1;  // Line: how many lines to read before replying
};
// Writes the text without reading anything first, as for the greeting.
Step say(std::string s) { return {Step::Say, std::move(s)}; }
Step line(std::string reply) { return {Step::Line, std::move(reply)}; }  // read a line, then reply
// Reads n lines before answering any: a client that waits for a reply between
// them stalls here.
Step batch(int n, std::string reply) { return {Step::Line, std::move(reply), n}; }
// Runs the server side of the handshake and records "<TLS name>" with the SNI the client sent, or
// "<TLS >" when none was sent.
Step tls() { return {Step::Tls, {}}; }
Step data(std::string reply) { return {Step::Data, std::move(reply)}; }  // read the data through "."
Step stall() { return {Step::Stall, {}}; }                              // answer nothing until EOF
// Closes the TCP connection at once with no reply and no TLS close_notify; no "<EOF>" is recorded
// for it.
Step hangup() { return {Step::Hangup, {}}; }

// Serves exactly one connection. transcript is read only after io.run_for returns, so the client
// and the server never touch it at the same time.
class FakeServer {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port; port() reports it so the client's
  // SendParams can be set before run() starts.
  FakeServer(asio::io_context& io, std::vector<Step> steps)
      : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        sock_(io),
        ctx_(ssl::context::tls_server),
        steps_(std::move(steps)) {
    ctx_.use_certificate(asio::buffer(testCert().certPem), ssl::context::pem);
    ctx_.use_private_key(asio::buffer(testCert().keyPem), ssl::context::pem);
  }

  uint16_t port() const { return acc_.local_endpoint().port(); }

  awaitable<void> run() {
    // An accept error ends the coroutine with an empty transcript.
    auto [ec] = co_await acc_.async_accept(sock_, nothrow);
    if (ec) co_return;
    // Each step sets go to false when a read or write fails, and that ends the script early. Stall
    // and Hangup return directly and skip the trailing read loop.
    for (const auto& s : steps_) {
      bool go = true;
      switch (s.kind) {
        case Step::Say:
          go = co_await write(s.reply);
          break;
        // With an empty reply the lines are read and recorded but not answered; the stall tests
        // use this to leave the client waiting for a reply.
        case Step::Line: {
          for (int i = 0; i < s.lines && go; ++i) {
            std::string l;
            go = co_await readLine(l);
            if (go) transcript.push_back(l);
          }
          if (go && !s.reply.empty()) go = co_await write(s.reply);
          break;
        }
        case Step::Tls: {
          // The plain socket is moved into the TLS stream, so every later read and write goes
          // through tls_.
          tls_.emplace(std::move(sock_), ctx_);
          auto [hec] = co_await tls_->async_handshake(ssl::stream_base::server, nothrow);
          if (hec) {
            transcript.push_back("<TLS failed>");
            go = false;
            break;
          }
          const char* sni = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
          transcript.push_back(std::string("<TLS ") + (sni ? sni : "") + ">");
          break;
        }
        case Step::Data: {
          std::string body;
          go = co_await readData(body);
          if (go) {
            transcript.push_back("<DATA>" + body);
            if (!s.reply.empty()) go = co_await write(s.reply);
          }
          break;
        }
        // Everything the client sends is discarded until it closes; the "<EOF>" then shows that
        // the client's time limit closed the socket.
        case Step::Stall:
          co_await drain();
          transcript.push_back("<EOF>");
          co_return;
        case Step::Hangup:
          closeNow();
          co_return;
      }
      if (!go) break;
    }
    // Whatever the client sends after the script, until it closes.
    for (;;) {
      std::string l;
      if (!co_await readLine(l)) break;
      transcript.push_back(l);
    }
    transcript.push_back("<EOF>");
  }

  std::vector<std::string> transcript;

 private:
  // Appends the bytes of one read to buf_. Any error, end of stream included, returns false.
  awaitable<bool> fill() {
    char tmp[4096];
    boost::system::error_code ec;
    size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(tmp), nothrow);
    } else {
      std::tie(ec, n) = co_await sock_.async_read_some(asio::buffer(tmp), nothrow);
    }
    if (ec) co_return false;
    buf_.append(tmp, n);
    co_return true;
  }

  // Splits only on CRLF, so a bare LF from the client would stay inside the recorded line instead
  // of ending it.
  awaitable<bool> readLine(std::string& out) {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        out = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        co_return true;
      }
      if (!co_await fill()) co_return false;
    }
  }

  // Ends either at a leading ".\r\n", which is an empty message, or at the first CRLF "." CRLF.
  // For "a\r\n.\r\n" the pattern is found at 1, so end is 6. The terminator stays in the body,
  // which is why expected transcripts end with "\r\n.\r\n"; a stuffed "..\r\n" line does not match
  // the pattern.
  awaitable<bool> readData(std::string& out) {
    for (;;) {
      size_t end = std::string::npos;
      if (buf_.compare(0, 3, ".\r\n") == 0) {
        end = 3;
      } else if (auto pos = buf_.find("\r\n.\r\n"); pos != std::string::npos) {
        end = pos + 5;
      }
      if (end != std::string::npos) {
        out = buf_.substr(0, end);
        buf_.erase(0, end);
        co_return true;
      }
      if (!co_await fill()) co_return false;
    }
  }

  // Discards buffered bytes after each read until the client closes the connection or the read
  // fails.
  awaitable<void> drain() {
    while (co_await fill()) buf_.clear();
  }

  awaitable<bool> write(std::string_view s) {
    boost::system::error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(s), nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(sock_, asio::buffer(s), nothrow);
    }
    co_return !ec;
  }

  // Closes the TCP layer under TLS without close_notify. The client then sees end of stream or a
  // truncated TLS stream, and it reports both as "mail server closed the connection".
  void closeNow() {
    boost::system::error_code ec;
    if (tls_) {
      tls_->next_layer().close(ec);
    } else {
      sock_.close(ec);
    }
  }

  tcp::acceptor acc_;
  tcp::socket sock_;
  ssl::context ctx_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::vector<Step> steps_;
  // Bytes received but not yet consumed as a line or as the data body.
  std::string buf_;
};

// ---------------------------------------------------------------------------

constexpr const char* kGreeting = "220 fake.test ESMTP\r\n";
// PIPELINING is offered only before TLS. The client uses the capabilities announced after TLS, and
// kCapsTls lacks PIPELINING, so default scripts receive one command at a time and can answer each
// line in turn.
constexpr const char* kCapsPlain = "250-fake.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
// Offers 8BITMIME after TLS, so the expected MAIL FROM line ends with BODY=8BITMIME.
constexpr const char* kCapsTls = "250-fake.test\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 SIZE 30000000\r\n";
// base64("\0alice@example.test\0s3cret pw")
constexpr const char* kAuthLine = "AUTH PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABzM2NyZXQgcHc=";

// Returns parameters for a successful submission; runAgainst fills in the port.
SendParams baseParams() {
  SendParams p;
  p.host = "127.0.0.1";
  p.tlsServerName = "mail.example.test";
  p.ehloName = "client.test";
  p.user = "alice@example.test";
  p.password = "s3cret pw";
  p.from = "alice@example.test";
  p.recipients = {"bob@example.test"};
  p.data = "Subject: hi\r\n\r\nhello\r\n";
  // Five seconds per step is far below the 20 s bound of runAgainst, so a stuck step fails with
  // errc::timeout rather than leaving the io_context running.
  p.timeouts = Timeouts{5s, 5s, 5s, 5s};
  return p;
}

// Steps of a server that accepts everything up to and including AUTH.
std::vector<Step> throughAuth(std::string capsTls = kCapsTls, std::string capsPlain = kCapsPlain) {
  // Six steps: greeting, first EHLO, STARTTLS, handshake, second EHLO and AUTH. first(..., 5)
  // keeps everything up to the second EHLO's reply, so the AUTH line is then left to the test.
  return {say(kGreeting), line(capsPlain), line("220 2.0.0 Ready to start TLS\r\n"), tls(), line(capsTls),
          line("235 2.7.0 Authentication successful\r\n")};
}

std::vector<std::string> linesThroughAuth() {
  // The five lines the server records for throughAuth(); the handshake appears as its SNI marker.
  return {"EHLO client.test", "STARTTLS", "<TLS mail.example.test>", "EHLO client.test", kAuthLine};
}

// Shortens a script to its first n steps, so a test can take over the dialogue partway through.
std::vector<Step> first(std::vector<Step> v, size_t n) {
  v.resize(n);
  return v;
}

// a is taken by value, so the caller's vector is left unchanged and the result can be built
// inline.
template <class V>
V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  // Stays empty when the client coroutine never finished within the run bound.
  std::optional<Result<void>> result;
  std::vector<std::string> transcript;
  std::chrono::milliseconds elapsed{};
};

// out is a reference into the caller's frame. It stays valid because the io_context has stopped
// running by the time the caller reads it.
awaitable<void> runClient(SendParams p, std::optional<Result<void>>& out) { out = co_await sendMail(std::move(p)); }

// Server and client share one single-threaded io_context. run_for returns once both coroutines
// have finished and the context runs out of work, or after 20 s. io.stopped() separates these two
// cases.
Outcome runAgainst(std::vector<Step> steps, SendParams p) {
  asio::io_context io;
  FakeServer server(io, std::move(steps));
  p.port = server.port();
  Outcome o;
  // The lambda captures server by reference; server lives in this frame, which outlasts run_for.
  auto serve = [&server]() -> awaitable<void> { co_await server.run(); };
  asio::co_spawn(io, serve, logUnhandled);
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, runClient(std::move(p), o.result), logUnhandled);
  io.run_for(20s);
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // When this fails, a coroutine was still waiting after 20 s, and the transcript and result are
  // incomplete.
  EXPECT_TRUE(io.stopped()) << "client or server did not finish";
  o.transcript = server.transcript;
  return o;
}

// Joining with newlines makes a failed EXPECT_EQ show a readable line-by-line difference.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// ---------------------------------------------------------------------------

TEST(SmtpClient, HappyPathExactLinesForPasswordAndMasterLogin) {
  struct Row {
    const char* name;
    std::string authzid, user, password, authLine;
  } rows[] = {
      {"password login", "", "alice@example.test", "s3cret pw", kAuthLine},
      // base64("alice@example.test\0webmail\0master-secret")
      {"master login", "alice@example.test", "webmail", "master-secret",
       "AUTH PLAIN YWxpY2VAZXhhbXBsZS50ZXN0AHdlYm1haWwAbWFzdGVyLXNlY3JldA=="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SendParams p = baseParams();
    p.authzid = row.authzid;
    p.user = row.user;
    p.password = row.password;
    p.recipients = {"bob@example.test", "carol@other.test"};
    // Bare LFs, a line starting with a dot and no final line end. The expected body shows CRLF
    // conversion, the doubled dot and the CRLF added before the final ".".
    p.data = "Subject: x\n\n.hidden\nend";
    // Replies after AUTH, in order: MAIL, the two RCPTs, 354 to DATA, and the reply to the final
    // dot.
    auto steps = cat(throughAuth(), {line("250 2.1.0 Ok\r\n"), line("250 2.1.5 Ok\r\n"), line("250 2.1.5 Ok\r\n"),
                                     line("354 End data with <CR><LF>.<CR><LF>\r\n"),
                                     data("250 2.0.0 Ok: queued as 4ABC\r\n")});
    Outcome o = runAgainst(steps, p);
    ASSERT_TRUE(o.result.has_value());
    EXPECT_TRUE(o.result->has_value()) << o.result->error().text;
    std::vector<std::string> want = {"EHLO client.test",
                                     "STARTTLS",
                                     "<TLS mail.example.test>",
                                     "EHLO client.test",
                                     row.authLine,
                                     "MAIL FROM:<alice@example.test> BODY=8BITMIME",
                                     "RCPT TO:<bob@example.test>",
                                     "RCPT TO:<carol@other.test>",
                                     "DATA",
                                     "<DATA>Subject: x\r\n\r\n..hidden\r\nend\r\n.\r\n",
                                     "<EOF>"};  // closed without QUIT
    EXPECT_EQ(joined(o.transcript), joined(want));
  }
}

// Checks that only the EHLO reply after TLS decides BODY=8BITMIME, and that the keyword is matched
// in any case. The greeting line of the EHLO reply is not scanned, so a single-line reply
// announces no extension.
TEST(SmtpClient, Body8BitMimeOnlyWhenOfferedAfterTls) {
  struct Row {
    const char* name;
    std::string capsPlain, capsTls, mailLine;
  } rows[] = {
      {"offered after TLS", kCapsPlain, kCapsTls, "MAIL FROM:<alice@example.test> BODY=8BITMIME"},
      {"lower case keyword", kCapsPlain, "250-fake.test\r\n250 8bitmime\r\n",
       "MAIL FROM:<alice@example.test> BODY=8BITMIME"},
      {"only before TLS", "250-fake.test\r\n250-8BITMIME\r\n250 STARTTLS\r\n", "250-fake.test\r\n250 AUTH PLAIN\r\n",
       "MAIL FROM:<alice@example.test>"},
      {"not offered", kCapsPlain, "250-fake.test\r\n250-AUTH PLAIN\r\n250 SIZE\r\n", "MAIL FROM:<alice@example.test>"},
      {"single-line EHLO reply", kCapsPlain, "250 fake.test\r\n", "MAIL FROM:<alice@example.test>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto steps = cat(throughAuth(row.capsTls, row.capsPlain),
                     {line("250 ok\r\n"), line("250 ok\r\n"), line("354 go\r\n"), data("250 ok\r\n")});
    Outcome o = runAgainst(steps, baseParams());
    ASSERT_TRUE(o.result.has_value());
    EXPECT_TRUE(o.result->has_value()) << o.result->error().text;
    ASSERT_GT(o.transcript.size(), 5u);
    // Index 5 is the MAIL FROM line, which follows the five lines through AUTH.
    EXPECT_EQ(o.transcript[5], row.mailLine);
  }
}

// The second of three recipients is refused with a two-line reply. Reply::str writes the code once
// and then each line's text, which yields the expected sentence.
TEST(SmtpClient, RecipientRefusalStopsAndCarriesServerReply) {
  SendParams p = baseParams();
  p.recipients = {"bob@example.test", "nobody@example.test", "carol@example.test"};
  auto steps = cat(throughAuth(), {line("250 2.1.0 Ok\r\n"), line("250 2.1.5 Ok\r\n"),
                                   line("550-5.1.1 <nobody@example.test>: Recipient address rejected\r\n"
                                        "550 5.1.1 User unknown in virtual mailbox table\r\n")});
  Outcome o = runAgainst(steps, p);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_FALSE(o.result->has_value());
  EXPECT_EQ(o.result->error().code, make_error_code(errc::refused));
  EXPECT_EQ(o.result->error().text,
            "recipient <nobody@example.test> refused: 550 5.1.1 <nobody@example.test>: Recipient address rejected "
            "5.1.1 User unknown in virtual mailbox table");
  auto want = cat(linesThroughAuth(), {"MAIL FROM:<alice@example.test> BODY=8BITMIME", "RCPT TO:<bob@example.test>",
                                       "RCPT TO:<nobody@example.test>", "<EOF>"});
  // The refused RCPT is the last command: the third recipient, DATA and QUIT are never sent.
  EXPECT_EQ(joined(o.transcript), joined(want));  // no further RCPT, no DATA, no QUIT
}

// With PIPELINING offered after TLS, the client writes MAIL, both RCPTs and DATA in one go.
// batch(4, ...) reads all four before replying, so a client that waits after each command would
// stall until its limit and fail.
TEST(SmtpClient, PipelinesTheEnvelopeWhenOffered) {
  const std::string capsTls = "250-fake.test\r\n250-PIPELINING\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n";
  const std::vector<std::string> envelope = {"MAIL FROM:<alice@example.test> BODY=8BITMIME",
                                             "RCPT TO:<bob@example.test>", "RCPT TO:<carol@example.test>",
                                             "DATA"};
  struct Row {
    const char* name;
    std::string replies;  // to the four pipelined commands
    std::string data;     // reply to the message, empty when none may be sent
    std::string error;    // empty: success
  } rows[] = {
      {"accepted", "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n354 go\r\n", "250 2.0.0 queued\r\n", ""},
      {"second recipient refused", "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 unknown\r\n354 go\r\n", "",
       "recipient <carol@example.test> refused: 550 5.1.1 unknown"},
      {"sender refused", "553 5.7.1 no\r\n503 5.5.1 need MAIL\r\n503 5.5.1 need MAIL\r\n554 5.5.1 none\r\n",
       "", "sender <alice@example.test> refused: 553 5.7.1 no"},
      {"data refused", "250 ok\r\n250 ok\r\n250 ok\r\n554 5.5.1 no valid recipients\r\n", "",
       "DATA refused: 554 5.5.1 no valid recipients"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SendParams p = baseParams();
    p.recipients = {"bob@example.test", "carol@example.test"};
    auto steps = cat(throughAuth(capsTls), {batch(4, row.replies)});
    // A data step only when the message is expected; otherwise the trailing read loop records
    // "<EOF>" straight after the four commands.
    if (!row.data.empty()) steps.push_back(data(row.data));
    Outcome o = runAgainst(steps, p);
    ASSERT_TRUE(o.result.has_value());
    auto want = cat(linesThroughAuth(), envelope);
    if (row.error.empty()) {
      EXPECT_TRUE(o.result->has_value()) << o.result->error().text;
      want.push_back("<DATA>Subject: hi\r\n\r\nhello\r\n.\r\n");
    } else {
      ASSERT_FALSE(o.result->has_value());
      EXPECT_EQ(o.result->error().code, make_error_code(errc::refused));
      EXPECT_EQ(o.result->error().text, row.error);
    }
    want.push_back("<EOF>");  // after a refusal not one message byte follows
    EXPECT_EQ(joined(o.transcript), joined(want));
  }
}

// Maps each server refusal to its errc and sentence. Each row also checks that neither the
// password nor the start of the base64 AUTH argument leaks into the error text. lastLine is the
// entry just before "<EOF>", that is, the command that drew the refusal.
TEST(SmtpClient, ServerRefusalsMapToErrors) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    errc code;
    std::string text;
    std::string lastLine;  // the last line the server received before EOF
  };
  // Replies to MAIL, one RCPT and DATA for the one recipient in baseParams.
  const std::vector<Step> okMail = {line("250 ok\r\n"), line("250 ok\r\n"), line("354 go\r\n")};
  Row rows[] = {
      {"greeting", {say("554 5.3.2 busy\r\n")}, errc::refused, "mail server refused the connection: 554 5.3.2 busy", ""},
      {"EHLO", {say(kGreeting), line("501 5.5.4 bad name\r\n")}, errc::refused, "EHLO refused: 501 5.5.4 bad name",
       "EHLO client.test"},
      {"STARTTLS",
       {say(kGreeting), line(kCapsPlain), line("454 4.7.0 TLS not available\r\n")},
       errc::tls,
       "STARTTLS refused: 454 4.7.0 TLS not available",
       "STARTTLS"},
      {"AUTH",
       cat(first(throughAuth(), 5),
           {line("535 5.7.8 Error: authentication failed: authentication failure\r\n")}),
       errc::auth,
       "authentication failed: 535 5.7.8 Error: authentication failed: authentication failure",
       kAuthLine},
      {"MAIL FROM",
       cat(throughAuth(), {line("553 5.7.1 <alice@example.test>: Sender address rejected\r\n")}),
       errc::refused,
       "sender <alice@example.test> refused: 553 5.7.1 <alice@example.test>: Sender address rejected",
       "MAIL FROM:<alice@example.test> BODY=8BITMIME"},
      {"DATA",
       cat(throughAuth(), {line("250 ok\r\n"), line("250 ok\r\n"), line("554 5.5.1 no valid recipients\r\n")}),
       errc::refused,
       "DATA refused: 554 5.5.1 no valid recipients",
       "DATA"},
      {"end of data",
       cat(cat(throughAuth(), okMail), {data("552 5.3.4 Message too big\r\n")}),
       errc::refused,
       "message refused: 552 5.3.4 Message too big",
       "<DATA>Subject: hi\r\n\r\nhello\r\n.\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = runAgainst(row.steps, baseParams());
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().code, make_error_code(row.code)) << o.result->error().text;
    EXPECT_EQ(o.result->error().text, row.text);
    EXPECT_EQ(o.result->error().text.find("s3cret"), std::string::npos);
    EXPECT_EQ(o.result->error().text.find("AGFsaWNl"), std::string::npos);
    ASSERT_FALSE(o.transcript.empty());
    EXPECT_EQ(o.transcript.back(), "<EOF>");
    // The greeting row's transcript is only "<EOF>". For it the expression gives "", which matches
    // its empty lastLine.
    EXPECT_EQ(o.transcript.size() >= 2 ? o.transcript[o.transcript.size() - 2] : "", row.lastLine);
  }
}

// The closing rows make the client see end of stream in plaintext, inside a multi-line reply, and
// under TLS while it waits for the second EHLO reply.
TEST(SmtpClient, BrokenServersGiveConnectOrProtocolErrors) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    errc code;
    std::string text;
  } rows[] = {
      {"closes before greeting", {hangup()}, errc::connect, "mail server closed the connection"},
      {"closes inside a multi-line reply", {say(kGreeting), line("250-fake.test\r\n"), hangup()}, errc::connect,
       "mail server closed the connection"},
      {"closes after TLS", cat(first(throughAuth(), 4), {line(""), hangup()}),
       errc::connect, "mail server closed the connection"},
      {"not SMTP", {say("HTTP/1.1 400 Bad Request\r\n")}, errc::protocol,
       "malformed reply from the mail server: HTTP/1.1 400 Bad Request"},
      {"codes differ inside a reply", {say(kGreeting), line("250-fake.test\r\n251 odd\r\n")}, errc::protocol,
       "malformed reply from the mail server: 251 odd"},
      {"over-long line", {say("220 " + std::string(20000, 'x'))}, errc::protocol,
       "mail server sent an over-long reply line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = runAgainst(row.steps, baseParams());
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().code, make_error_code(row.code)) << o.result->error().text;
    EXPECT_EQ(o.result->error().text, row.text);
  }
}

TEST(SmtpClient, BytesAfterStartTlsReplyAbortBeforeHandshake) {
  auto steps = std::vector<Step>{say(kGreeting), line(kCapsPlain),
                                 line("220 2.0.0 Ready to start TLS\r\n250-fake.test\r\n250 AUTH PLAIN\r\n")};
  Outcome o = runAgainst(steps, baseParams());
  ASSERT_TRUE(o.result.has_value());
  ASSERT_FALSE(o.result->has_value());
  EXPECT_EQ(o.result->error().code, make_error_code(errc::tls));
  EXPECT_EQ(o.result->error().text, "mail server sent data after its STARTTLS reply");
  // No ClientHello (nor anything else) followed STARTTLS.
  EXPECT_EQ(joined(o.transcript), joined({"EHLO client.test", "STARTTLS", "<EOF>"}));
}

// Each row stalls the server at one step and shortens only the limit that covers that step to 100
// ms, so the error must name that step. elapsed under 10 s shows that the time limit, not the
// server, ended the wait.
TEST(SmtpClient, StalledServerTimesOutAtEachStep) {
  struct Row {
    const char* step;
    std::vector<Step> steps;
  };
  Row rows[] = {
      {"greeting", {stall()}},
      {"EHLO", {say(kGreeting), line(""), stall()}},
      {"TLS handshake", {say(kGreeting), line(kCapsPlain), line("220 go\r\n"), stall()}},
      {"AUTH", cat(first(throughAuth(), 5), {line(""), stall()})},
      {"end of data", cat(throughAuth(), {line("250 ok\r\n"), line("250 ok\r\n"), line("354 go\r\n"), data(""),
                                          stall()})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    SendParams p = baseParams();
    // Generous enough for a TLS handshake under sanitizers, short enough to
    // keep the test fast.
    p.timeouts = Timeouts{2s, 2s, 2s, 2s};
    const bool late = std::string(row.step) == "end of data";
    if (late) {
      p.timeouts.dataEnd = 100ms;
    } else if (std::string(row.step) == "greeting" || std::string(row.step) == "EHLO" ||
               std::string(row.step) == "TLS handshake") {
      p.timeouts.command = 100ms;
    }  // AUTH keeps 2 s per command: the TLS handshake before it must fit under load

    Outcome o = runAgainst(row.steps, p);
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().code, make_error_code(errc::timeout)) << o.result->error().text;
    EXPECT_EQ(o.result->error().text, std::string("mail server did not answer in time (") + row.step + ")");
    EXPECT_LT(o.elapsed, 10s);  // the stalled server never answers: the timeout ended it
    ASSERT_FALSE(o.transcript.empty());
    EXPECT_EQ(o.transcript.back(), "<EOF>");  // the client closed the connection
  }
}

// Every row edits one field so the client must refuse it before connecting. A live acceptor
// catches any connection that is made, and accepted stays false only when the client never
// connected.
TEST(SmtpClient, UnsafeFieldsAreRefusedBeforeConnecting) {
  struct Row {
    const char* name;
    void (*edit)(SendParams&);
    std::string text;
  } rows[] = {
      {"CRLF in sender", [](SendParams& p) { p.from = "a@x.test\r\nRCPT TO:<evil@x.test>"; },
       "sender address contains a line break or NUL byte"},
      {"LF in recipient", [](SendParams& p) { p.recipients = {"b@x.test", "c@x.test\nDATA"}; },
       "recipient address contains a line break or NUL byte"},
      {"CR in recipient", [](SendParams& p) { p.recipients = {"c@x.test\r"}; },
       "recipient address contains a line break or NUL byte"},
      {"NUL in recipient", [](SendParams& p) { p.recipients = {std::string("c@x.test\0y", 10)}; },
       "recipient address contains a line break or NUL byte"},
      {"bracket in recipient", [](SendParams& p) { p.recipients = {"c@x.test> NOTIFY=NEVER"}; },
       "recipient address contains '<' or '>'"},
      {"bracket in sender", [](SendParams& p) { p.from = "<a@x.test>"; }, "sender address contains '<' or '>'"},
      {"CRLF in EHLO name", [](SendParams& p) { p.ehloName = "client\r\nQUIT"; },
       "EHLO name contains a line break or NUL byte"},
      {"LF in authzid", [](SendParams& p) { p.authzid = "a@x.test\n"; },
       "authorisation identity contains a line break or NUL byte"},
      {"NUL in user", [](SendParams& p) { p.user = std::string("webmail\0x", 9); },
       "user name contains a line break or NUL byte"},
      {"NUL in password", [](SendParams& p) { p.password = std::string("s3cret\0pw", 9); },
       "password contains a NUL byte"},
      {"no recipients", [](SendParams& p) { p.recipients.clear(); }, "no recipients"},
      {"empty recipient", [](SendParams& p) { p.recipients = {"b@x.test", ""}; }, "empty recipient address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SendParams p = baseParams();
    p.port = acc.local_endpoint().port();
    row.edit(p);
    bool accepted = false;
    // The handler runs only if something connects, or if the acceptor is destroyed with the accept
    // pending.
    acc.async_accept([&](boost::system::error_code ec, tcp::socket) { accepted = !ec; });
    std::optional<Result<void>> r;
    asio::co_spawn(io, runClient(std::move(p), r), logUnhandled);
    // The pending accept keeps the io_context busy, so io.run() would never return. run_one_for
    // stops after 2 s with no handler run, and a hang then fails the ASSERT below.
    while (!r && io.run_one_for(2s) > 0) {
    }
    io.poll();  // lets a connection attempt, if any, reach the acceptor
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code, make_error_code(errc::bad_input));
    EXPECT_EQ(r->error().text, row.text);
    EXPECT_FALSE(accepted) << "a connection was made";
  }
}

TEST(SmtpClient, ConnectionRefusedIsAConnectError) {
  asio::io_context io;
  // Bound but not listening: connections are refused, and no other test can
  // listen on the port while the socket is held.
  tcp::socket bound(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = bound.local_endpoint().port();
  SendParams p = baseParams();
  p.port = port;
  std::optional<Result<void>> r;
  asio::co_spawn(io, runClient(std::move(p), r), logUnhandled);
  // A refused connect on loopback fails at once, so 5 s is only an upper bound.
  io.run_for(5s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code, make_error_code(errc::connect));
  // rfind at position 0 is a prefix test; the rest is the system's message, which differs between
  // platforms.
  EXPECT_EQ(r->error().text.rfind("could not connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << r->error().text;
}

// ---------------------------------------------------------------------------
// DATA encoding

// The same transformation written differently: normalise every line ending to
// LF, split, stuff, join with CRLF.
std::string referenceEncoding(std::string_view in) {
  // A CR followed by LF is one line end, and a lone CR or lone LF is one too. "a\r\r\nb" becomes
  // "a\n\nb", then the lines "a", "" and "b", then "a\r\n\r\nb\r\n.\r\n". For empty input the only
  // piece is dropped below, which leaves just ".\r\n".
  std::string norm;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      norm += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      norm += in[i];
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    auto nl = norm.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(norm.substr(start));
      break;
    }
    lines.push_back(norm.substr(start, nl - start));
    start = nl + 1;
  }
  // A trailing line ending leaves an empty last piece: that is no line.
  if (lines.back().empty()) lines.pop_back();
  std::string out;
  for (auto& l : lines) out += (l.starts_with(".") ? "." : "") + l + "\r\n";
  return out + ".\r\n";
}

// Each row is checked against both encodings, so a mistake shared by the two would need the table
// to be wrong as well. The input is printed escaped, so CR, LF and NUL stay visible in a failure.
TEST(DataEncoder, ConversionTable) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"a\r", "a\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
      {"a\n\nb", "a\r\n\r\nb\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"..x", "...x\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\n.b\n", "a\r\n..b\r\n.\r\n"},
      {"a\r.b", "a\r\n..b\r\n.\r\n"},
      {"a.b\r\n x.", "a.b\r\n x.\r\n.\r\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte\r\n.\r\n", 13)},
      {"\xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9\r\n.\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(encodeData(row.in), row.out);
    EXPECT_EQ(referenceEncoding(row.in), row.out);
  }
}

TEST(DataEncoder, SplitInputGivesSameOutputAsWhole) {
  // A fixed seed makes a failing round reproduce. The alphabet is small so that CRLF pairs, lone
  // CRs and leading dots land on split points often.
  std::mt19937 rng(12345);
  const char alphabet[] = {'a', '.', '\r', '\n', ' '};
  for (int round = 0; round < 300; ++round) {
    std::string in;
    size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) in += alphabet[rng() % sizeof alphabet];
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string whole = encodeData(in);
    EXPECT_EQ(whole, referenceEncoding(in));
    // byte by byte
    DataEncoder enc;
    std::string out;
    // Feeding one byte at a time puts a split between every CR and LF, which only afterCR_ can
    // join back into one line end.
    for (char c : in) enc.encode(std::string_view(&c, 1), out);
    enc.finish(out);
    EXPECT_EQ(out, whole);
    // one split at each position
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      DataEncoder e2;
      std::string o2;
      e2.encode(std::string_view(in).substr(0, cut), o2);
      e2.encode(std::string_view(in).substr(cut), o2);
      e2.finish(o2);
      ASSERT_EQ(o2, whole) << "cut at " << cut;
    }
  }
}

TEST(SmtpClient, LargeMessageStreamsAcrossChunks) {
  // About 3 MiB with dots and bare line ends landing on chunk boundaries.
  std::string msg = "Subject: big\r\n\r\n";
  std::mt19937 rng(7);
  while (msg.size() < 3 * 1024 * 1024) {
    std::string l(rng() % 200, 'x');
    if (rng() % 4 == 0) l.insert(0, ".");
    msg += l;
    const char* ends[] = {"\r\n", "\n", "\r"};
    msg += ends[rng() % 3];
  }
  // Twenty whole 64 KiB chunks plus one byte, so sendData's last write holds one message byte
  // together with the terminator from finish().
  msg.resize(64 * 1024 * 20 + 1);  // ends mid-line, just past a chunk boundary
  SendParams p = baseParams();
  p.data = msg;
  auto steps = cat(throughAuth(), {line("250 ok\r\n"), line("250 ok\r\n"), line("354 go\r\n"), data("250 ok\r\n")});
  Outcome o = runAgainst(steps, p);
  ASSERT_TRUE(o.result.has_value());
  EXPECT_TRUE(o.result->has_value()) << o.result->error().text;
  // Five lines through AUTH, then MAIL, RCPT, DATA, the body and "<EOF>"; index 8 is the body.
  ASSERT_EQ(o.transcript.size(), 10u);
  // EXPECT_TRUE on == keeps a failure from printing megabytes of both strings.
  EXPECT_TRUE(o.transcript[8] == "<DATA>" + referenceEncoding(msg)) << "data differs";
}

TEST(ReplyParser, MultiLineAndMalformed) {
  ReplyParser rp;
  EXPECT_EQ(*rp.feed("250-first"), false);
  // "250-" is a continuation line with no text. It adds an empty entry to lines, which str()
  // skips.
  EXPECT_EQ(*rp.feed("250-"), false);
  EXPECT_EQ(*rp.feed("250 last"), true);
  Reply r = rp.take();
  EXPECT_EQ(r.code, 250);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"first", "", "last"}));
  EXPECT_EQ(r.str(), "250 first last");
  // A bare three-digit code with no separator counts as a final line.
  EXPECT_EQ(*rp.feed("354"), true);  // parser is reusable after take()
  EXPECT_EQ(rp.take().code, 354);
  // Rejected in turn for being empty, too short, having a non-digit in the code, having a wrong
  // separator after the code, and having no code at all.
  for (std::string_view bad : {"", "25", "2x0 ok", "250_ok", "abc"}) {
    ReplyParser p2;
    auto res = p2.feed(bad);
    ASSERT_FALSE(res.has_value()) << bad;
    EXPECT_EQ(res.error().code, make_error_code(errc::protocol));
  }
}

}  // namespace
}  // namespace wm::smtp
