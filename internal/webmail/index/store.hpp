#pragma once
// One mailbox's full-text index on disk, and the table of open indexes.
//
// The search engine (Xapian) is private to this library: nothing else
// includes its headers. Every call here blocks (disk, engine) and must run on
// the worker pool; each index has one lock, held only inside these calls and
// never across co_await. One open engine handle per index is both its only
// writer and its reader.
//
// One document per message, identified by (folder, UID). Its fields:
//   mailbox, folder, messageId, labels  whole-value terms (exact match)
//   from, to, cc, subject               words, also in the composite field
//   body                                words of the composite field
//   seen, flagged, answered, hasAttachment  true/false terms
//   date (sortable value), uid (value)
// and stored data: the summary (threadMsg) results are rebuilt from, the body
// text, the Cc list and the answered flag, so a document can be rebuilt
// without the IMAP server. Terms longer than the engine allows are stored as
// their prefix plus a SHA-256; the query side uses the same function.
//
// Files: the index lives in <per-mailbox directory>/index, reached from open
// directory descriptors without following links; the engine is handed the
// directory through /proc/self/fd, so a link planted in the path cannot send
// it elsewhere. Links found inside the index directory are removed before
// the engine opens it. Files are given to the mailbox owner (links get their
// own owner changed, never their target's).

#include "internal/base/error.hpp"
#include "internal/webmail/index/query.hpp"
#include "internal/webmail/read/summary.hpp"
#include "platform/safedir/safedir.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail::index {

// The message as indexed.
struct indexDoc {
  std::string folder;
  std::uint32_t uid = 0;
  messageHeader hdr;
  std::string body;       // plain text, at most 24000 code points
  std::vector<addr> cc;   // Cc addresses (the summary has none)
  bool answered = false;  // \Answered
};

// A folder as last synchronised.
struct folderMeta {
  std::uint32_t uidValidity = 0;
  std::uint32_t uidNext = 0;  // 0: not known
  std::string role;           // "sent", "inbox", ... as listed; "" when none
  std::uint64_t modSeq = 0;   // HIGHESTMODSEQ the flags were read at; 0: not known
  bool operator==(const folderMeta&) const = default;
};

// "folder" NUL "uid": the identifier of a message's document.
std::string docID(std::string_view folder, std::uint32_t uid);

// The term of a whole-value field as stored and queried: prefix + value, or
// prefix + "#" + SHA-256 hex of the value when that would be too long.
std::string keywordTerm(std::string_view field, std::string_view value);

// "Name Addr " for each address, joined.
std::string addrText(const std::vector<addr>& list);

struct searchResult {
  std::vector<threadMsg> messages;
  std::size_t total = 0;  // every hit, also those whose summary did not decode
};

class MailIndex {
 public:
  struct Owner {
    int uid = 0, gid = 0;  // 0: leave ownership alone
  };

  // Opens or creates the index in `parent`/index (parent: the per-mailbox
  // directory) and reads its sync.json.
  static Result<std::shared_ptr<MailIndex>> open(std::string address, const safedir::Dir& parent,
                                                 Owner owner);
  ~MailIndex();
  MailIndex(const MailIndex&) = delete;
  MailIndex& operator=(const MailIndex&) = delete;

  const std::string& address() const { return addr_; }

  // ---- state (building, ready) ---------------------------------------------
  struct State {
    bool building = false;
    bool ready = false;
  };
  State state() const;
  // Sets building when it is not set; false when a backfill already runs.
  bool startBuilding();
  // Ends a backfill: building false; ready when the index holds documents.
  void endBuilding();
  // Outside a backfill: ready when the index holds documents (an empty
  // mailbox's index becomes ready with its first indexed message).
  void refreshReady();
  // Marks a started backfill's reset and building in one step: false when a
  // backfill already runs (nothing changed), else the index is emptied.
  Result<bool> resetForRebuild();

