// The IMAP client against the real IMAP server of the local mail stack
// (scripts/mailstack.sh): both login forms, a non-ASCII folder name, body
// structures and partial sections of real multipart messages, search with
// non-ASCII text, APPENDUID, MOVE, IDLE woken by a delivery and a dropped
// connection. Each run works in a fresh mailbox of its own.

#include "platform/imap/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace wm::imap {
namespace {

// Scripts directory under the source tree named by WM_SOURCE_DIR at compile time; mailstack.sh and
// mailfixture.py are both run from here.
const std::string kScripts = WM_SOURCE_DIR "/scripts";
const std::string kTestRoot = "/var/lib/vexlo-test";
// options() passes this as ConnectOptions::tlsServerName for every connection.
const std::string kMailHost = "mail.vexlo.test";

// Reads the whole file as raw bytes, so binary mode keeps any CR LF. A file that can't be opened
// yields an empty string, which SetUpTestSuite treats as a missing master password.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns n lowercase hex digits. The results keep the mailbox address, password, folder names and
// subjects distinct between runs.
std::string randomHex(std::size_t n) {
  // Static, so the generator is seeded once per process and every call continues the same
  // sequence.
  static std::mt19937_64 rng(std::random_device{}());
  const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

bool imapUp() {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), 143}, ec);
  return !ec;
}

// Runs a coroutine body to completion on its own io_context.
void run(std::function<awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  // Set only after body returns normally. If the coroutine throws, or io.run() stops before the
  // body ends, the check below fails the test instead of letting it pass silently.
  bool done = false;
  auto task = [&]() -> awaitable<void> {
    co_await body(io);
    done = true;
  };
  // io.run() returns once the spawned coroutine and all work it started have finished.
  asio::co_spawn(io, task, logUnhandled);
  io.run();
  EXPECT_TRUE(done);
}

// A multipart/mixed message: alternative (plain QP + HTML base64), a PDF
// attachment and an attached message.
std::string multipartMessage(const std::string& subject) {
  // The subject appears in both Subject and Message-ID, so the header search for "mp-" matches
  // this message and not the plain one. The expected part numbers are: the alternative is 1, with
  // 1.1 and 1.2 inside; the PDF is 2; the attached message is 3, and its body is 3.1.
  return "From: =?UTF-8?Q?J=C3=B6rg?= <joerg@example.test>\r\n"
         "To: undisclosed-recipients:;\r\n"
         "Subject: " + subject + "\r\n"
         "Message-ID: <mp-" + subject + "@example.test>\r\n"
         "In-Reply-To: <parent@example.test>\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
         "\r\n"
         "--outer\r\n"
         "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
         "\r\n"
         "--alt\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, this is the plain part.\r\n"
         "--alt\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "PHA+SGVsbG88L3A+\r\n"
         "--alt--\r\n"
         "--outer\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "JVBERi0xLjQK\r\n"
         "--outer\r\n"
         "Content-Type: message/rfc822\r\n"
         "\r\n"
         "From: inner@example.test\r\n"
         "Subject: inner\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "inner body\r\n"
         "--outer--\r\n";
}

