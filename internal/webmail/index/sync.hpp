#pragma once
// Keeping each mailbox's index in step with its IMAP folders.
//
// The Indexer owns the table of open indexes and every synchronisation.
// A synchronisation runs on a master connection of its own (never the
// user's session connection) and, per folder, compares the server with the
// index: UIDVALIDITY changed -> the folder's documents are dropped and it is
// indexed anew; UIDs above the stored UIDNEXT -> fetched and indexed; message
// count differing from the indexed count -> a full comparison of UID sets.
// Folders no longer listed are dropped. One synchronisation runs per index
// at a time; a request during one runs once more after it.
//
// The first one (the backfill) runs when an index is opened empty and after
// a rebuild; later ones (catch-ups) when mail events say the mailbox changed,
// when a listed page holds UIDs above the stored UIDNEXT, and before a
// search (at most once per interval per index; the search waits a moment,
// then answers from what is indexed). A backfill that cannot log in or list
// leaves the index empty, which is never "ready", and retries with back-off.
//
// Engine work (building documents, writing and reading the index) runs on
// the worker pool.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/base/workers.hpp"
#include "internal/webmail/core/events.hpp"
#include "internal/webmail/index/store.hpp"
#include "internal/webmail/read/summary.hpp"
#include "platform/imap/client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wm::webmail {
struct Server;
}

namespace wm::webmail::index {

// Messages fetched and indexed per round trip.
inline constexpr std::size_t kIndexChunk = 200;
// Bytes fetched of each candidate text part; code points of body kept.
inline constexpr std::uint32_t kIndexPartBytes = 24000;
inline constexpr std::size_t kIndexBodyChars = 24000;

// What a fetch for indexing asks of each message.
imap::FetchItems indexItems();
// The indexed text of a part: transfer decoding, charset conversion; for
// HTML, script and style elements with their content and every tag removed
// (any letter case) and character references decoded; white space runs
// collapsed; at most kIndexBodyChars code points.
std::string bodyText(std::string_view raw, std::string_view encoding, std::string_view charset,
                     bool html);
// One fetched message as an index document.
indexDoc indexDocFromMsg(const imap::FetchedMessage& m, std::string_view folder);

class Indexer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::size_t openLimit = 256;  // indexes kept open at once
    // A search starts a catch-up at most this often per index ...
    std::chrono::milliseconds searchSyncEvery{5000};
    // ... and waits at most this long for it.
    std::chrono::milliseconds searchWait{300};
    // First retry of a backfill that could not log in or list; doubles up
    // to retryMax.
    std::chrono::milliseconds retryFirst{30000};
    std::chrono::milliseconds retryMax{3600000};
    // The current time in Unix seconds (date operators of queries).
    std::function<std::int64_t()> unixNow;
  };

  Indexer(Server& s, Options opt, Clock clock);
  explicit Indexer(Server& s);
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Follows the mail events on ex (call once, before serving).
  void start(asio::any_io_executor ex);

  // The mailbox's index, opened when needed; one opened empty starts its
  // backfill in the background.
  awaitable<Result<std::shared_ptr<MailIndex>>> index(std::string mailbox);
  // The index when it is open, else null (never opens).
  std::shared_ptr<MailIndex> ifOpen(std::string_view mailbox);

  // Empties the index and starts its backfill; nothing when one runs.
  awaitable<Result<void>> rebuild(std::string mailbox);

  // Asks for a catch-up of the mailbox in the background.
  void requestSync(const std::string& mailbox);
  // Before a search: a catch-up when the last one a search started is older
  // than searchSyncEvery, waited for at most searchWait.
  awaitable<void> syncForSearch(std::string mailbox);
  // The same catch-up (same interval) without waiting for it.
  void nudge(const std::string& mailbox);
  // Waits until the mailbox has no synchronisation running or asked for
  // (tests and benchmarks).
  awaitable<void> settled(std::string mailbox);

  // A listed page: summaries of indexed messages are refreshed, and UIDs
  // above the stored UIDNEXT ask for a catch-up. Never waits.
  void pageListed(const std::string& mailbox, const std::string& folder,
                  std::vector<messageHeader> page);

  // A flag or label changed through the service: the indexed message (if
  // any) follows at once.
  awaitable<void> flagChanged(std::string mailbox, std::string folder, std::uint32_t uid,
                              std::string flag, bool added);

  // Synchronisations of the mailbox that have ended since start.
  std::size_t syncsRun(const std::string& mailbox);

  // The engine work runs here.
  WorkerPool& workers();
  std::int64_t unixNow() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wm::webmail::index
