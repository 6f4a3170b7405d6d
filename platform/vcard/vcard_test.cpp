/*
 * Tests for the vCard reader and writer: text and structured escaping, parameter encoding, reading
 * of 2.1, 3.0 and 4.0 forms, where reading stops on a refused card, and exact written text with a
 * round trip back through the reader.
 */
#include "platform/vcard/vcard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm::vcard {
namespace {

// Returns the single card of the text; on any other count it records a test failure, and on zero
// cards it returns an empty Card so the caller's checks fail instead of indexing an empty vector.
Card one(std::string_view text) {
  auto cards = readCards(text);
  EXPECT_EQ(cards.size(), 1u) << text;
  return cards.empty() ? Card{} : cards[0];
}

TEST(VCardText, EscapesBothWays) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a;b,c\\d", "a\\;b\\,c\\\\d"},
      {"line1\nline2", "line1\\nline2"},
      {"crlf\r\nnext", "crlf\\nnext"},
      {"Zoë 日本 🙂", "Zoë 日本 🙂"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeText(c.text), c.escaped) << c.text;
    std::string back = unescapeText(c.escaped);
    // CR LF and LF both escape to "\n", which reads back as LF alone, so the CR LF case comes back
    // as "crlf\nnext" rather than as its input.
    EXPECT_EQ(back, c.text == "crlf\r\nnext" ? "crlf\nnext" : c.text);
  }
  // Upper-case \N is a line break too, and the unknown escape \x yields just the x.
  EXPECT_EQ(unescapeText("a\\Nb\\x"), "a\nbx");
}

TEST(VCardText, StructuredValues) {
  // A trailing ';' makes an empty last component: four separators give five fields.
  EXPECT_EQ(splitStructured("Doe;John;;Dr.;"),
            (std::vector<std::string>{"Doe", "John", "", "Dr.", ""}));
  EXPECT_EQ(splitStructured("O\\;Brien\\, Ltd;Sales"),
            (std::vector<std::string>{"O;Brien, Ltd", "Sales"}));
  // Joining escapes ';' and ',' inside each component; the empty last component leaves a trailing
  // ';'.
  EXPECT_EQ(joinStructured({"O;Brien", "a,b", ""}), "O\\;Brien;a\\,b;");
}

TEST(VCardParams, Rfc6868AndQuoting) {
  struct Case {
    std::string value, encoded;
  } cases[] = {{"plain", "plain"}, {"say \"hi\"", "say ^'hi^'"}, {"a\nb", "a^nb"}, {"x^y", "x^^y"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeParamValue(c.value), c.encoded);
    EXPECT_EQ(decodeParamValue(c.encoded), c.value);
  }
  // A label with ; : and " survives writing and reading.
  Card card;
  card.props.push_back({"", "EMAIL", {{"TYPE", {"we;ird:\"label\""}}}, "a@b.test"});
  std::string text = writeCard(card);
  // The value holds ';' and ':', so it is written quoted, with its double quotes encoded as ^'.
  EXPECT_NE(text.find("EMAIL;TYPE=\"we;ird:^'label^'\":a@b.test\r\n"), std::string::npos) << text;
  // Reading back gives the same properties and version "4.0", which writeCard puts in for the
  // empty version.
  EXPECT_EQ(one(text), (Card{card.props, "4.0"}));
}

