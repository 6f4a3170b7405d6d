/*
 * Keeps each mailbox's mail index in a Xapian database inside its own directory, next to a
 * sync.json file of per-folder sync state. Each message is one document. Its unique id term is
 * built from folder and UID, and it holds header, body and flags as JSON data, with boolean terms
 * for filtering, a sortable date value, and prefixed plus composite text terms. MailIndex runs all
 * engine work under one mutex and keeps its building/ready flags under a second, so status reads
 * never wait on engine work. toEngine translates query trees into engine queries. IndexManager
 * keeps a capacity-bounded table of open indexes and drops the least recently used idle one to
 * make room.
 */
#include "internal/webmail/index/store.hpp"

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "platform/crypto/crypto.hpp"

#include <xapian.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace wm::webmail::index {
namespace bj = boost::json;

namespace {

// The date is stored as a sortable double for range queries and date order. The UID is stored as
// decimal text, which uidsOf reads back.
constexpr Xapian::valueno kDateSlot = 0;
constexpr Xapian::valueno kUIDSlot = 1;
// The engine refuses terms over 245 bytes.
constexpr std::size_t kMaxTerm = 240;
// Words longer than this are not indexed (long scripts need more than the
// engine's default of 64 bytes).
constexpr unsigned kMaxWord = 120;
constexpr const char* kMetaFile = "sync.json";

// Term prefixes.
constexpr const char* kIDPrefix = "Q";
// Any unknown field maps to XZZ, so it never shares terms with a known field.
std::string_view keywordPrefix(std::string_view field) {
  if (field == "mailbox") return "XMB";
  if (field == "folder") return "XFO";
  if (field == "messageId") return "XMI";
  if (field == "labels") return "XLB";
  return "XZZ";
}
// Any other field, the empty one included, has no prefix and so queries the composite text that
// holds all fields and the body.
std::string_view textPrefix(std::string_view field) {
  if (field == "from") return "XA";
  if (field == "to") return "XT";
  if (field == "cc") return "XC";
  if (field == "subject") return "XS";
  return "";
}
// For example, seen false gives XKseen0. K::flag queries build the same string.
std::string flagTerm(std::string_view field, bool v) {
  return "XK" + std::string(field) + (v ? "1" : "0");
}

// Prefix plus value is kept whole up to 240 bytes; anything longer becomes prefix, '#' and the
// value's SHA-256 hex. For example, XFO plus a 238-byte folder path is 241 bytes, so it is hashed.
// Lookups must build terms through this function to match.
std::string hashed(std::string_view prefix, std::string_view value) {
  if (prefix.size() + value.size() <= kMaxTerm) return std::string(prefix) + std::string(value);
  return std::string(prefix) + "#" + crypto::sha256Hex(value);
}

// Every replace, find and delete of a message's document goes through this term, so folder and UID
// must be given exactly as stored.
std::string idTerm(std::string_view folder, std::uint32_t uid) {
  return hashed(kIDPrefix, docID(folder, uid));
}

Xapian::TermGenerator termGen() {
  Xapian::TermGenerator tg;
  tg.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  tg.set_max_word_length(kMaxWord);
  return tg;
}

// Strips angle brackets from both ends, so <a@b> and a@b give the same message-id term.
std::string stripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

// The JSON data holds everything fromDocument needs to rebuild the indexDoc. Edits therefore read
// a document back, change it and rewrite it through this function; they do not patch its terms.
Xapian::Document toDocument(const indexDoc& d, std::string_view mailbox) {
  Xapian::Document doc;
  bj::object data;
  data["hdr"] = json::toJSON(withFolder(d.hdr, d.folder));
  data["body"] = d.body;
  bj::array cc;
  for (const auto& a : d.cc) cc.push_back(json::toJSON(a));
  data["cc"] = std::move(cc);
  data["answered"] = d.answered;
  data["folder"] = d.folder;
  doc.set_data(json::encodeJSON(data));

  doc.add_boolean_term(idTerm(d.folder, d.uid));
  doc.add_boolean_term(keywordTerm("mailbox", mailbox));
  doc.add_boolean_term(keywordTerm("folder", d.folder));
  auto mid = stripBrackets(d.hdr.MessageID);
  if (!mid.empty()) doc.add_boolean_term(keywordTerm("messageId", mid));
  for (const auto& l : d.hdr.Labels) doc.add_boolean_term(keywordTerm("labels", l));
  doc.add_boolean_term(flagTerm("seen", d.hdr.Seen));
  doc.add_boolean_term(flagTerm("flagged", d.hdr.Flagged));
  doc.add_boolean_term(flagTerm("answered", d.answered));
  doc.add_boolean_term(flagTerm("hasAttachment", d.hdr.HasAttachments));
  // The date is sorted and ranged as a double, the same way toEngine serialises range ends.
  doc.add_value(kDateSlot, Xapian::sortable_serialise(static_cast<double>(d.hdr.Date)));
  doc.add_value(kUIDSlot, std::to_string(d.uid));

  auto tg = termGen();
  tg.set_document(doc);
  // Each header field is indexed twice. The prefixed terms, without positions, serve the field
  // operators. The composite terms carry positions for phrases. The 100-position gap keeps a
  // phrase from spanning two fields.
  auto field = [&](std::string_view name, const std::string& text) {
    if (text.empty()) return;
    tg.index_text_without_positions(text, 1, std::string(textPrefix(name)));
    tg.index_text(text);  // the composite field, with positions for phrases
    tg.increase_termpos(100);
  };
  field("from", addrText(d.hdr.From));
  field("to", addrText(d.hdr.To));
  field("cc", addrText(d.cc));
  field("subject", d.hdr.Subject);
  // The body goes only into the composite text, so from:, to:, cc: and subject: never match it.
  if (!d.body.empty()) tg.index_text(d.body);
  return doc;
}

// Folder and UID come from the caller, not the data, which lets renameFolder rebuild a document
// under its new path. A missing or unreadable hdr fails the whole document. A bad body, cc entry
// or answered value only leaves that part at its default.
std::optional<indexDoc> fromDocument(const Xapian::Document& doc, std::string_view folder,
                                     std::uint32_t uid) {
  auto jv = json::parse(doc.get_data());
  if (!jv || !jv->is_object()) return std::nullopt;
  const auto& o = jv->as_object();
  indexDoc d;
  d.folder = std::string(folder);
  d.uid = uid;
  threadMsg t;
  auto* h = json::findMember(o, "hdr");
  if (!h || !json::fromJSON(*h, t)) return std::nullopt;
  d.hdr = static_cast<messageHeader&>(t);
  if (auto* b = json::findMember(o, "body"); b && b->is_string()) d.body = b->as_string();
  if (auto* c = json::findMember(o, "cc"); c && c->is_array())
    for (const auto& a : c->as_array()) {
      addr x;
      if (json::fromJSON(a, x)) d.cc.push_back(std::move(x));
    }
  if (auto* a = json::findMember(o, "answered"); a && a->is_bool()) d.answered = a->as_bool();
  return d;
}

// Returns an empty string when the data cannot be read. folders() relies on this because a hashed
// folder term cannot be turned back into a path.
std::string folderOfData(const std::string& data) {
  auto jv = json::parse(data);
  if (!jv || !jv->is_object()) return {};
  auto* f = json::findMember(jv->as_object(), "folder");
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

// Only a whole decimal string that fits in 32 bits parses; trailing text or overflow gives
// nullopt.
std::optional<std::uint32_t> parseUID(const std::string& s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Error xapianError(const Xapian::Error& e) {
  return makeError(errc::local, "index: " + e.get_msg());
}

// The names in a directory (not . and ..).
std::vector<std::string> entries(int dirfd) {
  std::vector<std::string> out;
  // Reopening the directory as "." gives fdopendir its own fd to own, so closedir leaves the
  // caller's fd open.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

// Removes links and anything else that is not a regular file: the engine
// opens files by name and would follow them.
void dropLinks(const safedir::Dir& dir) {
  // AT_SYMLINK_NOFOLLOW makes a link report itself, not its target. A name that vanished since
  // listing fails fstatat and is skipped.
  for (const auto& n : entries(dir.fd())) {
    struct stat st {};
    if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) continue;
    log::logf("webmail index: removing %s/%s (not a regular file)", dir.path().c_str(), n.c_str());
    // AT_REMOVEDIR only removes a directory that is empty.
    if (S_ISDIR(st.st_mode)) {
      ::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir.fd(), n.c_str(), 0);
    }
  }
}

// Each name is unlinked as a file first, and only on EISDIR as an empty directory. Anything else
// that cannot be removed stays.
void removeAll(const safedir::Dir& dir) {
  for (const auto& n : entries(dir.fd()))
    if (::unlinkat(dir.fd(), n.c_str(), 0) != 0 && errno == EISDIR)
      ::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR);
}

// The engine gets a /proc/self/fd path, so it opens the directory this process already holds
// instead of resolving its name again.
std::string enginePath(const safedir::Dir& dir) { return "/proc/self/fd/" + std::to_string(dir.fd()); }

// A file that is not a JSON object gives an empty map, and non-object entries are skipped.
// uidvalidity and uidnext read as 0 when missing, of the wrong type, or outside 0..UINT32_MAX.
// highestmodseq is taken when unsigned or positive; otherwise folderMeta's default stays.
std::map<std::string, folderMeta> parseMeta(std::string_view text) {
  std::map<std::string, folderMeta> out;
  auto jv = json::parse(text);
  if (!jv || !jv->is_object()) return out;
  for (const auto& [k, v] : jv->as_object()) {
    if (!v.is_object()) continue;
    folderMeta m;
    auto num = [&](const char* name) -> std::uint32_t {
      auto* x = json::findMember(v.as_object(), name);
      if (!x) return 0;
      if (x->is_uint64() && x->as_uint64() <= UINT32_MAX) return static_cast<std::uint32_t>(x->as_uint64());
      if (x->is_int64() && x->as_int64() >= 0 && x->as_int64() <= UINT32_MAX)
        return static_cast<std::uint32_t>(x->as_int64());
      return 0;
    };
    m.uidValidity = num("uidvalidity");
    m.uidNext = num("uidnext");
    if (auto* x = json::findMember(v.as_object(), "highestmodseq"); x && x->is_uint64())
      m.modSeq = x->as_uint64();
    else if (x && x->is_int64() && x->as_int64() > 0)
      m.modSeq = static_cast<std::uint64_t>(x->as_int64());
    if (auto* r = json::findMember(v.as_object(), "role"); r && r->is_string())
      m.role = std::string(r->as_string());
    out.emplace(std::string(k), m);
  }
  return out;
}

// ---- query tree -> engine query ---------------------------------------------

// The words of a text as the documents' analyser makes them: (position,
// term) for words, position 0 for the CJK pairs that carry none.
std::vector<std::pair<Xapian::termpos, std::string>> analysed(const std::string& text) {
  Xapian::Document scratch;
  auto tg = termGen();
  tg.set_document(scratch);
  tg.index_text(text);
  std::vector<std::pair<Xapian::termpos, std::string>> out;
  for (auto t = scratch.termlist_begin(); t != scratch.termlist_end(); ++t) {
    bool any = false;
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) {
      out.emplace_back(*p, *t);
      any = true;
    }
    if (!any) out.emplace_back(0, *t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An empty Query stands for "no condition".
Xapian::Query toEngine(const QNode& q) {
  using K = QNode::Kind;
  // Each case returns an engine query for one node; an empty result means "no condition", and conj
  // skips it.
  switch (q.kind) {
    case K::all: return Xapian::Query::MatchAll;
    case K::term: return Xapian::Query(keywordTerm(q.field, q.text));
    case K::flag: return Xapian::Query(flagTerm(q.field, q.value));
    case K::dateRange:
      // Tree ranges are half-open [from, to), but the engine's range is inclusive, so its end is
      // to - 1. For example, date(0,1709251200) matches dates up to 1709251199. An empty or
      // inverted range matches nothing.
      if (q.to <= q.from) return Xapian::Query::MatchNothing;
      return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, kDateSlot,
                           Xapian::sortable_serialise(static_cast<double>(q.from)),
                           Xapian::sortable_serialise(static_cast<double>(q.to) - 1));
    case K::match:
    case K::anyMatch: {
      std::vector<Xapian::Query> terms;
      std::set<std::string> seen;
      auto prefix = std::string(textPrefix(q.field));
      // Each distinct term is added once, under the field's prefix. match needs all of them,
      // anyMatch any of them. Text that yields no terms gives the empty query.
      for (auto& [pos, t] : analysed(q.text))
        if (seen.insert(t).second) terms.emplace_back(prefix + t);
      if (terms.empty()) return {};
      return Xapian::Query(q.kind == K::match ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
                           terms.begin(), terms.end());
    }
    case K::phrase: {
      std::vector<Xapian::Query> terms;
      // Only positioned words enter a phrase, so CJK pairs are left out. The terms are unprefixed,
      // so they search the composite text. A window equal to the term count requires the words to
      // be adjacent.
      for (auto& [pos, t] : analysed(q.text))
        if (pos != 0) terms.emplace_back(t);
      if (terms.empty()) return {};
      if (terms.size() == 1) return terms.front();
      return Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), terms.size());
    }
    case K::conj: {
      std::vector<Xapian::Query> kids;
      for (const auto& k : q.kids) {
        auto x = toEngine(k);
        if (!x.empty()) kids.push_back(std::move(x));
      }
      // When no child adds a condition, the conjunction matches every document.
      if (kids.empty()) return Xapian::Query::MatchAll;
      if (kids.size() == 1) return kids.front();
      return Xapian::Query(Xapian::Query::OP_AND, kids.begin(), kids.end());
    }
  }
  return {};
}

}  // namespace

