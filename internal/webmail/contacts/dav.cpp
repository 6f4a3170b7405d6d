// The CardDAV address book: sign-in, discovery, PROPFIND, REPORT, GET, PUT,
// DELETE and OPTIONS.

#include "internal/webmail/contacts/dav.hpp"

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/webmail/contacts/routes.hpp"
#include "internal/webmail/core/respond.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/dav/dav.hpp"
#include "platform/http/conditional.hpp"

#include <string_view>

namespace wm::webmail {
namespace {

using dav::kCalServer;
using dav::kCardDAV;
using dav::kDAV;
using dav::PropName;
using Found = dav::Multistatus::Found;

// Serves a CardDAV tree for each login. handleDav signs the request in through davAuth, which
// accepts a remembered password digest from DavLogins or else checks the password with an IMAP
// login under the shared failure limiter. It then maps the path to a Place with locate and
// dispatches by method. PROPFIND, REPORT and GET read a shared EncodedBook and build their bodies
// on worker threads. PUT and DELETE parse the card first, then take the mailbox lock and load,
// change and save the whole contact list on a worker; their WriteOutcome codes become responses
// only after the lock is released.
constexpr const char* kAllow = "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, REPORT";
// Content type of every card body and of each card's getcontenttype property.
constexpr const char* kCardType = "text/vcard; charset=utf-8";

// ---- paths ------------------------------------------------------------------

struct Paths {
  // For login alice: principal /dav/alice/, home /dav/alice/addressbooks/, book
  // /dav/alice/addressbooks/default/; each extends the one before, so locate can test them as
  // prefixes.
  std::string principal, home, book;
  explicit Paths(const std::string& login)
      : principal("/dav/" + login + "/"), home(principal + "addressbooks/"),
        book(home + "default/") {}
  // Href path of one card: object("x") is the book path followed by x.vcf; the uid is not escaped
  // here, so callers pass the result through dav::encodeHref.
  std::string object(std::string_view uid) const { return book + std::string(uid) + ".vcf"; }
};

// Which resource a path names; none covers paths outside the login's tree and any path inside it
// that locate does not recognise.
enum class Place { root, principal, home, book, object, none };

// The answer of locate: the place, and for a card the uid taken from the path.
struct Target {
  Place place = Place::none;
  std::string uid;  // object name for Place::object
};

// The object name of a path: its last element without ".vcf".
std::string objectUID(std::string_view path) {
  // Trailing slashes are stripped, though a lone / is kept, so both x.vcf and x.vcf/ give the uid
  // x.
  std::string p = http::cleanPath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string_view last = p;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  // A path that reduces to / has no last element and yields "/".
  if (last.empty()) return "/";
  // The suffix test is exact and case-sensitive: x.VCF keeps its suffix in the uid.
  if (last.size() >= 4 && last.ends_with(".vcf")) last.remove_suffix(4);
  return std::string(last);
}

// Where a (decoded, clean) path lies for this login; Place::none outside
// the login's own tree.
Target locate(const Paths& paths, std::string_view path) {
  // The discovery root is matched before a slash is appended, with or without its trailing slash.
  if (path == "/dav/" || path == "/dav") return {Place::root, {}};
  std::string p(path);
  // With the slash appended, /dav/alice and /dav/alice/ both equal the principal path, and
  // /dav/alicebob/ does not pass the principal prefix test.
  if (p.back() != '/') p.push_back('/');
  if (!p.starts_with(paths.principal)) return {};
  if (p == paths.principal) return {Place::principal, {}};
  if (p == paths.home) return {Place::home, {}};
  if (p == paths.book) return {Place::book, {}};
  if (p.starts_with(paths.book)) {
    std::string_view rest = std::string_view(p).substr(paths.book.size());
    // Drops the slash appended above, so rest is the object name:
    // /dav/alice/addressbooks/default/x.vcf leaves rest x.vcf and uid x, while default/a/b.vcf
    // keeps a slash and falls to none.
    rest.remove_suffix(1);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) return {Place::object, objectUID(path)};
  }
  return {};
}

// An href from a request body: a path or an absolute URL, percent-encoded.
std::optional<std::string> hrefPath(std::string_view href) {
  if (auto scheme = href.find("://"); scheme != std::string_view::npos) {
    auto slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  // Query and fragment are cut before decoding, so an escaped %3F inside a name stays part of the
  // path.
  if (auto q = href.find_first_of("?#"); q != std::string_view::npos) href = href.substr(0, q);
  auto decoded = http::unescapePath(href);
  // Undecodable escapes, empty results and relative references are refused; report answers such
  // hrefs with 404.
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  return http::cleanPath(*decoded);
}

// ETags are kept bare and get their double quotes only here, for headers and precondition checks.
std::string etagValue(std::string_view etag) { return "\"" + std::string(etag) + "\""; }

// ---- answers ----------------------------------------------------------------

awaitable<void> plain(http::ResponseWriter& w, int status, std::string_view text) {
  // Every error answer is one line of plain text followed by a newline.
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  co_await w.send(status, std::string(text) + "\n");
}

awaitable<void> unauthorised(http::ResponseWriter& w) {
  // The challenge asks the client to retry with Basic credentials for the contacts realm.
  w.setHeader("WWW-Authenticate", kDavRealm);
  co_await plain(w, 401, "Authentication required.");
}

// 207 is the WebDAV multi-status code; the body is the XML already produced by
// dav::Multistatus::finish.
awaitable<void> multistatus(http::ResponseWriter& w, const std::string& body) {
  w.setHeader("Content-Type", "application/xml; charset=utf-8");
  co_await w.send(207, body);
}

// ---- properties -------------------------------------------------------------

std::string hrefXML(std::string_view path) {
  // The path is percent-encoded first and then XML-escaped, so a login holding & or spaces still
  // yields a well-formed href element.
  return "<d:href>" + dav::xmlEscape(dav::encodeHref(path)) + "</d:href>";
}

// The live properties of a resource, in the order allprop lists them.
std::vector<Found> collectionProps(Place place, const Paths& paths, const EncodedBook* book) {
  // book is read only for Place::book, so callers may pass null for other places; the object and
  // none places yield no properties.
  std::vector<Found> p;
  // Several places advertise the principal, so its href is built once.
  const std::string me = hrefXML(paths.principal);
  switch (place) {
    case Place::root:
      p.push_back({{kDAV, "resourcetype"}, "<d:collection/>"});
      p.push_back({{kDAV, "current-user-principal"}, me});
      break;
    case Place::principal:
      p.push_back({{kDAV, "resourcetype"}, "<d:collection/><d:principal/>"});
      // The login taken back out of the principal path: /dav/alice/ has size 11, so substr(5, 5)
      // gives alice.
      p.push_back({{kDAV, "displayname"}, dav::xmlEscape(paths.principal.substr(5, paths.principal.size() - 6))});
      p.push_back({{kDAV, "current-user-principal"}, me});
      p.push_back({{kDAV, "principal-URL"}, me});
      p.push_back({{kCardDAV, "addressbook-home-set"}, hrefXML(paths.home)});
      break;
    case Place::home:
      p.push_back({{kDAV, "resourcetype"}, "<d:collection/>"});
      p.push_back({{kDAV, "current-user-principal"}, me});
      p.push_back({{kDAV, "owner"}, me});
      break;
    case Place::book:
      p.push_back({{kDAV, "resourcetype"}, "<d:collection/><card:addressbook/>"});
      p.push_back({{kDAV, "displayname"}, "Contacts"});
      p.push_back({{kCardDAV, "addressbook-description"}, "Kestrune personal contacts"});
      p.push_back({{kCardDAV, "max-resource-size"}, std::to_string(kDavCardLimit)});
      p.push_back({{kCardDAV, "supported-address-data"},
                   "<card:address-data-type content-type=\"text/vcard\" version=\"3.0\"/>"
                   "<card:address-data-type content-type=\"text/vcard\" version=\"4.0\"/>"});
      p.push_back({{kDAV, "supported-report-set"},
                   "<d:supported-report><d:report><card:addressbook-multiget/></d:report>"
                   "</d:supported-report><d:supported-report><d:report><card:addressbook-query/>"
                   "</d:report></d:supported-report>"});
      // The ctag and the sync-token are both built from the book's ctag, so they change together.
      p.push_back({{kCalServer, "getctag"}, dav::xmlEscape(book->ctag)});
      p.push_back({{kDAV, "sync-token"}, "urn:kestrune:book:" + dav::xmlEscape(book->ctag)});
      p.push_back({{kDAV, "current-user-principal"}, me});
      p.push_back({{kDAV, "owner"}, me});
      p.push_back({{kDAV, "current-user-privilege-set"},
                   "<d:privilege><d:read/></d:privilege><d:privilege><d:write-content/></d:privilege>"
                   "<d:privilege><d:bind/></d:privilege><d:privilege><d:unbind/></d:privilege>"});
      break;
    default:
      break;
  }
  return p;
}

// The live properties of a card, in the order allprop lists them
// (address-data is left out of allprop).
const PropName kObjectProps[] = {{kDAV, "resourcetype"},  {kDAV, "getetag"},
                                 {kDAV, "getcontenttype"}, {kDAV, "getcontentlength"},
                                 {kDAV, "getlastmodified"}, {kCardDAV, "address-data"}};

// Property n of card i; false when a card has no such property.
bool objectProp(const EncodedBook& book, std::size_t i, const PropName& n, std::string& xml) {
  // An unknown name returns false and leaves xml untouched, so respondObject can list it as
  // missing.
  if (n.ns == kDAV) {
    // A card has resourcetype present but empty, since it is not a collection.
    if (n.name == "resourcetype") xml.clear();
    else if (n.name == "getetag") xml = book.etagXML[i];
    else if (n.name == "getcontenttype") xml = kCardType;
    else if (n.name == "getcontentlength") xml = std::to_string(book.cards[i].size());
    else if (n.name == "getlastmodified") xml = book.lastModified;
    else return false;
    return true;
  }
  // The whole card text, XML-escaped, is the value of address-data.
  if (n.is(kCardDAV, "address-data")) {
    xml = dav::xmlEscape(book.cards[i]);
    return true;
  }
  return false;
}

// One card's response to a PROPFIND or REPORT.
void respondObject(dav::Multistatus& ms, std::string_view href, const EncodedBook& book,
                   std::size_t i, const dav::Propfind& pf) {
  using K = dav::Propfind::Kind;
  // A prop request sorts each asked name into found or missing through objectProp; allprop and
  // propname walk kObjectProps instead and report nothing missing.
  std::vector<Found> found;
  std::vector<PropName> missing;
  if (pf.kind == K::prop) {
    for (const auto& n : pf.props) {
      Found f{n, {}};
      if (objectProp(book, i, n, f.xml)) found.push_back(std::move(f));
      else missing.push_back(n);
    }
  } else {
    for (const auto& n : kObjectProps) {
      // address-data is skipped for both allprop and propname, so card text is returned only when
      // a prop request names it.
      if (n.is(kCardDAV, "address-data")) continue;
      Found f{n, {}};
      // For propname the values stay empty and only the names are listed.
      if (pf.kind == K::allprop) objectProp(book, i, n, f.xml);
      found.push_back(std::move(f));
    }
  }
  // found and missing are handed to Multistatus::add together, so one card yields one response
  // element.
  ms.add(href, found, missing);
}

// One response: the asked properties split into found and missing.
void respond(dav::Multistatus& ms, std::string_view href, std::vector<Found> live,
             const dav::Propfind& pf) {
  using K = dav::Propfind::Kind;
  // allprop answers every live property with its value and reports nothing missing.
  if (pf.kind == K::allprop) {
    std::erase_if(live, [](const Found& f) { return f.name.is(kCardDAV, "address-data"); });
    ms.add(href, live, {});
    return;
  }
  if (pf.kind == K::propname) {
    // propname keeps every name but empties each value.
    for (auto& f : live) f.xml.clear();
    ms.add(href, live, {});
    return;
  }
  std::vector<Found> found;
  std::vector<PropName> missing;
  for (const auto& n : pf.props) {
    // Lookup is by exact namespace and name; each hit is moved out of live into found.
    auto it = std::find_if(live.begin(), live.end(), [&](const Found& f) { return f.name == n; });
    if (it == live.end()) missing.push_back(n);
    else found.push_back(std::move(*it));
  }
  ms.add(href, found, missing);
}

// ---- writes -----------------------------------------------------------------

struct WriteOutcome {
  int status = 0;        // 201, 204, 404, 412 or 507
  std::string etag;      // of the stored card
};

// If-Match and If-None-Match of a write against the stored card (exists
// with etag, or not).
bool preconditionsHold(const http::Request& r, bool exists, const std::string& etag) {
  // With If-Match present, a missing card always fails, and an existing card passes only on a
  // strong match of its ETag.
  if (auto im = r.header("If-Match"); !im.empty())
    if (!exists || !http::etagMatchesStrong(im, etagValue(etag))) return false;
  // With If-None-Match present, the write fails only when the card exists and its ETag matches
  // weakly.
  if (auto inm = r.header("If-None-Match"); !inm.empty())
    if (exists && http::etagMatchesWeak(inm, etagValue(etag))) return false;
  return true;
}

// Called by write while the mailbox lock is held, so the load, check and save below run as one
// step for this mailbox.
Result<WriteOutcome> putContact(const Server& s, const std::string& mailbox, Contact incoming,
                                const http::Request& r) {
  WM_TRY(auto file, loadContacts(s.mail, mailbox));
  auto& list = file.contacts;
  auto it = std::find_if(list.begin(), list.end(), [&](const Contact& c) { return c.uid == incoming.uid; });
  const bool exists = it != list.end();
  // The current ETag is recomputed from the stored contact; a missing card gets an empty etag,
  // which preconditionsHold never compares because exists is false.
  const std::string etag = exists ? cardETag(encodeCard(*it)) : "";
  // A failed precondition returns before anything is changed or saved.
  if (!preconditionsHold(r, exists, etag)) return WriteOutcome{412, {}};
  std::size_t at;
  if (exists) {
    // Replacing in place keeps the contact's position, so at also indexes the list that
    // saveContacts returns.
    at = static_cast<std::size_t>(it - list.begin());
    *it = std::move(incoming);
  } else {
    // The limit is checked only when adding, so replacing a card in a full book still succeeds.
    if (list.size() >= kMaxContacts) return WriteOutcome{507, {}};
    at = list.size();
    list.push_back(std::move(incoming));
  }
  WM_TRY(auto stored, saveContacts(s.mail, mailbox, std::move(list)));
  // The ETag is taken from the list saveContacts returns, at the same index, so it describes the
  // card as stored and not as sent.
  return WriteOutcome{exists ? 204 : 201, cardETag(encodeCard(stored[at]))};
}

Result<WriteOutcome> deleteContact(const Server& s, const std::string& mailbox,
                                   const std::string& uid, const http::Request& r) {
  WM_TRY(auto file, loadContacts(s.mail, mailbox));
  auto& list = file.contacts;
  auto it = std::find_if(list.begin(), list.end(), [&](const Contact& c) { return c.uid == uid; });
  // A missing card answers 404 before any precondition is looked at.
  if (it == list.end()) return WriteOutcome{404, {}};
  if (!preconditionsHold(r, true, cardETag(encodeCard(*it)))) return WriteOutcome{412, {}};
  // Every contact with this uid is removed, not only the match found above.
  std::erase_if(list, [&](const Contact& c) { return c.uid == uid; });
  WM_TRY_VOID(saveContacts(s.mail, mailbox, std::move(list)));
  return WriteOutcome{204, {}};
}

// The details go to the log with the mailbox; the client sees only a generic 500.
awaitable<void> serverError(http::ResponseWriter& w, const Error& e, const DavUser& u) {
  log::logf("carddav %s: %s", u.mailbox.c_str(), e.text.c_str());
  co_await plain(w, 500, "The address book cannot be read or written right now.");
}

// ---- methods ----------------------------------------------------------------

awaitable<void> propfind(Contacts& c, http::Request& r, http::ResponseWriter& w, const DavUser& u,
                         const Paths& paths, const Target& t) {
  // An unreadable body answers 400 before anything is loaded.
  auto pf = dav::parsePropfind(r.body);
  if (!pf) {
    co_await plain(w, 400, "The PROPFIND body cannot be read.");
    co_return;
  }
  // With no Depth header, trim gives an empty value, which is not "0", so the request is served as
  // depth 1.
  std::string_view depthHeader = trim(r.header("Depth"));
  const bool deep = depthHeader != "0";  // 1 and infinity (served as 1)
  std::shared_ptr<const EncodedBook> book;
  // The book is loaded only where it is read: the book, its cards, and the home at depth 1 for the
  // child book's properties; root and principal never load it.
  if (t.place == Place::book || t.place == Place::object || (deep && t.place == Place::home)) {
    auto b = co_await c.books.encoded(u.mailbox);
    if (!b) {
      co_await serverError(w, b.error(), u);
      co_return;
    }
    book = *b;
  }
  // A listing of an unchanged book asked again in the same words.
  std::string key;
  // Only depth-1 listings of the book are kept, keyed by login and the exact body bytes, and
  // stored on the EncodedBook that rendered them.
  if (t.place == Place::book && deep) {
    key = u.login + "\n" + r.body;
    if (auto kept = book->rendered(key)) {
      co_await multistatus(w, *kept);
      co_return;
    }
  }
  // Rendering runs on a worker; the lambda captures by reference, which is sound because this
  // coroutine waits for it to finish.
  auto body = co_await c.books.srv.workers.run([&]() -> std::string {
    dav::Multistatus ms;
    if (t.place == Place::object) {
      auto i = book->find(t.uid);
      // An empty string marks a missing card and becomes a 404 below.
      if (i < 0) return {};
      respondObject(ms, dav::encodeHref(paths.object(t.uid)), *book, static_cast<std::size_t>(i), *pf);
      return ms.finish();
    }
    // Each collection answers under its canonical path, so a request for /dav/alice gets the href
    // /dav/alice/.
    const std::string self = t.place == Place::root ? "/dav/"
                             : t.place == Place::principal ? paths.principal
                             : t.place == Place::home      ? paths.home
                                                           : paths.book;
    respond(ms, dav::encodeHref(self), collectionProps(t.place, paths, book.get()), *pf);
    // Depth 1 on the home lists its single child, the book, with the book's own properties.
    if (deep && t.place == Place::home)
      respond(ms, dav::encodeHref(paths.book), collectionProps(Place::book, paths, book.get()), *pf);
    if (deep && t.place == Place::book) {
      const std::string prefix = dav::encodeHref(paths.book);
      std::string href;
      for (std::size_t i = 0; i < book->contacts.size(); ++i) {
        // Card hrefs join the encoded book prefix with the precomputed hrefNames, so no card href
        // is encoded here.
        href.assign(prefix).append(book->hrefNames[i]);
        respondObject(ms, href, *book, i, *pf);
      }
    }
    return ms.finish();
  });
  if (!body) {
    co_await serverError(w, body.error(), u);
    co_return;
  }
  if (body->empty()) {
    co_await plain(w, 404, "Not found.");
    co_return;
  }
  if (!key.empty()) {
    // The body is shared between the book's cache and this response, so it is built once.
    auto kept = std::make_shared<const std::string>(std::move(*body));
    book->keepRendered(std::move(key), kept);
    co_await multistatus(w, *kept);
    co_return;
  }
  co_await multistatus(w, std::move(*body));
}

awaitable<void> report(Contacts& c, http::Request& r, http::ResponseWriter& w, const DavUser& u,
                       const Paths& paths, const Target& t) {
  auto rep = dav::parseReport(r.body);
  if (!rep) {
    co_await plain(w, 400, "The REPORT body cannot be read.");
    co_return;
  }
  // Reports are served only on the book itself; any other place, or a kind the parser marks as
  // other, answers 403.
  if (t.place != Place::book || rep->kind == dav::Report::Kind::other) {
    co_await plain(w, 403, "This report is not supported here.");
    co_return;
  }
  auto b = co_await c.books.encoded(u.mailbox);
  if (!b) {
    co_await serverError(w, b.error(), u);
    co_return;
  }
  const EncodedBook& book = **b;
  auto body = co_await c.books.srv.workers.run([&]() -> std::string {
    dav::Multistatus ms;
    if (rep->kind == dav::Report::Kind::multiget) {
      // Multiget answers each href in request order, whether or not it names a card.
      for (const auto& href : rep->hrefs) {
        auto path = hrefPath(href);
        // An href that is not a card of this login's book, including one in another login's tree,
        // answers 404 like a missing card.
        Target ht = path ? locate(paths, *path) : Target{};
        std::ptrdiff_t i = ht.place == Place::object ? book.find(ht.uid) : -1;
        if (i < 0) {
          // The 404 entry carries the re-encoded path when the href could be read, and the href as
          // sent otherwise.
          ms.addStatus(path ? dav::encodeHref(*path) : href, 404);
          continue;
        }
        // Found cards answer under their canonical href, so an absolute URL in the request comes
        // back as a path.
        respondObject(ms, dav::encodeHref(paths.object(ht.uid)), book, static_cast<std::size_t>(i),
                      rep->props);
      }
    } else {
      std::size_t n = 0;
      for (std::size_t i = 0; i < book.contacts.size(); ++i) {
        // limit counts matches, not cards examined: with limit 2 the scan stops after the second
        // match.
        if (rep->limit && n >= *rep->limit) break;
        // Each card is parsed again here; only its first vCard is tested against the filter, and a
        // card that yields none is skipped.
        auto cards = vcard::readCards(book.cards[i]);
        if (cards.empty() || !dav::matches(rep->filter, cards[0])) continue;
        respondObject(ms, dav::encodeHref(paths.book) + book.hrefNames[i], book, i, rep->props);
        ++n;
      }
    }
    return ms.finish();
  });
  if (!body) {
    co_await serverError(w, body.error(), u);
    co_return;
  }
  co_await multistatus(w, std::move(*body));
}

awaitable<void> getCard(Contacts& c, http::Request& r, http::ResponseWriter& w, const DavUser& u,
                        const Target& t) {
  auto b = co_await c.books.encoded(u.mailbox);
  if (!b) {
    co_await serverError(w, b.error(), u);
    co_return;
  }
  const EncodedBook& book = **b;
  auto i = book.find(t.uid);
  if (i < 0) {
    co_await plain(w, 404, "Not found.");
    co_return;
  }
  const auto at = static_cast<std::size_t>(i);
  // ETag and Last-Modified are set before the precondition check so that a 304 carries them too.
  w.setHeader("ETag", etagValue(book.etags[at]));
  // No Last-Modified is sent when mtime is zero or less.
  if (book.mtime > 0) w.setHeader("Last-Modified", http::formatHttpDate(book.mtime));
  // Only the notModified outcome is acted on; any other result serves the card.
  if (http::checkPreconditions(r, etagValue(book.etags[at]), book.mtime) ==
      http::Precondition::notModified) {
    co_await w.send(304, "");
    co_return;
  }
  w.setHeader("Content-Type", kCardType);
  // HEAD gets the same headers with an empty body.
  co_await w.send(200, r.method == "HEAD" ? std::string_view() : std::string_view(book.cards[at]));
}

awaitable<void> write(Contacts& c, http::Request& r, http::ResponseWriter& w, const DavUser& u,
                      const Target& t) {
  Server& s = c.books.srv;
  std::optional<Contact> incoming;
  // PUT is parsed before the lock is taken, so a bad body is refused without waiting on other
  // writers; DELETE has no incoming card.
  if (r.method == "PUT") {
    if (r.bodyTooLarge) {
      co_await plain(w, 413, "The card is larger than 1 MiB.");
      co_return;
    }
    // Parsing runs on a worker; only the first vCard of the body is kept.
    auto parsed = co_await s.workers.run([&r] { return parseVCards(r.body); });
    if (!parsed || parsed->empty()) {
      co_await plain(w, 400, "The body is not a vCard.");
      co_return;
    }
    incoming = std::move(parsed->front());
    // The uid always comes from the path and replaces any UID in the card, so the contact is found
    // again at the URL it was put to.
    incoming->uid = t.uid;
  }
  // A lock that cannot be had answers 503 without touching storage.
  auto guard = co_await c.books.lock(u.mailbox);
  if (!guard) {
    co_await plain(w, 503, "The address book is busy.");
    co_return;
  }
  auto done = co_await s.workers.run([&] {
    return incoming ? putContact(s, u.mailbox, std::move(*incoming), r)
                    : deleteContact(s, u.mailbox, t.uid, r);
  });
  // The lock is released before any answer is sent, so a slow client does not hold up the mailbox.
  guard.unlock();
  if (!done) {
    co_await serverError(w, done.error(), u);
    co_return;
  }
  // 201 and 204 fall through to the send below; the other codes get a text body.
  switch (done->status) {
    case 404: co_await plain(w, 404, "Not found."); co_return;
    case 412: co_await plain(w, 412, "The card changed since it was read."); co_return;
    case 507: co_await plain(w, 507, "The address book holds at most 5000 contacts."); co_return;
    default: break;
  }
  // Only PUT outcomes carry an ETag; DELETE answers 204 without one.
  if (!done->etag.empty()) w.setHeader("ETag", etagValue(done->etag));
  co_await w.send(done->status, "");
}

}  // namespace

// ---- logins -----------------------------------------------------------------

bool DavLogins::accepts(const std::string& name, const std::string& digest,
                        std::int64_t version) const {
  // A missing entry, an expired one or one recorded under another session version refuses, which
  // sends davAuth back to the IMAP check.
  std::lock_guard<std::mutex> g(mu_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return false;
  const Entry& e = it->second;
  // The constant-time digest compare runs only after the expiry and version checks pass.
  return e.expires > clock_() && e.version == version &&
         crypto::constantTimeEqual(e.digest, digest);
}

void DavLogins::remember(const std::string& name, const std::string& digest, std::int64_t version) {
  std::lock_guard<std::mutex> g(mu_);
  const auto now = clock_();
  // When the table is full and the name is new, expired entries are purged first.
  if (cache_.size() >= kMaxEntries && !cache_.contains(name))
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
  // If it is still full, the entry with the smallest name in map order is dropped, so the table
  // never grows past kMaxEntries.
  if (cache_.size() >= kMaxEntries && !cache_.contains(name)) cache_.erase(cache_.begin());
  // An existing entry for the name is overwritten, restarting its 300-second lifetime with the new
  // digest and version.
  cache_[name] = Entry{digest, now + kLifetime, version};
}

awaitable<std::optional<DavUser>> davAuth(Contacts& c, const http::Request& r) {
  Server& s = c.books.srv;
  auto creds = r.basicAuth();
  if (!creds) co_return std::nullopt;
  DavUser u;
  // Names are trimmed and lower-cased, so Alice and alice share one path tree and one cache entry.
  u.login = lowerASCII(trim(creds->user));
  // An empty name or password is refused without touching the limiter or the IMAP server.
  if (u.login.empty() || creds->password.empty()) co_return std::nullopt;
  const std::string ip = clientIP(r);
  // A locked-out client learns nothing, not even from the remembered logins.
  if (!c.signIn.loginFail.loginAllowed(ip)) co_return std::nullopt;
  u.mailbox = signInMailbox(s, u.login);
  // The cache holds only this digest, not the password.
  const std::string digest = crypto::sha256(creds->password);
  // The session version is read on every request, so a change to it makes the remembered digest
  // stop matching at once.
  const std::int64_t version = sessionVer(s, u.mailbox);
  // A remembered login returns before begin, so it neither counts as an attempt nor causes an IMAP
  // login.
  if (c.logins.accepts(u.login, digest, version)) co_return u;
  LoginLimiter::Attempt attempt = c.signIn.loginFail.begin(ip);
  // An attempt the limiter refuses is answered as a failed sign-in.
  if (!attempt) co_return std::nullopt;
  // Counts every IMAP check made for CardDAV, whatever its result.
  ++c.imapChecks;
  auto conn = co_await authForm(s.imap, u.login, creds->password);
  if (!conn) {
    // A refused IMAP login is recorded as a failure for this login and client address.
    attempt.failed(u.login);
    co_return std::nullopt;
  }
  // The IMAP connection serves only to check the password and is closed at once.
  co_await (*conn)->logout();
  attempt.succeeded(u.login);
  // The digest is remembered only after a real IMAP success.
  c.logins.remember(u.login, digest, version);
  co_return u;
}

awaitable<void> handleDav(Contacts& c, http::Request& r, http::ResponseWriter& w) {
  auto user = co_await davAuth(c, r);
  if (!user) {
    co_await unauthorised(w);
    co_return;
  }
  const Paths paths(user->login);
  const Target t = locate(paths, r.path);
  const std::string& m = r.method;
  // Once signed in, OPTIONS is answered for any path, before the tree check, so a client can probe
  // capabilities anywhere.
  if (m == "OPTIONS") {
    w.setHeader("DAV", "1, 3, addressbook");
    w.setHeader("Allow", kAllow);
    co_await w.send(200, "");
    co_return;
  }
  // Another login's tree does not exist for this one.
  std::string slashed = r.path;
  if (slashed.empty() || slashed.back() != '/') slashed.push_back('/');
  // A path outside this login's principal answers 404 for every method, so another login's tree
  // looks the same as a missing one; only the root is shared.
  if (t.place != Place::root && !slashed.starts_with(paths.principal)) {
    co_await plain(w, 404, "Not found.");
    co_return;
  }
  // The one address book is neither made nor removed over DAV.
  if (m == "MKCOL" || m == "MKCALENDAR" || (m == "DELETE" && t.place != Place::object)) {
    co_await plain(w, 403, "Address books cannot be created or deleted.");
    co_return;
  }
  // Paths inside the login's tree that locate does not recognise also answer 404.
  if (t.place == Place::none) {
    co_await plain(w, 404, "Not found.");
    co_return;
  }
  // PROPFIND and REPORT are dispatched for every place; the handlers refuse the places they do not
  // serve.
  if (m == "PROPFIND") co_return co_await propfind(c, r, w, *user, paths, t);
  if (m == "REPORT") co_return co_await report(c, r, w, *user, paths, t);
  // GET, HEAD, PUT and DELETE act on single cards only.
  if (t.place == Place::object) {
    if (m == "GET" || m == "HEAD") co_return co_await getCard(c, r, w, *user, t);
    if (m == "PUT" || m == "DELETE") co_return co_await write(c, r, w, *user, t);
  }
  // Write-like methods anywhere else answer 403, while unknown methods fall through to 405 with
  // the Allow list.
  if (m == "MKCOL" || m == "PROPPATCH" || m == "DELETE" || m == "MOVE" || m == "COPY" ||
      m == "PUT" || m == "LOCK" || m == "UNLOCK" || m == "MKCALENDAR") {
    co_await plain(w, 403, "Not allowed on this resource.");
    co_return;
  }
  w.setHeader("Allow", kAllow);
  co_await plain(w, 405, "Method not allowed.");
}

// The well-known discovery redirect needs no sign-in; every request under /dav/ goes through
// handleDav.
void registerContactsRoutes(http::Mux& m, Contacts& c) {
  registerContactsWebRoutes(m, c.books);
  m.handle("/.well-known/carddav", [](http::Request& r, http::ResponseWriter& w) {
    return http::redirect(r, w, "/dav/", 301);
  });
  m.handle("/dav/", [&c](http::Request& r, http::ResponseWriter& w) { return handleDav(c, r, w); },
           kDavCardLimit + 64 * 1024);
}

}  // namespace wm::webmail
