/*
 * Tests the per-mailbox full-text index and the table of open indexes against a real index on disk
 * in fresh temporary directories. Each test opens a MailIndex through openIn, writes documents
 * built by doc, and checks them through searches run by hits, which lists "folder/uid" of each
 * hit, newest first by default. Every query is built with the fixed kNow, so relative date terms
 * give the same hits on every run. Table-driven tests run their cases in order on one index, so
 * each case sees the writes of those before it. The file tests also check the disk: link handling,
 * owners, modes and a writer killed mid-batch.
 */
#include "internal/webmail/index/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wm::webmail::index {
namespace {

namespace fs = std::filesystem;

// A unique directory made by mkdtemp under the system temporary directory and removed with its
// contents on destruction; dir() opens it as the safedir parent that MailIndex::open and the
// manager's directory function take.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "wm_index_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of the template in place and returns it, so path_ gets
    // the created name.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  safedir::Dir dir() const { auto d = safedir::Dir::open(path_); return std::move(*d); }

 private:
  std::string path_;
};

// The mailbox every test index is opened for and every query is built for; a query built for
// another address finds nothing here.
constexpr const char* kMB = "u@x.test";
const std::int64_t kNow = 1718000000;

// Sets the UID both on the document identity and in the stored summary, which is where hits reads
// it back from.
indexDoc doc(std::string folder, std::uint32_t uid, std::string subject, std::string body,
             std::int64_t date, std::vector<addr> from = {}) {
  indexDoc d;
  d.folder = std::move(folder);
  d.uid = uid;
  d.hdr.UID = uid;
  d.hdr.Subject = std::move(subject);
  d.body = std::move(body);
  d.hdr.Date = date;
  d.hdr.From = std::move(from);
  return d;
}

std::shared_ptr<MailIndex> openIn(const TempDir& t) {
  // The default Owner has uid 0, which leaves ownership alone, so these indexes open without root.
  auto idx = MailIndex::open(kMB, t.dir(), {});
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().text);
  // Null on failure, so the caller's ASSERT_TRUE stops the test after the error text is printed.
  return idx ? *idx : nullptr;
}

// "folder/uid" of every hit, in order.
std::vector<std::string> hits(const MailIndex& idx, std::string_view q, bool byDate = true,
                              const std::vector<labelRef>& labels = {},
                              const std::vector<folderRef>& folders = {}) {
  // Page 0 of 50 is more than any table here expects, so the list is the whole result.
  auto r = idx.search(buildIndexQuery(q, kMB, labels, folders, kNow), byDate, 0, 50);
  EXPECT_TRUE(r) << q;
  std::vector<std::string> out;
  if (r)
    for (const auto& m : r->messages) out.push_back(m.Folder + "/" + std::to_string(m.UID));
  return out;
}

TEST(IndexTerms, IdentifiersAndLongTerms) {
  // Folder, a NUL byte, then the decimal UID: 12 + 1 + 1 = 14 bytes here, and 5 + 1 + 4 = 10 for
  // INBOX 1234.
  EXPECT_EQ(docID("Archive/2023", 7), std::string("Archive/2023\0" "7", 14));
  EXPECT_EQ(docID("INBOX", 1234).size(), 10u);
  // Each address becomes name, space, address, space; the empty name leaves a lone space, hence
  // two spaces in the middle.
  EXPECT_EQ(addrText({{"N", "a@x"}, {"", "b@x"}}), "N a@x  b@x ");
  EXPECT_EQ(addrText({}), "");
  std::string longPath(300, 'f');
  // A 300-character value is hashed: the term must fit in 245 bytes, be the same on each call and
  // change when the value changes.
  auto t = keywordTerm("folder", longPath);
  EXPECT_LE(t.size(), 245u);
  EXPECT_EQ(t, keywordTerm("folder", longPath));
  EXPECT_NE(t, keywordTerm("folder", longPath + "g"));
  // A short value is kept as is, right after the field's three-character prefix.
  EXPECT_EQ(keywordTerm("folder", "INBOX").find("INBOX"), 3u);
}