// Folder and UID are joined with a NUL byte: ("INBOX", 42) gives "INBOX", NUL, "42".
std::string docID(std::string_view folder, std::uint32_t uid) {
  std::string out(folder);
  out += '\0';
  out += std::to_string(uid);
  return out;
}

std::string keywordTerm(std::string_view field, std::string_view value) {
  return hashed(keywordPrefix(field), value);
}

// Each address adds its name and address, each followed by a space; {Ann, a@x} gives "Ann a@x ".
std::string addrText(const std::vector<addr>& list) {
  std::string out;
  for (const auto& a : list) {
    out += a.Name;
    out += ' ';
    out += a.Addr;
    out += ' ';
  }
  return out;
}

struct MailIndex::Impl {
  // mu guards the engine handle and meta; stateMu the two flags, so that
  // reading them never waits for engine work. Order: mu before stateMu.
  mutable std::mutex mu;
  mutable std::mutex stateMu;
  safedir::Dir dir;
  Owner owner;
  // The handle is empty after a failed create, and during reset between close and reopen.
  // Engine-touching methods check it under mu.
  std::optional<Xapian::WritableDatabase> db;
  std::map<std::string, folderMeta> meta;
  bool building = false;
  // ready means the database held at least one document when it was last recomputed. refreshReady
  // leaves it alone during a build.
  bool ready = false;
  // Fingerprints of the listed summaries the documents were last reconciled
  // with (by id term), so that a page listed again unchanged costs no reads.
  // Any other write forgets them all.
  std::unordered_map<std::string, std::uint64_t> listed;
  // If adding a page would pass this many entries, the whole map is cleared first, which bounds
  // memory.
  static constexpr std::size_t kListedMax = 100'000;

