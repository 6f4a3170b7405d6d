/*
 * Tests the state store against a fresh temporary root per test: directory and file modes after
 * Open, name validation and its error texts, listing, snapshot rotation, failure paths and the
 * file lock. model::Forward serves as the sample record type, going through the store's typed Load
 * and Save. Directory checks read the file system directly, so they do not depend on the store's
 * own listing.
 */
#include "internal/state/store.hpp"

#include "internal/base/files.hpp"
#include "internal/model/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace wm::state {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under /tmp, removed with everything inside when the test ends.
struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/wmstate.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempRoot() { fs::remove_all(path); }
};

// Sorted so comparisons do not depend on the directory's iteration order.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Permission bits only; the EXPECT marks the test failed if the path is missing.
unsigned modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

model::Forward sampleForward(std::string source, std::string owner) {
  model::Forward f;
  f.source = std::move(source);
  f.owner = std::move(owner);
  f.dests = {"x@example.org"};
  return f;
}

TEST(StoreOpen, CreatesDirectoriesAndLockFile) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(modeOf(root.path + "/state"), 0750u);
  EXPECT_EQ(modeOf(root.path + "/var/backup/state"), 0750u);
  EXPECT_EQ(modeOf(root.path + "/state/.lock"), 0600u);
}

TEST(StoreOpen, FailsWhenStateDirCannotBeCreated) {
  TempRoot root;
  // A regular file named state makes makeDirs fail, so Open must return an error instead of a
  // store.
  ASSERT_TRUE(files::atomicWrite(root.path + "/state", "not a directory"));
  EXPECT_FALSE(Open(root.path));
}

// Each row pairs a candidate with whether validName accepts it and the exact error text. The
// escaped rows show quoteName's handling of tab, quote, backslash, NUL and a byte that is not
// UTF-8, while valid UTF-8 stays as written even though the name is refused.
TEST(StoreNames, ValidationTable) {
  struct Row {
    std::string name;
    bool ok;
    const char* error;
  } rows[] = {
      {"..", false, "invalid name \"..\""},
      {".", false, "invalid name \".\""},
      {"a/b", false, "invalid name \"a/b\""},
      {"-x", false, "invalid name \"-x\""},
      {"", false, "invalid name \"\""},
      {".hidden", false, "invalid name \".hidden\""},
      {"a+b_at_x", false, "invalid name \"a+b_at_x\""},
      {"tab\tq\"\\", false, "invalid name \"tab\\tq\\\"\\\\\""},
      {std::string("nul\0x", 5), false, "invalid name \"nul\\x00x\""},
      {"bad\xff", false, "invalid name \"bad\\xff\""},
      {"caf\xc3\xa9", false, "invalid name \"caf\xc3\xa9\""},
      {"a_at_b.c", true, ""},
      {"A9.x-y_z", true, ""},
      {"0", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(validName(row.name), row.ok);
    if (!row.ok) EXPECT_EQ(invalidName(row.name).text, row.error);
  }
}

TEST(StoreNames, InvalidNamesFailBeforeAnyFileAccess) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  Store& s = **st;
  // Each bad name is tried as kind and as record name where the API allows; every call must fail
  // with the invalid-name text, not a file error.
  for (std::string bad : {"..", "a/b", "-x", ""}) {
    SCOPED_TRACE(bad);
    std::string want = "invalid name \"" + bad + "\"";
    auto save = s.Save(bad, "ok", sampleForward("a@b", "o"));
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().text, want);
    auto save2 = s.Save("forwards", bad, sampleForward("a@b", "o"));
    ASSERT_FALSE(save2);
    EXPECT_EQ(save2.error().text, want);
    auto load = s.Load<model::Forward>("forwards", bad);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().text, want);
    auto list = s.List(bad);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text, want);
    auto del = s.Delete("forwards", bad);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().text, want);
    EXPECT_FALSE(s.Exists("forwards", bad));
    EXPECT_FALSE(s.Exists(bad, "ok"));
  }
  // Nothing was created by the refused calls.
  EXPECT_EQ(dirNames(root.path + "/state"), std::vector<std::string>{".lock"});
  // The backup root stays empty too, so no snapshot directory was made for a refused name.
  EXPECT_TRUE(dirNames(root.path + "/var/backup/state").empty());
}

TEST(StoreList, MissingKindIsEmptyAndOnlyRecordsAreListed) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  Store& s = **st;
  auto none = s.List("nothing");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());

  std::string dir = root.path + "/state/forwards";
  // The files seeded below cover a hidden record, a non-.toml file, an uppercase name and a
  // leftover temporary file; d.toml as a directory must not be listed either.
  ASSERT_TRUE(files::makeDirs(dir, 0750));
  for (const char* f : {"b.toml", "a.toml", ".x.toml", "x.txt", "B.toml", ".c-123.tmp"})
    ASSERT_TRUE(files::atomicWrite(dir + "/" + f, "source = \"s\"\n"));
  ASSERT_TRUE(files::makeDirs(dir + "/d.toml", 0750));
  ASSERT_TRUE(files::makeDirs(dir + "/sub", 0750));
  auto names = s.List("forwards");
  ASSERT_TRUE(names);
  // Byte order puts B before a; .x.toml, x.txt, the .tmp file and both directories are left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(s.Exists("forwards", "a"));
  EXPECT_FALSE(s.Exists("forwards", "d"));   // a directory
  EXPECT_FALSE(s.Exists("forwards", "zz"));  // missing
}

