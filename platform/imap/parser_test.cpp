/*
 * Checks ResponseParser against recorded and hand-made IMAP replies. The table tests compare the
 * canonical dump from testing::feed with an expected string. Each input is fed whole, one byte at
 * a time, and split once at every position, and all three results must match. The remaining tests
 * call parse directly on a std::span. They cover the needMore/done/error results, the literal byte
 * counters, the Limits settings and the error codes they produce, reuse after an error and after
 * reset, literals that point into the caller's buffer, and Value's number conversions.
 */
#include "platform/imap/parser.hpp"

#include "platform/imap/errors.hpp"
#include "platform/imap/test_dump.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace wm::imap {
namespace {

using testing::feed;
using namespace std::string_literals;

// One table case: name labels failures through SCOPED_TRACE, in holds the raw bytes sent to the
// parser (embedded NULs need std::string), and want is the expected dump, an "error: ..." line, or
// "need more".
struct Row {
  const char* name;
  std::string in;
  std::string want;
};

// Recorded and hand-made replies; `want` is the dump of every response.
std::vector<Row> rows() {
  // Among these cases, "huge count" and "count out of range" mark the 32-bit edge: 4294967295
  // parses as a number, 4294967296 is an error. "text that ends like a literal" shows that {5}
  // inside status text is plain text and does not hold back the next line.
  return {
      {"greeting with capability code",
       "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ STARTTLS] Dovecot ready.\r\n",
       "* OK [CAPABILITY|IMAP4rev1 SASL-IR LITERAL+ STARTTLS] text=Dovecot ready.\n"},
      {"tagged ok with code", "a1 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n",
       "tag=a1 OK [READ-WRITE|] text=Select completed (0.001 + 0.000 secs).\n"},
      {"tagged no with trycreate", "A7 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n",
       "tag=A7 NO [TRYCREATE|] text=Mailbox doesn't exist: Nope\n"},
      {"tagged bad without text", "A8 BAD\r\n", "tag=A8 BAD text=\n"},
      {"text that ends like a literal", "* OK see {5}\r\nA1 OK done\r\n",
       "* OK text=see {5}\ntag=A1 OK text=done\n"},
      {"bye", "* BYE Server shutting down.\r\n", "* BYE text=Server shutting down.\n"},
      {"continuation", "+ idling\r\n", "+ text=idling\n"},
      {"bare continuation", "+\r\n", "+ text=\n"},
      {"base64 continuation", "+ YWJj\r\n", "+ text=YWJj\n"},
      {"exists and expunge", "* 23 EXISTS\r\n* 3 EXPUNGE\r\n", "* #23 EXISTS ()\n* #3 EXPUNGE ()\n"},
      {"huge count", "* 4294967295 EXISTS\r\n", "* #4294967295 EXISTS ()\n"},
      {"count out of range", "* 4294967296 EXISTS\r\n", "error: number out of range\n"},
      {"capability data", "* CAPABILITY IMAP4rev1 IDLE MOVE\r\n", "* CAPABILITY (IMAP4rev1 IDLE MOVE)\n"},
      {"list", "* LIST (\\HasNoChildren \\Sent) \".\" Sent\r\n", "* LIST ((\\HasNoChildren \\Sent) \".\" Sent)\n"},
      {"list with escaped delimiter and NIL", "* LIST (\\Noselect) \"\\\\\" \"a \\\"b\\\"\"\r\n* LIST () NIL x\r\n",
       "* LIST ((\\Noselect) \"\\\" \"a \"b\"\")\n* LIST (() NIL x)\n"},
      {"status", "* STATUS INBOX (MESSAGES 12 UNSEEN 3)\r\n", "* STATUS (INBOX (MESSAGES 12 UNSEEN 3))\n"},
      {"search with modseq", "* SEARCH 2 84 882 (MODSEQ 917162500)\r\n",
       "* SEARCH (2 84 882 (MODSEQ 917162500))\n"},
      {"empty search", "* SEARCH\r\n", "* SEARCH ()\n"},
      {"fetch with section and origin",
       "* 12 FETCH (UID 7 FLAGS (\\Seen $Label1) BODY[1]<0> {5}\r\nhello BODY[HEADER.FIELDS (REFERENCES LIST-ID)] {4}\r\nab\r\n)\r\n",
       "* #12 FETCH ((UID 7 FLAGS (\\Seen $Label1) BODY[1]<0> {5}hello BODY[HEADER.FIELDS (REFERENCES LIST-ID)] {4}ab\r\n))\n"},
      {"literals inside envelope",
       "* 1 FETCH (ENVELOPE ({31}\r\nWed, 17 Jul 1996 02:23:25 -0700 {8}\r\nSubj\r\nct ((NIL NIL \"a\" \"b.example\")) NIL NIL NIL NIL NIL NIL {5}\r\n<x@y>))\r\n",
       "* #1 FETCH ((ENVELOPE ({31}Wed, 17 Jul 1996 02:23:25 -0700 {8}Subj\r\nct ((NIL NIL \"a\" \"b.example\")) NIL NIL NIL NIL NIL NIL {5}<x@y>)))\n"},
      {"empty literal", "* 1 FETCH (BODY[] {0}\r\n)\r\n", "* #1 FETCH ((BODY[] {0}))\n"},
      {"literal8 and non-synchronising", "* 1 FETCH (BINARY[1] ~{3}\r\na\0b BODY[2] {2+}\r\nxy)\r\n"s,
       "* #1 FETCH ((BINARY[1] {3}a\0b BODY[2] {2}xy))\n"s},
      {"literal of line breaks", "* 1 FETCH (BODY[] {4}\r\n\r\n\r\n)\r\n", "* #1 FETCH ((BODY[] {4}\r\n\r\n))\n"},
      {"nil everywhere",
       "* 2 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 0 0 NIL NIL NIL NIL))\r\n",
       "* #2 FETCH ((ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 0 0 NIL NIL NIL NIL)))\n"},
      {"nil in any case and quoted NIL", "* X (nil Nil \"NIL\")\r\n", "* X ((NIL NIL \"NIL\"))\n"},
      {"odd spacing", "*  5   FETCH  ( UID  9   FLAGS ( ) )\r\n", "* #5 FETCH ((UID 9 FLAGS ()))\n"},
      {"bare LF line ends", "* 1 EXISTS\nA1 OK ok\n", "* #1 EXISTS ()\ntag=A1 OK text=ok\n"},
      {"nested lists", "* X ((((a))) b)\r\n", "* X (((((a))) b))\n"},
      {"atom with brackets and spaces", "* 1 FETCH (BODY[HEADER.FIELDS (A B)]<10> NIL)\r\n",
       "* #1 FETCH ((BODY[HEADER.FIELDS (A B)]<10> NIL))\n"},
      {"unclosed bracket is an ordinary character", "* LIST () \"/\" foo[bar\r\n", "* LIST (() \"/\" foo[bar)\n"},
      {"code without close bracket", "* OK [ALERT oops\r\n", "* OK text=[ALERT oops\n"},
      {"eight-bit atom", "* LIST () \"/\" caf\xc3\xa9\r\n", "* LIST (() \"/\" caf\xc3\xa9)\n"},
      // Errors.
      {"empty line", "\r\n", "error: empty response line\n"},
      {"missing tag", " OK x\r\n", "error: missing response tag\n"},
      {"tag only", "A1\r\n", "error: malformed response\n"},
      {"tagged without status", "A1 FETCH x\r\n", "error: tagged response without OK, NO or BAD\n"},
      {"unterminated quoted", "* LIST () \"/\" \"abc\r\n", "error: unterminated quoted string\n"},
      {"quoted with escape at end", "* X \"abc\\\r\n", "error: unterminated quoted string\n"},
      {"missing close paren", "* 1 FETCH (UID 1\r\n", "error: unbalanced parenthesis\n"},
      {"extra close paren", "* 1 FETCH (UID 1))\r\n", "error: unbalanced parenthesis\n"},
      {"literal not at line end", "* X {3} abc\r\n", "error: literal must end the line\n"},
      {"malformed literal", "* X {3x}\r\n", "error: malformed literal\n"},
      {"NUL in atom", std::string("* X a\0b\r\n", 9), "error: NUL byte in response\n"},
      {"number then nothing", "* 5\r\n", "error: malformed response\n"},
      {"stray CR", "* X a\rb\r\n", "error: unexpected line break\n"},
      {"truncated", "* 1 FETCH (BODY[] {10}\r\nabc", "need more\n"},
  };
}

// Cut positions 1..n, so feed hands over one byte per chunk; for n = 3 this gives {1, 2, 3}. The
// last cut equals the input size, so feed's final append adds nothing.
std::vector<std::size_t> everyByte(std::size_t n) {
  std::vector<std::size_t> cuts(n);
  std::iota(cuts.begin(), cuts.end(), 1);
  return cuts;
}

// The whole-input dump is the reference. Byte-by-byte and every single split must reproduce it
// exactly, so the parser can keep no state that depends on where a chunk ends.
TEST(ResponseParser, RecordedRepliesWholeByteByByteAndSplit) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string whole = feed(row.in, {});
    EXPECT_EQ(whole, row.want);
    EXPECT_EQ(feed(row.in, everyByte(row.in.size())), whole);
    // Cuts run from 1 to size-1 because a cut at 0 or at the end equals feeding whole; ASSERT
    // stops at the first bad split so one row doesn't flood the log.
    for (std::size_t cut = 1; cut < row.in.size(); ++cut) {
      ASSERT_EQ(feed(row.in, {cut}), whole) << "split at " << cut;
    }
  }
}

