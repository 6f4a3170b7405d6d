// Mailbox watchers against the local Dovecot, with mail delivered through
// Postfix: a burst of deliveries is one signal after the debounce, and a
// watcher whose connection the server dropped comes back after its delay
// and tells its subscribers about mail that arrived meanwhile.

#include "internal/base/text.hpp"
#include "internal/webmail/live/live.hpp"
#include "platform/crypto/crypto.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace wm::webmail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSource = WM_SOURCE_DIR;
const std::string kRoot = "/var/lib/vexlo-test";
// Password given to adduser for every mailbox here. The watchers' ImapSettings carries the master
// secret instead.
const std::string kPassword = "Watch-pa55word";

// Output is discarded and system()'s raw status returned, so 0 means success.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Captures a command's standard output through popen; the result is empty when popen fails.
std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The master password file with surrounding whitespace trimmed.
std::string masterSecret() {
  std::ifstream in(kRoot + "/etc/webmail-master.pass");
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(wm::trim(ss.str()));
}

// Test mailbox tied to scope. The constructor makes sure the mail stack runs and adds a fresh
// user; the destructor deletes that user.
struct Mailbox {
  Mailbox() {
    EXPECT_EQ(run(kSource + "/scripts/mailstack.sh start"), 0);
    // The local part is the first 10 hex digits of a SHA-256 over the pid and the clock, so
    // parallel processes and successive tests get different addresses.
    address = "watch-" +
              crypto::hexEncode(crypto::sha256(std::to_string(::getpid()) +
                                               std::to_string(Clock::now().time_since_epoch().count())))
                  .substr(0, 10) +
              "@example.test";
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py adduser " + kRoot + " " + address + " " +
                  kPassword),
              0);
  }
  ~Mailbox() { run("python3 " + kSource + "/scripts/mailfixture.py deluser " + kRoot + " " + address); }

  // n messages through Postfix in one SMTP session, as a burst.
  void deliver(int n) const {
    std::string py =
        "import smtplib\n"
        "with smtplib.SMTP('127.0.0.1', 25, timeout=30) as s:\n"
        "    for i in range(" + std::to_string(n) + "):\n"
        "        s.sendmail('burst@other.test', ['" + address + "'],\n"
        "                   'From: burst@other.test\\r\\nSubject: burst %d\\r\\n\\r\\nhi\\r\\n' % i)\n";
    // The script goes to a file named after the address, which avoids shell-quoting the Python
    // source. The file is removed after it runs.
    std::ofstream("/tmp/" + address + ".py") << py;
    EXPECT_EQ(run("python3 /tmp/" + address + ".py"), 0);
    std::remove(("/tmp/" + address + ".py").c_str());
  }

  int inboxCount() const {
    std::string out = output("doveadm -f flow mailbox status -u " + address + " messages INBOX 2>/dev/null");
    auto pos = out.find("messages=");
    // Parses "messages=N" from doveadm's output: for "messages=12", atoi reads 12 from 9
    // characters past the match. Returns -1 when the field is missing.
    return pos == std::string::npos ? -1 : std::atoi(out.c_str() + pos + 9);
  }

  std::string address;
};

// One io_context, the IMAP settings and the event bus. Every event published on the bus is
// appended to published.
struct Harness {
  Harness() {
    imap.tlsServerName = "mail.vexlo.test";
    imap.masterSecret = masterSecret();
    sub = events.subscribe(io.get_executor(), [this](MailEvent e) -> awaitable<void> {
      published.push_back(std::move(e));
      co_return;
    });
  }

  // Runs f to completion, then calls restart() so a later run on the same io_context works. An
  // exception from f is rethrown on the test thread.
  void run(std::function<awaitable<void>()> f) {
    std::exception_ptr failure;
    asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
  }

  // Polls cond every 20 ms without blocking the io thread; returns false once the limit has
  // passed.
  awaitable<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit) {
    asio::steady_timer t(io);
    auto end = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() > end) co_return false;
      t.expires_after(20ms);
      co_await t.async_wait(nothrow);
    }
    co_return true;
  }

  // The next signal, or false after the limit.
  awaitable<bool> signal(Watchers::Subscription& s, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(io, limit);
    // Races the subscription's next signal against a timer. The result is true only when the
    // signal won (index 0) and its first value tests false.
    auto v = co_await (s.next() || t.async_wait(nothrow));
    co_return v.index() == 0 && !std::get<0>(std::get<0>(v));
  }

  // Blocking work (deliveries, doveadm) off the io thread, awaited.
  awaitable<void> offThread(std::function<void()> f) {
    // A one-slot LiveSignal lets the worker thread wake the waiting coroutine. The shared_ptr
    // keeps it alive for the detached thread.
    auto done = std::make_shared<LiveSignal>(io, 1);
    std::thread([f, done] {
      f();
      done->try_send(boost::system::error_code{});
    }).detach();
    co_await done->async_receive(nothrow);
  }

  boost::asio::io_context io;
  ImapSettings imap;
  MailEvents events;
  // Held for the Harness's lifetime so the recording handler stays subscribed.
  MailEvents::Subscription sub;
  std::vector<MailEvent> published;
};

