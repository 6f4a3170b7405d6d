/*
 * Tests the IMAP Connection against FakeServer, a scripted peer that plays queued send, expect,
 * pause, startTls and close steps and reports any mismatches it saw. Each test builds its own
 * io_context and FakeServer and queues the script. runWith then spawns the client coroutine on
 * that same io_context, so client and server advance together on one thread. The checks cover the
 * exact command text the client writes, with tags A1, A2 and so on counting up per connection.
 * They also cover how responses change capabilities and the selected mailbox, the code and text of
 * each error, and when a connection ends and refuses further use.
 */
#include "platform/imap/client.hpp"

#include "platform/imap/fake_server_test.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace wm::imap {
namespace {

using testing::FakeServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `body` against a scripted server and keeps the io_context turning
// until the body returns (and, with untilServerDone, the server has played
// its whole script). A client that hangs fails the test after a minute
// instead of blocking it.
void runWith(FakeServer& server, asio::io_context& io, std::function<awaitable<void>()> body,
             bool untilServerDone = false) {
  // Set only after the body has finished; the loop's exit test reads it.
  bool done = false;
  // Wraps the body so its completion can be seen without the body signalling it itself.
  auto task = [&]() -> awaitable<void> {
    co_await body();
    done = true;
  };
  // The script starts first; co_spawn below only queues the client, and neither runs until the
  // loop drives the io_context.
  server.start();
  asio::co_spawn(io, task, logUnhandled);
  // A single deadline serves both the loop test and run_one_until, so a hung exchange stops after
  // 60 s.
  const auto cap = Clock::now() + 60s;
  // Without untilServerDone the loop stops as soon as the body returns. With it, the loop also
  // waits for the server to finish its script, for example to see the client close the socket
  // after a timeout.
  while (!(done && (server.finished || !untilServerDone)) && Clock::now() < cap) {
    // Runs at most one ready handler, or returns when the cap passes, so the exit condition is
    // checked after every step.
    io.run_one_until(cap);
  }
  EXPECT_TRUE(done);
  if (untilServerDone) EXPECT_TRUE(server.finished);
  // Mismatches are printed so a failure shows what the client actually wrote.
  EXPECT_TRUE(server.mismatches.empty()) << ::testing::PrintToString(server.mismatches);
}

// The fake server speaks plain TCP. Turning startTls off keeps connect from demanding STARTTLS,
// which by default fails when the server does not offer it (see the "not offered" row below).
ConnectOptions plain(std::uint16_t port) {
  ConnectOptions o;
  o.port = port;
  o.startTls = false;
  return o;
}

// The greeting offers STARTTLS and LOGINDISABLED. After TLS the client asks for CAPABILITY again
// instead of keeping the pre-TLS list. Later, the capability code on the LOGIN OK replaces the
// whole set.
TEST(Client, StartTlsLoginAndCapabilitiesReRead) {
  asio::io_context io;
  FakeServer srv(io);
  // A LOGIN password containing a space and a quote is sent as a quoted string, with the inner
  // quote backslash-escaped.
  srv.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n")
      .expect("A1 STARTTLS")
      .send("A1 OK Begin TLS negotiation now.\r\n")
      .startTls()
      .expect("A2 CAPABILITY")
      .send("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\nA2 OK done\r\n")
      .expect("A3 LOGIN user@example.test \"pa ss\\\"word\"")
      .send("A3 OK [CAPABILITY IMAP4rev1 IDLE MOVE] Logged in\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    ConnectOptions o;
    o.port = srv.port();
    o.tlsServerName = "mail.example.test";
    // connect yields a Result holding a pointer-like owner, hence the double dereference below.
    auto c = co_await Connection::connect(io.get_executor(), o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    // Every later step needs the connection, so a failed connect ends the body here.
    if (!c) co_return;
    auto& conn = **c;
    EXPECT_TRUE(conn.tls());
    EXPECT_TRUE(conn.capabilities().has("SASL-IR"));
    // Only the post-TLS CAPABILITY answer counts: LOGINDISABLED came from the plaintext greeting.
    EXPECT_FALSE(conn.capabilities().has("LOGINDISABLED"));
    auto l = co_await conn.login("user@example.test", "pa ss\"word");
    EXPECT_TRUE(l) << (l ? "" : l.error().text);
    EXPECT_TRUE(conn.capabilities().has("MOVE"));
    // SASL-IR is gone because the OK's CAPABILITY code replaced the set rather than adding to it.
    EXPECT_FALSE(conn.capabilities().has("SASL-IR"));
  });
  // The name the client used for the TLS handshake, as the fake server recorded it.
  EXPECT_EQ(srv.serverName, "mail.example.test");
}

// Every row uses default ConnectOptions, so STARTTLS is required, and connect itself must fail
// with the row's code and exact text.
TEST(Client, StartTlsRefusals) {
  struct Row {
    const char* name;
    std::function<void(FakeServer&)> script;
    errc code;
    const char* text;
  } rows[] = {
      {"not offered", [](FakeServer& s) { s.send("* OK [CAPABILITY IMAP4rev1] hi\r\n"); }, errc::unsupported,
       "the server does not offer STARTTLS"},
      {"plaintext injected after the OK",
       [](FakeServer& s) {
         // The extra untagged line arrives in the same write as the OK, before encryption starts.
         // The client refuses it rather than reading it as part of the secured session.
         s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n").expect("A1 STARTTLS").send(
             "A1 OK go\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n");
       },
       errc::protocol, "unexpected data after STARTTLS"},
      {"refused", [](FakeServer& s) {
         // A BAD reply to STARTTLS becomes errc::bad and carries the server's own text.
         s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n").expect("A1 STARTTLS").send("A1 BAD no TLS today\r\n");
       },
       errc::bad, "no TLS today"},
      {"bye greeting", [](FakeServer& s) { s.send("* BYE too many connections\r\n"); }, errc::disconnected,
       "server refused the connection: too many connections"},
  };
  // Each row gets a fresh io_context and server, so no script or socket state leaks between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeServer srv(io);
    row.script(srv);
    runWith(srv, io, [&]() -> awaitable<void> {
      ConnectOptions o;
      o.port = srv.port();
      auto c = co_await Connection::connect(io.get_executor(), o);
      EXPECT_FALSE(c);
      if (c) co_return;
      EXPECT_EQ(c.error().code, make_error_code(row.code));
      EXPECT_EQ(c.error().text, row.text);
    });
  }
}

