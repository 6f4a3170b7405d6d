// A send from a mailbox whose IMAP server lists neither a Drafts nor a Sent
// folder: the message still goes out through the real submission service,
// the answer is ok, and nothing is appended or deleted. The IMAP side is a
// scripted peer (the local Dovecot always creates both folders).

#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/webmail/app/app.hpp"
#include "internal/webmail/compose/send.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/session/session.hpp"
#include "platform/imap/fake_server_test.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = WM_SOURCE_DIR;
const std::string kMaster = "/var/lib/vexlo-test/etc/webmail-master.pass";
// delivered() looks for the recipient's Maildir under this directory, in domain/local/new and
// domain/local/cur.
const std::string kVmail = "/var/lib/vexlo-mail/vmail";

// Returns the command's exit code, or -1 when the shell did not exit normally.
int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Hex of two random values, cut to at most 10 characters, which makes the addresses of this run
// unique.
std::string token() {
  std::random_device rd;
  std::ostringstream out;
  out << std::hex << rd() << rd();
  return out.str().substr(0, 10);
}

// Collects an answer in memory.
class Recorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  // The first status wins, and later calls are ignored.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  awaitable<bool> write(std::string_view data) override {
    // A write before any writeHeader counts as 200, so status() shows what a client would have
    // received.
    if (status_ == 0) status_ = 200;
    body += data;
    co_return true;
  }
  awaitable<bool> flush() override { co_return true; }
  int status() const override { return status_; }
  awaitable<void> gone() override { co_return; }

  std::string body;

 private:
  http::Headers headers_;
  int status_ = 0;
};

struct Stack {
  Stack() {
    EXPECT_EQ(run(kSource + "/scripts/mailstack.sh start >/dev/null"), 0);
    std::string tmpl = (fs::temp_directory_path() / "wm-nofolders-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py root " + root +
                  " --master-file " + kMaster + " >/dev/null"),
              0);
  }
  // Deletes every user that addUser created, ignoring failures, then the root.
  ~Stack() {
    for (const auto& a : created)
      run("python3 " + kSource + "/scripts/mailfixture.py deluser " + root + " " + a +
          " >/dev/null 2>&1");
    fs::remove_all(root);
  }

  // A mailbox Dovecot knows for logins and delivery (see compose_send_test.py
  // for why adduser may need to run again).
  void addUser(const std::string& addr, const std::string& pw) {
    const std::string add =
        "python3 " + kSource + "/scripts/mailfixture.py adduser " + root + " " + addr + " " + pw +
        " >/dev/null";
    // ASSERT only leaves addUser itself, so the test checks HasFatalFailure afterwards.
    ASSERT_EQ(run(add), 0);
    created.push_back(addr);
    // Up to 30 tries about 1.1 s apart. Both the user lookup and a password check must succeed,
    // and adduser is run again before each retry.
    for (int i = 0; i < 30; ++i) {
      if (run("doveadm user " + addr + " >/dev/null 2>&1") == 0 &&
          run("doveadm auth test " + addr + " " + pw + " >/dev/null 2>&1") == 0)
        return;
      std::this_thread::sleep_for(1100ms);
      run(add);
    }
    FAIL() << "Dovecot does not know " << addr;
  }

  std::string root;
  std::vector<std::string> created;
};

bool delivered(const std::string& addr, const std::string& subject) {
  const std::string local = addr.substr(0, addr.find('@'));
  const std::string domain = addr.substr(addr.find('@') + 1);
  std::error_code ec;
  for (const char* sub : {"new", "cur"}) {
    // With the error_code form, a Maildir that does not exist yet gives no entries instead of
    // throwing, so the caller can keep polling.
    for (const auto& e : fs::directory_iterator(kVmail + "/" + domain + "/" + local + "/" + sub, ec)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(subject) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(SendWithoutFolders, SubmittedAndAnsweredOk) {
  Stack stack;
  const std::string t = token();
  const std::string sender = "nf-" + t + "@example.test", rcpt = "nfr-" + t + "@example.test";
  const std::string pw = "pw" + t;
  stack.addUser(sender, pw);
  stack.addUser(rcpt, "x" + t);
  // Stops the test if either addUser hit a fatal failure.
  if (HasFatalFailure()) return;

  // Discards log output for the rest of the test.
  log::setSinkForTest([](std::string_view) {});
  auto cfg = config::Load(stack.root);
  ASSERT_TRUE(cfg);
  auto srv = New(std::make_shared<const config::Config>(std::move(*cfg)));
  ASSERT_TRUE(srv);
  Server& s = *(*srv)->server;

  asio::io_context io;
  // The peer answers each expected command in order. A command that differs from the script is
  // recorded in mismatches.
  imap::testing::FakeServer imapPeer(io);
  // The folder list is asked for twice (draft removal, Sent copy); it names
  // neither folder, so the next command is the LOGOUT of closing the session.
  const std::string folders =
      "* LIST (\\HasNoChildren) \".\" INBOX\r\n* LIST (\\HasNoChildren \\Archive) \".\" Archive\r\n";
  // The greeting offers STARTTLS and disables LOGIN, so the client must upgrade to TLS before it
  // logs in. After the upgrade it asks for capabilities again.
  imapPeer.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n")
      .expect("A1 STARTTLS")
      .send("A1 OK Begin TLS negotiation now.\r\n")
      .startTls()
      .expect("A2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1 AUTH=PLAIN UIDPLUS\r\nA2 OK done\r\n")
      .expect("A3 LOGIN " + sender + " " + pw)
      .send("A3 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n")
      .expect("A4 LIST \"\" \"*\"")
      .send(folders + "A4 OK List completed.\r\n")
      .expect("A5 LIST \"\" \"*\"")
      .send(folders + "A5 OK List completed.\r\n")
      .expect("A6 LOGOUT")
      .send("* BYE Logging out\r\nA6 OK Logout completed.\r\n");
  imapPeer.start();
  // Only the IMAP side is redirected to the peer, so submission still goes through the real
  // service.
  s.imap.port = imapPeer.port();

  const std::string subject = "no folders " + t;
  http::Request req;
  req.method = "POST";
  req.path = "/api/send";
  // draftUID 42 asks for a draft to be removed. With no Drafts folder listed, neither a STORE nor
  // an EXPUNGE may reach the peer.
  req.body = R"({"to":[")" + rcpt + R"("],"subject":")" + subject + R"(","text":"hello","draftUID":42})";
  Recorder w;
  auto sess = std::make_shared<Session>(io.get_executor(), s.imap, sender, false, pw);
  auto task = [&]() -> awaitable<void> {
    co_await handleSend(s, req, w, *sess);
    // Closing the session produces the LOGOUT that ends the peer's script.
    co_await close(*sess);
  };
  asio::co_spawn(io, task, logUnhandled);
  // run_for puts a limit of 120 s on the exchange in case the peer or the submission hangs.
  io.run_for(120s);

  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_TRUE(imapPeer.mismatches.empty()) << ::testing::PrintToString(imapPeer.mismatches);
  bool arrived = false;
  // Up to 300 polls 300 ms apart, about 90 s, for the message to reach the recipient's Maildir.
  for (int i = 0; i < 300 && !arrived; ++i) {
    arrived = delivered(rcpt, subject);
    if (!arrived) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(arrived);
}

}  // namespace
}  // namespace wm::webmail