// The literal {7} holds "ab\r\ncd)", seven bytes including a CRLF and a close paren. Neither may
// end the response, so every proper prefix, the empty one included, must report needMore.
TEST(ResponseParser, NeedMoreUntilFinalLine) {
  const std::string in = "* 3 FETCH (BODY[1] {7}\r\nab\r\ncd) FLAGS (\\Seen))\r\n";
  for (std::size_t n = 0; n < in.size(); ++n) {
    ResponseParser p;
    std::string buf = in.substr(0, n);
    Response r;
    std::size_t used = 0;
    ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::needMore)
        << "prefix " << n;
  }
  ResponseParser p;
  std::string buf = in;
  Response r;
  std::size_t used = 0;
  ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::done);
  // done consumes exactly the whole input, since it is one response.
  EXPECT_EQ(used, in.size());
}

TEST(ResponseParser, ReportsMissingLiteralBytes) {
  ResponseParser p;
  std::string buf = "* 1 FETCH (BODY[] {100}\r\nabc";
  Response r;
  std::size_t used = 0;
  ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::needMore);
  // The literal announced 100 bytes and "abc" has arrived, so 100 - 3 = 97 are still missing.
  EXPECT_EQ(p.literalBytesMissing(), 97u);
}

// The count of announced literal bytes is what the client scales a
// command's deadline by: each literal counts once, as soon as its {n} line
// has arrived, however the bytes are split; text that only looks like a
// literal counts nothing.
TEST(ResponseParser, CountsAnnouncedLiteralBytesOnce) {
  const std::string in =
      "* 1 FETCH (BODY[1] {5}\r\nhello BODY[2] {3}\r\nabc)\r\n* OK see {7}\r\n* 2 FETCH (BODY[] {1000}\r\n";
  // Index just past "{5}\r\n", where the first literal becomes announced (24 here). Only step 1
  // stops exactly there; steps 7 and whole skip past it, so the check at that position runs only
  // byte by byte.
  const std::size_t firstLine = in.find('\n') + 1;
  for (std::size_t step : {in.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    ResponseParser p;
    std::string buf;
    std::size_t start = 0;
    // Each round appends one chunk to buf and then drains every complete response from start
    // onward; buf keeps growing, so earlier responses stay valid.
    for (std::size_t pos = 0; pos < in.size();) {
      const std::size_t n = std::min(step, in.size() - pos);
      buf.append(in, pos, n);
      pos += n;
      for (;;) {
        Response r;
        std::size_t used = 0;
        auto res = p.parse(std::span<char>(buf.data() + start, buf.size() - start), r, used);
        ASSERT_NE(res, ResponseParser::Result::error) << p.error().text;
        if (res == ResponseParser::Result::needMore) break;
        // Advancing start by used skips the finished response; the next parse sees only unread
        // bytes.
        start += used;
      }
      // Until the {5} line has fully arrived nothing may be counted, even when the "{5" digits are
      // already in the buffer.
      if (pos < firstLine) EXPECT_EQ(p.literalBytesAnnounced(), 0u) << "at " << pos;
      if (pos == firstLine) EXPECT_EQ(p.literalBytesAnnounced(), 5u);
    }
    // The last response is still waiting for its 1000 bytes: announced all the same.
    EXPECT_EQ(p.literalBytesAnnounced(), 5u + 3u + 1000u);
    // None of the last literal's 1000 bytes were sent, so all 1000 are missing. "* OK see {7}"
    // added nothing to either counter.
    EXPECT_EQ(p.literalBytesMissing(), 1000u);
  }
}

// Tight limits so each one can be tripped by a short input. In the "too many tokens" row nine
// atoms exceed maxNodes 8. In the "response too large" row each literal stays within
// maxLiteralBytes 10 while the response as a whole passes maxResponseBytes 40. The "too deep" rows
// show the fourth nested parenthesis of the input reading as a too-deep list.
TEST(ResponseParser, Limits) {
  Limits small;
  small.maxTextBytes = 64;
  small.maxLiteralBytes = 10;
  small.maxResponseBytes = 40;
  small.maxNodes = 8;
  small.maxDepth = 4;
  struct LimitRow {
    const char* name;
    std::string in;
    std::string want;
  } limitRows[] = {
      {"line too long without LF", "* X " + std::string(70, 'a'), "error: response line too long\n"},
      {"line too long", "* X " + std::string(70, 'a') + "\r\n", "error: response line too long\n"},
      {"literal too large", "* X {11}\r\n", "error: literal too large\n"},
      {"literal size overflow", "* X {99999999999999999999999}\r\n", "error: literal too large\n"},
      {"response too large", "* X {10}\r\n0123456789 {10}\r\n0123456789 {10}\r\n", "error: response too large\n"},
      // Lists past the depth limit read as one empty list each; what follows
      // them still reads, and their strings and literals are skipped whole.
      {"too deep", "* X ((((a)))) b\r\n", "* X (((((too deep)))) b)\n"},
      {"too deep with string and literal",
       "* X ((((\")(\" {3}\r\n)(( x)) (y)))\r\n* X z\r\n",
       "* X (((((too deep)) (y))))\n* X (z)\n"},
      {"too deep and unbalanced", "* X ((((a)))\r\n", "error: unbalanced parenthesis\n"},
      {"too deep and unterminated", "* X ((((\"a)))) \r\n", "error: unterminated quoted string\n"},
      {"too many tokens", "* X a b c d e f g h i\r\n", "error: too many tokens in response\n"},
      {"within limits", "* X {10}\r\n0123456789 ((a))\r\n", "* X ({10}0123456789 ((a)))\n"},
  };
  // Each limit row runs whole and byte by byte, so limits must trip the same way however the bytes
  // arrive.
  for (const auto& row : limitRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed(row.in, {}, small), row.want);
    EXPECT_EQ(feed(row.in, everyByte(row.in.size()), small), row.want);
  }
}

