#include "platform/smtp/smtp.hpp"

#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <optional>
#include <variant>

namespace wm::smtp {

namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "smtp"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::connect: return "connection to the mail server failed";
      case errc::tls: return "TLS with the mail server failed";
      case errc::auth: return "authentication failed";
      case errc::refused: return "refused by the mail server";
      case errc::protocol: return "mail server protocol error";
      case errc::timeout: return "mail server did not answer in time";
      case errc::bad_input: return "invalid message envelope";
    }
    return "smtp error";
  }
  // Timeouts and locally refused input compare equal to the generic
  // conditions, so callers above the protocol classify them without SMTP.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<errc>(ev)) {
      case errc::timeout: return boost::system::errc::timed_out;
      case errc::bad_input: return boost::system::errc::invalid_argument;
      default: return {ev, *this};
    }
  }
};

// Longest reply line accepted (RFC 5321 allows 512; servers are generous with
// texts, so allow more) and most lines in one reply.
constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxReplyLines = 512;
// Message bytes are encoded and written in pieces of this size.
constexpr size_t kChunk = 64 * 1024;

Error fail(errc c, std::string text) { return Error(make_error_code(c), std::move(text)); }

// Server text quoted in an error: cut, and without control characters.
std::string quoteServer(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

// A string holding a secret, wiped before its memory is released.
struct SecretString {
  std::string s;
  SecretString() = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// The TLS client context of every submission, made once (making one takes
// about 0.1 ms, longer than a local round trip). The local service's
// certificate is not checked. Null when OpenSSL cannot make one.
ssl::context* clientContext() {
  static ssl::context* const ctx = []() -> ssl::context* {
    try {
      auto* c = new ssl::context(ssl::context::tls_client);  // lives as long as the process
      boost::system::error_code ec;
      c->set_verify_mode(ssl::verify_none, ec);
      return c;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return ctx;
}

bool isSuccess(const Reply& r) { return r.code >= 200 && r.code < 300; }

// Whether an EHLO reply announces the extension (its first word, any case).
bool offers(const Reply& ehlo, std::string_view keyword) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view l = ehlo.lines[i];
    if (iequals(l.substr(0, l.find(' ')), keyword)) return true;
  }
  return false;
}

// The dialogue over one connection. The socket starts plain and is moved into
// the TLS stream by STARTTLS; rbuf_ holds bytes read but not yet consumed.
class Client {
 public:
  Client(asio::any_io_executor ex, const Timeouts& t) : sock_(ex), timer_(ex), t_(t) {}

  awaitable<Result<void>> run(const SendParams& p) {
    WM_CO_TRY_VOID(co_await timed(connectTo(p.host, p.port), t_.connect, "connect"));

    WM_CO_TRY(Reply greeting, co_await timed(readReply(), t_.command, "greeting"));
    if (greeting.code != 220) co_return fail(errc::refused, "mail server refused the connection: " + greeting.str());

    const std::string ehlo = "EHLO " + (p.ehloName.empty() ? std::string("localhost") : p.ehloName) + "\r\n";
    WM_CO_TRY(Reply caps, co_await command(ehlo, "EHLO"));
    if (!isSuccess(caps)) co_return fail(errc::refused, "EHLO refused: " + caps.str());

    WM_CO_TRY_VOID(co_await startTls(p.tlsServerName));

    // Capabilities announced before TLS are forgotten (RFC 3207).
    WM_CO_TRY(Reply tlsCaps, co_await command(ehlo, "EHLO"));
    if (!isSuccess(tlsCaps)) co_return fail(errc::refused, "EHLO refused: " + tlsCaps.str());
    const bool eightBit = offers(tlsCaps, "8BITMIME");
    const bool pipelining = offers(tlsCaps, "PIPELINING");

    {
      SecretString plain, line;
      plain.s.reserve(p.authzid.size() + p.user.size() + p.password.size() + 2);
      plain.s.append(p.authzid).append(1, '\0').append(p.user).append(1, '\0').append(p.password);
      line.s = "AUTH PLAIN " + crypto::base64Encode(plain.s) + "\r\n";
      WM_CO_TRY(Reply r, co_await command(line.s, "AUTH"));
      if (r.code != 235) co_return fail(errc::auth, "authentication failed: " + r.str());
    }

    // The envelope and DATA: one write when the server takes pipelined
    // commands (RFC 2920), else one command at a time. The replies are read
    // in order either way, and the first refusal ends the submission before
    // any message byte is sent; a server that already said 354 to the
    // pipelined DATA sees the connection close and drops the transaction.
    std::string mail = "MAIL FROM:<" + p.from + ">";
    if (eightBit) mail += " BODY=8BITMIME";
    mail += "\r\n";
    std::vector<std::string> envelope;
    envelope.reserve(p.recipients.size() + 2);
    envelope.push_back(std::move(mail));
    for (const auto& rcpt : p.recipients) envelope.push_back("RCPT TO:<" + rcpt + ">\r\n");
    envelope.push_back("DATA\r\n");
    if (pipelining) {
      std::string batch;
      for (const auto& c : envelope) batch += c;
      WM_CO_TRY_VOID(co_await timed(writeAll(batch), t_.command, "MAIL FROM"));
    }
    auto step = [&](std::size_t i, const char* name) -> awaitable<Result<Reply>> {
      if (pipelining) co_return co_await timed(readReply(), t_.command, name);
      co_return co_await command(envelope[i], name);
    };

    WM_CO_TRY(Reply mr, co_await step(0, "MAIL FROM"));
    if (!isSuccess(mr)) co_return fail(errc::refused, "sender <" + p.from + "> refused: " + mr.str());
    for (std::size_t i = 0; i < p.recipients.size(); ++i) {
      WM_CO_TRY(Reply rr, co_await step(i + 1, "RCPT TO"));
      if (!isSuccess(rr)) {
        co_return fail(errc::refused, "recipient <" + p.recipients[i] + "> refused: " + rr.str());
      }
    }
    WM_CO_TRY(Reply dr, co_await step(envelope.size() - 1, "DATA"));
    if (dr.code != 354) co_return fail(errc::refused, "DATA refused: " + dr.str());
    WM_CO_TRY_VOID(co_await sendData(p.data));
    WM_CO_TRY(Reply end, co_await timed(readReply(), t_.dataEnd, "end of data"));
    if (!isSuccess(end)) co_return fail(errc::refused, "message refused: " + end.str());
    co_return Result<void>{};
  }

  // Closes the TCP connection; no QUIT and no TLS close_notify.
  void close() {
    boost::system::error_code ec;
    if (tls_) {
      tls_->next_layer().close(ec);
    } else {
      sock_.close(ec);
    }
  }

 private:
  // Runs op with a time limit. When the limit passes first, op is cancelled
  // and the error is errc::timeout naming the step.
  template <class T>
  awaitable<Result<T>> timed(awaitable<Result<T>> op, std::chrono::milliseconds limit, const char* step) {
    timer_.expires_after(limit);
    auto r = co_await (std::move(op) || timer_.async_wait(nothrow));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    close();
    if (std::get<0>(std::get<1>(r))) co_return fail(errc::connect, "submission cancelled");
    co_return fail(errc::timeout, std::string("mail server did not answer in time (") + step + ")");
  }

  awaitable<Result<Reply>> command(std::string_view wire, const char* step) {
    co_return co_await timed(exchange(wire), t_.command, step);
  }

  awaitable<Result<Reply>> exchange(std::string_view wire) {
    WM_CO_TRY_VOID(co_await writeAll(wire));
    co_return co_await readReply();
  }

  awaitable<Result<void>> connectTo(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto [cec] = co_await sock_.async_connect(tcp::endpoint(addr, port), nothrow);
      ec = cec;
    } else {
      tcp::resolver resolver(sock_.get_executor());
      auto [rec, eps] = co_await resolver.async_resolve(host, std::to_string(port), nothrow);
      if (rec) co_return fail(errc::connect, "could not resolve " + host + ": " + rec.message());
      auto [cec, ep] = co_await asio::async_connect(sock_, eps, nothrow);
      ec = cec;
    }
    if (ec) {
      co_return fail(errc::connect, "could not connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
    }
    sock_.set_option(tcp::no_delay(true), ec);
    co_return Result<void>{};
  }

  awaitable<Result<void>> startTls(const std::string& sni) {
    WM_CO_TRY(Reply r, co_await command("STARTTLS\r\n", "STARTTLS"));
    if (r.code != 220) co_return fail(errc::tls, "STARTTLS refused: " + r.str());
    // Anything already received past the reply came before the handshake in
    // plaintext and would otherwise be read as if it were protected.
    if (!rbuf_.empty()) co_return fail(errc::tls, "mail server sent data after its STARTTLS reply");

    ssl::context* ctx = clientContext();
    if (!ctx) co_return fail(errc::tls, "TLS setup failed");
    tls_.emplace(std::move(sock_), *ctx);
    if (!sni.empty() && SSL_set_tlsext_host_name(tls_->native_handle(), sni.c_str()) != 1) {
      co_return fail(errc::tls, "TLS setup failed: bad server name");
    }
    co_return co_await timed(handshake(), t_.command, "TLS handshake");
  }

  awaitable<Result<void>> handshake() {
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, nothrow);
    if (ec) co_return fail(errc::tls, "TLS handshake with the mail server failed: " + ec.message());
    co_return Result<void>{};
  }

  awaitable<Result<void>> sendData(std::string_view data) {
    DataEncoder enc;
    std::string out;
    out.reserve(2 * kChunk + 8);
    size_t off = 0;
    do {
      std::string_view piece = data.substr(off, kChunk);
      off += piece.size();
      out.clear();
      enc.encode(piece, out);
      if (off >= data.size()) enc.finish(out);
      WM_CO_TRY_VOID(co_await timed(writeAll(out), t_.dataChunk, "message data"));
    } while (off < data.size());
    co_return Result<void>{};
  }

  awaitable<Result<void>> writeAll(std::string_view bytes) {
    boost::system::error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(bytes), nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(sock_, asio::buffer(bytes), nothrow);
    }
    if (ec) co_return fail(errc::connect, "connection to the mail server failed: " + ec.message());
    co_return Result<void>{};
  }

  awaitable<Result<std::string>> readLine() {
    for (;;) {
      auto nl = rbuf_.find('\n');
      if (nl != std::string::npos) {
        if (nl > kMaxLine) break;
        std::string line = rbuf_.substr(0, nl);
        rbuf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (rbuf_.size() > kMaxLine) break;
      quickAck();
      boost::system::error_code ec;
      size_t n = 0;
      if (tls_) {
        std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(readBuf_), nothrow);
      } else {
        std::tie(ec, n) = co_await sock_.async_read_some(asio::buffer(readBuf_), nothrow);
      }
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        co_return fail(errc::connect, "mail server closed the connection");
      }
      if (ec) co_return fail(errc::connect, "connection to the mail server failed: " + ec.message());
      rbuf_.append(readBuf_.data(), n);
    }
    co_return fail(errc::protocol, "mail server sent an over-long reply line");
  }

  // Asks the kernel to acknowledge what arrives next at once instead of
  // delaying the ACK (about 40 ms on Linux). The server may have sent a small
  // segment the client has no reason to answer, such as the TLS 1.3 session
  // ticket that follows the handshake; with Nagle's algorithm on the server
  // its reply to our next command then waits for that ACK. The kernel drops
  // back to delayed ACKs by itself, so this is set again before every read.
  void quickAck() {
#ifdef TCP_QUICKACK
    boost::system::error_code ec;
    auto& s = tls_ ? tls_->next_layer() : sock_;
    s.set_option(asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_QUICKACK>(true), ec);
#endif
  }

  awaitable<Result<Reply>> readReply() {
    ReplyParser parser;
    for (size_t i = 0; i < kMaxReplyLines; ++i) {
      WM_CO_TRY(std::string line, co_await readLine());
      WM_CO_TRY(bool done, parser.feed(line));
      if (done) co_return parser.take();
    }
    co_return fail(errc::protocol, "mail server sent an over-long reply");
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  const Timeouts& t_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::string rbuf_;
  std::array<char, 16384> readBuf_{};
};

