#pragma once
// Coroutine conventions shared by every asynchronous module.
//
// - Every Asio/Beast operation is awaited with `nothrow` and returns its
//   error_code in a tuple; bare use_awaitable (which throws) is not used.
// - Every co_spawn ends in logUnhandled, never in `detached`, which would
//   swallow an escaping exception silently.
// - AsyncMutex serialises multi-step work (one session's IMAP connection)
//   across co_await points; a std::mutex is never held across co_await.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>

namespace wm {

namespace asio = boost::asio;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

template <class T>
using awaitable = asio::awaitable<T>;

// Completion handler for spawned tasks: logs an escaping exception.
void logUnhandled(std::exception_ptr ep);

// A FIFO async lock over a capacity-1 channel. Lock with
// `auto guard = co_await mu.lock();`; the guard releases on destruction, so a
// failing or cancelled holder always releases.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ch_(std::make_shared<Channel>(ex, 1)) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<void> ch, void (*release)(void*))
        : ch_(std::move(ch)), release_(release) {}
    Guard(Guard&& o) noexcept : ch_(std::move(o.ch_)), release_(o.release_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        ch_ = std::move(o.ch_);
        release_ = o.release_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (ch_) {
        release_(ch_.get());
        ch_.reset();
      }
    }
    explicit operator bool() const { return static_cast<bool>(ch_); }

   private:
    std::shared_ptr<void> ch_;
    void (*release_)(void*) = nullptr;
  };

  // Waits for the lock. On cancellation returns an empty guard.
  awaitable<Guard> lock() {
    auto [ec] = co_await ch_->async_send(boost::system::error_code{}, nothrow);
    if (ec) co_return Guard{};
    co_return Guard(ch_, &AsyncMutex::release);
  }

  bool tryLock(Guard& out) {
    if (!ch_->try_send(boost::system::error_code{})) return false;
    out = Guard(ch_, &AsyncMutex::release);
    return true;
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static void release(void* p) {
    static_cast<Channel*>(p)->try_receive([](boost::system::error_code) {});
  }
  std::shared_ptr<Channel> ch_;
};

}  // namespace wm