// {2} exceeds maxLiteralBytes 1 and gives errc::too_large. The same parser, without reset, then
// reports the unclosed "(" as errc::protocol, so limit breaches can be told apart from malformed
// input.
TEST(ResponseParser, ErrorCodesClassifyLimits) {
  Limits small;
  small.maxLiteralBytes = 1;
  ResponseParser p(small);
  std::string buf = "* X {2}\r\n";
  Response r;
  std::size_t used = 0;
  ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::error);
  EXPECT_EQ(p.error().code, make_error_code(errc::too_large));
  buf = "* X (\r\n";
  ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::error);
  EXPECT_EQ(p.error().code, make_error_code(errc::protocol));
}

// After an error the next parse starts on fresh input. A half-read response is dropped by reset(),
// and the following complete line then parses normally.
TEST(ResponseParser, ReusableAfterErrorAndDone) {
  ResponseParser p;
  Response r;
  std::size_t used = 0;
  std::string bad = "* X \"open\r\n";
  ASSERT_EQ(p.parse(std::span<char>(bad.data(), bad.size()), r, used), ResponseParser::Result::error);
  std::string partial = "* 1 FETCH (BODY[] {3}\r\na";
  ASSERT_EQ(p.parse(std::span<char>(partial.data(), partial.size()), r, used), ResponseParser::Result::needMore);
  p.reset();
  std::string good = "A1 OK fine\r\n";
  ASSERT_EQ(p.parse(std::span<char>(good.data(), good.size()), r, used), ResponseParser::Result::done);
  EXPECT_EQ(r.tag, "A1");
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.text, "fine");
}

