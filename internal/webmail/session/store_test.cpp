#include "internal/webmail/session/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;

const ImapSettings kNowhere{"127.0.0.1", 1, "", ""};

SessionPtr session(boost::asio::io_context& io, const std::string& mailbox) {
  return std::make_shared<Session>(io.get_executor(), kNowhere, mailbox, true);
}

template <class F>
void runCo(boost::asio::io_context& io, F f) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

TEST(Session, MasterSessionsKeepNoPassword) {
  boost::asio::io_context io;
  Session m(io.get_executor(), kNowhere, "a@example.test", true, "secret");
  Session p(io.get_executor(), kNowhere, "a@example.test", false, "secret");
  EXPECT_EQ(m.password, "");
  EXPECT_EQ(p.password, "secret");
}

TEST(SessionStore, PutGetRemoveAndRemoveByMailbox) {
  boost::asio::io_context io;
  SessionStore store;
  store.put("t1", session(io, "a@example.test"));
  store.put("t2", session(io, "a@example.test"));
  store.put("t3", session(io, "b@example.test"));
  EXPECT_EQ(store.get("t1")->Mailbox, "a@example.test");
  EXPECT_EQ(store.get("nope"), nullptr);

  runCo(io, [&] { return store.remove("t1"); });
  EXPECT_EQ(store.get("t1"), nullptr);
  EXPECT_EQ(store.size(), 2u);

  runCo(io, [&] { return store.removeByMailbox("a@example.test"); });
  EXPECT_EQ(store.get("t2"), nullptr);
  ASSERT_NE(store.get("t3"), nullptr);
  EXPECT_EQ(store.size(), 1u);
}

TEST(SessionStore, LookupsKeepSessionsAliveAndTheReaperDropsIdleOnes) {
  boost::asio::io_context io;
  SessionStore store({/*reapEvery=*/50ms, /*idleLimit=*/300ms});
  auto kept = session(io, "kept@example.test");
  store.put("busy", kept);
  store.put("idle", session(io, "idle@example.test"));
  store.start(io.get_executor());

  // For about a second, look "busy" up every 50 ms; "idle" is never touched.
  auto poller = [&]() -> awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 20; ++i) {
      EXPECT_NE(store.get("busy"), nullptr) << "round " << i;
      t.expires_after(50ms);
      co_await t.async_wait(nothrow);
    }
    store.stop();
  };
  runCo(io, poller);
  EXPECT_EQ(store.get("idle"), nullptr);
  EXPECT_EQ(store.get("busy"), kept);
}

TEST(SessionStore, TakeIdleReturnsOnlyIdleSessions) {
  boost::asio::io_context io;
  SessionStore store({1h, 0ms});
  store.put("x", session(io, "x@example.test"));
  std::this_thread::sleep_for(2ms);
  auto idle = store.takeIdle();
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]->Mailbox, "x@example.test");
  EXPECT_EQ(store.size(), 0u);
}

TEST(Use, FailedReconnectIsReturnedAndTheOperationDoesNotRun) {
  boost::asio::io_context io;
  auto s = session(io, "a@example.test");
  int ran = 0;
  Result<void> r;
  auto op = [&](imap::Connection&) -> awaitable<Result<void>> {
    ++ran;
    co_return Result<void>{};
  };
  runCo(io, [&]() -> awaitable<void> { r = co_await use(*s, op); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNoMasterSecret);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(s->client);
}

}  // namespace
}  // namespace wm::webmail
