/*
 * These tests cover AsyncMutex. Eight strand-bound workers on a two-thread pool each take the lock
 * fifty times and hold it across a timer wait, and the recorded peak number of holders must stay
 * one. A second test shows that a waiter dropped by a timer race leaves the lock takeable again.
 */
#include "internal/base/async.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace wm {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncMutex, SerialisesMultiStepWorkAcrossThreads) {
  asio::thread_pool pool(2);
  AsyncMutex mu(pool.get_executor());
  std::atomic<int> holders{0};
  std::atomic<int> maxHolders{0};
  std::atomic<int> done{0};
  for (int w = 0; w < 8; ++w) {
    auto worker = [&]() -> awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await mu.lock();
        int h = ++holders;
        int m = maxHolders.load();
        // Raises maxHolders to h with a compare-exchange loop; a failed exchange reloads m, so the
        // loop ends once the stored peak is at least h.
        while (h > m && !maxHolders.compare_exchange_weak(m, h)) {
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 10us);
        co_await t.async_wait(nothrow);
        --holders;
      }
      ++done;
    };
    asio::co_spawn(asio::make_strand(pool), worker, logUnhandled);
  }
  pool.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(maxHolders.load(), 1);
}

TEST(AsyncMutex, CancelledWaiterLeavesLockUsable) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::string trace;
  auto main = [&]() -> awaitable<void> {
    auto g = co_await mu.lock();
    asio::steady_timer t(io, 20ms);
    // The lock is already held, so the 20 ms timer wins the race (index 1) and the pending lock
    // wait is cancelled.
    auto r = co_await (mu.lock() || t.async_wait(nothrow));
    trace += r.index() == 1 ? "timeout," : "locked-twice,";
    g.unlock();
    auto g2 = co_await mu.lock();
    trace += g2 ? "relocked" : "failed";
  };
  asio::co_spawn(io, main, logUnhandled);
  io.run();
  EXPECT_EQ(trace, "timeout,relocked");
}

}  // namespace
}  // namespace wm
