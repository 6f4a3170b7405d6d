/*
 * Tests for cleaning contacts, vCard export and import, the contacts.json store, imports and the
 * ContactBooks cache. Fixture extends TempRoot with a Server over its config and store, saves one
 * mailbox record and remembers the per-mailbox webmail directory where contacts.json lives. Table
 * rows check how the display name is filled in, exact-string checks pin the card layout, and the
 * store tests plant broken files to show they are errors rather than an empty book.
 */
#include "internal/webmail/contacts/book.hpp"
#include "internal/webmail/contacts/contacts.hpp"

#include "internal/config/config.hpp"
#include "internal/state/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "internal/mail/temp_root.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@example.test";

struct Fixture : mail::testing::TempRoot {
  Fixture() : TempRoot("contacts"), srv(std::make_unique<Server>(cfg, store)) {
    EXPECT_TRUE(srv->mail.Save(mailbox(kAnn)));
    // The directory holding contacts.json; one test replaces the file with a directory here.
    dir = root + "/vmail/.webmail/ann@example.test";
  }

  const mail::Manager& mail() const { return srv->mail; }

  std::unique_ptr<Server> srv;
  std::string dir;
};

Contact named(std::string display, std::vector<std::string> emails = {}) {
  Contact c;
  c.display = std::move(display);
  for (auto& e : emails) c.emails.push_back({"", std::move(e)});
  return c;
}

TEST(CleanContact, LimitsAndDisplayFallbacks) {
  struct Row {
    const char* what;
    Contact in;
    std::string display;
  } rows[] = {
      {"first name only", [] { Contact c; c.first = " N "; return c; }(), "N"},
      {"both names", [] { Contact c; c.first = "Ann"; c.last = "Doe"; return c; }(), "Ann Doe"},
      {"first e-mail as received",
       [] { Contact c; c.emails = {{"", "  "}, {"", " A@x.test"}}; return c; }(), "  "},
      {"e-mail when the first is set",
       [] { Contact c; c.emails = {{"", "a@x.test "}}; return c; }(), "a@x.test "},
      {"kept and trimmed", named("  Boss  "), "Boss"},
  };
  // Every cleaned contact without a UID gets 24 characters, the 12 random bytes in hex.
  for (const auto& row : rows) {
    Contact c = cleanContact(row.in);
    EXPECT_EQ(c.display, row.display) << row.what;
    EXPECT_EQ(c.uid.size(), 24u) << row.what;
  }
  Contact big;
  big.uid = "keep";
  // Entries where i is a multiple of 8 are blank (0, 8, 16, 24), leaving 21. The first 20 are
  // e1–e7, e9–e15 and e17–e22.
  for (int i = 0; i < 25; ++i) big.emails.push_back({" l ", i % 8 == 0 ? " " : "e" + std::to_string(i)});
  // A 50-byte label is cut to 40 and an 80-byte value to 60.
  big.phones.push_back({std::string(50, 'L'), std::string(80, '5')});
  // The 5002-byte notes are cut to 4000 with their two leading spaces kept.
  big.notes = "  " + std::string(5000, 'n');
  big.org = std::string(300, 'o');
  Contact c = cleanContact(big);
  EXPECT_EQ(c.uid, "keep");
  ASSERT_EQ(c.emails.size(), 20u);
  EXPECT_EQ(c.emails.front().value, "e1");
  EXPECT_EQ(c.emails.front().label, "l");
  EXPECT_EQ(c.emails.back().value, "e22") << "blank entries (0, 8, 16, 24) dropped, first 20 kept";
  EXPECT_EQ(c.phones.at(0).value, std::string(60, '5'));
  EXPECT_EQ(c.phones.at(0).label.size(), 40u);
  EXPECT_EQ(c.notes.size(), 4000u);
  EXPECT_EQ(c.notes.substr(0, 2), "  ") << "notes are not trimmed";
  EXPECT_EQ(c.org.size(), 200u);
  EXPECT_EQ(c.display, " ") << "the first e-mail value as received, blank or not";
  c.display = "Named";
  // Display is set first because " " would trim to empty and fall back to "e1", so a second clean
  // would change it.
  EXPECT_EQ(cleanContact(c), c) << "cleaning twice changes nothing";
}

