#pragma once
// Signed-in mailboxes and their IMAP connections.
//
// A Session is one signed-in mailbox with the one IMAP connection all of its
// owner's requests share. Every IMAP command of a request runs through use(),
// which holds the session's lock for the whole operation, so two requests of
// one owner never interleave commands on the wire; requests of different
// owners run in parallel.
//
// The SessionStore maps cookie tokens to sessions. It owns them; a request
// keeps its own shared_ptr for its duration, so the reaper or a logout may drop
// a session from the table while a request still uses it. The table lock is
// held only for a lookup or an update, never across I/O; the table lock and a
// session's lock are never held together.

#include "internal/base/async.hpp"
#include "internal/base/error.hpp"
#include "internal/webmail/session/imap_dial.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wm::webmail {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // With master set the password is not kept: reconnecting uses the master login.
  Session(asio::any_io_executor ex, const ImapSettings& imap, std::string mailbox, bool master,
          std::string password = {}, ImapConn client = {});

  const std::string Mailbox;  // the session's identity everywhere
  const bool master;          // reconnect with the master login (else the password)
  const std::string password; // the owner's IMAP password; empty when master
  AsyncMutex mu;              // held for every operation on the connection and while closing
  ImapConn client;            // guarded by mu; none until needed or after close
  Clock::time_point lastUsed; // guarded by the store's lock once stored
  const ImapSettings& imap;   // where to reconnect; owned by the server

  // Signing out (here or everywhere) ends the session for whoever serves it
  // over a long time, such as an event stream, which then stops at once
  // instead of outliving the sign-out. A hook runs once, on the thread that
  // ends the session, under the session's own small lock: it must only
  // signal (close a channel, cancel a timer), never wait. Added to an ended
  // session it runs at once and the id is 0.
  using EndHook = std::function<void()>;
  std::uint64_t onEnd(EndHook hook);
  // Once this returns the hook neither runs nor is running.
  void removeEndHook(std::uint64_t id);
  void end();
  bool ended() const;

 private:
  mutable std::mutex endMu_;
  bool ended_ = false;
  std::uint64_t nextHook_ = 1;
  std::vector<std::pair<std::uint64_t, EndHook>> endHooks_;
};

using SessionPtr = std::shared_ptr<Session>;

// An IMAP operation: receives the live connection, returns its outcome.
using ImapOp = std::function<awaitable<Result<void>>(imap::Connection&)>;

// A fresh logged-in connection for the session (master or password login).
awaitable<Result<ImapConn>> reopen(Session& s);

// Runs op once on the session's connection under the session's lock. A
// connection that has ended (including one the server dropped while idle) is
// replaced first; a failing reconnect is returned and the next use tries
// again. A failing operation is neither retried nor closes the connection,
// except that an IMAP step past its deadline (ImapSettings::deadlines) has
// ended the connection itself: op then returns imap::errc::timeout, the lock
// is released, and the next use connects anew.
awaitable<Result<void>> use(Session& s, ImapOp op);

// use() for a caller that already holds the session's lock (from s.mu.lock()):
// work taken in the lock's order now, run later by the same caller, such as
// a send that answers first and stores its Sent copy afterwards.
awaitable<Result<void>> useLocked(Session& s, const AsyncMutex::Guard& held, ImapOp op);

// LOGOUT (failures ignored) and drop the connection, under the session's lock.
awaitable<void> close(Session& s);

struct StoreOptions {
  std::chrono::milliseconds reapEvery = std::chrono::seconds(300);
  std::chrono::milliseconds idleLimit = std::chrono::seconds(1800);
};

class SessionStore {
 public:
  explicit SessionStore(StoreOptions opt = {});
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Starts the reaper on ex: every reapEvery, sessions idle for more than
  // idleLimit leave the table and are closed, each in a task of its own.
  void start(asio::any_io_executor ex);
  // Stops the reaper (tests).
  void stop();

  // Stores the session under the token; lastUsed becomes now.
  void put(const std::string& token, SessionPtr s);
  // The session of a token, its lastUsed refreshed; null when none.
  SessionPtr get(const std::string& token);
  // Deletes the entry, ends the session (Session::end) and closes it in the
  // caller's task.
  awaitable<void> remove(std::string token);
  // Deletes every entry of the mailbox, ends each removed session and closes
  // it in a task of its own on the caller's executor.
  awaitable<void> removeByMailbox(std::string mailbox);
  // Removes and returns the sessions idle for more than idleLimit (the
  // reaper's step; closing them is the caller's).
  std::vector<SessionPtr> takeIdle();

  size_t size() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wm::webmail
