/*
 * Tests that check the command encoder, flag validation, sequence sets and SearchKey encoding
 * against exact wire text. Most tests are tables of rows. The wire helper turns a result into the
 * wire string or the prefix "error: " plus the error text, so success and failure are checked with
 * one string comparison.
 */
#include "platform/imap/command.hpp"

#include "platform/imap/errors.hpp"
#include "platform/imap/search.hpp"

#include <gtest/gtest.h>

namespace wm::imap {
namespace {

// A failed Result is folded into the same string type, so a row can expect either wire text or a
// specific error message.
std::string wire(Result<Command> c) {
  if (!c) return "error: " + c.error().text;
  return c->wire;
}

// The rows cover each astring form: a plain atom; quoted text for NIL, empty text, spaces, escapes
// and specials; a literal for 8-bit text in each LiteralMode. They also check that CR, LF and NUL
// are refused, including a CRLF that tries to slip in a second command.
TEST(CommandBuilder, ChoosesAtomQuotedOrLiteral) {
  struct Row {
    std::string arg;
    LiteralMode mode;
    std::string want;
  } rows[] = {
      {"INBOX", LiteralMode::sync, "X INBOX\r\n"},
      {"NIL", LiteralMode::sync, "X \"NIL\"\r\n"},
      {"", LiteralMode::sync, "X \"\"\r\n"},
      {"two words", LiteralMode::sync, "X \"two words\"\r\n"},
      {"a\"b\\c", LiteralMode::sync, "X \"a\\\"b\\\\c\"\r\n"},
      {"x(y)", LiteralMode::sync, "X \"x(y)\"\r\n"},
      {"50%*", LiteralMode::sync, "X \"50%*\"\r\n"},
      {"gr\xc3\xbc\xc3\x9f" "e", LiteralMode::sync, "X {7}\r\ngr\xc3\xbc\xc3\x9f" "e\r\n"},
      {"gr\xc3\xbc\xc3\x9f" "e", LiteralMode::plus, "X {7+}\r\ngr\xc3\xbc\xc3\x9f" "e\r\n"},
      {"gr\xc3\xbc\xc3\x9f" "e", LiteralMode::minus, "X {7+}\r\ngr\xc3\xbc\xc3\x9f" "e\r\n"},
      {"line\r\nA2 DELETE INBOX", LiteralMode::sync, "error: argument contains a line break"},
      {"bare\nlf", LiteralMode::plus, "error: argument contains a line break"},
      {std::string("nul\0x", 5), LiteralMode::plus, "error: argument contains a line break"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.arg);
    // A fresh builder per row is needed, because finish() moves the command out and errors stay in
    // the builder.
    CommandBuilder b(r.mode);
    b.raw("X").astring(r.arg);
    EXPECT_EQ(wire(b.finish()), r.want);
  }
}

// The sync points are 11, the length of "LOGIN {2}\r\n", and 19, which adds the 2 bytes of the
// first literal and the 6 of " {5}\r\n".
TEST(CommandBuilder, SyncPointsForSynchronisingLiterals) {
  CommandBuilder b(LiteralMode::sync);
  b.raw("LOGIN").astring("\xc3\xa9").astring("p\xc3\xa4ss").sensitive();
  auto c = b.finish();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wire, "LOGIN {2}\r\n\xc3\xa9 {5}\r\np\xc3\xa4ss\r\n");
  EXPECT_EQ(c->syncPoints, (std::vector<std::size_t>{11, 19}));
  EXPECT_TRUE(c->sensitive);

  // In minus mode 5000 bytes is above the 4096 limit, so the literal is synchronising and adds
  // exactly one sync point.
  CommandBuilder big(LiteralMode::minus);
  big.raw("APPEND").literal(std::string(5000, 'x'));
  auto d = big.finish();
  ASSERT_TRUE(d);
  // The 14 characters compared run up to the CR of "APPEND {5000}\r\n", which shows there is no
  // '+'.
  EXPECT_EQ(d->wire.substr(0, 14), "APPEND {5000}\r");
  EXPECT_EQ(d->syncPoints.size(), 1u);
}

// The u-umlaut is sent in modified UTF-7, '&' becomes "&-", and the space forces a quoted string;
// invalid UTF-8 and line breaks each give their own error.
TEST(CommandBuilder, MailboxNamesAreEncoded) {
  CommandBuilder b;
  b.raw("CREATE").mailbox("Entw\xc3\xbc" "rfe & Co");
  EXPECT_EQ(wire(b.finish()), "CREATE \"Entw&APw-rfe &- Co\"\r\n");
  CommandBuilder bad;
  bad.raw("CREATE").mailbox("\xff");
  EXPECT_EQ(wire(bad.finish()), "error: invalid UTF-8 in mailbox name");
  CommandBuilder crlf;
  crlf.raw("CREATE").mailbox("a\r\nb");
  EXPECT_EQ(wire(crlf.finish()), "error: mailbox name contains a line break");
}

// Checks that system flags are made canonical and any keyword that is a valid atom is kept.
// \Recent, unknown backslash flags, empty text, 8-bit text and atom specials are all refused with
// invalid_argument.
TEST(CommandBuilder, Flags) {
  struct Row {
    const char* in;
    const char* want;  // null: refused
  } rows[] = {
      {"\\seen", "\\Seen"},  {"\\DELETED", "\\Deleted"}, {"$MDNSent", "$MDNSent"},
      {"Lbl0123456789", "Lbl0123456789"}, {"\\Recent", nullptr}, {"\\Custom", nullptr},
      {"two words", nullptr}, {"", nullptr}, {"a)b", nullptr}, {"x\r\n", nullptr},
      {"caf\xc3\xa9", nullptr}, {"brack]et", nullptr}, {"per%cent", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto v = validateFlag(r.in);
    if (r.want) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, r.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().code, make_error_code(errc::invalid_argument));
    }
  }
  CommandBuilder b;
  b.raw("STORE").flagList({"\\seen", "$Label"});
  EXPECT_EQ(wire(b.finish()), "STORE (\\Seen $Label)\r\n");
  CommandBuilder bad;
  // A valid flag before the bad one does not hide the error: the whole command fails with "invalid
  // keyword".
  bad.raw("STORE").flagList({"\\Seen", "bad keyword"});
  EXPECT_EQ(wire(bad.finish()), "error: invalid keyword");
}

