#include "internal/webmail/core/events.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace wm::webmail {
namespace {

MailEvent flag(std::uint32_t uid) {
  MailEvent e;
  e.kind = MailEvent::Kind::flagsChanged;
  e.mailbox = "a@example.test";
  e.folder = "INBOX";
  e.uid = uid;
  e.flag = "\\Seen";
  e.added = true;
  return e;
}

TEST(MailEvents, EverySubscriberGetsEveryEventInOrder) {
  asio::io_context io;
  MailEvents bus;
  std::vector<std::uint32_t> a, b;
  auto subA = bus.subscribe(io.get_executor(), [&](MailEvent e) -> awaitable<void> {
    a.push_back(e.uid);
    co_return;
  });
  auto subB = bus.subscribe(io.get_executor(), [&](MailEvent e) -> awaitable<void> {
    // A subscriber that suspends between events still sees them in order.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    b.push_back(e.uid);
  });
  for (std::uint32_t i = 1; i <= 500; ++i) bus.publish(flag(i));
  io.run();
  ASSERT_EQ(a.size(), 500u);
  ASSERT_EQ(b.size(), 500u);
  for (std::uint32_t i = 0; i < 500; ++i) {
    EXPECT_EQ(a[i], i + 1);
    EXPECT_EQ(b[i], i + 1);
  }
}

// A subscriber stuck in its handler: publishing still returns at once, the
// other subscriber still gets everything, and the stuck one, once released,
// is told it lost events and then gets the newest ones in order.
TEST(MailEvents, SlowSubscriberBlocksNobodyAndIsToldItLostEvents) {
  asio::io_context io;
  MailEvents bus;
  using Gate = asio::experimental::channel<void(boost::system::error_code)>;
  Gate gate(io, 1);
  std::vector<MailEvent> slow;
  std::vector<std::uint32_t> fast;
  auto subSlow = bus.subscribe(
      io.get_executor(),
      [&](MailEvent e) -> awaitable<void> {
        bool first = slow.empty();
        slow.push_back(e);
        if (first) co_await gate.async_receive(nothrow);  // held until released
      },
      /*queueCap=*/8);
  auto subFast = bus.subscribe(io.get_executor(), [&](MailEvent e) -> awaitable<void> {
    fast.push_back(e.uid);
    co_return;
  });

  bus.publish(flag(1));
  io.poll();  // the slow subscriber is now inside its first event
  ASSERT_EQ(slow.size(), 1u);
  for (std::uint32_t i = 2; i <= 100; ++i) bus.publish(flag(i));  // returns without waiting
  io.poll();
  EXPECT_EQ(fast.size(), 100u);
  EXPECT_EQ(slow.size(), 1u);

  gate.try_send(boost::system::error_code{});
  io.restart();
  io.run();
  // 1, then the gap, then the last 8 in order.
  ASSERT_EQ(slow.size(), 10u);
  EXPECT_EQ(slow[0].uid, 1u);
  EXPECT_EQ(slow[1].kind, MailEvent::Kind::resync);
  for (std::size_t i = 2; i < slow.size(); ++i) {
    EXPECT_EQ(slow[i].kind, MailEvent::Kind::flagsChanged);
    EXPECT_EQ(slow[i].uid, 93u + i - 2);
  }
}

TEST(MailEvents, EndedSubscriptionGetsNothingMore) {
  asio::io_context io;
  MailEvents bus;
  int seen = 0;
  auto sub = bus.subscribe(io.get_executor(), [&](MailEvent) -> awaitable<void> {
    ++seen;
    co_return;
  });
  bus.publish(flag(1));
  io.run();
  EXPECT_EQ(bus.subscribers(), 1u);
  sub.reset();
  bus.publish(flag(2));
  io.restart();
  io.run();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(bus.subscribers(), 0u);
}

}  // namespace
}  // namespace wm::webmail
