#pragma once
// SMTP submission client: one message per connection.
//
// The dialogue is fixed: EHLO, STARTTLS (any certificate accepted, SNI set),
// EHLO again, AUTH PLAIN (with an optional authorisation identity), MAIL FROM
// (with BODY=8BITMIME when the server offers it), RCPT TO for each recipient
// (stopping at the first refusal), DATA with dot-stuffing, then the TCP
// connection is closed without QUIT. When the server offers PIPELINING, MAIL,
// the RCPTs and DATA go out in one write and their replies are read in order;
// a refusal among them still ends the submission before any message byte.
//
// Every step has its own time limit (Timeouts), so a stuck server cannot hold
// the caller for longer than the sum of the limits of the steps it reaches.
//
// Errors carry a code of smtpCategory() and a sentence; a refusal's sentence
// includes the server's reply code and text. The password and the AUTH line
// never appear in an error.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace wm::smtp {

enum class errc {
  connect = 1,  // could not connect, or the connection broke mid-dialogue
  tls,          // STARTTLS refused, injected plaintext, or TLS handshake failure
  auth,         // AUTH refused by the server
  refused,      // greeting, EHLO, MAIL, RCPT or DATA refused by the server
  protocol,     // a reply that is not SMTP
  timeout,      // a step took longer than its time limit
  bad_input,    // refused locally before connecting (CR/LF/NUL in a field, no recipient)
};

const boost::system::error_category& smtpCategory();
boost::system::error_code make_error_code(errc e);

// Time limits, one per step. The defaults suit the local submission service:
// generous for a loaded host, short enough that a hung server frees the
// request within about a minute per step.
struct Timeouts {
  std::chrono::milliseconds connect{10'000};   // name resolution + TCP connect
  std::chrono::milliseconds command{30'000};   // each command: write it, read the whole reply
                                               // (also the greeting and the TLS handshake)
  std::chrono::milliseconds dataChunk{60'000}; // each chunk (64 KiB) of the message body
  std::chrono::milliseconds dataEnd{120'000};  // the reply to the final "." (content filters)
};

struct SendParams {
  std::string host = "127.0.0.1";
  uint16_t port = 587;
  std::string tlsServerName;   // SNI; not sent when empty
  std::string ehloName;        // "localhost" when empty
  std::string authzid;         // authorisation identity; empty for none
  std::string user;
  std::string password;
  std::string from;            // envelope sender; empty gives the null path "<>"
  std::vector<std::string> recipients;
  // The message bytes. Only viewed: they must outlive the awaited sendMail.
  std::string_view data;
  Timeouts timeouts;
};

// Submits one message. Returns once the server accepted the data, or with the
// first failure.
awaitable<Result<void>> sendMail(SendParams p);

// ---------------------------------------------------------------------------
// Lower-level pieces, public for tests and reuse.

// One SMTP reply: a three-digit code and its text lines (without the code and
// separator). A multi-line reply has several lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "550 5.1.1 first line second line": code and lines joined by spaces.
  std::string str() const;
};

// Accumulates the lines of one reply. feed() takes one line without its CRLF.
// Returns true when the reply is complete, false when more lines follow, or an
// error (errc::protocol) when the line is not a reply line or its code differs
// from the earlier lines.
class ReplyParser {
 public:
  Result<bool> feed(std::string_view line);
  Reply take();

 private:
  Reply reply_;
};

// Encodes message bytes for DATA in a streaming fashion: bare LF and bare CR
// become CRLF, a line starting with "." gets another ".", and finish() ends
// the data with CRLF "." CRLF (adding the CRLF when the data lacks one).
// Input may be split anywhere; state carries across calls.
class DataEncoder {
 public:
  // Appends the encoding of in to out (out grows by at most 2 * in.size()).
  void encode(std::string_view in, std::string& out);
  // Appends the terminator.
  void finish(std::string& out);

 private:
  bool lineStart_ = true;
  bool afterCR_ = false;
};

// The whole encoding of data in one string (for tests and small messages).
std::string encodeData(std::string_view data);

// Checks a field that will be written into a command line: refuses CR, LF and
// NUL; addresses additionally refuse '<' and '>' (they are written inside
// <...>). Returns errc::bad_input naming the field.
Result<void> checkLineField(std::string_view field, std::string_view what, bool isAddress);

}  // namespace wm::smtp

namespace boost::system {
template <>
struct is_error_code_enum<wm::smtp::errc> : std::true_type {};
}  // namespace boost::system