  // Skipped when owner.uid is 0. Otherwise the directory and each entry in it, links included but
  // not followed, are given to the owner. This runs after open, reset and each build, so files the
  // engine created do not stay with the process's user.
  void chownLocked() const {
    if (owner.uid == 0) return;
    (void)dir.chown(owner.uid, owner.gid);
    for (const auto& n : entries(dir.fd()))
      (void)::fchownat(dir.fd(), n.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW);
  }

  // Always rewrites the whole map, with mode 0600, fsync and a temporary name. A failure is only
  // logged, so the in-memory meta can then be newer than the file.
  void saveMetaLocked() const {
    bj::object o;
    for (const auto& [k, m] : meta) {
      bj::object e;
      e["uidvalidity"] = m.uidValidity;
      e["uidnext"] = m.uidNext;
      if (!m.role.empty()) e["role"] = m.role;
      if (m.modSeq != 0) e["highestmodseq"] = m.modSeq;
      o[k] = std::move(e);
    }
    safedir::Dir::WriteOptions opt;
    opt.mode = 0600;
    if (owner.uid != 0) {
      opt.uid = owner.uid;
      opt.gid = owner.gid;
    }
    opt.fsync = true;
    opt.tmpPrefix = ".sync.";
    if (auto w = dir.writeFile(kMetaFile, json::encodeJSON(o), opt); !w)
      log::logf("webmail index: %s", w.error().text.c_str());
  }

