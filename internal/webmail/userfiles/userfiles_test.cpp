#include "internal/webmail/userfiles/userfiles.hpp"

#include "internal/base/files.hpp"
#include "internal/config/config.hpp"
#include "internal/state/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "wm-userfiles-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    auto store = state::Open(root);
    EXPECT_TRUE(store);
    auto cfg = std::make_shared<const config::Config>(config::Config::defaults(root));
    mail = std::make_unique<mail::Manager>(*store, cfg);
  }
  ~Fixture() { fs::remove_all(root); }

  model::Mailbox add(const std::string& address, const std::string& maildir, int uid = -1,
                     int gid = -1) {
    model::Mailbox mb;
    mb.address = address;
    mb.maildir = maildir;
    mb.uid = uid < 0 ? ::geteuid() : uid;
    mb.gid = gid < 0 ? ::getegid() : gid;
    EXPECT_TRUE(mail->Save(mb));
    return mb;
  }

  std::string root;
  std::unique_ptr<mail::Manager> mail;
};

TEST(WebmailDir, TwoLevelsAboveTheMaildir) {
  struct Row {
    std::string maildir, want;
  } rows[] = {
      {"/srv/vmail/example.test/ann", "/srv/vmail/.webmail/ann@example.test"},
      {"/srv/vmail/example.test/ann/", "/srv/vmail/.webmail/ann@example.test"},
      {"/srv/vmail/example.test/ann///", "/srv/vmail/.webmail/ann@example.test"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.maildir);
    model::Mailbox mb;
    mb.address = "ann@example.test";
    mb.maildir = row.maildir;
    EXPECT_EQ(webmailDir(mb), row.want);
  }
}

TEST(UserFiles, WriteThenReadWithModesAndSiblings) {
  Fixture f;
  auto a = f.add("a@example.test", f.root + "/vmail/example.test/a");
  auto b = f.add("b@example.test", f.root + "/vmail/example.test/b/");
  ASSERT_TRUE(writeUserFile(*f.mail, "a@example.test", "settings.json", "{\"x\":1}"));
  ASSERT_TRUE(writeUserFile(*f.mail, "b@example.test", "settings.json", "{\"y\":2}"));
  EXPECT_EQ(webmailDir(a), f.root + "/vmail/.webmail/a@example.test");
  EXPECT_EQ(fs::path(webmailDir(a)).parent_path(), fs::path(webmailDir(b)).parent_path());

  EXPECT_EQ(readUserFile(*f.mail, "a@example.test", "settings.json").value(), "{\"x\":1}");
  EXPECT_EQ(readUserFile(*f.mail, "b@example.test", "settings.json").value(), "{\"y\":2}");

  struct stat st{};
  ASSERT_EQ(::stat(webmailDir(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((webmailDir(a) + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the file itself is left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(webmailDir(a))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(UserFiles, MissingFileAndMissingRecord) {
  Fixture f;
  f.add("a@example.test", f.root + "/vmail/example.test/a");
  auto r = readUserFile(*f.mail, "a@example.test", "labels.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));

  auto nr = readUserFile(*f.mail, "ghost@example.test", "labels.json");
  ASSERT_FALSE(nr);
  EXPECT_EQ(nr.error().text, "not found");
  EXPECT_FALSE(isNotExist(nr.error()));

  auto w = writeUserFile(*f.mail, "ghost@example.test", "labels.json", "[]");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "not found");
  EXPECT_FALSE(fs::exists(f.root + "/vmail/.webmail/ghost@example.test"));
}

TEST(UserFiles, OwnershipGoesToTheMailboxUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Fixture f;
  auto mb = f.add("a@example.test", f.root + "/vmail/example.test/a", 4321, 4322);
  ASSERT_TRUE(writeUserFile(*f.mail, "a@example.test", "twofa.json", "{}"));
  for (const std::string& p : {webmailDir(mb), fs::path(webmailDir(mb)).parent_path().string(),
                               webmailDir(mb) + "/twofa.json"}) {
    SCOPED_TRACE(p);
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

TEST(UserFiles, ConcurrentWritersNeverTearTheFile) {
  Fixture f;
  auto mb = f.add("a@example.test", f.root + "/vmail/example.test/a");
  const std::string one(256 * 1024, '1');
  const std::string two(200 * 1024, '2');
  ASSERT_TRUE(writeUserFile(*f.mail, "a@example.test", "contacts.json", one));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, torn{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 60; ++i)
      if (!writeUserFile(*f.mail, "a@example.test", "contacts.json", content)) ++failures;
  };
  std::thread reader([&] {
    while (!stop) {
      auto r = readUserFile(*f.mail, "a@example.test", "contacts.json");
      if (!r || (*r != one && *r != two)) ++torn;
    }
  });
  std::thread w1(writer, one), w2(writer, two);
  w1.join();
  w2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  for (auto& e : fs::directory_iterator(webmailDir(mb)))
    EXPECT_EQ(e.path().filename(), "contacts.json") << "left behind: " << e.path();
}

}  // namespace
}  // namespace wm::webmail
