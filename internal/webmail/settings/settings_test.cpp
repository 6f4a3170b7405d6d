/*
 * Tests the webmail settings record. It checks that the defaults pass through clamp unchanged and
 * encode in field order, and that clamp pulls out-of-range numbers to bounds and unknown choices
 * back to defaults. It covers how file text decodes over the defaults while a request body
 * replaces the whole record, and how a save is written and read back for a mailbox. Each test gets
 * a temporary root holding only kAnn's mailbox. The last test checks that loads notice every kind
 * of change to the stored file, including in-place rewrites of the same size and files dated back
 * an hour.
 */
#include "internal/webmail/settings/settings.hpp"

#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "internal/mail/temp_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@example.test";

struct Fixture : mail::testing::TempRoot {
  Fixture() : TempRoot("settings") { addMailbox(kAnn); }
};

// Compares whole records: two Settings encode to equal strings only when every field matches, in
// the same order.
std::string encode(const Settings& s) { return json::encodeJSON(json::toJSON(s)); }

TEST(Settings, DefaultsAreValidAndInFieldOrder) {
  Settings d;
  Settings c = d;
  // Clamping the defaults must change nothing; a default outside its own bounds would make the two
  // encodings differ.
  clamp(c);
  EXPECT_EQ(encode(c), encode(d));
  // The literal pins every member name and the member order, so adding, renaming or reordering a
  // field means updating it.
  EXPECT_EQ(encode(d),
            R"({"previewPane":"right","density":"regular","conversationOrder":"newest",)"
            R"("markRead":"immediate","checkPeriod":60,"showImages":false,"showSnippets":true,)"
            R"("groupByDate":true,"conversations":false,"undoSend":5,"replyAbove":true,)"
            R"("readReceipts":"ask","composeFont":"sans","composeSize":14,"signature":"",)"
            R"("signatureOn":false,"defaultSigNew":"","defaultSigReply":"",)"
            R"("signaturePlacement":"above","listPageSize":50,"categories":true,)"
            R"("inboxLayout":"categories","language":""})");
}

// Numbers go to the nearer bound and unknown choices go back to their defaults: checkPeriod -5
// becomes 0, undoSend 99 becomes 30 and composeSize 100 becomes 28. A listPageSize of 9 goes to
// the default 50, not to a lower bound, and "de" is not kept as a language.
TEST(Settings, ClampTable) {
  Settings s;
  s.previewPane = "left";
  s.density = "SLIM";
  s.conversationOrder = "";
  s.markRead = "delay9";
  s.checkPeriod = -5;
  s.undoSend = 99;
  s.readReceipts = "sometimes";
  s.composeFont = "comic";
  s.composeSize = 100;
  s.signaturePlacement = "middle";
  s.listPageSize = 9;
  s.inboxLayout = "tabs";
  s.language = "de";
  clamp(s);
  EXPECT_EQ(s.previewPane, "right");
  EXPECT_EQ(s.density, "regular");
  EXPECT_EQ(s.conversationOrder, "newest");
  EXPECT_EQ(s.markRead, "immediate");
  EXPECT_EQ(s.checkPeriod, 0);
  EXPECT_EQ(s.undoSend, 30);
  EXPECT_EQ(s.readReceipts, "ask");
  EXPECT_EQ(s.composeFont, "sans");
  EXPECT_EQ(s.composeSize, 28);
  EXPECT_EQ(s.signaturePlacement, "above");
  EXPECT_EQ(s.listPageSize, 50);
  EXPECT_EQ(s.inboxLayout, "categories");
  EXPECT_EQ(s.language, "");

  // The second pass checks the other end of each range: 99999 to 3600, 3 to 10, 500 to 200 and -1
  // to 0.
  s.checkPeriod = 99999;
  s.composeSize = 3;
  s.listPageSize = 500;
  s.undoSend = -1;
  // That is kMaxSignatureBytes - 1 ASCII bytes and then the two-byte é, so the limit falls between
  // é's bytes; the whole character and the tail must go.
  s.signature = std::string(kMaxSignatureBytes - 1, 'a') + "\xc3\xa9" + "tail";
  clamp(s);
  EXPECT_EQ(s.checkPeriod, 3600);
  EXPECT_EQ(s.composeSize, 10);
  EXPECT_EQ(s.listPageSize, 200);
  EXPECT_EQ(s.undoSend, 0);
  EXPECT_EQ(s.signature.size(), kMaxSignatureBytes - 1);  // not cut inside the é
}

TEST(Settings, FileDecodesOverDefaults) {
  // Wrong-typed members keep their defaults, the others are taken; names
  // match without regard to case.
  Settings s = settingsFromFile(R"({"checkPeriod": 99999, "density": 7, "SHOWIMAGES": true,
                                    "language": "pl", "unknown": 1})");
  // The file's 99999 is taken and then clamped, so loading from a file also clamps.
  EXPECT_EQ(s.checkPeriod, 3600);
  EXPECT_EQ(s.density, "regular");
  EXPECT_TRUE(s.showImages);
  EXPECT_EQ(s.language, "pl");
  // Members the file leaves out keep their defaults.
  EXPECT_EQ(s.previewPane, "right");

  // Text that is not JSON, or JSON that is not an object, gives the full defaults rather than an
  // error.
  EXPECT_EQ(encode(settingsFromFile("not json")), encode(Settings{}));
  EXPECT_EQ(encode(settingsFromFile("[1,2]")), encode(Settings{}));

  // Categories off turns the category layout into the simple one, on load.
  EXPECT_EQ(settingsFromFile(R"({"categories": false})").inboxLayout, "simple");
  // An explicit layout other than categories is kept when categories is false.
  EXPECT_EQ(settingsFromFile(R"({"categories": false, "inboxLayout": "splits"})").inboxLayout, "splits");
}

