/*
 * Tests the encoders by decoding their output with small local decoders and checking the length
 * and character rules on every line. splitLines, decodeQP and qDecode handle only well-formed
 * encoder output. The Q-words are also checked with decodeHeaderText and isValidUTF8.
 */
#include "platform/mime/encode.hpp"

#include "internal/base/utf8.hpp"
#include "platform/mime/rfc2047.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace wm::mime {
namespace {

// Every line must end with CRLF; output without a final one stops the split with a failure, so
// callers append CRLF to quoted-printable output.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < s.size()) {
    const size_t e = s.find("\r\n", i);
    EXPECT_NE(e, std::string::npos) << "output must end with CRLF";
    if (e == std::string::npos) break;
    lines.push_back(s.substr(i, e - i));
    i = e + 2;
  }
  return lines;
}

// Decodes quoted-printable as a reader would (soft breaks joined, CRLF kept).
std::string decodeQP(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A soft break ("=" CRLF) vanishes. Any other '=' takes the next two characters as hex, and
    // std::stoi throws if they are not.
    if (s[i] == '=' && s.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (s[i] == '=') {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The rows cover blanks before a line end and 300 characters that force soft breaks. Others cover
// 100 bytes of 0xE9 taking three columns each, a lone CR kept as text, and a space after 75
// characters that must become =20 and so moves to a new line.
TEST(QuotedPrintable, LinesAndRoundTrip) {
  struct Case {
    std::string in;
    std::string want;  // decoded form: line ends as CRLF
  } cases[] = {
      {"plain", "plain"},
      {"a=b", "a=b"},
      {"line one\nline two\r\nthree", "line one\r\nline two\r\nthree"},
      {"trailing  \nspace\t", "trailing  \r\nspace\t"},
      {"Grüße, 日本", "Grüße, 日本"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(100, '\xe9'), std::string(100, '\xe9')},
      {"lone\rcr", "lone\rcr"},
      {std::string(75, 'y') + " \n", std::string(75, 'y') + " \r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuotedPrintable(out, c.in);
    // The appended CRLF lets splitLines see the last line, since the encoder adds none at the end.
    for (const auto& line : splitLines(out + "\r\n")) {
      EXPECT_LE(line.size(), 76u) << c.in;
      if (!line.empty()) {
        EXPECT_NE(line.back(), ' ') << c.in;
        EXPECT_NE(line.back(), '\t') << c.in;
      }
      for (char ch : line) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << c.in;
    }
    EXPECT_EQ(decodeQP(out), c.want) << c.in;
  }
  std::string out;
  appendQuotedPrintable(out, "a=b");
  EXPECT_EQ(out, "a=3Db");
}

std::string qDecode(const std::string& payload) {
  std::string out;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '_') {
      out += ' ';
    } else if (payload[i] == '=') {
      out += static_cast<char>(std::stoi(payload.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += payload[i];
    }
  }
  return out;
}

TEST(EncodeWords, FormLengthAndDecoding) {
  const std::string cases[] = {
      "Grüße",
      "Re: \"quoted\", with <specials> & (comments) ?=_",
      "日本語のとても長い件名です。日本語のとても長い件名です。日本語のとても長い件名です。",
      std::string(200, 'a') + "é",
      "tab\there",
      "line\r\nbreak",
      std::string("bad \xff utf8"),
  };
  for (const auto& s : cases) {
    const auto enc = encodeWords(s);
    size_t start = 0;
    // Splits on single spaces. The payload between the 10-character opening and "?=" may hold only
    // alphanumerics and !*+-/=_.
    while (start <= enc.size()) {
      size_t end = enc.find(' ', start);
      if (end == std::string::npos) end = enc.size();
      const auto word = enc.substr(start, end - start);
      EXPECT_EQ(word.rfind("=?utf-8?q?", 0), 0u) << word;
      EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
      EXPECT_LE(word.size() + 9, 76u) << word;  // fits after "Subject: "
      for (char ch : word.substr(10, word.size() - 12)) {
        const bool ok = std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("!*+-/=_", ch);
        EXPECT_TRUE(ok) << word;
      }
      start = end + 1;
    }
    // No phrase special and no line break may appear anywhere in the encoded text.
    EXPECT_EQ(enc.find_first_of("\r\n\"<>,()"), std::string::npos) << enc;
    if (s.find('\xff') == std::string::npos && s.find('\r') == std::string::npos) {
      EXPECT_EQ(decodeHeaderText(enc), s) << enc;
    }
  }
  // A UTF-8 sequence is never cut between two words: each word alone
  // decodes to complete characters.
  const auto enc = encodeWords(std::string(21, 'a') + std::string(30, ' ') + "日本日本日本日本日本日本");
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find(' ', start);
    if (end == std::string::npos) end = enc.size();
    const auto word = enc.substr(start, end - start);
    EXPECT_TRUE(isValidUTF8(qDecode(word.substr(10, word.size() - 12)))) << word;
    ++words;
    start = end + 1;
  }
  // Traced: 21 letters and 30 spaces, written as '_', fill 51 of the 55 payload columns. Each 日
  // encodes to 9 characters, so the first one starts a new word and six fit per word, giving three
  // words.
  EXPECT_GT(words, 1);
}

// Rows near the limit: "<a@x> " followed by 998 b's puts a 999-character piece on its own line and
// fails, while 997 passes. "Subject: " plus 989 c's is exactly 998. The bracketed id with inner
// spaces and the 1200-character id offer no break.
TEST(FoldField, Table) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  } cases[] = {
      {"Subject", "", true},
      {"Subject", "short", true},
      {"Subject", "word " + std::string(80, 'w') + " after", true},
      {"References", "<a@x> <b@x> <c@x> <d@x> <e@x> <f@x> <g@x> <h@x> <i@x> <j@x> <k@x> <l@x> <m@x>", true},
      {"References", "<a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p@x> <q@x>", true},
      {"To", "\"A very long quoted display name, with commas, and more words than fit\" <a@example.org>, b@x", true},
      {"In-Reply-To", "<a@x>\r\nBcc: victim@example.org", false},
      {"References", "<a@x>\nX: y", false},
      {"Subject", "a\rb", false},
      {"References", "<" + std::string(1200, 'a') + "@x>", false},
      {"References", "<a@x> " + std::string(998, 'b'), false},
      {"References", "<a@x> " + std::string(997, 'b'), true},
      {"Subject", std::string(989, 'c'), true},
      {"Subject", std::string(990, 'c'), false},
  };
  for (const auto& c : cases) {
    auto r = foldField(c.name, c.value);
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) continue;
    const auto& s = *r;
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
    // Unfolding gives back "Name: value".
    std::string unfolded;
    // Folding only inserts CRLF before existing white space, so deleting each CRLF but the final
    // one must give the input back.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
      if (s.compare(i, 2, "\r\n") == 0) {
        ++i;
        continue;
      }
      unfolded += s[i];
    }
    EXPECT_EQ(unfolded, c.name + ": " + c.value);
    const auto lines = splitLines(s);
    bool anyBreak = false;
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), 998u);
      EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << "white-space-only line";
      anyBreak = anyBreak || line.size() > 76;
    }
    // Never folded inside angle brackets or quotes.
    for (size_t i = 1; i < lines.size(); ++i) {
      const auto& prev = lines[i - 1];
      // On these inputs, balanced '<' and '>' and an even count of '"' on each line before a break
      // show that no break fell inside brackets or quotes.
      EXPECT_EQ(std::count(prev.begin(), prev.end(), '<'), std::count(prev.begin(), prev.end(), '>')) << prev;
      EXPECT_EQ(std::count(prev.begin(), prev.end(), '"') % 2, 0) << prev;
    }
  }
  // A long list of message ids is folded within 76 columns.
  auto refs = foldField("References", "<a1@example.org> <a2@example.org> <a3@example.org> <a4@example.org> <a5@example.org>");
  ASSERT_TRUE(refs);
  // Trace: "References: " is 12 columns and each id 16, so three ids with their spaces reach
  // column 62. The fourth would reach 79, beyond 76, so it starts the second line.
  EXPECT_EQ(*refs,
            "References: <a1@example.org> <a2@example.org> <a3@example.org>\r\n"
            " <a4@example.org> <a5@example.org>\r\n");
}

}  // namespace
}  // namespace wm::mime