// One mailbox serves the whole suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, and every test logs into it through open().
class ImapIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The mail stack is started only when nothing listens on port 143, so a stack that is already
    // running is reused.
    if (!imapUp()) {
      ASSERT_EQ(std::system((kScripts + "/mailstack.sh start >/dev/null").c_str()), 0) << "mail stack did not start";
    }
    // The local part and password are random per run. TearDownTestSuite treats an empty address_
    // as a sign that setup never got this far.
    address_ = "imap-" + randomHex(10) + "@example.test";
    password_ = randomHex(16);
    std::string cmd = "python3 " + kScripts + "/mailfixture.py adduser " + kTestRoot + " " + address_ + " " + password_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not create the test mailbox";
    // This password is used by open(io, true). The next line strips a trailing CR or LF, because
    // the file may end with a newline.
    master_ = readAll(kTestRoot + "/etc/webmail-master.pass");
    while (!master_.empty() && (master_.back() == '\n' || master_.back() == '\r')) master_.pop_back();
    ASSERT_FALSE(master_.empty()) << "no master password";
  }

  static void TearDownTestSuite() {
    // When setup failed before choosing an address, there is no mailbox to delete.
    if (address_.empty()) return;
    std::string cmd = "python3 " + kScripts + "/mailfixture.py deluser " + kTestRoot + " " + address_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  static ConnectOptions options() {
    ConnectOptions o;
    o.tlsServerName = kMailHost;
    // Connecting, logging in and each single command all get the same 30 s deadline.
    o.deadlines.connect = o.deadlines.login = o.deadlines.command = std::chrono::seconds(30);
    return o;
  }

  // A connection logged in with the password (or as the master user).
  static awaitable<std::unique_ptr<Connection>> open(asio::io_context& io, bool master = false) {
    // On failure the error text is reported and nullptr returned. Each test therefore checks for
    // null and stops instead of dereferencing.
    auto c = co_await Connection::connect(io.get_executor(), options());
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return nullptr;
    // The master form calls authenticatePlain with the mailbox address, the user name "webmail"
    // and the master password. The other form is LOGIN with the mailbox's own password.
    auto l = master ? co_await (*c)->authenticatePlain(address_, "webmail", master_)
                    : co_await (*c)->login(address_, password_);
    EXPECT_TRUE(l) << (l ? "" : l.error().text);
    if (!l) co_return nullptr;
    // The connection is moved out of the result, so the caller owns it.
    co_return std::move(*c);
  }

  // Inline statics shared by every test in the suite, set once in SetUpTestSuite.
  static inline std::string address_, password_, master_;
};

TEST_F(ImapIntegration, BothLoginForms) {
  run([](asio::io_context& io) -> awaitable<void> {
    // The same checks run once per login form. SCOPED_TRACE labels which form a failure came from.
    for (bool master : {false, true}) {
      SCOPED_TRACE(master ? "master" : "password");
      auto c = co_await open(io, master);
      if (!c) co_return;
      EXPECT_TRUE(c->tls());
      EXPECT_TRUE(c->capabilities().has("IDLE"));  // re-read after login
      auto l = co_await c->list();
      EXPECT_TRUE(l);
      bool inbox = false;
      if (l) {
        // INBOX must appear in LIST under either login, which shows the master login reaches the
        // same mailbox.
        for (const auto& e : *l) inbox = inbox || e.name == "INBOX";
      }
      EXPECT_TRUE(inbox);
      // logout must succeed and leave the connection marked as ended.
      EXPECT_TRUE(co_await c->logout());
      EXPECT_TRUE(c->ended());
    }
  });
}

TEST_F(ImapIntegration, NonAsciiFolderRoundTrips) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    if (!c) co_return;
    // The name mixes non-ASCII UTF-8 with "&", the shift character of IMAP's modified UTF-7
    // mailbox encoding, so both must survive encoding and decoding. The string is split after the
    // \x9f escape because a hex escape would otherwise swallow the following "e". The random
    // suffix keeps runs apart.
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e & \xe6\x97\xa5\xe6\x9c\xac " + randomHex(4);
    // Appends two more UTF-8 bytes, so the rename target is also non-ASCII.
    const std::string renamed = name + " \xd0\x9f";
    EXPECT_TRUE(co_await c->create(name));
    // Compares decoded names, so a match proves that LIST came back as the same UTF-8 bytes that
    // were created.
    auto find = [&](const std::vector<ListEntry>& l, const std::string& n) {
      for (const auto& e : l) {
        if (e.name == n) return true;
      }
      return false;
    };
    auto l = co_await c->list();
    EXPECT_TRUE(l && find(*l, name));
    auto sel = co_await c->select(name);
    EXPECT_TRUE(sel);
    // A new folder selects with zero messages.
    if (sel) EXPECT_EQ(sel->exists, 0u);
    EXPECT_TRUE(co_await c->rename(name, renamed));
    l = co_await c->list();
    EXPECT_TRUE(l && find(*l, renamed) && !find(*l, name));
    // Creating a folder that already exists must fail. The server's wording, checked for "exist",
    // must be carried in the error text.
    auto again = co_await c->create(renamed);
    EXPECT_FALSE(again);
    if (!again) EXPECT_NE(again.error().text.find("exist"), std::string::npos) << again.error().text;
    EXPECT_TRUE(co_await c->deleteMailbox(renamed));
    // The server refuses to delete INBOX, and the client reports the refusal as errc::no.
    auto inbox = co_await c->deleteMailbox("INBOX");
    EXPECT_FALSE(inbox);
    if (!inbox) EXPECT_EQ(inbox.error().code, make_error_code(errc::no));
  });
}

