#pragma once
// Plain HTTP types seen by handlers. Nothing here includes Beast: the wire
// protocol lives in server.cpp alone, feature code sees only these types.
//
// A handler is
//
//   using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;
//
// It runs on the connection's own task. It reads the whole request from
// Request (the body has already been read within the route's size limit),
// sets response headers, calls writeHeader(status) and writes the body with
// write()/flush() or the whole-body helper send(). A handler that returns
// without writing anything answers 200 with an empty body. Writes are
// buffered: an answer that fits the buffer goes out in one piece with a
// Content-Length when the handler returns; a longer one, or one that is
// flushed early (event streams), goes out chunked.
//
// Both objects belong to the server and are valid until the handler's
// awaitable completes; a handler that spawns work must copy what it needs.

#include "internal/base/async.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::http {

// An ordered list of header fields; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> getAll(std::string_view name) const;
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  // Appends a field (several Set-Cookie lines).
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method;      // as sent ("GET", "POST", ...)
  std::string target;      // request target as sent ("/api/x?a=1")
  std::string path;        // percent-decoded path ("/api/x")
  std::string rawQuery;    // text after '?', still encoded ("a=1")
  std::vector<std::pair<std::string, std::string>> queryParams;  // decoded, in order
  Headers headers;
  std::string body;
  // The body was longer than the route's limit and was dropped; the handler
  // answers 400 and the server closes the connection afterwards.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // "ip:port" of the peer
  int versionMajor = 1, versionMinor = 1;

  std::string_view header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter, empty when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // Value of a request cookie; nullopt when the request has none of that name.
  std::optional<std::string> cookie(std::string_view name) const;
  // Credentials of an "Authorization: Basic ..." header; nullopt when absent or malformed.
  std::optional<BasicAuth> basicAuth() const;
  // Peer IP without the port ("127.0.0.1", "::1").
  std::string remoteIP() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response headers; changes after the header block went out are ignored.
  virtual Headers& header() = 0;
  void setHeader(std::string_view name, std::string_view value) { header().set(name, value); }
  void addHeader(std::string_view name, std::string_view value) { header().add(name, value); }

  // Fixes the status code; the first call wins. Nothing is sent yet.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (writeHeader(200) first when no status was given).
  // False once the peer is gone: a streaming handler stops then.
  virtual awaitable<bool> write(std::string_view data) = 0;
  // Sends the header block and everything buffered now (event streams).
  virtual awaitable<bool> flush() = 0;
  // Status given to writeHeader, 0 before.
  virtual int status() const = 0;
  // Completes when the peer has closed the connection or the server is
  // shutting down, whichever comes first: a long stream awaits it next to
  // its own events and ends at once, not at its next failed write. It may
  // be cancelled and awaited again. Bytes the peer sends meanwhile (a
  // pipelined request) are kept for after the handler.
  virtual awaitable<void> gone() = 0;

  // Whole answer in one go: Content-Length, status, body. The body is not
  // copied: await the call in the expression that makes the body.
  awaitable<bool> send(int status, std::string_view body);
};

using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;

// Plain-text error answer: "text\n", Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options nosniff.
awaitable<void> error(ResponseWriter& w, std::string text, int status);
// Redirect answer with Location; for GET and HEAD a short HTML body.
awaitable<void> redirect(Request& r, ResponseWriter& w, std::string location, int status);

// Standard reason phrase ("Not Found"); empty for unknown codes.
std::string_view statusText(int status);

// ---- helpers shared with the server and tests -------------------------------

// Percent-decodes a path. '+' stays '+'. nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view s);
// Parses "a=1&b=x+y" into decoded pairs; malformed pieces are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

}  // namespace wm::http
