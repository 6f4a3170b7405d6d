// Mailbox watchers against a scripted IMAP server: one connection shared by
// every subscriber, bursts collapsed, DONE and LOGOUT when the last one
// leaves, back-off and the announcement after a recovery, refused sessions
// not tried again; and the event stream's blocks.

#include "internal/webmail/live/live.hpp"

#include "internal/webmail/session/signed_in_test.hpp"
#include "platform/http/recorder.hpp"
#include "platform/imap/fake_server_test.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using imap::testing::FakeServer;

constexpr const char* kMailbox = "a@example.test";

// SELECT INBOX (A4) with `exists` messages and UIDNEXT `next`, then IDLE (A5).
FakeServer& selectAndIdle(FakeServer& srv, int exists, int next) {
  return srv.expect("A4 SELECT INBOX")
      .send("* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT " +
            std::to_string(next) + "] n\r\nA4 OK [READ-WRITE] selected\r\n")
      .expect("A5 IDLE")
      .send("+ idling\r\n");
}

// The clean end when the last subscriber leaves.
FakeServer& doneAndLogout(FakeServer& srv) {
  return srv.expect("DONE").send("A5 OK idle done\r\n").expect("A6 LOGOUT").send("* BYE\r\nA6 OK bye\r\n");
}

struct Harness {
  Harness() {
    imap.port = fake.port();
    imap.tlsServerName = "mail.example.test";
    imap.masterSecret = "secret";
    imap.deadlines.connect = imap.deadlines.login = imap.deadlines.command = 20s;
    opt.quiet = 50ms;
    opt.quietMax = 2s;
    sub = events.subscribe(io.get_executor(), [this](MailEvent e) -> awaitable<void> {
      published.push_back(std::move(e));
      co_return;
    });
  }

  SessionPtr session(bool master, std::string password = {}) {
    return std::make_shared<Session>(io.get_executor(), imap, kMailbox, master, std::move(password));
  }

  // Runs the test's coroutine (and everything it started) to the end.
  void run(std::function<awaitable<void>()> f) {
    std::exception_ptr failure;
    asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
  }

  // Waits (on the io_context) until cond holds or the limit passes.
  awaitable<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
    asio::steady_timer t(io);
    auto end = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() > end) co_return false;
      t.expires_after(5ms);
      co_await t.async_wait(nothrow);
    }
    co_return true;
  }

  // The next signal of a subscription, or false after the limit.
  awaitable<bool> signal(Watchers::Subscription& s, std::chrono::milliseconds limit = 10s) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(io, limit);
    auto v = co_await (s.next() || t.async_wait(nothrow));
    co_return v.index() == 0 && !std::get<0>(std::get<0>(v));
  }

  boost::asio::io_context io;
  FakeServer fake{io};
  ImapSettings imap;
  LiveOptions opt;
  MailEvents events;
  MailEvents::Subscription sub;
  std::vector<MailEvent> published;
};

bool pending(Watchers::Subscription& s) { return s.queue().try_receive([](boost::system::error_code) {}); }

TEST(Watchers, SubscribersShareOneConnectionAndABurstWakesEachOnce) {
  Harness h;
  masterLogin(h.fake);
  selectAndIdle(h.fake, 3, 4).send("* 4 EXISTS\r\n* 5 EXISTS\r\n* 1 FETCH (FLAGS (\\Seen))\r\n");
  doneAndLogout(h.fake).expectClose();
  h.fake.start();
  Watchers live(h.events, h.opt);
  h.run([&]() -> awaitable<void> {
    auto s1 = h.session(true), s2 = h.session(true);
    auto one = live.subscribe(kMailbox, s1, h.io.get_executor());
    auto two = live.subscribe(kMailbox, s2, h.io.get_executor());
    EXPECT_EQ(live.watching(), 1u);
    EXPECT_TRUE(co_await h.signal(one));
    EXPECT_TRUE(co_await h.signal(two));
    EXPECT_EQ(live.connections(), 1u);
    // The burst was one signal each; nothing else is pending.
    EXPECT_FALSE(pending(one));
    EXPECT_FALSE(pending(two));
    one.reset();
    EXPECT_EQ(live.watching(), 1u) << "one subscriber left";
    two.reset();
    EXPECT_EQ(live.watching(), 0u);
    EXPECT_TRUE(co_await h.until([&] { return h.fake.finished; }));
    EXPECT_TRUE(co_await h.until([&] { return live.connections() == 0; }));
  });
  EXPECT_TRUE(h.fake.mismatches.empty()) << testing::PrintToString(h.fake.mismatches);
  ASSERT_EQ(h.published.size(), 1u);
  EXPECT_EQ(h.published[0].kind, MailEvent::Kind::newMail);
  EXPECT_EQ(h.published[0].mailbox, kMailbox);
  EXPECT_EQ(h.published[0].folder, "INBOX");
  EXPECT_EQ(h.published[0].uidValidity, 7u);
}

TEST(Watchers, AnExpungeWakesButPublishesNoNewMail) {
  Harness h;
  masterLogin(h.fake);
  selectAndIdle(h.fake, 3, 4).send("* 2 EXPUNGE\r\n");
  doneAndLogout(h.fake);
  h.fake.start();
  Watchers live(h.events, h.opt);
  h.run([&]() -> awaitable<void> {
    auto s = h.session(true);
    auto one = live.subscribe(kMailbox, s, h.io.get_executor());
    EXPECT_TRUE(co_await h.signal(one));
    one.reset();
    EXPECT_TRUE(co_await h.until([&] { return h.fake.finished; }));
  });
  EXPECT_TRUE(h.fake.mismatches.empty()) << testing::PrintToString(h.fake.mismatches);
  EXPECT_TRUE(h.published.empty());
}

