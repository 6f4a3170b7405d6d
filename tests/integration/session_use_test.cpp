// use() on a session's shared IMAP connection against the local Dovecot:
// reconnecting after the server dropped the connection, no retry of a failed
// operation, and no interleaving of two requests' commands.

#include "internal/base/text.hpp"
#include "internal/webmail/session/store.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;

// Integration tests for use(), which runs an ImapOp on a Session's shared IMAP connection against
// the local mail stack. Each test creates a throwaway mailbox through Mailbox and builds
// ImapSettings with the master secret read from the test root. Each test then drives coroutines on
// an io_context through runCo, which rethrows anything a coroutine threw. Afterwards the tests
// inspect s.client: a kicked connection must be replaced, a failing op must run once and keep its
// connection, and two strands sharing one Session must never run op bodies at the same time.
const std::string kSource = WM_SOURCE_DIR;
const std::string kRoot = "/var/lib/vexlo-test";
const std::string kPassword = "Use-pa55word";

// The command's output is discarded, and the result is std::system's raw status, so callers only
// compare it with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string masterSecret() {
  std::ifstream in(kRoot + "/etc/webmail-master.pass");
  std::stringstream ss;
  ss << in.rdbuf();
  // Trimmed so that a trailing newline in the file does not become part of the secret.
  return std::string(wm::trim(ss.str()));
}

// Starts the mail stack and creates a user for the test's lifetime; the destructor deletes the
// user even when an ASSERT has left the test early.
struct Mailbox {
  Mailbox() {
    EXPECT_EQ(run(kSource + "/scripts/mailstack.sh start"), 0);
    // The pid and the steady clock are hashed and cut to 10 hex characters, so concurrent or
    // repeated runs get different addresses.
    address = "use-" + crypto::hexEncode(crypto::sha256(std::to_string(::getpid()) + std::to_string(
                                                             std::chrono::steady_clock::now().time_since_epoch().count())))
                           .substr(0, 10) +
              "@example.test";
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py adduser " + kRoot + " " + address + " " + kPassword), 0);
  }
  ~Mailbox() { run("python3 " + kSource + "/scripts/mailfixture.py deluser " + kRoot + " " + address); }
  std::string address;
};

ImapSettings settings() {
  ImapSettings s;
  s.tlsServerName = "mail.vexlo.test";
  s.masterSecret = masterSecret();
  return s;
}

// f() is spawned on io, and io is then run by the caller plus threads-1 extra threads, so threads
// = 2 starts one extra thread. The completion handler stores any exception, and it is rethrown
// only after every thread has returned, so gtest reports it on the test's thread.
template <class F>
void runCo(boost::asio::io_context& io, F f, int threads = 1) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  // run() leaves io stopped, and without restart() the next runCo in the same test would return at
  // once without running its coroutine.
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

ImapOp noopOp() {
  return [](imap::Connection& c) -> awaitable<Result<void>> { co_return co_await c.noop(); };
}

TEST(Use, ReconnectsAfterTheServerDroppedTheConnection) {
  Mailbox mb;
  const ImapSettings cfg = settings();
  // Both sign-in modes are exercised, each with its own io_context and Session, against the same
  // mailbox.
  for (bool master : {true, false}) {
    SCOPED_TRACE(master);
    boost::asio::io_context io;
    Session s(io.get_executor(), cfg, mb.address, master, kPassword);
    Result<void> r;
    runCo(io, [&]() -> awaitable<void> { r = co_await use(s, noopOp()); });
    ASSERT_TRUE(r) << r.error().text;
    imap::Connection* first = s.client.get();
    ASSERT_NE(first, nullptr);

    // doveadm kick makes the server end the IMAP session. The loop then waits up to 100 × 50 ms =
    // 5 s for the server's bytes to be readable, so the next use() meets a connection the server
    // has already closed.
    ASSERT_EQ(run("doveadm kick " + mb.address), 0);
    // Wait until the server's goodbye has arrived.
    for (int i = 0; i < 100 && !s.client->inputPending(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(s.client->inputPending());

    runCo(io, [&]() -> awaitable<void> { r = co_await use(s, noopOp()); });
    EXPECT_TRUE(r) << r.error().text;
    EXPECT_NE(s.client.get(), first) << "a new connection";
    EXPECT_FALSE(s.client->ended());
    runCo(io, [&]() -> awaitable<void> { co_await close(s); });
    EXPECT_FALSE(s.client);
  }
}

// Selecting a folder that does not exist makes the op fail. use() must return that failure after
// one run, and the unchanged client pointer on the next call shows that the connection was kept.
TEST(Use, AFailedOperationRunsOnceAndKeepsTheConnection) {
  Mailbox mb;
  const ImapSettings cfg = settings();
  boost::asio::io_context io;
  Session s(io.get_executor(), cfg, mb.address, true);
  int runs = 0;
  ImapOp op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    ++runs;
    auto sel = co_await c.select("No such folder");
    if (!sel) co_return sel.error();
    co_return Result<void>{};
  };
  Result<void> r;
  runCo(io, [&]() -> awaitable<void> { r = co_await use(s, op); });
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(s.client);
  imap::Connection* conn = s.client.get();
  runCo(io, [&]() -> awaitable<void> { r = co_await use(s, noopOp()); });
  EXPECT_TRUE(r);
  EXPECT_EQ(s.client.get(), conn);
}

TEST(Use, ConcurrentRequestsNeverInterleave) {
  Mailbox mb;
  const ImapSettings cfg = settings();
  boost::asio::io_context io;
  auto s = std::make_shared<Session>(io.get_executor(), cfg, mb.address, true);
  std::atomic<int> inside{0}, overlaps{0}, failures{0}, done{0};
  // Three commands with suspensions between them give the other strand a chance to run its
  // commands in between if use() did not serialise the ops. inside counts the op bodies in
  // progress, so a non-zero value from fetch_add means an overlap.
  ImapOp op = [&](imap::Connection& c) -> awaitable<Result<void>> {
    if (inside.fetch_add(1) != 0) ++overlaps;
    auto sel = co_await c.select("INBOX");
    auto n = co_await c.noop();
    auto st = co_await c.status("Sent");
    inside.fetch_sub(1);
    if (!sel || !n || !st) co_return makeError("step failed");
    co_return Result<void>{};
  };
  auto request = [&]() -> awaitable<void> {
    for (int i = 0; i < 15; ++i)
      if (!co_await use(*s, op)) ++failures;
    ++done;
  };
  // both spawns the two requests and returns at once; runCo's io.run() keeps going until both
  // requests have finished, because their work is still queued on io.
  auto both = [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Two "requests" on their own strands, as two HTTP connections would be.
    boost::asio::co_spawn(boost::asio::make_strand(ex), request, logUnhandled);
    boost::asio::co_spawn(boost::asio::make_strand(ex), request, logUnhandled);
    co_return;
  };
  // Two threads, so the two strands can truly run in parallel rather than taking turns on one
  // thread.
  runCo(io, both, 2);
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace wm::webmail
