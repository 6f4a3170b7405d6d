#pragma once
// The program's only access path to the host suite's mailbox and forwarding
// records.

#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/model/records.hpp"
#include "internal/state/store.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wm::mail {

// The record name of an address: every "@" replaced by "_at_".
std::string recordName(std::string_view address);

class Manager {
 public:
  Manager(std::shared_ptr<state::Store> store, std::shared_ptr<const config::Config> cfg);

  // The mailbox record of an address; a missing record or an address without
  // a usable record name is an error.
  Result<model::Mailbox> Get(std::string_view address) const;
  // Every readable mailbox record, sorted by address (byte order).
  Result<std::vector<model::Mailbox>> List() const;
  // Writes the whole record under the name derived from its address.
  Result<void> Save(const model::Mailbox& mb);

  // Reloads the record, applies change and saves it, all under the store's
  // write lock, so members the change leaves alone keep what the host suite
  // (or another request) wrote meanwhile; then runs after on the saved
  // record, still under the lock. Gives the saved record, or the first error
  // (the record stays saved when only after fails). Blocks: call it from a
  // worker thread.
  Result<model::Mailbox> Update(std::string_view address,
                                const std::function<void(model::Mailbox&)>& change,
                                const std::function<Result<void>(const model::Mailbox&)>& after = {});

  // Every readable forwarding record, sorted by source.
  Result<std::vector<model::Forward>> ListForwards() const;
  // The forwarding records whose owner equals owner exactly.
  Result<std::vector<model::Forward>> ListForwardsByOwner(std::string_view owner) const;

  const config::Config& config() const { return *cfg_; }
  state::Store& store() const { return *store_; }

 private:
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<const config::Config> cfg_;
};

}  // namespace wm::mail
