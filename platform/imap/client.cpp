/*
 * Runs an IMAP client session over one TCP connection, upgraded to TLS by STARTTLS when asked.
 * Connection is a thin front over a State that owns the socket, the read buffer and parser, the
 * server's capabilities and the selected mailbox. A public method builds a command, and run(),
 * guarded() and bounded() send it while a watchdog timer races it. readResponse() returns
 * responses one at a time: untagged ones go through dispatch(), which updates state, then feeds
 * the caller's sink, then the unsolicited handler, and the tagged completion ends the step.
 * connect() must succeed before any other call, and the busy flag allows only one step at a time.
 */
#include "platform/imap/client.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/imap/command.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>

namespace wm::imap {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;

// The starting size of the read buffer, also the largest two-piece command write() joins into one
// buffer, and the margin added to maxResponseBytes when the buffer grows.
constexpr std::size_t kInitialBuffer = 64 * 1024;
// The least free space readResponse() makes before each read, unless the literal being read needs
// more.
constexpr std::size_t kMinRead = 16 * 1024;
// Once every buffered byte is parsed, a buffer larger than this is replaced by a fresh
// kInitialBuffer one, so one large literal does not keep its memory for the rest of the session.
constexpr std::size_t kShrinkAbove = 1024 * 1024;

using Clock = std::chrono::steady_clock;
// The due time of an unbounded step; the deadline timer set to it does not ring in practice.
constexpr Clock::time_point kNever = Clock::time_point::max();

// Texts of the errc::timeout errors, one per kind of step.
constexpr const char* kConnectTimedOut = "connecting to the IMAP server timed out";
// Each bounded step passes one of these to arm(), and the watchdog copies it into the
// errc::timeout error.
constexpr const char* kStartTlsTimedOut = "IMAP STARTTLS timed out";
constexpr const char* kLoginTimedOut = "IMAP login timed out";
constexpr const char* kCommandTimedOut = "IMAP command timed out";
constexpr const char* kIdleTimedOut = "IMAP IDLE timed out";

// The time Deadlines::perMiB grants for `bytes`, rounded up to the next
// millisecond and capped (at about 11 days) so that adding it to a clock
// reading cannot overflow.
std::chrono::milliseconds allowance(std::chrono::milliseconds perMiB, std::uint64_t bytes) {
  // A zero or negative rate, or no bytes, grants nothing.
  if (perMiB.count() <= 0 || bytes == 0) return std::chrono::milliseconds(0);
  // Example: perMiB 2000 ms and 3 MiB plus one byte give 6000.0019 ms, which ceil turns into 6001
  // ms.
  const double ms = static_cast<double>(perMiB.count()) * static_cast<double>(bytes) / (1024.0 * 1024.0);
  // 1e9 ms is about 11.6 days.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(ms, 1e9))));
}

// An owned copy of a tagged completion; a Response points into buf, which the next read
// overwrites, so the strings are copied out.
struct Tagged {
  Status status = Status::none;
  std::string code;
  std::string codeArgs;
  std::string respText;
};

using Sink = std::function<bool(const Response&)>;

// OK is success. Any other status becomes an error carrying the server's text: with the default
// `refused`, BAD maps to errc::bad and anything else to errc::no. With another `refused`
// (errc::auth_failed for login), every non-OK maps to it.
Result<void> check(const Tagged& t, errc refused = errc::no) {
  if (t.status == Status::ok) return {};
  return makeError(t.status == Status::bad && refused == errc::no ? errc::bad : refused, t.respText);
}

// Returned when a second step is attempted while one is still running on the connection.
Error busyError() { return makeError(errc::invalid_argument, "connection is busy"); }

// Accepts only ASCII digits, letters and dots; an empty section passes and gives BODY.PEEK[].
bool validSection(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Everything that changes during a session. Connection owns it through a unique_ptr, and each
// coroutine below works on it by reference, so it must stay alive until they finish.
struct Connection::State {
  State(asio::any_io_executor e, ConnectOptions o)
      : ex(e),
        opts(std::move(o)),
        sslCtx(ssl::context::tls_client),
        stream(tcp::socket(e), sslCtx),
        buf(kInitialBuffer),
        parser(opts.limits),
        idleTimer(e),
        deadline(e, kNever) {
    sslCtx.set_verify_mode(ssl::verify_none);
  }

  asio::any_io_executor ex;
  ConnectOptions opts;
  ssl::context sslCtx;
  ssl::stream<tcp::socket> stream;
  // False until the STARTTLS handshake succeeds; readSome() and write() use the TLS stream or the
  // bare socket according to it.
  bool tls = false;
  // Received bytes. The invariant is 0 <= rpos <= wpos <= buf.size(); [rpos, wpos) is what the
  // parser has not consumed yet.
  std::vector<char> buf;
  std::size_t rpos = 0;  // start of unparsed bytes
  std::size_t wpos = 0;  // end of received bytes
  ResponseParser parser;
  Capabilities caps;
  // `selecting` holds the mailbox a SELECT or EXAMINE is filling in while it runs, and `selected`
  // the last one that completed with OK. beginSelect() clears `selected` and finishSelect() clears
  // `selecting`.
  std::optional<SelectedMailbox> selected;
  std::optional<SelectedMailbox> selecting;
  UnsolicitedHandler handler;
  // Set once by fail(); endReason keeps the first error, and later fail() calls only close the
  // socket again.
  bool ended = false;
  bool byeSeen = false;
  Error endReason;
  // Set by BusyGuard for the length of one step; guarded(), select(), uidFetchIn() and idle()
  // refuse to start while it is set.
  bool busy = false;
  // Tags are "A" plus this counter after increment, so the first command is tagged A1.
  unsigned tagCounter = 0;
  // Counts SELECT and EXAMINE commands begun, pipelined ones included; selectsSent() reports it.
  std::uint64_t selects = 0;
  // The last COPYUID code seen. uidCopy() and uidMove() reset it before the command and return it
  // afterwards, so an old value is never returned.
  std::optional<CopyUid> lastCopyUid;
  // The IDLE writer sleeps on this for idleRenewal; the reader's exit or stopIdle() cancels it.
  asio::steady_timer idleTimer;
  // `idling` is true from the server's "+" until the IDLE completion. `stopRequested` is set by
  // stopIdle() and consumed by idle(). `doneSent` tells idle() whether this round ended with our
  // DONE or on the server's own initiative.
  bool idling = false;
  bool stopRequested = false;
  bool doneSent = false;

  // The running step's time limit. `due` is when it runs out before the
  // allowance for literals the server announced since the step began
  // (parser.literalBytesAnnounced() beyond `literalMark`); kNever when no
  // step is bounded. The watchdog sleeps on `deadline` and, when it rings,
  // adds that allowance before it gives up on the connection.
  asio::steady_timer deadline;
  Clock::time_point due = kNever;
  std::uint64_t literalMark = 0;
  // The text of the errc::timeout error if the current step runs out.
  const char* deadlineText = kCommandTimedOut;

  // Clears `busy` on every way out of a step, including the early returns of the WM_CO_TRY macros.
  struct BusyGuard {
    State& s;
    explicit BusyGuard(State& st) : s(st) { s.busy = true; }
    ~BusyGuard() { s.busy = false; }
  };

  // Closing the socket makes any pending read or write complete with an error, which is how the
  // watchdog and close() stop a running step. Errors from the close are ignored, and a repeat call
  // keeps the first reason.
  void fail(Error e) {
    if (!ended) {
      ended = true;
      endReason = std::move(e);
    }
    boost::system::error_code ec;
    stream.next_layer().close(ec);
  }

  // LITERAL+ is preferred over LITERAL-; without either, literals synchronise, and the builder
  // records syncPoints where the client must wait for "+".
  CommandBuilder builder() const {
    if (caps.has("LITERAL+")) return CommandBuilder(LiteralMode::plus);
    if (caps.has("LITERAL-")) return CommandBuilder(LiteralMode::minus);
    return CommandBuilder(LiteralMode::sync);
  }

  std::string nextTag() { return "A" + std::to_string(++tagCounter); }

  // Responses during a SELECT fill the mailbox being selected, not the old one.
  SelectedMailbox* target() {
    if (selecting) return &*selecting;
    if (selected) return &*selected;
    return nullptr;
  }

  // Plain reads until the handshake, TLS reads afterwards.
  awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    if (tls) co_return co_await stream.async_read_some(b, nothrow);
    co_return co_await stream.next_layer().async_read_some(b, nothrow);
  }

  awaitable<Result<void>> write(std::string_view a, std::string_view b = {}) {
    // On an ended connection nothing is sent and the first error is returned.
    if (ended) co_return endReason;
    // A short command goes out as one piece (one TLS record, one segment).
    std::string joined;
    // Example: tag "A7 " and a 20-byte command go out as one 23-byte buffer, while a 1 MiB APPEND
    // over kInitialBuffer stays as two buffers, so a large body is not copied.
    if (!b.empty() && a.size() + b.size() <= kInitialBuffer) {
      joined.reserve(a.size() + b.size());
      joined.append(a).append(b);
      a = joined;
      b = {};
    }
    // An empty `b` gives an empty second buffer, which async_write skips.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
    auto [ec, n] = tls ? co_await asio::async_write(stream, bufs, nothrow)
                       : co_await asio::async_write(stream.next_layer(), bufs, nothrow);
    // Any write error ends the connection, since the server may have received part of a command.
    if (ec) {
      fail(makeError(errc::disconnected, "connection error: " + ec.message()));
      co_return endReason;
    }
    co_return Result<void>{};
  }

  // Reads until one whole response is parsed. The response points into buf
  // and stays valid until the next call.
  awaitable<Result<void>> readResponse(Response& out) {
    // With nothing left unparsed, the next response starts at offset zero and needs no memmove.
    if (rpos == wpos) {
      rpos = wpos = 0;
      if (buf.size() > kShrinkAbove) {
        std::vector<char>(kInitialBuffer).swap(buf);
      }
    }
    for (;;) {
      if (wpos > rpos) {
        std::size_t used = 0;
        // Any result other than done or error means the bytes end mid-response; more are read, and
        // the whole unparsed range from rpos is passed again.
        auto r = parser.parse(std::span<char>(buf.data() + rpos, wpos - rpos), out, used);
        if (r == ResponseParser::Result::done) {
          rpos += used;
          co_return Result<void>{};
        }
        if (r == ResponseParser::Result::error) {
          fail(parser.error());
          co_return endReason;
        }
      }
      // A connection ended by the watchdog or close() must not read again.
      if (ended) co_return endReason;
      // Example: with 200 KiB of an announced literal still missing, 200 KiB of free space is
      // made, so the literal arrives without the buffer growing again and again.
      const std::size_t want = std::max(parser.literalBytesMissing(), kMinRead);
      if (buf.size() - wpos < want) {
        // Compacting first reuses the room of consumed bytes before any growth.
        if (rpos > 0) {
          std::memmove(buf.data(), buf.data() + rpos, wpos - rpos);
          wpos -= rpos;
          rpos = 0;
        }
        if (buf.size() - wpos < want) {
          // Example: a 64 KiB buffer with wpos 60 KiB and want 16 KiB grows to max(128, 76) = 128
          // KiB. The cap bounds one response at maxResponseBytes plus the kInitialBuffer margin.
          std::size_t size = std::max(buf.size() * 2, wpos + want);
          size = std::min(size, opts.limits.maxResponseBytes + kInitialBuffer);
          // At the cap with no room left, the response cannot fit and the connection ends; a size
          // above wpos but short of wpos + want still allows a smaller read.
          if (size <= wpos) {
            fail(makeError(errc::too_large, "response too large"));
            co_return endReason;
          }
          buf.resize(size);
        }
      }
      auto [ec, n] = co_await readSome(asio::buffer(buf.data() + wpos, buf.size() - wpos));
      if (ec) {
        // When the socket was closed by fail(), its reason (a timeout, say) is reported instead of
        // the read error it caused.
        if (ended) co_return endReason;
        // A TLS close without close_notify is treated as an orderly close by the server.
        const bool eof = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        fail(makeError(errc::disconnected,
                       eof ? std::string("connection closed by the server") : "connection error: " + ec.message()));
        co_return endReason;
      }
      wpos += n;
    }
  }

  // State carried by any untagged response.
  void applyState(const Response& r) {
    // BYE ends the connection at once; logout() reads byeSeen to tell an expected BYE from a
    // failure.
    if (r.status == Status::bye) {
      byeSeen = true;
      fail(makeError(errc::disconnected, "server closed the connection: " + std::string(r.text)));
      return;
    }
    SelectedMailbox* t = target();
    // Untagged OK, NO, BAD and the like carry state only in their response codes and never reach a
    // sink.
    if (r.status != Status::none) {
      if (iequals(r.code, "CAPABILITY")) caps = decodeCapabilities(r.codeArgs);
      if (iequals(r.code, "COPYUID")) lastCopyUid = decodeCopyUid(r);
      if (t) {
        if (auto v = codeNumber(r, "UIDVALIDITY")) t->uidValidity = *v;
        if (auto v = codeNumber(r, "UIDNEXT")) t->uidNext = *v;
        if (iequals(r.code, "PERMANENTFLAGS")) {
          std::string_view a = r.codeArgs;
          if (!a.empty() && a.front() == '(') a.remove_prefix(1);
          if (!a.empty() && a.back() == ')') a.remove_suffix(1);
          t->permanentFlags = decodeCapabilities(a).items;
          for (auto& f : t->permanentFlags) f = canonicalAttribute(f);
        }
      }
      return;
    }
    if (r.number) {
      if (iequals(r.name, "EXISTS")) {
        if (t) {
          // Growth outside a SELECT means new messages took UIDs, so the cached UIDNEXT is stale
          // and is dropped. During a SELECT the count is initial state, and the UIDNEXT code may
          // follow.
          if (*r.number > t->exists && !selecting) t->uidNext.reset();
          t->exists = *r.number;
        }
        // The handler hears of changes only in a mailbox already selected, not of the counts a
        // SELECT reports.
        if (!selecting && handler.onExists) handler.onExists(*r.number);
      } else if (iequals(r.name, "EXPUNGE")) {
        // The count does not go below zero, even if the server reports more expunges than
        // messages.
        if (t && t->exists > 0) --t->exists;
        if (!selecting && handler.onExpunge) handler.onExpunge(*r.number);
      }
      return;
    }
    if (iequals(r.name, "CAPABILITY")) {
      caps = decodeCapabilities(r.args);
    } else if (iequals(r.name, "FLAGS") && t) {
      t->flags.clear();
      // args[0] is the parenthesised flag list; each flag is stored in canonical form, like
      // PERMANENTFLAGS above.
      for (Value f : r.args[0]) t->flags.push_back(canonicalAttribute(f.text()));
    }
  }

  // Data nobody asked for goes to the handler.
  void unsolicited(const Response& r) {
    // Responses that fail to decode are dropped.
    if (iequals(r.name, "FETCH") && handler.onFetch) {
      if (auto m = decodeFetch(r)) handler.onFetch(*m);
    } else if (iequals(r.name, "STATUS") && handler.onStatus) {
      if (auto st = decodeStatus(r)) handler.onStatus(*st);
    }
  }

  // State is applied before the sink sees the response. A sink that returns true consumes it;
  // otherwise the handler gets it.
  void dispatch(const Response& r, const Sink& sink) {
    applyState(r);
    if (r.status != Status::none) return;
    if (sink && sink(r)) return;
    unsolicited(r);
  }

  // Sends the command up to its first sync point, then one more segment after each "+". Example: a
  // 50-byte wire with syncPoints {20} goes out as tag plus bytes 0..20, then bytes 20..50 after
  // the "+". A "+" once everything is sent is a protocol error.
  awaitable<Result<Tagged>> runInner(const Command& cmd, const Sink& sink) {
    const std::string tag = nextTag() + " ";
    std::size_t next = 0;
    auto segmentEnd = [&] { return next < cmd.syncPoints.size() ? cmd.syncPoints[next] : cmd.wire.size(); };
    std::size_t sent = segmentEnd();
    WM_CO_TRY_VOID(co_await write(tag, std::string_view(cmd.wire).substr(0, sent)));
    for (;;) {
      Response r;
      WM_CO_TRY_VOID(co_await readResponse(r));
      switch (r.kind) {
        case ResponseKind::continuation:
          if (sent < cmd.wire.size()) {
            ++next;
            const std::size_t e = segmentEnd();
            WM_CO_TRY_VOID(co_await write(std::string_view(cmd.wire).substr(sent, e - sent)));
            sent = e;
            continue;
          }
          fail(makeError(errc::protocol, "unexpected continuation request"));
          co_return endReason;
        case ResponseKind::untagged:
          dispatch(r, sink);
          continue;
        case ResponseKind::tagged:
          // `tag` ends with the space that separates it from the command, so the comparison leaves
          // that space out.
          if (r.tag != std::string_view(tag).substr(0, tag.size() - 1)) {
            fail(makeError(errc::protocol, "unexpected tagged response"));
            co_return endReason;
          }
          // applyState() only sees untagged responses, so codes on the completion are applied
          // here.
          if (iequals(r.code, "CAPABILITY")) caps = decodeCapabilities(r.codeArgs);
          if (iequals(r.code, "COPYUID")) lastCopyUid = decodeCopyUid(r);
          co_return Tagged{r.status, std::string(r.code), std::string(r.codeArgs), std::string(r.respText)};
      }
    }
  }

  // Two commands without synchronising literals sent in one write; every
  // response is dispatched with `sink`. `afterFirst` sees the first
  // command's completion before anything the second one brings is read.
  awaitable<Result<std::pair<Tagged, Tagged>>> runPairInner(const Command& a, const Command& b, const Sink& sink,
                                                            const std::function<void(const Tagged&)>& afterFirst) {
    // These tags have no trailing space, unlike runInner's, so the space is appended below and the
    // comparison at r.tag uses them as they are.
    const std::string tagA = nextTag(), tagB = nextTag();
    std::string wire;
    // The 2 covers the two spaces after the tags.
    wire.reserve(tagA.size() + a.wire.size() + tagB.size() + b.wire.size() + 2);
    wire.append(tagA).append(" ").append(a.wire).append(tagB).append(" ").append(b.wire);
    WM_CO_TRY_VOID(co_await write(wire));
    std::optional<Tagged> first;
    for (;;) {
      Response r;
      WM_CO_TRY_VOID(co_await readResponse(r));
      switch (r.kind) {
        case ResponseKind::continuation:
          fail(makeError(errc::protocol, "unexpected continuation request"));
          co_return endReason;
        case ResponseKind::untagged:
          dispatch(r, sink);
          continue;
        case ResponseKind::tagged: {
          // The first completion must carry tagA and the second tagB; any other order ends the
          // connection.
          if (r.tag != (first ? tagB : tagA)) {
            fail(makeError(errc::protocol, "unexpected tagged response"));
            co_return endReason;
          }
          if (iequals(r.code, "CAPABILITY")) caps = decodeCapabilities(r.codeArgs);
          if (iequals(r.code, "COPYUID")) lastCopyUid = decodeCopyUid(r);
          Tagged t{r.status, std::string(r.code), std::string(r.codeArgs), std::string(r.respText)};
          if (first) co_return std::pair<Tagged, Tagged>(std::move(*first), std::move(t));
          // The hook runs before the next response is read. uidFetchIn() uses it to finish the
          // SELECT, so the FETCH responses that follow update the new mailbox.
          if (afterFirst) afterFirst(t);
          first = std::move(t);
          continue;
        }
      }
    }
  }

  awaitable<Result<std::pair<Tagged, Tagged>>> runPair(const Command& a, const Command& b, const Sink& sink,
                                                       const std::function<void(const Tagged&)>& afterFirst) {
    // Bounded by Deadlines::command with no byte allowance, since a pair carries no literals.
    return guarded(runPairInner(a, b, sink, afterFirst), opts.deadlines.command, kCommandTimedOut);
  }

  // SELECT or EXAMINE: the state its responses fill in, then what its
  // completion says.
  void beginSelect(std::string_view name) {
    // The previous mailbox is dropped as soon as a SELECT goes out, whether or not it succeeds.
    ++selects;
    selected.reset();
    selecting = SelectedMailbox{};
    selecting->name = std::string(name);
  }

  Result<SelectedMailbox> finishSelect(const Result<Tagged>& r, bool readOnly) {
    // Requires a beginSelect() before it. `selecting` is cleared on every path, but `selected` is
    // set only on OK, so a failed SELECT leaves no mailbox selected.
    SelectedMailbox sel = std::move(*selecting);
    selecting.reset();
    if (!r) return r.error();
    WM_TRY_VOID(check(*r));
    // Example: SELECT with no code gives read-write; EXAMINE with no code gives read-only; SELECT
    // answered with READ-ONLY gives read-only; READ-WRITE always wins.
    sel.readWrite = iequals(r->code, "READ-WRITE") || (!readOnly && !iequals(r->code, "READ-ONLY"));
    selected = sel;
    return sel;
  }

  // True when `name` is selected in a mode that serves `access`.
  bool current(std::string_view name, Access access) const {
    // Read access is served by either mode; write access needs a read-write selection.
    return !ended && selected && selected->name == name && (access == Access::read || selected->readWrite);
  }

  // ---- deadlines ----

  // Starts the time limit of a step: `limit` from now plus the allowance
  // for the `sent` bytes; a zero limit bounds nothing.
  void arm(std::chrono::milliseconds limit, const char* text, std::uint64_t sent = 0) {
    // Only literals the server announces from now on extend this step's limit.
    deadlineText = text;
    literalMark = parser.literalBytesAnnounced();
    // Example: limit 30 s, perMiB 1000 ms and 2 MiB sent give a due time 32 s from now.
    due = limit.count() > 0 ? Clock::now() + limit + allowance(opts.deadlines.perMiB, sent) : kNever;
    deadline.expires_at(due);  // wakes the watchdog, which then waits for the new time
  }

  void disarm() {
    due = kNever;
    deadline.expires_at(kNever);
  }

  // When the running step must have finished, with the literals announced so far.
  Clock::time_point dueNow() const {
    // Example: with due at T, perMiB 1000 ms and a 5 MiB literal announced since arm(), the step
    // may run until T + 5 s.
    if (due == kNever) return kNever;
    return due + allowance(opts.deadlines.perMiB, parser.literalBytesAnnounced() - literalMark);
  }

  // Runs beside a step (as the other side of `||`) until the step's time
  // is up, then ends the connection with errc::timeout. Closing the socket
  // completes whatever the step waits for, so the step returns at once
  // (with the timeout as its error) even where an operation ignores
  // cancellation. Ends quietly when cancelled because the step finished.
  awaitable<void> watchdog() {
    for (;;) {
      // The wait also ends when arm() or disarm() moves the expiry; nothrow keeps that abort from
      // throwing, and the loop then checks the new time.
      co_await deadline.async_wait(nothrow);
      auto cs = co_await asio::this_coro::cancellation_state;
      // The `||` in bounded() or idle() cancels this side once the step finishes first.
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      const Clock::time_point d = dueNow();
      if (Clock::now() < d) {
        // Moving the expiry only when it differs avoids an abort-and-rewait loop on the same time.
        if (deadline.expiry() != d) deadline.expires_at(d);
        continue;  // re-armed, moved later by literals, or not yet due
      }
      fail(makeError(errc::timeout, deadlineText));
      co_return;
    }
  }

  // Awaits `op` under a time limit (see arm()). A step that runs out of time
  // has ended the connection and returns the reason.
  template <class T>
  awaitable<Result<T>> bounded(awaitable<Result<T>> op, std::chrono::milliseconds limit, const char* text,
                               std::uint64_t sent = 0) {
    // A zero or negative limit runs the step with no watchdog.
    if (limit.count() <= 0) co_return co_await std::move(op);
    arm(limit, text, sent);
    // The variant holds the step's result at index 0, or the watchdog's completion at index 1.
    auto r = co_await (std::move(op) || watchdog());
    disarm();
    // The watchdog only completes after fail(), so endReason holds the timeout.
    if (r.index() == 1) co_return endReason;
    co_return std::get<0>(std::move(r));
  }

  // bounded() for a step of a connected client: refused on an ended or busy
  // connection, and marks it busy while it runs.
  template <class T>
  awaitable<Result<T>> guarded(awaitable<Result<T>> op, std::chrono::milliseconds limit, const char* text,
                               std::uint64_t sent = 0) {
    // Checked before the guard, so a refused call leaves the busy flag of the running step alone.
    if (ended) co_return endReason;
    if (busy) co_return busyError();
    BusyGuard guard(*this);
    co_return co_await bounded(std::move(op), limit, text, sent);
  }

  // Runs one command under Deadlines::command, with the allowance for what
  // it sends (an APPEND's message). Every response other than the command's
  // own completion is dispatched (state, sink, handler).
  awaitable<Result<Tagged>> run(const Command& cmd, const Sink& sink) {
    // The whole wire size counts toward the allowance; only an APPEND's literal makes it large.
    return guarded(runInner(cmd, sink), opts.deadlines.command, kCommandTimedOut, cmd.wire.size());
  }

  // A builder error is returned before anything is sent.
  awaitable<Result<void>> simple(Result<Command> cmd) {
    if (!cmd) co_return cmd.error();
    WM_CO_TRY(Tagged t, co_await run(*cmd, {}));
    co_return check(t);
  }

  // CAPABILITY within a step that is already bounded.
  awaitable<Result<Capabilities>> capabilityInner() {
    // The fields are the wire text, the sync points (none here) and the sensitivity flag.
    Command c{"CAPABILITY\r\n", {}, false};
    WM_CO_TRY(Tagged t, co_await runInner(c, {}));
    WM_CO_TRY_VOID(check(t));
    // `caps` was refilled by the untagged CAPABILITY response through dispatch(), or by a
    // CAPABILITY code on the completion.
    co_return caps;
  }

  awaitable<Result<Capabilities>> capability() {
    return guarded(capabilityInner(), opts.deadlines.command, kCommandTimedOut);
  }

  // After login: the capabilities of the tagged OK, or asked for anew.
  awaitable<Result<void>> afterLogin(const Tagged& t) {
    // runInner() has already decoded a CAPABILITY code on the completion.
    if (iequals(t.code, "CAPABILITY")) co_return Result<void>{};
    // Capabilities before login may differ from those after it, so they are cleared and asked for
    // again.
    caps = {};
    WM_CO_TRY_VOID(co_await capabilityInner());
    co_return Result<void>{};
  }

  // LOGIN or AUTHENTICATE and what follows it, one step under Deadlines::login.
  awaitable<Result<void>> loginInner(const Command& cmd) {
    WM_CO_TRY(Tagged t, co_await runInner(cmd, {}));
    WM_CO_TRY_VOID(check(t, errc::auth_failed));
    co_return co_await afterLogin(t);
  }

  awaitable<Result<void>> authenticate(const Command& cmd) {
    return guarded(loginInner(cmd), opts.deadlines.login, kLoginTimedOut);
  }

  // Connects and reads the greeting (and the capabilities when the
  // greeting has none): the step under Deadlines::connect.
  awaitable<Result<void>> open() {
    // async_connect tries each resolved endpoint in turn until one connects.
    tcp::resolver resolver(ex);
    auto [rec, eps] = co_await resolver.async_resolve(opts.host, std::to_string(opts.port), nothrow);
    if (rec) co_return makeError(errc::disconnected, "cannot resolve " + opts.host + ": " + rec.message());
    auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), eps, nothrow);
    if (cec) {
      co_return makeError(errc::disconnected,
                          "cannot connect to " + opts.host + ":" + std::to_string(opts.port) + ": " + cec.message());
    }
    boost::system::error_code ignore;
    // Commands are small and answered one by one, so Nagle's delay is switched off; a failure to
    // set the option is ignored.
    stream.next_layer().set_option(tcp::no_delay(true), ignore);
    Response g;
    WM_CO_TRY_VOID(co_await readResponse(g));
    // Only an untagged OK or PREAUTH greeting is accepted. BYE gives errc::disconnected with the
    // server's text; anything else gives a protocol error.
    if (g.kind != ResponseKind::untagged || (g.status != Status::ok && g.status != Status::preauth)) {
      Error e = g.status == Status::bye ? makeError(errc::disconnected, "server refused the connection: " + std::string(g.text))
                                        : makeError(errc::protocol, "unexpected greeting");
      fail(e);
      co_return e;
    }
    if (iequals(g.code, "CAPABILITY")) caps = decodeCapabilities(g.codeArgs);
    // Without a CAPABILITY code in the greeting, CAPABILITY is sent within the same connect step.
    if (caps.empty()) WM_CO_TRY_VOID(co_await capabilityInner());
    co_return Result<void>{};
  }

  // STARTTLS, the TLS handshake and the capabilities read anew: the step
  // under Deadlines::login.
  awaitable<Result<void>> upgrade() {
    // Asked for STARTTLS but not offered it, the session ends instead of going on in plaintext.
    if (!caps.has("STARTTLS")) {
      fail(makeError(errc::unsupported, "the server does not offer STARTTLS"));
      co_return endReason;
    }
    Command st{"STARTTLS\r\n", {}, false};
    WM_CO_TRY(Tagged t, co_await runInner(st, {}));
    WM_CO_TRY_VOID(check(t));
    if (wpos != rpos) {
      // Anything after the OK was sent before the handshake: injected plaintext.
      fail(makeError(errc::protocol, "unexpected data after STARTTLS"));
      co_return endReason;
    }
    // SNI is sent only when a server name is configured.
    if (!opts.tlsServerName.empty()) SSL_set_tlsext_host_name(stream.native_handle(), opts.tlsServerName.c_str());
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
    if (hec) {
      fail(makeError(errc::disconnected, "TLS handshake failed: " + hec.message()));
      co_return endReason;
    }
    tls = true;
    // Capabilities seen before the handshake are discarded and read again over TLS.
    caps = {};
    WM_CO_TRY_VOID(co_await capabilityInner());
    co_return Result<void>{};
  }

  // Sends IDLE and reads up to the server's "+"; a completion instead (the
  // server refused) is returned.
  awaitable<Result<std::optional<Tagged>>> idleStart(const std::string& tag) {
    WM_CO_TRY_VOID(co_await write(tag, " IDLE\r\n"));
    for (;;) {
      Response r;
      WM_CO_TRY_VOID(co_await readResponse(r));
      // "+" means the server is now idling; untagged responses before it are applied as usual.
      if (r.kind == ResponseKind::continuation) co_return std::optional<Tagged>{};
      if (r.kind == ResponseKind::untagged) {
        dispatch(r, {});
        continue;
      }
      if (r.tag != tag) {
        fail(makeError(errc::protocol, "unexpected tagged response"));
        co_return endReason;
      }
      // A completion here means the server refused IDLE; only its status and text are kept.
      co_return std::optional<Tagged>(Tagged{r.status, {}, {}, std::string(r.respText)});
    }
  }

  // Reads until the IDLE's own completion; stray continuations are ignored. Every exit clears
  // `idling` and cancels idleTimer, so a writer still waiting goes on at once and sees that DONE
  // is no longer needed.
  awaitable<Result<Tagged>> idleReader(const std::string& tag) {
    Result<Tagged> result = makeError(errc::protocol, "IDLE ended without completion");
    for (;;) {
      Response r;
      auto rr = co_await readResponse(r);
      if (!rr) {
        result = rr.error();
        break;
      }
      if (r.kind == ResponseKind::untagged) {
        dispatch(r, {});
        continue;
      }
      if (r.kind == ResponseKind::continuation) continue;
      if (r.tag != tag) {
        fail(makeError(errc::protocol, "unexpected tagged response"));
        result = endReason;
        break;
      }
      result = Tagged{r.status, std::string(r.code), std::string(r.codeArgs), std::string(r.respText)};
      break;
    }
    idling = false;
    idleTimer.cancel();
    co_return result;
  }

  awaitable<Result<void>> idleWriter() {
    // The reader may have finished already (it clears `idling` before it
    // cancels the timer), and stopIdle() may have come first: then no wait.
    if (!stopRequested && idling) {
      // The IDLE is renewed after idleRenewal, even without stopIdle().
      idleTimer.expires_after(opts.idleRenewal);
      co_await idleTimer.async_wait(nothrow);
    }
    // When the reader has finished, the connection has ended, or DONE already went out, nothing is
    // written.
    if (idling && !doneSent && !ended) {
      doneSent = true;
      // From DONE to the completion the exchange is bounded again; the
      // watchdog running beside the IDLE wakes up for the new time.
      arm(opts.deadlines.command, kIdleTimedOut);
      co_return co_await write("DONE\r\n");
    }
    co_return Result<void>{};
  }
};