TEST(ContactCards, ExactExportAndRoundTrip) {
  Contact c;
  c.uid = "u1";
  c.first = "Zoë";
  c.last = "O;Brien, Jr\\";
  c.display = "Zoë \"Z\"\nO'Brien";
  c.emails = {{"work", "zoe@x.test"}, {"we;ird:\"x\"", "z2@x.test"}};
  c.phones = {{"", "+1 555"}};
  c.org = "Acme; Sales";
  c.notes = "line1\nline2, 日本";
  // The exact text pins the property order and the escaping of semicolon, comma, backslash and
  // newline. It also pins the caret encoding of a double quote inside a quoted TYPE value.
  EXPECT_EQ(encodeCard(c),
            "BEGIN:VCARD\r\nVERSION:4.0\r\n"
            "EMAIL;TYPE=work:zoe@x.test\r\n"
            "EMAIL;TYPE=\"we;ird:^'x^'\":z2@x.test\r\n"
            "FN:Zoë \"Z\"\\nO'Brien\r\n"
            "N:O\\;Brien\\, Jr\\\\;Zoë;;;\r\n"
            "NOTE:line1\\nline2\\, 日本\r\n"
            "ORG:Acme\\; Sales\r\n"
            "TEL:+1 555\r\n"
            "UID:u1\r\n"
            "END:VCARD\r\n");
  auto back = parseVCards(encodeCard(c));
  ASSERT_EQ(back.size(), 1u);
  // Every field survives the round trip; the title is empty both ways.
  EXPECT_EQ(back[0], c);
  EXPECT_EQ(cardETag(encodeCard(c)).size(), 40u);
}

TEST(ContactCards, ReadingCardsOfEveryVersion) {
  const std::string file =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:First\r\nFN;PREF=1:Second\r\nN:Doe;John;;;\r\n"
      "EMAIL;TYPE=INTERNET,work:j@x.test\r\nEMAIL:\r\nTEL;TYPE=pref,cell:+1\r\nUID:abc\r\n"
      "ORG:Acme;Dept\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;TYPE=pref:Pref\r\nFN:Other\r\n"
      "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:caf=C3=A9=0D=0Anext\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nFN broken\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nFN:Never\r\nEND:VCARD\r\n";
  // The third card has a line with no colon, so reading stops there and the fourth card is never
  // reached.
  auto list = parseVCards(file);
  ASSERT_EQ(list.size(), 2u) << "the third card is malformed: the first two only";
  // The later FN with PREF=1 beats the unmarked earlier one.
  EXPECT_EQ(list[0].display, "Second");
  EXPECT_EQ(list[0].first, "John");
  EXPECT_EQ(list[0].last, "Doe");
  EXPECT_EQ(list[0].uid, "abc");
  // ORG is unescaped as plain text, so its semicolon is kept.
  EXPECT_EQ(list[0].org, "Acme;Dept");
  // The empty EMAIL is dropped, and INTERNET is skipped when choosing the label.
  EXPECT_EQ(list[0].emails, (std::vector<ContactEmail>{{"work", "j@x.test"}}));
  EXPECT_EQ(list[0].phones, (std::vector<ContactPhone>{{"cell", "+1"}}));
  EXPECT_EQ(list[1].display, "Pref");
  // The quoted-printable note decodes, and its CR LF reads as a single newline.
  EXPECT_EQ(list[1].notes, "café\nnext");
}

