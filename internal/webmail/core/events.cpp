#include "internal/webmail/core/events.hpp"

#include <boost/asio/co_spawn.hpp>

#include <deque>

namespace wm::webmail {

struct MailEvents::Subscriber : std::enable_shared_from_this<MailEvents::Subscriber> {
  asio::any_io_executor ex;
  Handler handler;
  std::size_t cap = kDefaultQueue;

  std::mutex mu;  // guards the fields below, never held across co_await
  std::deque<MailEvent> queue;
  bool lost = false;      // events were dropped since the last delivery
  bool draining = false;  // a task is handing out events
  bool active = true;

  // Called with mu held.
  void push(const MailEvent& e) {
    if (!active) return;
    if (queue.size() >= cap) {
      queue.pop_front();
      lost = true;
    }
    queue.push_back(e);
  }

  // Takes the next event; false when there is none (draining ends).
  bool next(MailEvent& out) {
    std::lock_guard lk(mu);
    if (!active || (queue.empty() && !lost)) {
      draining = false;
      return false;
    }
    if (lost) {
      // The gap comes first: everything after it is still in order.
      lost = false;
      out = MailEvent{};
      out.kind = MailEvent::Kind::resync;  // for every mailbox: mailbox stays empty
      return true;
    }
    out = std::move(queue.front());
    queue.pop_front();
    return true;
  }

  static awaitable<void> drain(std::shared_ptr<Subscriber> self) {
    MailEvent e;
    while (self->next(e)) {
      // A failing handler loses its event, not the subscription.
      try {
        co_await self->handler(std::move(e));
      } catch (...) {
        logUnhandled(std::current_exception());
      }
    }
  }
};

MailEvents::Subscription& MailEvents::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    sub_ = std::move(o.sub_);
  }
  return *this;
}

MailEvents::Subscription::~Subscription() { reset(); }

void MailEvents::Subscription::reset() {
  if (!sub_) return;
  {
    std::lock_guard lk(sub_->mu);
    sub_->active = false;
    sub_->queue.clear();
  }
  sub_.reset();
}

MailEvents::Subscription MailEvents::subscribe(asio::any_io_executor ex, Handler h,
                                               std::size_t queueCap) {
  auto s = std::make_shared<Subscriber>();
  s->ex = std::move(ex);
  s->handler = std::move(h);
  s->cap = queueCap ? queueCap : 1;
  std::lock_guard lk(mu_);
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  subs_.push_back(s);
  return Subscription(std::move(s));
}

void MailEvents::publish(const MailEvent& e) {
  std::vector<std::shared_ptr<Subscriber>> live;
  {
    std::lock_guard lk(mu_);
    live.reserve(subs_.size());
    for (auto& w : subs_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    bool start = false;
    {
      std::lock_guard lk(s->mu);
      if (!s->active) continue;
      s->push(e);
      if (!s->draining) start = s->draining = true;
    }
    if (start) asio::co_spawn(s->ex, Subscriber::drain(s), logUnhandled);
  }
}

std::size_t MailEvents::subscribers() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& w : subs_)
    if (!w.expired()) ++n;
  return n;
}

}  // namespace wm::webmail