  // ---- writes ------------------------------------------------------------
  // Indexes the documents in one commit. A document the engine refuses is
  // retried alone, then skipped and logged; the count of skipped documents.
  Result<std::size_t> addDocs(const std::vector<indexDoc>& docs);
  // Deletes the documents of these UIDs of the folder in one commit.
  Result<void> removeDocs(std::string_view folder, const std::vector<std::uint32_t>& uids);
  void removeDoc(std::string_view folder, std::uint32_t uid);
  // Deletes every document of the folder.
  Result<void> purgeFolder(std::string_view folder);
  // Moves every document of `from` (and its subfolders, delimiter `delim`)
  // to the new path, keeping UIDs.
  Result<void> renameFolder(std::string_view from, std::string_view to, char delim);
  // Rebuilds an existing document with the edited summary; nothing when the
  // document is not indexed.
  void updateDoc(std::string_view folder, std::uint32_t uid,
                 const std::function<void(indexDoc&)>& edit);
  // The server's flags of these messages of the folder: documents whose
  // \Seen, \Flagged, \Answered or labels ("Lbl" keywords) differ are
  // rewritten in one commit; messages not indexed are skipped. The number of
  // documents rewritten.
  struct flagState {
    std::uint32_t uid = 0;
    std::vector<std::string> flags;
  };
  std::size_t applyFlags(std::string_view folder, const std::vector<flagState>& states);
  // Replaces the stored summaries of the documents that exist (bodies kept);
  // never creates one. A summary listed again unchanged since its document
  // was last reconciled (and not written otherwise since) is skipped without
  // reading the document. The number of documents read.
  std::size_t patchHeaders(std::string_view folder, const std::vector<messageHeader>& headers);
  // Empties the index (sync.json too): not ready afterwards.
  Result<void> reset();

  // ---- reads -------------------------------------------------------------
  std::size_t docCount() const;
  // The number of documents of the folder.
  std::size_t folderCount(std::string_view folder) const;
  // The UIDs indexed for the folder (every posting, no cap).
  std::set<std::uint32_t> folderUIDs(std::string_view folder) const;
  // Every folder path that has documents.
  std::vector<std::string> folders() const;
  // The stored document of (folder, uid), if any.
  std::optional<indexDoc> document(std::string_view folder, std::uint32_t uid) const;
  // A page of hits, newest first (byDate) or by BM25 score.
  Result<searchResult> search(const QNode& q, bool byDate, std::int64_t page,
                              std::int64_t size) const;
  // The summaries of the `limit` newest hits, newest first (no page cap:
  // follow-ups and analytics read up to 20,000 at once).
  Result<std::vector<threadMsg>> newest(const QNode& q, std::size_t limit) const;
  // The paths of the synchronised folders listed with this role ("sent",
  // "archive", ...), from sync.json.
  std::vector<std::string> foldersWithRole(std::string_view role) const;
  // Whether any synchronised folder has its role recorded (an index written
  // before roles were kept has none until its next synchronisation).
  bool knowsRoles() const;

  // ---- sync.json ---------------------------------------------------------
  std::map<std::string, folderMeta> meta() const;
  void setMeta(const std::string& folder, folderMeta m);  // writes sync.json
  void dropMeta(const std::string& folder);                // writes sync.json

  // Gives the index files to the owner (no-op for uid 0).
  void chownAll() const;

  struct Impl;

 private:
  MailIndex() = default;
  std::string addr_;
  std::unique_ptr<Impl> impl_;
};

// The table of open indexes, one per mailbox address. At most `capacity`
// stay open (each holds a few file descriptors); the least recently used one
// that nobody holds is closed when another must open, and reopens on demand.
class IndexManager {
 public:
  // Where a mailbox's per-user directory is, made on demand (safedir walk).
  using DirFn = std::function<Result<std::pair<safedir::Dir, MailIndex::Owner>>(std::string_view)>;
  explicit IndexManager(DirFn dir, std::size_t capacity = 256);

  // The index of the mailbox, opened when needed (blocking: call on a
  // worker). *opened tells whether this call opened it.
  Result<std::shared_ptr<MailIndex>> get(std::string_view address, bool* opened = nullptr);
  // The index if it is open, else null.
  std::shared_ptr<MailIndex> ifOpen(std::string_view address);
  std::size_t openCount() const;
  std::vector<std::string> openAddresses() const;

 private:
  DirFn dir_;
  std::size_t cap_;
  mutable std::mutex mu_;
  std::list<std::string> lru_;  // front: most recently used
  struct Entry {
    std::shared_ptr<MailIndex> idx;
    std::list<std::string>::iterator pos;
  };
  std::map<std::string, Entry, std::less<>> table_;
};

}  // namespace wm::webmail::index
