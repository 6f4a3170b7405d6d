/*
 * Tests for composing and sending. They cover the read-receipt message that buildMDN lays out, the
 * credentials that sessionAuth picks for password and master sessions, and the refusals from
 * sendMessage and the /api/send route that happen before any submission. A Harness builds a
 * throwaway config root and App, saves one mailbox record and sets the IMAP port to 1. Coroutine
 * code is driven to completion on an io_context, and any exception it throws is rethrown into the
 * test. Each refusal test ends by checking that the mailbox's recents list is still empty.
 */
#include "internal/webmail/app/app.hpp"
#include "internal/webmail/compose/send.hpp"

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/webmail/compose/identity.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/session/token.hpp"
#include "platform/http/recorder.hpp"
#include "platform/mime/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

// Runs the coroutine that f makes on a fresh io_context until it finishes. An exception escaping
// the coroutine is caught by the completion handler and rethrown here, so gtest reports it instead
// of losing it.
template <class F>
void runCo(F f) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  // f() is called here, so anything the caller's lambda captures by reference must outlive
  // io.run() below.
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The names of the top-level header fields in wire order.
std::vector<std::string> headerNames(const std::string& msg) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Reads one line at a time from the start. It stops at the first empty line (eol == pos), which
  // ends the header block, or where no CR LF follows.
  while (pos < msg.size()) {
    std::size_t eol = msg.find("\r\n", pos);
    if (eol == pos || eol == std::string::npos) break;
    // A line starting with a space or tab folds onto the field above it, so it adds no name. For
    // example, the " boundary=..." continuation of Content-Type is skipped.
    if (msg[pos] != ' ' && msg[pos] != '\t') out.push_back(msg.substr(pos, msg.find(':', pos) - pos));
    pos = eol + 2;
  }
  return out;
}

TEST(BuildMDN, StructureAndHeaderOrder) {
  auto msg = buildMDN("ann@example.test", "bob@example.test", "Quarterly plan", "<abc@example.test>");
  ASSERT_TRUE(msg);
  // The whole list is compared, so this checks the exact order of the fields and not only that
  // each one is present.
  EXPECT_EQ(headerNames(*msg),
            (std::vector<std::string>{"Content-Type", "Mime-Version", "Auto-Submitted", "User-Agent",
                                      "Message-Id", "Subject", "To", "From", "Date"}));
  EXPECT_NE(msg->find("Subject: Read: Quarterly plan\r\n"), std::string::npos);
  EXPECT_NE(msg->find("From: <ann@example.test>\r\n"), std::string::npos);
  EXPECT_NE(msg->find("To: <bob@example.test>\r\n"), std::string::npos);
  EXPECT_NE(msg->find("Auto-Submitted: auto-replied\r\n"), std::string::npos);
  EXPECT_NE(msg->find("User-Agent: Kestrune Webmail 1.0\r\n"), std::string::npos);
  EXPECT_NE(msg->find("Mime-Version: 1.0\r\n"), std::string::npos);
  // The boundary parameter may be folded onto its own continuation line, hence the optional CR LF
  // before it.
  EXPECT_TRUE(std::regex_search(
      *msg, std::regex("Content-Type: multipart/report; report-type=disposition-notification;"
                       "(\r\n)? boundary=\"=_[0-9a-f]+\"\r\n")));
  // The Message-Id is 32 hex digits at the sender's domain.
  EXPECT_TRUE(std::regex_search(*msg, std::regex("Message-Id: <[0-9a-f]{32}@example\\.test>\r\n")));

  // The human-readable part, then the report.
  std::size_t text = msg->find("Content-Type: text/plain; charset=utf-8\r\n\r\n");
  std::size_t report = msg->find("Content-Type: message/disposition-notification\r\n\r\n");
  ASSERT_NE(text, std::string::npos);
  ASSERT_NE(report, std::string::npos);
  // The human-readable text part must come before the machine-readable disposition report.
  EXPECT_LT(text, report);
  EXPECT_NE(msg->find("This is a return receipt for the mail you sent to ann@example.test.\r\n\r\n"
                      "The recipient displayed the message on "),
            std::string::npos);
  // Day of month without a leading zero.
  EXPECT_TRUE(std::regex_search(
      *msg, std::regex("displayed the message on [A-Z][a-z]{2}, [1-9][0-9]? [A-Z][a-z]{2} [0-9]{4} "
                       "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}\\.\r\n")));
  // The four report fields must appear on consecutive lines in exactly this order.
  EXPECT_NE(msg->find("Reporting-UA: Kestrune Webmail; 1.0\r\n"
                      "Final-Recipient: rfc822;ann@example.test\r\n"
                      "Original-Message-ID: <abc@example.test>\r\n"
                      "Disposition: manual-action/MDN-sent-manually; displayed\r\n"),
            std::string::npos);
  // No part carries a Content-Transfer-Encoding header.
  EXPECT_EQ(msg->find("Content-Transfer-Encoding"), std::string::npos);

  // Parsing the message back shows it is well formed and that its subject decodes with the "Read:
  // " prefix.
  auto parsed = mime::parseMessage(*msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->subject, "Read: Quarterly plan");
}