TEST(StoreSave, TwelveSavesKeepTheTenNewestSnapshots) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  Store& s = **st;
  // The first save finds nothing to snapshot, so saves 2 to 12 each back up the previous version:
  // eleven snapshots, of which the newest ten (versions 2 to 11) survive.
  for (int i = 1; i <= 12; ++i) {
    auto f = sampleForward("a@b.c", "owner" + std::to_string(i));
    auto r = s.Save("forwards", "a_at_b.c", f);
    ASSERT_TRUE(r) << r.error().text;
  }
  auto live = s.Load<model::Forward>("forwards", "a_at_b.c");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->owner, "owner12");
  EXPECT_EQ(modeOf(root.path + "/state/forwards/a_at_b.c.toml"), 0600u);
  // Only the live file remains; no temporary file was left.
  EXPECT_EQ(dirNames(root.path + "/state/forwards"), std::vector<std::string>{"a_at_b.c.toml"});

  std::string snapDir = root.path + "/var/backup/state/forwards/a_at_b.c";
  EXPECT_EQ(modeOf(snapDir), 0750u);
  auto snaps = dirNames(snapDir);
  ASSERT_EQ(snaps.size(), 10u);
  // Stamps look like 20260301T090507.123456.toml and the oldest ones went:
  // the snapshots hold versions 2..11 in name order.
  for (size_t i = 0; i < snaps.size(); ++i) {
    SCOPED_TRACE(snaps[i]);
    ASSERT_EQ(snaps[i].size(), std::string("20260301T090507.123456.toml").size());
    // Index 8 is the date/time separator and 15 the dot before the microseconds, as snapshotStamp
    // formats them.
    EXPECT_EQ(snaps[i][8], 'T');
    EXPECT_EQ(snaps[i][15], '.');
    EXPECT_EQ(modeOf(snapDir + "/" + snaps[i]), 0600u);
    auto text = files::readFile(snapDir + "/" + snaps[i]);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("owner = \"owner" + std::to_string(i + 2) + "\"\n"), std::string::npos)
        << *text;
  }
}

TEST(StoreSave, FailedSnapshotLeavesPreviousVersion) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  Store& s = **st;
  ASSERT_TRUE(s.Save("forwards", "f", sampleForward("f@x", "one")));
  // The record's snapshot directory cannot be created: a file is in its way.
  ASSERT_TRUE(files::makeDirs(root.path + "/var/backup/state/forwards", 0750));
  // A plain file where the record's backup directory belongs makes makeDirs in snapshot fail, and
  // with it every later write or delete of that record.
  ASSERT_TRUE(files::atomicWrite(root.path + "/var/backup/state/forwards/f", "in the way"));
  auto r = s.Save("forwards", "f", sampleForward("f@x", "two"));
  ASSERT_FALSE(r);
  auto del = s.Delete("forwards", "f");
  ASSERT_FALSE(del);
  auto live = s.Load<model::Forward>("forwards", "f");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->owner, "one");
  // No temporary file was left either: the write stopped before atomicWrite ran.
  EXPECT_EQ(dirNames(root.path + "/state/forwards"), std::vector<std::string>{"f.toml"});
}

TEST(StoreDelete, SnapshotsThenRemovesAndMissingIsFine) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  Store& s = **st;
  ASSERT_TRUE(s.Save("forwards", "f", sampleForward("f@x", "one")));
  ASSERT_TRUE(s.Delete("forwards", "f"));
  EXPECT_FALSE(s.Exists("forwards", "f"));
  // One snapshot holds the deleted content; the second Delete finds no file, makes no snapshot and
  // still succeeds, as does a kind that was never created.
  EXPECT_EQ(dirNames(root.path + "/var/backup/state/forwards/f").size(), 1u);
  EXPECT_TRUE(s.Delete("forwards", "f"));
  EXPECT_TRUE(s.Delete("never", "there"));
}

TEST(StoreLoad, MissingAndUndecodableRecordsAreErrors) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  Store& s = **st;
  auto missing = s.Load<model::Forward>("forwards", "nope");
  ASSERT_FALSE(missing);
  // The read error's code passes through Load unchanged, not wrapped as a decode error.
  EXPECT_EQ(missing.error().code, boost::system::errc::no_such_file_or_directory);

  ASSERT_TRUE(files::makeDirs(root.path + "/state/forwards", 0750));
  ASSERT_TRUE(files::atomicWrite(root.path + "/state/forwards/bad.toml", "source = [\n"));
  auto bad = s.Load<model::Forward>("forwards", "bad");
  ASSERT_FALSE(bad);
  // Decode errors are prefixed with "decode " and the record's full path.
  EXPECT_EQ(bad.error().text.rfind("decode " + root.path + "/state/forwards/bad.toml: ", 0), 0u);

  ASSERT_TRUE(files::atomicWrite(root.path + "/state/forwards/typed.toml", "keep_local = \"yes\"\n"));
  auto typed = s.Load<model::Forward>("forwards", "typed");
  ASSERT_FALSE(typed);
  // A key with the wrong type also fails decoding, and the message names the key.
  EXPECT_NE(typed.error().text.find("keep_local"), std::string::npos) << typed.error().text;
}

TEST(StoreLock, LockFileIsHeldExclusivelyDuringWrites) {
  TempRoot root;
  auto st = Open(root.path);
  ASSERT_TRUE(st);
  // Another process (here: another open file description) holding the lock
  // makes a write wait; once released the write goes through.
  int other = ::open((root.path + "/state/.lock").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // A second open of the lock file is a separate open file description, so its flock conflicts
  // with the store's even inside one process.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE((*st)->Save("forwards", "f", sampleForward("f@x", "o")));
    done = true;
  });
  // The writer gets 100 ms; done still false means Save is held at the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  ::flock(other, LOCK_UN);
  // Releasing the lock lets Save proceed; join waits for it to finish.
  writer.join();
  EXPECT_TRUE(done.load());
  ::close(other);
}

}  // namespace
}  // namespace wm::state
