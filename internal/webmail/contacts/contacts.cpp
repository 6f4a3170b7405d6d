/*
 * Cleans, converts and stores contacts. cleanContact trims each field, cuts it to a byte limit and
 * drops blank e-mail and phone entries. contactToCard and cardToContact map contacts to vCard
 * properties and back, choosing single values by preference. loadContacts reads the JSON contacts
 * file and saveContacts writes it, after capping the list and cleaning each entry. importContacts
 * loads the book, appends contacts whose addresses are new and saves, or refuses when the book
 * would overflow.
 */
#include "internal/webmail/contacts/contacts.hpp"

#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"

#include <algorithm>
#include <set>

namespace wm::webmail {
namespace {

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }
// Trims before cutting, so leading blanks do not count toward the limit.
std::string trimCut(std::string_view s, std::size_t n) { return cut(wm::trim(s), n); }

// Drops entries whose trimmed value is empty, trims labels and cuts them to 40 bytes, and stops at
// 20 kept entries. Blank entries do not count, so 25 inputs with 4 blank give the first 20
// non-blank ones.
template <class Entry>
std::vector<Entry> cleanEntries(const std::vector<Entry>& in, std::size_t valueLimit) {
  std::vector<Entry> out;
  for (const auto& e : in) {
    std::string value = trimCut(e.value, valueLimit);
    if (value.empty()) continue;
    out.push_back(Entry{trimCut(e.label, 40), std::move(value)});
    if (out.size() == 20) break;
  }
  return out;
}

// PREF=n (1..100), TYPE=pref as 1, neither as 100.
int prefOf(const vcard::Property& p) {
  int best = 100;
  // A PREF value that is not digits, is 0, or is not below the current best is ignored. For
  // example, PREF=5 with TYPE=pref gives 1.
  for (const auto& v : p.param("PREF"))
    if (auto n = parseDigits<unsigned>(wm::trim(v)); n && *n >= 1 && static_cast<int>(*n) < best)
      best = static_cast<int>(*n);
  for (const auto& v : p.param("TYPE"))
    if (iequals(wm::trim(v), "pref")) best = std::min(best, 1);
  return best;
}

const vcard::Property* preferred(const vcard::Card& card, std::string_view name) {
  const vcard::Property* best = nullptr;
  int bestPref = 0;
  for (const auto* p : card.all(name)) {
    int pref = prefOf(*p);
    // The strict less-than keeps the earlier property on a tie. The result is null when the card
    // has no such property.
    if (!best || pref < bestPref) {
      best = p;
      bestPref = pref;
    }
  }
  return best;
}

std::string textOf(const vcard::Property* p) { return p ? vcard::unescapeText(p->value) : ""; }

std::string labelOf(const vcard::Property& p) {
  for (const auto& v : p.param("TYPE")) {
    std::string_view t = wm::trim(v);
    // Compared without regard to case, so TYPE=INTERNET,work gives "work".
    if (t.empty() || iequals(t, "pref") || iequals(t, "internet")) continue;
    return std::string(t);
  }
  return {};
}

vcard::Property prop(std::string name, std::string value) {
  vcard::Property p;
  p.name = std::move(name);
  p.value = std::move(value);
  return p;
}

vcard::Property labelled(std::string name, const std::string& label, const std::string& value) {
  vcard::Property p = prop(std::move(name), vcard::escapeText(value));
  // A TYPE parameter is added only for a non-empty label.
  if (!label.empty()) p.params.push_back(vcard::Param{"TYPE", {label}});
  return p;
}

}  // namespace

std::string newContactUID() { return random::hex(12); }

std::vector<ContactEmail> cleanEmails(const std::vector<ContactEmail>& in) {
  return cleanEntries(in, 200);
}

std::vector<ContactPhone> cleanPhones(const std::vector<ContactPhone>& in) {
  return cleanEntries(in, 60);
}

Contact cleanContact(Contact c) {
  // Only a blank UID is replaced; a non-blank one is kept as given, untrimmed.
  if (wm::trim(c.uid).empty()) c.uid = newContactUID();
  c.first = trimCut(c.first, 120);
  c.last = trimCut(c.last, 120);
  c.display = trimCut(c.display, 200);
  // first and last are already trimmed, so "Ann" with an empty last name gives "Ann " and then
  // "Ann".
  if (c.display.empty()) c.display = std::string(wm::trim(c.first + " " + c.last));
  // Runs before the e-mails are cleaned, so the display takes the first value as received, which
  // may be blank or untrimmed.
  if (c.display.empty() && !c.emails.empty()) c.display = c.emails.front().value;
  c.org = trimCut(c.org, 200);
  c.title = trimCut(c.title, 200);
  c.notes = cut(c.notes, 4000);
  c.emails = cleanEmails(c.emails);
  c.phones = cleanPhones(c.phones);
  return c;
}