TEST(IndexStore, FreshOpenWriteReopen) {
  TempDir t;
  {
    auto idx = openIn(t);
    ASSERT_TRUE(idx);
    EXPECT_FALSE(idx->state().ready);
    EXPECT_EQ(idx->docCount(), 0u);
    // Only setMeta writes sync.json, so a fresh index has none.
    EXPECT_FALSE(fs::exists(t.path() + "/index/sync.json"));
    // Same UID in two folders: two documents.
    ASSERT_TRUE(idx->addDocs({doc("INBOX", 5, "a", "x", 100), doc("Archive", 5, "b", "y", 200)}));
    EXPECT_EQ(idx->docCount(), 2u);
    // Only uidValidity 11 and uidNext 6 are given; role and modSeq keep their defaults, and the
    // reopened entry must compare equal field for field.
    idx->setMeta("INBOX", {11, 6});
    // Replacing by identifier never duplicates.
    ASSERT_TRUE(idx->addDocs({doc("INBOX", 5, "a2", "x", 100)}));
    EXPECT_EQ(idx->docCount(), 2u);
  }
  // Reopened after the first handle went out of scope: documents and meta come from disk, and
  // ready follows from the index holding documents.
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->state().ready);
  EXPECT_EQ(idx->docCount(), 2u);
  EXPECT_EQ(idx->meta().at("INBOX"), (folderMeta{11, 6}));
  struct stat st {};
  ASSERT_EQ(::stat((t.path() + "/index/sync.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(idx->document("INBOX", 5)->hdr.Subject, "a2");
  EXPECT_EQ(idx->folderUIDs("Archive"), (std::set<std::uint32_t>{5}));
}

TEST(IndexStore, NewestPastThePageCap) {
  TempDir t;
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  // More documents than one page may hold; dates not in UID order.
  std::vector<indexDoc> docs;
  for (std::uint32_t u = 1; u <= 1500; ++u)
    docs.push_back(doc(u % 2 ? "INBOX" : "Sent", u, "s", "w", kNow - ((u * 7919) % 1500) * 60));
  docs.push_back(doc("INBOX", 9000, "old", "w", kNow - 200 * 86400));
  ASSERT_TRUE(idx->addDocs(docs));

  struct Case {
    std::string q;
    std::size_t limit, want;
  };
  // 1501 documents in all: a limit of 1400 is met exactly, 5000 returns every one, 90 days drops
  // only the 200-day-old one, Sent holds the 750 even UIDs, and a limit of 0 returns none.
  const std::vector<Case> cases = {
      {"", 1400, 1400}, {"", 5000, 1501}, {"newer_than:90d", 5000, 1500}, {"in:Sent", 5000, 750},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = idx->newest(buildIndexQuery(c.q, kMB, {}, {}, kNow), c.limit);
    ASSERT_TRUE(r) << c.q;
    EXPECT_EQ(r->size(), c.want) << c.q << " " << c.limit;
    EXPECT_TRUE(std::is_sorted(r->begin(), r->end(),
                               [](const threadMsg& a, const threadMsg& b) { return a.Date > b.Date; }))
        << c.q;
  }
  // The limit keeps the newest.
  auto all = idx->newest(buildIndexQuery("", kMB, {}, {}, kNow), 5000);
  auto few = idx->newest(buildIndexQuery("", kMB, {}, {}, kNow), 10);
  ASSERT_TRUE(all && few);
  // The limit keeps the newest, so the last of ten is the tenth of the full list.
  EXPECT_EQ(few->back().Date, (*all)[9].Date);
  EXPECT_EQ(all->back().Subject, "old");
  // The newest summary's folder must match its UID's parity, so summaries stay with their own
  // documents.
  EXPECT_EQ(all->front().Folder, all->front().UID % 2 ? "INBOX" : "Sent");
}

TEST(IndexStore, FolderRolesKept) {
  TempDir t;
  {
    auto idx = openIn(t);
    ASSERT_TRUE(idx);
    EXPECT_FALSE(idx->knowsRoles());
    idx->setMeta("INBOX", {1, 2, "inbox"});
    // An empty role is stored as such; knowsRoles is already true from the INBOX entry.
    idx->setMeta("Work", {1, 2, ""});
    EXPECT_TRUE(idx->knowsRoles());
    idx->setMeta("Sent Items", {1, 2, "sent"});
  }
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->knowsRoles());
  EXPECT_EQ(idx->foldersWithRole("sent"), std::vector<std::string>{"Sent Items"});
  EXPECT_EQ(idx->meta().at("Work"), (folderMeta{1, 2, ""}));
  EXPECT_TRUE(idx->foldersWithRole("archive").empty());
  // Renaming a folder keeps its role.
  ASSERT_TRUE(idx->addDocs({doc("Sent Items", 1, "a", "b", kNow)}));
  // The rename must carry the meta entry, role included, to the new path.
  ASSERT_TRUE(idx->renameFolder("Sent Items", "Sent", '/'));
  EXPECT_EQ(idx->foldersWithRole("sent"), std::vector<std::string>{"Sent"});
}

TEST(IndexStore, ApplyFlagsRewritesOnlyWhatDiffers) {
  TempDir t;
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  auto seen = doc("INBOX", 2, "b", "w", kNow);
  seen.hdr.Seen = true;
  seen.hdr.Labels = {"Lblold"};
  seen.answered = true;
  ASSERT_TRUE(idx->addDocs({doc("INBOX", 1, "a", "w", kNow), seen, doc("Archive", 1, "c", "w", kNow)}));

  struct Case {
    std::string name;
    std::vector<MailIndex::flagState> states;
    std::size_t written;
    std::vector<std::string> flagged, read, answered;
  };
  // Cases run in order. The first repeats the stored flags, so nothing is written. The second
  // flags UID 1 (\Recent and $Forwarded are not tracked) and gives UID 2 a lower-case \seen, still
  // counted as read, no \Answered and Lblnew in place of Lblold: 2 written. UID 99 is not indexed
  // and is skipped.
  const std::vector<Case> cases = {
      {"unchanged flags write nothing",
       {{1, {}}, {2, {"\\Seen", "\\Answered", "Lblold"}}},
       0, {}, {"INBOX/2"}, {"INBOX/2"}},
      {"set and cleared; unknown UID and other flags ignored",
       {{1, {"\\Flagged", "\\Recent", "$Forwarded"}}, {2, {"\\seen", "Lblnew"}}, {99, {"\\Flagged"}}},
       2, {"INBOX/1"}, {"INBOX/2"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idx->applyFlags("INBOX", c.states), c.written) << c.name;
    EXPECT_EQ(hits(*idx, "is:flagged"), c.flagged) << c.name;
    EXPECT_EQ(hits(*idx, "is:read"), c.read) << c.name;
    EXPECT_EQ(hits(*idx, "is:answered"), c.answered) << c.name;
  }
  // The rewrite replaced the labels and kept the stored body.
  auto d = idx->document("INBOX", 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hdr.Labels, std::vector<std::string>{"Lblnew"});
  EXPECT_EQ(d->body, "w");  // the body is kept
  EXPECT_EQ(idx->docCount(), 3u);
  // The folder is part of the identity: Archive's UID 1 is untouched.
  EXPECT_FALSE(idx->document("Archive", 1)->hdr.Flagged);

  // The HIGHESTMODSEQ a folder's flags were read at survives a reopen.
  idx->setMeta("INBOX", {3, 4, "inbox", 18446744073709551000ull});
  // Drops the only handle, so the index is closed before it is opened again.
  idx.reset();
  auto again = openIn(t);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->meta().at("INBOX").modSeq, 18446744073709551000ull);
}

TEST(IndexStore, ListedPagesReadOnlyWhatChanged) {
  TempDir t;
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  ASSERT_TRUE(idx->addDocs({doc("INBOX", 1, "a", "first body", kNow), doc("INBOX", 2, "b", "w", kNow)}));
  auto header = [](std::uint32_t uid, std::string subject, bool seen) {
    messageHeader h;
    h.UID = uid;
    h.Subject = std::move(subject);
    h.Seen = seen;
    return h;
  };
  // readPage differs from page only in UID 2 being read, so only that summary changes.
  const std::vector<messageHeader> page = {header(1, "a2", false), header(2, "b", false)};
  auto readPage = page;
  readPage[1].Seen = true;

  struct Step {
    std::string name;
    std::function<void()> before;  // a write by another path, or nothing
    std::string folder;
    std::vector<messageHeader> page;
    std::size_t read;
    std::vector<std::string> flagged, seen;
  };
  // Steps run in order on one index. The repeated page reads nothing. readPage changes UID 2 only:
  // 1 read. updateDoc flags UID 1 and forgets the fingerprints; the listing then rewrites both
  // summaries, clearing that flag. Indexing UID 3 forgets them again: 2 reads, as UID 3 is not on
  // the page. Archive has no documents, so nothing is read.
  const std::vector<Step> steps = {
      {"first listing reads every document", {}, "INBOX", page, 2, {}, {}},
      {"the same page again reads none", {}, "INBOX", page, 0, {}, {}},
      {"one changed summary reads that document", {}, "INBOX", readPage, 1, {}, {"INBOX/2"}},
      {"another write forgets the fingerprints; the listing wins",
       [&] { idx->updateDoc("INBOX", 1, [](indexDoc& d) { d.hdr.Flagged = true; }); },
       "INBOX", readPage, 2, {}, {"INBOX/2"}},
      {"new mail indexed forgets them too",
       [&] { ASSERT_TRUE(idx->addDocs({doc("INBOX", 3, "c", "w", kNow)})); },
       "INBOX", readPage, 2, {}, {"INBOX/2"}},
      {"a page of another folder reads nothing here", {}, "Archive", readPage, 0, {}, {"INBOX/2"}},
  };
  for (const auto& st : steps) {
    if (st.before) st.before();
    EXPECT_EQ(idx->patchHeaders(st.folder, st.page), st.read) << st.name;
    EXPECT_EQ(hits(*idx, "is:flagged"), st.flagged) << st.name;
    EXPECT_EQ(hits(*idx, "is:read"), st.seen) << st.name;
  }
  auto d = idx->document("INBOX", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hdr.Subject, "a2");
  EXPECT_EQ(d->body, "first body");
}

TEST(IndexStore, DateOrderBreaksTiesByNewestIndexed) {
  TempDir t;
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  // UIDs 1 and 2 share a date; UID 2 was indexed after UID 1 in the same batch and must come
  // first. UID 3 is a minute older.
  ASSERT_TRUE(idx->addDocs({doc("INBOX", 1, "tie", "report report report", kNow),
                            doc("INBOX", 2, "tie", "report", kNow),
                            doc("INBOX", 3, "older", "report", kNow - 60)}));
  EXPECT_EQ(hits(*idx, "report"), (std::vector<std::string>{"INBOX/2", "INBOX/1", "INBOX/3"}));
  // Relevance order still weighs the words.
  EXPECT_EQ(hits(*idx, "report", false).front(), "INBOX/1");
}

TEST(IndexStore, BadMetaIsEmpty) {
  TempDir t;
  ASSERT_TRUE(openIn(t));
  // Text that does not parse: the open must still succeed, with no meta.
  std::ofstream(t.path() + "/index/sync.json") << "{not json";
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->meta().empty());
}