  // On failure db is reset, leaving the index closed rather than half-open.
  Result<void> createLocked(int how) {
    try {
      // No fsync of each commit: the index is rebuilt from IMAP when a
      // system crash damages it, and a flush per flag change would cost
      // more than the change itself. A killed process loses nothing
      // committed.
      db.emplace(enginePath(dir), how | Xapian::DB_NO_SYNC);
      return {};
    } catch (const Xapian::Error& e) {
      db.reset();
      return xapianError(e);
    }
  }

  // Returns the first document carrying the term. Replacing by id term keeps one document per id.
  std::optional<Xapian::docid> find(const std::string& term) const {
    auto p = db->postlist_begin(term);
    if (p == db->postlist_end(term)) return std::nullopt;
    return *p;
  }

  // A document whose UID slot does not parse is left out.
  std::set<std::uint32_t> uidsOf(std::string_view folder) const {
    std::set<std::uint32_t> out;
    auto term = keywordTerm("folder", folder);
    for (auto p = db->postlist_begin(term); p != db->postlist_end(term); ++p)
      if (auto u = parseUID(db->get_document(*p).get_value(kUIDSlot))) out.insert(*u);
    return out;
  }
};

MailIndex::~MailIndex() = default;

// The index lives in an "index" child of parent, mode 0700, with non-regular entries removed
// before the engine opens it. An open error mentioning a lock is returned unchanged. Any other
// error wipes the directory and starts an empty database. A missing sync.json leaves meta empty.
Result<std::shared_ptr<MailIndex>> MailIndex::open(std::string address, const safedir::Dir& parent,
                                                   Owner owner) {
  std::shared_ptr<MailIndex> idx(new MailIndex());
  idx->addr_ = std::move(address);
  idx->impl_ = std::make_unique<Impl>();
  auto& im = *idx->impl_;
  im.owner = owner;
  WM_TRY(im.dir, parent.makeChild("index", 0700));
  dropLinks(im.dir);
  if (auto r = im.createLocked(Xapian::DB_CREATE_OR_OPEN); !r) {
    // A damaged index is rebuilt; a locked one is someone else's.
    if (r.error().text.find("lock") != std::string::npos) return r.error();
    log::logf("webmail index %s: %s; creating a new one", idx->addr_.c_str(), r.error().text.c_str());
    removeAll(im.dir);
    WM_TRY_VOID(im.createLocked(Xapian::DB_CREATE_OR_OVERWRITE));
  }
  if (auto text = im.dir.readFile(kMetaFile)) im.meta = parseMeta(*text);
  // No lock is taken: the index is not yet shared.
  im.ready = im.db->get_doccount() > 0;
  im.chownLocked();
  return idx;
}

MailIndex::State MailIndex::state() const {
  std::lock_guard lk(impl_->stateMu);
  return {impl_->building, impl_->ready};
}

