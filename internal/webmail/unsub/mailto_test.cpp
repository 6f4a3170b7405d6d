// The mailto target of List-Unsubscribe comes from the sender: it must give
// exactly one plain recipient and a subject that cannot add header lines.

#include "internal/webmail/unsub/mailto.hpp"

#include "platform/mime/message.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Declared with C linkage so the fuzz entry point can be called as an ordinary function. Each seed
// must give 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

// Each row gives a target and either the address and subject parseUnsubMailto must return or, with
// a null address, a refusal.
TEST(UnsubMailto, Table) {
  struct Row {
    const char* name;
    std::string target;
    const char* address;  // nullptr: refused
    std::string subject;
  };
  // The raw three-byte euro sign; 66 of these are the expected subject after cutting.
  const std::string euro = "\xE2\x82\xAC";
  std::string longSubject;
  for (int i = 0; i < 80; ++i) longSubject += "%E2%82%AC";  // 240 bytes decoded
  std::string cut;
  for (int i = 0; i < 66; ++i) cut += euro;  // 198 bytes: the next one would pass 200
  // The refused rows cover every way a sender could add a recipient or SMTP parameters: commas,
  // angle brackets, spaces, semicolons, line breaks, percent and bang routing, quoted local parts,
  // address literals and single-label hosts. Most appear both plain and percent-encoded, because
  // the address is decoded before it is checked. In the line-break row, CR and LF are dropped
  // rather than replaced, so the would-be Bcc line joins the subject text.
  const Row rows[] = {
      {"bare address", "leave@list.example", "leave@list.example", "unsubscribe"},
      {"subject used", "leave@list.example?subject=Remove%20me", "leave@list.example", "Remove me"},
      {"subject name any case", "leave@list.example?SUBJECT=bye", "leave@list.example", "bye"},
      {"first subject wins", "leave@list.example?subject=one&subject=two", "leave@list.example", "one"},
      {"only a body", "leave@list.example?body=please", "leave@list.example", "unsubscribe"},
      {"empty subject", "leave@list.example?subject=", "leave@list.example", "unsubscribe"},
      {"empty query", "leave@list.example?", "leave@list.example", "unsubscribe"},
      {"plus stays plus", "leave@list.example?subject=a+b", "leave@list.example", "a+b"},
      {"query that does not decode", "leave@list.example?subject=x&body=%zz", "leave@list.example", "unsubscribe"},
      {"line breaks removed", "leave@list.example?subject=a%0D%0ABcc:%20x@evil.example",
       "leave@list.example", "aBcc: x@evil.example"},
      {"controls out, tab a space", "l@list.example?subject=%00a%09b%7F", "l@list.example", "a b"},
      {"only line breaks", "l@list.example?subject=%0D%0A", "l@list.example", "unsubscribe"},
      {"not UTF-8", "l@list.example?subject=%FF%FE", "l@list.example", "unsubscribe"},
      {"non-ASCII kept", "l@list.example?subject=Abmelden%20%C3%BC", "l@list.example", "Abmelden \xC3\xBC"},
      {"cut at a character boundary", "l@list.example?subject=" + longSubject, "l@list.example", cut},
      {"address percent-decoded", "leave%2Bnews@list.example", "leave+news@list.example", "unsubscribe"},
      {"address trimmed", "%20leave@list.example%20", "leave@list.example", "unsubscribe"},
      {"hyphen and digits", "u-1@mx-2.list.example", "u-1@mx-2.list.example", "unsubscribe"},
      {"empty", "", nullptr, ""},
      {"no at sign", "leave.list.example", nullptr, ""},
      {"two at signs", "a@b@list.example", nullptr, ""},
      {"comma: a second recipient", "a@list.example,b@evil.example", nullptr, ""},
      {"encoded comma", "a@list.example%2Cb@evil.example", nullptr, ""},
      {"angle bracket", "a@list.example>", nullptr, ""},
      {"encoded angle bracket", "a@list.example%3E%20NOTIFY=NEVER", nullptr, ""},
      {"space inside", "a b@list.example", nullptr, ""},
      {"SMTP parameter", "a@list.example%20SIZE=1", nullptr, ""},
      {"semicolon parameter", "a@list.example;x=1", nullptr, ""},
      {"line break in address", "a@list.example%0D%0ARCPT%20TO:<b@evil.example>", nullptr, ""},
      {"percent routing", "a%25b@list.example", nullptr, ""},
      {"bang path", "host!a@list.example", nullptr, ""},
      {"quoted local part", "%22a%20b%22@list.example", nullptr, ""},
      {"address literal", "a@[127.0.0.1]", nullptr, ""},
      {"single-label host", "root@localhost", nullptr, ""},
      {"dot at the end of the host", "a@list.example.", nullptr, ""},
      {"leading dot", ".a@list.example", nullptr, ""},
      {"double dot", "a..b@list.example", nullptr, ""},
      {"bad percent in address", "a%2@list.example", nullptr, ""},
      {"non-ASCII address", "%C3%BC@list.example", nullptr, ""},
      {"local part too long", std::string(65, 'a') + "@list.example", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseUnsubMailto(row.target);
    if (!row.address) {
      // On an unexpected success, the streamed address shows what got through.
      ASSERT_FALSE(got) << got->address;
      // Every refusal carries the same text, whichever check failed.
      EXPECT_EQ(got.error().text, kUnsubBadAddress);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->address, row.address);
    EXPECT_EQ(got->subject, row.subject);
  }
}

// Builds the message for each subject, checks its raw bytes, then parses it with the MIME reader
// to confirm the headers read back as intended.
TEST(UnsubMailto, MessageReadsBackAsBuilt) {
  struct Row {
    const char* name;
    std::string subject;
    std::string want;  // the subject read back
    bool encoded;
  };
  std::string euros;
  // Sixty-six euro signs are 198 bytes; encoded they need more than one encoded word, so the
  // Subject field has to be folded.
  for (int i = 0; i < 66; ++i) euros += "\xE2\x82\xAC";
  // The last row is 40 lead bytes with no continuation bytes, which is not UTF-8, so the builder
  // uses the default subject.
  const Row rows[] = {
      {"ASCII as it stands", "Remove me", "Remove me", false},
      {"non-ASCII as encoded words", "Abmelden \xC3\xBC \xE2\x82\xAC", "Abmelden \xC3\xBC \xE2\x82\xAC", true},
      {"long non-ASCII, folded", euros, euros, true},
      {"line breaks never reach the header", "a\r\nBcc: x@evil.example", "aBcc: x@evil.example", false},
      {"not UTF-8 falls back", std::string(40, '\xC3'), "unsubscribe", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The subject goes straight to the builder without parseUnsubMailto, so the builder's own
    // cleaning is what is tested.
    UnsubMail m{"leave@list.example", row.subject};
    auto built = buildUnsubMail("ann@example.test", m);
    ASSERT_TRUE(built) << built.error().text;
    const std::string& msg = *built;
    // CRLF line ends only, no line over 998, no Date or Message-ID of its own.
    for (std::size_t i = 0; i < msg.size(); ++i)
      if (msg[i] == '\n') ASSERT_TRUE(i > 0 && msg[i - 1] == '\r') << "bare LF at " << i;
    // getline strips only the LF, so a line at the 998 limit is 999 bytes here with its CR.
    std::istringstream lines(msg);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 999u);
    EXPECT_EQ(msg.find("Date:"), std::string::npos);
    EXPECT_EQ(msg.find("Message-ID:"), std::string::npos);
    EXPECT_EQ(msg.find("\r\nBcc:"), std::string::npos);
    // Encoded words appear exactly when the subject is not printable ASCII.
    EXPECT_EQ(msg.find("=?utf-8?") != std::string::npos, row.encoded);
    // The 28 bytes are the blank line's two CRLFs, the 22-byte text and its CRLF.
    EXPECT_EQ(msg.substr(msg.size() - 28), "\r\n\r\nPlease unsubscribe me.\r\n");

    auto parsed = mime::parseMessage(msg);
    ASSERT_TRUE(parsed) << parsed.error().text;
    ASSERT_TRUE(parsed->from && parsed->to);
    EXPECT_EQ(parsed->from->at(0).address, "ann@example.test");
    // Exactly one recipient, so nothing in the subject added another.
    ASSERT_EQ(parsed->to->size(), 1u);
    EXPECT_EQ(parsed->to->at(0).address, "leave@list.example");
    EXPECT_EQ(parsed->subject, row.want);
    EXPECT_EQ(parsed->text.substr(0, 22), "Please unsubscribe me.");
  }
  // The builder refuses what the reader would have refused.
  auto bad = buildUnsubMail("ann@example.test", UnsubMail{"a@x.example, b@evil.example", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, kUnsubBadAddress);
}

// The seeds of the fuzz target keep its invariants (the target itself runs
// in the sanitizer build).
TEST(UnsubMailto, FuzzSeedsKeepTheInvariants) {
  int seeds = 0;
  // Each file in the directory named by WM_UNSUB_CORPUS is one seed.
  for (const auto& e : fs::directory_iterator(WM_UNSUB_CORPUS)) {
    std::ifstream in(e.path(), std::ios::binary);
    // Read as raw bytes, so seeds may hold NUL bytes or invalid UTF-8.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  // At least five seeds, so an empty or wrong directory fails instead of passing with nothing run.
  EXPECT_GE(seeds, 5);
}

}  // namespace
}  // namespace wm::webmail
