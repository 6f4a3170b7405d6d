/*
 * Tests for the compose identity helpers: which addresses a mailbox may send as, how a typed From
 * resolves to a sender, and how identity settings, signatures, templates and recent recipients are
 * stored, cut, sanitised and read back. Each test builds its own Fixture, a temporary root holding
 * ann's mailbox, so no file outlives its test. Aliases come from forward records saved straight
 * into the store. Most tests save through the public functions and then read back through the load
 * functions or the raw file, so the write path and the read path are checked together.
 */
#include "internal/webmail/compose/identity.hpp"

#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/html/bound.hpp"
#include "internal/mail/temp_root.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@example.test";

// Every instance gets a fresh temporary root with kAnn's mailbox, which is why tests that need a
// clean start for each row build the Fixture inside their loop.
struct Fixture : mail::testing::TempRoot {
  Fixture() : TempRoot("identity") { addMailbox(kAnn); }

  // The forward is stored under recordName(source). ASSERT_TRUE in this void helper returns only
  // from the helper, not from the calling test.
  void addForward(const std::string& source, const std::string& owner,
                  std::vector<std::string> dests) {
    model::Forward f;
    f.source = source;
    f.local = source.substr(0, source.find('@'));
    f.domain = source.substr(source.find('@') + 1);
    f.owner = owner;
    f.dests = std::move(dests);
    ASSERT_TRUE(store->Save(model::kForwardKind, mail::recordName(source), f));
  }

  // Raw file text, or an empty string when the read fails, so tests can check the stored format
  // byte by byte.
  std::string file(const std::string& name) {
    auto r = readUserFile(*mail, kAnn, name);
    return r ? *r : std::string();
  }
};

TEST(Identities, MailboxFirstThenAliasesInOrder) {
  Fixture f;
  // The padded, upper-case destination still counts as this mailbox, because destinations are
  // trimmed and compared without regard to case.
  f.addForward("zed@example.test", "acct1", {" ANN@example.test "});
  f.addForward("Bob@Example.test", "acct1", {"someone@else.test", "ann@example.test"});
  f.addForward("carol@example.test", "acct1", {"someone@else.test"});  // not into this mailbox
  f.addForward("dan@example.test", "acct2", {"ann@example.test"});     // another owner
  ASSERT_TRUE(saveIdentityCfg(*f.mail, kAnn,
                              {{"zed@example.test", {"Zed Desk", "s2", "s3"}},
                               {kAnn, {"Ann", "", "s1"}}}));

  // Expected result: ann first, then bob and zed in ascending lower-cased order. Carol delivers
  // elsewhere and dan belongs to acct2, so the count is 3.
  auto ids = identities(*f.mail, kAnn);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].address, kAnn);
  EXPECT_TRUE(ids[0].primary);
  EXPECT_EQ(ids[0].name, "Ann");
  EXPECT_EQ(ids[0].sigReply, "s1");
  EXPECT_EQ(ids[1].address, "bob@example.test");
  EXPECT_FALSE(ids[1].primary);
  // Bob has no entry in the saved config, so his name is empty.
  EXPECT_EQ(ids[1].name, "");
  EXPECT_EQ(ids[2].address, "zed@example.test");
  EXPECT_EQ(ids[2].name, "Zed Desk");
  EXPECT_EQ(ids[2].sigNew, "s2");

  // The JSON keys follow the order given in BOOST_DESCRIBE_STRUCT.
  EXPECT_EQ(json::encodeJSON(json::toJSON(ids[2])),
            R"({"address":"zed@example.test","name":"Zed Desk","sigNew":"s2","sigReply":"s3",)"
            R"("primary":false})");
}

