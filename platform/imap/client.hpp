#pragma once
// IMAP client connection on Asio coroutines.
//
// One Connection is used by one coroutine at a time (callers serialise with
// wm::AsyncMutex); a second command started while one runs fails with
// "connection is busy" instead of interleaving on the wire. The one exception
// is IDLE: while idle() runs, its owner may call stopIdle() from another
// coroutine on the same executor.
//
// Every command is a coroutine returning Result<T>. A refused command gives
// errc::no / errc::bad (errc::auth_failed for logins) with the server's own
// response text, response code included ("[TRYCREATE] Mailbox doesn't
// exist: X"). Login commands are never echoed into errors or logs.
//
// The connection has ended (ended() is true, and every later command fails
// with the reason it ended) after EOF, a read or write error, a BYE, a
// protocol error in the server's output, a step that ran out of time
// (errc::timeout, see Deadlines), close() or logout(). It never recovers; the
// owner replaces it.
//
// Selected-mailbox state is kept up to date from every response that passes,
// solicited or not: EXISTS, EXPUNGE, UIDVALIDITY, UIDNEXT. So an owner who
// finds the right mailbox still selected can use noop() (ensureSelected) to
// pick up changes instead of a costly re-SELECT. The mailbox stays selected
// until this client selects another one: a server that deletes or renames it
// under the session, or changes its UIDVALIDITY, ends the connection (BYE), so
// a live connection's record of what it has selected is always right.
//
// Pipelining: uidFetchIn() sends the NOOP (or the SELECT) and the UID FETCH
// together in one write and reads both answers: one round trip. A server may
// answer the FETCH as the mailbox was before the NOOP (Dovecot does), so
// messages missing from that answer are asked for once more on their own.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "platform/imap/decode.hpp"
#include "platform/imap/errors.hpp"
#include "platform/imap/parser.hpp"
#include "platform/imap/search.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::imap {

// Time limits of the steps of a connection. A step that runs out of time
// ends the connection: its socket is closed at once (so nothing waits on it
// any longer and it is never reused in an unknown state) and the step fails
// with errc::timeout. A zero limit means none.
struct Deadlines {
  // Resolving the host, the TCP connect and the greeting (with the
  // CAPABILITY asked for when the greeting carries none).
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // STARTTLS with its TLS handshake; LOGIN and AUTHENTICATE. Each of these
  // includes the CAPABILITY that may follow it. Longer than a plain command
  // needs: servers delay their answer to a failed login on purpose, by a
  // few seconds and by more after repeated failures.
  std::chrono::milliseconds login = std::chrono::seconds(30);
  // Any other command, from its first byte sent to its tagged completion;
  // for IDLE, the exchange up to the server's "+" and the one from DONE to
  // the completion (the time spent idling is not limited).
  std::chrono::milliseconds command = std::chrono::seconds(60);
  // Added to a command's limit per MiB of literal data in either direction:
  // the message an APPEND sends (known before it starts) and the literals
  // the server announces in its answers, such as a FETCHed body (added the
  // moment its {size} arrives). 10 s per MiB lets a link as slow as about
  // 100 KiB/s finish, so a 25 MiB message gets 60 s + 250 s, while a
  // server that stops sending is still noticed.
  std::chrono::milliseconds perMiB = std::chrono::seconds(10);
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 143;
  bool startTls = true;             // upgrade before login; any certificate is accepted
  std::string tlsServerName;        // SNI; none when empty
  Limits limits;                    // response parser limits
  Deadlines deadlines;
  // IDLE is ended and issued again after this long, below servers' 30-minute
  // inactivity limit.
  std::chrono::milliseconds idleRenewal = std::chrono::minutes(28);
};

struct SelectedMailbox {
  std::string name;  // UTF-8, as given to select()
  bool readWrite = false;
  std::uint32_t uidValidity = 0;
  std::uint32_t exists = 0;
  // Unknown (nullopt) once new messages arrived after the SELECT.
  std::optional<std::uint32_t> uidNext;
  std::vector<std::string> flags;
  std::vector<std::string> permanentFlags;
};