// With LITERAL+ offered, LOGIN sends the password as a non-synchronizing literal. Its size is 6
// because each \x escape is one byte: p, two escaped bytes, then s, s, w.
TEST(Client, LoginFailureCarriesServerTextNotPassword) {
  asio::io_context io;
  FakeServer srv(io);
  // After the NO, the script still expects A2 NOOP, proving a failed login leaves the connection
  // usable.
  srv.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] hi\r\n")
      .expect("A1 LOGIN u {6+}")
      .expect("p\xc3\xa4ssw")
      .send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
      .expect("A2 NOOP")
      .send("A2 OK\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto l = co_await (*c)->login("u", "p\xc3\xa4ssw");
    EXPECT_FALSE(l);
    if (l) co_return;
    EXPECT_EQ(l.error().code, make_error_code(errc::auth_failed));
    // The text is the server's reply with its response code kept, and without the password.
    EXPECT_EQ(l.error().text, "[AUTHENTICATIONFAILED] Authentication failed.");
    // An authentication failure does not end the connection.
    EXPECT_FALSE((*c)->ended());
    EXPECT_TRUE(co_await (*c)->noop());
  });
}

TEST(Client, AuthenticatePlainWithAndWithoutInitialResponse) {
  // The expected base64 PLAIN message built from the three arguments below; both blocks must send
  // these same bytes.
  const std::string b64 = "YWxpY2VAeAB3ZWJtYWlsAHNlY3JldA==";
  {
    asio::io_context io;
    FakeServer srv(io);
    // With SASL-IR the initial response goes on the command line itself, and the OK's CAPABILITY
    // code updates the set.
    srv.send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi\r\n")
        .expect("A1 AUTHENTICATE PLAIN " + b64)
        .send("A1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n");
    runWith(srv, io, [&]() -> awaitable<void> {
      auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
      if (!c) co_return;
      auto a = co_await (*c)->authenticatePlain("alice@x", "webmail", "secret");
      EXPECT_TRUE(a);
      EXPECT_TRUE((*c)->capabilities().has("IDLE"));
    });
  }
  {
    asio::io_context io;
    FakeServer srv(io);
    // Without SASL-IR the client sends the bare command, waits for the "+ " continuation, and then
    // sends the response line. The retry gets tag A2, because the tag counter is per connection.
    // The second OK has no CAPABILITY code, so the client asks for it as A3.
    srv.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n")
        .expect("A1 AUTHENTICATE PLAIN")
        .send("+ \r\n")
        .expect(b64)
        .send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
        .expect("A2 AUTHENTICATE PLAIN")
        .send("+ \r\n")
        .expect(b64)
        .send("A2 OK Logged in\r\n")
        .expect("A3 CAPABILITY")
        .send("* CAPABILITY IMAP4rev1 MOVE\r\nA3 OK\r\n");
    runWith(srv, io, [&]() -> awaitable<void> {
      auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
      if (!c) co_return;
      auto bad = co_await (*c)->authenticatePlain("alice@x", "webmail", "secret");
      EXPECT_FALSE(bad);
      // A NO to AUTHENTICATE maps to auth_failed, as a NO to LOGIN does.
      if (!bad) EXPECT_EQ(bad.error().code, make_error_code(errc::auth_failed));
      auto a = co_await (*c)->authenticatePlain("alice@x", "webmail", "secret");
      EXPECT_TRUE(a);
      // MOVE comes from the A3 CAPABILITY reply.
      EXPECT_TRUE((*c)->capabilities().has("MOVE"));
    });
  }
}

TEST(Client, SelectedStateFollowsEveryResponse) {
  asio::io_context io;
  FakeServer srv(io);
  // The SELECT reply feeds FLAGS, PERMANENTFLAGS, EXISTS, UIDVALIDITY, UIDNEXT and the READ-WRITE
  // code into the selected state. The NOOP's EXISTS, EXPUNGE and FETCH lines then update it.
  srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      .expect("A1 SELECT INBOX")
      .send("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
            "* OK [PERMANENTFLAGS (\\Seen \\flagged \\*)] Flags permitted.\r\n"
            "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1700000000] UIDs valid\r\n"
            "* OK [UIDNEXT 10] Predicted next UID\r\nA1 OK [READ-WRITE] Select completed.\r\n")
      .expect("A2 NOOP")
      .send("* 5 EXISTS\r\n* 2 EXPUNGE\r\n* 4 FETCH (FLAGS (\\Seen))\r\nA2 OK NOOP completed.\r\n")
      .expect("A3 SELECT Other")
      .send("A3 NO [NONEXISTENT] Mailbox doesn't exist: Other\r\n")
      .expect("A4 EXAMINE INBOX")
      .send("* 4 EXISTS\r\n* OK [UIDVALIDITY 1700000000] x\r\nA4 OK [READ-ONLY] Examine completed.\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto& conn = **c;
    std::vector<std::string> events;
    // Handler slots in order: EXISTS, EXPUNGE, STATUS and FETCH. The STATUS slot is left empty
    // here.
    conn.setUnsolicitedHandler({
        [&](std::uint32_t n) { events.push_back("exists " + std::to_string(n)); },
        [&](std::uint32_t n) { events.push_back("expunge " + std::to_string(n)); },
        {},
        [&](const FetchedMessage& m) { events.push_back("fetch " + std::to_string(m.seq)); },
    });
    auto s = co_await conn.select("INBOX");
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(s->exists, 3u);
    EXPECT_EQ(s->uidValidity, 1700000000u);
    EXPECT_EQ(s->uidNext, 10u);
    EXPECT_TRUE(s->readWrite);
    EXPECT_EQ(s->flags.size(), 5u);
    // The server sent "\\flagged"; the client gives it the standard capitalisation.
    EXPECT_EQ(s->permanentFlags, (std::vector<std::string>{"\\Seen", "\\Flagged", "\\*"}));
    EXPECT_TRUE(events.empty());  // SELECT's own EXISTS is no news

    // INBOX is already selected read-write, so the script answers a NOOP, and its updates still
    // reach the handler.
    auto again = co_await conn.ensureSelected("INBOX");  // NOOP, not a new SELECT
    EXPECT_TRUE(again);
    // Worked example: the NOOP's 5 EXISTS, minus one EXPUNGE, leaves 4.
    EXPECT_EQ(conn.selected()->exists, 4u);
    EXPECT_FALSE(conn.selected()->uidNext);  // new mail: the predicted UID is stale
    EXPECT_EQ(events, (std::vector<std::string>{"exists 5", "expunge 2", "fetch 4"}));

    auto other = co_await conn.ensureSelected("Other");
    EXPECT_FALSE(other);
    if (!other) {
      // A NO to SELECT maps to errc::no with the server's text.
      EXPECT_EQ(other.error().code, make_error_code(errc::no));
      EXPECT_EQ(other.error().text, "[NONEXISTENT] Mailbox doesn't exist: Other");
    }
    // A failed SELECT leaves no mailbox selected, so the next command must select again.
    EXPECT_FALSE(conn.selected());

    // Passing true sends EXAMINE (A4 in the script), and the READ-ONLY code clears readWrite.
    auto ro = co_await conn.select("INBOX", true);
    EXPECT_TRUE(ro);
    if (ro) EXPECT_FALSE(ro->readWrite);
  });
}

