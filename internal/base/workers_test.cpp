/*
 * Tests WorkerPool by running one coroutine per test on a fresh io_context, awaiting tasks handed
 * to pool.run, and checking the captured results only after io.run has returned. The tests cover
 * four behaviours: tasks run on a pool thread while the coroutine resumes on the calling thread;
 * plain return values and Result values both come back as a Result; a thrown exception becomes an
 * errc::local error and leaves the pool usable; and a default pool has at least two threads.
 */
#include "internal/base/workers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace wm {
namespace {

// Runs one coroutine on its own io_context to the end.
template <class F>
void runOn(asio::io_context& io, F f) {
  // logUnhandled is the completion token for anything that escapes the coroutine.
  asio::co_spawn(io, std::move(f), logUnhandled);
  // io.run returns only when the spawned coroutine has no more work, so the caller can read what
  // the lambda captured by reference.
  io.run();
}

TEST(WorkerPool, RunsOffTheCallersThreadAndResumesOnIt) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.size(), 2u);
  asio::io_context io;
  std::thread::id caller, worker, resumed;
  // Each Result starts out opposite to what the test expects, so a task that never assigns it
  // shows up as a failure.
  Result<int> plain = makeError("unset");
  Result<std::string> passed = makeError("unset");
  Result<int> failed = 0;
  runOn(io, [&]() -> awaitable<void> {
    caller = std::this_thread::get_id();
    plain = co_await pool.run([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    passed = co_await pool.run([]() -> Result<std::string> { return std::string("x"); });
    failed = co_await pool.run([]() -> Result<int> { return makeError(errc::not_found, "gone"); });
    resumed = std::this_thread::get_id();
  });
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 42);
  EXPECT_NE(worker, caller);
  // The coroutine runs on the thread that called io.run, which is this test's thread, and the
  // awaited task must hand control back there.
  EXPECT_EQ(resumed, caller);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, errc::not_found);
}

TEST(WorkerPool, AThrowingTaskIsALocalErrorAndThePoolGoesOn) {
  WorkerPool pool(2);
  asio::io_context io;
  Result<int> thrown = 0, after = 0;
  runOn(io, [&]() -> awaitable<void> {
    // The lambda only throws, yet it is declared to return int, so pool.run gives a Result<int>.
    thrown = co_await pool.run([]() -> int { throw std::runtime_error("boom"); });
    after = co_await pool.run([] { return 7; });
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, errc::local);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 7);
}

TEST(WorkerPool, AtLeastTwoThreadsByDefault) {
  WorkerPool pool;
  EXPECT_GE(pool.size(), 2u);
}

}  // namespace
}  // namespace wm