// A false result means a build already runs, so no second one may start. A true result must be
// paired with endBuilding.
bool MailIndex::startBuilding() {
  std::lock_guard lk(impl_->stateMu);
  if (impl_->building) return false;
  impl_->building = true;
  return true;
}

// Takes mu before stateMu, the order Impl requires, because ready is recomputed from the engine's
// document count.
void MailIndex::endBuilding() {
  std::lock_guard lk(impl_->mu);
  std::lock_guard sl(impl_->stateMu);
  impl_->building = false;
  impl_->ready = impl_->db && impl_->db->get_doccount() > 0;
  impl_->chownLocked();
}

void MailIndex::refreshReady() {
  std::lock_guard lk(impl_->mu);
  std::lock_guard sl(impl_->stateMu);
  if (!impl_->building) impl_->ready = impl_->db && impl_->db->get_doccount() > 0;
}

namespace {
// The caller holds mu. The engine is closed before its files are deleted. If the new create fails,
// db stays empty while meta and ready keep their old values.
Result<void> resetLocked(MailIndex::Impl& im) {
  im.listed.clear();
  im.db.reset();
  removeAll(im.dir);
  WM_TRY_VOID(im.createLocked(Xapian::DB_CREATE_OR_OVERWRITE));
  im.meta.clear();
  {
    std::lock_guard sl(im.stateMu);
    im.ready = false;
  }
  im.chownLocked();
  return {};
}
}  // namespace

Result<void> MailIndex::reset() {
  std::lock_guard lk(impl_->mu);
  return resetLocked(*impl_);
}

// Checking and setting building under the same mu hold as the reset means two rebuilds cannot both
// reset. A false result touches nothing, and a failed reset leaves building false.
Result<bool> MailIndex::resetForRebuild() {
  std::lock_guard lk(impl_->mu);
  {
    std::lock_guard sl(impl_->stateMu);
    if (impl_->building) return false;
  }
  WM_TRY_VOID(resetLocked(*impl_));
  std::lock_guard sl(impl_->stateMu);
  impl_->building = true;
  return true;
}

// Returns how many documents were skipped. The batch is tried as one transaction. If any replace
// fails, the transaction is cancelled and each document is replaced alone, so a bad one costs only
// itself.
Result<std::size_t> MailIndex::addDocs(const std::vector<indexDoc>& docs) {
  // Documents are built outside the lock.
  std::vector<std::pair<std::string, Xapian::Document>> built;
  built.reserve(docs.size());
  std::size_t skipped = 0;
  for (const auto& d : docs) {
    try {
      built.emplace_back(idTerm(d.folder, d.uid), toDocument(d, addr_));
    } catch (const Xapian::Error& e) {
      ++skipped;
      log::logf("webmail index %s: skipping %s/%u: %s", addr_.c_str(), d.folder.c_str(), d.uid,
                e.get_msg().c_str());
    }
  }
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return makeError(errc::unavailable, "index closed");
  impl_->listed.clear();
  auto& db = *impl_->db;
  try {
    db.begin_transaction();
    try {
      for (const auto& [term, doc] : built) db.replace_document(term, doc);
      db.commit_transaction();
      return skipped;
    } catch (const Xapian::Error&) {
      db.cancel_transaction();
    }
    // One document spoilt the batch: each alone, the bad one skipped.
    for (std::size_t i = 0; i < built.size(); ++i) {
      try {
        db.replace_document(built[i].first, built[i].second);
      } catch (const Xapian::Error& e) {
        ++skipped;
        log::logf("webmail index %s: skipping a document: %s", addr_.c_str(), e.get_msg().c_str());
      }
    }
    db.commit();
    return skipped;
  } catch (const Xapian::Error& e) {
    return xapianError(e);
  }
}

Result<void> MailIndex::removeDocs(std::string_view folder, const std::vector<std::uint32_t>& uids) {
  // An empty list returns before locking. Otherwise every deletion shares one commit.
  if (uids.empty()) return {};
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return makeError(errc::unavailable, "index closed");
  impl_->listed.clear();
  try {
    for (auto u : uids) impl_->db->delete_document(idTerm(folder, u));
    impl_->db->commit();
    return {};
  } catch (const Xapian::Error& e) {
    return xapianError(e);
  }
}

// Any error is dropped.
void MailIndex::removeDoc(std::string_view folder, std::uint32_t uid) {
  (void)removeDocs(folder, {uid});
}

// Deletes every document carrying the folder term in one call. The folder's meta is left as it is.
Result<void> MailIndex::purgeFolder(std::string_view folder) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return makeError(errc::unavailable, "index closed");
  impl_->listed.clear();
  try {
    impl_->db->delete_document(keywordTerm("folder", folder));
    impl_->db->commit();
    return {};
  } catch (const Xapian::Error& e) {
    return xapianError(e);
  }
}