// uidFetchIn sends the NOOP (folder still selected in a mode that serves the
// access) or the SELECT together with the FETCH: the peer reads both lines
// before it answers either, which a client waiting between them would never
// get past. The state the NOOP brings is in the answer.
TEST(Client, FetchInSelectedFolderIsPipelined) {
  asio::io_context io;
  FakeServer srv(io);
  // Shared untagged lines of every SELECT and EXAMINE reply below: 3 messages and UIDNEXT 10.
  const std::string selectReply =
      "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n* OK [UIDNEXT 10] x\r\n";
  // Tags run A1 to A10, each pair written before any answer. The script expects the second line
  // before it sends anything.
  srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      // Not selected: SELECT and FETCH together.
      .expect("A1 SELECT INBOX")
      .expect("A2 UID FETCH 9 (UID FLAGS)")
      .send(selectReply + "A1 OK [READ-WRITE] done\r\n* 3 FETCH (UID 9 FLAGS (\\Seen))\r\nA2 OK done\r\n")
      // Selected: NOOP and FETCH together; new mail and a flag change of
      // the wanted message arrive with the NOOP.
      .expect("A3 NOOP")
      .expect("A4 UID FETCH 9 (UID FLAGS)")
      .send("* 4 EXISTS\r\n* 3 FETCH (FLAGS (\\Seen \\Flagged))\r\nA3 OK done\r\n"
            "* 3 FETCH (UID 9 FLAGS (\\Seen \\Flagged))\r\nA4 OK done\r\n")
      // Read-only selection: reading takes it as it is, a change selects again.
      .expect("A5 EXAMINE INBOX")
      .send(selectReply + "A5 OK [READ-ONLY] done\r\n")
      .expect("A6 NOOP")
      .expect("A7 UID FETCH 9 (UID FLAGS)")
      .send("A6 OK done\r\n* 3 FETCH (UID 9 FLAGS ())\r\nA7 OK done\r\n")
      .expect("A8 SELECT INBOX")
      .send(selectReply + "A8 OK [READ-WRITE] done\r\n")
      // A SELECT that fails: its error, not the FETCH's, and nothing selected.
      .expect("A9 SELECT Gone")
      .expect("A10 UID FETCH 9 (UID FLAGS)")
      .send("A9 NO [NONEXISTENT] Mailbox doesn't exist: Gone\r\nA10 BAD No mailbox selected\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto& conn = **c;
    FetchItems flags;
    flags.flags = true;

    // Nothing is selected yet, so the client pipelines SELECT with the FETCH. The result carries
    // the fresh selected state.
    auto first = co_await conn.uidFetchIn("INBOX", {9}, flags);
    EXPECT_TRUE(first) << (first ? "" : first.error().text);
    if (!first) co_return;
    EXPECT_EQ(first->selected.exists, 3u);
    EXPECT_EQ(first->selected.uidNext, 10u);
    EXPECT_EQ(first->messages.size(), 1u);
    // selectsSent counts SELECT and EXAMINE commands: 1 here, 2 after the EXAMINE below, then 3
    // after the write SELECT.
    EXPECT_EQ(conn.selectsSent(), 1u);

    // INBOX is still selected read-write, so a NOOP goes ahead of the FETCH instead of a second
    // SELECT, and selectsSent stays 1.
    auto second = co_await conn.uidFetchIn("INBOX", {9}, flags);
    EXPECT_TRUE(second) << (second ? "" : second.error().text);
    if (!second) co_return;
    EXPECT_EQ(second->selected.exists, 4u);
    EXPECT_FALSE(second->selected.uidNext);  // new mail: the predicted UID is stale
    EXPECT_EQ(second->messages.size(), 1u);
    if (second->messages.size() == 1) {
      // The flags come from the FETCH answer, which already shows the \Flagged change the NOOP
      // reported.
      EXPECT_EQ(second->messages[0].flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
    }
    EXPECT_EQ(conn.selectsSent(), 1u);

    EXPECT_TRUE(co_await conn.select("INBOX", true));
    // Access::read accepts the read-only selection, so only NOOP and FETCH go out (A6, A7).
    auto read = co_await conn.uidFetchIn("INBOX", {9}, flags, Access::read);
    EXPECT_TRUE(read);
    EXPECT_EQ(conn.selectsSent(), 2u);
    // A read-only selection cannot serve write access, so a fresh SELECT (A8) is sent.
    auto write = co_await conn.ensureSelected("INBOX", Access::write);
    EXPECT_TRUE(write && write->readWrite);
    EXPECT_EQ(conn.selectsSent(), 3u);

    // The SELECT fails with NO and the pipelined FETCH gets BAD. The caller sees the SELECT's
    // error, and the connection stays open.
    auto gone = co_await conn.uidFetchIn("Gone", {9}, flags);
    EXPECT_FALSE(gone);
    if (!gone) EXPECT_EQ(gone.error().text, "[NONEXISTENT] Mailbox doesn't exist: Gone");
    EXPECT_FALSE(conn.selected());
    EXPECT_FALSE(conn.ended());
  }, true);
}

// A server may answer a FETCH sent behind a NOOP as the mailbox was before
// the NOOP: a message that arrived meanwhile is missing from that answer and
// is asked for once more; one already there costs nothing more.
TEST(Client, FetchBehindNoopAsksAgainForWhatArrivedMeanwhile) {
  asio::io_context io;
  FakeServer srv(io);
  // A4 asks for 9 and 11, but the answer names only UID 9, even though the NOOP raised EXISTS to
  // 4. The client then sends A5 for 11 alone. In the last round the answer already holds 11, so
  // nothing follows A7.
  srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      .expect("A1 SELECT INBOX")
      .expect("A2 UID FETCH 9 (UID FLAGS)")
      .send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] x\r\n* OK [UIDNEXT 10] x\r\nA1 OK [READ-WRITE] done\r\n"
            "* 3 FETCH (UID 9 FLAGS ())\r\nA2 OK done\r\n")
      .expect("A3 NOOP")
      .expect("A4 UID FETCH 9,11 (UID FLAGS)")
      .send("* 4 EXISTS\r\nA3 OK done\r\n* 3 FETCH (UID 9 FLAGS ())\r\nA4 OK done\r\n")
      .expect("A5 UID FETCH 11 (UID FLAGS)")
      .send("* 4 FETCH (UID 11 FLAGS (\\Recent))\r\nA5 OK done\r\n")
      .expect("A6 NOOP")
      .expect("A7 UID FETCH 11 (UID FLAGS)")
      .send("A6 OK done\r\n* 4 FETCH (UID 11 FLAGS ())\r\nA7 OK done\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto& conn = **c;
    FetchItems flags;
    flags.flags = true;
    EXPECT_TRUE(co_await conn.uidFetchIn("INBOX", {9}, flags));
    auto both = co_await conn.uidFetchIn("INBOX", {9, 11}, flags);
    EXPECT_TRUE(both) << (both ? "" : both.error().text);
    if (!both) co_return;
    std::vector<std::uint32_t> got;
    // value_or(0) makes a message without a UID show up as 0 and fail the comparison.
    for (const auto& m : both->messages) got.push_back(m.uid.value_or(0));
    // The result merges both answers: 9 from A4 and 11 from A5.
    EXPECT_EQ(got, (std::vector<std::uint32_t>{9, 11}));
    auto again = co_await conn.uidFetchIn("INBOX", {11}, flags);
    EXPECT_TRUE(again && again->messages.size() == 1);
  }, true);
}