// With an empty original Message-Id the Original-Message-ID field is left out. A non-ASCII subject
// is written as a quoted-printable encoded word and must decode back unchanged.
TEST(BuildMDN, NoMessageIdAndEncodedSubject) {
  auto msg = buildMDN("ann@example.test", "bob@example.test", "Привет", "");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->find("Original-Message-ID"), std::string::npos);
  EXPECT_NE(msg->find("Subject: =?utf-8?q?"), std::string::npos);
  auto parsed = mime::parseMessage(*msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->subject, "Read: Привет");
}

// Builds a fresh temporary root with an etc directory, and optionally the master password file. It
// then loads config from that root, creates the App, and saves one mailbox record owned by the
// current effective user and group.
struct Harness {
  explicit Harness(bool withMaster) {
    std::string tmpl = (fs::temp_directory_path() / "wm-send-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the template in place and returns the buffer, which becomes
    // the root path.
    root = ::mkdtemp(tmpl.data());
    EXPECT_TRUE(files::makeDirs(root + "/etc", 0750));
    // withMaster decides whether master-session authentication can succeed. The test below expects
    // the password without this trailing newline.
    if (withMaster) EXPECT_TRUE(files::atomicWrite(root + "/etc/webmail-master.pass", "m4ster\n"));
    // Log output is thrown away so the tests stay quiet.
    log::setSinkForTest([](std::string_view) {});
    auto cfg = config::Load(root);
    EXPECT_TRUE(cfg);
    auto s = New(std::make_shared<const config::Config>(std::move(*cfg)));
    EXPECT_TRUE(s);
    app = std::move(*s);
    server = app->server.get();
    // Nothing in these tests may reach an IMAP server.
    server->imap.port = 1;
    model::Mailbox mb;
    mb.address = "ann@example.test";
    mb.owner = "acct1";
    mb.maildir = root + "/vmail/example.test/ann";
    mb.uid = ::geteuid();
    mb.gid = ::getegid();
    EXPECT_TRUE(server->mail.Save(mb));
  }
  // Removes the whole temporary tree, including the saved mailbox data.
  ~Harness() { fs::remove_all(root); }

  std::string root;
  std::unique_ptr<App> app;
  // A non-owning pointer into app, valid while this Harness lives.
  Server* server = nullptr;
};

// A password session authenticates as its own mailbox with an empty authzid. A master session
// authenticates as the "webmail" user with the master password, acting for the mailbox.
TEST(SessionAuth, PasswordAndMasterForms) {
  Harness h(true);
  boost::asio::io_context io;
  Session pw(io.get_executor(), h.server->imap, "ann@example.test", false, "s3cret");
  Session master(io.get_executor(), h.server->imap, "ann@example.test", true);
  auto a = sessionAuth(*h.server, pw);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->authzid, "");
  EXPECT_EQ(a->user, "ann@example.test");
  EXPECT_EQ(a->password, "s3cret");
  auto m = sessionAuth(*h.server, master);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->authzid, "ann@example.test");
  EXPECT_EQ(m->user, "webmail");
  EXPECT_EQ(m->password, "m4ster");

  // This second harness has no master password file, so master-session authentication fails with a
  // fixed error text.
  Harness none(false);
  Session lost(io.get_executor(), none.server->imap, "ann@example.test", true);
  auto n = sessionAuth(*none.server, lost);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "master password not provisioned");
}

