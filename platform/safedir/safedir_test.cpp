/*
 * Exercises Dir against a temporary tree made by Tree. The tree subdirectory is handed to uid
 * 65534 when the test runs as root, and target is a 0700 directory holding one 0600 file. After
 * each risky step, expectTargetUntouched checks target's owner, mode, file list and content. Tests
 * cover modes and ownership, FileState, a table of planted links and a FIFO that must each fail, a
 * rename-and-link swap injected through beforeRename, isChildOf, and remove. The link table needs
 * root and is skipped otherwise.
 */
#include "platform/safedir/safedir.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace wm::safedir {
namespace {

namespace fs = std::filesystem;

// A user the tree is given to when the test runs as root (nobody).
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A set, so order does not matter. Hidden names are listed too, so a leftover ".<digits>.tmp"
// would show up.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// root/tree   belongs to the test user (when root): the attacker's ground
// root/target a directory of the process's own, mode 0700, with one file
struct Tree {
  Tree() {
    // mkdtemp rewrites the X's in place, so it needs the writable buffer from tmpl.data().
    std::string tmpl = (fs::temp_directory_path() / "wm-safedir-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    tree = root + "/tree";
    target = root + "/target";
    fs::create_directories(tree + "/sub");
    fs::create_directories(target);
    ::chmod(target.c_str(), 0700);
    std::ofstream(target + "/secret") << "root's";
    ::chmod((target + "/secret").c_str(), 0600);
    // Only root can give the tree away; otherwise it stays the test user's own.
    if (::geteuid() == 0) {
      for (const auto& p : {tree, tree + "/sub"})
        EXPECT_EQ(::chown(p.c_str(), kUser, kGroup), 0);
    }
  }
  ~Tree() { fs::remove_all(root); }

  // The target exactly as it was made: owner, mode and content.
  void expectTargetUntouched() const {
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(names(target), std::set<std::string>{"secret"});
    EXPECT_EQ(slurp(target + "/secret"), "root's");
    ASSERT_EQ(::stat((target + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  std::string root, tree, target;
};

// The owner is set only as root; a non-root process cannot give a file to another user.
Dir::WriteOptions owned() {
  Dir::WriteOptions o;
  o.mode = 0600;
  if (::geteuid() == 0) {
    o.uid = static_cast<int>(kUser);
    o.gid = static_cast<int>(kGroup);
  }
  return o;
}

TEST(SafeDir, WriteReadModesAndOwner) {
  Tree t;
  auto top = Dir::open(t.tree);
  ASSERT_TRUE(top) << top.error().text;
  // Starting at true proves that makeChild resets it to false for an existing directory.
  bool created = true;
  auto sub = top->makeChild("sub", 0700, &created);
  ASSERT_TRUE(sub);
  EXPECT_FALSE(created);
  auto fresh = top->makeChild("fresh", 0711, &created);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(created);
  // Checks that the chmod after mkdirat sets the exact mode.
  EXPECT_EQ(fresh->owner().value().mode, 0711u) << "the umask does not narrow it";

  ASSERT_TRUE(sub->writeFile("a.json", "one", owned()));
  ASSERT_TRUE(sub->writeFile("a.json", "two", owned()));
  EXPECT_EQ(sub->readFile("a.json").value(), "two");
  // Both writes went through temporary files; only the final name may remain.
  EXPECT_EQ(names(t.tree + "/sub"), std::set<std::string>{"a.json"}) << "no temporary file left";
  struct stat st{};
  ASSERT_EQ(::stat((t.tree + "/sub/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) EXPECT_EQ(st.st_uid, kUser);

  auto missing = sub->readFile("none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ENOENT);
  EXPECT_FALSE(isLinkRefused(missing.error()));

  // Each invalid name must be rejected by validName before any system call.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sub->readFile(bad));
    EXPECT_FALSE(sub->writeFile(bad, "x", owned()));
    EXPECT_FALSE(top->child(bad));
  }
}

TEST(SafeDir, FileStateFollowsReplacement) {
  Tree t;
  auto sub = Dir::open(t.tree + "/sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->writeFile("c.json", "first", owned()));
  FileState read{};
  ASSERT_EQ(sub->readFile("c.json", &read).value(), "first");
  auto st = sub->statFile("c.json");
  ASSERT_TRUE(st);
  // The state from reading and the state from statFile must describe the same file.
  EXPECT_EQ(*st, read) << "the state of the file read is the state stat sees";
  EXPECT_EQ(read.size, 5);
  ASSERT_TRUE(sub->writeFile("c.json", "other", owned()));
  auto after = sub->statFile("c.json");
  ASSERT_TRUE(after);
  // "other" is also 5 bytes, so the difference comes from the new inode of the renamed temporary
  // file or from its times.
  EXPECT_NE(*after, read) << "same size, new file";
  EXPECT_EQ(sub->statFile("none").error().code.value(), ENOENT);
  ASSERT_EQ(::symlink("c.json", (t.tree + "/sub/link").c_str()), 0);
  EXPECT_TRUE(isLinkRefused(sub->statFile("link").error()));
  EXPECT_FALSE(sub->statFile(".."));
}

// Links and strange files planted by the tree's owner, each with the step
// that meets it. Every step fails with an error and the target keeps its
// owner, mode and content.
TEST(SafeDir, LinksAreRefusedNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the process and its victim";
  // plant prepares the tree, step runs on the opened tree, and linkRefused says whether ELOOP is
  // expected.
  struct Row {
    const char* name;
    std::function<void(const Tree&)> plant;
    std::function<Result<void>(const Dir& top)> step;
    bool linkRefused;
  } rows[] = {
      {"directory link, opened",
       [](const Tree& t) { fs::create_directory_symlink(t.target, t.tree + "/box"); },
       [](const Dir& top) -> Result<void> {
         WM_TRY(auto d, top.child("box"));
         return {};
       },
       true},
      {"directory link, made",
       [](const Tree& t) { fs::create_directory_symlink(t.target, t.tree + "/box"); },
       [](const Dir& top) -> Result<void> {
         // mkdirat hits EEXIST on the link, and child then refuses it, so chown and the write
         // never run.
         WM_TRY(auto d, top.makeChild("box", 0700));
         WM_TRY_VOID(d.chown(static_cast<int>(kUser), static_cast<int>(kGroup)));
         return d.writeFile("settings.json", "{}", owned());
       },
       true},
      {"file link, read",
       [](const Tree& t) { fs::create_symlink(t.target + "/secret", t.tree + "/sub/settings.json"); },
       [](const Dir& top) -> Result<void> {
         WM_TRY(auto d, top.child("sub"));
         WM_TRY(auto text, d.readFile("settings.json"));
         return {};
       },
       true},
      {"file link, written",
       [](const Tree& t) { fs::create_symlink(t.target + "/secret", t.tree + "/sub/settings.json"); },
       [](const Dir& top) -> Result<void> {
         WM_TRY(auto d, top.child("sub"));
         return d.writeFile("settings.json", "{}", owned());
       },
       true},
      {"dangling link where a new file goes",
       [](const Tree& t) { fs::create_symlink(t.target + "/new", t.tree + "/sub/settings.json"); },
       [](const Dir& top) -> Result<void> {
         WM_TRY(auto d, top.child("sub"));
         // writeFile's fstatat sees the link before creating anything, so target/new is never
         // made; the file-list check in expectTargetUntouched would catch it.
         return d.writeFile("settings.json", "{}", owned());
       },
       true},
      {"FIFO instead of a file",
       [](const Tree& t) { ASSERT_EQ(::mkfifo((t.tree + "/sub/settings.json").c_str(), 0600), 0); },
       [](const Dir& top) -> Result<void> {
         WM_TRY(auto d, top.child("sub"));
         // The FIFO is refused with EINVAL, not as a link, hence false.
         WM_TRY(auto text, d.readFile("settings.json"));
         return {};
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh tree for each row, so one row's plant cannot affect another.
    Tree t;
    row.plant(t);
    auto top = Dir::open(t.tree);
    ASSERT_TRUE(top);
    auto r = row.step(*top);
    ASSERT_FALSE(r) << "the step went through";
    EXPECT_EQ(isLinkRefused(r.error()), row.linkRefused) << r.error().text;
    t.expectTargetUntouched();
  }
}

// The directory is swapped for a link to the target after it was opened:
// the file lands in the directory that was opened (now elsewhere), never
// through the link, and the caller can tell the directory moved.
TEST(SafeDir, SwapDuringTheWriteStaysInTheOpenedDirectory) {
  Tree t;
  auto top = Dir::open(t.tree);
  ASSERT_TRUE(top);
  auto sub = top->child("sub");
  ASSERT_TRUE(sub);
  auto opt = owned();
  // Runs just before the rename: moves sub away and puts a link to target under its old name.
  opt.beforeRename = [&] {
    fs::rename(t.tree + "/sub", t.tree + "/moved");
    fs::create_directory_symlink(t.target, t.tree + "/sub");
  };
  ASSERT_TRUE(sub->writeFile("settings.json", "{\"x\":1}", opt));
  // sub is now a link, so fstatat without following sees no directory.
  EXPECT_FALSE(sub->isChildOf(*top, "sub"));
  // The file landed in the directory that was opened, now at its new name.
  EXPECT_EQ(slurp(t.tree + "/moved/settings.json"), "{\"x\":1}");
  t.expectTargetUntouched();
}

TEST(SafeDir, IsChildOfSeesTheSameDirectoryOnly) {
  Tree t;
  auto top = Dir::open(t.tree);
  auto sub = top->child("sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->isChildOf(*top, "sub"));
  EXPECT_FALSE(sub->isChildOf(*top, "other"));
  // A new directory under the old name has a different inode, while the renamed one still matches.
  fs::rename(t.tree + "/sub", t.tree + "/other");
  fs::create_directory(t.tree + "/sub");
  EXPECT_FALSE(sub->isChildOf(*top, "sub")) << "a new directory under the old name";
  EXPECT_TRUE(sub->isChildOf(*top, "other"));
}

// remove takes away the entry itself: a link goes, what it points to stays.
TEST(SafeDir, RemoveTakesTheLinkNotItsTarget) {
  Tree t;
  // The link points at the target's file; only the link may go.
  fs::create_symlink(t.target + "/secret", t.tree + "/sub/script");
  std::ofstream(t.tree + "/sub/plain") << "x";
  auto top = Dir::open(t.tree);
  ASSERT_TRUE(top);
  auto sub = top->child("sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->remove("script"));
  ASSERT_TRUE(sub->remove("plain"));
  EXPECT_EQ(names(t.tree + "/sub"), std::set<std::string>{});
  auto missing = sub->remove("plain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, boost::system::errc::no_such_file_or_directory);
  // "../target" contains a slash and is rejected by validName.
  EXPECT_FALSE(sub->remove("../target"));
  t.expectTargetUntouched();
}

}  // namespace
}  // namespace wm::safedir
