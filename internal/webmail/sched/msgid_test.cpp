/*
 * Tests the Message-ID helpers in two ways. Pure checks cover parsing the id out of a built
 * message, stripping brackets, and filtering fetched envelopes by exact id. findByMessageID runs
 * against a scripted fake IMAP server that fails on any command differing from the expected
 * sequence, so the test also pins the exact SEARCH and FETCH it sends.
 */
#include "internal/webmail/sched/msgid.hpp"

#include "platform/imap/fake_server_test.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

TEST(SchedMessageID, FromBuiltMessage) {
  struct Case {
    const char* message;
    std::optional<std::string> want;
  };
  // The cases cover a header name in any case, white space and a trailing comment after the colon,
  // a bracketless line followed by a valid one, an id in the body, a prefixed header name, an
  // empty id, an unclosed bracket, a second "<" inside, and a CR inside the id.
  const Case cases[] = {
      {"From: a@b\r\nMessage-Id: <k1@host>\r\nSubject: x\r\n\r\nbody\r\n", "k1@host"},
      {"message-ID:<k2@host>\r\n\r\n", "k2@host"},
      {"MESSAGE-ID: \t <k3@host> (comment)\n\n", "k3@host"},
      {"Subject: x\r\nMessage-Id: no-brackets@host\r\nMessage-Id: <second@host>\r\n\r\n", "second@host"},
      // only the header section counts
      {"Subject: x\r\n\r\nMessage-Id: <in-body@host>\r\n", std::nullopt},
      {"X-Message-Id: <other@host>\r\n\r\n", std::nullopt},
      {"Message-Id: <>\r\n\r\n", std::nullopt},
      {"Message-Id: <open@host\r\n\r\n", std::nullopt},
      {"Message-Id: <a@b <c@d>\r\n\r\n", std::nullopt},
      {"Message-Id: <a@b\rc@d>\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(messageIDOf(c.message), c.want) << c.message;
}

TEST(SchedMessageID, BareAndExact) {
  EXPECT_EQ(bareMessageID("<a@h>"), "a@h");
  EXPECT_EQ(bareMessageID("  <a@h> "), "a@h");
  EXPECT_EQ(bareMessageID("a@h"), "a@h");
  EXPECT_EQ(bareMessageID(""), "");

  // Only uid and the envelope's Message-ID are set; flags stay absent, so nothing here counts as
  // \Deleted.
  auto msg = [](std::uint32_t uid, std::string id) {
    imap::FetchedMessage m;
    m.uid = uid;
    m.envelope.emplace();
    m.envelope->messageId = std::move(id);
    return m;
  };
  // Substrings of each other, and one without an envelope id.
  std::vector<imap::FetchedMessage> fetched;
  for (auto [uid, id] : std::vector<std::pair<std::uint32_t, const char*>>{
           {9, "<xa@h>"}, {4, "<a@h>"}, {7, "<a@h.x>"}, {2, "<a@h>"}, {5, ""}})
    fetched.push_back(msg(uid, id));
  EXPECT_EQ(exactMatches(fetched, "a@h"), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(exactMatches(fetched, "xa@h"), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(exactMatches(fetched, "h").empty());
  EXPECT_TRUE(exactMatches(fetched, "").empty()) << "an empty id matches nothing";
}

// Runs one coroutine body over a single connection to the fake server; io.run returns once that
// coroutine ends.
struct ImapHarness {
  boost::asio::io_context io;
  imap::testing::FakeServer fake{io};
  std::unique_ptr<imap::Connection> conn;

  template <class F>
  void run(F body) {
    fake.start();
    imap::ConnectOptions o;
    o.port = fake.port();
    o.startTls = false;
    asio::co_spawn(io, [&, body]() -> awaitable<void> {
      auto c = co_await imap::Connection::connect(io.get_executor(), o);
      if (!c) {
        ADD_FAILURE() << "connect: " << c.error().text;
        co_return;
      }
      // conn is reset after the body so the connection closes before io.run returns, which the
      // script's expectClose step checks.
      conn = std::move(*c);
      co_await body(*conn);
      conn.reset();
    }, logUnhandled);
    io.run();
  }
};

// A FETCH line whose ENVELOPE has the ten standard fields; only the subject "s" and the last
// field, the Message-ID, are filled.
std::string envelopeFetch(int seq, int uid, const char* flags, const char* id) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
         ") ENVELOPE (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL \"" + id + "\"))\r\n";
}

// The search carries UNDELETED because skipDeleted is true, yet UID 8 still comes back flagged
// \Deleted and must be dropped from the fetch. The empty-id call must send nothing, since the
// script has no fourth command.
TEST(SchedMessageID, FindConfirmsTheExactIdAndSkipsDeleted) {
  ImapHarness h;
  h.fake.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] hi\r\n")
      .expect("A1 SELECT Scheduled")
      .send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 9] n\r\nA1 OK [READ-WRITE] done\r\n")
      .expect("A2 UID SEARCH HEADER \"Message-ID\" \"<a@h>\" UNDELETED")
      .send("* SEARCH 3 5 8\r\nA2 OK\r\n")
      .expect("A3 UID FETCH 3,5,8 (UID FLAGS ENVELOPE)")
      .send(envelopeFetch(1, 3, "", "<a@h>") + envelopeFetch(2, 5, "", "<xa@h>") +
            envelopeFetch(3, 8, "\\Deleted", "<a@h>") + "A3 OK\r\n")
      .expectClose();
  std::optional<Result<std::uint32_t>> found, empty;
  h.run([&](imap::Connection& c) -> awaitable<void> {
    found = co_await findByMessageID(c, kScheduledFolder, "a@h", true);
    empty = co_await findByMessageID(c, kScheduledFolder, "", true);
  });
  EXPECT_TRUE(h.fake.mismatches.empty()) << (h.fake.mismatches.empty() ? "" : h.fake.mismatches[0]);
  ASSERT_TRUE(found && *found) << (found && !*found ? found->error().text : "no result");
  EXPECT_EQ(**found, 3u) << "5 only contains the id; 8 is marked deleted";
  // The empty id fails locally with invalid_argument; the server never sees it.
  ASSERT_TRUE(empty);
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().code, make_error_code(errc::invalid_argument));
}

}  // namespace
}  // namespace wm::webmail
