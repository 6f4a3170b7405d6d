#pragma once

// For tests: a host root in a fresh temporary directory with its state
// store, configuration and mailbox manager. Mailboxes made here belong to
// this process. The directory goes with the object.

#include "internal/config/config.hpp"
#include "internal/mail/manager.hpp"
#include "internal/model/records.hpp"
#include "internal/state/store.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace wm::mail::testing {

struct TempRoot {
  // `tag` names the directory (wm-<tag>-XXXXXX) so a leftover tells whose it is.
  explicit TempRoot(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("wm-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    auto st = state::Open(root);
    if (!st) throw std::runtime_error("state store: " + st.error().text);
    store = *st;
    cfg = std::make_shared<const config::Config>(config::Config::defaults(root));
    mail = std::make_unique<Manager>(store, cfg);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The record of a mailbox kept under <root>/vmail/<domain>/<local>, owned
  // by this process (not saved).
  model::Mailbox mailbox(const std::string& address, const std::string& owner = "acct1") const {
    const auto at = address.find('@');
    model::Mailbox mb;
    mb.address = address;
    mb.owner = owner;
    mb.maildir = root + "/vmail/" + address.substr(at + 1) + "/" + address.substr(0, at);
    mb.uid = ::geteuid();
    mb.gid = ::getegid();
    return mb;
  }

  // The same, saved through the manager.
  model::Mailbox addMailbox(const std::string& address, const std::string& owner = "acct1") {
    auto mb = mailbox(address, owner);
    if (auto r = mail->Save(mb); !r) throw std::runtime_error("save mailbox: " + r.error().text);
    return mb;
  }

  std::string root;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<Manager> mail;
};

}  // namespace wm::mail::testing