vcard::Card contactToCard(const Contact& c) {
  vcard::Card card;
  card.version = "4.0";
  for (const auto& e : c.emails) card.props.push_back(labelled("EMAIL", e.label, e.value));
  card.props.push_back(prop("FN", vcard::escapeText(c.display)));
  // N is family name, given name and three empty components.
  card.props.push_back(prop("N", vcard::joinStructured({c.last, c.first, "", "", ""})));
  if (!c.notes.empty()) card.props.push_back(prop("NOTE", vcard::escapeText(c.notes)));
  if (!c.org.empty()) card.props.push_back(prop("ORG", vcard::escapeText(c.org)));
  for (const auto& t : c.phones) card.props.push_back(labelled("TEL", t.label, t.value));
  if (!c.title.empty()) card.props.push_back(prop("TITLE", vcard::escapeText(c.title)));
  // A contact without a UID gets a new random UID on every encoding, so its card text and ETag
  // differ from call to call.
  card.props.push_back(prop("UID", vcard::escapeText(c.uid.empty() ? newContactUID() : c.uid)));
  return card;
}

std::string encodeCard(const Contact& c) { return vcard::writeCard(contactToCard(c)); }

std::string cardETag(std::string_view cardText) { return crypto::hexEncode(crypto::sha1(cardText)); }

Contact cardToContact(const vcard::Card& card) {
  Contact c;
  // The UID is the first occurrence, not the preferred one.
  c.uid = textOf(card.first("UID"));
  c.display = textOf(preferred(card, "FN"));
  if (const auto* n = preferred(card, "N")) {
    // Component 0 of N is the family name and component 1 the given name. Any missing component
    // leaves that field empty.
    auto parts = vcard::splitStructured(n->value);
    if (!parts.empty()) c.last = parts[0];
    if (parts.size() > 1) c.first = parts[1];
  }
  c.org = textOf(preferred(card, "ORG"));
  c.title = textOf(preferred(card, "TITLE"));
  c.notes = textOf(preferred(card, "NOTE"));
  // Every non-empty EMAIL and TEL is kept in card order, uncleaned; limits apply only when the
  // contact is saved.
  for (const auto* p : card.all("EMAIL"))
    if (std::string v = vcard::unescapeText(p->value); !v.empty())
      c.emails.push_back(ContactEmail{labelOf(*p), std::move(v)});
  for (const auto* p : card.all("TEL"))
    if (std::string v = vcard::unescapeText(p->value); !v.empty())
      c.phones.push_back(ContactPhone{labelOf(*p), std::move(v)});
  return c;
}

std::vector<Contact> parseVCards(std::string_view data) {
  std::vector<Contact> out;
  for (const auto& card : vcard::readCards(data)) out.push_back(cardToContact(card));
  return out;
}

std::string encodeContactsFile(const std::vector<Contact>& list) {
  return json::prettyJSON(json::toJSON(list));
}

Result<std::vector<Contact>> decodeContactsFile(std::string_view text) {
  auto v = json::parse(text);
  // Every decoding failure is reported as errc::unavailable, with the parser's own text appended.
  if (!v) return makeError(errc::unavailable, "contacts.json is not valid JSON: " + v.error().text);
  if (!v->is_null() && !v->is_array()) return makeError(errc::unavailable, "contacts.json is not a list");
  std::vector<Contact> out;
  if (auto r = json::fromJSON(*v, out); !r)
    return makeError(errc::unavailable, "contacts.json: " + r.error().text);
  return out;
}

Result<ContactsFile> loadContacts(const mail::Manager& mail, std::string_view mailbox) {
  ContactsFile f;
  auto text = readUserFile(mail, mailbox, kContactsFile, &f.state);
  if (!text) {
    // Only a file that does not exist becomes an empty book, with exists false. Any other read
    // error is returned.
    if (isNotExist(text.error())) return f;
    return text.error();
  }
  f.exists = true;
  // A decoding error fails the whole load. The raw text is kept afterwards for the ctag hash.
  WM_TRY(f.contacts, decodeContactsFile(*text));
  f.text = std::move(*text);
  return f;
}

Result<std::vector<Contact>> saveContacts(const mail::Manager& mail, std::string_view mailbox,
                                          std::vector<Contact> list, boost::json::value* written) {
  // The list is cut before cleaning, so only kept entries are cleaned. Cleaning never drops a
  // whole contact.
  if (list.size() > kMaxContacts) list.resize(kMaxContacts);
  for (auto& c : list) c = cleanContact(std::move(c));
  boost::json::value v = json::toJSON(list);
  WM_TRY_VOID(writeUserFile(mail, mailbox, kContactsFile, json::prettyJSON(v)));
  // The caller receives the exact value that was serialised to the file.
  if (written) *written = std::move(v);
  return list;
}

Result<ImportOutcome> importContacts(const mail::Manager& mail, std::string_view mailbox,
                                     std::vector<Contact> incoming) {
  WM_TRY(auto file, loadContacts(mail, mailbox));
  std::set<std::string, std::less<>> known;
  for (const auto& c : file.contacts)
    for (const auto& e : c.emails) known.insert(lowerASCII(e.value));
  ImportOutcome out;
  std::vector<Contact> list = std::move(file.contacts);
  for (auto& c : incoming) {
    bool seen = false;
    for (const auto& e : c.emails)
      if (known.contains(lowerASCII(e.value))) seen = true;
    if (seen) continue;
    list.push_back(std::move(c));  // cleaned with the rest when saved
    ++out.added;
  }
  // The check counts the combined list before cleaning. On overflow it saves nothing, leaves
  // stored empty and resets added to 0.
  if (list.size() > kMaxContacts) {
    out.full = true;
    out.added = 0;
    return out;
  }
  WM_TRY(out.stored, saveContacts(mail, mailbox, std::move(list), &out.storedJSON));
  return out;
}

}  // namespace wm::webmail