// Failures that come before any connection is made.
TEST(SendMessage, RefusedBeforeSubmission) {
  Harness h(false);
  // Each row is an outgoing message with the error text it must produce. An empty text means only
  // the failure itself is checked.
  struct Row {
    const char* what;
    compose::outgoing o;
    std::string error;
  } rows[] = {
      {"no recipients at all", {}, "no recipients"},
      {"blank recipients", [] {
         compose::outgoing o;
         o.To = {" ", ""};
         o.Cc = {"\t"};
         o.Bcc = {"  "};
         o.From = "mallory@example.test";  // recipients are checked first
         return o;
       }(), "no recipients"},
      {"foreign sender", [] {
         compose::outgoing o;
         o.To = {"bob@example.test"};
         o.From = "Ann <ceo@example.test>";
         return o;
       }(), kIdentityError},
      {"master session without master secret", [] {
         compose::outgoing o;
         // Bcc alone counts as a recipient, so this row passes the recipient check. It then
         // reaches master-session authentication, which fails because this harness has no master
         // file.
         o.Bcc = {"bob@example.test"};
         return o;
       }(), "master password not provisioned"},
      {"header injection", [] {
         compose::outgoing o;
         o.To = {"bob@example.test"};
         // A CR LF inside In-Reply-To would start a new header line. Only the refusal itself is
         // checked here.
         o.InReplyTo = "<a@b>\r\nBcc: eve@example.test";
         return o;
       }(), ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    runCo([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Every row sends from a master session on this coroutine's executor.
      Session sess(ex, h.server->imap, "ann@example.test", true);
      auto r = co_await sendMessage(*h.server, sess, row.o);
      EXPECT_FALSE(r);
      if (!r && !row.error.empty()) EXPECT_EQ(r.error().text, row.error);
    });
  }
  // Nothing was written for the mailbox.
  EXPECT_TRUE(loadRecents(h.server->mail, "ann@example.test").empty());
}

// A send whose attachment cannot be written whole is refused with 400 and the
// attachment's name before anything is submitted, never sent without it.
TEST(SendRoute, AttachmentThatCannotBeWrittenAnswers400WithItsName) {
  // Declared first: the sessions kept in the server's table hold its executor.
  boost::asio::io_context io;
  // Built after io, so it is destroyed first and the sessions it holds never outlive io's
  // executor.
  Harness h(false);
  struct Row {
    const char* name;
    std::string mime, data;
  } rows[] = {
      {"data not base64", "application/pdf", "not base64!"},
      {"CR LF in the type", "text/plain\r\nBcc: eve@example.test", "eA=="},
      {"over-long word in the type", "application/" + std::string(1100, 'x'), "eA=="},
  };
  // Each row posts one JSON send with a single attachment named "Q3 report.pdf". The answer must
  // be 400 and must name that attachment.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boost::json::object att;
    att["filename"] = "Q3 report.pdf";
    att["mime"] = row.mime;
    att["data"] = row.data;
    boost::json::object body;
    body["to"] = boost::json::array{"bob@example.test"};
    body["text"] = "see attached";
    body["attachments"] = boost::json::array{att};

    // A signed session token valid for 600 seconds, stored in the server's session table with a
    // master session. The route finds that session through the cookie below.
    const std::string token = signSession(h.server->sessSecret, "ann@example.test", 0, unixNow() + 600);
    h.server->sessions.put(token, std::make_shared<Session>(io.get_executor(), h.server->imap,
                                                            "ann@example.test", true));
    http::Request r;
    r.method = "POST";
    r.path = r.target = "/api/send";
    r.remoteAddr = "127.0.0.1:50000";
    r.headers.add("Cookie", "webmail_session=" + token);
    r.headers.add("Content-Type", "application/json");
    r.body = json::encodeJSON(body);
    http::ResponseRecorder w;
    std::exception_ptr failure;
    // The request goes straight through the server's router into a recorder, with no network
    // involved.
    boost::asio::co_spawn(io, h.server->mux.serve(r, w), [&](std::exception_ptr e) { failure = e; });
    // restart is needed because the previous iteration's run() left io stopped.
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(w.code(), 400) << w.body;
    EXPECT_NE(w.body.find("Q3 report.pdf"), std::string::npos) << w.body;
  }
  // The attachment refusal happens before submission, so no recents entry exists.
  EXPECT_TRUE(loadRecents(h.server->mail, "ann@example.test").empty()) << "nothing was sent";
}

}  // namespace
}  // namespace wm::webmail