// Two failed attempts (1x and 2x the first delay), then a connection: the
// subscriber is told once, since mail may have come meanwhile. The server
// then ends the connection; after that success the delay starts again at 1x.
TEST(Watchers, BacksOffAnnouncesTheRecoveryAndResetsTheDelay) {
  Harness h;
  h.opt.firstRetry = 300ms;
  h.opt.maxRetry = 60s;
  h.fake.close().nextConnection().close().nextConnection();
  masterLogin(h.fake);
  selectAndIdle(h.fake, 3, 9).send("* BYE going away\r\n").close().nextConnection();
  masterLogin(h.fake);
  selectAndIdle(h.fake, 3, 9);
  doneAndLogout(h.fake);
  h.fake.start();
  Watchers live(h.events, h.opt);
  h.run([&]() -> awaitable<void> {
    auto s = h.session(true);
    auto t0 = Clock::now();
    auto one = live.subscribe(kMailbox, s, h.io.get_executor());
    EXPECT_TRUE(co_await h.signal(one));
    auto t1 = Clock::now();
    EXPECT_GE(t1 - t0, 900ms) << "waited 300 ms and 600 ms";
    EXPECT_TRUE(co_await h.signal(one)) << "told again after the server ended the connection";
    auto t2 = Clock::now();
    EXPECT_LT(t2 - t1, 1200ms) << "the delay started again at 300 ms, not 1200 ms";
    EXPECT_FALSE(pending(one));
    one.reset();
    EXPECT_TRUE(co_await h.until([&] { return h.fake.finished; }));
  });
  EXPECT_TRUE(h.fake.mismatches.empty()) << testing::PrintToString(h.fake.mismatches);
  EXPECT_TRUE(h.published.empty()) << "UIDNEXT did not move: no new mail";
}

// A password the server refuses is not tried again; the watcher waits for a
// subscriber with another session and logs in with that one.
TEST(Watchers, ARefusedSessionIsNotTriedAgain) {
  Harness h;
  h.opt.firstRetry = 20ms;
  h.fake.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n")
      .expect("A1 STARTTLS")
      .send("A1 OK go\r\n")
      .startTls()
      .expect("A2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\nA2 OK\r\n")
      .expect("A3 LOGIN a@example.test old-password")
      .send("A3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
      .nextConnection();
  masterLogin(h.fake);
  selectAndIdle(h.fake, 1, 2);
  doneAndLogout(h.fake);
  h.fake.start();
  Watchers live(h.events, h.opt);
  h.run([&]() -> awaitable<void> {
    auto stale = h.session(false, "old-password");
    auto one = live.subscribe(kMailbox, stale, h.io.get_executor());
    EXPECT_TRUE(co_await h.until([&] { return h.fake.received.size() == 3; }));
    // Many retry delays pass: a retry with the stale password would show as
    // a LOGIN where the script expects the master login.
    asio::steady_timer t(h.io, 400ms);
    co_await t.async_wait(nothrow);
    EXPECT_EQ(live.connections(), 0u);
    auto fresh = h.session(true);
    auto two = live.subscribe(kMailbox, fresh, h.io.get_executor());
    EXPECT_TRUE(co_await h.until([&] { return live.connections() == 1; }));
    one.reset();
    two.reset();
    EXPECT_TRUE(co_await h.until([&] { return h.fake.finished; }));
  });
  EXPECT_TRUE(h.fake.mismatches.empty()) << testing::PrintToString(h.fake.mismatches);
}

// The stream: "connected", pings while the IMAP server does not answer, and
// the end (and the watcher's, which was still connecting) as soon as the
// peer goes.
TEST(EventsRoute, PingsWhileTheServerDoesNotAnswerAndEndsWhenThePeerGoes) {
  Harness h;
  h.opt.ping = 20ms;
  // The scripted server is never started: connections wait for a greeting
  // that never comes, and the stop ends that wait.
  Watchers live(h.events, h.opt);
  http::Request r;
  http::ResponseRecorder w;
  bool ended = false;
  h.run([&]() -> awaitable<void> {
    auto s = h.session(true);
    asio::co_spawn(h.io, handleEvents(live, r, w, *s), [&](std::exception_ptr) { ended = true; });
    EXPECT_TRUE(co_await h.until([&] { return w.body.find(": ping\n\n: ping\n\n") != std::string::npos; }));
    EXPECT_FALSE(ended);
    w.hangUp();
    EXPECT_TRUE(co_await h.until([&] { return ended; }));
    EXPECT_EQ(live.watching(), 0u);
  });
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeader().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body.rfind(": connected\n\n: ping\n\n", 0), 0u) << w.body;
}

TEST(EventsRoute, NewMailIsAMailEvent) {
  Harness h;
  masterLogin(h.fake);
  selectAndIdle(h.fake, 3, 4).send("* 4 EXISTS\r\n");
  doneAndLogout(h.fake);
  h.fake.start();
  Watchers live(h.events, h.opt);
  http::Request r;
  http::ResponseRecorder w;
  bool ended = false;
  h.run([&]() -> awaitable<void> {
    auto s = h.session(true);
    asio::co_spawn(h.io, handleEvents(live, r, w, *s), [&](std::exception_ptr) { ended = true; });
    EXPECT_TRUE(co_await h.until([&] { return w.body.find("event: mail") != std::string::npos; }));
    w.hangUp();
    EXPECT_TRUE(co_await h.until([&] { return ended && h.fake.finished; }));
  });
  EXPECT_EQ(w.body, ": connected\n\nevent: mail\ndata: {}\n\n");
  EXPECT_TRUE(h.fake.mismatches.empty()) << testing::PrintToString(h.fake.mismatches);
}

}  // namespace
}  // namespace wm::webmail
