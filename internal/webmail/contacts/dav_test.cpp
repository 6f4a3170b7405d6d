// The CardDAV address book through the assembled route table: sign-in and
// its limits, the paths of one login, discovery, reads, writes with their
// preconditions, the contact limit and the book cache. Passwords are
// remembered logins (no IMAP server needed); the IMAP server, when asked,
// is a port that refuses connections.

#include "internal/webmail/app/app.hpp"
#include "internal/webmail/contacts/dav.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/dav/xml.hpp"
#include "platform/http/recorder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAnn = "ann@example.test";
constexpr const char* kPassword = "s3cret";
// The default book of kAnn as a request path. Paths reach the handlers decoded, so the @ stays
// literal here, while the hrefs in responses carry it as %40.
const std::string kBook = "/dav/ann@example.test/addressbooks/default/";

// A bound socket that does not listen: connections to its port are refused.
struct RefusingPort {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. Because listen is never called, every IMAP password check connects here and is refused.
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket releases the port when the harness ends.
  ~RefusingPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Builds the whole app from a minimal config in a fresh temporary directory and stores kAnn's
// mailbox. It points IMAP at the refusing port and remembers kPassword. As a result, requests with
// kPassword pass without IMAP, and any other password goes to IMAP and fails.
struct Harness {
  Harness() {
    // mkdtemp fills in the XXXXXX in place, so tmpl must be a writable buffer that outlives the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "wm-dav-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    EXPECT_TRUE(files::makeDirs(root + "/etc", 0750));
    EXPECT_TRUE(files::atomicWrite(root + "/etc/config.toml", "[webmail]\n"));
    // Log output is discarded for the test's duration; the destructor restores the default sink.
    log::setSinkForTest([](std::string_view) {});
    auto cfg = config::Load(root);
    EXPECT_TRUE(cfg);
    auto a = New(std::make_shared<const config::Config>(std::move(*cfg)));
    EXPECT_TRUE(a) << a.error().text;
    app = std::move(*a);
    srv = app->server.get();
    // This must be set before any request, so that a wrong password reaches the refusing port
    // rather than a real server.
    srv->imap.port = imap.port;
    model::Mailbox mb;
    mb.address = kAnn;
    mb.maildir = root + "/vmail/example.test/ann";
    mb.uid = ::geteuid();
    mb.gid = ::getegid();
    EXPECT_TRUE(srv->mail.Save(mb));
    // Remembering after Save ties the entry to the mailbox's current session version. A later
    // bumpSessionVer makes this entry stale.
    remember(kAnn, kPassword);
  }
  ~Harness() {
    log::setSinkForTest({});
    fs::remove_all(root);
  }

  // Only the SHA-256 digest of the password is kept, together with the login's session version;
  // both must match for the login to be accepted.
  void remember(const std::string& login, const std::string& password) {
    app->contacts->logins.remember(login, crypto::sha256(password), sessionVer(*srv, login));
  }

  http::ResponseRecorder call(std::string method, std::string path, std::string body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string user = kAnn, std::string password = kPassword) {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.remoteAddr = "10.0.0.7:40000";
    r.body = std::move(body);
    if (!user.empty())
      r.headers.add("Authorization", "Basic " + crypto::base64Encode(user + ":" + password));
    for (auto& [k, v] : headers) r.headers.add(k, v);
    http::ResponseRecorder w;
    http::runHandler([this](http::Request& q, http::ResponseWriter& rw) { return srv->mux.serve(q, rw); },
                     r, w);
    return w;
  }

  // Returns the raw contacts file, or the error text in parentheses. Before-and-after comparisons
  // therefore catch any write, even over a missing or unreadable file.
  std::string file() const {
    auto t = readUserFile(srv->mail, kAnn, kContactsFile);
    return t ? *t : "(" + t.error().text + ")";
  }

  RefusingPort imap;
  std::string root;
  std::unique_ptr<App> app;
  Server* srv = nullptr;
};

// A minimal vCard 3.0. Its UID defaults to xyz, which a PUT is expected to replace with the name
// from the path.
std::string card(std::string fn, std::string email = "x@example.test", std::string uid = "xyz") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + fn + "\r\nEMAIL;TYPE=INTERNET,work:" +
         email + "\r\nEND:VCARD\r\n";
}