// Until the watcher idles, mail is not heard: deliver until one is.
awaitable<bool> untilWatching(Harness& h, const Mailbox& mb, Watchers::Subscription& s) {
  // Up to 10 single deliveries, waiting 5 s for a signal after each.
  for (int i = 0; i < 10; ++i) {
    co_await h.offThread([&] { mb.deliver(1); });
    if (co_await h.signal(s, 5s)) co_return true;
  }
  co_return false;
}

TEST(LiveWatch, ABurstOfDeliveriesIsOneSignal) {
  Mailbox mb;
  Harness h;
  LiveOptions opt;
  opt.quiet = 2s;  // longer than Postfix takes between the burst's deliveries
  opt.quietMax = 20s;
  Watchers live(h.events, opt);
  h.run([&]() -> awaitable<void> {
    auto s = std::make_shared<Session>(h.io.get_executor(), h.imap, mb.address, true);
    auto sub = live.subscribe(mb.address, s, h.io.get_executor());
    EXPECT_TRUE(co_await untilWatching(h, mb, sub));
    // Counted after the warm-up deliveries, so the burst is measured on its own.
    const int before = mb.inboxCount();
    h.published.clear();
    co_await h.offThread([&] { mb.deliver(10); });
    EXPECT_TRUE(co_await h.signal(sub, 30s));
    EXPECT_TRUE(co_await h.until([&] { return mb.inboxCount() == before + 10; }, 30s));
    // All ten are in INBOX; nothing more comes after another quiet period.
    EXPECT_FALSE(co_await h.signal(sub, 3s)) << "one signal for the whole burst";
    EXPECT_EQ(h.published.size(), 1u);
    // Dropping the last subscription must let the watcher close its IMAP connection.
    sub.reset();
    EXPECT_TRUE(co_await h.until([&] { return live.connections() == 0; }, 10s));
  });
}

TEST(LiveWatch, AfterTheServerDroppedTheConnectionMailOfTheGapIsAnnounced) {
  Mailbox mb;
  Harness h;
  LiveOptions opt;
  // This reconnect delay is the window in which the test delivers mail.
  opt.firstRetry = 5s;
  Watchers live(h.events, opt);
  h.run([&]() -> awaitable<void> {
    auto s = std::make_shared<Session>(h.io.get_executor(), h.imap, mb.address, true);
    auto sub = live.subscribe(mb.address, s, h.io.get_executor());
    EXPECT_TRUE(co_await untilWatching(h, mb, sub));
    // No leftover signal from warm-up may be pending.
    EXPECT_FALSE(co_await h.signal(sub, 1s));
    h.published.clear();
    const int before = mb.inboxCount();
    // The server drops the IDLE connection; mail arrives before the watcher
    // is back (its delay is 5 s).
    co_await h.offThread([&] { EXPECT_EQ(run("doveadm kick " + mb.address), 0); });
    // Zero connections means the watcher saw the drop and is waiting out its delay.
    EXPECT_TRUE(co_await h.until([&] { return live.connections() == 0; }, 10s));
    co_await h.offThread([&] { mb.deliver(1); });
    EXPECT_TRUE(co_await h.until([&] { return mb.inboxCount() == before + 1; }, 30s));
    EXPECT_EQ(live.connections(), 0u) << "still waiting out the delay";
    EXPECT_TRUE(co_await h.signal(sub, 30s)) << "told after the recovery";
    // After recovery the watcher holds one connection again.
    EXPECT_EQ(live.connections(), 1u);
    EXPECT_TRUE(co_await h.until([&] { return !h.published.empty(); }, 5s));
    EXPECT_EQ(h.published.size(), 1u);
    if (!h.published.empty()) {
      EXPECT_EQ(h.published[0].kind, MailEvent::Kind::newMail);
      EXPECT_EQ(h.published[0].mailbox, mb.address);
    }
    // And it idles again: the next mail is heard.
    co_await h.offThread([&] { mb.deliver(1); });
    EXPECT_TRUE(co_await h.signal(sub, 30s));
    sub.reset();
    EXPECT_TRUE(co_await h.until([&] { return live.connections() == 0; }, 10s));
  });
}

}  // namespace
}  // namespace wm::webmail
