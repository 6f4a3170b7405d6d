#pragma once
// The mailbox's address book: contacts.json in the per-mailbox directory, the
// cleaning rules every stored contact passes, and the mapping between
// contacts and vCards (platform/vcard) used by import, export and CardDAV.

#include "internal/base/error.hpp"
#include "internal/mail/manager.hpp"
#include "platform/safedir/safedir.hpp"
#include "platform/vcard/vcard.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {

inline constexpr const char* kContactsFile = "contacts.json";
inline constexpr std::size_t kMaxContacts = 5000;
inline constexpr std::size_t kContactsBodyLimit = 16u << 20;

struct ContactEmail {
  std::string label;  // trimmed, 40 bytes
  std::string value;  // trimmed, 200 bytes; entries with an empty value are dropped
  bool operator==(const ContactEmail&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContactEmail, (), (label, value))

struct ContactPhone {
  std::string label;  // trimmed, 40 bytes
  std::string value;  // trimmed, 60 bytes; entries with an empty value are dropped
  bool operator==(const ContactPhone&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContactPhone, (), (label, value))

struct Contact {
  std::string uid;      // generated when empty
  std::string first;    // trimmed, 120 bytes
  std::string last;     // trimmed, 120 bytes
  std::string display;  // trimmed, 200 bytes; filled in when empty
  std::vector<ContactEmail> emails;  // at most 20
  std::vector<ContactPhone> phones;  // at most 20
  std::string org;      // trimmed, 200 bytes
  std::string title;    // trimmed, 200 bytes
  std::string notes;    // 4000 bytes, not trimmed
  bool operator==(const Contact&) const = default;
};
BOOST_DESCRIBE_STRUCT(Contact, (),
                      (uid, first, last, display, emails, phones, org, title, notes))

// 12 random bytes as 24 lower-case hexadecimal digits.
std::string newContactUID();

// The limits above (byte cuts, not character cuts). An empty display name
// becomes "first last", else the first e-mail value as given.
Contact cleanContact(Contact c);
std::vector<ContactEmail> cleanEmails(const std::vector<ContactEmail>& in);
std::vector<ContactPhone> cleanPhones(const std::vector<ContactPhone>& in);

// The version 4.0 card of a contact: EMAIL, FN, N, NOTE, ORG, TEL, TITLE,
// UID in that order (empty ORG, TITLE, NOTE left out; TYPE=label on e-mail
// and phone entries with a label).
vcard::Card contactToCard(const Contact& c);
// Its text (CR LF lines, unfolded).
std::string encodeCard(const Contact& c);
// The ETag of an encoded card: SHA-1, 40 lower-case hex digits.
std::string cardETag(std::string_view cardText);

// A card of any version as a contact (not cleaned). Single values come from
// the preferred occurrence (lowest PREF; TYPE=pref counts as 1, none as
// 100; the earlier wins a tie). E-mail and phone labels are the first TYPE
// value that is a label ("pref" and "internet" are not).
Contact cardToContact(const vcard::Card& card);
// Every card up to the first unreadable one, as contacts.
std::vector<Contact> parseVCards(std::string_view data);

// The file's text: the list, indented by two spaces.
std::string encodeContactsFile(const std::vector<Contact>& list);
// The list of a file; an error when it is not a JSON list of contacts
// (null reads as an empty list).
Result<std::vector<Contact>> decodeContactsFile(std::string_view text);

// One version of a mailbox's contacts.json.
struct ContactsFile {
  bool exists = false;          // false: no file yet (an empty book)
  safedir::FileState state;     // of the file read
  std::string text;             // the bytes read
  std::vector<Contact> contacts;
};

// The stored book. Only a missing file is an empty book; a file that cannot
// be read or decoded is an error (the caller saves nothing over it). "not
// found" without a mailbox record.
Result<ContactsFile> loadContacts(const mail::Manager& mail, std::string_view mailbox);

// Keeps the first kMaxContacts, cleans each and writes the file; the list as
// written (and, when asked, its JSON value in *written).
Result<std::vector<Contact>> saveContacts(const mail::Manager& mail, std::string_view mailbox,
                                          std::vector<Contact> list,
                                          boost::json::value* written = nullptr);

// What an import did: the contacts added and the book as stored; full
// (nothing saved) when the book would pass kMaxContacts.
struct ImportOutcome {
  bool full = false;
  std::size_t added = 0;
  std::vector<Contact> stored;
  boost::json::value storedJSON;  // the same list as JSON (as written to the file)
};

// Appends the incoming contacts (cleaned, in order) whose e-mail values,
// in any letter case, the stored book does not have yet; the stored
// addresses are collected once, so two new cards with one address are both
// added. Errors as loadContacts and saveContacts.
Result<ImportOutcome> importContacts(const mail::Manager& mail, std::string_view mailbox,
                                     std::vector<Contact> incoming);

}  // namespace wm::webmail