// The text of every element with this name, in document order.
void collect(const dav::Element& e, std::string_view ns, std::string_view name,
             std::vector<std::string>& out) {
  // Walks the tree depth first, parent before children, so matches come out in document order.
  if (e.is(ns, name)) out.push_back(e.text);
  for (const auto& c : e.children) collect(c, ns, name, out);
}
// A parse failure fails the test and yields an empty list, so the comparison that follows also
// fails.
std::vector<std::string> texts(const std::string& xml, std::string_view ns, std::string_view name) {
  auto doc = dav::parseXML(xml);
  EXPECT_TRUE(doc) << xml;
  std::vector<std::string> out;
  if (doc) collect(*doc, ns, name, out);
  return out;
}

// Web and DAV sign-in share one failure counter per client address. A remembered password is
// accepted without IMAP, and every other password costs an IMAP check.
TEST(CardDav, SignInSharesTheWebLimits) {
  Harness h;
  auto none = h.call("PROPFIND", "/dav/", "", {}, "");
  EXPECT_EQ(none.code(), 401);
  EXPECT_EQ(none.sentHeader().get("WWW-Authenticate"), kDavRealm);
  EXPECT_EQ(none.body, "Authentication required.\n");
  // An Authorization header carrying an empty password is refused just like a missing header.
  EXPECT_EQ(h.call("PROPFIND", "/dav/", "", {}, kAnn, "").code(), 401);

  // Surrounding spaces and capitals: checked and served in lower case.
  auto mixed = h.call("PROPFIND", "/dav/", "", {{"Depth", "0"}}, "  Ann@Example.TEST ");
  // The trimmed, lower-cased login matches the remembered kAnn, so this passes without asking
  // IMAP.
  EXPECT_EQ(mixed.code(), 207);
  EXPECT_EQ(texts(mixed.body, dav::kDAV, "href"),
            (std::vector<std::string>{"/dav/", "/dav/ann%40example.test/"}));
  EXPECT_EQ(h.app->contacts->imapChecks, 0u) << "a remembered login asks no IMAP server";

  // Wrong passwords reach the IMAP server and count; the sixth locks.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h.call("GET", kBook + "a.vcf", "", {}, kAnn, "wrong").code(), 401);
  EXPECT_EQ(h.app->contacts->imapChecks, 6u);
  EXPECT_EQ(h.app->signIn->loginFail.loginFailCount("10.0.0.7"), 6);
  EXPECT_FALSE(h.app->signIn->loginFail.loginAllowed("10.0.0.7")) << "the web sign-in is locked too";
  // The lockout is checked before both the remembered logins and IMAP, which is why the check
  // count stays at 6.
  auto locked = h.call("PROPFIND", "/dav/", "", {{"Depth", "0"}});
  EXPECT_EQ(locked.code(), 401) << "locked: even the right password is refused";
  EXPECT_EQ(h.app->contacts->imapChecks, 6u) << "without asking the IMAP server";
  auto other = h.call("PROPFIND", "/dav/", "", {{"Depth", "0"}, {"X-Real-IP", "10.0.0.8"}});
  EXPECT_EQ(other.code(), 207) << "another client address is not locked";
}

TEST(CardDav, LogOutEverywhereForgetsRememberedLogins) {
  Harness h;
  EXPECT_EQ(h.call("PROPFIND", "/dav/", "", {{"Depth", "0"}}).code(), 207);
  // Raising the session version makes the entry remembered at the old version unusable.
  ASSERT_TRUE(bumpSessionVer(*h.srv, kAnn));
  EXPECT_EQ(h.call("PROPFIND", "/dav/", "", {{"Depth", "0"}}).code(), 401);
  // The password now went to the refusing IMAP port, hence the 401 above.
  EXPECT_EQ(h.app->contacts->imapChecks, 1u) << "the password was checked again";
}

TEST(CardDav, RememberedLoginsExpire) {
  // The injected clock starts at an arbitrary point and only moves when the test adds to now.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  DavLogins logins([&] { return now; });
  const std::string d = crypto::sha256("pw");
  logins.remember("ann", d, 3);
  EXPECT_TRUE(logins.accepts("ann", d, 3));
  EXPECT_FALSE(logins.accepts("ann", crypto::sha256("other"), 3));
  // A remembered login matches only on the same login, digest and session version.
  EXPECT_FALSE(logins.accepts("ann", d, 4));
  EXPECT_FALSE(logins.accepts("bob", d, 3));
  // A login is still accepted one second before kLifetime has passed and refused at exactly
  // kLifetime.
  now += DavLogins::kLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(logins.accepts("ann", d, 3));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(logins.accepts("ann", d, 3));
}

