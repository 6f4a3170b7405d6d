#pragma once
// HTTP/1.1 server: one task per connection on the caller's io_context,
// keep-alive and pipelining (answers leave in request order), time limits on
// reading the header block and the body, a cap on open connections and
// graceful shutdown. No limit on the handler: it may stream for hours.
//
// Per request: read the header block under the time limit, look the route up
// in the Mux, pass a body larger than gateAbove (or of unknown length) through
// the body gate, read the body within that route's limit (a longer body is
// dropped and the request marked bodyTooLarge; the connection closes after the
// answer) and its time limit, run the handler.
//
// The io_context may be run by several threads; each connection runs on its
// own strand. The Server must be destroyed before its io_context.

#include "internal/base/error.hpp"
#include "platform/http/mux.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wm::http {

struct ServerOptions {
  // From accepting a connection, or finishing the previous answer, to the end
  // of the next request's header block.
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::size_t headerLimit = 64 * 1024;
  // From the end of the header block to the end of the body: readBodyTimeout
  // plus the time the body takes at minBodyRate (bytes per second; the
  // route's limit stands in for an unknown length). Past it the connection
  // closes without an answer.
  std::chrono::milliseconds readBodyTimeout{30'000};
  std::size_t minBodyRate = 32 * 1024;
  // After answering a request whose body stays unread (over the route's
  // limit, or refused by the gate): how long the rest is read and dropped so
  // the peer can read the answer, in all and per read.
  std::chrono::milliseconds lingerTime{10'000};
  std::chrono::milliseconds lingerTimeout{2'000};
  // Open connections at most; one more is answered 503 and closed at once.
  std::size_t maxConnections = 8192;
  // Asked before reading a body of more than gateAbove bytes or of unknown
  // length (say, whether the request is signed in). When it answers false it
  // has written the answer; that is sent, the body stays unread and the
  // connection closes.
  std::function<awaitable<bool>(Request&, ResponseWriter&)> bodyGate;
  std::size_t gateAbove = 64 * 1024;
  // Called (once, on an io thread) when accepting fails for good, not when the
  // acceptor is closed by shutdown.
  std::function<void(const Error&)> onServeError;
};

class Server {
 public:
  Server(boost::asio::io_context& io, const Mux& mux, ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "ip:port"; port 0 picks a free port.
  Result<void> listen(const std::string& address);
  std::uint16_t port() const;
  // "127.0.0.1:8091"
  std::string address() const;

  // Starts accepting on the io_context.
  void start();

  // Graceful shutdown, called from a thread that does not run the io_context:
  // stops accepting, closes idle connections at once, lets each busy
  // connection finish its current request and close, and returns when every
  // connection has ended (true) or the limit is over (false).
  bool shutdown(std::chrono::milliseconds limit);

  // Open connections (tests, diagnostics).
  std::size_t connectionCount() const;
  // Of those, the ones waiting for their next request.
  std::size_t idleConnectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wm::http