// Four documents for the search tests, newest first: INBOX/1 one day old, the long folder's 4 two
// days, INBOX/2 ten days, Archive/3 four hundred days.
class IndexSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    idx = openIn(t);
    ASSERT_TRUE(idx);
    auto a = doc("INBOX", 1, "Quarterly report", "the report is due", kNow - 86400,
                 {{"Ann Lee", "ann@example.org"}});
    a.hdr.Seen = false;
    a.hdr.HasAttachments = true;
    a.hdr.MessageID = "m1@x";
    auto b = doc("INBOX", 2, "report draft", "quarterly numbers, a report - draft", kNow - 10 * 86400,
                 {{"Bob", "bob@example.org"}});
    b.hdr.Seen = true;
    b.hdr.Flagged = true;
    b.hdr.Labels = {"LblWork"};
    b.cc = {{"Carol", "carol@example.org"}};
    b.answered = true;
    auto c = doc("Archive", 3, "旅行の予定", "来週は東京都に行きます", kNow - 400 * 86400,
                 {{"", "taro@example.jp"}});
    c.hdr.Seen = true;
    // A folder path and a Message-ID longer than the engine's term limit, in the
    // same batch as the others.
    auto d = doc(longFolder, 4, "long", "ordinary words", kNow - 2 * 86400);
    d.hdr.MessageID = "<" + std::string(300, 'm') + "@x>";
    auto r = idx->addDocs({a, b, c, d});
    ASSERT_TRUE(r);
    // No document may be skipped: overlong whole values are hashed, not refused.
    EXPECT_EQ(*r, 0u);
  }
  TempDir t;
  std::shared_ptr<MailIndex> idx;
  const std::string longFolder = std::string(300, 'F');
};