// Serials come from one process-wide counter starting at 1; relaxed order suffices because only
// uniqueness is needed.
Connection::Connection(std::unique_ptr<State> s) : s_(std::move(s)) {
  static std::atomic<std::uint64_t> next{1};
  serial_ = next.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Connection::serial() const { return serial_; }
std::uint64_t Connection::selectsSent() const { return s_->selects; }

// Closing the socket makes any pending operation of State complete with an error.
Connection::~Connection() {
  if (s_) {
    boost::system::error_code ec;
    s_->stream.next_layer().close(ec);
  }
}

// The Connection owns the State before the first await, so on a failed step returning the error
// destroys it and closes the socket. connect() uses bounded(), not guarded(), since no other step
// can run yet.
awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(asio::any_io_executor ex, ConnectOptions opts) {
  auto st = std::make_unique<State>(ex, std::move(opts));
  State& s = *st;
  std::unique_ptr<Connection> conn(new Connection(std::move(st)));
  WM_CO_TRY_VOID(co_await s.bounded(s.open(), s.opts.deadlines.connect, kConnectTimedOut));
  // The STARTTLS upgrade is limited by the login deadline, with its own timeout text.
  if (s.opts.startTls) WM_CO_TRY_VOID(co_await s.bounded(s.upgrade(), s.opts.deadlines.login, kStartTlsTimedOut));
  co_return conn;
}

bool Connection::ended() const { return s_->ended; }
const Error& Connection::endReason() const { return s_->endReason; }
const Capabilities& Connection::capabilities() const { return s_->caps; }
bool Connection::tls() const { return s_->tls; }
const std::optional<SelectedMailbox>& Connection::selected() const { return s_->selected; }
void Connection::setUnsolicitedHandler(UnsolicitedHandler h) { s_->handler = std::move(h); }

// Checks without blocking whether anything is waiting: unparsed bytes in buf, decrypted bytes held
// by OpenSSL, or a socket that is readable, hung up or in error, polled with a zero timeout. The
// const_cast is needed only because native_handle() is not const.
bool Connection::inputPending() const {
  const State& s = *s_;
  if (s.ended) return false;
  if (s.rpos < s.wpos) return true;
  auto& st = const_cast<State&>(s);
  if (s.tls && SSL_pending(st.stream.native_handle()) > 0) return true;
  pollfd p{};
  p.fd = st.stream.next_layer().native_handle();
  p.events = POLLIN | POLLRDHUP;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The reason is recorded only for an open connection; on an ended one the first reason stays.
void Connection::close() {
  if (!s_->ended) s_->fail(makeError(errc::disconnected, "connection closed"));
}

// With LOGINDISABLED advertised, nothing is sent. The command is marked sensitive because it
// carries the password.
awaitable<Result<void>> Connection::login(std::string_view user, std::string_view password) {
  State& s = *s_;
  if (s.caps.has("LOGINDISABLED")) co_return makeError(errc::auth_failed, "the server does not allow LOGIN");
  auto b = s.builder();
  b.raw("LOGIN").astring(user).astring(password).sensitive();
  WM_CO_TRY(Command cmd, b.finish());
  co_return co_await s.authenticate(cmd);
}

awaitable<Result<void>> Connection::authenticatePlain(std::string_view authzid, std::string_view authcid,
                                                      std::string_view password) {
  State& s = *s_;
  // NUL separates the three PLAIN fields, so a NUL inside any of them would shift them; such
  // credentials are refused before anything is sent.
  const std::string_view nul("\0", 1);
  if (authzid.find(nul) != std::string_view::npos || authcid.find(nul) != std::string_view::npos ||
      password.find(nul) != std::string_view::npos) {
    co_return makeError(errc::invalid_argument, "credentials contain a NUL byte");
  }
  std::string payload;
  payload.append(authzid).append(nul).append(authcid).append(nul).append(password);
  const std::string b64 = crypto::base64Encode(payload);
  Command cmd;
  cmd.sensitive = true;
  // With SASL-IR the credentials go in the command itself. Otherwise a sync point after the first
  // line makes runInner() send the base64 only after the server's "+".
  if (s.caps.has("SASL-IR")) {
    cmd.wire = "AUTHENTICATE PLAIN " + b64 + "\r\n";
  } else {
    cmd.wire = "AUTHENTICATE PLAIN\r\n";
    cmd.syncPoints.push_back(cmd.wire.size());
    cmd.wire += b64 + "\r\n";
  }
  co_return co_await s.authenticate(cmd);
}

awaitable<Result<Capabilities>> Connection::capability() { return s_->capability(); }

awaitable<Result<void>> Connection::noop() { return s_->simple(CommandBuilder().raw("NOOP").finish()); }

// LOGOUT ends the session whatever its result. The server's BYE makes run() fail with
// errc::disconnected, which counts as success, and the reason is set to "logged out" even when
// another was recorded first.
awaitable<Result<void>> Connection::logout() {
  State& s = *s_;
  if (s.ended) co_return s.endReason;
  Command c{"LOGOUT\r\n", {}, false};
  auto r = co_await s.run(c, {});
  const bool bye = s.byeSeen;
  s.fail(makeError(errc::disconnected, "logged out"));
  s.endReason = makeError(errc::disconnected, "logged out");
  if (!r && !bye) co_return r.error();
  co_return Result<void>{};
}

// With LIST-STATUS, the counts come in the same command as STATUS responses and are attached to
// the entry with the same name. The sink keeps only the first LIST decode error and still consumes
// the failed response.
awaitable<Result<std::vector<ListEntry>>> Connection::list() {
  State& s = *s_;
  const bool withStatus = s.caps.has("LIST-STATUS");
  auto b = s.builder();
  b.raw("LIST").string("").string("*");
  if (withStatus) b.raw("RETURN (STATUS (MESSAGES UNSEEN))");
  WM_CO_TRY(Command cmd, b.finish());
  std::vector<ListEntry> entries;
  std::vector<StatusData> statuses;
  std::optional<Error> err;
  Sink sink = [&](const Response& r) {
    if (iequals(r.name, "LIST")) {
      auto e = decodeList(r);
      if (e) {
        entries.push_back(std::move(*e));
      } else if (!err) {
        err = e.error();
      }
      return true;
    }
    if (withStatus && iequals(r.name, "STATUS")) {
      if (auto st = decodeStatus(r)) statuses.push_back(std::move(*st));
      return true;
    }
    return false;
  };
  WM_CO_TRY(Tagged t, co_await s.run(cmd, sink));
  WM_CO_TRY_VOID(check(t));
  if (err) co_return *err;
  for (auto& st : statuses) {
    for (auto& e : entries) {
      if (e.name == st.mailbox) {
        e.status = std::move(st);
        break;
      }
    }
  }
  co_return entries;
}

awaitable<Result<void>> Connection::create(std::string_view name) {
  auto b = s_->builder();
  b.raw("CREATE").mailbox(name);
  return s_->simple(b.finish());
}

awaitable<Result<void>> Connection::rename(std::string_view from, std::string_view to) {
  auto b = s_->builder();
  b.raw("RENAME").mailbox(from).mailbox(to);
  return s_->simple(b.finish());
}

awaitable<Result<void>> Connection::deleteMailbox(std::string_view name) {
  auto b = s_->builder();
  b.raw("DELETE").mailbox(name);
  return s_->simple(b.finish());
}

// HIGHESTMODSEQ is asked for only when the server offers CONDSTORE.
awaitable<Result<StatusData>> Connection::statusModSeq(std::string_view name) {
  return statusItems(name, s_->caps.has("CONDSTORE"));
}

awaitable<Result<StatusData>> Connection::status(std::string_view name) {
  return statusItems(name, false);
}

awaitable<Result<StatusData>> Connection::statusItems(std::string_view name, bool modSeq) {
  State& s = *s_;
  auto b = s.builder();
  b.raw("STATUS").mailbox(name).raw(modSeq ? "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY HIGHESTMODSEQ)"
                                           : "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY)");
  WM_CO_TRY(Command cmd, b.finish());
  std::optional<Result<StatusData>> got;
  Sink sink = [&](const Response& r) {
    // Only the first STATUS response is taken; later ones go to the handler.
    if (!iequals(r.name, "STATUS") || got) return false;
    got = decodeStatus(r);
    return true;
  };
  WM_CO_TRY(Tagged t, co_await s.run(cmd, sink));
  WM_CO_TRY_VOID(check(t));
  if (!got) co_return makeError(errc::protocol, "no STATUS response");
  co_return std::move(*got);
}

// Builder errors come first, then busy and ended are checked before beginSelect(), so a refused
// call does not clear the current selection.
awaitable<Result<SelectedMailbox>> Connection::select(std::string_view name, bool readOnly) {
  State& s = *s_;
  auto b = s.builder();
  b.raw(readOnly ? "EXAMINE" : "SELECT").mailbox(name);
  WM_CO_TRY(Command cmd, b.finish());
  if (s.busy) co_return busyError();
  if (s.ended) co_return s.endReason;
  s.beginSelect(name);
  auto r = co_await s.run(cmd, {});
  co_return s.finishSelect(r, readOnly);
}

// For a mailbox that is already current, a NOOP confirms it and brings its pending changes; the
// cache is returned only if it is still current afterwards. Otherwise select(name) runs with its
// default mode.
awaitable<Result<SelectedMailbox>> Connection::ensureSelected(std::string_view name, Access access) {
  State& s = *s_;
  if (s.current(name, access)) {
    WM_CO_TRY_VOID(co_await noop());
    if (s.current(name, access)) co_return *s.selected;
  }
  co_return co_await select(name);
}

awaitable<Result<std::vector<std::uint32_t>>> Connection::uidSearch(const SearchKey& key) {
  State& s = *s_;
  auto b = s.builder();
  b.raw("UID SEARCH");
  if (key.needsUtf8()) b.raw("CHARSET UTF-8");
  key.encodeTo(b);
  WM_CO_TRY(Command cmd, b.finish());
  std::vector<std::uint32_t> uids;
  std::optional<Error> err;
  Sink sink = [&](const Response& r) {
    if (!iequals(r.name, "SEARCH")) return false;
    // decodeSearch() appends to `uids`, so several SEARCH responses add up; only the first decode
    // error is kept.
    auto d = decodeSearch(r, uids);
    if (!d && !err) err = d.error();
    return true;
  };
  WM_CO_TRY(Tagged t, co_await s.run(cmd, sink));
  WM_CO_TRY_VOID(check(t));
  if (err) co_return *err;
  co_return uids;
}

namespace {

// Example: uid, flags and a section "HEADER.FIELDS" with fields {From, To} give "(UID FLAGS
// BODY.PEEK[HEADER.FIELDS (From To)])". No items at all give "(UID)". Section names and field
// names are checked before use, so no caller text can break the command's syntax.
Result<std::string> fetchItemList(const FetchItems& items) {
  std::string s = "(";
  auto add = [&](std::string_view w) {
    if (s.size() > 1) s += ' ';
    s += w;
  };
  if (items.uid) add("UID");
  if (items.flags) add("FLAGS");
  if (items.envelope) add("ENVELOPE");
  if (items.internalDate) add("INTERNALDATE");
  if (items.bodyStructure) add("BODYSTRUCTURE");
  if (items.size) add("RFC822.SIZE");
  for (const auto& sec : items.sections) {
    if (!validSection(sec.section)) return makeError(errc::invalid_argument, "invalid section");
    std::string w = "BODY.PEEK[" + sec.section;
    if (!sec.fields.empty()) {
      w += " (";
      for (std::size_t i = 0; i < sec.fields.size(); ++i) {
        if (!isAtom(sec.fields[i])) return makeError(errc::invalid_argument, "invalid header field name");
        if (i) w += ' ';
        w += sec.fields[i];
      }
      w += ')';
    }
    w += ']';
    // Example: offset 0 and length 1024 append "<0.1024>".
    if (sec.offset) w += "<" + std::to_string(*sec.offset) + "." + std::to_string(sec.length) + ">";
    add(w);
  }
  if (s.size() == 1) add("UID");
  s += ')';
  return s;
}

// Fields the later reply has replace those of the earlier one.
void merge(FetchedMessage& into, FetchedMessage&& from) {
  if (from.flags) into.flags = std::move(from.flags);
  if (from.envelope) into.envelope = std::move(from.envelope);
  if (from.internalDate) into.internalDate = from.internalDate;
  if (from.body) into.body = std::move(from.body);
  if (from.size) into.size = from.size;
  if (from.modSeq) into.modSeq = from.modSeq;
  for (auto& sec : from.sections) into.sections.push_back(std::move(sec));
}

// Collects the FETCH replies of a UID command for the UIDs it named (or
// every FETCH that names a UID, for a changed-since fetch of 1:*); other
// replies (no UID, or another message's flag change) are unsolicited and go
// to the handler.
struct FetchCollector {
  // Sorted so the UIDs can be looked up with binary_search.
  explicit FetchCollector(std::vector<std::uint32_t> uids) : wanted(std::move(uids)) {
    std::sort(wanted.begin(), wanted.end());
  }
  static FetchCollector any() {
    FetchCollector c({});
    c.anyUID = true;
    return c;
  }
  std::vector<std::uint32_t> wanted;
  bool anyUID = false;
  std::vector<FetchedMessage> out;
  std::map<std::uint32_t, std::size_t> index;
  std::optional<Error> err;

  bool operator()(const Response& r) {
    if (!iequals(r.name, "FETCH")) return false;
    auto m = decodeFetch(r);
    if (!m) {
      if (!err) err = m.error();
      return true;
    }
    // A reply with no UID, or for a UID not asked for, is left for the handler.
    if (!m->uid || (!anyUID && !std::binary_search(wanted.begin(), wanted.end(), *m->uid))) return false;
    // `index` maps each UID to its position in `out`, so the first reply for a UID keeps its place
    // and later ones are merged into it.
    auto [it, fresh] = index.emplace(*m->uid, out.size());
    if (fresh) {
      out.push_back(std::move(*m));
    } else {
      merge(out[it->second], std::move(*m));
    }
    return true;
  }
};

}  // namespace

// An empty UID list sends nothing and returns no messages.
awaitable<Result<std::vector<FetchedMessage>>> Connection::uidFetch(const std::vector<std::uint32_t>& uids,
                                                                    const FetchItems& items) {
  State& s = *s_;
  if (uids.empty()) co_return std::vector<FetchedMessage>{};
  WM_CO_TRY(std::string list, fetchItemList(items));
  auto b = s.builder();
  b.raw("UID FETCH").raw(formatSequenceSet(uids)).raw(list);
  WM_CO_TRY(Command cmd, b.finish());
  FetchCollector c(uids);
  Sink sink = std::ref(c);
  WM_CO_TRY(Tagged t, co_await s.run(cmd, sink));
  WM_CO_TRY_VOID(check(t));
  if (c.err) co_return *c.err;
  co_return std::move(c.out);
}

awaitable<Result<std::vector<FetchedMessage>>> Connection::uidFetchChangedSince(std::uint64_t modSeq,
                                                                                const FetchItems& items) {
  State& s = *s_;
  WM_CO_TRY(std::string list, fetchItemList(items));
  auto b = s.builder();
  b.raw("UID FETCH 1:*").raw(list).raw("(CHANGEDSINCE " + std::to_string(modSeq) + ")");
  WM_CO_TRY(Command cmd, b.finish());
  auto c = FetchCollector::any();
  Sink sink = std::ref(c);
  WM_CO_TRY(Tagged t, co_await s.run(cmd, sink));
  WM_CO_TRY_VOID(check(t));
  if (c.err) co_return *c.err;
  co_return std::move(c.out);
}

// Sends NOOP (mailbox already current) or SELECT together with the UID FETCH in one write, saving
// a round trip. A name that needs a synchronising literal falls back to two separate steps. With
// no UIDs, only the selection is ensured.
awaitable<Result<FolderFetch>> Connection::uidFetchIn(std::string_view name, const std::vector<std::uint32_t>& uids,
                                                      const FetchItems& items, Access access) {
  State& s = *s_;
  if (uids.empty()) {
    WM_CO_TRY(SelectedMailbox sel, co_await ensureSelected(name, access));
    co_return FolderFetch{std::move(sel), {}};
  }
  WM_CO_TRY(std::string list, fetchItemList(items));
  auto fb = s.builder();
  fb.raw("UID FETCH").raw(formatSequenceSet(uids)).raw(list);
  WM_CO_TRY(Command fetch, fb.finish());
  const bool keep = s.current(name, access);
  Command first;
  if (keep) {
    first = Command{"NOOP\r\n", {}, false};
  } else {
    auto sb = s.builder();
    sb.raw("SELECT").mailbox(name);
    WM_CO_TRY(first, sb.finish());
  }
  if (!first.syncPoints.empty()) {
    // A name sent as a synchronising literal waits for the server: no pipeline.
    WM_CO_TRY(SelectedMailbox sel, co_await select(name));
    WM_CO_TRY(auto got, co_await uidFetch(uids, items));
    co_return FolderFetch{std::move(sel), std::move(got)};
  }
  // Checked before beginSelect(), as in select(), so a refused call leaves the selection alone.
  if (s.ended) co_return s.endReason;
  if (s.busy) co_return busyError();
  std::optional<Result<SelectedMailbox>> selectedNow;
  if (!keep) s.beginSelect(name);
  // The SELECT is finished when its completion arrives, before any FETCH response is read.
  std::function<void(const Tagged&)> afterFirst = [&](const Tagged& t) {
    if (!keep) selectedNow = s.finishSelect(t, false);
  };
  FetchCollector c(uids);
  Sink sink = std::ref(c);
  auto r = co_await s.runPair(first, fetch, sink, afterFirst);
  // When runPair() failed before the first completion, `selecting` is cleared here with the error,
  // or with the SELECT's completion if the call itself succeeded.
  if (!keep && !selectedNow) selectedNow = s.finishSelect(r ? Result<Tagged>(r->first) : Result<Tagged>(r.error()), false);
  if (!r) co_return r.error();
  if (selectedNow && !*selectedNow) co_return selectedNow->error();
  WM_CO_TRY_VOID(check(r->first));
  // The FETCH results are used only while the named mailbox is still the selected one.
  if (!s.selected || s.selected->name != name) co_return makeError(errc::protocol, "mailbox no longer selected");
  WM_CO_TRY_VOID(check(r->second));
  if (c.err) co_return *c.err;
  if (keep && c.out.size() < uids.size()) {
    // A server may answer a FETCH sent behind a NOOP as the mailbox was
    // before the NOOP, so a message that arrived since the last look is
    // missing: ask for the missing ones once more, now that the NOOP is done.
    std::vector<std::uint32_t> missing;
    // Duplicates in `uids` are asked for once, and the retry happens only once.
    for (std::uint32_t u : uids)
      if (std::none_of(c.out.begin(), c.out.end(), [u](const FetchedMessage& m) { return m.uid && *m.uid == u; }))
        missing.push_back(u);
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    if (!missing.empty()) {
      WM_CO_TRY(auto more, co_await uidFetch(missing, items));
      for (auto& m : more) c.out.push_back(std::move(m));
    }
  }
  co_return FolderFetch{*s.selected, std::move(c.out)};
}

// Example: add with silent gives "+FLAGS.SILENT"; replace without silent gives "FLAGS". FETCH
// replies for the named UIDs are collected and returned, and other messages' flag changes go to
// the handler.
awaitable<Result<std::vector<FetchedMessage>>> Connection::uidStore(const std::vector<std::uint32_t>& uids,
                                                                    StoreMode mode,
                                                                    const std::vector<std::string>& flags,
                                                                    bool silent) {
  State& s = *s_;
  if (uids.empty()) co_return std::vector<FetchedMessage>{};
  std::string op = mode == StoreMode::add ? "+FLAGS" : mode == StoreMode::remove ? "-FLAGS" : "FLAGS";
  if (silent) op += ".SILENT";
  auto b = s.builder();
  b.raw("UID STORE").raw(formatSequenceSet(uids)).raw(op).flagList(flags);
  WM_CO_TRY(Command cmd, b.finish());
  FetchCollector c(uids);
  Sink sink = std::ref(c);
  WM_CO_TRY(Tagged t, co_await s.run(cmd, sink));
  WM_CO_TRY_VOID(check(t));
  co_return std::move(c.out);
}

// An empty UID list makes finish() return an error, so nothing is sent. The result is nullopt when
// the server sent no COPYUID.
awaitable<Result<std::optional<CopyUid>>> Connection::uidCopy(const std::vector<std::uint32_t>& uids,
                                                              std::string_view dest) {
  State& s = *s_;
  auto b = s.builder();
  b.raw("UID COPY").raw(formatSequenceSet(uids)).mailbox(dest);
  if (uids.empty()) b.fail(makeError(errc::invalid_argument, "no messages given"));
  WM_CO_TRY(Command cmd, b.finish());
  s.lastCopyUid.reset();
  WM_CO_TRY(Tagged t, co_await s.run(cmd, {}));
  WM_CO_TRY_VOID(check(t));
  co_return s.lastCopyUid;
}

// Without MOVE: COPY, then mark the originals \Deleted, then expunge. With UIDPLUS only the given
// UIDs are expunged; without it plain EXPUNGE removes every \Deleted message in the mailbox. The
// COPYUID of the copy is returned.
awaitable<Result<std::optional<CopyUid>>> Connection::uidMove(const std::vector<std::uint32_t>& uids,
                                                              std::string_view dest) {
  State& s = *s_;
  if (s.caps.has("MOVE")) {
    auto b = s.builder();
    b.raw("UID MOVE").raw(formatSequenceSet(uids)).mailbox(dest);
    if (uids.empty()) b.fail(makeError(errc::invalid_argument, "no messages given"));
    WM_CO_TRY(Command cmd, b.finish());
    s.lastCopyUid.reset();
    WM_CO_TRY(Tagged t, co_await s.run(cmd, {}));
    WM_CO_TRY_VOID(check(t));
    co_return s.lastCopyUid;
  }
  WM_CO_TRY(std::optional<CopyUid> copied, co_await uidCopy(uids, dest));
  WM_CO_TRY_VOID(co_await uidStore(uids, StoreMode::add, {"\\Deleted"}, true));
  if (s.caps.has("UIDPLUS")) {
    WM_CO_TRY_VOID(co_await uidExpunge(uids));
  } else {
    WM_CO_TRY_VOID(co_await expunge());
  }
  co_return copied;
}

awaitable<Result<void>> Connection::expunge() { return s_->simple(CommandBuilder().raw("EXPUNGE").finish()); }

awaitable<Result<void>> Connection::uidExpunge(const std::vector<std::uint32_t>& uids) {
  if (!s_->caps.has("UIDPLUS")) {
    co_return makeError(errc::unsupported, "the server does not support UID EXPUNGE");
  }
  auto b = s_->builder();
  b.raw("UID EXPUNGE").raw(formatSequenceSet(uids));
  if (uids.empty()) b.fail(makeError(errc::invalid_argument, "no messages given"));
  co_return co_await s_->simple(b.finish());
}

// The message goes as a literal, so run()'s byte allowance covers it. The completion's APPENDUID
// code is decoded through a Response holding only that code, and its absence gives a default
// AppendUid.
awaitable<Result<AppendUid>> Connection::append(std::string_view mailbox, std::string_view message,
                                                const std::vector<std::string>& flags) {
  State& s = *s_;
  auto b = s.builder();
  b.raw("APPEND").mailbox(mailbox);
  if (!flags.empty()) b.flagList(flags);
  b.literal(message);
  WM_CO_TRY(Command cmd, b.finish());
  WM_CO_TRY(Tagged t, co_await s.run(cmd, {}));
  WM_CO_TRY_VOID(check(t));
  Response r;
  r.code = t.code;
  r.codeArgs = t.codeArgs;
  co_return decodeAppendUid(r).value_or(AppendUid{});
}

// Each round sends IDLE, waits up to idleRenewal, sends DONE and reads the completion, then starts
// again. The loop ends on stopIdle(), when the server ends an IDLE itself, or on an error.
awaitable<Result<void>> Connection::idle() {
  State& s = *s_;
  if (s.ended) co_return s.endReason;
  if (!s.caps.has("IDLE")) co_return makeError(errc::unsupported, "the server does not support IDLE");
  if (s.busy) co_return busyError();
  State::BusyGuard guard(s);
  for (;;) {
    if (s.stopRequested) {
      s.stopRequested = false;
      co_return Result<void>{};
    }
    const std::string tag = s.nextTag();
    // Getting to the server's "+" is bounded by the command deadline.
    WM_CO_TRY(std::optional<Tagged> refused,
              co_await s.bounded(s.idleStart(tag), s.opts.deadlines.command, kIdleTimedOut));
    if (refused) co_return check(*refused);
    s.idling = true;
    s.doneSent = false;
    // Unbounded while idling; idleWriter() arms the deadline with DONE.
    auto v = co_await ((s.idleReader(tag) && s.idleWriter()) || s.watchdog());
    s.idling = false;
    s.disarm();
    // The watchdog won: the DONE exchange timed out and the connection has ended.
    if (v.index() == 1) co_return s.endReason;
    auto& [res, written] = std::get<0>(v);
    if (!res) co_return res.error();
    WM_CO_TRY_VOID(check(*res));
    if (s.stopRequested) {
      s.stopRequested = false;
      co_return Result<void>{};
    }
    // Without our DONE, the completion came unasked, and idle() returns rather than starting
    // again.
    if (!s.doneSent) co_return Result<void>{};  // the server ended the IDLE itself
  }
}

// Runs the change on the connection's executor, so another thread may call it. If no IDLE is
// running, stopRequested makes the next idle() return at once.
void Connection::stopIdle() {
  State* s = s_.get();
  asio::dispatch(s->ex, [s] {
    s->stopRequested = true;
    s->idleTimer.cancel();
  });
}

}  // namespace wm::imap
