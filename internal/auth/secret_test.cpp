/*
 * Tests key loading and master password reading against real files in a fresh temporary directory
 * per test, checking sizes, contents, permission bits and failure when the parent directory cannot
 * be created.
 */
#include "internal/auth/secret.hpp"

#include "internal/base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace wm::auth {
namespace {

// Creates a unique directory under /tmp and removes it with everything inside when it goes out of
// scope.
struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/wmauth.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
};

unsigned modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps only the permission bits, so 0600 compares equal whatever the file type bits are.
  return st.st_mode & 0777;
}

TEST(Secret, MissingFileGetsNewKeyInNewDirectory) {
  TempRoot root;
  std::string path = root.path + "/etc/webmail-session.key";
  auto key = LoadOrCreateSecret(path);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(root.path + "/etc"), 0750u);
  auto onDisk = files::readFile(path);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, *key);
  // The next start reads the same key.
  auto again = LoadOrCreateSecret(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
}

TEST(Secret, ShortFileIsReplacedLongFileUsedWhole) {
  struct Row {
    size_t size;
    bool kept;
  } rows[] = {{0, false}, {31, false}, {32, true}, {40, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    TempRoot root;
    std::string path = root.path + "/webmail-sso.key";
    std::string old(row.size, '\0');
    // Pattern bytes 1, 8, 15 and so on make it unlikely that a new random key matches the old
    // prefix.
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(files::atomicWrite(path, old, {.mode = 0644}));
    auto key = LoadOrCreateSecret(path);
    ASSERT_TRUE(key);
    if (row.kept) {
      EXPECT_EQ(*key, old);
    } else {
      EXPECT_EQ(key->size(), 32u);
      if (row.size > 0) EXPECT_NE(key->substr(0, row.size), old);
      EXPECT_EQ(*files::readFile(path), *key);
      EXPECT_EQ(modeOf(path), 0600u);
    }
  }
}

TEST(Secret, UncreatableDirectoryIsAnError) {
  TempRoot root;
  // A regular file where the directory should go makes directory creation fail, so no key is
  // returned.
  ASSERT_TRUE(files::atomicWrite(root.path + "/etc", "a file where the directory goes"));
  auto key = LoadOrCreateSecret(root.path + "/etc/webmail-sso.key");
  EXPECT_FALSE(key);
}

TEST(MasterPassword, TrimmedContentOrAbsent) {
  TempRoot root;
  std::string path = root.path + "/webmail-master.pass";
  EXPECT_EQ(readMasterPassword(path), std::nullopt);
  ASSERT_TRUE(files::atomicWrite(path, "  0123456789abcdef0123456789abcdef0123456789abcdef\n"));
  EXPECT_EQ(readMasterPassword(path), "0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(files::atomicWrite(path, "\n"));
  EXPECT_EQ(readMasterPassword(path), "");
}

}  // namespace
}  // namespace wm::auth
