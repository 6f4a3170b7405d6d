#pragma once
// Test helper: runs one coroutine on io until io has no more work and returns
// its value. An exception from the coroutine comes out of this call; a
// coroutine left unfinished is an error too.

#include "internal/base/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace wm {

template <class T>
T runCo(asio::io_context& io, awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out.emplace(co_await std::move(a)); },
                 [](std::exception_ptr ep) {
                   if (ep) std::rethrow_exception(ep);
                 });
  io.run();
  io.restart();
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

}  // namespace wm
