// Push watchers against the local Dovecot, with mail delivered through
// Postfix and a push service on loopback: new mail gives a notification with
// the newest message's sender and subject; after an expunge, a new arrival
// that only brings the count back is still told.

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/push/push.hpp"
#include "internal/webmail/push/push_service_test.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/netguard/public_ip.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSource = WM_SOURCE_DIR;
const std::string kTestRoot = "/var/lib/vexlo-test";

// Every command's output is sent to /dev/null, so only the status is left. This is std::system's
// raw return value: 0 means the shell reported success, and any other value fails the checks that
// use it.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Reads the whole file and trims it, so a trailing newline in the file does not become part of the
// secret given to the IMAP settings.
std::string masterSecret() {
  std::ifstream in(kTestRoot + "/etc/webmail-master.pass");
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(wm::trim(ss.str()));
}

void deliver(const std::string& to, const std::string& from, const std::string& subject) {
  std::string py = "import smtplib\nwith smtplib.SMTP('127.0.0.1', 25, timeout=30) as s:\n"
                   "    s.sendmail('x@other.test', ['" + to + "'], 'From: " + from + "\\r\\nSubject: " + subject +
                   "\\r\\n\\r\\nhi\\r\\n')\n";
  // The recipient address is part of the file name, so deliveries to different mailboxes use
  // different script files.
  std::string file = "/tmp/push-" + to + ".py";
  std::ofstream(file) << py;
  // This is EXPECT, not ASSERT, so a failed delivery is recorded and the caller's polling loop
  // still runs until its limit.
  EXPECT_EQ(run("python3 " + file), 0);
  std::remove(file.c_str());
}

struct Fixture {
  Fixture() {
    EXPECT_EQ(run(kSource + "/scripts/mailstack.sh start"), 0);
    std::string tmpl = (fs::temp_directory_path() / "wm-pushwatch-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why tmpl.data() is passed
    // rather than a copy.
    root = ::mkdtemp(tmpl.data());
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py root " + root + " --master-file " + kTestRoot +
                  "/etc/webmail-master.pass"),
              0);
    // The first 10 hex digits of a hash of the process id and a clock tick. Repeated runs
    // therefore create a new mailbox each time instead of reusing one.
    address = "pushw-" + crypto::hexEncode(crypto::sha256(std::to_string(::getpid()) +
                                                          std::to_string(Clock::now().time_since_epoch().count())))
                             .substr(0, 10) +
              "@example.test";
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py adduser " + root + " " + address + " pw-Push-1"), 0);
    auto cfg = config::Load(root);
    EXPECT_TRUE(cfg);
    auto st = state::Open(root);
    EXPECT_TRUE(st);
    // Server is built from the config and state that were loaded from the root the fixture script
    // just filled, so it must come after those steps.
    srv = std::make_unique<Server>(std::make_shared<const config::Config>(std::move(*cfg)), *st);
    srv->imap.tlsServerName = "mail.vexlo.test";
    srv->imap.masterSecret = masterSecret();
    service = std::make_unique<PushService>(root);
  }
  // Deletes the mailbox user, then the temporary root. The deluser status is not checked, so
  // teardown always goes on to remove the directory.
  ~Fixture() {
    run("python3 " + kSource + "/scripts/mailfixture.py deluser " + root + " " + address);
    fs::remove_all(root);
  }

  PushOptions options() {
    PushOptions o;
    o.client.extraCAFile = service->certFile;
    o.client.dial = [](std::string network, std::string address) {
      auto loopbackToo = [](const asio::ip::address& a) {
        return net::isPublicIP(a) || a == asio::ip::make_address("127.0.0.1");
      };
      return net::detail::dialChecked(std::move(network), std::move(address), loopbackToo, 2000ms);
    };
    return o;
  }

  std::string root, address;
  std::unique_ptr<Server> srv;
  std::unique_ptr<PushService> service;
};

struct Notice {
  std::string title, body;
};

TEST(PushWatch, NewMailIsNotifiedAlsoAfterAnExpunge) {
  Fixture f;
  // The key pair and the 16-byte secret play the part of a subscribing device. Every push the
  // service receives is decrypted with them.
  auto device = webpush::generateKeyPair().value();
  const std::string secret(16, '\x05');
  std::vector<PushSub> subs = {{f.service->url("/device"),
                                {crypto::base64UrlEncode(device.publicKey), crypto::base64UrlEncode(secret)}}};
  // Writing push.json into this user's files is what makes the mailbox one that Push watches.
  ASSERT_TRUE(writeUserFile(f.srv->mail, f.address, "push.json", encodeSubs(subs)));
  // Each call decrypts every request the service has seen so far, so the list only grows. A push
  // that fails to decrypt is counted as a test failure and left out.
  auto notices = [&] {
    std::vector<Notice> out;
    for (const auto& r : f.service->seen()) {
      auto plain = webpush::decrypt(r.body, device, secret);
      EXPECT_TRUE(plain);
      if (!plain) continue;
      auto o = boost::json::parse(*plain).as_object();
      out.push_back({std::string(o.at("title").as_string()), std::string(o.at("body").as_string())});
    }
    return out;
  };

  // io runs on its own thread. The work guard keeps run() from returning while the watcher has
  // nothing pending.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  {
    // Push lives in an inner scope, so it is destroyed before the guard is dropped and the thread
    // is joined.
    Push push(*f.srv, webpush::generateKeyPair().value(), f.options());
    push.start(io.get_executor());  // the watcher of the mailbox with push.json
    EXPECT_EQ(push.watching(), 1u);
    // Until the watcher idles, deliveries are not seen: deliver until one is.
    bool heard = false;
    // Up to 10 warm-up deliveries, each followed by up to 5 s of polling every 50 ms. That is
    // about 50 s at most before the ASSERT fails.
    for (int i = 0; i < 10 && !heard; ++i) {
      deliver(f.address, "Warm Up <w@other.test>", "warm-up");
      for (auto end = Clock::now() + 5s; Clock::now() < end && !heard; std::this_thread::sleep_for(50ms))
        heard = !notices().empty();
    }
    ASSERT_TRUE(heard);
    // The notice naming a sender, or none after the limit.
    auto noticeFrom = [&](const std::string& title) -> std::optional<Notice> {
      for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms))
        for (const auto& n : notices())
          if (n.title == title) return n;
      return std::nullopt;
    };
    deliver(f.address, "Zed Sender <zed@other.test>", "the subject");
    auto zed = noticeFrom("Zed Sender");
    ASSERT_TRUE(zed);
    EXPECT_EQ(zed->body, "the subject");

    // Messages expunged, one delivered: the count does not rise above what
    // it was before the expunge, and the arrival is still told (the server
    // reports the expunge before the arrival).
    ASSERT_EQ(run("doveadm expunge -u " + f.address + " mailbox INBOX SUBJECT warm-up"), 0);
    // With the warm-up messages expunged, this arrival brings the count back to at most what it
    // was before. A watcher that only notified when the count rose above its last value would stay
    // silent here.
    deliver(f.address, "After Expunge <ae@other.test>", "second");
    auto after = noticeFrom("After Expunge");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "second");
  }
  // Dropping the guard and stopping io lets run() return. The thread must then be joined before io
  // goes out of scope.
  work.reset();
  io.stop();
  t.join();
}

}  // namespace
}  // namespace wm::webmail
