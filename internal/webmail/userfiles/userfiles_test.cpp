/*
 * Exercises the per-mailbox file store: how its path is derived from the maildir, write-then-read
 * with modes, the difference between a missing file and a missing record, ownership and refusal of
 * planted links when run as root, and writers racing on one file. Each test builds its own
 * Fixture, a temporary root holding a state store and a mail manager, so no test sees another's
 * files.
 */
#include "internal/webmail/userfiles/userfiles.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/config/config.hpp"
#include "internal/state/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

// mkdtemp gives each fixture a fresh directory; the store and the manager's config both live under
// it, and the destructor removes it whole.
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

  // Without explicit ids the record takes the test process's effective uid and gid, so handing the
  // directory to the mailbox's user needs no root.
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
  // b's maildir ends in "/" yet must land in the same shared .webmail directory as a's.
  auto b = f.add("b@example.test", f.root + "/vmail/example.test/b/");
  ASSERT_TRUE(writeUserFile(*f.mail, "a@example.test", "settings.json", "{\"x\":1}"));
  ASSERT_TRUE(writeUserFile(*f.mail, "b@example.test", "settings.json", "{\"y\":2}"));
  EXPECT_EQ(webmailDir(a), f.root + "/vmail/.webmail/a@example.test");
  EXPECT_EQ(fs::path(webmailDir(a)).parent_path(), fs::path(webmailDir(b)).parent_path());

  EXPECT_EQ(readUserFile(*f.mail, "a@example.test", "settings.json").value(), "{\"x\":1}");
  EXPECT_EQ(readUserFile(*f.mail, "b@example.test", "settings.json").value(), "{\"y\":2}");
  safedir::FileState read{};
  ASSERT_TRUE(readUserFile(*f.mail, "a@example.test", "settings.json", &read));
  // The state filled by the read must equal a later stat of the unchanged file; 7 is the byte
  // count of {"x":1}.
  EXPECT_EQ(statUserFile(*f.mail, "a@example.test", "settings.json").value(), read);
  EXPECT_EQ(read.size, 7);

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

// A missing file must be a not-exists error that callers can map to defaults, while an unknown
// address gives "not found", which isNotExist must reject.
TEST(UserFiles, MissingFileAndMissingRecord) {
  Fixture f;
  f.add("a@example.test", f.root + "/vmail/example.test/a");
  auto r = readUserFile(*f.mail, "a@example.test", "labels.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));

  EXPECT_TRUE(isNotExist(statUserFile(*f.mail, "a@example.test", "labels.json").error()));
  EXPECT_EQ(statUserFile(*f.mail, "ghost@example.test", "labels.json").error().text, "not found");

  auto nr = readUserFile(*f.mail, "ghost@example.test", "labels.json");
  ASSERT_FALSE(nr);
  EXPECT_EQ(nr.error().text, "not found");
  EXPECT_FALSE(isNotExist(nr.error()));

  auto w = writeUserFile(*f.mail, "ghost@example.test", "labels.json", "[]");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "not found");
  // A failed write for an unknown address must not have created its directory.
  EXPECT_FALSE(fs::exists(f.root + "/vmail/.webmail/ghost@example.test"));
}