TEST_F(ImapIntegration, StructuresPartialSectionsSearchAndFlags) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    if (!c) co_return;
    const std::string folder = "Structures" + randomHex(4);
    EXPECT_TRUE(co_await c->create(folder));
    const std::string msg = multipartMessage("mp-" + randomHex(6));
    // The keyword is set at APPEND time. The APPENDUID answer fills uid and uidValidity, and both
    // must be nonzero.
    auto a = co_await c->append(folder, msg, {"Lbl0123456789"});
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_GT(a->uid, 0u);
    EXPECT_GT(a->uidValidity, 0u);
    // A second, plain message gives the folder two messages, so each search must tell the two
    // apart.
    auto other = co_await c->append(folder, "Subject: plain\r\n\r\nnothing to see\r\n", {});
    EXPECT_TRUE(other);

    auto sel = co_await c->select(folder);
    EXPECT_TRUE(sel);
    if (!sel) co_return;
    EXPECT_EQ(sel->exists, 2u);
    // The UIDVALIDITY from APPENDUID must equal the one SELECT reports.
    EXPECT_EQ(sel->uidValidity, a->uidValidity);

    FetchItems items;
    items.flags = items.envelope = items.internalDate = items.bodyStructure = true;
    // Partial fetches of part 1 (bytes 0 to 2048) and part 1.1 (bytes 0 to 20), plus chosen header
    // fields. The 20 bytes of 1.1 are exactly "Gr=C3=BC=C3=9Fe aus ": 2 letters, three 3-byte
    // escapes (11), "e" (12), a space (13), "aus" (16)… that is 2+9+1+1+3+1 = 20.
    items.sections = {FetchSection::partial("1", 0, 2048), FetchSection::partial("1.1", 0, 20),
                      FetchSection::headerFields({"References", "List-Id", "List-Unsubscribe", "Precedence",
                                                  "Auto-Submitted"})};
    // One UID is asked for, so exactly one FetchedMessage is expected.
    auto f = co_await c->uidFetch({a->uid}, items);
    EXPECT_TRUE(f) << (f ? "" : f.error().text);
    if (!f || f->size() != 1) co_return;
    const FetchedMessage& m = (*f)[0];
    // The encoded-word display name in From must arrive decoded into UTF-8 bytes.
    EXPECT_EQ(m.envelope->from[0].name, "J\xc3\xb6rg");
    // "undisclosed-recipients:;" is an empty group, so the first To entry is a group-start marker
    // rather than a mailbox.
    EXPECT_EQ(m.envelope->to[0].kind, AddressKind::groupStart);
    EXPECT_EQ(m.envelope->inReplyTo, "<parent@example.test>");
    EXPECT_EQ(m.internalDate.has_value(), true);
    const BodyPart& root = *m.body;
    EXPECT_EQ(root.subtype, "mixed");
    // The multipart/mixed root has three children: the alternative, the PDF and the attached
    // message.
    EXPECT_EQ(root.parts.size(), 3u);
    if (root.parts.size() != 3) co_return;
    EXPECT_EQ(root.parts[0].partNumber, "1");
    EXPECT_EQ(root.parts[0].parts[0].partNumber, "1.1");
    EXPECT_EQ(root.parts[0].parts[0].param("charset"), "utf-8");
    EXPECT_EQ(root.parts[0].parts[1].partNumber, "1.2");
    EXPECT_EQ(root.parts[1].dispositionParam("filename"), "report.pdf");
    EXPECT_EQ(root.parts[2].type, "message");
    EXPECT_TRUE(root.parts[2].message);
    if (!root.parts[2].message) co_return;
    // The attached message's own body is numbered under its part, as 3.1.
    EXPECT_EQ(root.parts[2].message->partNumber, "3.1");
    // On a message/rfc822 part, envelope describes the headers of the inner message.
    EXPECT_EQ(root.parts[2].envelope->subject, "inner");
    const FetchedSection* s11 = m.section("1.1");
    // Partial section data comes back still quoted-printable, not decoded. origin is the start
    // offset 0 that was asked for.
    EXPECT_TRUE(s11 && s11->data == "Gr=C3=BC=C3=9Fe aus " && s11->origin == 0u);
    const FetchedSection* s1 = m.section("1");
    // Part 1 is the multipart/alternative, so its text contains the inner "--alt" boundaries.
    EXPECT_TRUE(s1 && s1->data.find("--alt") != std::string::npos);
    EXPECT_TRUE(m.flags && std::find(m.flags->begin(), m.flags->end(), "Lbl0123456789") != m.flags->end());
    // The keyword from APPEND is present, and fetching the sections did not set \Seen.
    EXPECT_TRUE(m.flags && std::find(m.flags->begin(), m.flags->end(), "\\Seen") == m.flags->end());

    FetchItems whole;
    whole.flags = true;
    // FetchSection::whole() is the empty section name, so section("") finds it. The full text must
    // be byte-identical to what was appended.
    whole.sections = {FetchSection::whole()};
    auto w = co_await c->uidFetch({a->uid}, whole);
    EXPECT_TRUE(w && w->size() == 1 && (*w)[0].section("")->data == msg);
    if (w && w->size() == 1) {
      const auto& fl = *(*w)[0].flags;
      EXPECT_TRUE(std::find(fl.begin(), fl.end(), "\\Seen") == fl.end());  // PEEK
    }

    // TEXT search for a non-ASCII word that the body holds only in quoted-printable form. The
    // server must match it after decoding, and only the multipart message contains it.
    auto text = co_await c->uidSearch(SearchKey::text("K\xc3\xb6ln"));
    EXPECT_TRUE(text);
    if (text) EXPECT_EQ(*text, std::vector<std::uint32_t>{a->uid});
    // OR of a Message-ID substring and the keyword. Only the multipart message has either, so
    // exactly its UID comes back.
    auto hdr = co_await c->uidSearch(SearchKey::or_(SearchKey::header("Message-ID", "mp-"),
                                                    SearchKey::keyword("Lbl0123456789")));
    EXPECT_TRUE(hdr && *hdr == std::vector<std::uint32_t>{a->uid});
    auto all = co_await c->uidSearch(SearchKey::all());
    // ALL matches both appended messages.
    EXPECT_TRUE(all && all->size() == 2);

    // The FETCH answers to STORE report the full flag list. That list has at least the keyword
    // plus the two added flags, hence the check for at least 3.
    auto st = co_await c->uidStore({a->uid}, StoreMode::add, {"\\Seen", "$MDNSent"});
    EXPECT_TRUE(st && st->size() == 1 && (*st)[0].flags && (*st)[0].flags->size() >= 3);
    // The trailing true makes uidStore return no per-message flags, so the result is empty. The
    // search that follows shows the removal still took effect.
    auto rm = co_await c->uidStore({a->uid}, StoreMode::remove, {"Lbl0123456789"}, true);
    EXPECT_TRUE(rm && rm->empty());
    auto kw = co_await c->uidSearch(SearchKey::keyword("Lbl0123456789"));
    EXPECT_TRUE(kw && kw->empty());

    // Message-list page of a 10,000-message folder is benchmarked elsewhere;
    // here the same items for a page that includes a vanished UID.
    auto page = co_await c->uidFetch({a->uid, a->uid + 100}, items);
    // The second UID lies 100 past the real one and names no message. The fetch still succeeds and
    // returns only the existing one.
    EXPECT_TRUE(page && page->size() == 1);
    EXPECT_TRUE(co_await c->deleteMailbox(folder));
  });
}