TEST(Identities, WithoutRecordOnlyTheMailbox) {
  Fixture f;
  // There is no record for this mailbox, so only the mailbox itself is allowed, lower-cased.
  auto addrs = identityAddrs(*f.mail, "Nobody@Example.test");
  EXPECT_EQ(addrs, (std::set<std::string>{"nobody@example.test"}));
  // Saving the config for a mailbox without a record fails with "not found".
  auto saved = saveIdentityCfg(*f.mail, "nobody@example.test", {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "not found");
}

TEST(ResolveIdentity, Cases) {
  Fixture f;
  f.addForward("alias@example.test", "acct1", {kAnn});
  ASSERT_TRUE(saveIdentityCfg(*f.mail, kAnn,
                              {{"alias@example.test", {"Help Desk", "", ""}}, {kAnn, {"Ann A", "", ""}}}));
  // Each row gives a typed From and either the expected address and name, or a refusal.
  struct Row {
    std::string from, address, name;
    bool refused;
  } rows[] = {
      {"", kAnn, "Ann A", false},
      {"   ", kAnn, "Ann A", false},
      {"ANN@Example.Test", kAnn, "Ann A", false},
      {"Somebody Else <ann@example.test>", kAnn, "Ann A", false},
      {"Typed Name <Alias@Example.TEST>", "Alias@Example.TEST", "Help Desk", false},
      {"alias@example.test", "alias@example.test", "Help Desk", false},
      {"mallory@example.test", "", "", true},
      {"Ann <ann@example.test.evil>", "", "", true},
      {"not an address", "", "", true},
  };
  for (const auto& row : rows) {
    // Labels any failure with the From under test.
    SCOPED_TRACE(row.from);
    auto r = resolveIdentity(*f.mail, kAnn, row.from);
    if (row.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, errc::forbidden);
      EXPECT_EQ(r.error().text, "you can only send from your own address or aliases");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, row.address);
    EXPECT_EQ(r->name, row.name);
  }
}

TEST(Identities, SaveKeepsAllowedAddressesAndCuts) {
  Fixture f;
  f.addForward("alias@example.test", "acct1", {kAnn});
  // Two spaces, 198 'n', two spaces and "tail" make 206 bytes. Cutting at 200 leaves two spaces
  // plus 198 'n', and trimming leaves 198 'n'.
  std::string longName = "  " + std::string(198, 'n') + "  tail";  // cut at 200, then trimmed
  // The 70-byte sigNew is cut to 64 bytes. The stranger is not an allowed address and is dropped,
  // which leaves 2 entries.
  std::vector<identity> given = {
      {" Alias@Example.test ", longName, std::string(70, 'a'), "r", false},
      {"stranger@example.test", "X", "", "", false},
      {"ANN@example.test", " Ann ", "", "", true},
  };
  ASSERT_TRUE(saveIdentities(*f.mail, kAnn, given));
  auto cfg = loadIdentityCfg(*f.mail, kAnn);
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg["alias@example.test"].name, std::string(198, 'n'));
  EXPECT_EQ(cfg["alias@example.test"].sigNew, std::string(64, 'a'));
  EXPECT_EQ(cfg["alias@example.test"].sigReply, "r");
  EXPECT_EQ(cfg[kAnn].name, "Ann");
  // The whole file is replaced: an address not sent again loses its entry.
  ASSERT_TRUE(saveIdentities(*f.mail, kAnn, {{kAnn, "Ann", "", "", true}}));
  EXPECT_EQ(loadIdentityCfg(*f.mail, kAnn).size(), 1u);
  // A newline followed by two spaces and a quote shows an indented key, unlike the compact recents
  // file.
  EXPECT_NE(f.file("identities.json").find("\n  \""), std::string::npos);  // indented
}

