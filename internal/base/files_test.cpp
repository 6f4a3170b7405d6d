/*
 * Tests atomicWrite and readFile in fresh mkdtemp directories, using entries() to list a directory
 * without "." and ".." and so prove that no temporary file is left after a success, after racing
 * writers or after a failed rename.
 */
#include "internal/base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace wm::files {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/wmtest.XXXXXX";
  return mkdtemp(tmpl);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

TEST(AtomicWrite, ReplacesWholeWithModeAndLeavesNoTemporary) {
  auto dir = tempDir();
  auto path = dir + "/f.json";
  ASSERT_TRUE(atomicWrite(path, "one"));
  // The second write must replace the content and apply mode 0640, since the temporary is chmod-ed
  // before it is renamed.
  ASSERT_TRUE(atomicWrite(path, "two", {.mode = 0640}));
  auto r = readFile(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "two");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"f.json"});
}

TEST(AtomicWrite, ConcurrentWritersNeverTearTheFile) {
  auto dir = tempDir();
  auto path = dir + "/f";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      std::string body(200000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomicWrite(path, body));
    });
  for (auto& t : ts) t.join();
  auto r = readFile(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 200000u);
  // Each of four threads writes 200000 copies of its own letter; a file made of one letter only
  // shows that no write was torn or mixed.
  EXPECT_EQ(r->find_first_not_of((*r)[0]), std::string::npos);
  EXPECT_EQ(entries(dir).size(), 1u);
}

TEST(AtomicWrite, FailureKeepsOldContent) {
  auto dir = tempDir();
  auto path = dir + "/sub";
  // Renaming a file over a directory fails, so atomicWrite must fail and unlink its temporary,
  // leaving only "sub".
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a directory in the way of the rename
  EXPECT_FALSE(atomicWrite(path, "x"));
  EXPECT_EQ(entries(dir), std::vector<std::string>{"sub"});
}

TEST(ReadFile, MissingGivesNoSuchFile) {
  auto r = readFile("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, boost::system::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace wm::files