// Unlike the file path, a body decodes over an empty record: absent members come back as 0, false
// or an empty string, and previewPane stays empty, so it is not clamped here. A wrong-typed
// member, non-object JSON or broken JSON fails the whole body.
TEST(Settings, BodyReplacesTheWholeRecord) {
  auto s = settingsFromBody(R"({"listPageSize": 5})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->checkPeriod, 0);
  EXPECT_FALSE(s->categories);
  EXPECT_EQ(s->previewPane, "");
  EXPECT_FALSE(settingsFromBody(R"({"listPageSize": "many"})"));
  EXPECT_FALSE(settingsFromBody("[]"));
  EXPECT_FALSE(settingsFromBody("{"));
}

TEST(Settings, SaveAndLoad) {
  Fixture f;
  // Before any save, the load gives the defaults.
  EXPECT_EQ(encode(loadSettings(*f.mail, kAnn)), encode(Settings{}));

  auto body = settingsFromBody(R"({"listPageSize": 5, "language": "de",
                                   "signature": "<p>Ann</p><script>alert(1)</script><img src=\"https://x.test/a.png\">"})");
  ASSERT_TRUE(body);
  ASSERT_TRUE(saveSettings(*f.mail, kAnn, *body));
  // Across save and load, the body's empty and out-of-range values are clamped: listPageSize 5
  // becomes 50, previewPane "" becomes right and composeSize 0 becomes 10. With categories false,
  // the layout becomes simple.
  Settings s = loadSettings(*f.mail, kAnn);
  EXPECT_EQ(s.listPageSize, 50);
  EXPECT_EQ(s.previewPane, "right");
  EXPECT_EQ(s.checkPeriod, 0);
  EXPECT_EQ(s.composeSize, 10);
  EXPECT_EQ(s.undoSend, 0);
  EXPECT_FALSE(s.categories);
  EXPECT_EQ(s.inboxLayout, "simple");
  EXPECT_EQ(s.language, "");
  // The signature is cleaned: the script element goes, the paragraph stays, and the image URL is
  // sent through the image proxy path.
  EXPECT_EQ(s.signature.find("script"), std::string::npos);
  EXPECT_NE(s.signature.find("<p>Ann</p>"), std::string::npos);
  EXPECT_NE(s.signature.find("/api/image-proxy?u="), std::string::npos);

  // Two-space indented JSON in the mailbox's directory.
  auto text = readUserFile(*f.mail, kAnn, kSettingsFile);
  ASSERT_TRUE(text);
  // The first 18 bytes are the brace, a newline, two spaces and the first key.
  EXPECT_EQ(text->substr(0, 18), "{\n  \"previewPane\":");

  // Saving for an unknown mailbox fails with "not found", while loading for it quietly gives the
  // defaults.
  auto missing = saveSettings(*f.mail, "nobody@example.test", Settings{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "not found");
  EXPECT_EQ(encode(loadSettings(*f.mail, "nobody@example.test")), encode(Settings{}));
}

// Loads decode the file again only when it changed; every kind of change by
// another writer is seen, also right after a load that was answered from the
// decoded copy (the file is dated an hour back so that the copy is trusted).
TEST(Settings, LoadSeesEveryChangeOfTheFile) {
  Fixture f;
  // The path is worked out again on each call from the mailbox's webmail directory.
  auto path = [&] {
    auto mb = f.mail->Get(kAnn);
    return webmailDir(*mb) + "/" + kSettingsFile;
  };
  auto ageFile = [&] {
    // UTIME_OMIT leaves the access time alone; the modification time is set one hour before now.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  };
  auto rewriteInPlace = [&](std::string_view text) {
    std::FILE* fp = std::fopen(path().c_str(), "r+");  // same inode, same size
    ASSERT_NE(fp, nullptr);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::int64_t listPageSize;  // expected after the change
  };
  // The steps run in order on the same file, each starting from what the one before left.
  const Step steps[] = {
      {"our own save", [&] { Settings s; s.listPageSize = 100; ASSERT_TRUE(saveSettings(*f.mail, kAnn, s)); }, 100},
      {"replaced by another writer", [&] { ASSERT_TRUE(writeUserFile(*f.mail, kAnn, kSettingsFile, R"({"listPageSize": 120})")); }, 120},
      {"rewritten in place, same size", [&] { rewriteInPlace(R"({"listPageSize": 130})"); }, 130},
      {"rewritten in place, dated back", [&] { rewriteInPlace(R"({"listPageSize": 140})"); ageFile(); }, 140},
      {"removed", [&] { fs::remove(path()); }, Settings{}.listPageSize},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(loadSettings(*f.mail, kAnn).listPageSize, step.listPageSize);
    // A removed file is not aged, since utimensat would fail on it.
    if (fs::exists(path())) ageFile();
    // Twice more: decoded afresh once the file is old, then from the copy.
    EXPECT_EQ(loadSettings(*f.mail, kAnn).listPageSize, step.listPageSize);
    EXPECT_EQ(loadSettings(*f.mail, kAnn).listPageSize, step.listPageSize);
  }
}

}  // namespace
}  // namespace wm::webmail