TEST_F(IndexSearch, QueriesTable) {
  const std::vector<labelRef> labels = {{"LblWork", "Work"}};
  const std::vector<folderRef> folders = {{"INBOX", "INBOX"}, {"Archive", "Archive"}};
  const std::string lf = longFolder;
  struct Case {
    std::string q;
    std::vector<std::string> want;  // newest first
  };
  // The lone hyphen adds no condition. from:bob is:unread is empty as Bob's message is read. carol
  // matches without cc: through the composite field. newer_than:5d keeps the one and two-day-old
  // messages, older_than:1y only the 400-day-old one. 京都 matches too, as it occurs inside 東京都 in
  // the body; 大阪 does not occur.
  const std::vector<Case> cases = {
      {"", {"INBOX/1", lf + "/4", "INBOX/2", "Archive/3"}},
      {"report", {"INBOX/1", "INBOX/2"}},
      {"REPORT quarterly", {"INBOX/1", "INBOX/2"}},
      {"\"quarterly report\"", {"INBOX/1"}},
      {"\"report draft\"", {"INBOX/2"}},
      {"report - draft", {"INBOX/2"}},  // "-" has no word: no condition
      {"from:ann", {"INBOX/1"}},
      {"from:ann@example.org", {"INBOX/1"}},
      {"from:bob is:unread", {}},
      {"cc:carol", {"INBOX/2"}},
      {"carol", {"INBOX/2"}},
      {"is:answered", {"INBOX/2"}},
      {"is:unread has:attachment", {"INBOX/1"}},
      {"is:flagged", {"INBOX/2"}},
      {"label:work", {"INBOX/2"}},
      {"label:missing", {}},
      {"in:inbox report", {"INBOX/1", "INBOX/2"}},
      {"in:" + lf, {lf + "/4"}},
      {"newer_than:5d", {"INBOX/1", lf + "/4"}},
      {"older_than:1y", {"Archive/3"}},
      {"after:2024-06-01 before:2024-06-09", {lf + "/4"}},
      {"東京", {"Archive/3"}},
      {"京都", {"Archive/3"}},
      {"\"東京都\"", {"Archive/3"}},
      {"大阪", {}},
      {"予定", {"Archive/3"}},
      {"nothingmatches", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(*idx, c.q, true, labels, folders), c.want) << c.q;
  // A long Message-ID is kept whole, only its term is hashed.
  EXPECT_EQ(idx->document(lf, 4)->hdr.MessageID, "<" + std::string(300, 'm') + "@x>");
}

TEST_F(IndexSearch, RelevanceAndPaging) {
  // BM25: the document with more of the word ranks first.
  auto r = hits(*idx, "report", false);
  ASSERT_EQ(r.size(), 2u);
  auto q = buildIndexQuery("", kMB, {}, {}, kNow);
  // Page 1 of size 3 over four hits holds just the fourth and oldest, Archive/3.
  auto p1 = idx->search(q, true, 1, 3);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->total, 4u);
  ASSERT_EQ(p1->messages.size(), 1u);
  EXPECT_EQ(p1->messages[0].UID, 3u);
  // Pages past the end, up to INT64_MAX where page times size does not fit in 64 bits, give no
  // messages but still the full total.
  for (std::int64_t page : {std::int64_t{2}, std::int64_t{1} << 40, INT64_MAX}) {
    auto past = idx->search(q, true, page, 3);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->messages.empty()) << page;
    EXPECT_EQ(past->total, 4u) << page;
  }
  // Another mailbox's query finds nothing here.
  auto other = idx->search(buildIndexQuery("", "v@x.test", {}, {}, kNow), true, 0, 50);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->total, 0u);
}

