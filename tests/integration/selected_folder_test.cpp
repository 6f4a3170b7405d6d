// Folder operations of the reading code on a connection that keeps its folder
// selected, against the local Dovecot: none of them selects the folder again
// (SELECTs counted by the client), and what another client changes between
// two operations (new mail, flags, an expunge) is seen by the next one.

#include "internal/webmail/read/actions.hpp"
#include "internal/webmail/read/message_view.hpp"
#include "internal/webmail/read/messages.hpp"
#include "platform/imap/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

namespace wm::webmail {
namespace {

const std::string kScripts = WM_SOURCE_DIR "/scripts";
const std::string kTestRoot = "/var/lib/vexlo-test";
// 300 messages give six pages of 50, so page 3 is in the middle of the list.
constexpr std::uint32_t kMessages = 300;

// A single static generator, seeded once, supplies a random suffix for addresses, passwords and
// folder names. Runs that share the test root then do not collide.
std::string randomHex(std::size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// A fixed message per number, compared byte for byte with what the server returns. message(11) is
// the 11th appended, whose UID is uids[10].
std::string message(std::uint32_t i) {
  return "From: Ann <ann@example.test>\r\nSubject: Note " + std::to_string(i) +
         "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <note" + std::to_string(i) +
         "@example.test>\r\nContent-Type: text/plain\r\n\r\nBody of note " + std::to_string(i) + ".\r\n";
}

bool containsUid(const messagePage& p, std::uint32_t uid) {
  return std::any_of(p.messages.begin(), p.messages.end(), [&](const messageHeader& h) { return h.UID == uid; });
}

// Drives one coroutine to the end on a fresh io_context. done is set only if the body returns
// normally, so an exception (passed to logUnhandled) makes the EXPECT fail.
void run(std::function<awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  bool done = false;
  auto task = [&]() -> awaitable<void> {
    co_await body(io);
    done = true;
  };
  asio::co_spawn(io, task, logUnhandled);
  io.run();
  EXPECT_TRUE(done);
}

class SelectedFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both tests in the suite share this one mailbox, created once.
    ASSERT_EQ(std::system((kScripts + "/mailstack.sh start >/dev/null").c_str()), 0) << "mail stack did not start";
    address_ = "selected-" + randomHex(10) + "@example.test";
    password_ = randomHex(16);
    const std::string cmd =
        "python3 " + kScripts + "/mailfixture.py adduser " + kTestRoot + " " + address_ + " " + password_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not create the test mailbox";
  }