TEST_F(ImapIntegration, MoveReportsCopyUidAndMissingTarget) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    if (!c) co_return;
    // This test needs the server to advertise MOVE.
    EXPECT_TRUE(c->capabilities().has("MOVE"));
    const std::string src = "MoveSrc" + randomHex(4);
    const std::string dst = "MoveDst" + randomHex(4);
    EXPECT_TRUE(co_await c->create(src));
    EXPECT_TRUE(co_await c->create(dst));
    auto a = co_await c->append(src, "Subject: move me\r\n\r\nbody\r\n", {});
    auto b = co_await c->append(src, "Subject: stay\r\n\r\nbody\r\n", {});
    // a is moved to dst; b stays in src and is deleted later.
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto sel = co_await c->select(src);
    EXPECT_TRUE(sel && sel->exists == 2);
    // The outer result is success. The inner optional holds the COPYUID data, whose source must
    // list exactly the moved UID.
    auto mv = co_await c->uidMove({a->uid}, dst);
    EXPECT_TRUE(mv) << (mv ? "" : mv.error().text);
    if (mv) {
      EXPECT_TRUE(mv->has_value());
      if (mv->has_value()) EXPECT_EQ((*mv)->source, std::vector<std::uint32_t>{a->uid});
    }
    EXPECT_EQ(c->selected()->exists, 1u);  // the EXPUNGE that came with MOVE
    auto missing = co_await c->uidMove({b->uid}, "NoSuchFolder" + randomHex(4));
    EXPECT_FALSE(missing);
    // Moving into a folder that does not exist fails, and the server's TRYCREATE code must appear
    // in the error text.
    if (!missing) EXPECT_NE(missing.error().text.find("TRYCREATE"), std::string::npos) << missing.error().text;
    auto status = co_await c->status(dst);
    // STATUS on the target counts the one moved message.
    EXPECT_TRUE(status && status->messages == 1u);
    // Deleting for good: flag and plain EXPUNGE.
    EXPECT_TRUE(co_await c->uidStore({b->uid}, StoreMode::add, {"\\Deleted"}, true));
    // EXPUNGE removes b, which was flagged \Deleted, and the client's selected state drops to zero
    // messages.
    EXPECT_TRUE(co_await c->expunge());
    EXPECT_EQ(c->selected()->exists, 0u);
    auto again = co_await c->ensureSelected(src);
    // ensureSelected on the folder that is already selected must still report its state, with zero
    // messages.
    EXPECT_TRUE(again && again->exists == 0u);
    // Dovecot ends a session whose selected mailbox is deleted: leave it first.
    EXPECT_TRUE(co_await c->select("INBOX"));
    auto d1 = co_await c->deleteMailbox(src);
    EXPECT_TRUE(d1) << (d1 ? "" : d1.error().text);
    auto d2 = co_await c->deleteMailbox(dst);
    EXPECT_TRUE(d2) << (d2 ? "" : d2.error().text);
  });
}