// Callbacks for data the server sends on its own (during IDLE, or alongside
// any command's responses). They run on the connection's reader and must not
// start commands on this connection.
struct UnsolicitedHandler {
  std::function<void(std::uint32_t exists)> onExists;
  std::function<void(std::uint32_t seq)> onExpunge;
  std::function<void(const StatusData&)> onStatus;
  std::function<void(const FetchedMessage&)> onFetch;  // flag changes
};

// One body section to fetch, always with BODY.PEEK (never sets \Seen).
struct FetchSection {
  std::string section;              // "", "1", "1.2", "HEADER", "TEXT", "1.MIME", "HEADER.FIELDS"
  std::vector<std::string> fields;  // header names for HEADER.FIELDS / HEADER.FIELDS.NOT
  std::optional<std::uint32_t> offset;  // partial fetch: <offset.length>
  std::uint32_t length = 0;

  static FetchSection whole() { return {}; }
  static FetchSection part(std::string number) { return {std::move(number), {}, std::nullopt, 0}; }
  static FetchSection partial(std::string number, std::uint32_t off, std::uint32_t len) {
    return {std::move(number), {}, off, len};
  }
  static FetchSection headerFields(std::vector<std::string> names) {
    return {"HEADER.FIELDS", std::move(names), std::nullopt, 0};
  }
};

struct FetchItems {
  bool uid = true;
  bool flags = false;
  bool envelope = false;
  bool internalDate = false;
  bool bodyStructure = false;  // extensible form (BODYSTRUCTURE)
  bool size = false;           // RFC822.SIZE
  std::vector<FetchSection> sections;
};

enum class StoreMode { add, remove, replace };

// What an operation needs of the selected mailbox: reading works in a
// mailbox selected either way, changing needs it selected read-write.
enum class Access { read, write };

// A mailbox made current (ensureSelected) and a UID FETCH in it.
struct FolderFetch {
  SelectedMailbox selected;  // the state after the NOOP or SELECT and the FETCH
  std::vector<FetchedMessage> messages;
};

class Connection {
 public:
  // Connects, reads the greeting and the capabilities, and upgrades with
  // STARTTLS when asked (failing when the server does not offer it). Running
  // out of Deadlines::connect or (for STARTTLS) Deadlines::login gives
  // errc::timeout.
  static awaitable<Result<std::unique_ptr<Connection>>> connect(asio::any_io_executor ex, ConnectOptions opts);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- state ----
  bool ended() const;
  // Why the connection ended (errc::disconnected, timeout, protocol, ...).
  const Error& endReason() const;
  const Capabilities& capabilities() const;
  bool tls() const;
  const std::optional<SelectedMailbox>& selected() const;
  // A number no other connection of this process carries, so that callers
  // can keep per-connection data of their own (a folder's UID list) without
  // mistaking a later connection at the same address for this one.
  std::uint64_t serial() const;
  // SELECT and EXAMINE commands sent on this connection so far (tests and
  // benchmarks count them).
  std::uint64_t selectsSent() const;
  void setUnsolicitedHandler(UnsolicitedHandler h);
  // Closes the socket at once; the connection has ended.
  void close();
  // True when, with no command running, the server has sent something the
  // client has not read yet, or has closed its side: usually a BYE before it
  // drops an idle connection. Nothing is read; a NOOP processes it, after
  // which ended() tells whether the connection is still usable.
  bool inputPending() const;

  // ---- session ----
  awaitable<Result<void>> login(std::string_view user, std::string_view password);
  // SASL PLAIN; an empty authzid acts as authcid. Sent as an initial
  // response when the server offers SASL-IR.
  awaitable<Result<void>> authenticatePlain(std::string_view authzid, std::string_view authcid,
                                            std::string_view password);
  awaitable<Result<Capabilities>> capability();
  awaitable<Result<void>> noop();
  // LOGOUT, then close. The connection has ended afterwards in every case.
  awaitable<Result<void>> logout();