// Every row sends a card body, even GET and DELETE, so each status reflects the path and method
// alone. Foreign trees, other book names and nested paths give 404. Changing the book itself gives
// 403.
TEST(CardDav, OnlyTheLoginsOwnTree) {
  Harness h;
  struct Row {
    const char* method;
    std::string path;
    int status;
  } rows[] = {
      {"GET", "/dav/bob@example.test/addressbooks/default/x.vcf", 404},
      {"PROPFIND", "/dav/bob@example.test/", 404},
      {"PUT", "/dav/bob@example.test/addressbooks/default/x.vcf", 404},
      {"PROPFIND", "/dav/ann@example.test/addressbooks/other/", 404},
      {"GET", kBook + "sub/x.vcf", 404},
      {"MKCOL", "/dav/ann@example.test/addressbooks/new/", 403},
      {"MKCOL", "/dav/bob@example.test/addressbooks/new/", 404},
      {"DELETE", kBook, 403},
      {"PROPPATCH", kBook, 403},
      {"GET", kBook + "none.vcf", 404},
      {"DELETE", kBook + "none.vcf", 404},
      {"POST", kBook, 405},
  };
  for (const auto& row : rows)
    EXPECT_EQ(h.call(row.method, row.path, card("A")).code(), row.status) << row.method << " " << row.path;
  // Discovery needs no credentials: 301 to /dav/.
  auto wk = h.call("PROPFIND", "/.well-known/carddav", "", {}, "");
  EXPECT_EQ(wk.code(), 301);
  EXPECT_EQ(wk.sentHeader().get("Location"), "/dav/");
  auto opt = h.call("OPTIONS", kBook);
  EXPECT_EQ(opt.code(), 200);
  EXPECT_EQ(opt.sentHeader().get("DAV"), "1, 3, addressbook");
}

TEST(CardDav, DiscoveryAndListing) {
  Harness h;
  // The uid "u 1" contains a space, to check that card paths are percent-encoded in hrefs but
  // matched decoded.
  ASSERT_TRUE(saveContacts(h.srv->mail, kAnn,
                           {Contact{"u 1", "", "", "One", {{"", "1@x.test"}}, {}, "", "", ""},
                            Contact{"u2", "", "", "Two", {}, {}, "", "", ""}}));
  const std::string props =
      "<d:propfind xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
      "xmlns:cs=\"http://calendarserver.org/ns/\"><d:prop><d:current-user-principal/>"
      "<card:addressbook-home-set/><d:resourcetype/><d:getetag/><cs:getctag/>"
      "<d:unknown-thing/></d:prop></d:propfind>";
  // Depth 0 on the principal gives three hrefs: the response's own, current-user-principal and
  // addressbook-home-set.
  auto principal = h.call("PROPFIND", "/dav/ann@example.test/", props, {{"Depth", "0"}});
  ASSERT_EQ(principal.code(), 207);
  auto hrefs = texts(principal.body, dav::kDAV, "href");
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/dav/ann%40example.test/", "/dav/ann%40example.test/",
                                             "/dav/ann%40example.test/addressbooks/"}));
  auto home = h.call("PROPFIND", "/dav/ann@example.test/addressbooks/", props, {{"Depth", "1"}});
  ASSERT_EQ(home.code(), 207);
  // Depth 1 on the home lists the home itself and its single default book.
  EXPECT_EQ(texts(home.body, dav::kDAV, "response").size(), 2u);
  EXPECT_NE(home.body.find("<card:addressbook/>"), std::string::npos);

  // Listing the home already encoded the book once. The two book PROPFINDs below must reuse that
  // encoding, because the contacts are unchanged.
  const auto before = h.app->contacts->books.encodings();
  auto book = h.call("PROPFIND", kBook, props, {{"Depth", "1"}});
  ASSERT_EQ(book.code(), 207);
  auto etags = texts(book.body, dav::kDAV, "getetag");
  std::erase(etags, "");  // the book's own (missing) getetag
  ASSERT_EQ(etags.size(), 2u);
  auto got = h.call("GET", kBook + "u%201.vcf");
  EXPECT_EQ(got.code(), 404) << "paths arrive decoded: a literal %20 is another name";
  got = h.call("GET", kBook + "u 1.vcf");
  ASSERT_EQ(got.code(), 200);
  // The ETag from GET equals the one listed, so clients can compare them directly.
  EXPECT_EQ(got.sentHeader().get("ETag"), etags[0]);
  EXPECT_NE(got.body.find("FN:One\r\n"), std::string::npos);
  EXPECT_NE(book.body.find("<d:href>/dav/ann%40example.test/addressbooks/default/u%201.vcf</d:href>"),
            std::string::npos);
  auto ctag = texts(book.body, dav::kCalServer, "getctag");
  std::erase(ctag, "");  // the cards' (missing) getctag
  ASSERT_EQ(ctag.size(), 1u);
  // The ctag is a 40-character value, and it changes when the book changes, as checked at the end.
  EXPECT_EQ(ctag[0].size(), 40u);
  EXPECT_NE(book.body.find("HTTP/1.1 404 Not Found"), std::string::npos) << "unknown-thing";
  auto again = h.call("PROPFIND", kBook, props, {{"Depth", "1"}});
  EXPECT_EQ(again.body, book.body);
  EXPECT_EQ(before, 1u) << "the home's listing encoded the book";
  EXPECT_EQ(h.app->contacts->books.encodings(), before) << "the unchanged book came from the cache";
  // A matching If-None-Match on GET answers 304.
  EXPECT_EQ(h.call("GET", kBook + "u2.vcf", "", {{"If-None-Match", etags[1]}}).code(), 304);

  // A changed book is listed anew, never from the kept listing.
  auto contacts = loadContacts(h.srv->mail, kAnn).value().contacts;
  contacts.push_back(Contact{"u3", "", "", "Three", {}, {}, "", "", ""});
  // Saving outside DAV changes the file, so the next listing must not come from the cache.
  ASSERT_TRUE(saveContacts(h.srv->mail, kAnn, contacts));
  auto changed = h.call("PROPFIND", kBook, props, {{"Depth", "1"}});
  ASSERT_EQ(changed.code(), 207);
  auto now = texts(changed.body, dav::kDAV, "getetag");
  std::erase(now, "");
  EXPECT_EQ(now.size(), 3u);
  EXPECT_NE(texts(changed.body, dav::kCalServer, "getctag"), texts(book.body, dav::kCalServer, "getctag"));
}

