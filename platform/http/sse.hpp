#pragma once
// Server-sent events (the text/event-stream format) on a response writer.
// Arguments are taken by value: the coroutines outlive the caller's
// temporaries.
//
// One Writer per open stream. Every block it writes ends with an empty line
// and is flushed at once; a lock keeps blocks of concurrent writers (a ping
// and an event) whole. A failed write means the peer is gone: the stream
// should end.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/http/http.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace wm::http::sse {

class Writer {
 public:
  // Content-Type "text/event-stream", Cache-Control "no-cache",
  // X-Accel-Buffering "no" (a front server passes each block on at once),
  // status 200, flushed. An error when the answer had begun already or the
  // flush failed.
  static awaitable<Result<std::unique_ptr<Writer>>> start(ResponseWriter& w);

  // ": text" with line breaks (CR, LF) turned into spaces.
  awaitable<Result<void>> comment(std::string text);
  // "id: <id>" (only when id is not 0), "event: <name>" (only when the name
  // is not empty; line breaks become spaces), "data: <value as JSON>".
  awaitable<Result<void>> event(std::string name, std::uint64_t id, boost::json::value v);

  Writer(ResponseWriter& w, asio::any_io_executor ex) : w_(w), mu_(std::move(ex)) {}

 private:
  awaitable<Result<void>> send(std::string block);

  ResponseWriter& w_;
  AsyncMutex mu_;
};

}  // namespace wm::http::sse