Result<void> checkParams(const SendParams& p) {
  WM_TRY_VOID(checkLineField(p.ehloName, "EHLO name", false));
  WM_TRY_VOID(checkLineField(p.authzid, "authorisation identity", false));
  WM_TRY_VOID(checkLineField(p.user, "user name", false));
  if (p.password.find('\0') != std::string::npos) {
    return fail(errc::bad_input, "password contains a NUL byte");
  }
  WM_TRY_VOID(checkLineField(p.from, "sender address", true));
  if (p.recipients.empty()) return fail(errc::bad_input, "no recipients");
  for (const auto& r : p.recipients) {
    if (r.empty()) return fail(errc::bad_input, "empty recipient address");
    WM_TRY_VOID(checkLineField(r, "recipient address", true));
  }
  return {};
}

}  // namespace

const boost::system::error_category& smtpCategory() {
  static const Category cat;
  return cat;
}

boost::system::error_code make_error_code(errc e) { return {static_cast<int>(e), smtpCategory()}; }

std::string Reply::str() const {
  std::string out = std::to_string(code);
  for (const auto& l : lines) {
    if (!l.empty()) out += ' ' + quoteServer(l);
  }
  return out;
}

Result<bool> ReplyParser::feed(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return fail(errc::protocol, "malformed reply from the mail server: " + quoteServer(line));
  }
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!reply_.lines.empty() && code != reply_.code) {
    return fail(errc::protocol, "malformed reply from the mail server: " + quoteServer(line));
  }
  reply_.code = code;
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
  return line.size() == 3 || line[3] == ' ';
}