TEST(CardDav, WritesCheckPreconditionsAndAnswerTheStoredETag) {
  Harness h;
  // With If-None-Match set to * on a new name, the PUT answers 201 with the ETag of the card as
  // stored after cleaning, not as sent.
  auto put = h.call("PUT", kBook + "abc.vcf", card("  Ann  "), {{"If-None-Match", "*"}});
  ASSERT_EQ(put.code(), 201);
  const std::string etag(put.sentHeader().get("ETag"));
  auto got = h.call("GET", kBook + "abc.vcf");
  EXPECT_EQ(got.sentHeader().get("ETag"), etag) << "the ETag of the card as stored (cleaned)";
  // The UID line in the body (xyz) is replaced by abc from the path. FN is trimmed, and the
  // INTERNET type is dropped from EMAIL.
  EXPECT_NE(got.body.find("UID:abc\r\n"), std::string::npos) << "the name from the path, not xyz";
  EXPECT_NE(got.body.find("FN:Ann\r\n"), std::string::npos);
  EXPECT_NE(got.body.find("EMAIL;TYPE=work:x@example.test\r\n"), std::string::npos);

  const std::string stored = h.file();
  struct Row {
    const char* what;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"create over an existing card", "PUT", {{"If-None-Match", "*"}}},
      {"stale If-Match", "PUT", {{"If-Match", "\"0000\""}}},
      {"weak If-Match", "PUT", {{"If-Match", "W/" + etag}}},
      {"If-None-Match of the current card", "PUT", {{"If-None-Match", etag}}},
      {"stale delete", "DELETE", {{"If-Match", "\"0000\""}}},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(h.call(row.method, kBook + "abc.vcf", card("Other"), row.headers).code(), 412) << row.what;
    EXPECT_EQ(h.file(), stored) << row.what;
  }
  EXPECT_EQ(h.call("PUT", kBook + "new.vcf", card("N"), {{"If-Match", "*"}}).code(), 412)
      << "If-Match * needs an existing card";

  auto update = h.call("PUT", kBook + "abc.vcf", card("Ann B"), {{"If-Match", etag}});
  ASSERT_EQ(update.code(), 204);
  EXPECT_NE(update.sentHeader().get("ETag"), etag);
  // Deleting with the ETag returned by the update succeeds; the card is then gone.
  auto del = h.call("DELETE", kBook + "abc.vcf", "", {{"If-Match", std::string(update.sentHeader().get("ETag"))}});
  EXPECT_EQ(del.code(), 204);
  EXPECT_EQ(h.call("GET", kBook + "abc.vcf").code(), 404);
  // A body that does not parse as a vCard is refused with 400.
  EXPECT_EQ(h.call("PUT", kBook + "bad.vcf", "not a card").code(), 400);
}