// Moves from and, when delim is non-zero, every folder below it. For example, Work to Jobs with
// '/' turns Work/2023 into Jobs/2023 but leaves Workshop alone. The folder list is read before
// locking, because folders() takes mu itself. Documents are rewritten under new id and folder
// terms, and meta entries follow their folders, saved once at the end.
Result<void> MailIndex::renameFolder(std::string_view from, std::string_view to, char delim) {
  auto under = [&](const std::string& f) -> std::optional<std::string> {
    if (f == from) return std::string(to);
    if (delim && f.size() > from.size() && f.compare(0, from.size(), from) == 0 &&
        f[from.size()] == delim)
      return std::string(to) + f.substr(from.size());
    return std::nullopt;
  };
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& f : folders())
    if (auto n = under(f)) moves.emplace_back(f, *n);
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return makeError(errc::unavailable, "index closed");
  impl_->listed.clear();
  try {
    auto& db = *impl_->db;
    for (const auto& [oldPath, newPath] : moves) {
      std::vector<indexDoc> docs;
      for (auto u : impl_->uidsOf(oldPath)) {
        auto id = impl_->find(idTerm(oldPath, u));
        if (!id) continue;
        if (auto d = fromDocument(db.get_document(*id), newPath, u)) docs.push_back(std::move(*d));
      }
      db.delete_document(keywordTerm("folder", oldPath));
      for (auto& d : docs) db.replace_document(idTerm(d.folder, d.uid), toDocument(d, addr_));
      if (auto m = impl_->meta.find(oldPath); m != impl_->meta.end()) {
        impl_->meta[newPath] = m->second;
        impl_->meta.erase(oldPath);
      }
    }
    db.commit();
    if (!moves.empty()) impl_->saveMetaLocked();
    return {};
  } catch (const Xapian::Error& e) {
    return xapianError(e);
  }
}

// Folder and UID are forced back after edit, so an edit cannot move the document to another id
// term. A missing or unreadable document is left alone, and engine errors are only logged.
void MailIndex::updateDoc(std::string_view folder, std::uint32_t uid,
                          const std::function<void(indexDoc&)>& edit) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return;
  impl_->listed.clear();
  try {
    auto term = idTerm(folder, uid);
    auto id = impl_->find(term);
    if (!id) return;
    auto d = fromDocument(impl_->db->get_document(*id), folder, uid);
    if (!d) return;
    edit(*d);
    d->folder = std::string(folder);
    d->uid = uid;
    d->hdr.UID = uid;
    impl_->db->replace_document(term, toDocument(*d, addr_));
    impl_->db->commit();
  } catch (const Xapian::Error& e) {
    log::logf("webmail index %s: update: %s", addr_.c_str(), e.get_msg().c_str());
  }
}

// Each state carries a full flag list. Seen, Flagged and Answered match in any case, and keywords
// starting with Lbl become labels in the given order. A flag absent from the list clears. Only
// documents whose four values change are rewritten. The count returned is the number of documents
// rewritten.
std::size_t MailIndex::applyFlags(std::string_view folder, const std::vector<flagState>& states) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return 0;
  impl_->listed.clear();
  std::size_t written = 0;
  try {
    for (const auto& st : states) {
      auto term = idTerm(folder, st.uid);
      auto id = impl_->find(term);
      if (!id) continue;
      auto d = fromDocument(impl_->db->get_document(*id), folder, st.uid);
      if (!d) continue;
      bool seen = false, flagged = false, answered = false;
      std::vector<std::string> labels;
      for (const auto& f : st.flags) {
        if (iequals(f, "\\Seen")) seen = true;
        else if (iequals(f, "\\Flagged")) flagged = true;
        else if (iequals(f, "\\Answered")) answered = true;
        else if (f.starts_with("Lbl")) labels.push_back(f);
      }
      if (d->hdr.Seen == seen && d->hdr.Flagged == flagged && d->answered == answered &&
          d->hdr.Labels == labels)
        continue;
      d->hdr.Seen = seen;
      d->hdr.Flagged = flagged;
      d->answered = answered;
      d->hdr.Labels = std::move(labels);
      impl_->db->replace_document(term, toDocument(*d, addr_));
      ++written;
    }
    if (written) impl_->db->commit();
  } catch (const Xapian::Error& e) {
    log::logf("webmail index %s: flags: %s", addr_.c_str(), e.get_msg().c_str());
  }
  return written;
}