TEST(Client, FetchPageWithLiteralsAndUnsolicitedUpdates) {
  asio::io_context io;
  FakeServer srv(io);
  // The UID set {9, 7, 5, 6} is written sorted, with runs collapsed: 5:7,9. The items follow a
  // fixed order, and each section becomes a BODY.PEEK item.
  srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      .expect("A1 UID FETCH 5:7,9 (UID FLAGS ENVELOPE INTERNALDATE BODYSTRUCTURE BODY.PEEK[1]<0.2048> "
              "BODY.PEEK[HEADER.FIELDS (References List-Id)])")
      .send("* 4 FETCH (UID 9 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" ENVELOPE (NIL {5}\r\n"
            "Hallo ((\"A\" NIL \"a\" \"x.test\")) NIL NIL NIL NIL NIL NIL \"<m9@x>\") BODYSTRUCTURE (\"text\" "
            "\"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL) BODY[1]<0> {5}\r\nhello "
            "BODY[HEADER.FIELDS (REFERENCES LIST-ID)] {2}\r\n\r\n)\r\n"
            "* 1 FETCH (FLAGS (\\Deleted))\r\n"
            "* 3 FETCH (UID 77 FLAGS (\\Seen))\r\n"
            "* 2 FETCH (UID 5 FLAGS () BODY[1]<0> NIL)\r\n"
            "A1 OK Fetch completed.\r\n");
  // The reply mixes requested and unrequested FETCH lines and uses literals for the subject, the
  // body part and the header fields.
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    std::vector<std::uint32_t> flagUpdates;
    (*c)->setUnsolicitedHandler({{}, {}, {}, [&](const FetchedMessage& m) { flagUpdates.push_back(m.seq); }});
    FetchItems items;
    items.flags = items.envelope = items.internalDate = items.bodyStructure = true;
    // partial("1", 0, 2048) is written as BODY.PEEK[1]<0.2048>, and the server answers with the
    // origin only, BODY[1]<0>.
    items.sections = {FetchSection::partial("1", 0, 2048), FetchSection::headerFields({"References", "List-Id"})};
    // Only FETCH lines whose UID is in the requested set form the result. The line without a UID
    // and the one with UID 77 go to the handler.
    auto r = co_await (*c)->uidFetch({9, 7, 5, 6}, items);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) co_return;
    // Result order follows the server's lines (9 first, then 5), not the request order.
    EXPECT_EQ(r->size(), 2u);
    if (r->size() != 2) co_return;
    const FetchedMessage& m = (*r)[0];
    EXPECT_EQ(m.uid, 9u);
    EXPECT_EQ(m.envelope->subject, "Hallo");
    // address() joins the envelope's mailbox and host parts with "@".
    EXPECT_EQ(m.envelope->from[0].address(), "a@x.test");
    EXPECT_EQ(m.internalDate, 1704103200);
    EXPECT_EQ(m.section("1")->data, "hello");
    // The server named the header fields in upper case, and the section still matches; its literal
    // holds just the blank line.
    EXPECT_EQ(m.sections[1].data, "\r\n");
    EXPECT_EQ((*r)[1].uid, 5u);
    // A NIL section value is kept as a section marked nil rather than dropped.
    EXPECT_TRUE((*r)[1].section("1")->nil);
    EXPECT_EQ(flagUpdates, (std::vector<std::uint32_t>{1, 3}));  // not part of the page
  });
}

// Each row's greeting sets the capabilities that pick the path: MOVE, then COPY plus STORE plus
// UID EXPUNGE, then COPY plus STORE plus a plain EXPUNGE.
TEST(Client, MoveAndItsFallbacks) {
  struct Row {
    const char* name;
    const char* caps;
    std::function<void(FakeServer&)> script;
    std::vector<std::uint32_t> dest;
  } rows[] = {
      {"MOVE", "IMAP4rev1 MOVE UIDPLUS",
       [](FakeServer& s) {
         // COPYUID here comes in an untagged OK before the EXPUNGE, and the target UID 12 is read
         // from it.
         s.expect("A1 UID MOVE 4 Archive").send("* OK [COPYUID 7 4 12] Moved\r\n* 1 EXPUNGE\r\nA1 OK Move completed.\r\n");
       },
       {12}},
      {"COPY + STORE + UID EXPUNGE", "IMAP4rev1 UIDPLUS",
       [](FakeServer& s) {
         // With UIDPLUS but no MOVE, UID EXPUNGE 4 removes only the moved message, not everything
         // else flagged \Deleted.
         s.expect("A1 UID COPY 4 Archive")
             .send("A1 OK [COPYUID 7 4 12] Copy completed.\r\n")
             .expect("A2 UID STORE 4 +FLAGS.SILENT (\\Deleted)")
             .send("A2 OK Store completed.\r\n")
             .expect("A3 UID EXPUNGE 4")
             .send("* 1 EXPUNGE\r\nA3 OK Expunge completed.\r\n");
       },
       {12}},
      {"COPY + STORE + EXPUNGE", "IMAP4rev1",
       [](FakeServer& s) {
         // Without UIDPLUS only a plain EXPUNGE is possible, and no COPYUID arrives, so no target
         // UIDs are known.
         s.expect("A1 UID COPY 4 Archive")
             .send("A1 OK Copy completed.\r\n")
             .expect("A2 UID STORE 4 +FLAGS.SILENT (\\Deleted)")
             .send("A2 OK Store completed.\r\n")
             .expect("A3 EXPUNGE")
             .send("* 1 EXPUNGE\r\nA3 OK Expunge completed.\r\n");
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeServer srv(io);
    // The greeting is queued before the row's script, so the capabilities are known when uidMove
    // picks its path.
    srv.send(std::string("* OK [CAPABILITY ") + row.caps + "] hi\r\n");
    row.script(srv);
    runWith(srv, io, [&]() -> awaitable<void> {
      auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
      if (!c) co_return;
      auto r = co_await (*c)->uidMove({4}, "Archive");
      EXPECT_TRUE(r) << (r ? "" : r.error().text);
      if (!r) co_return;
      // The Result wraps an optional. An absent one compares as an empty list, which is what the
      // plain-IMAP row expects.
      EXPECT_EQ(r->has_value() ? (*r)->dest : std::vector<std::uint32_t>{}, row.dest);
    });
  }
}

TEST(Client, MoveIntoMissingFolderReportsTryCreate) {
  asio::io_context io;
  FakeServer srv(io);
  srv.send("* OK [CAPABILITY IMAP4rev1 MOVE] hi\r\n")
      .expect("A1 UID MOVE 4 Nope")
      .send("A1 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto r = co_await (*c)->uidMove({4}, "Nope");
    EXPECT_FALSE(r);
    // The [TRYCREATE] code stays in the error text, so callers can tell that the folder is
    // missing.
    if (!r) EXPECT_EQ(r.error().text, "[TRYCREATE] Mailbox doesn't exist: Nope");
  });
}

TEST(Client, AppendWaitsForContinuationAndReadsAppendUid) {
  asio::io_context io;
  FakeServer srv(io);
  // There is no LITERAL+, so APPEND uses a synchronizing literal {5} and waits for "+" before
  // sending the message.
  srv.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] hi\r\n")
      .expect("A1 APPEND Sent (\\Seen) {5}")
      .send("+ OK\r\n")
      .expect("hello")
      .send("A1 OK [APPENDUID 38505 3955] Append completed.\r\n")
      .expect("A2 APPEND Missing {5}")
      .send("A2 NO [TRYCREATE] Mailbox doesn't exist: Missing\r\n")
      .expect("A3 NOOP")
      .send("A3 OK\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    // The flag "\\seen" is written as "\\Seen" on the wire.
    auto a = co_await (*c)->append("Sent", "hello", {"\\seen"});
    EXPECT_TRUE(a);
    if (a) {
      // Both numbers are read from the APPENDUID code on the tagged OK.
      EXPECT_EQ(a->uidValidity, 38505u);
      EXPECT_EQ(a->uid, 3955u);
    }
    // The server answers NO instead of "+", so the message bytes are not sent; the script's next
    // line is the NOOP.
    auto missing = co_await (*c)->append("Missing", "hello", {});
    EXPECT_FALSE(missing);
    // A flag containing a space is refused before anything is written: no tag is used, and the
    // NOOP gets A3.
    auto bad = co_await (*c)->append("Sent", "x", {"no good"});
    EXPECT_FALSE(bad);
    if (!bad) EXPECT_EQ(bad.error().code, make_error_code(errc::invalid_argument));
    EXPECT_TRUE(co_await (*c)->noop());  // the refused literal was never sent
  });
}