TEST_F(IndexSearch, UpdatesPatchesAndFolders) {
  // Labels added twice leave one entry; a document not indexed stays absent.
  auto addWork = [](indexDoc& d) {
    auto& l = d.hdr.Labels;
    if (std::find(l.begin(), l.end(), "LblHome") == l.end()) l.push_back("LblHome");
  };
  // The edit adds LblHome only when missing, so two updates leave one entry; UID 99 is not
  // indexed, so its update creates nothing.
  idx->updateDoc("INBOX", 1, addWork);
  idx->updateDoc("INBOX", 1, addWork);
  idx->updateDoc("INBOX", 99, addWork);
  EXPECT_EQ(idx->document("INBOX", 1)->hdr.Labels, std::vector<std::string>{"LblHome"});
  EXPECT_FALSE(idx->document("INBOX", 99));
  EXPECT_EQ(hits(*idx, "label:LblHome", true, {{"LblHome", "Home"}}),
            std::vector<std::string>{"INBOX/1"});
  EXPECT_EQ(idx->docCount(), 4u);

  // A listed page replaces summaries of indexed messages only; the body stays.
  messageHeader h1;
  h1.UID = 1;
  h1.Subject = "renamed subject";
  h1.Seen = true;
  messageHeader h7;
  h7.UID = 7;
  // UID 7 is not created; UID 1 becomes read, leaving only the long folder's message unread.
  idx->patchHeaders("INBOX", {h1, h7});
  EXPECT_EQ(idx->docCount(), 4u);
  EXPECT_EQ(idx->document("INBOX", 1)->hdr.Subject, "renamed subject");
  EXPECT_EQ(idx->document("INBOX", 1)->body, "the report is due");
  EXPECT_EQ(hits(*idx, "is:unread"), std::vector<std::string>{longFolder + "/4"});

  // Rename carries documents and meta over, subfolders included.
  ASSERT_TRUE(idx->addDocs({doc("Archive/Old", 8, "old", "sub", 1)}));
  idx->setMeta("Archive", {5, 4});
  // With '/' as delimiter Archive/Old is a subfolder and moves to Attic/Old with its UID;
  // Archive's meta moves to Attic.
  ASSERT_TRUE(idx->renameFolder("Archive", "Attic", '/'));
  EXPECT_TRUE(idx->folderUIDs("Archive").empty());
  EXPECT_EQ(idx->folderUIDs("Attic"), (std::set<std::uint32_t>{3}));
  EXPECT_EQ(idx->folderUIDs("Attic/Old"), (std::set<std::uint32_t>{8}));
  EXPECT_EQ(idx->meta().count("Archive"), 0u);
  EXPECT_EQ(idx->meta().at("Attic"), (folderMeta{5, 4}));
  EXPECT_EQ(hits(*idx, "東京"), std::vector<std::string>{"Attic/3"});

  ASSERT_TRUE(idx->removeDocs("INBOX", {1, 2}));
  // purgeFolder matches the path exactly: Attic/Old survives, with the long folder's message.
  ASSERT_TRUE(idx->purgeFolder("Attic"));
  EXPECT_EQ(idx->docCount(), 2u);  // the long folder and Attic/Old
  auto fl = idx->folders();
  std::sort(fl.begin(), fl.end());
  EXPECT_EQ(fl, (std::vector<std::string>{"Attic/Old", longFolder}));
}

