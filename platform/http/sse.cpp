/*
 * Writes server-sent event blocks onto a response writer. start checks that no status has been
 * written, sets the stream headers and status 200, flushes, and builds a Writer whose mutex runs
 * on the calling coroutine's executor. comment and event each build one complete block in a local
 * string and pass it to send, which locks, writes and flushes.
 */
#include "platform/http/sse.hpp"

#include "internal/base/json.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>

namespace wm::http::sse {
namespace {

// Text as one field value: a line break would end the field early.
void appendOneLine(std::string& out, std::string_view text) {
  // CR and LF each become one space, so "a\r\nb" turns into "a  b" with two spaces.
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

Error peerGone() { return makeError(errc::unavailable, "event stream: the peer has gone"); }

}  // namespace

awaitable<Result<std::unique_ptr<Writer>>> Writer::start(ResponseWriter& w) {
  // A nonzero status means a header was written already, as after writeHeader(404); the stream
  // headers are then never set.
  if (w.status() != 0) co_return makeError(errc::local, "event stream: the answer has begun already");
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("X-Accel-Buffering", "no");
  w.writeHeader(200);
  if (!co_await w.flush()) co_return peerGone();
  co_return std::make_unique<Writer>(w, co_await asio::this_coro::executor);
}

awaitable<Result<void>> Writer::comment(std::string text) {
  std::string block = ": ";
  appendOneLine(block, text);
  block += "\n\n";
  co_return co_await send(std::move(block));
}

awaitable<Result<void>> Writer::event(std::string name, std::uint64_t id, boost::json::value v) {
  std::string data = json::encodeJSON(v);  // never spans lines: no raw line breaks in JSON text
  std::string block;
  block.reserve(data.size() + name.size() + 40);
  // An id of 0 writes no id line, so 0 itself can never be sent as an id.
  if (id != 0) {
    block += "id: ";
    block += std::to_string(id);
    block += '\n';
  }
  if (!name.empty()) {
    block += "event: ";
    appendOneLine(block, name);
    block += '\n';
  }
  block += "data: ";
  block += data;
  block += "\n\n";
  co_return co_await send(std::move(block));
}

awaitable<Result<void>> Writer::send(std::string block) {
  auto guard = co_await mu_.lock();
  // A failed lock is reported as a local error, not as unavailable like a lost peer.
  if (!guard) co_return makeError(errc::local, "event stream: cancelled");
  if (!co_await w_.write(block)) co_return peerGone();
  if (!co_await w_.flush()) co_return peerGone();
  co_return Result<void>{};
}

}  // namespace wm::http::sse
