// The SMTP client against the real submission service of the local mail stack
// (scripts/mailstack.sh): password and master logins with delivery checked in
// the maildir, a wrong password and a refused recipient.

#include "platform/smtp/smtp.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace wm::smtp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScripts = WM_SOURCE_DIR "/scripts";
const std::string kTestRoot = "/var/lib/vexlo-test";
const std::string kMaildirs = "/var/lib/vexlo-mail/vmail";
const std::string kMailHost = "mail.vexlo.test";

// An unreadable or missing file yields an empty string rather than an error, so callers check for
// emptiness, as the master password check does.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns n lowercase hex digits from one generator seeded once per process. rng() % 16 has no
// bias because 2^64 is a multiple of 16.
std::string randomHex(size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// Runs sendMail to completion on a private io_context, since io.run() returns only when the
// coroutine ends. If the coroutine never assigns out, for example when it exits through
// logUnhandled, the result is a "client did not finish" error.
Result<void> send(SendParams p) {
  asio::io_context io;
  std::optional<Result<void>> out;
  auto task = [&out, &p]() -> awaitable<void> { out = co_await sendMail(std::move(p)); };
  asio::co_spawn(io, task, logUnhandled);
  io.run();
  if (!out) return makeError("client did not finish");
  return *out;
}

// Waits up to 20 s for a delivered message containing token in the
// mailbox's new/ directory; returns its content, or "" when none came.
std::string waitForDelivery(const std::string& address, const std::string& token) {
  auto at = address.find('@');
  // The address is split at '@' into the domain directory and then the local-part directory.
  fs::path dir = fs::path(kMaildirs) / address.substr(at + 1) / address.substr(0, at) / "new";
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    // The error_code overload keeps a not-yet-created new/ directory from throwing; the loop
    // simply sees no entries and polls again, every 100 ms for about 200 rounds.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string body = readAll(e.path().string());
      if (body.find(token) != std::string::npos) return body;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Only a TCP connect to port 587 is tried, with no SMTP exchange, so any listener there counts as
// up.
bool submissionUp() {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), 587}, ec);
  return !ec;
}

class SmtpSubmission : public testing::Test {
 protected:
  // The stack is started only when the port is closed. A random mailbox name per run gives an
  // empty maildir, so old messages cannot match. A failed ASSERT here leaves only this function.
  static void SetUpTestSuite() {
    if (!submissionUp()) {
      ASSERT_EQ(std::system((kScripts + "/mailstack.sh start >/dev/null").c_str()), 0) << "mail stack did not start";
    }
    address_ = "smtp-" + randomHex(10) + "@example.test";
    password_ = randomHex(16);
    std::string cmd = "python3 " + kScripts + "/mailfixture.py adduser " + kTestRoot + " " + address_ + " " + password_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not create the test mailbox";
    master_ = readAll(kTestRoot + "/etc/webmail-master.pass");
    while (!master_.empty() && (master_.back() == '\n' || master_.back() == '\r')) master_.pop_back();
    ASSERT_FALSE(master_.empty()) << "no master password";
  }

  static void TearDownTestSuite() {
    // An empty address_ means setup stopped before adduser ran, so there is no mailbox to delete.
    if (address_.empty()) return;
    std::string cmd = "python3 " + kScripts + "/mailfixture.py deluser " + kTestRoot + " " + address_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // The body is copied into the suite-wide body_ and p.data is set from it, so each call replaces
  // body_ for any earlier params result.
  static SendParams params(const std::string& body) {
    SendParams p;
    p.host = "127.0.0.1";
    p.port = 587;
    p.tlsServerName = kMailHost;
    p.ehloName = "webmail.vexlo.test";
    p.user = address_;
    p.password = password_;
    p.from = address_;
    p.recipients = {address_};
    body_ = body;
    p.data = body_;
    return p;
  }

  // The body mixes bare LFs, a line starting with '.' and a line holding only '.'. Unless the
  // client dot-stuffs it, that last line would end DATA early. The body also carries non-ASCII
  // UTF-8 bytes under an 8bit transfer encoding.
  static std::string message(const std::string& token) {
    return "From: <" + address_ + ">\r\nTo: <" + address_ + ">\r\nSubject: " + token +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\nFirst line \xc3\xa9t\xc3\xa9\n.hidden line\n.\nlast";
  }

  static inline std::string address_, password_, master_, body_;
};

TEST_F(SmtpSubmission, PasswordAndMasterLoginsDeliver) {
  struct Row {
    const char* name;
    bool master;
  } rows[] = {{"password login", false}, {"master login", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh token per row lets waitForDelivery tell the two deliveries apart.
    std::string token = "smtp-test-" + randomHex(12);
    SendParams p = params(message(token));
    // A master login authenticates as "webmail" with the master password and names the mailbox as
    // authzid; it must deliver just like the password login.
    if (row.master) {
      p.authzid = address_;
      p.user = "webmail";
      p.password = master_;
    }
    auto r = send(std::move(p));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    std::string delivered = waitForDelivery(address_, token);
    ASSERT_FALSE(delivered.empty()) << "message not delivered";
    // Dot-stuffing was undone by the server and bare LFs became line ends.
    EXPECT_NE(delivered.find("\nFirst line \xc3\xa9t\xc3\xa9\n.hidden line\n.\nlast"), std::string::npos)
        << delivered;
  }
}

TEST_F(SmtpSubmission, WrongPasswordIsAnAuthErrorWithServerReply) {
  SendParams p = params(message("never-" + randomHex(8)));
  p.password = "wrong-" + randomHex(8);
  const std::string wrong = p.password;
  auto r = send(std::move(p));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, make_error_code(errc::auth)) << r.error().text;
  // rfind(prefix, 0) == 0 tests that the text starts with the 535 reply.
  EXPECT_EQ(r.error().text.rfind("authentication failed: 535 ", 0), 0u) << r.error().text;
  // The error text must not echo the submitted password.
  EXPECT_EQ(r.error().text.find(wrong), std::string::npos);
}

// A recipient the server refuses at RCPT time: an address literal of this
// host, which Postfix looks up in its (empty) local recipient table.
TEST_F(SmtpSubmission, RefusedRecipientCarriesServerReply) {
  SendParams p = params(message("never-" + randomHex(8)));
  const std::string refused = "nobody-" + randomHex(6) + "@[127.0.0.1]";
  // The refused address sits between two good copies, and the whole send is expected to fail,
  // naming that recipient with the server's 550 5.1.1 reply.
  p.recipients = {address_, refused, address_};
  auto r = send(std::move(p));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, make_error_code(errc::refused)) << r.error().text;
  EXPECT_EQ(r.error().text.rfind("recipient <" + refused + "> refused: 550 5.1.1 <" + refused + ">: ", 0), 0u)
      << r.error().text;
}

// Outside domains: refused only if the stack is set up to refuse them; the
// test stack accepts and discards them, and then this case is skipped.
TEST_F(SmtpSubmission, OutsideDomainRecipient) {
  SendParams p = params(message("outside-" + randomHex(8)));
  // The .invalid top-level domain never resolves, so the address is certainly outside the stack's
  // domains.
  p.recipients = {"someone@outside-" + randomHex(6) + ".invalid"};
  auto r = send(std::move(p));
  if (r.has_value()) GTEST_SKIP() << "the submission service accepts outside domains (the stack discards them)";
  EXPECT_EQ(r.error().code, make_error_code(errc::refused)) << r.error().text;
  EXPECT_NE(r.error().text.find(" refused: 5"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace wm::smtp
