/*
 * Runs raw server bytes through a shared ResponseParser in parseOne, hands the Response to one
 * decoder (decodeFetch, decodeList, decodeStatus, the code and capability helpers, decodeSearch)
 * or calls parseInternalDate directly, and checks the typed result. Body structures are flattened
 * by walk into one string of part numbers and MIME types, so a whole tree is checked in a single
 * comparison. Failure cases compare the exact error text, so rewording a decoder's message breaks
 * these tests. Each test keeps its input in a named std::string so the bytes outlive the Response
 * built from them.
 */
#include "platform/imap/decode.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace wm::imap {
namespace {

// Parses one response held in `buf` (which must outlive the result).
Response parseOne(std::string& buf) {
  // One parser serves every call in the binary, so each input must be a single complete response;
  // anything short of done is reported as a test failure with the parser's error text.
  static ResponseParser parser;
  Response r;
  std::size_t used = 0;
  auto res = parser.parse(std::span<char>(buf.data(), buf.size()), r, used);
  EXPECT_EQ(res, ResponseParser::Result::done) << parser.error().text;
  return r;
}

// The root is multipart/mixed with four children: an alternative pair, a PDF attachment, a
// message/rfc822 whose body is multipart/related, and a message/rfc822 whose body is a single text
// part. The last child and its inner part carry no extension data, so the short form is read
// inside a long one. Types are sent in mixed case ("TEXT" "PLAIN") to check lower-casing.
const char* kMixed =
    "* 1 FETCH (UID 5 BODYSTRUCTURE ((("
    "\"TEXT\" \"PLAIN\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 12 1 NIL NIL NIL NIL)"
    "(\"text\" \"html\" (\"CHARSET\" \"iso-8859-1\") NIL NIL \"base64\" 40 1 NIL NIL NIL NIL) \"alternative\" "
    "(\"boundary\" \"b2\") NIL NIL NIL)"
    "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 100 NIL (\"ATTACHMENT\" (\"filename\" "
    "\"a.pdf\")) NIL NIL)"
    "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL \"Inner\" ((NIL NIL \"x\" \"y.example\")) NIL NIL NIL NIL "
    "NIL NIL NIL) ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1 NIL NIL NIL NIL)(\"image\" \"png\" NIL \"<cid1>\" NIL "
    "\"base64\" 10 NIL (\"inline\" NIL) NIL NIL) \"related\" NIL NIL NIL NIL) 12 NIL NIL NIL NIL)"
    "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 50 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
    "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) 4)"
    " \"mixed\" (\"boundary\" \"b1\") NIL (\"en\" \"de\") \"http://x\"))\r\n";

// Pre-order: the part itself, then its children, then the body of an embedded message. The
// expected numbering string below depends on this order.
void walk(const BodyPart& p, const std::function<void(const BodyPart&)>& f) {
  f(p);
  for (const auto& c : p.parts) walk(c, f);
  if (p.message) walk(*p.message, f);
}

TEST(DecodeBodyStructure, MultipartTreeWithNumbering) {
  std::string buf = kMixed;
  auto m = decodeFetch(parseOne(buf));
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_TRUE(m->body);
  const BodyPart& root = *m->body;
  std::string numbering;
  walk(root, [&](const BodyPart& p) {
    numbering += "[" + p.partNumber + "]" + p.type + "/" + p.subtype + " ";
  });
  // Trace: the root multipart gets "", its children 1 to 4. The multipart body of message part 3
  // carries "3" itself, so its children are 3.1 and 3.2. The single-part body of message part 4
  // becomes 4.1.
  EXPECT_EQ(numbering,
            "[]multipart/mixed [1]multipart/alternative [1.1]text/plain [1.2]text/html [2]application/pdf "
            "[3]message/rfc822 [3]multipart/related [3.1]text/plain [3.2]image/png [4]message/rfc822 "
            "[4.1]text/plain ");
  // The parameter was sent as "boundary", so this lookup checks that names match regardless of
  // case.
  EXPECT_EQ(root.param("BOUNDARY"), "b1");
  EXPECT_EQ(root.language, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(root.location, "http://x");
  const BodyPart& plain = root.parts[0].parts[0];
  EXPECT_EQ(plain.param("charset"), "utf-8");
  EXPECT_EQ(plain.encoding, "quoted-printable");
  EXPECT_EQ(plain.size, 12u);
  EXPECT_EQ(plain.lines, 1u);
  EXPECT_EQ(root.parts[0].parts[1].param("charset"), "iso-8859-1");
  const BodyPart& pdf = root.parts[1];
  // Unlike type and subtype, the disposition keeps the server's case.
  EXPECT_EQ(pdf.disposition, "ATTACHMENT");
  EXPECT_EQ(pdf.dispositionParam("FILENAME"), "a.pdf");
  const BodyPart& msg = root.parts[2];
  ASSERT_TRUE(msg.envelope);
  EXPECT_EQ(msg.envelope->subject, "Inner");
  // For message/rfc822 the line count follows the envelope and inner body, here 12.
  EXPECT_EQ(msg.lines, 12u);
  EXPECT_EQ(msg.message->parts[1].id, "<cid1>");
  EXPECT_EQ(msg.message->parts[1].disposition, "inline");
}

TEST(DecodeBodyStructure, SinglePartIsPartOne) {
  std::string buf =
      "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 25 2 NIL NIL NIL "
      "NIL))\r\n";
  auto m = decodeFetch(parseOne(buf));
  ASSERT_TRUE(m);
  // A non-multipart top-level body is numbered "1", not "" as a top multipart is.
  EXPECT_EQ(m->body->partNumber, "1");
  EXPECT_FALSE(m->body->isMultipart());
  // Non-extensible BODY form is read too.
  std::string basic = "* 1 FETCH (BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 25 2))\r\n";
  auto b = decodeFetch(parseOne(basic));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body->subtype, "plain");
}

TEST(DecodeEnvelope, EncodedWordsGroupsAndLiterals) {
  // The subject and the message id arrive as literals ({20} and {6} bytes), so the decoder must
  // accept literals as well as quoted strings. A mailbox with a NIL host opens a group and an
  // all-NIL address closes it.
  std::string buf =
      "* 3 FETCH (ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" {20}\r\n=?UTF-8?B?SGFsbMO2?= "
      "((\"=?iso-8859-1?Q?J=F6rg?=\" NIL \"joerg\" \"example.com\")) NIL NIL "
      "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) "
      "((NIL NIL \"cc\" \"x.test\")(\"B\" NIL \"bcc\" NIL)) NIL \"<parent@x>\" {6}\r\n<id@x>) "
      "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n";
  auto m = decodeFetch(parseOne(buf));
  ASSERT_TRUE(m) << m.error().text;
  const Envelope& e = *m->envelope;
  EXPECT_EQ(e.date, "Mon, 1 Jan 2024 10:00:00 +0000");
  // The encoded word is decoded to UTF-8; the expected bytes are written as escapes.
  EXPECT_EQ(e.subject, "Hall\xc3\xb6");
  ASSERT_EQ(e.from.size(), 1u);
  EXPECT_EQ(e.from[0].name, "J\xc3\xb6rg");
  EXPECT_EQ(e.from[0].address(), "joerg@example.com");
  ASSERT_EQ(e.to.size(), 2u);
  EXPECT_EQ(e.to[0].kind, AddressKind::groupStart);
  // A group start has no host, so address() yields the mailbox (group name) alone.
  EXPECT_EQ(e.to[0].address(), "undisclosed-recipients");
  EXPECT_EQ(e.to[1].kind, AddressKind::groupEnd);
  // ("B" NIL "bcc" NIL) has a name but no host, and is still classed as a group start.
  EXPECT_EQ(e.cc[1].kind, AddressKind::groupStart);  // no host at all
  EXPECT_TRUE(e.sender.empty());
  EXPECT_EQ(e.inReplyTo, "<parent@x>");
  EXPECT_EQ(e.messageId, "<id@x>");
  // 02:44:25 at -0700 is 09:44:25 UTC; 9694 days after 1970-01-01 gives 837561600, plus 35065
  // seconds gives 837596665.
  EXPECT_EQ(m->internalDate, 837596665);
}

TEST(DecodeFetch, ItemsSectionsAndFlags) {
  // System flags arrive in odd case and must come back canonical, while keywords keep their
  // spelling. The trailing X-UNKNOWN item must be ignored without failing the whole FETCH.
  std::string buf =
      "* 12 FETCH (UID 7 FLAGS (\\seen \\FLAGGED $Label Lbl01) RFC822.SIZE 4000 MODSEQ (12345) "
      "BODY[1]<0> {5}\r\nhello BODY[1.1]<0> NIL BODY[HEADER.FIELDS (REFERENCES LIST-ID)] {4}\r\nab\r\n "
      "BODY[] \"x\" X-UNKNOWN (a b))\r\n";
  auto m = decodeFetch(parseOne(buf));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->seq, 12u);
  EXPECT_EQ(m->uid, 7u);
  EXPECT_EQ(*m->flags, (std::vector<std::string>{"\\Seen", "\\Flagged", "$Label", "Lbl01"}));
  EXPECT_EQ(m->size, 4000u);
  EXPECT_EQ(m->modSeq, 12345u);
  // Exactly the four BODY[...] items become sections; the unknown item adds none.
  ASSERT_EQ(m->sections.size(), 4u);
  EXPECT_EQ(m->section("1")->data, "hello");
  EXPECT_EQ(m->section("1")->origin, 0u);
  // A NIL section is recorded with nil set, not dropped.
  EXPECT_TRUE(m->section("1.1")->nil);
  // The section was sent upper-case; lookup ignores case.
  EXPECT_EQ(m->section("header.fields (references list-id)")->data, "ab\r\n");
  EXPECT_EQ(m->section("")->data, "x");
  // BODY[] without "<n>" leaves origin empty, unlike BODY[1]<0> above.
  EXPECT_FALSE(m->section("")->origin);
  EXPECT_EQ(m->section("2"), nullptr);
}

