/*
 * Unit tests for the MIME writers: field order and replacement in MimeHeader, all-or-nothing
 * header and part writing, the exact bytes of a multipart body with its closing delimiter, file
 * name escaping, and date formatting under time zones set through TZ.
 */
#include "platform/mime/writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace wm::mime {
namespace {

// Setting an existing name again moves it to the top with its new value, rather than updating it
// in place.
TEST(MimeHeader, NewestFieldFirstAndReplaced) {
  MimeHeader h;
  h.set("A", "1");
  h.set("B", "2");
  h.set("A", "3");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "A");
  EXPECT_EQ(h.fields()[0].second, "3");
  EXPECT_EQ(h.fields()[1].first, "B");
  ASSERT_NE(h.get("B"), nullptr);
  EXPECT_EQ(*h.get("B"), "2");
  EXPECT_EQ(h.get("a"), nullptr);  // names as written

  // Starting with "x" shows that writeHeader appends to the buffer rather than replacing it.
  std::string out = "x";
  ASSERT_TRUE(writeHeader(out, h));
  EXPECT_EQ(out, "xA: 3\r\nB: 2\r\n");
  // The line feed in the value makes folding fail, and because the block is built locally, the
  // buffer keeps exactly its earlier text.
  h.set("C", "bad\nvalue");
  EXPECT_FALSE(writeHeader(out, h));
  EXPECT_EQ(out, "xA: 3\r\nB: 2\r\n");  // nothing appended on error
}

// The failed part leaves the buffer empty and the writer still treats the next part as the first,
// so it starts without a leading CRLF.
TEST(MultipartWriter, FailedPartWritesNothing) {
  std::string buf;
  MultipartWriter w(buf);
  MimeHeader bad;
  bad.set("Content-Type", "text/plain\r\nX: y");
  EXPECT_FALSE(w.createPart(bad));
  EXPECT_TRUE(buf.empty());
  MimeHeader good;
  good.set("Content-Type", "text/plain");
  ASSERT_TRUE(w.createPart(good));
  EXPECT_EQ(buf, "--" + w.boundary() + "\r\nContent-Type: text/plain\r\n\r\n");
}

TEST(MultipartWriter, PartsAndClosingDelimiter) {
  std::string buf;
  MultipartWriter w(buf);
  EXPECT_EQ(w.boundary().rfind("=_", 0), 0u);
  // The expected 34 characters are the two-character "=_" prefix plus 32 from the random part.
  EXPECT_EQ(w.boundary().size(), 34u);
  EXPECT_EQ(w.contentType("multipart/mixed"), "multipart/mixed; boundary=\"" + w.boundary() + "\"");
  MimeHeader h;
  h.set("Content-Type", "text/plain");
  ASSERT_TRUE(w.createPart(h));
  w.body() += "one";
  ASSERT_TRUE(w.createPart(h));
  w.body() += "two";
  w.close();
  // The repeated close must not add a second closing delimiter.
  w.close();  // once only
  const std::string d = "--" + w.boundary();
  // Each body is followed by the CRLF that opens the next delimiter; the last one ends with "--"
  // and CRLF.
  EXPECT_EQ(buf, d + "\r\nContent-Type: text/plain\r\n\r\none\r\n" + d +
                     "\r\nContent-Type: text/plain\r\n\r\ntwo\r\n" + d + "--\r\n");
  // A fresh writer on the same buffer gets a different random boundary.
  EXPECT_NE(MultipartWriter(buf).boundary(), w.boundary());
}

TEST(MimeFilename, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"my \"best\" file.txt", "my best file.txt"},
      {"a\r\nb.txt", "ab.txt"},
      {"\"\r\n", "attachment"},
      {"", "attachment"},
      {"C:\\dir\\x.txt", "C:\\\\dir\\\\x.txt"},
      {"tail\\", "tail\\\\"},
      {"Grüße 日本.txt", "Grüße 日本.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeFilename(c.in), c.want) << c.in;
}

// The test sets TZ, calls tzset so localtime_r picks up the change, and restores the old value or
// unsets it at the end.
TEST(FormatDate, LocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(formatDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // In POSIX TZ syntax the sign is inverted: "-5:30" means east of UTC, hence "+0530".
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(formatDate(1700000000), "Wed, 15 Nov 2023 03:43:20 +0530");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(formatDate(1700000000), "Tue, 14 Nov 2023 17:13:20 -0500");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace wm::mime