TEST(CardDav, DeleteRemovesEveryContactOfTheName) {
  Harness h;
  // Two contacts share the uid dup, and a third with uid keep sits between them.
  Contact a{"dup", "", "", "A", {}, {}, "", "", ""}, b{"dup", "", "", "B", {}, {}, "", "", ""},
      c{"keep", "", "", "C", {}, {}, "", "", ""};
  ASSERT_TRUE(saveContacts(h.srv->mail, kAnn, {a, c, b}));
  // One DELETE of dup.vcf removes both, leaving only keep.
  EXPECT_EQ(h.call("DELETE", kBook + "dup.vcf").code(), 204);
  auto left = loadContacts(h.srv->mail, kAnn);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->contacts.size(), 1u);
  EXPECT_EQ(left->contacts[0].uid, "keep");
}

TEST(CardDav, FullOrUnreadableBooksSaveNothing) {
  Harness h;
  // The book is filled to exactly kMaxContacts. Only the first entry has a uid, so it can be
  // replaced by path.
  std::vector<Contact> many(kMaxContacts, Contact{"", "", "", "x", {}, {}, "", "", ""});
  many[0].uid = "first";
  ASSERT_TRUE(saveContacts(h.srv->mail, kAnn, many));
  const std::string full = h.file();
  // A new name would exceed the limit: 507, and the file is untouched.
  EXPECT_EQ(h.call("PUT", kBook + "one-more.vcf", card("More")).code(), 507);
  EXPECT_EQ(h.file(), full);
  // Replacing an existing card keeps the count at the limit, so it is allowed.
  EXPECT_EQ(h.call("PUT", kBook + "first.vcf", card("Changed")).code(), 204) << "replacing still works";

  ASSERT_TRUE(writeUserFile(h.srv->mail, kAnn, kContactsFile, "{broken"));
  // With an undecodable file every method answers 500, and the broken text is never overwritten.
  for (std::string m : {"PUT", "DELETE", "GET", "PROPFIND"})
    EXPECT_EQ(h.call(m, kBook + "first.vcf", m == "PUT" ? card("X") : "").code(), 500) << m;
  EXPECT_EQ(h.file(), "{broken");
}

TEST(CardDav, Reports) {
  Harness h;
  ASSERT_TRUE(saveContacts(h.srv->mail, kAnn,
                           {Contact{"a", "", "", "Ann", {{"work", "ann@x.test"}}, {}, "", "", ""},
                            Contact{"b", "", "", "Bob", {{"", "bob@y.test"}}, {}, "", "", ""}}));
  const std::string multiget =
      "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><D:getetag/><C:address-data/></D:prop>"
      "<D:href>http://mail.example.test/dav/ann%40example.test/addressbooks/default/b.vcf</D:href>"
      "<D:href>/dav/ann%40example.test/addressbooks/default/gone.vcf</D:href>"
      "<D:href>/dav/bob%40example.test/addressbooks/default/a.vcf</D:href>"
      "</C:addressbook-multiget>";
  auto mg = h.call("REPORT", kBook, multiget, {{"Depth", "1"}});
  ASSERT_EQ(mg.code(), 207);
  auto data = texts(mg.body, dav::kCardDAV, "address-data");
  // Only the found card carries address-data.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_NE(data[0].find("FN:Bob\r\n"), std::string::npos);
  EXPECT_EQ(texts(mg.body, dav::kDAV, "status"),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                      "HTTP/1.1 404 Not Found"}));
  const std::string query =
      "<C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><D:getetag/></D:prop><C:filter><C:prop-filter name=\"EMAIL\">"
      "<C:text-match match-type=\"ends-with\">@X.TEST</C:text-match></C:prop-filter></C:filter>"
      "</C:addressbook-query>";
  auto q = h.call("REPORT", kBook, query, {{"Depth", "1"}});
  ASSERT_EQ(q.code(), 207);
  EXPECT_EQ(texts(q.body, dav::kDAV, "href"),
            (std::vector<std::string>{"/dav/ann%40example.test/addressbooks/default/a.vcf"}));
  // sync-collection is refused with 403.
  EXPECT_EQ(h.call("REPORT", kBook, "<sync-collection xmlns=\"DAV:\"/>").code(), 403);
  // Any body with a DOCTYPE is refused with 400, in REPORT and PROPFIND alike.
  EXPECT_EQ(h.call("REPORT", kBook, "<!DOCTYPE x><x/>").code(), 400);
  EXPECT_EQ(h.call("PROPFIND", kBook, "<!DOCTYPE x [<!ENTITY e \"e\">]><x>&e;</x>").code(), 400);
}

}  // namespace
}  // namespace wm::webmail