Reply ReplyParser::take() {
  Reply r = std::move(reply_);
  reply_ = Reply{};
  return r;
}

void DataEncoder::encode(std::string_view in, std::string& out) {
  size_t runStart = 0;  // copy runs of ordinary bytes in one append
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') {
      out.append(in.data() + runStart, i - runStart);
      runStart = i + 1;
      if (c == '\n' && afterCR_) {
        afterCR_ = false;  // the LF of a CRLF already written
        continue;
      }
      out += "\r\n";
      afterCR_ = (c == '\r');
      lineStart_ = true;
      continue;
    }
    afterCR_ = false;
    if (lineStart_) {
      lineStart_ = false;
      if (c == '.') out += '.';
    }
  }
  out.append(in.data() + runStart, in.size() - runStart);
}

void DataEncoder::finish(std::string& out) {
  if (!lineStart_) out += "\r\n";
  out += ".\r\n";
  lineStart_ = true;
  afterCR_ = false;
}

std::string encodeData(std::string_view data) {
  DataEncoder enc;
  std::string out;
  out.reserve(data.size() + data.size() / 16 + 8);
  enc.encode(data, out);
  enc.finish(out);
  return out;
}

Result<void> checkLineField(std::string_view field, std::string_view what, bool isAddress) {
  if (field.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(errc::bad_input, std::string(what) + " contains a line break or NUL byte");
  }
  if (isAddress && field.find_first_of("<>") != std::string_view::npos) {
    return fail(errc::bad_input, std::string(what) + " contains '<' or '>'");
  }
  return {};
}

awaitable<Result<void>> sendMail(SendParams p) {
  WM_CO_TRY_VOID(checkParams(p));
  Client client(co_await asio::this_coro::executor, p.timeouts);
  auto r = co_await client.run(p);
  client.close();
  co_return r;
}

}  // namespace wm::smtp