// Formatting sorts and deduplicates and keeps the largest uint32 as a single value. Parsing keeps
// item order and expands "5:3". It refuses empty input, a trailing comma, "*", values above uint32
// and sets over maxItems.
TEST(SequenceSet, FormatAndParse) {
  EXPECT_EQ(formatSequenceSet({}), "");
  EXPECT_EQ(formatSequenceSet({5}), "5");
  EXPECT_EQ(formatSequenceSet({9, 1, 2, 3, 7, 3, 10, 4294967295u}), "1:3,7,9:10,4294967295");
  EXPECT_EQ(parseSequenceSet("304,319:320,5:3"), (std::vector<std::uint32_t>{304, 319, 320, 3, 4, 5}));
  EXPECT_FALSE(parseSequenceSet(""));
  EXPECT_FALSE(parseSequenceSet("1,"));
  EXPECT_FALSE(parseSequenceSet("1:*"));
  EXPECT_FALSE(parseSequenceSet("4294967296"));
  EXPECT_FALSE(parseSequenceSet("1:4294967295", 1000));
}

// The CHARSET argument is added only when the key asks for UTF-8; the default plus mode makes
// 8-bit text a "{n+}" literal.
std::string search(const SearchKey& k, LiteralMode mode = LiteralMode::plus) {
  CommandBuilder b(mode);
  b.raw("UID SEARCH");
  if (k.needsUtf8()) b.raw("CHARSET UTF-8");
  k.encodeTo(b);
  return wire(b.finish());
}

// Checks the SearchKey encoding. OR is written as a prefix and nests as "OR OR". A conjunction
// inside OR is put in parentheses, but a top-level AND is not. Dates use the day-month-year form,
// and the UID list becomes a sequence set. Errors from CR/LF text or a bad keyword pass through
// the builder to finish().
TEST(SearchKey, Encoding) {
  using K = SearchKey;
  struct Row {
    const char* name;
    SearchKey key;
    std::string want;
  } rows[] = {
      {"all", K::all(), "UID SEARCH ALL\r\n"},
      {"text ascii", K::text("hello world"), "UID SEARCH TEXT \"hello world\"\r\n"},
      {"text utf-8", K::text("gr\xc3\xbc\xc3\x9f" "e"),
       "UID SEARCH CHARSET UTF-8 TEXT {7+}\r\ngr\xc3\xbc\xc3\x9f" "e\r\n"},
      {"header or", K::or_(K::header("References", "<a@b>"), K::header("Message-ID", "<a@b>")),
       "UID SEARCH OR HEADER \"References\" \"<a@b>\" HEADER \"Message-ID\" \"<a@b>\"\r\n"},
      {"nested or", K::or_(K::or_(K::text("a"), K::text("b")), K::text("c")),
       "UID SEARCH OR OR TEXT \"a\" TEXT \"b\" TEXT \"c\"\r\n"},
      {"or of conjunctions", K::or_(K::keyword("Lbl1") && K::unseen(), K::flagged()),
       "UID SEARCH OR (KEYWORD Lbl1 UNSEEN) FLAGGED\r\n"},
      {"not", K::not_(K::keyword("$Junk")), "UID SEARCH NOT KEYWORD $Junk\r\n"},
      {"and", K::and_({K::since(2024, 2, 1), K::before(2024, 3, 5), K::uids({3, 1, 2})}),
       "UID SEARCH SINCE 1-Feb-2024 BEFORE 5-Mar-2024 UID 1:3\r\n"},
      {"quotes escaped", K::subject("say \"hi\" \\o/"), "UID SEARCH SUBJECT \"say \\\"hi\\\" \\\\o/\"\r\n"},
      {"injection refused", K::text("x\r\nA9 LOGOUT"), "error: argument contains a line break"},
      {"bad keyword", K::or_(K::all(), K::keyword("no good")), "error: invalid keyword"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(search(r.key), r.want);
  }
  // The bad keyword is already marked as an error on the key, before any encoding.
  EXPECT_TRUE(SearchKey::keyword("no good").error());
  // In sync mode the same 8-bit text becomes a synchronising "{2}" literal.
  EXPECT_EQ(search(K::text("\xc3\xa9"), LiteralMode::sync), "UID SEARCH CHARSET UTF-8 TEXT {2}\r\n\xc3\xa9\r\n");
}

}  // namespace
}  // namespace wm::imap