TEST(ContactsFileStore, MissingEmptyUnreadableAndTheCut) {
  Fixture f;
  auto none = loadContacts(f.mail(), kAnn);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);

  std::vector<Contact> many;
  // 6000 contacts are capped at 5000, keeping the first ones, so the last kept is c4999.
  for (int i = 0; i < 6000; ++i) many.push_back(named("c" + std::to_string(i)));
  auto saved = saveContacts(f.mail(), kAnn, many);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 5000u);
  auto back = loadContacts(f.mail(), kAnn);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->exists);
  EXPECT_EQ(back->contacts, *saved);
  EXPECT_EQ(back->contacts.back().display, "c4999");
  EXPECT_EQ(back->text.substr(0, 6), "[\n  {\n") << "two-space indentation";

  // Anything but a missing file is an error, never an empty book.
  ASSERT_TRUE(writeUserFile(f.mail(), kAnn, kContactsFile, "{not json"));
  EXPECT_FALSE(loadContacts(f.mail(), kAnn));
  auto imported = importContacts(f.mail(), kAnn, {named("x")});
  EXPECT_FALSE(imported);
  EXPECT_EQ(readUserFile(f.mail(), kAnn, kContactsFile).value(), "{not json");
  fs::remove(f.dir + "/contacts.json");
  // A directory in place of the file is also an error.
  fs::create_directory(f.dir + "/contacts.json");
  EXPECT_FALSE(loadContacts(f.mail(), kAnn));
}

TEST(ContactsFileStore, ImportSkipsKnownAddressesAndRefusesOverflow) {
  Fixture f;
  ASSERT_TRUE(saveContacts(f.mail(), kAnn, {named("Old", {"Ann@X.test"})}));
  auto r = importContacts(f.mail(), kAnn,
                          {named("Same", {"ann@x.TEST"}), named("New", {"b@x.test"}),
                           named("Twin", {"b@x.test"}), named("No mail")});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->full);
  EXPECT_EQ(r->added, 3u);
  ASSERT_EQ(r->stored.size(), 4u);
  EXPECT_EQ(r->stored[1].display, "New");
  EXPECT_EQ(r->stored[2].display, "Twin");

  // Four stored plus kMaxContacts − 4 address-less copies fills the book exactly to the cap.
  std::vector<Contact> many(kMaxContacts - 4, named("x"));
  auto before = importContacts(f.mail(), kAnn, many);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->stored.size(), kMaxContacts);
  const std::string text = readUserFile(f.mail(), kAnn, kContactsFile).value();
  auto over = importContacts(f.mail(), kAnn, {named("one too many")});
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->full);
  EXPECT_EQ(over->added, 0u);
  EXPECT_EQ(readUserFile(f.mail(), kAnn, kContactsFile).value(), text) << "nothing saved";
}

TEST(ContactBooksCache, UnchangedFileIsNotEncodedAgain) {
  Fixture f;
  ContactBooks books(*f.srv);
  asio::io_context io;
  // Spawns encoded and runs io until it finishes. restart is needed because each run leaves io
  // stopped.
  auto get = [&] {
    auto fut = asio::co_spawn(io, books.encoded(kAnn), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  };
  auto empty = get();
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->exists);
  // The same pointer comes back, so this was a cache hit and the count stays at 1.
  EXPECT_EQ(get().value(), *empty) << "a missing file stays cached";
  EXPECT_EQ(books.encodings(), 1u);

  ASSERT_TRUE(saveContacts(f.mail(), kAnn, {named("A", {"a@x.test"}), named("B")}));
  auto one = get();
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)->cards.size(), 2u);
  EXPECT_EQ((*one)->etags[0], cardETag((*one)->cards[0]));
  EXPECT_EQ((*one)->find((*one)->contacts[1].uid), 1);
  EXPECT_EQ(get().value(), *one);
  EXPECT_EQ(books.encodings(), 2u);

  // Rewriting the already cleaned contacts changes the file's state, so the book is encoded again.
  // The identical bytes keep the same ctag.
  ASSERT_TRUE(saveContacts(f.mail(), kAnn, (*one)->contacts));
  auto two = get();
  ASSERT_TRUE(two);
  EXPECT_NE(*two, *one) << "a rewritten file is read again";
  EXPECT_EQ((*two)->ctag, (*one)->ctag) << "the same content keeps its ctag";
  EXPECT_EQ(books.encodings(), 3u);

  // "[1]" is valid JSON but not a list of contacts, so the call reports an error instead of the
  // cached book.
  ASSERT_TRUE(writeUserFile(f.mail(), kAnn, kContactsFile, "[1]"));
  EXPECT_FALSE(get()) << "an unreadable file is an error, not the cached book";
}

}  // namespace
}  // namespace wm::webmail
