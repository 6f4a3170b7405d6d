/*
 * Exercises the mail Manager against a real state directory. Each test builds a fresh temporary
 * root and writes record files by hand under state/<kind>/<name>.toml. It then checks what Get,
 * List, Save, Update and the forward listings read, write and refuse. Files are read and written
 * directly rather than through the manager, so the tests see exact bytes, including the snapshot
 * Save leaves under var/backup. kBobRecord stands for a suite-written record with an unknown key
 * and escaped strings, so round trips can be compared byte for byte.
 */
#include "internal/mail/manager.hpp"

#include "internal/base/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace wm::mail {
namespace {

namespace fs = std::filesystem;

// Owns one temporary root per test with a store and manager built over it; the destructor removes
// the whole tree, snapshots included.
struct Fixture {
  std::string root;
  std::shared_ptr<state::Store> store;
  std::unique_ptr<Manager> mgr;
  Fixture() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/wmmail.XXXXXX";
    root = mkdtemp(tmpl);
    auto st = state::Open(root);
    EXPECT_TRUE(st);
    store = *st;
    auto cfg = std::make_shared<const config::Config>(config::Config::defaults(root));
    mgr = std::make_unique<Manager>(store, cfg);
  }
  ~Fixture() { fs::remove_all(root); }

  // Lays a record out as the store does and creates the kind directory first. ASSERT_* in a void
  // helper returns only from the helper, so the failure is recorded but the test body keeps
  // running.
  void writeRecord(const std::string& kind, const std::string& name, const std::string& text) {
    ASSERT_TRUE(files::makeDirs(root + "/state/" + kind, 0750));
    ASSERT_TRUE(files::atomicWrite(root + "/state/" + kind + "/" + name + ".toml", text));
  }
  std::string readRecord(const std::string& kind, const std::string& name) {
    auto r = files::readFile(root + "/state/" + kind + "/" + name + ".toml");
    EXPECT_TRUE(r);
    // On a read failure the EXPECT above has already failed the test; the empty string only lets
    // the following comparison run.
    return r ? *r : "";
  }
};

// A record as the host suite writes it, with a key this program does not know.
const char* kBobRecord =
    "address = \"bob@example.com\"\n"
    "local = \"bob\"\n"
    "domain = \"example.com\"\n"
    "owner = \"acct1\"\n"
    "uid = 1001\n"
    "gid = 1002\n"
    "maildir = \"/home/acct1/mail/example.com/bob\"\n"
    "pass_hash = \"{SHA512-CRYPT}$6$salt$hash\"\n"
    "quota_mb = 2048\n"
    "created = 2025-11-02T08:30:15.123456789+01:00\n"
    "blocked = [\"spam.example\"]\n"
    "suite_flag = \"kept\"\n"
    "\n"
    "[vacation]\n"
    "  enabled = true\n"
    "  subject = \"Away\"\n"
    "  message = \"Back on \\\"Monday\\\".\\nBye\"\n"
    "  days = 7\n"
    "  from = \"2026-01-01\"\n"
    "  until = \"\"\n";

TEST(RecordName, AtSignsBecomeAt) {
  // Every '@' is replaced, not only the first, and a name without one passes through unchanged.
  EXPECT_EQ(recordName("bob@example.com"), "bob_at_example.com");
  EXPECT_EQ(recordName("a@b@c"), "a_at_b_at_c");
  EXPECT_EQ(recordName("plain"), "plain");
}

