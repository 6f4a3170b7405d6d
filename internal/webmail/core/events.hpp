#pragma once
// Mail events: what happened to a mailbox's mail, told to whoever follows it
// (the full-text index, live event streams, push, follow-ups, the screener).
//
// Reading, organising and composing publish after the IMAP server confirmed
// the change. Publishing never waits: each subscriber has its own queue and
// its own task that hands it the events one at a time, in the order they
// were published. A subscriber that falls more than its queue's capacity
// behind loses the oldest events it has not seen and is handed one `resync`
// event in their place, after which it must rebuild what it derives from
// mail events (e.g. re-read the folder). A slow subscriber therefore never
// blocks a publisher or another subscriber.

#include "internal/base/async.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wm::webmail {

struct MailEvent {
  enum class Kind {
    newMail,        // mail arrived in `folder` (uid: the first new UID when known, else 0)
    flagsChanged,   // `flag` added (added true) or removed on `uid` in `folder`
    moved,          // `uid` left `folder` for `dest`; destUID 0 when the server did not say
    expunged,       // `uid` was removed from `folder` for good
    appended,       // we stored a message in `folder` (Sent copy, draft); uid from APPENDUID or 0
    folderCreated,  // `folder` was created
    folderRenamed,  // `folder` is now called `dest`
    folderDeleted,  // `folder` was deleted
    resync,         // this subscriber lost events (queue overflow) of any mailbox
                    // (mailbox empty): rebuild from the server
  };

  Kind kind = Kind::newMail;
  std::string mailbox;  // the mailbox address
  std::string folder;
  std::uint32_t uid = 0;
  std::uint32_t uidValidity = 0;  // of `folder` when known, else 0
  std::string dest;               // moved: target folder; folderRenamed: new name
  std::uint32_t destUID = 0;
  std::string flag;
  bool added = false;
};

class MailEvents {
 public:
  using Handler = std::function<awaitable<void>(MailEvent)>;
  static constexpr std::size_t kDefaultQueue = 4096;

  struct Subscriber;
  // Ends the subscription when destroyed; events still queued are dropped,
  // the one being handled runs to its end.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<Subscriber> s) : sub_(std::move(s)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();
    void reset();

   private:
    std::shared_ptr<Subscriber> sub_;
  };

  MailEvents() = default;
  MailEvents(const MailEvents&) = delete;
  MailEvents& operator=(const MailEvents&) = delete;

  // h runs on ex, one event at a time in publication order.
  [[nodiscard]] Subscription subscribe(asio::any_io_executor ex, Handler h,
                                       std::size_t queueCap = kDefaultQueue);

  // Queues the event for every subscriber and returns at once.
  void publish(const MailEvent& e);

  std::size_t subscribers() const;

 private:
  mutable std::mutex mu_;  // guards subs_ only
  std::vector<std::weak_ptr<Subscriber>> subs_;
};

}  // namespace wm::webmail