TEST(ResponseParser, LargeLiteralIsNotCopied) {
  // 30 << 20 is 31457280 bytes, far above a small response.
  std::string body(30 << 20, 'x');
  std::string buf = "* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  ResponseParser p;
  Response r;
  std::size_t used = 0;
  ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::done);
  // args[0] is the FETCH list and [1] is the item after "BODY[]", the literal itself.
  Value lit = r.args[0][1];
  ASSERT_EQ(lit.type(), NodeType::literal);
  EXPECT_EQ(lit.text().size(), body.size());
  // The literal's text points inside buf, so its bytes are read in place rather than copied.
  EXPECT_GE(lit.text().data(), buf.data());
  EXPECT_LT(lit.text().data(), buf.data() + buf.size());
}

TEST(Value, Numbers) {
  // Probes the 32-bit and 64-bit edges: 4294967296 fails number() but fits number64(),
  // 18446744073709551616 fits neither, 12a is not numeric, and a quoted "5" is a string.
  std::string buf = "* X 0 4294967295 4294967296 18446744073709551615 18446744073709551616 12a \"5\"\r\n";
  ResponseParser p;
  Response r;
  std::size_t used = 0;
  ASSERT_EQ(p.parse(std::span<char>(buf.data(), buf.size()), r, used), ResponseParser::Result::done);
  EXPECT_EQ(r.args[0].number(), 0u);
  EXPECT_EQ(r.args[1].number(), 4294967295u);
  EXPECT_EQ(r.args[2].number(), std::nullopt);
  EXPECT_EQ(r.args[2].number64(), 4294967296u);
  EXPECT_EQ(r.args[3].number64(), 18446744073709551615u);
  EXPECT_EQ(r.args[4].number64(), std::nullopt);
  EXPECT_EQ(r.args[5].number(), std::nullopt);
  EXPECT_EQ(r.args[6].number(), std::nullopt);  // numbers are atoms, not strings
  // Indexing past the seven arguments yields a Value whose valid() is false.
  EXPECT_FALSE(r.args[7].valid());
  EXPECT_EQ(r.args.size(), 7u);
}

}  // namespace
}  // namespace wm::imap
