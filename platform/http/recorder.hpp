#pragma once
// In-memory ResponseWriter for handler tests: records status, headers and
// body, and runs a handler to completion on a private io_context.

#include "platform/http/http.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include <exception>
#include <string>

namespace wm::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sentHeader_ = header_;
    }
  }
  awaitable<bool> write(std::string_view data) override {
    writeHeader(200);
    if (peerGone) co_return false;
    body.append(data);
    co_return true;
  }
  awaitable<bool> flush() override {
    writeHeader(200);
    if (peerGone) co_return false;
    ++flushes;
    co_return true;
  }
  int status() const override { return status_; }
  awaitable<void> gone() override {
    if (peerGone) co_return;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                boost::asio::steady_timer::time_point::max());
    waiters_.push_back(&t);
    co_await t.async_wait(nothrow);
    std::erase(waiters_, &t);
  }
  // The peer goes away: gone() completes, later writes fail. Call on the
  // executor that runs the handler.
  void hangUp() {
    peerGone = true;
    for (auto* t : waiters_) t->cancel();
  }

  // Status as the peer sees it (200 when the handler wrote nothing).
  int code() const { return status_ == 0 ? 200 : status_; }
  // Headers as they were when the status was fixed.
  const Headers& sentHeader() const { return status_ == 0 ? header_ : sentHeader_; }

  std::string body;
  int flushes = 0;
  bool peerGone = false;  // writes fail and gone() completes at once

 private:
  Headers header_;
  Headers sentHeader_;
  int status_ = 0;
  std::vector<boost::asio::steady_timer*> waiters_;
};

// Runs one handler call to completion; rethrows what the handler threw.
template <class F>
void runHandler(F&& handler, Request& r, ResponseRecorder& w) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handler(r, w), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace wm::http