TEST_F(IndexSearch, ResetAndRebuildRace) {
  idx->setMeta("INBOX", {1, 2});
  // The first call starts a backfill and empties the index, its meta and sync.json; the second
  // finds a backfill running and changes nothing.
  auto first = idx->resetForRebuild();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = idx->resetForRebuild();  // a backfill now runs: nothing done
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(idx->docCount(), 0u);
  EXPECT_TRUE(idx->meta().empty());
  EXPECT_FALSE(fs::exists(t.path() + "/index/sync.json"));
  EXPECT_EQ(idx->state().building, true);
  // An empty index is not ready, even after its backfill ended.
  idx->endBuilding();
  EXPECT_FALSE(idx->state().ready);
  ASSERT_TRUE(idx->addDocs({doc("INBOX", 1, "s", "b", 1)}));
  // startBuilding succeeds once; a second call while building reports false. Ending with a
  // document indexed makes the index ready.
  ASSERT_TRUE(idx->startBuilding());
  EXPECT_FALSE(idx->startBuilding());
  idx->endBuilding();
  EXPECT_TRUE(idx->state().ready);
}

TEST(IndexFiles, LinksAreNeverFollowed) {
  TempDir t;
  TempDir outside;
  const std::string victim = outside.path() + "/victim";
  std::ofstream(victim) << "keep";
  // A link where the index directory belongs is refused.
  ASSERT_EQ(::symlink(outside.path().c_str(), (t.path() + "/index").c_str()), 0);
  auto refused = MailIndex::open(kMB, t.dir(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(safedir::isLinkRefused(refused.error()));
  ASSERT_EQ(::unlink((t.path() + "/index").c_str()), 0);
  // Links planted inside it are removed before the engine opens its files.
  {
    auto idx = openIn(t);
    ASSERT_TRUE(idx);
    ASSERT_TRUE(idx->addDocs({doc("INBOX", 1, "s", "b", 1)}));
    idx->setMeta("INBOX", {1, 2});
  }
  // Two engine files and sync.json become links to a file outside; reopen, write, setMeta and
  // reset must leave that file as it was and no link in the index directory.
  for (const char* name : {"postlist.glass", "sync.json", "flintlock"}) {
    fs::remove(t.path() + "/index/" + name);
    ASSERT_EQ(::symlink(victim.c_str(), (t.path() + "/index/" + name).c_str()), 0);
  }
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  ASSERT_TRUE(idx->addDocs({doc("INBOX", 2, "s", "b", 1)}));
  idx->setMeta("INBOX", {1, 3});
  ASSERT_TRUE(idx->reset());
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(fs::exists(victim));
  for (const auto& e : fs::directory_iterator(t.path() + "/index"))
    EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
}

TEST(IndexFiles, GivenToTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir t;
  auto idx = MailIndex::open(kMB, t.dir(), {4242, 4343});
  ASSERT_TRUE(idx);
  ASSERT_TRUE((*idx)->addDocs({doc("INBOX", 1, "s", "b", 1)}));
  (*idx)->setMeta("INBOX", {1, 2});
  (*idx)->chownAll();
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(t.path() + "/index")) {
    struct stat st {};
    // lstat, so a link would be judged by its own owner, not its target's.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << e.path();
    EXPECT_EQ(st.st_gid, 4343u) << e.path();
    ++files;
  }
  // More than two files: the engine's files besides sync.json.
  EXPECT_GT(files, 2u);
  struct stat st {};
  ASSERT_EQ(::stat((t.path() + "/index").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  // The index directory is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(IndexFiles, KilledWriterLeavesAnIndexThatReopens) {
  // The killed index is checked with Xapian's xapian-check, so the test is skipped without it.
  if (std::system("command -v xapian-check >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xapian-check (xapian-tools) is not installed";
  TempDir t;
  // Creates the index and closes it again, so the child opens an existing one.
  ASSERT_TRUE(openIn(t));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes batches for ever; tells the parent after the first one is in.
    auto idx = MailIndex::open(kMB, t.dir(), {});
    if (!idx) ::_exit(1);
    // Each batch of 200 is one addDocs call, one commit; the byte on the pipe tells the parent a
    // commit has finished.
    for (std::uint32_t batch = 0;; ++batch) {
      std::vector<indexDoc> docs;
      for (std::uint32_t i = 0; i < 200; ++i)
        docs.push_back(doc("INBOX", batch * 200 + i + 1, "subject", "body words here", 1));
      if (!(*idx)->addDocs(docs)) ::_exit(1);
      if (batch == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(1);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(std::system(("xapian-check " + t.path() + "/index >/dev/null").c_str()), 0);
  auto idx = openIn(t);
  ASSERT_TRUE(idx);
  EXPECT_GE(idx->docCount(), 200u);
  // Only whole batches may be present: a count not divisible by 200 would mean a partial commit
  // survived.
  EXPECT_EQ(idx->docCount() % 200, 0u);  // whole batches only
  EXPECT_TRUE(idx->state().ready);
}

TEST(IndexManagerTest, KeepsAtMostCapacityOpen) {
  TempDir t;
  // Each address gets its own directory under the temporary one, with default ownership; capacity
  // is 2.
  IndexManager m(
      [&](std::string_view addr) -> Result<std::pair<safedir::Dir, MailIndex::Owner>> {
        WM_TRY(auto base, safedir::Dir::open(t.path()));
        WM_TRY(auto own, base.makeChild(addr, 0700));
        return std::pair{std::move(own), MailIndex::Owner{}};
      },
      2);
  bool opened = false;
  auto a = m.get("a@x", &opened);
  ASSERT_TRUE(a);
  EXPECT_TRUE(opened);
  ASSERT_TRUE((*a)->addDocs({doc("INBOX", 1, "s", "b", 1)}));
  // This copy keeps a@x in use, so the table may not close it.
  auto held = *a;  // still in use: not closed
  ASSERT_TRUE(m.get("b@x"));
  // c@x needs room; a@x is held, so b@x, whose handle was dropped at once, is closed.
  ASSERT_TRUE(m.get("c@x"));
  EXPECT_EQ(m.openCount(), 2u);
  EXPECT_EQ(m.ifOpen("a@x"), held);
  EXPECT_FALSE(m.ifOpen("b@x"));
  auto again = m.get("a@x", &opened);
  ASSERT_TRUE(again);
  EXPECT_FALSE(opened);
  // A closed index reopens from disk with its documents.
  held.reset();
  // again and a are Results; reset clears the pointer inside each, so nobody holds a@x any more.
  again->reset();
  a->reset();
  // b@x reopens in place of c@x, the least recently used; then d@x needs room and a@x, now least
  // recently used and unheld, is closed.
  ASSERT_TRUE(m.get("b@x"));
  ASSERT_TRUE(m.get("d@x"));
  EXPECT_FALSE(m.ifOpen("a@x"));
  auto back = m.get("a@x", &opened);
  ASSERT_TRUE(back);
  EXPECT_TRUE(opened);
  EXPECT_EQ((*back)->docCount(), 1u);
  EXPECT_TRUE((*back)->state().ready);
}

}  // namespace
}  // namespace wm::webmail::index