TEST(DecodeFetch, MalformedItems) {
  struct Row {
    const char* in;
    const char* error;
  } rows[] = {
      {"* 1 FETCH (UID)\r\n", "malformed FETCH response"},
      {"* 1 FETCH UID 5\r\n", "malformed FETCH response"},
      {"* 1 FETCH (UID x)\r\n", "malformed FETCH response"},
      {"* 1 FETCH (ENVELOPE (NIL NIL))\r\n", "malformed ENVELOPE"},
      {"* 1 FETCH (ENVELOPE (NIL NIL (\"a\") NIL NIL NIL NIL NIL NIL NIL))\r\n", "malformed address"},
      {"* 1 FETCH (BODY[1]<x> \"a\")\r\n", "malformed FETCH response"},
      {"* 1 FETCH (BODY[1] (a))\r\n", "malformed FETCH response"},
  };
  // Every row must fail with exactly its error text: an item with no value, a FETCH without its
  // list, a non-numeric UID, an ENVELOPE of two fields, an address of one field, a non-numeric
  // origin, and section data given as a list.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string buf = r.in;
    auto m = decodeFetch(parseOne(buf));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, r.error);
  }
}

// A structure that cannot be read costs the message its body structure only:
// UID, flags and envelope still decode.
TEST(DecodeFetch, UnreadableBodyStructureLeavesTheRest) {
  // 300 nested parentheses parse as a response but exceed the body decoder's depth limit, which
  // must sit above the 100 levels accepted in HundredLevelsDecode.
  const std::string deep = std::string(300, '(') + "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1" +
                           std::string(300, ')');
  struct Row {
    std::string structure;
    const char* error;
  } rows[] = {
      {"(\"text\")", "malformed BODYSTRUCTURE"},
      {"((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1))", "malformed BODYSTRUCTURE"},
      {deep, "BODYSTRUCTURE nested too deeply"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    // BODYSTRUCTURE comes before ENVELOPE, so this checks that decoding continues past the
    // unreadable item.
    std::string buf = "* 1 FETCH (UID 9 FLAGS (\\Seen) BODYSTRUCTURE " + r.structure +
                      " ENVELOPE (NIL \"Hi\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n";
    auto m = decodeFetch(parseOne(buf));
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->uid, 9u);
    EXPECT_EQ(m->flags, std::vector<std::string>{"\\Seen"});
    ASSERT_TRUE(m->envelope);
    EXPECT_EQ(m->envelope->subject, "Hi");
    EXPECT_FALSE(m->body);
    EXPECT_EQ(m->bodyError, r.error);
  }
}