TEST(ManagerGet, ReadsAllFields) {
  Fixture fx;
  fx.writeRecord("mailboxes", "bob_at_example.com", kBobRecord);
  auto mb = fx.mgr->Get("bob@example.com");
  ASSERT_TRUE(mb) << mb.error().text;
  EXPECT_EQ(mb->address, "bob@example.com");
  EXPECT_EQ(mb->owner, "acct1");
  EXPECT_EQ(mb->uid, 1001);
  EXPECT_EQ(mb->gid, 1002);
  EXPECT_EQ(mb->maildir, "/home/acct1/mail/example.com/bob");
  EXPECT_EQ(mb->quotaMb, 2048);
  ASSERT_TRUE(mb->created);
  // The sub-second digits of created survive parsing, not only whole seconds.
  EXPECT_EQ(mb->created->time.nanosecond, 123456789u);
  ASSERT_TRUE(mb->vacation);
  EXPECT_TRUE(mb->vacation->enabled);
  // The TOML escapes for quote and newline in the stored text decode to a real quote and a real
  // newline.
  EXPECT_EQ(mb->vacation->message, "Back on \"Monday\".\nBye");
  EXPECT_EQ(mb->vacation->days, 7);
  EXPECT_EQ(mb->blocked, std::vector<std::string>{"spam.example"});
  // The record has no rules key, so rules keeps its empty default instead of causing an error.
  EXPECT_TRUE(mb->rules.empty());
}

TEST(ManagerGet, MissingRecordIsAnError) {
  Fixture fx;
  auto mb = fx.mgr->Get("nobody@example.com");
  ASSERT_FALSE(mb);
  // A missing record surfaces as the file-not-found code rather than as an empty mailbox.
  EXPECT_EQ(mb.error().code, boost::system::errc::no_such_file_or_directory);
}

TEST(ManagerGet, AddressWithoutRecordNameTouchesNoFile) {
  Fixture fx;
  // Even with a file of that exact name in place, the lookup is refused.
  fx.writeRecord("mailboxes", "a+b_at_x", kBobRecord);
  // The planted file holds a valid record, so this refusal shows the lookup fails on the derived
  // name without parsing that file.
  auto mb = fx.mgr->Get("a+b@x");
  ASSERT_FALSE(mb);
  EXPECT_EQ(mb.error().text, "invalid name \"a+b_at_x\"");
  model::Mailbox m;
  m.address = "a+b@x";
  auto saved = fx.mgr->Save(m);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "invalid name \"a+b_at_x\"");
  // Save is refused just as early: not even the backup directory it would snapshot into is
  // created.
  EXPECT_FALSE(fs::exists(fx.root + "/var/backup/state/mailboxes"));
}

TEST(ManagerList, SkipsCorruptRecordsAndSortsByAddress) {
  Fixture fx;
  // File names sort differently from the addresses inside them.
  fx.writeRecord("mailboxes", "a_at_z.com", "address = \"zed@z.com\"\n");
  fx.writeRecord("mailboxes", "m_at_x.com", "address = \"Amy@x.com\"\n");
  fx.writeRecord("mailboxes", "q_at_x.com", "address = \"bob@x.com\"\n");
  // An unterminated string fails to parse and a quoted uid fails the integer reader; List drops
  // both records instead of failing as a whole.
  fx.writeRecord("mailboxes", "corrupt", "address = \"broken\n");
  fx.writeRecord("mailboxes", "wrongtype", "address = \"w@x\"\nuid = \"1000\"\n");
  auto list = fx.mgr->List();
  ASSERT_TRUE(list) << list.error().text;
  std::vector<std::string> got;
  for (const auto& m : *list) got.push_back(m.address);
  EXPECT_EQ(got, (std::vector<std::string>{"Amy@x.com", "bob@x.com", "zed@z.com"}));
}