TEST(Client, IdleRenewsStopsAndReportsChanges) {
  asio::io_context io;
  FakeServer srv(io);
  // The first IDLE ends when the renewal timer fires (DONE, OK), and a new IDLE starts as A2. In
  // that second IDLE the EXPUNGE handler calls stopIdle, which sends DONE and ends idle() after
  // the OK.
  srv.send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n")
      .expect("A1 IDLE")
      .send("+ idling\r\n")
      .pause(10)
      .send("* 4 EXISTS\r\n* STATUS Other (MESSAGES 2)\r\n")
      .expect("DONE")  // renewal
      .send("A1 OK Idle completed.\r\n")
      .expect("A2 IDLE")
      .send("+ idling\r\n* 1 EXPUNGE\r\n")
      .expect("DONE")  // stopIdle
      .send("A2 OK Idle completed.\r\n")
      .expect("A3 NOOP")
      .send("A3 OK\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    ConnectOptions o = plain(srv.port());
    // After this interval the client ends the IDLE with DONE and sends a new one.
    o.idleRenewal = std::chrono::milliseconds(150);
    auto c = co_await Connection::connect(io.get_executor(), o);
    if (!c) co_return;
    auto& conn = **c;
    std::vector<std::string> events;
    conn.setUnsolicitedHandler({
        [&](std::uint32_t n) { events.push_back("exists " + std::to_string(n)); },
        [&](std::uint32_t n) {
          events.push_back("expunge " + std::to_string(n));
          // Calling stopIdle from inside a handler ends idle() once the current IDLE's OK arrives.
          conn.stopIdle();
        },
        [&](const StatusData& s) { events.push_back("status " + s.mailbox); },
        {},
    });
    auto r = co_await conn.idle();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    EXPECT_EQ(events, (std::vector<std::string>{"exists 4", "status Other", "expunge 1"}));
    EXPECT_TRUE(co_await conn.noop());
  });
}

TEST(Client, StopBeforeIdleAndByeWhileIdling) {
  asio::io_context io;
  FakeServer srv(io);
  // The server sends BYE during the IDLE and then closes the socket.
  srv.send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n")
      .expect("A1 IDLE")
      .send("+ idling\r\n* BYE Disconnected for inactivity.\r\n")
      .close();
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto& conn = **c;
    // A stop requested before idle() makes that call return at once.
    conn.stopIdle();
    EXPECT_TRUE(co_await conn.idle());  // returns at once, sends nothing
    // The stop was used up by the previous call, so this one sends A1 IDLE and then meets the BYE.
    auto r = co_await conn.idle();
    EXPECT_FALSE(r);
    EXPECT_TRUE(conn.ended());
    EXPECT_EQ(conn.endReason().code, make_error_code(errc::disconnected));
    // The BYE text follows a fixed prefix in the end reason.
    EXPECT_EQ(conn.endReason().text, "server closed the connection: Disconnected for inactivity.");
    auto n = co_await conn.noop();
    EXPECT_FALSE(n);
    // Once ended, the connection fails new commands with the stored reason's code and writes
    // nothing.
    if (!n) EXPECT_EQ(n.error().code, make_error_code(errc::disconnected));
  });
}

TEST(Client, ConnectionEndsOnDropTimeoutAndGarbage) {
  struct Row {
    const char* name;
    std::function<void(FakeServer&)> script;
    std::chrono::milliseconds timeout;
    errc code;
    const char* text;
  } rows[] = {
      {"dropped", [](FakeServer& s) { s.expect("A1 NOOP").close(); }, std::chrono::milliseconds(0),
       errc::disconnected, "connection closed by the server"},
      {"silent server", [](FakeServer& s) { s.expect("A1 NOOP").pause(2000); }, std::chrono::milliseconds(100),
       errc::timeout, "IMAP command timed out"},
      {"garbage", [](FakeServer& s) { s.expect("A1 NOOP").send("* 1 FETCH (UID 1\r\nA1 OK\r\n"); },
       std::chrono::milliseconds(0), errc::protocol, "unbalanced parenthesis"},
      {"wrong tag", [](FakeServer& s) { s.expect("A1 NOOP").send("A7 OK\r\n"); }, std::chrono::milliseconds(0),
       errc::protocol, "unexpected tagged response"},
      {"bye mid-command", [](FakeServer& s) { s.expect("A1 NOOP").send("* BYE shutting down\r\n").close(); },
       std::chrono::milliseconds(0), errc::disconnected, "server closed the connection: shutting down"},
  };
  // Each row makes the first NOOP fail in a different way. The connection must end with the row's
  // code and text, and a second NOOP must fail too.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeServer srv(io);
    srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n");
    row.script(srv);
    runWith(srv, io, [&]() -> awaitable<void> {
      ConnectOptions o = plain(srv.port());
      // A zero limit, used by the rows that are not about timing, must not fire before their
      // failure, or their code would be timeout.
      o.deadlines.command = row.timeout;
      auto c = co_await Connection::connect(io.get_executor(), o);
      if (!c) co_return;
      auto r = co_await (*c)->noop();
      EXPECT_FALSE(r);
      EXPECT_TRUE((*c)->ended());
      EXPECT_EQ((*c)->endReason().code, make_error_code(row.code));
      EXPECT_EQ((*c)->endReason().text, row.text);
      auto again = co_await (*c)->noop();
      EXPECT_FALSE(again);
    });
  }
}