TEST_F(ImapIntegration, IdleIsWokenByADelivery) {
  // Declared outside run() so the thread can be joined after the io_context has stopped, whichever
  // way the coroutine ended.
  std::thread deliver;
  run([&deliver](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    if (!c) co_return;
    auto sel = co_await c->select("INBOX");
    EXPECT_TRUE(sel);
    if (!sel) co_return;
    // The count before IDLE; the delivery must raise it above this.
    const std::uint32_t before = sel->exists;
    std::uint32_t seen = 0;
    // Raw pointer captured by the handler and the stopper; c keeps ownership.
    Connection* conn = c.get();
    // The first handler slot is given a message count; the test expects it above the count from
    // before. The handler records the count and calls stopIdle, which ends the idle() call below.
    // The other three slots stay empty.
    conn->setUnsolicitedHandler({[&seen, conn](std::uint32_t n) {
                                   seen = n;
                                   conn->stopIdle();
                                 },
                                 {}, {}, {}});
    const std::string token = "idle-" + randomHex(8);
    // Delivers over SMTP on port 25 from another thread after 300 ms, which gives the coroutine
    // time to enter IDLE. The random subject lets the search below find exactly this message.
    deliver = std::thread([token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string cmd = "python3 -c \"import smtplib; smtplib.SMTP('127.0.0.1', 25).sendmail('x@other.test', ['" +
                        address_ + "'], 'Subject: " + token + "\\r\\n\\r\\nwake up\\r\\n')\"";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    });
    // If no delivery wakes IDLE within 30 s, the stopper ends it, so the test fails rather than
    // hangs.
    asio::steady_timer guard(io, std::chrono::seconds(30));
    auto stopper = [&guard, conn]() -> awaitable<void> {
      auto [ec] = co_await guard.async_wait(nothrow);
      // A cancelled wait completes with an error code, so stopIdle runs only when the full 30 s
      // passed.
      if (!ec) conn->stopIdle();
    };
    asio::co_spawn(io, stopper, logUnhandled);
    auto r = co_await c->idle();
    // Cancelling lets the stopper coroutine finish, so io.run() in run() can return.
    guard.cancel();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    EXPECT_GT(seen, before);
    // The count the handler saw must also be the count in the selected-mailbox state.
    EXPECT_EQ(c->selected()->exists, seen);
    auto found = co_await c->uidSearch(SearchKey::subject(token));
    EXPECT_TRUE(found && found->size() == 1);
  });
  // The delivery thread may still be inside its system() call, so it is joined here.
  if (deliver.joinable()) deliver.join();
}

