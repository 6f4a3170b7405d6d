#pragma once
// HTTP/1.1 server: one task per connection on the caller's io_context,
// keep-alive and pipelining (answers leave in request order), a read-header
// time limit and graceful shutdown. No other time limits: a handler may stream
// for hours.
//
// Per request: read the header block under the time limit, look the route up
// in the Mux, read the body within that route's limit (a longer body is
// dropped and the request marked bodyTooLarge; the connection closes after the
// answer), run the handler.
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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wm::http