  static void TearDownTestSuite() {
    // If setup failed before an address was chosen, there is no user to delete.
    if (address_.empty()) return;
    const std::string cmd = "python3 " + kScripts + "/mailfixture.py deluser " + kTestRoot + " " + address_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Connects with TLS for the given server name, then logs in. On any failure it records the error
  // and returns nullptr, and callers then co_return at once.
  static awaitable<std::unique_ptr<imap::Connection>> open(asio::io_context& io) {
    imap::ConnectOptions o;
    o.tlsServerName = "mail.vexlo.test";
    auto c = co_await imap::Connection::connect(io.get_executor(), o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return nullptr;
    auto l = co_await (*c)->login(address_, password_);
    EXPECT_TRUE(l) << (l ? "" : l.error().text);
    if (!l) co_return nullptr;
    co_return std::move(*c);
  }

  // A new folder with kMessages messages; their UIDs, ascending.
  static awaitable<std::vector<std::uint32_t>> fill(imap::Connection& c, const std::string& folder) {
    std::vector<std::uint32_t> uids;
    EXPECT_TRUE(co_await c.create(folder));
    for (std::uint32_t i = 1; i <= kMessages; ++i) {
      auto a = co_await c.append(folder, message(i), {});
      EXPECT_TRUE(a) << (a ? "" : a.error().text);
      // Stops at the first failed append. Callers compare the count with kMessages and skip the
      // rest of the test.
      if (!a) break;
      uids.push_back(a->uid);
    }
    co_return uids;
  }

  static inline std::string address_, password_;
};

TEST_F(SelectedFolder, OperationsOnTheSelectedFolderSendNoSelect) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    if (!c) co_return;
    const std::string folder = "Big" + randomHex(4), other = "Other" + randomHex(4);
    const std::vector<std::uint32_t> uids = co_await fill(*c, folder);
    if (uids.size() != kMessages) co_return;
    EXPECT_TRUE(co_await c->create(other));
    // This first listing selects the folder. The SELECT count is taken after it, so every case
    // below must add no SELECT at all.
    auto first = co_await listMessages(*c, folder, 0, 50);
    EXPECT_TRUE(first && first->total == kMessages);
    const std::uint64_t selects = c->selectsSent();
    // uids[10] belongs to message(11), the raw text the cases compare with.
    const std::uint32_t uid = uids[10];

    struct Case {
      const char* name;
      std::function<awaitable<bool>()> op;
    };
    const std::vector<Case> cases = {
        {"page 0 again", [&]() -> awaitable<bool> {
           auto p = co_await listMessages(*c, folder, 0, 50);
           co_return p && p->total == kMessages && p->messages.size() == 50;
         }},
        {"page 3", [&]() -> awaitable<bool> {
           auto p = co_await listMessages(*c, folder, 3, 50);
           // Pages run newest first. Page 0 starts at uids[299], and page 3 skips 150 messages, so
           // it starts at uids[149], which is uids[kMessages - 151].
           co_return p && p->messages.size() == 50 && p->messages.front().UID == uids[kMessages - 151];
         }},
        {"open", [&]() -> awaitable<bool> {
           // A freshly appended message carries no $MDNSent keyword, so hasKeyword must be false.
           auto m = co_await openMessage(*c, folder, uid, "$MDNSent", nullptr);
           co_return m && m->raw == message(11) && !m->hasKeyword;
         }},
        {"raw", [&]() -> awaitable<bool> {
           auto r = co_await fetchRaw(*c, folder, uid);
           co_return r && *r == message(11);
         }},
        {"keyword", [&]() -> awaitable<bool> {
           // This runs after open and raw on the same UID, so it also checks that neither of them
           // left \Seen on the message.
           auto k = co_await hasKeyword(*c, folder, uid, "\\Seen");
           co_return k && !*k;
         }},
        {"flag", [&]() -> awaitable<bool> {
           auto f = co_await storeFlags(*c, folder, uid, "\\Flagged", true);
           // The lower-case \\flagged still matches the \\Flagged that was just stored, so the
           // lookup ignores case.
           auto k = co_await hasKeyword(*c, folder, uid, "\\flagged");
           co_return f && k && *k;
         }},
        {"move", [&]() -> awaitable<bool> {
           // Move comes last because it takes uids[0] out of the folder. The target folder was
           // created before the count was taken.
           auto m = co_await moveMessage(*c, folder, other, uids[0]);
           co_return m && m->dest == other && m->destUID != 0;
         }},
    };
    for (const auto& k : cases) {
      EXPECT_TRUE(co_await k.op()) << k.name;
      EXPECT_EQ(c->selectsSent(), selects) << k.name;
    }

    // Another folder is selected once; back in the first folder once more.
    auto there = co_await openMessage(*c, other, 1, "$MDNSent", nullptr);
    EXPECT_TRUE(there) << (there ? "" : there.error().text);
    auto again = co_await hasKeyword(*c, other, 1, "\\Seen");
    EXPECT_TRUE(again);
    EXPECT_EQ(c->selectsSent(), selects + 1);
    auto back = co_await fetchRaw(*c, folder, uid);
    EXPECT_TRUE(back && *back == message(11));
    EXPECT_EQ(c->selectsSent(), selects + 2);
  });
}