// Deadlines with every step's limit long except the one a row is about.
Deadlines onlyShort(std::chrono::milliseconds Deadlines::*which, std::chrono::milliseconds limit) {
  // Example: onlyShort(&Deadlines::login, 150ms) gives connect 20 s, login 150 ms and command 20
  // s. perMiB keeps its default.
  Deadlines d;
  d.connect = d.login = d.command = 20s;
  // Writes through the member pointer, so a single row field picks which limit is short.
  d.*which = limit;
  return d;
}

// A peer that stops answering at each kind of step: the step fails with
// errc::timeout once its own limit has passed (not another step's), the
// connection has ended, and the peer sees it closed with nothing more sent.
TEST(Client, EveryStepTimesOutWhenThePeerStopsAnswering) {
  using Op = std::function<awaitable<Result<void>>(Connection&)>;
  // The short limit. The test asserts that elapsed time reaches it but stays under 10 s, so
  // tripping any 20 s limit would fail.
  const auto kShort = 150ms;
  struct Row {
    const char* name;
    std::function<void(FakeServer&)> script;
    bool startTls;
    std::chrono::milliseconds Deadlines::*limit;
    Op op;  // none: connecting is the step
    const char* text;
  } rows[] = {
      {"no greeting", [](FakeServer& s) { s.expectClose(); }, false, &Deadlines::connect, {},
       "connecting to the IMAP server timed out"},
      {"greeting, then no CAPABILITY answer",
       [](FakeServer& s) { s.send("* OK hi\r\n").expect("A1 CAPABILITY").expectClose(); }, false,
       &Deadlines::connect, {}, "connecting to the IMAP server timed out"},
      {"STARTTLS unanswered",
       [](FakeServer& s) { s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n").expect("A1 STARTTLS").expectClose(); },
       true, &Deadlines::login, {}, "IMAP STARTTLS timed out"},
      {"LOGIN unanswered",
       [](FakeServer& s) { s.send("* OK [CAPABILITY IMAP4rev1] hi\r\n").expect("A1 LOGIN u p").expectClose(); },
       false, &Deadlines::login, [](Connection& c) { return c.login("u", "p"); }, "IMAP login timed out"},
      {"CAPABILITY after LOGIN unanswered",
       [](FakeServer& s) {
         s.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
             .expect("A1 LOGIN u p")
             .send("A1 OK Logged in\r\n")
             .expect("A2 CAPABILITY")
             .expectClose();
       },
       false, &Deadlines::login, [](Connection& c) { return c.login("u", "p"); }, "IMAP login timed out"},
      {"AUTHENTICATE without its continuation",
       [](FakeServer& s) {
         s.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n").expect("A1 AUTHENTICATE PLAIN").expectClose();
       },
       false, &Deadlines::login, [](Connection& c) { return c.authenticatePlain("", "u", "p"); },
       "IMAP login timed out"},
      {"NOOP unanswered",
       [](FakeServer& s) { s.send("* OK [CAPABILITY IMAP4rev1] hi\r\n").expect("A1 NOOP").expectClose(); }, false,
       &Deadlines::command, [](Connection& c) { return c.noop(); }, "IMAP command timed out"},
      {"IDLE without its continuation",
       [](FakeServer& s) { s.send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n").expect("A1 IDLE").expectClose(); },
       false, &Deadlines::command, [](Connection& c) { return c.idle(); }, "IMAP IDLE timed out"},
      {"DONE unanswered",
       [](FakeServer& s) {
         s.send("* OK [CAPABILITY IMAP4rev1 IDLE] hi\r\n")
             .expect("A1 IDLE")
             .send("+ idling\r\n")
             .expect("DONE")
             .expectClose();
       },
       false, &Deadlines::command, [](Connection& c) { return c.idle(); }, "IMAP IDLE timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeServer srv(io);
    row.script(srv);
    runWith(
        srv, io,
        [&]() -> awaitable<void> {
          ConnectOptions o = plain(srv.port());
          o.startTls = row.startTls;
          // Only the row's own step limit is short. A step that timed out under another limit's
          // timer would take 20 s and fail the upper bound.
          o.deadlines = onlyShort(row.limit, kShort);
          o.idleRenewal = 20ms;  // DONE soon after the IDLE began; the renewal is not a limit
          // Timing starts before connect, since several rows fail during connecting.
          const auto t0 = Clock::now();
          auto c = co_await Connection::connect(io.get_executor(), o);
          // Rows without an op expect connect itself to fail, and its error becomes r.
          Result<void> r;
          if (!c) {
            r = c.error();
          } else if (row.op) {
            r = co_await row.op(**c);
          }
          const auto elapsed = Clock::now() - t0;
          EXPECT_FALSE(r);
          if (r) co_return;
          EXPECT_EQ(r.error().code, make_error_code(errc::timeout));
          EXPECT_EQ(r.error().text, row.text);
          // Elapsed time reaching kShort shows the limit was waited out, not cut short.
          EXPECT_GE(elapsed, kShort);
          EXPECT_LT(elapsed, 10s);  // the other limits are 20 s
          if (!c) co_return;
          EXPECT_TRUE((*c)->ended());
          EXPECT_EQ((*c)->endReason().code, make_error_code(errc::timeout));
          // The timed-out connection keeps errc::timeout as its end reason and reports it for
          // later commands.
          auto again = co_await (*c)->noop();  // never reused: fails without a byte sent
          EXPECT_FALSE(again);
          if (!again) EXPECT_EQ(again.error().code, make_error_code(errc::timeout));
        },
        /*untilServerDone=*/true);
  }
}

// Large literals lengthen a command's limit by Deadlines::perMiB: a FETCH
// as soon as the server announces the body's size, an APPEND by the size of
// the message it sends. A stall longer than the plain command limit passes
// within that allowance; one past it still ends the connection.
TEST(Client, LiteralsOfSomeMiBScaleTheCommandDeadline) {
  // 2 << 20 is 2,097,152 bytes, that is 2 MiB, so the allowance is 2 × perMiB.
  const std::size_t size = 2u << 20;
  const std::string body(size, 'x');
  const std::string half = body.substr(0, size / 2);
  const std::string fetchCmd = "A1 UID FETCH 1 (UID BODY.PEEK[])";
  // Announces the full 2 MiB literal but sends only half, so the rest can be delayed or withheld.
  const std::string fetchHead = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(size) + "}\r\n" + half;
  // LITERAL+ is offered, so APPEND announces a non-synchronizing literal and sends the body
  // without waiting for "+".
  const std::string appendCmd = "A1 APPEND Sent {" + std::to_string(size) + "+}";
  // Worked numbers: 300 ms + 2 × 2000 ms = 4300 ms covers a 1000 ms stall, while 300 ms + 2 × 200
  // ms = 700 ms is the floor for the rows that time out.
  const auto kCommand = 300ms;
  struct Row {
    const char* name;
    bool append;
    std::chrono::milliseconds perMiB;
    std::function<void(FakeServer&)> script;
    bool ok;
    std::chrono::milliseconds atLeast;  // elapsed before the answer
  } rows[] = {
      {"FETCH stalls a second, within 300 ms + 2 x 2 s", false, 2000ms,
       [&](FakeServer& s) {
         // The second half arrives after a one-second pause, well past the plain 300 ms limit.
         s.expect(fetchCmd).send(fetchHead).pause(1000).send(body.substr(size / 2) + ")\r\nA1 OK done\r\n");
       },
       true, 1000ms},
      {"FETCH stalls for good, given 300 ms + 2 x 200 ms", false, 200ms,
       [&](FakeServer& s) { s.expect(fetchCmd).send(fetchHead).expectClose(); }, false, 700ms},
      {"APPEND answered after a second, within 300 ms + 2 x 2 s", true, 2000ms,
       [&](FakeServer& s) {
         // The server reads the whole message and then waits a second before its OK.
         s.expect(appendCmd).expect(body).pause(1000).send("A1 OK [APPENDUID 7 9] done\r\n");
       },
       true, 1000ms},
      {"APPEND never answered, given 300 ms + 2 x 200 ms", true, 200ms,
       [&](FakeServer& s) { s.expect(appendCmd).expect(body).expectClose(); }, false, 700ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    FakeServer srv(io);
    srv.send("* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS] hi\r\n");
    row.script(srv);
    runWith(
        srv, io,
        [&]() -> awaitable<void> {
          ConnectOptions o = plain(srv.port());
          o.deadlines.command = kCommand;
          o.deadlines.perMiB = row.perMiB;
          auto c = co_await Connection::connect(io.get_executor(), o);
          EXPECT_TRUE(c);
          if (!c) co_return;
          // Timing starts after connect, so only the FETCH or APPEND is measured.
          const auto t0 = Clock::now();
          Result<void> r;
          if (row.append) {
            auto a = co_await (*c)->append("Sent", body, {});
            if (!a) r = a.error();
            if (a) EXPECT_EQ(a->uid, 9u);
          } else {
            FetchItems items;
            items.sections = {FetchSection::whole()};
            auto f = co_await (*c)->uidFetch({1}, items);
            if (!f) r = f.error();
            // section("") finds the whole-message section requested with FetchSection::whole().
            if (f) EXPECT_TRUE(f->size() == 1 && (*f)[0].section("")->data == body);
          }
          const auto elapsed = Clock::now() - t0;
          EXPECT_GE(elapsed, row.atLeast);
          EXPECT_EQ(static_cast<bool>(r), row.ok) << (r ? "" : r.error().text);
          // Only a timeout ends the connection; a success leaves it open.
          EXPECT_EQ((*c)->ended(), !row.ok);
          if (!r) EXPECT_EQ(r.error().code, make_error_code(errc::timeout));
        },
        /*untilServerDone=*/true);
  }
}

TEST(Client, WholeMessagesOfTensOfMiBAndTheLiteralLimit) {
  // 24 MiB, which is below the 32 MiB limit set below and still read in full.
  const std::string big(24 << 20, 'x');
  asio::io_context io;
  FakeServer srv(io);
  srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      .expect("A1 UID FETCH 1 (UID BODY.PEEK[])")
      .send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(big.size()) + "}\r\n" + big + ")\r\nA1 OK done\r\n")
      .expect("A2 NOOP")
      .send("A2 OK\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    ConnectOptions o = plain(srv.port());
    // 32 << 20 bytes, or 32 MiB.
    o.limits.maxLiteralBytes = 32 << 20;
    auto c = co_await Connection::connect(io.get_executor(), o);
    if (!c) co_return;
    FetchItems items;
    items.sections = {FetchSection::whole()};
    auto r = co_await (*c)->uidFetch({1}, items);
    EXPECT_TRUE(r);
    if (r && r->size() == 1) EXPECT_TRUE((*r)[0].section("")->data == big);
    EXPECT_TRUE(co_await (*c)->noop());
  });
  asio::io_context io2;
  FakeServer small(io2);
  // Announces a 2000-byte literal but sends none of its bytes.
  small.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      .expect("A1 UID FETCH 1 (UID BODY.PEEK[])")
      .send("* 1 FETCH (UID 1 BODY[] {2000}\r\n");
  runWith(small, io2, [&]() -> awaitable<void> {
    ConnectOptions o = plain(small.port());
    // The announced 2000 exceeds this 1000-byte limit, so the client fails on the announcement
    // itself, without waiting for data.
    o.limits.maxLiteralBytes = 1000;
    auto c = co_await Connection::connect(io2.get_executor(), o);
    if (!c) co_return;
    FetchItems items;
    items.sections = {FetchSection::whole()};
    auto r = co_await (*c)->uidFetch({1}, items);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().code, make_error_code(errc::too_large));
      EXPECT_EQ(r.error().text, "literal too large");
    }
    // An oversized literal ends the connection.
    EXPECT_TRUE((*c)->ended());
  });
}