TEST(Signatures, FirstTwentySanitisedUnlessPlain) {
  Fixture f;
  std::vector<signatureEntry> list;
  // The plain entry keeps its script text verbatim, because plain signatures skip the sanitiser.
  list.push_back({"p", "Plain", "<script>x()</script> -- Ann", true});
  list.push_back({"h", std::string(100, 'N'), "<b>Ann</b><script>alert(1)</script>", false});
  // Adds s2 to s24, 25 entries in all. Only the first 20 are kept, so the last is s19.
  for (int i = 2; i < 25; ++i) list.push_back({"s" + std::to_string(i), "n", "<i>x</i>", false});
  ASSERT_TRUE(saveSignatures(*f.mail, kAnn, list));
  auto got = loadSignatures(*f.mail, kAnn);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].html, "<script>x()</script> -- Ann");
  EXPECT_EQ(got[1].name, std::string(80, 'N'));
  EXPECT_NE(got[1].html.find("<b>Ann</b>"), std::string::npos);
  EXPECT_EQ(got[1].html.find("script"), std::string::npos);
  EXPECT_EQ(got[19].id, "s19");
}

TEST(Signatures, LegacySingleSignatureWhenListEmpty) {
  Fixture f;
  // With no signatures.json and no settings, the result is empty.
  EXPECT_TRUE(loadSignatures(*f.mail, kAnn).empty());
  // A legacy signature made only of white space does not produce an entry.
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, "settings.json", R"({"signature": "  \n "})"));
  EXPECT_TRUE(loadSignatures(*f.mail, kAnn).empty());
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, "settings.json", R"({"signature": "<p>Ann</p>"})"));
  auto got = loadSignatures(*f.mail, kAnn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "sig1");
  EXPECT_EQ(got[0].name, "Default");
  EXPECT_EQ(got[0].html, "<p>Ann</p>");
  EXPECT_FALSE(got[0].plain);
  // A stored list wins over the legacy signature.
  ASSERT_TRUE(saveSignatures(*f.mail, kAnn, {{"a", "A", "text", true}}));
  got = loadSignatures(*f.mail, kAnn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "a");
}