TEST(VCardRead, VersionsAndForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string name, value;
    std::vector<std::string> types;
  } cases[] = {
      {"4.0 with PREF and TYPE list",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nEMAIL;PREF=1;TYPE=work,home:a@b.test\r\nEND:VCARD\r\n", "EMAIL",
       "a@b.test", {"work", "home"}},
      {"3.0 folded line, LF only", "begin:vcard\nversion:3.0\nNOTE:one\n  two\n\tthree\nend:vcard\n",
       "NOTE", "one twothree", {}},
      {"2.1 bare types", "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;WORK;VOICE:+1 555\r\nEND:VCARD\r\n", "TEL",
       "+1 555", {"WORK", "VOICE"}},
      {"2.1 quoted-printable with soft break and charset",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=D0=98=D0=B2=\r\n"
       "=D0=B0=D0=BD;\r\nEND:VCARD\r\n",
       "N", "Иван;", {}},
      {"2.1 bare QUOTED-PRINTABLE, latin-1",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:Jos=E9\r\nEND:VCARD\r\n",
       "FN", "José", {}},
      {"grouped property", "BEGIN:VCARD\r\nitem1.EMAIL;type=INTERNET:x@y.test\r\nEND:VCARD\r\n",
       "EMAIL", "x@y.test", {"INTERNET"}},
      {"invalid UTF-8 repaired", "BEGIN:VCARD\r\nFN:a\xff" "b\r\nEND:VCARD\r\n", "FN",
       "a\xEF\xBF\xBD" "b", {}},
  };
  for (const auto& c : cases) {
    Card card = one(c.text);
    const Property* p = card.first(c.name);
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(p->value, c.value) << c.what;
    EXPECT_EQ(p->param("TYPE"), c.types) << c.what;
    // Unfolding drops each line break plus one leading space or tab, so "one" + " two" + "three"
    // gives "one twothree"; bare 2.1 parameters come back as TYPE values, and ENCODING and CHARSET
    // are gone once the value is decoded.
    EXPECT_TRUE(p->param("ENCODING").empty()) << c.what;
    EXPECT_TRUE(p->param("CHARSET").empty()) << c.what;
  }
}

TEST(VCardRead, StopsAtTheFirstRefusedCard) {
  const std::string good = "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n";
  const std::string good2 = "\r\nBEGIN:VCARD\r\nFN:B\r\nEND:VCARD\r\n";
  struct Case {
    const char* what;
    std::string third;
  } cases[] = {
      {"line without colon", "BEGIN:VCARD\r\nFN C\r\nEND:VCARD\r\n"},
      {"no END", "BEGIN:VCARD\r\nFN:C\r\n"},
      {"nested card", "BEGIN:VCARD\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n"},
      {"not a card", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
      {"bad property name", "BEGIN:VCARD\r\nF N:C\r\nEND:VCARD\r\n"},
      {"unterminated quote", "BEGIN:VCARD\r\nEMAIL;TYPE=\"x:a@b\r\nEND:VCARD\r\n"},
  };
  for (const auto& c : cases) {
    // The data starts with a UTF-8 byte-order mark and the second card with a blank line, both
    // skipped; the third card is refused in each case, so the good card after it is never read and
    // exactly two cards remain.
    auto cards = readCards("\xEF\xBB\xBF" + good + good2 + c.third + good);
    ASSERT_EQ(cards.size(), 2u) << c.what;
    EXPECT_EQ(cards[0].first("FN")->value, "A");
    EXPECT_EQ(cards[1].first("FN")->value, "B");
  }
  std::string_view in = "BEGIN:VCARD\r\nFN:C\r\n";
  EXPECT_FALSE(readCard(in));
}

TEST(VCardWrite, ExactTextAndRoundTrip) {
  Card card;
  card.props.push_back({"", "FN", {}, escapeText("Ann; the \"first\"\nsecond line")});
  card.props.push_back({"", "N", {}, joinStructured({"Doe", "Ann", "", "", ""})});
  card.props.push_back({"", "EMAIL", {{"TYPE", {"work"}}, {"PREF", {"1"}}}, "ann@x.test"});
  const std::string text = writeCard(card);
  // Parameters keep their given order, double quotes in a text value are not escaped, and every
  // line ends in CR LF.
  EXPECT_EQ(text,
            "BEGIN:VCARD\r\nVERSION:4.0\r\n"
            "FN:Ann\\; the \"first\"\\nsecond line\r\n"
            "N:Doe;Ann;;;\r\n"
            "EMAIL;TYPE=work;PREF=1:ann@x.test\r\n"
            "END:VCARD\r\n");
  Card back = one(text);
  EXPECT_EQ(back.version, "4.0");
  // The reader keeps values in their escaped wire form, so the properties compare equal without
  // unescaping.
  EXPECT_EQ(back.props, card.props);
  EXPECT_EQ(unescapeText(back.first("FN")->value), "Ann; the \"first\"\nsecond line");
  // A raw line break (a decoded quoted-printable note) is written as an escape.
  Card raw;
  raw.props.push_back({"", "NOTE", {}, "a\r\nb"});
  // The raw CR LF inside the NOTE value is written as a single "\n" escape.
  EXPECT_EQ(writeCard(raw), "BEGIN:VCARD\r\nVERSION:4.0\r\nNOTE:a\\nb\r\nEND:VCARD\r\n");
}

}  // namespace
}  // namespace wm::vcard