TEST(Client, SecondCommandWhileBusyIsRefused) {
  asio::io_context io;
  FakeServer srv(io);
  // The 20 pause keeps A1 unanswered while the second call is made.
  srv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n").expect("A1 NOOP").pause(20).send("A1 OK\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    // A raw pointer: c stays owned by this body, which must outlive the spawned first call.
    Connection* conn = c->get();
    bool firstDone = false;
    auto first = [conn, &firstDone]() -> awaitable<void> {
      EXPECT_TRUE(co_await conn->noop());
      firstDone = true;
    };
    asio::co_spawn(io, first, logUnhandled);
    // A 5 ms wait lets the first NOOP get sent and start waiting for its answer.
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    co_await t.async_wait(nothrow);
    // This is refused without writing anything; the script expects only A1.
    auto second = co_await conn->noop();
    EXPECT_FALSE(second);
    if (!second) EXPECT_EQ(second.error().text, "connection is busy");
    // The body waits for the first call to finish, because returning would destroy the Connection
    // that call still uses.
    while (!firstDone) {
      asio::steady_timer w(io, std::chrono::milliseconds(5));
      co_await w.async_wait(nothrow);
    }
  });
}

TEST(Client, SearchListCreateEncodeArguments) {
  asio::io_context io;
  FakeServer srv(io);
  // No LITERAL+ here, so the non-ASCII search text goes as a synchronizing literal after CHARSET
  // UTF-8. Its size, 7, counts each \x escape as one byte: g, r, four escaped bytes, e.
  srv.send("* OK [CAPABILITY IMAP4rev1 LIST-STATUS] hi\r\n")
      .expect("A1 UID SEARCH CHARSET UTF-8 TEXT {7}")
      .send("+ go\r\n")
      .expect("gr\xc3\xbc\xc3\x9f" "e")
      .send("* SEARCH 3 9\r\nA1 OK Search completed.\r\n")
      .expect("A2 LIST \"\" \"*\" RETURN (STATUS (MESSAGES UNSEEN))")
      .send("* LIST (\\HasNoChildren) \".\" INBOX\r\n* STATUS INBOX (MESSAGES 3 UNSEEN 1)\r\n"
            "* LIST (\\hasnochildren \\DRAFTS) \".\" \"Entw&APw-rfe\"\r\n"
            "* STATUS \"Entw&APw-rfe\" (MESSAGES 0 UNSEEN 0)\r\n"
            "* LIST (\\Noselect \\HasChildren) \".\" Top\r\nA2 OK List completed.\r\n")
      .expect("A3 CREATE Entw&APw-rfe.&AMQ-")
      .send("A3 OK Create completed.\r\n")
      .expect("A4 RENAME \"a b\" &AOQ-")
      .send("A4 OK\r\n")
      .expect("A5 NOOP")
      .send("A5 OK\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto& conn = **c;
    // The search result is the UID list from the untagged SEARCH line.
    auto s = co_await conn.uidSearch(SearchKey::text("gr\xc3\xbc\xc3\x9f" "e"));
    EXPECT_TRUE(s);
    if (s) EXPECT_EQ(*s, (std::vector<std::uint32_t>{3, 9}));
    // With LIST-STATUS offered, the client asks for STATUS in the LIST itself and attaches each
    // STATUS line to the entry with the same name.
    auto l = co_await conn.list();
    EXPECT_TRUE(l);
    if (!l || l->size() != 3) co_return;
    EXPECT_EQ((*l)[0].status->messages, 3u);
    // The server's modified UTF-7 name is decoded to UTF-8.
    EXPECT_EQ((*l)[1].name, "Entw\xc3\xbcrfe");
    // Attribute case is normalised: "\\hasnochildren" and "\\DRAFTS" become their standard forms.
    EXPECT_EQ((*l)[1].attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Drafts"}));
    EXPECT_EQ((*l)[1].status->unseen, 0u);
    // The Top entry had no STATUS line, so its status stays empty.
    EXPECT_FALSE((*l)[2].status);
    // The UTF-8 name is encoded to modified UTF-7 on the wire.
    EXPECT_TRUE(co_await conn.create("Entw\xc3\xbcrfe.\xc3\x84"));
    // A name containing CRLF is refused locally. This and the two refusals after it write nothing,
    // so RENAME still gets A4.
    EXPECT_FALSE(co_await conn.create("bad\r\nA9 DELETE INBOX"));
    EXPECT_FALSE(co_await conn.uidStore({1}, StoreMode::add, {"bad keyword"}));
    EXPECT_FALSE(co_await conn.uidSearch(SearchKey::keyword("x y")));
    // "a b" is quoted because of its space, and the non-ASCII name is encoded to modified UTF-7.
    EXPECT_TRUE(co_await conn.rename("a b", "\xc3\xa4"));
    EXPECT_TRUE(co_await conn.noop());
  });
}