TEST_F(ImapIntegration, DroppedConnectionIsDetected) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    if (!c) co_return;
    EXPECT_TRUE(co_await c->select("INBOX"));
    // doveadm kick ends the user's sessions from the server side.
    std::string cmd = "doveadm kick " + address_ + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto r = co_await c->noop();
    // The next command finds the connection gone and fails.
    EXPECT_FALSE(r);
    EXPECT_TRUE(c->ended());
    // endReason records the cause as errc::disconnected.
    EXPECT_EQ(c->endReason().code, make_error_code(errc::disconnected)) << c->endReason().text;
    auto again = co_await c->noop();
    // A command after the end must fail too.
    EXPECT_FALSE(again);
  });
}

// Last: the server slows down further logins from an address after a failure.
TEST_F(ImapIntegration, WrongPasswordGivesServerText) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), options());
    if (!c) co_return;
    // The wrong password is the real one with a prefix.
    auto bad = co_await (*c)->login(address_, "wrong-" + password_);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().code, make_error_code(errc::auth_failed));
      EXPECT_NE(bad.error().text.find("AUTHENTICATIONFAILED"), std::string::npos) << bad.error().text;
      // The sent password contains password_, so this check also keeps the sent string out of the
      // error text.
      EXPECT_EQ(bad.error().text.find(password_), std::string::npos);
    }
  });
}

}  // namespace
}  // namespace wm::imap