  // ---- mailboxes ----
  // LIST "" "*" RETURN (STATUS (MESSAGES UNSEEN)) when LIST-STATUS is
  // offered, plain LIST "" "*" otherwise (entries then carry no status).
  awaitable<Result<std::vector<ListEntry>>> list();
  awaitable<Result<void>> create(std::string_view name);
  awaitable<Result<void>> rename(std::string_view from, std::string_view to);
  awaitable<Result<void>> deleteMailbox(std::string_view name);
  awaitable<Result<StatusData>> status(std::string_view name);
  // The same with HIGHESTMODSEQ as well when the server offers CONDSTORE
  // (otherwise exactly status(name): highestModSeq stays empty).
  awaitable<Result<StatusData>> statusModSeq(std::string_view name);

  // SELECT (or EXAMINE when readOnly). A failed SELECT leaves no mailbox selected.
  awaitable<Result<SelectedMailbox>> select(std::string_view name, bool readOnly = false);
  // Makes `name` the current selected mailbox: a NOOP when it is selected
  // already in a mode that serves `access` (any mode for reading, read-write
  // for changes), which brings EXISTS, EXPUNGE, UIDNEXT and flag changes up
  // to date; else SELECT (read-write, so that later changes need no second
  // SELECT).
  awaitable<Result<SelectedMailbox>> ensureSelected(std::string_view name, Access access = Access::write);
  // ensureSelected(name, access) and a UID FETCH in it, pipelined: both
  // commands go out in one write. When the NOOP or SELECT fails, its error
  // is returned (the FETCH sent behind it fails too and is not looked at).
  // Empty `uids` sends the NOOP or SELECT alone.
  awaitable<Result<FolderFetch>> uidFetchIn(std::string_view name, const std::vector<std::uint32_t>& uids,
                                            const FetchItems& items, Access access = Access::read);

  // ---- messages of the selected mailbox ----
  // UID SEARCH, with CHARSET UTF-8 when a value is not ASCII.
  awaitable<Result<std::vector<std::uint32_t>>> uidSearch(const SearchKey& key);
  // UID FETCH; the messages in the order the server sent them. Empty input
  // sends nothing.
  awaitable<Result<std::vector<FetchedMessage>>> uidFetch(const std::vector<std::uint32_t>& uids,
                                                          const FetchItems& items);
  // UID FETCH 1:* <items> (CHANGEDSINCE modSeq) in the selected mailbox
  // (CONDSTORE): every message whose metadata changed after modSeq, each
  // with its MODSEQ.
  awaitable<Result<std::vector<FetchedMessage>>> uidFetchChangedSince(std::uint64_t modSeq,
                                                                      const FetchItems& items);
  // UID STORE [+-]FLAGS[.SILENT]; the FETCH replies (none when silent).
  awaitable<Result<std::vector<FetchedMessage>>> uidStore(const std::vector<std::uint32_t>& uids,
                                                          StoreMode mode,
                                                          const std::vector<std::string>& flags,
                                                          bool silent = false);
  awaitable<Result<std::optional<CopyUid>>> uidCopy(const std::vector<std::uint32_t>& uids,
                                                    std::string_view dest);
  // UID MOVE when offered; else UID COPY, UID STORE +FLAGS.SILENT (\Deleted)
  // and UID EXPUNGE (UIDPLUS) or EXPUNGE.
  awaitable<Result<std::optional<CopyUid>>> uidMove(const std::vector<std::uint32_t>& uids,
                                                    std::string_view dest);
  awaitable<Result<void>> expunge();
  awaitable<Result<void>> uidExpunge(const std::vector<std::uint32_t>& uids);
  // APPEND; uid and uidValidity are 0 when the server sends no APPENDUID.
  awaitable<Result<AppendUid>> append(std::string_view mailbox, std::string_view message,
                                      const std::vector<std::string>& flags);

  // ---- IDLE ----
  // Idles until stopIdle(), until the server ends the IDLE itself (success),
  // or until the connection ends (error). Re-issues IDLE after
  // ConnectOptions::idleRenewal. Unsolicited data goes to the handler.
  awaitable<Result<void>> idle();
  // Ends a running idle() with DONE; call on the connection's executor.
  // Before idle() started it makes the next idle() return at once.
  void stopIdle();

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> s);
  awaitable<Result<StatusData>> statusItems(std::string_view name, bool modSeq);
  std::unique_ptr<State> s_;
  std::uint64_t serial_ = 0;
};

}  // namespace wm::imap