// A root with no mailboxes directory yet lists as empty, not as a missing-directory error.
TEST(ManagerList, NoMailboxesYetIsEmpty) {
  Fixture fx;
  auto list = fx.mgr->List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(ManagerSave, ChangingRulesKeepsTheRestAndSnapshotsThePrevious) {
  Fixture fx;
  fx.writeRecord("mailboxes", "bob_at_example.com", kBobRecord);
  auto mb = fx.mgr->Get("bob@example.com");
  ASSERT_TRUE(mb);
  model::MailRule rule;
  rule.match = "all";
  rule.conds = {{"from", "contains", "boss@"}, {"subject", "isnot", "x \"y\""}};
  rule.action = "fileinto";
  rule.arg = "Work";
  rule.stop = true;
  // The second rule has no conditions, which checks that an empty conds array is still written, as
  // conds = [].
  mb->rules = {rule, model::MailRule{"any", {}, "discard", "", false}};
  ASSERT_TRUE(fx.mgr->Save(*mb));

  // Known keys come out in the suite's order and the carried suite_flag follows the plain keys.
  // Tables come last: vacation, then each rule with its conditions as nested arrays of tables,
  // indented by depth.
  EXPECT_EQ(fx.readRecord("mailboxes", "bob_at_example.com"),
            "address = \"bob@example.com\"\n"
            "local = \"bob\"\n"
            "domain = \"example.com\"\n"
            "owner = \"acct1\"\n"
            "uid = 1001\n"
            "gid = 1002\n"
            "maildir = \"/home/acct1/mail/example.com/bob\"\n"
            "pass_hash = \"{SHA512-CRYPT}$6$salt$hash\"\n"
            "quota_mb = 2048\n"
            "created = 2025-11-02T08:30:15.123456789+01:00\n"
            "blocked = [\"spam.example\"]\n"
            "suite_flag = \"kept\"\n"
            "\n"
            "[vacation]\n"
            "  enabled = true\n"
            "  subject = \"Away\"\n"
            "  message = \"Back on \\\"Monday\\\".\\nBye\"\n"
            "  days = 7\n"
            "  from = \"2026-01-01\"\n"
            "  until = \"\"\n"
            "\n"
            "[[rules]]\n"
            "  match = \"all\"\n"
            "  action = \"fileinto\"\n"
            "  arg = \"Work\"\n"
            "  stop = true\n"
            "\n"
            "  [[rules.conds]]\n"
            "    field = \"from\"\n"
            "    op = \"contains\"\n"
            "    value = \"boss@\"\n"
            "\n"
            "  [[rules.conds]]\n"
            "    field = \"subject\"\n"
            "    op = \"isnot\"\n"
            "    value = \"x \\\"y\\\"\"\n"
            "\n"
            "[[rules]]\n"
            "  match = \"any\"\n"
            "  conds = []\n"
            "  action = \"discard\"\n"
            "  arg = \"\"\n"
            "  stop = false\n");

  // The previous version is in the backup tree, byte for byte.
  std::string snapDir = fx.root + "/var/backup/state/mailboxes/bob_at_example.com";
  std::vector<fs::path> snaps;
  for (auto& e : fs::directory_iterator(snapDir)) snaps.push_back(e.path());
  // One save means one snapshot, and it must hold the bytes from before that write.
  ASSERT_EQ(snaps.size(), 1u);
  auto prev = files::readFile(snaps[0]);
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, kBobRecord);

  // And it reads back equal.
  auto again = fx.mgr->Get("bob@example.com");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->rules.size(), 2u);
  EXPECT_EQ(again->rules[0].conds.size(), 2u);
  EXPECT_EQ(again->rules[0].conds[1].value, "x \"y\"");
  EXPECT_TRUE(again->rules[0].stop);
  EXPECT_EQ(again->passHash, "{SHA512-CRYPT}$6$salt$hash");
  // created compares equal after a write and re-read, so offset and nanoseconds round-trip.
  EXPECT_EQ(*again->created, *mb->created);
}

TEST(ManagerSave, EmptyListsAndAbsentVacationAreOmitted) {
  Fixture fx;
  model::Mailbox m;
  m.address = "new@x.org";
  m.local = "new";
  m.domain = "x.org";
  ASSERT_TRUE(fx.mgr->Save(m));
  std::string text = fx.readRecord("mailboxes", "new_at_x.org");
  // These keys are written only when set or non-empty, so a bare mailbox's text contains none of
  // them; this also shows Save does not fill in created.
  for (const char* key : {"vacation", "rules", "blocked", "allowed", "created"})
    EXPECT_EQ(text.find(key), std::string::npos) << key << " in\n" << text;
}

