#include "internal/webmail/session/store.hpp"

#include "internal/webmail/session/signed_in_test.hpp"
#include "platform/imap/fake_server_test.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;

// Settings that lead to no IMAP server (port 1).
ImapSettings nowhere() {
  ImapSettings s;
  s.port = 1;
  return s;
}
const ImapSettings kNowhere = nowhere();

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
  SessionStore store({/*reapEvery=*/50ms, /*idleLimit=*/1s});
  auto kept = session(io, "kept@example.test");
  store.put("busy", kept);
  // Taken before "idle" is stored: its idle time, which must pass the limit
  // before the reaper may drop it, is no longer than the time since t0.
  const auto t0 = std::chrono::steady_clock::now();
  store.put("idle", session(io, "idle@example.test"));
  store.start(io.get_executor());

  // Look "busy" up every 50 ms until the reaper has dropped one session
  // ("idle" is never touched, not even to check it). Only a poller stalled
  // for the whole idle limit, 20 rounds, could let "busy" go.
  int rounds = 0;
  auto poller = [&]() -> awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (; rounds < 400 && store.size() == 2; ++rounds) {
      EXPECT_NE(store.get("busy"), nullptr) << "round " << rounds;
      t.expires_after(50ms);
      co_await t.async_wait(nothrow);
    }
    store.stop();
  };
  runCo(io, poller);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);  // not before the idle limit
  EXPECT_EQ(store.size(), 1u);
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

// A server that stops answering holds the session only until the step's
// deadline: use() returns imap::errc::timeout, the session's lock is free
// again, and the next use() connects anew and works.
TEST(Use, AServerThatStopsAnsweringTimesOutAndTheNextUseReconnects) {
  struct Row {
    const char* name;
    std::function<void(imap::testing::FakeServer&)> firstConnection;
    std::chrono::milliseconds imap::Deadlines::*limit;
    const char* text;
  } rows[] = {
      {"a command gets no answer",
       [](imap::testing::FakeServer& s) { masterLogin(s); s.expect("A4 NOOP").expectClose(); },
       &imap::Deadlines::command, "IMAP command timed out"},
      {"the server never greets", [](imap::testing::FakeServer& s) { s.expectClose(); },
       &imap::Deadlines::connect, "connecting to the IMAP server timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context io;
    imap::testing::FakeServer srv(io);
    row.firstConnection(srv);
    srv.nextConnection();
    masterLogin(srv);
    srv.expect("A4 NOOP").send("A4 OK\r\n");
    srv.start();

    ImapSettings cfg;
    cfg.port = srv.port();
    cfg.tlsServerName = "mail.example.test";
    cfg.masterSecret = "secret";
    cfg.deadlines.connect = cfg.deadlines.login = cfg.deadlines.command = 20s;
    cfg.deadlines.*row.limit = 150ms;
    auto s = std::make_shared<Session>(io.get_executor(), cfg, "a@example.test", true);
    ImapOp noop = [](imap::Connection& c) { return c.noop(); };
    Result<void> first, second;
    std::uint64_t firstSerial = 0;
    std::chrono::steady_clock::duration elapsed{};
    runCo(io, [&]() -> awaitable<void> {
      const auto t0 = std::chrono::steady_clock::now();
      first = co_await use(*s, noop);
      elapsed = std::chrono::steady_clock::now() - t0;
      if (s->client) firstSerial = s->client->serial();
      cfg.deadlines.*row.limit = 20s;  // no race with a slow machine on the retry
      second = co_await use(*s, noop);
    });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, make_error_code(imap::errc::timeout));
    EXPECT_EQ(first.error().text, row.text);
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_TRUE(second) << (second ? "" : second.error().text);
    ASSERT_TRUE(s->client);
    EXPECT_FALSE(s->client->ended());
    EXPECT_NE(s->client->serial(), firstSerial);
    EXPECT_TRUE(srv.finished);
    EXPECT_TRUE(srv.mismatches.empty()) << ::testing::PrintToString(srv.mismatches);
  }
}

}  // namespace
}  // namespace wm::webmail
