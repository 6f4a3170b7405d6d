#pragma once
// The worker pool: threads for work that would hold up an I/O thread
// (parsing and sanitising mail, building MIME, decoding large bodies, fsync).
//
//   WM_CO_TRY(auto view, co_await pool.run([&] { return buildView(raw); }));
//
// run() hands the callable to a worker thread and resumes the caller on its
// own executor with the callable's Result. A callable that throws is logged
// and answered with a local error; the exception never reaches the caller.
// The callable may use references to the caller's locals: the caller is
// suspended until it returns.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"

#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace wm {

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using value_type = T;
};
void logWorkerFailure(std::exception_ptr ep);
}  // namespace detail

class WorkerPool {
 public:
  // threads 0: one per hardware thread, at least 2.
  explicit WorkerPool(unsigned threads = 0);
  // Joins the threads after the queued work has run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return size_; }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits for the queued work and joins the threads (idempotent).
  void join();

  // Runs f() on a worker. f returns Result<T> (passed through) or a plain T
  // (wrapped).
  template <class F>
  auto run(F f) -> awaitable<std::conditional_t<detail::IsResult<std::invoke_result_t<F&>>::value,
                                                std::invoke_result_t<F&>,
                                                Result<std::invoke_result_t<F&>>>> {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
    auto task = [&f]() -> awaitable<Out> {
      if constexpr (std::is_void_v<R>) {
        f();
        co_return Out{};
      } else {
        co_return Out(f());
      }
    };
    auto [failure, out] = co_await asio::co_spawn(pool_.get_executor(), std::move(task), nothrow);
    if (failure) {
      detail::logWorkerFailure(failure);
      co_return Out(makeError(errc::local, "internal error"));
    }
    co_return std::move(out);
  }

 private:
  unsigned size_;
  asio::thread_pool pool_;
  bool joined_ = false;
};

}  // namespace wm
