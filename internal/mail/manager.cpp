/*
 * Maps mail addresses to record names, and reads, lists and rewrites mailbox and forwarding
 * records through state::Store. Get and Save address one record by recordName. List and
 * ListForwards load every name the store lists, skip records that fail to load, and sort by
 * address or source. Update does its read, decode, change and re-encode inside store_->updateText
 * and hands after on as that call's follow-up.
 */
#include "internal/mail/manager.hpp"

#include <algorithm>

namespace wm::mail {

std::string recordName(std::string_view address) {
  std::string out;
  out.reserve(address.size() + 8);
  for (char c : address) {
    if (c == '@') out += "_at_";
    else out += c;
  }
  return out;
}

Manager::Manager(std::shared_ptr<state::Store> store, std::shared_ptr<const config::Config> cfg)
    : store_(std::move(store)), cfg_(std::move(cfg)) {}

Result<model::Mailbox> Manager::Get(std::string_view address) const {
  return store_->Load<model::Mailbox>(model::kMailboxKind, recordName(address));
}

Result<std::vector<model::Mailbox>> Manager::List() const {
  WM_TRY(auto names, store_->List(model::kMailboxKind));
  std::vector<model::Mailbox> out;
  for (const auto& n : names) {
    // A record that fails to load is skipped rather than failing the whole listing.
    auto mb = store_->Load<model::Mailbox>(model::kMailboxKind, n);
    if (mb) out.push_back(std::move(*mb));
  }
  // The sort compares std::string values byte by byte; stable_sort keeps store order for equal
  // addresses.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  return out;
}

Result<void> Manager::Save(const model::Mailbox& mb) {
  return store_->Save(model::kMailboxKind, recordName(mb.address), mb);
}

Result<model::Mailbox> Manager::Update(std::string_view address,
                                      const std::function<void(model::Mailbox&)>& change,
                                      const std::function<Result<void>(const model::Mailbox&)>& after) {
  const std::string name = recordName(address);
  // saved is filled inside the transform and captured by reference, both for after and for the
  // return value.
  model::Mailbox saved;
  auto r = store_->updateText(
      model::kMailboxKind, name,
      [&](const std::string& text) -> Result<std::string> {
        model::Mailbox mb;
        const std::string path = store_->recordPath(model::kMailboxKind, name);
        // A decode failure is wrapped with the record's file path and stops the update before
        // change runs.
        if (auto d = model::decodeTOML(text, path, mb); !d)
          return wrapError("decode " + path, std::move(d).error());
        change(mb);
        std::string out = model::encodeTOML(mb);
        saved = std::move(mb);
        return out;
      },
      after ? std::function<Result<void>()>([&] { return after(saved); }) : std::function<Result<void>()>());
  // Carries the error from updateText, whether it came from the transform or from after.
  if (!r) return std::move(r).error();
  return saved;
}

Result<std::vector<model::Forward>> Manager::ListForwards() const {
  WM_TRY(auto names, store_->List(model::kForwardKind));
  std::vector<model::Forward> out;
  for (const auto& n : names) {
    auto f = store_->Load<model::Forward>(model::kForwardKind, n);
    if (f) out.push_back(std::move(*f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.source < b.source; });
  return out;
}

Result<std::vector<model::Forward>> Manager::ListForwardsByOwner(std::string_view owner) const {
  // Filters the full listing, so the result stays sorted by source.
  WM_TRY(auto all, ListForwards());
  std::vector<model::Forward> out;
  for (auto& f : all)
    if (f.owner == owner) out.push_back(std::move(f));
  return out;
}

}  // namespace wm::mail