// Returns how many stored documents had to be read. A fingerprint per id term lets an unchanged
// summary skip the read. Fingerprints are recorded only after the commit, so a write lost to an
// engine error is retried next time.
std::size_t MailIndex::patchHeaders(std::string_view folder,
                                   const std::vector<messageHeader>& headers) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return 0;
  std::size_t read = 0;
  try {
    bool changed = false;
    // Fingerprints recorded once the page is reconciled (after the commit).
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    seen.reserve(headers.size());
    const std::string folderName(folder);
    for (const auto& h : headers) {
      auto term = idTerm(folder, h.UID);
      // The same summary as when this document was last reconciled with a
      // listed page: nothing to read or write.
      const std::uint64_t fp =
          std::hash<std::string>{}(json::encodeJSON(json::toJSON(withFolder(h, folderName))));
      if (auto it = impl_->listed.find(term); it != impl_->listed.end() && it->second == fp) continue;
      auto id = impl_->find(term);
      if (!id) continue;
      ++read;
      auto d = fromDocument(impl_->db->get_document(*id), folder, h.UID);
      if (!d) continue;
      seen.emplace_back(term, fp);
      // The page's summary wins; what a page does not carry (snippet,
      // references, category) is kept when the page left it empty.
      messageHeader nh = h;
      if (nh.Snippet.empty()) nh.Snippet = d->hdr.Snippet;
      if (nh.References.empty()) nh.References = d->hdr.References;
      if (nh.Category.empty()) nh.Category = d->hdr.Category;
      // Most pages change nothing: only documents whose summary differs are
      // written.
      if (json::encodeJSON(json::toJSON(withFolder(nh, d->folder))) ==
          json::encodeJSON(json::toJSON(withFolder(d->hdr, d->folder))))
        continue;
      d->hdr = std::move(nh);
      impl_->db->replace_document(term, toDocument(*d, addr_));
      changed = true;
    }
    if (changed) impl_->db->commit();
    // For example, 99,990 stored entries plus 20 new ones would pass the cap, so the map is
    // emptied and keeps just the 20.
    if (impl_->listed.size() + seen.size() > Impl::kListedMax) impl_->listed.clear();
    for (auto& [term, fp] : seen) impl_->listed[std::move(term)] = fp;
  } catch (const Xapian::Error& e) {
    log::logf("webmail index %s: patch: %s", addr_.c_str(), e.get_msg().c_str());
  }
  return read;
}

std::size_t MailIndex::docCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->db ? impl_->db->get_doccount() : 0;
}

std::size_t MailIndex::folderCount(std::string_view folder) const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return 0;
  try {
    // Engine errors read as 0.
    return impl_->db->get_termfreq(keywordTerm("folder", folder));
  } catch (const Xapian::Error&) {
    return 0;
  }
}

std::set<std::uint32_t> MailIndex::folderUIDs(std::string_view folder) const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return {};
  try {
    return impl_->uidsOf(folder);
  } catch (const Xapian::Error&) {
    return {};
  }
}

std::vector<std::string> MailIndex::folders() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  if (!impl_->db) return out;
  try {
    auto& db = *impl_->db;
    std::string prefix(keywordPrefix("folder"));
    // Each folder term is read through its first document's data, since hashed terms cannot give
    // back the path. An engine error returns what was gathered so far.
    for (auto t = db.allterms_begin(prefix); t != db.allterms_end(prefix); ++t) {
      auto p = db.postlist_begin(*t);
      if (p == db.postlist_end(*t)) continue;
      out.push_back(folderOfData(db.get_document(*p).get_data()));
    }
  } catch (const Xapian::Error&) {
  }
  return out;
}

std::optional<indexDoc> MailIndex::document(std::string_view folder, std::uint32_t uid) const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return std::nullopt;
  try {
    auto id = impl_->find(idTerm(folder, uid));
    if (!id) return std::nullopt;
    return fromDocument(impl_->db->get_document(*id), folder, uid);
  } catch (const Xapian::Error&) {
    return std::nullopt;
  }
}

Result<searchResult> MailIndex::search(const QNode& q, bool byDate, std::int64_t page,
                                       std::int64_t size) const {
  // Translated before locking, since analysis needs no engine handle.
  auto query = toEngine(q);
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return makeError(errc::unavailable, "index closed");
  try {
    auto& db = *impl_->db;
    const Xapian::doccount all = db.get_doccount();
    // Size is held to 1..1000 and page to at least 0. For example, page 3 of size 50 starts at
    // match 150.
    size = std::clamp<std::int64_t>(size, 1, 1000);
    page = std::max<std::int64_t>(page, 0);
    // A page past the end (or past any count) is empty; the total stays true.
    std::int64_t first = 0;
    if (__builtin_mul_overflow(page, size, &first) || first > static_cast<std::int64_t>(all))
      first = all;
    Xapian::Enquire enq(db);
    enq.set_query(query.empty() ? Xapian::Query::MatchAll : query);
    if (byDate) {
      // Date order needs no scores: weighing every match (a common word or a
      // phrase in tens of thousands of messages) is skipped. Messages of the
      // same second come newest-indexed first.
      enq.set_weighting_scheme(Xapian::BoolWeight());
      enq.set_sort_by_value(kDateSlot, true);
      enq.set_docid_order(Xapian::Enquire::DESCENDING);
    }
    // With the document count as the minimum to check, the engine counts every match, so the
    // estimate is the exact total. Documents whose data fails to parse are still counted but left
    // off the page.
    auto ms = enq.get_mset(static_cast<Xapian::doccount>(first), static_cast<Xapian::doccount>(size),
                           all);
    searchResult out;
    out.total = ms.get_matches_estimated();
    for (auto it = ms.begin(); it != ms.end(); ++it) {
      auto data = it.get_document().get_data();
      auto jv = json::parse(data);
      if (!jv || !jv->is_object()) continue;
      auto* h = json::findMember(jv->as_object(), "hdr");
      threadMsg t;
      if (h && json::fromJSON(*h, t)) out.messages.push_back(std::move(t));
    }
    return out;
  } catch (const Xapian::Error& e) {
    return xapianError(e);
  }
}