TEST(ManagerForwards, SortedBySourceFilteredByOwner) {
  Fixture fx;
  fx.writeRecord("forwards", "z_at_x.com",
                 "source = \"a@x.com\"\nowner = \"acct1\"\ndests = [\"p@q\"]\nkeep_local = true\n");
  // The file names sort z, a, b while the sources sort a, c, b; the result must follow the
  // sources.
  fx.writeRecord("forwards", "a_at_x.com", "source = \"c@x.com\"\nowner = \"acct1\"\n");
  fx.writeRecord("forwards", "b_at_x.com", "source = \"b@x.com\"\nowner = \"acct10\"\n");
  // A key with no value does not parse, and the listing skips it.
  fx.writeRecord("forwards", "broken", "source = ");
  auto all = fx.mgr->ListForwards();
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& f : *all) got.push_back(f.source);
  EXPECT_EQ(got, (std::vector<std::string>{"a@x.com", "b@x.com", "c@x.com"}));
  EXPECT_TRUE((*all)[0].keepLocal);
  EXPECT_EQ((*all)[0].dests, std::vector<std::string>{"p@q"});

  // Owner matching is exact: acct1 does not pick up acct10's record, and below, the prefix acct
  // matches nothing.
  auto mine = fx.mgr->ListForwardsByOwner("acct1");
  ASSERT_TRUE(mine);
  got.clear();
  for (const auto& f : *mine) got.push_back(f.source);
  EXPECT_EQ(got, (std::vector<std::string>{"a@x.com", "c@x.com"}));
  auto none = fx.mgr->ListForwardsByOwner("acct");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Update works on the record as stored at that moment: a change the host
// suite made after this program last read the record survives.
TEST(ManagerUpdate, ChangesOnlyWhatItSetsOnTheCurrentRecord) {
  Fixture fx;
  fx.writeRecord("mailboxes", "bob_at_example.com", kBobRecord);
  auto stale = fx.mgr->Get("bob@example.com");
  ASSERT_TRUE(stale);
  std::string changed = kBobRecord;
  // Stands for a host-suite edit after this program's read; 15 is the length of "quota_mb = 2048",
  // replaced by a text of the same length.
  changed.replace(changed.find("quota_mb = 2048"), 15, "quota_mb = 4096");
  fx.writeRecord("mailboxes", "bob_at_example.com", changed);

  model::MailRule rule{"all", {{"from", "is", "a@b.test"}}, "discard", "", false};
  bool afterRan = false;
  // The mutator touches only rules. The after-step sees the mailbox as saved, and the returned
  // mailbox carries the suite's newer quota rather than stale's.
  auto saved = fx.mgr->Update(
      "bob@example.com", [&](model::Mailbox& m) { m.rules = {rule}; },
      [&](const model::Mailbox& m) -> Result<void> {
        afterRan = true;
        EXPECT_EQ(m.rules.size(), 1u);
        return {};
      });
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_TRUE(afterRan);
  EXPECT_EQ(saved->quotaMb, 4096);
  auto now = fx.mgr->Get("bob@example.com");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->quotaMb, 4096);
  EXPECT_EQ(now->passHash, stale->passHash);
  ASSERT_EQ(now->rules.size(), 1u);
  EXPECT_EQ(now->rules[0].action, "discard");
  // The unknown key survives an Update just as it survives a Save.
  EXPECT_NE(fx.readRecord("mailboxes", "bob_at_example.com").find("suite_flag = \"kept\""), std::string::npos);

  // An error of the step after the save is returned; the record stays saved.
  auto failed = fx.mgr->Update(
      "bob@example.com", [](model::Mailbox& m) { m.blocked = {"x.test"}; },
      [](const model::Mailbox&) -> Result<void> { return makeError("script failed"); });
  // Update returns the after-step's error, yet the block list it was asked to set is already on
  // disk.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "script failed");
  EXPECT_EQ(fx.mgr->Get("bob@example.com")->blocked, std::vector<std::string>{"x.test"});

  // An address without a record fails; called with only a mutator, this also shows the after-step
  // can be left out.
  EXPECT_FALSE(fx.mgr->Update("nobody@example.com", [](model::Mailbox&) {}));
}

}  // namespace
}  // namespace wm::mail