// Nesting that real servers produce (100 multipart levels inside the FETCH
// list) decodes whole.
TEST(DecodeBodyStructure, HundredLevelsDecode) {
  std::string s = "* 1 FETCH (UID 3 BODYSTRUCTURE ";
  for (int i = 0; i < 100; ++i) s += "(";
  s += "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
  // Each close adds the subtype "mixed", giving 100 multipart levels around one text part.
  for (int i = 0; i < 100; ++i) s += " \"mixed\")";
  s += ")\r\n";
  auto m = decodeFetch(parseOne(s));
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_TRUE(m->body);
  const BodyPart* p = &*m->body;
  int levels = 0;
  while (p->isMultipart() && p->parts.size() == 1) {
    p = &p->parts[0];
    ++levels;
  }
  EXPECT_EQ(levels, 100);
  EXPECT_EQ(p->type, "text");
  // The root multipart is "", each level below adds one component, so the leaf at depth 100 is "1"
  // followed by 99 ".1".
  std::string number = "1";
  for (int i = 1; i < 100; ++i) number += ".1";
  EXPECT_EQ(p->partNumber, number);
}

TEST(DecodeList, AttributesCanonicalAndNamesDecoded) {
  // Standard attributes in odd case are respelled; the unknown \X-Custom keeps its form.
  std::string buf = "* LIST (\\hasnochildren \\SENT \\X-Custom) \".\" \"INBOX.&AOQ-\"\r\n";
  auto e = decodeList(parseOne(buf));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent", "\\X-Custom"}));
  EXPECT_TRUE(e->hasAttribute("\\Sent"));
  EXPECT_EQ(e->delimiter, '.');
  EXPECT_EQ(e->name, "INBOX.\xc3\xa4");
  EXPECT_EQ(e->wireName, "INBOX.&AOQ-");

  // A NIL delimiter gives 0. The name comes as a literal, and "&-" decodes to a plain "&".
  std::string nodelim = "* LIST (\\NOSELECT) NIL {5}\r\na&-b!\r\n";
  auto n = decodeList(parseOne(nodelim));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->delimiter, 0);
  EXPECT_EQ(n->name, "a&b!");
  EXPECT_TRUE(n->hasAttribute("\\Noselect"));

  // A name that is not valid modified UTF-7 is kept as sent rather than failing the LIST.
  std::string broken = "* LIST () \"/\" \"&Jjo\"\r\n";  // not valid modified UTF-7: kept as sent
  auto b = decodeList(parseOne(broken));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "&Jjo");

  // A delimiter must be one character; "//" makes the entry fail.
  std::string bad = "* LIST () \"//\" x\r\n";
  EXPECT_FALSE(decodeList(parseOne(bad)));
}