Result<std::vector<threadMsg>> MailIndex::newest(const QNode& q, std::size_t limit) const {
  auto query = toEngine(q);
  std::lock_guard lk(impl_->mu);
  if (!impl_->db) return makeError(errc::unavailable, "index closed");
  try {
    auto& db = *impl_->db;
    const Xapian::doccount all = db.get_doccount();
    const auto want = static_cast<Xapian::doccount>(std::min<std::size_t>(limit, all));
    std::vector<threadMsg> out;
    // A zero limit or an empty index returns before any query is run.
    if (want == 0) return out;
    Xapian::Enquire enq(db);
    enq.set_query(query.empty() ? Xapian::Query::MatchAll : query);
    enq.set_weighting_scheme(Xapian::BoolWeight());  // order by date only: no scores
    enq.set_sort_by_value(kDateSlot, true);
    enq.set_docid_order(Xapian::Enquire::DESCENDING);
    auto ms = enq.get_mset(0, want);
    out.reserve(ms.size());
    for (auto it = ms.begin(); it != ms.end(); ++it) {
      auto jv = json::parse(it.get_document().get_data());
      if (!jv || !jv->is_object()) continue;
      auto* h = json::findMember(jv->as_object(), "hdr");
      threadMsg t;
      if (h && json::fromJSON(*h, t)) out.push_back(std::move(t));
    }
    return out;
  } catch (const Xapian::Error& e) {
    return xapianError(e);
  }
}

// Roles come from meta, i.e. from the last setMeta or the loaded sync.json.
std::vector<std::string> MailIndex::foldersWithRole(std::string_view role) const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [k, m] : impl_->meta)
    if (m.role == role) out.push_back(k);
  return out;
}

bool MailIndex::knowsRoles() const {
  std::lock_guard lk(impl_->mu);
  for (const auto& [k, m] : impl_->meta)
    if (!m.role.empty()) return true;
  return false;
}

std::map<std::string, folderMeta> MailIndex::meta() const {
  std::lock_guard lk(impl_->mu);
  return impl_->meta;
}

void MailIndex::setMeta(const std::string& folder, folderMeta m) {
  std::lock_guard lk(impl_->mu);
  // Each change rewrites the whole sync.json.
  impl_->meta[folder] = m;
  impl_->saveMetaLocked();
}

void MailIndex::dropMeta(const std::string& folder) {
  std::lock_guard lk(impl_->mu);
  if (impl_->meta.erase(folder)) impl_->saveMetaLocked();
}

void MailIndex::chownAll() const {
  std::lock_guard lk(impl_->mu);
  impl_->chownLocked();
}

// ---- the table ----------------------------------------------------------------

IndexManager::IndexManager(DirFn dir, std::size_t capacity) : dir_(std::move(dir)), cap_(capacity) {}

// A hit moves the address to the front of lru_. On a miss, indexes are dropped from the back while
// the table is full, skipping any held elsewhere (use_count above the table's own) or building.
// Dropping only releases the table's reference. Opening runs under mu_, so other lookups wait for
// it. opened tells whether this call opened the index.
Result<std::shared_ptr<MailIndex>> IndexManager::get(std::string_view address, bool* opened) {
  if (opened) *opened = false;
  std::lock_guard lk(mu_);
  if (auto it = table_.find(address); it != table_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.pos);
    return it->second.idx;
  }
  // Make room first: the least recently used index nobody holds is closed.
  while (table_.size() >= cap_) {
    bool evicted = false;
    for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
      auto e = table_.find(*it);
      if (e == table_.end() || e->second.idx.use_count() > 1 || e->second.idx->state().building)
        continue;
      table_.erase(e);
      // std::next(it).base() is the forward iterator to the same element as it.
      lru_.erase(std::next(it).base());
      evicted = true;
      break;
    }
    if (!evicted) break;  // every index is in use: go over the limit for now
  }
  WM_TRY(auto where, dir_(address));
  WM_TRY(auto idx, MailIndex::open(std::string(address), where.first, where.second));
  lru_.push_front(std::string(address));
  table_.emplace(std::string(address), Entry{idx, lru_.begin()});
  if (opened) *opened = true;
  return idx;
}

// Never opens an index: null unless the address is in the table.
std::shared_ptr<MailIndex> IndexManager::ifOpen(std::string_view address) {
  std::lock_guard lk(mu_);
  auto it = table_.find(address);
  return it == table_.end() ? nullptr : it->second.idx;
}

std::vector<std::string> IndexManager::openAddresses() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, e] : table_) out.push_back(k);
  return out;
}

std::size_t IndexManager::openCount() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace wm::webmail::index