TEST(Templates, SanitisedCutAndLimited) {
  Fixture f;
  std::vector<mailTemplate> list;
  // The script is removed while the paragraph survives.
  list.push_back({"t0", "Hello", "<p>Hi</p><script>steal()</script>"});
  // 150,000 bytes of 'x' are cut to exactly 100,000.
  list.push_back({"t1", "Big", std::string(150'000, 'x')});
  // Brings the total to 105 templates. The first 100 are kept, ending at t99.
  for (int i = 2; i < 105; ++i) list.push_back({"t" + std::to_string(i), "n", ""});
  ASSERT_TRUE(saveTemplates(*f.mail, kAnn, list));
  auto got = loadTemplates(*f.mail, kAnn);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_NE(got[0].body.find("<p>Hi</p>"), std::string::npos);
  EXPECT_EQ(got[0].body.find("script"), std::string::npos);
  EXPECT_EQ(got[1].body.size(), 100'000u);
  EXPECT_EQ(got[99].id, "t99");
}

// Deep nesting is bounded before the sanitiser sees it: what is stored is
// within the size and the nesting bound whatever was sent.
TEST(SignaturesAndTemplates, HostileNestingIsBoundedBeforeSanitising) {
  Fixture f;
  std::string deep;
  // 300,000 opening divs come to 1.5 MB, far past both size bounds and the nesting bound.
  for (int i = 0; i < 300'000; ++i) deep += "<div>";
  deep += "end";
  ASSERT_TRUE(saveSignatures(*f.mail, kAnn, {{"s", "S", deep, false}}));
  ASSERT_TRUE(saveTemplates(*f.mail, kAnn, {{"t", "T", deep}}));
  const std::string sig = loadSignatures(*f.mail, kAnn).at(0).html;
  const std::string body = loadTemplates(*f.mail, kAnn).at(0).body;
  EXPECT_LE(sig.size(), 200'000u);
  EXPECT_LE(body.size(), 100'000u);
  // + document, html, body and the cut element, as the bound itself allows.
  EXPECT_LE(html::parsedDepth(sig), html::kMaxNestingDepth + 4);
  EXPECT_LE(html::parsedDepth(body), html::kMaxNestingDepth + 4);
}

// The files belong to the mailbox user: what they hold is sanitised and
// bounded again when read.
TEST(SignaturesAndTemplates, SanitisedAgainWhenLoaded) {
  Fixture f;
  boost::json::array sigs;
  // Thirty entries with 300-byte names and script and onerror markup are written straight to the
  // file, bypassing saveSignatures.
  for (int i = 0; i < 30; ++i) {
    sigs.push_back(boost::json::object{{"id", "s" + std::to_string(i)},
                                       {"name", std::string(300, 'N')},
                                       {"html", "<b>Ann</b><script>steal()</script><img src=x onerror=steal()>"},
                                       {"plain", false}});
  }
  sigs[1].as_object()["plain"] = true;
  // This plain entry of 250,000 bytes is read back cut to 200,000 bytes and otherwise unchanged.
  sigs[1].as_object()["html"] = std::string(250'000, 'p');
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, "signatures.json", boost::json::serialize(sigs)));
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, "templates.json",
                            R"([{"id":"t","name":"T","body":"<p onclick=\"steal()\">Hi</p><script>steal()</script>"}])"));
  auto got = loadSignatures(*f.mail, kAnn);
  // The 20-entry limit also applies on read.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].html.find("script"), std::string::npos);
  EXPECT_EQ(got[0].html.find("onerror"), std::string::npos);
  EXPECT_NE(got[0].html.find("<b>Ann</b>"), std::string::npos);
  EXPECT_EQ(got[0].name.size(), 80u);
  EXPECT_EQ(got[1].html, std::string(200'000, 'p'));  // plain: cut, not sanitised
  auto tmpl = loadTemplates(*f.mail, kAnn);
  ASSERT_EQ(tmpl.size(), 1u);
  EXPECT_EQ(tmpl[0].body.find("steal"), std::string::npos);
  EXPECT_NE(tmpl[0].body.find("Hi</p>"), std::string::npos);
  // The legacy signature in the settings as well.
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, "signatures.json", "[]"));
  ASSERT_TRUE(writeUserFile(*f.mail, kAnn, "settings.json", R"({"signature": "<p>Ann</p><script>x()</script>"})"));
  got = loadSignatures(*f.mail, kAnn);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].html, "<p>Ann</p>");
}

TEST(UserFiles, UndecodableFilesReadAsEmpty) {
  Fixture f;
  // Writes the same broken JSON to all four files. Each loader returns empty rather than failing.
  for (const char* name : {"signatures.json", "templates.json", "identities.json", "recents.json"})
    ASSERT_TRUE(writeUserFile(*f.mail, kAnn, name, "{not json"));
  EXPECT_TRUE(loadSignatures(*f.mail, kAnn).empty());
  EXPECT_TRUE(loadTemplates(*f.mail, kAnn).empty());
  EXPECT_TRUE(loadIdentityCfg(*f.mail, kAnn).empty());
  EXPECT_TRUE(loadRecents(*f.mail, kAnn).empty());
}

TEST(Recents, NewestFirstLaterSpellingWins) {
  Fixture f;
  // The blank entry is dropped. The named entry is kept as typed.
  ASSERT_TRUE(addRecents(*f.mail, kAnn, {"bob@example.test", " ", "Carol <carol@example.test>"}));
  ASSERT_TRUE(addRecents(*f.mail, kAnn, {"dave@example.test", "BOB@Example.test", "dave@EXAMPLE.test"}));
  EXPECT_EQ(loadRecents(*f.mail, kAnn),
            (std::vector<std::string>{"dave@example.test", "BOB@Example.test",
                                      "Carol <carol@example.test>"}));
  // Compact JSON, not indented.
  EXPECT_EQ(f.file("recents.json"),
            R"(["dave@example.test","BOB@Example.test","Carol \u003ccarol@example.test\u003e"])");
}

TEST(Recents, RewrittenOnlyWhenTheListChanges) {
  struct Row {
    const char* name;
    std::vector<std::string> typed;
    bool rewritten;
    std::vector<std::string> after;
  } rows[] = {
      {"the same people in the same order", {"bob@example.test", "carol@example.test"}, false,
       {"bob@example.test", "carol@example.test"}},
      {"the newest again", {"bob@example.test"}, false, {"bob@example.test", "carol@example.test"}},
      {"blank entries only", {" ", ""}, false, {"bob@example.test", "carol@example.test"}},
      {"an older one moves first", {"carol@example.test"}, true, {"carol@example.test", "bob@example.test"}},
      {"another spelling of the newest", {"BOB@example.test"}, true, {"BOB@example.test", "carol@example.test"}},
      {"someone new", {"dave@example.test"}, true, {"dave@example.test", "bob@example.test", "carol@example.test"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    // Every row starts from the same stored list, bob then carol.
    ASSERT_TRUE(addRecents(*f.mail, kAnn, {"bob@example.test", "carol@example.test"}));
    auto before = statUserFile(*f.mail, kAnn, "recents.json");
    ASSERT_TRUE(before);
    ASSERT_TRUE(addRecents(*f.mail, kAnn, row.typed));
    auto after = statUserFile(*f.mail, kAnn, "recents.json");
    ASSERT_TRUE(after);
    // A write replaces the file (a new inode).
    EXPECT_EQ(!(*before == *after), row.rewritten);
    EXPECT_EQ(loadRecents(*f.mail, kAnn), row.after);
  }
}

TEST(Recents, AtMostFiveHundred) {
  Fixture f;
  std::vector<std::string> many;
  // 600 distinct entries in one call. Entries are kept in typed order, so r0 through r499 remain.
  for (int i = 0; i < 600; ++i) many.push_back("r" + std::to_string(i) + "@example.test");
  ASSERT_TRUE(addRecents(*f.mail, kAnn, many));
  auto got = loadRecents(*f.mail, kAnn);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), "r0@example.test");
  EXPECT_EQ(got.back(), "r499@example.test");
}

TEST(Recents, ConcurrentSendsBothLand) {
  Fixture f;
  // Four threads of 25 distinct addresses give 100 entries, under the 500 cap. An update lost by
  // one thread would show as fewer than 100.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = addRecents(*f.mail, kAnn,
                            {"t" + std::to_string(t) + "-" + std::to_string(i) + "@example.test"});
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(loadRecents(*f.mail, kAnn).size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Recents, Matching) {
  std::vector<std::string> stored;
  for (int i = 0; i < 30; ++i) stored.push_back("Ex" + std::to_string(i) + " <x" + std::to_string(i) + "@a.test>");
  stored.insert(stored.begin() + 1, "other@b.test");
  auto got = matchRecents(stored, "  eX ");
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], "Ex0 <x0@a.test>");
  EXPECT_EQ(got[1], "Ex1 <x1@a.test>");
  EXPECT_EQ(matchRecents(stored, "OTHER"), (std::vector<std::string>{"other@b.test"}));
  auto all = matchRecents(stored, "");
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[1], "other@b.test");
  EXPECT_TRUE(matchRecents(stored, "nothing").empty());
}

TEST(CutBytes, NeverSplitsACharacter) {
  EXPECT_EQ(cutBytes("abc", 5), "abc");
  EXPECT_EQ(cutBytes("abcdef", 3), "abc");
  // A cut at 2 would leave the lead byte 0xC3 alone, so it backs up to 1 byte.
  EXPECT_EQ(cutBytes("a\xc3\xa9", 2), "a");           // é is two bytes
  EXPECT_EQ(cutBytes("a\xc3\xa9z", 3), "a\xc3\xa9");
  // Each € takes three bytes, so a limit of 4 keeps exactly one.
  EXPECT_EQ(cutBytes("\xe2\x82\xac\xe2\x82\xac", 4), "\xe2\x82\xac");  // €€
}

}  // namespace
}  // namespace wm::webmail