TEST(DecodeStatus, Items) {
  std::string buf = "* STATUS \"&AOQ-\" (MESSAGES 12 UNSEEN 3 UIDNEXT 44 UIDVALIDITY 1 HIGHESTMODSEQ 99)\r\n";
  auto s = decodeStatus(parseOne(buf));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mailbox, "\xc3\xa4");
  EXPECT_EQ(s->messages, 12u);
  EXPECT_EQ(s->unseen, 3u);
  EXPECT_EQ(s->uidNext, 44u);
  EXPECT_EQ(s->uidValidity, 1u);
  EXPECT_EQ(s->highestModSeq, 99u);
  // RECENT was not in the list, so it stays empty rather than zero.
  EXPECT_FALSE(s->recent);
}

TEST(DecodeCodes, AppendUidCopyUidAndNumbers) {
  std::string a = "A1 OK [APPENDUID 38505 3955] APPEND completed\r\n";
  auto au = decodeAppendUid(parseOne(a));
  ASSERT_TRUE(au);
  EXPECT_EQ(au->uidValidity, 38505u);
  EXPECT_EQ(au->uid, 3955u);
  // Sequence sets are expanded: "304,319:320" gives three UIDs, matched by position with
  // 3956:3958.
  std::string c = "* OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n";
  auto cu = decodeCopyUid(parseOne(c));
  ASSERT_TRUE(cu);
  EXPECT_EQ(cu->source, (std::vector<std::uint32_t>{304, 319, 320}));
  EXPECT_EQ(cu->dest, (std::vector<std::uint32_t>{3956, 3957, 3958}));
  std::string v = "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n";
  Response r = parseOne(v);
  EXPECT_EQ(codeNumber(r, "UIDVALIDITY"), 3857529045u);
  EXPECT_EQ(codeNumber(r, "UIDNEXT"), std::nullopt);
  // 4294967296 is 2^32, one past the uint32 range, so the number is rejected instead of wrapping;
  // 3857529045 above still fits.
  std::string big = "* OK [UIDNEXT 4294967296] x\r\n";
  EXPECT_EQ(codeNumber(parseOne(big), "UIDNEXT"), std::nullopt);
  // The repeated space is skipped and names are upper-cased; has() matches regardless of case.
  std::string caps = "* OK [CAPABILITY imap4rev1 Idle  MOVE] hi\r\n";
  auto cap = decodeCapabilities(parseOne(caps).codeArgs);
  EXPECT_EQ(cap.items, (std::vector<std::string>{"IMAP4REV1", "IDLE", "MOVE"}));
  EXPECT_TRUE(cap.has("idle"));
}