TEST_F(SelectedFolder, ChangesByAnotherClientAreSeen) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto c = co_await open(io);
    // c is the reader whose folder stays selected. them makes every change, so c learns of each
    // one only from the server.
    auto them = co_await open(io);
    if (!c || !them) co_return;
    const std::string folder = "Shared" + randomHex(4);
    const std::vector<std::uint32_t> uids = co_await fill(*them, folder);
    if (uids.size() != kMessages) co_return;
    auto page = co_await listMessages(*c, folder, 0, 50);
    EXPECT_TRUE(page && page->total == kMessages);
    const std::uint64_t selects = c->selectsSent();

    // New mail: first on the next page, and it opens.
    auto added = co_await them->append(folder, message(1000), {});
    EXPECT_TRUE(added);
    if (!added) co_return;
    page = co_await listMessages(*c, folder, 0, 50);
    EXPECT_TRUE(page && page->total == kMessages + 1);
    // Pages are newest first, so the new arrival must head page 0.
    if (page && !page->messages.empty()) EXPECT_EQ(page->messages.front().UID, added->uid);
    auto opened = co_await openMessage(*c, folder, added->uid, "$MDNSent", nullptr);
    EXPECT_TRUE(opened && opened->raw == message(1000));

    // A flag set elsewhere.
    const std::uint32_t flagged = uids[kMessages - 1];
    // them has to select the folder itself before its UID STORE calls.
    EXPECT_TRUE(co_await them->select(folder));
    EXPECT_TRUE(co_await them->uidStore({flagged}, imap::StoreMode::add, {"\\Flagged"}, true));
    auto k = co_await hasKeyword(*c, folder, flagged, "\\Flagged");
    EXPECT_TRUE(k && *k);
    EXPECT_TRUE(co_await them->uidStore({flagged}, imap::StoreMode::add, {"$Later"}, true));
    page = co_await listMessages(*c, folder, 0, 50);
    // After the arrival at the front, messages[1] is uids[299], the message just flagged
    // elsewhere.
    EXPECT_TRUE(page && page->messages.size() >= 2 && page->messages[1].UID == flagged &&
                page->messages[1].Flagged);
    // Asking for "$later" finds the "$Later" stored above, so keyword matching ignores case here
    // too.
    auto withKeyword = co_await openMessage(*c, folder, flagged, "$later", nullptr);
    EXPECT_TRUE(withKeyword && withKeyword->hasKeyword);

    // An expunge elsewhere: gone from the page and from opening.
    const std::uint32_t gone = uids[kMessages - 2];
    EXPECT_TRUE(co_await them->uidStore({gone}, imap::StoreMode::add, {"\\Deleted"}, true));
    EXPECT_TRUE(co_await them->uidExpunge({gone}));
    page = co_await listMessages(*c, folder, 0, 50);
    // 301 messages less the expunged uids[298] leaves 300 again.
    EXPECT_TRUE(page && page->total == kMessages);
    if (page) EXPECT_FALSE(containsUid(*page, gone));
    auto missing = co_await openMessage(*c, folder, gone, "$MDNSent", nullptr);
    EXPECT_FALSE(missing);
    auto missingRaw = co_await fetchRaw(*c, folder, gone);
    EXPECT_FALSE(missingRaw);

    // An expunge and an arrival together leave the count as it was: the
    // page still shows both.
    const std::uint32_t gone2 = uids[kMessages - 3];
    // One expunge followed by one append: 300 - 1 + 1 leaves the total at 300. A reader that
    // looked only at the count would see no change, yet the page must drop gone2 and show added2
    // first.
    EXPECT_TRUE(co_await them->uidStore({gone2}, imap::StoreMode::add, {"\\Deleted"}, true));
    EXPECT_TRUE(co_await them->uidExpunge({gone2}));
    auto added2 = co_await them->append(folder, message(1001), {});
    EXPECT_TRUE(added2);
    page = co_await listMessages(*c, folder, 0, 50);
    EXPECT_TRUE(page && page->total == kMessages);
    if (page && added2) {
      EXPECT_FALSE(containsUid(*page, gone2));
      EXPECT_TRUE(!page->messages.empty() && page->messages.front().UID == added2->uid);
    }
    // Even with all the outside changes, the reader never selected the folder again.
    EXPECT_EQ(c->selectsSent(), selects);
  });
}

}  // namespace
}  // namespace wm::webmail
