/*
 * Keeps per-mailbox compose data in the mailbox user's files: identities, signatures, templates
 * and recent recipients. Every load goes through loadFile, so a missing or undecodable file reads
 * as an empty default. Signatures and templates are bounded and sanitised both when saved and when
 * loaded back. Identities are limited to the mailbox itself and forward sources that deliver into
 * it. Recents are merged under a per-mailbox lock. The route handlers save on PUT (refusing
 * cross-site requests) and always answer with the list loaded back from the files.
 */
#include "internal/webmail/compose/identity.hpp"

#include "internal/base/text.hpp"
#include "internal/base/json.hpp"
#include "internal/webmail/compose/addr.hpp"
#include "internal/webmail/core/respond.hpp"
#include "internal/webmail/core/route.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/read/safe_html.hpp"
#include "internal/webmail/session/limits.hpp"
#include "internal/webmail/session/session.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/html/bound.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <mutex>

namespace wm::webmail {
namespace {

constexpr const char* kIdentitiesFile = "identities.json";
constexpr const char* kSignaturesFile = "signatures.json";
constexpr const char* kTemplatesFile = "templates.json";
constexpr const char* kRecentsFile = "recents.json";
constexpr const char* kSettingsFile = "settings.json";

// Byte limits: list entry names 80, identity display names 200, signature ids 64, one signature
// 200000, one template 100000.
constexpr std::size_t kNameBytes = 80;
constexpr std::size_t kIdentityNameBytes = 200;
constexpr std::size_t kSigIdBytes = 64;
constexpr std::size_t kSignatureBytes = 200'000;
constexpr std::size_t kTemplateBytes = 100'000;

// The decoded file, or a default value when it is missing or unreadable.
template <class T>
T loadFile(const mail::Manager& mail, std::string_view mailbox, std::string_view name) {
  // A missing file, bad JSON or failed decode each give the default value rather than an error.
  T out{};
  auto data = readUserFile(mail, mailbox, name);
  if (!data) return out;
  auto v = json::parse(*data);
  if (!v) return out;
  // A fresh T is returned rather than out, which a failed decode may have filled in part.
  if (!json::fromJSON(*v, out)) return T{};
  return out;
}

// Stored HTML (a signature or template) made safe: bounded (size, nesting)
// before the sanitiser sees it, so its cost follows the bound and not what
// was sent, then sanitised and cut to the bound.
std::string safeStoredHTML(std::string_view html, std::size_t maxBytes) {
  if (html.empty()) return {};
  // Sanitising runs on already bounded input; its output is then cut to maxBytes again without
  // splitting a UTF-8 character.
  return cutBytes(sanitizeHTML(html::boundHTML(html, maxBytes), true).html, maxBytes);
}

// Entries read back from the mailbox's files: the files belong to the mailbox
// user, so what they hold is bounded and sanitised again as on saving.
void cleanSignatures(std::vector<signatureEntry>& list) {
  // Entries past kMaxSignatures are dropped from the end.
  if (list.size() > kMaxSignatures) list.resize(kMaxSignatures);
  for (auto& e : list) {
    // Plain-text signatures are only cut to length; HTML ones go through the sanitiser.
    e.html = e.plain ? cutBytes(e.html, kSignatureBytes) : safeStoredHTML(e.html, kSignatureBytes);
    e.name = cutBytes(e.name, kNameBytes);
  }
}

void cleanTemplates(std::vector<mailTemplate>& list) {
  if (list.size() > kMaxTemplates) list.resize(kMaxTemplates);
  for (auto& t : list) {
    t.body = safeStoredHTML(t.body, kTemplateBytes);
    t.name = cutBytes(t.name, kNameBytes);
  }
}

template <class T>
Result<void> saveFile(const mail::Manager& mail, std::string_view mailbox, std::string_view name,
                      const T& value) {
  // Written as indented JSON; recents below use the compact encoder instead.
  return writeUserFile(mail, mailbox, name, json::prettyJSON(json::toJSON(value)));
}

// read-merge-write of recents.json, one mailbox at a time
MailboxLocks& recentsLocks() {
  // One lock set for the whole process, created on first use.
  static MailboxLocks locks;
  return locks;
}

template <class T>
awaitable<void> answerList(http::ResponseWriter& w, const char* member, std::vector<T> list) {
  boost::json::object o;
  o.emplace(member, json::toJSON(list));
  co_await writeJSON(w, 200, std::move(o));
}

// A PUT of a mixed read/replace route, refused when another site sent it.
awaitable<bool> refusedPut(http::Request& r, http::ResponseWriter& w) {
  // Only a PUT from another site is refused, with 403. true means the answer is sent and the
  // caller must stop.
  if (!fromOtherSite(r)) co_return false;
  co_await writeError(w, 403, "This request came from another site and was refused.");
  co_return true;
}

struct identitiesBody {
  std::vector<identity> identities;
};
BOOST_DESCRIBE_STRUCT(identitiesBody, (), (identities))

struct signaturesBody {
  std::vector<signatureEntry> signatures;
};
BOOST_DESCRIBE_STRUCT(signaturesBody, (), (signatures))

struct templatesBody {
  std::vector<mailTemplate> templates;
};
BOOST_DESCRIBE_STRUCT(templatesBody, (), (templates))

}  // namespace

// Cuts to at most n bytes without splitting a UTF-8 character. For "aé" (a, C3, A9) with n = 2,
// s[2] is the continuation byte A9, so end steps back to 1 and the result is "a".
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // Step back over continuation bytes so that no character is split.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Always holds the mailbox in lower case. It also holds the source of every forward of the
// mailbox's owner whose destinations include this mailbox, compared trimmed and without regard to
// ASCII case. When the mailbox or its forwards cannot be read, only the mailbox is returned.
std::set<std::string> identityAddrs(const mail::Manager& mail, std::string_view mailbox) {
  std::set<std::string> out;
  const std::string self = lowerASCII(mailbox);
  out.insert(self);
  auto mb = mail.Get(mailbox);
  if (!mb) return out;
  auto fwds = mail.ListForwardsByOwner(mb->owner);
  if (!fwds) return out;
  for (const auto& f : *fwds) {
    bool intoMailbox = std::any_of(f.dests.begin(), f.dests.end(),
                                   [&](const std::string& d) { return lowerASCII(trim(d)) == self; });
    // A forward with an empty source adds nothing.
    if (intoMailbox && !f.source.empty()) out.insert(lowerASCII(f.source));
  }
  return out;
}

std::map<std::string, identityCfg> loadIdentityCfg(const mail::Manager& mail,
                                                   std::string_view mailbox) {
  return loadFile<std::map<std::string, identityCfg>>(mail, mailbox, kIdentitiesFile);
}

Result<void> saveIdentityCfg(const mail::Manager& mail, std::string_view mailbox,
                             const std::map<std::string, identityCfg>& cfg) {
  return saveFile(mail, mailbox, kIdentitiesFile, cfg);
}

// The mailbox comes first with its own spelling and true as the last field. Other addresses follow
// lower-cased in ascending order, and each takes name and signature ids from the config stored
// under its lower-case key.
std::vector<identity> identities(const mail::Manager& mail, const std::string& mailbox) {
  const auto cfg = loadIdentityCfg(mail, mailbox);
  auto fill = [&](identity id) {
    if (auto it = cfg.find(lowerASCII(id.address)); it != cfg.end()) {
      id.name = it->second.name;
      id.sigNew = it->second.sigNew;
      id.sigReply = it->second.sigReply;
    }
    return id;
  };
  std::vector<identity> out;
  out.push_back(fill(identity{mailbox, {}, {}, {}, true}));
  const std::string self = lowerASCII(mailbox);
  for (const auto& a : identityAddrs(mail, mailbox)) {  // std::set: ascending
    if (a != self) out.push_back(fill(identity{a, {}, {}, {}, false}));
  }
  return out;
}

Result<Sender> resolveIdentity(const mail::Manager& mail, const std::string& mailbox,
                               std::string_view from) {
  const std::string candidate = mime::parseAddr(trim(from)).address;
  const std::string key = lowerASCII(candidate);
  // An empty From or the mailbox's own address sends as the mailbox, with its configured name or
  // an empty one.
  if (candidate.empty() || key == lowerASCII(mailbox)) {
    const auto cfg = loadIdentityCfg(mail, mailbox);
    auto it = cfg.find(lowerASCII(mailbox));
    return Sender{mailbox, it == cfg.end() ? std::string() : it->second.name};
  }
  // Any other address must be one identityAddrs returns; otherwise the send is forbidden.
  if (!identityAddrs(mail, mailbox).count(key)) return makeError(errc::forbidden, kIdentityError);
  const auto cfg = loadIdentityCfg(mail, mailbox);
  auto it = cfg.find(key);
  // The address keeps the spelling the client sent; only the lookups use the lower-case key.
  return Sender{candidate, it == cfg.end() ? std::string() : it->second.name};
}

Result<void> saveIdentities(const mail::Manager& mail, std::string_view mailbox,
                            const std::vector<identity>& list) {
  const auto allowed = identityAddrs(mail, mailbox);
  std::map<std::string, identityCfg> cfg;
  for (const auto& id : list) {
    std::string key = lowerASCII(trim(id.address));
    // Addresses the mailbox may not send as are skipped without an error. Two entries that differ
    // only in case end with the later one stored.
    if (!allowed.count(key)) continue;
    // The name is cut to 200 bytes and then trimmed; the signature ids are cut to 64 bytes.
    cfg[key] = identityCfg{std::string(trim(cutBytes(id.name, kIdentityNameBytes))),
                           cutBytes(id.sigNew, kSigIdBytes), cutBytes(id.sigReply, kSigIdBytes)};
  }
  // The file is replaced whole, so an identity left out of the list loses its stored settings.
  return saveIdentityCfg(mail, mailbox, cfg);
}

std::vector<signatureEntry> loadSignatures(const mail::Manager& mail, std::string_view mailbox) {
  auto list = loadFile<std::vector<signatureEntry>>(mail, mailbox, kSignaturesFile);
  // Only a non-empty list from signatures.json is used; an empty or unreadable one falls through
  // to the settings file.
  if (!list.empty()) {
    cleanSignatures(list);
    return list;
  }
  // The single signature of earlier versions, kept in the settings.
  auto data = readUserFile(mail, mailbox, kSettingsFile);
  if (!data) return list;
  auto v = json::parse(*data);
  if (!v || !v->is_object()) return list;
  const auto* sig = v->get_object().if_contains("signature");
  if (!sig || !sig->is_string()) return list;
  std::string html(sig->get_string().data(), sig->get_string().size());
  html = safeStoredHTML(html, kSignatureBytes);
  if (trim(html).empty()) return list;
  // The settings' signature becomes one HTML entry with id "sig1" named "Default". It is returned
  // only and not written to signatures.json.
  list.push_back(signatureEntry{"sig1", "Default", std::move(html), false});
  return list;
}

Result<void> saveSignatures(const mail::Manager& mail, std::string_view mailbox,
                            std::vector<signatureEntry> list) {
  cleanSignatures(list);
  return saveFile(mail, mailbox, kSignaturesFile, list);
}

std::vector<mailTemplate> loadTemplates(const mail::Manager& mail, std::string_view mailbox) {
  auto list = loadFile<std::vector<mailTemplate>>(mail, mailbox, kTemplatesFile);
  // Cleaned on load as well, because the stored file may hold more entries or bytes than saving
  // allows.
  cleanTemplates(list);
  return list;
}

Result<void> saveTemplates(const mail::Manager& mail, std::string_view mailbox,
                           std::vector<mailTemplate> list) {
  cleanTemplates(list);
  return saveFile(mail, mailbox, kTemplatesFile, list);
}

std::vector<std::string> loadRecents(const mail::Manager& mail, std::string_view mailbox) {
  return loadFile<std::vector<std::string>>(mail, mailbox, kRecentsFile);
}

Result<void> addRecents(const mail::Manager& mail, std::string_view mailbox,
                        const std::vector<std::string>& entries) {
  // File work only, no co_await: the lock is a plain mutex.
  std::lock_guard lock(recentsLocks().forMailbox(lowerASCII(mailbox)));
  std::vector<std::string> merged;
  std::set<std::string> seen;
  // Stops at kMaxRecents entries and skips blank entries and case-insensitive repeats, keeping the
  // first spelling.
  auto take = [&](const std::vector<std::string>& list) {
    for (const auto& e : list) {
      if (merged.size() >= kMaxRecents) return;
      std::string_view t = trim(e);
      if (t.empty() || !seen.insert(lowerASCII(t)).second) continue;
      merged.emplace_back(t);
    }
  };
  const std::vector<std::string> stored = loadRecents(mail, mailbox);
  // New entries go first so they lead the list. With stored ["b","c"] and entries ["C","a"],
  // merged is ["C","a","b"]; "c" is a repeat of "C".
  take(entries);
  take(stored);
  // Writing to the same people again changes nothing: no write (and no
  // fsync) on the way to the answer of a send.
  if (!merged.empty() && merged == stored) return {};
  return writeUserFile(mail, mailbox, kRecentsFile, json::encodeJSON(json::toJSON(merged)));
}

// The query is trimmed and lower-cased. An empty query matches every entry, and any other query
// matches as a case-insensitive substring. At most kRecipientMatches entries come back, in stored
// order.
std::vector<std::string> matchRecents(const std::vector<std::string>& stored, std::string_view q) {
  const std::string needle = lowerASCII(trim(q));
  std::vector<std::string> out;
  for (const auto& e : stored) {
    if (out.size() >= kRecipientMatches) break;
    if (needle.empty() || lowerASCII(e).find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

// ---- routes ---------------------------------------------------------------

awaitable<void> handleSignatures(Server& s, http::Request& r, http::ResponseWriter& w,
                                 Session& sess) {
  // A PUT saves first and then falls through to the same load as a GET. The answer therefore shows
  // the list as stored after cleaning.
  if (r.method == "PUT") {
    if (co_await refusedPut(r, w)) co_return;
    auto body = co_await decodeRequest<signaturesBody>(s, r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    // Sanitising up to 20 signatures (and the fsync) is work for the pool.
    auto saved = co_await s.workers.run(
        [&] { return saveSignatures(s.mail, sess.Mailbox, std::move(body->signatures)); });
    if (!saved) {
      co_await srvErr(w, saved.error());
      co_return;
    }
  }
  // Loading sanitises again: the pool's work as well.
  auto list = co_await s.workers.run([&] { return loadSignatures(s.mail, sess.Mailbox); });
  if (!list) {
    co_await srvErr(w, list.error());
    co_return;
  }
  co_await answerList(w, "signatures", std::move(*list));
}

awaitable<void> handleTemplates(Server& s, http::Request& r, http::ResponseWriter& w,
                                Session& sess) {
  if (r.method == "PUT") {
    if (co_await refusedPut(r, w)) co_return;
    auto body = co_await decodeRequest<templatesBody>(s, r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    auto saved = co_await s.workers.run(
        [&] { return saveTemplates(s.mail, sess.Mailbox, std::move(body->templates)); });
    if (!saved) {
      co_await srvErr(w, saved.error());
      co_return;
    }
  }
  auto list = co_await s.workers.run([&] { return loadTemplates(s.mail, sess.Mailbox); });
  if (!list) {
    co_await srvErr(w, list.error());
    co_return;
  }
  co_await answerList(w, "templates", std::move(*list));
}

awaitable<void> handleRecipients(Server& s, http::Request& r, http::ResponseWriter& w,
                                 Session& sess) {
  // Reads recents.json directly on the handler without the pool or the recents lock.
  co_await answerList(w, "recipients", matchRecents(loadRecents(s.mail, sess.Mailbox), r.query("q")));
}

awaitable<void> handleIdentities(Server& s, http::Request& r, http::ResponseWriter& w,
                                 Session& sess) {
  if (r.method == "PUT") {
    if (co_await refusedPut(r, w)) co_return;
    // Unlike signatures and templates, the identities body is decoded with requestBody and saved
    // without the worker pool.
    auto body = requestBody<identitiesBody>(r);
    if (!body) {
      co_await writeError(w, 400, "bad request");
      co_return;
    }
    if (auto saved = saveIdentities(s.mail, sess.Mailbox, body->identities); !saved) {
      co_await srvErr(w, saved.error());
      co_return;
    }
  }
  co_await answerList(w, "identities", identities(s.mail, sess.Mailbox));
}

}  // namespace wm::webmail