TEST(DecodeSearch, NumbersAndModSeq) {
  std::string buf = "* SEARCH 2 84 882 (MODSEQ 917162500)\r\n";
  std::vector<std::uint32_t> out;
  ASSERT_TRUE(decodeSearch(parseOne(buf), out));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{2, 84, 882}));
  // A non-numeric entry fails the whole SEARCH.
  std::string bad = "* SEARCH 2 x\r\n";
  EXPECT_FALSE(decodeSearch(parseOne(bad), out));
}

TEST(InternalDate, Table) {
  EXPECT_EQ(parseInternalDate("17-Jul-1996 02:44:25 -0700"), 837596665);
  // A space-padded day is accepted. 10:00 +0000 and 11:00 +0100 are the same instant, 1704103200.
  EXPECT_EQ(parseInternalDate(" 1-Jan-2024 10:00:00 +0000"), 1704103200);
  EXPECT_EQ(parseInternalDate("1-Jan-2024 11:00:00 +0100"), 1704103200);
  EXPECT_FALSE(parseInternalDate("1-Foo-2024 11:00:00 +0100"));
  // A date without a zone offset is rejected.
  EXPECT_FALSE(parseInternalDate("1-Jan-2024 11:00:00"));
  EXPECT_FALSE(parseInternalDate(""));
}

}  // namespace
}  // namespace wm::imap