TEST(Client, StatusModSeqAndChangedSince) {
  // With CONDSTORE: STATUS asks for HIGHESTMODSEQ, and a changed-since fetch
  // keeps every FETCH that names a UID.
  asio::io_context io;
  FakeServer srv(io);
  // HIGHESTMODSEQ is added to the STATUS items only because CONDSTORE is offered.
  srv.send("* OK [CAPABILITY IMAP4rev1 CONDSTORE] hi\r\n")
      .expect("A1 STATUS INBOX (MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ)")
      .send("* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 9 UIDVALIDITY 7 HIGHESTMODSEQ 120)\r\n"
            "A1 OK Status completed.\r\n")
      .expect("A2 UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 99)")
      .send("* 1 FETCH (UID 4 FLAGS (\\Seen) MODSEQ (100))\r\n"
            "* 3 FETCH (UID 8 FLAGS (\\Flagged Lblx) MODSEQ (120))\r\n"
            "* 2 FETCH (FLAGS (\\Deleted))\r\n"
            "A2 OK Fetch completed.\r\n");
  runWith(srv, io, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io.get_executor(), plain(srv.port()));
    if (!c) co_return;
    auto st = co_await (*c)->statusModSeq("INBOX");
    EXPECT_TRUE(st);
    if (st) EXPECT_EQ(st->highestModSeq, 120u);
    FetchItems items;
    items.flags = true;
    // Sent as UID FETCH 1:* with a CHANGEDSINCE modifier taking the given modseq.
    auto got = co_await (*c)->uidFetchChangedSince(99, items);
    EXPECT_TRUE(got);
    // Two results, because the FETCH for sequence 2 has no UID.
    if (!got || got->size() != 2) co_return;
    EXPECT_EQ((*got)[0].uid, 4u);
    EXPECT_EQ((*got)[0].modSeq, 100u);
    // A keyword that is not a system flag is kept exactly as the server sent it.
    EXPECT_EQ((*got)[1].flags, (std::vector<std::string>{"\\Flagged", "Lblx"}));
  });

  // Without CONDSTORE the plain STATUS goes out.
  asio::io_context io2;
  FakeServer plainSrv(io2);
  // Without CONDSTORE the STATUS item list stops at UIDVALIDITY.
  plainSrv.send("* OK [CAPABILITY IMAP4rev1] hi\r\n")
      .expect("A1 STATUS INBOX (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)")
      .send("* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 9 UIDVALIDITY 7)\r\nA1 OK\r\n");
  runWith(plainSrv, io2, [&]() -> awaitable<void> {
    auto c = co_await Connection::connect(io2.get_executor(), plain(plainSrv.port()));
    if (!c) co_return;
    auto st = co_await (*c)->statusModSeq("INBOX");
    EXPECT_TRUE(st);
    // The field is empty here, not zero, when the server gives no modseq.
    if (st) EXPECT_FALSE(st->highestModSeq);
  });
}

}  // namespace
}  // namespace wm::imap