TEST(UserFiles, OwnershipGoesToTheMailboxUserButNotTheSharedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Fixture f;
  // Distinct ids per mailbox show each directory went to its own user rather than to the last
  // writer.
  auto a = f.add("a@example.test", f.root + "/vmail/example.test/a", 4321, 4322);
  auto b = f.add("b@example.test", f.root + "/vmail/example.test/b", 4331, 4332);
  ASSERT_TRUE(writeUserFile(*f.mail, "a@example.test", "twofa.json", "{}"));
  ASSERT_TRUE(writeUserFile(*f.mail, "b@example.test", "twofa.json", "{}"));
  struct Row {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } rows[] = {
      {webmailDir(a), 4321, 4322, 0700},
      {webmailDir(a) + "/twofa.json", 4321, 4322, 0600},
      {webmailDir(b), 4331, 4332, 0700},
      // The shared directory is nobody's but the process's, whoever wrote last.
      {fs::path(webmailDir(a)).parent_path().string(), ::geteuid(), ::getegid(), 0711},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    struct stat st{};
    // lstat, so a link in place of a path would be reported as the link, not its target; 07777
    // also catches set-id and sticky bits.
    ASSERT_EQ(::lstat(row.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.uid);
    EXPECT_EQ(st.st_gid, row.gid);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
  }
}

// The mailbox's user owns the tree around its directory and plants links
// (or swaps a directory during a write) to steer the process. Each attack
// fails with an error and a log line, and the process's own directory keeps
// its owner, mode and content.
TEST(UserFiles, LinksUnderTheTreeAreRefusedNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the process and its victim";
  // A non-root owner for the tree around the mailbox directory, playing the user who plants the
  // links.
  constexpr int kUser = 65534, kGroup = 65534;
  struct Paths {
    std::string vmail, shared, own, target;
  };
  struct Row {
    const char* name;
    std::function<void(const Paths&)> plant;      // before the call
    // Runs through the before-rename hook, after the temporary file is complete, to swap a
    // directory mid-write.
    std::function<void(const Paths&)> duringWrite;  // just before the rename
    bool write;
  } rows[] = {
      {"per-mailbox directory is a link, write",
       [](const Paths& p) { fs::create_directory_symlink(p.target, p.own); }, {}, true},
      {"per-mailbox directory is a link, read",
       [](const Paths& p) { fs::create_directory_symlink(p.target, p.own); }, {}, false},
      {"shared directory is a link, write",
       [](const Paths& p) {
         // The loop makes the shared directory before planting, so it is removed first and
         // replaced by the link.
         fs::remove(p.shared);
         fs::create_directory_symlink(p.target, p.shared);
       },
       {}, true},
      {"settings.json is a link, read",
       [](const Paths& p) {
         // The directory is real here, so only the file itself is the link.
         fs::create_directory(p.own);
         fs::create_symlink(p.target + "/secret", p.own + "/settings.json");
       },
       {}, false},
      {"settings.json is a link, write",
       [](const Paths& p) {
         fs::create_directory(p.own);
         fs::create_symlink(p.target + "/secret", p.own + "/settings.json");
       },
       {}, true},
      {"per-mailbox directory swapped for a link during the write",
       [](const Paths& p) { fs::create_directory(p.own); },
       [](const Paths& p) {
         // Swapped after the temporary file is written: the write lands in the moved directory,
         // and only the post-write parent check can notice.
         fs::rename(p.own, p.own + ".old");
         fs::create_directory_symlink(p.target, p.own);
       },
       true},
      {"shared directory swapped for a link during the write", {},
       [](const Paths& p) {
         fs::rename(p.shared, p.shared + ".old");
         fs::create_directory_symlink(p.target, p.shared);
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fixture per row keeps one row's links and renames out of the next.
    Fixture f;
    f.add("a@example.test", f.root + "/vmail/example.test/a", kUser, kGroup);
    Paths p{f.root + "/vmail", f.root + "/vmail/.webmail", f.root + "/vmail/.webmail/a@example.test",
            f.root + "/target"};
    // The target is root-owned, 0700, holding one file; every link points here, and it must come
    // out untouched.
    fs::create_directories(p.shared);
    fs::create_directories(p.target);
    ASSERT_EQ(::chmod(p.target.c_str(), 0700), 0);
    { std::ofstream(p.target + "/secret") << "root's"; }
    // The user owns vmail and the shared directory, so each planted link is one that user could
    // really make.
    for (const auto& d : {p.vmail, p.shared}) ASSERT_EQ(::chown(d.c_str(), kUser, kGroup), 0);
    if (row.plant) row.plant(p);
    std::vector<std::string> logged;
    // Every log line is captured; exactly one is expected per refusal.
    log::setSinkForTest([&](std::string_view l) { logged.emplace_back(l); });
    if (row.duringWrite) setBeforeRenameHookForTest([&] { row.duringWrite(p); });
    bool failed = false;
    if (row.write) {
      auto w = writeUserFile(*f.mail, "a@example.test", "settings.json", "{\"x\":1}");
      failed = !w;
    } else {
      auto r = readUserFile(*f.mail, "a@example.test", "settings.json");
      failed = !r;
      if (r) EXPECT_NE(*r, "root's");
    }
    // Hook and sink are reset right after the call so later rows and tests do not run them.
    setBeforeRenameHookForTest({});
    log::setSinkForTest({});
    EXPECT_TRUE(failed) << "the call went through";
    EXPECT_EQ(logged.size(), 1u) << "one log line for the refusal";

    struct stat st{};
    // The target keeps owner root, mode 0700, its single file, that file's content and owner:
    // nothing was written, chowned or read through a link.
    ASSERT_EQ(::stat(p.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> inTarget;
    for (const auto& e : fs::directory_iterator(p.target)) inTarget.push_back(e.path().filename());
    EXPECT_EQ(inTarget, std::vector<std::string>{"secret"});
    std::ifstream in(p.target + "/secret");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "root's");
    ASSERT_EQ(::stat((p.target + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// The two contents differ in byte and in length, so any partial or mixed file seen by the reader
// fails both comparisons and counts as torn, as does any failed read.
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
  // Stop is set only after both writers finish, so the reader overlaps the whole race.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Every temporary file must have been renamed into place or removed; only contacts.json may
  // remain.
  for (auto& e : fs::directory_iterator(webmailDir(mb)))
    EXPECT_EQ(e.path().filename(), "contacts.json") << "left behind: " << e.path();
}

}  // namespace
}  // namespace wm::webmail
