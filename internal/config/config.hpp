#pragma once
// The host configuration: etc/config.toml under the root directory, one TOML
// document shared with the host control suite. This program reads a few keys
// of the `webmail` and `mail` tables and carries everything else through
// untouched when it has to write the file (on first start and on the one-time
// mail policy upgrade).

#include "internal/base/error.hpp"
#include "internal/config/toml_types.hpp"

#include <cstdint>
#include <string>

namespace wm::config {

inline constexpr int kDefaultPort = 8091;
inline constexpr const char* kFallbackHostname = "vexlo-mail.local";

class Config {
 public:
  Config() = default;

  // Root directory the configuration was loaded from.
  const std::string& Root() const { return root_; }
  // An absolute path unchanged; anything else joined to the root.
  std::string Path(const std::string& rel) const;
  // Writes the whole document to etc/config.toml (atomic rename, mode 0600).
  Result<void> Save() const;

  // webmail.port as configured (default 8091; may be 0).
  std::int64_t webmailPort() const;
  // The port to listen on: webmail.port, with 0 meaning 8091. Other values
  // are returned as configured; the listener refuses ones out of range.
  std::int64_t listenPort() const;
  bool aiEnabled() const;          // webmail.ai_enabled
  std::string captcha() const;     // webmail.captcha
  std::string twofa() const;       // webmail.twofa
  std::string mailHostname() const;  // mail.hostname (machine name when unset)

  // The whole document, for reading keys this class has no accessor for
  // (its toml::table through toml_detail.hpp).
  const TomlTable& doc() const { return doc_; }
  TomlTable& mutableDoc() { return doc_; }

  // The default document of a new installation, rooted at root.
  static Config defaults(const std::string& root);

 private:
  friend Result<Config> Load(const std::string& root);

  std::string root_;
  TomlTable doc_;
};

// Reads etc/config.toml under root: creates it with defaults when missing,
// decodes it over the defaults otherwise ("decode <path>: <reason>" on
// failure) and applies the one-time mail policy upgrade.
Result<Config> Load(const std::string& root);

// The machine's host name, or kFallbackHostname when it is unknown or empty.
std::string machineHostname();

}  // namespace wm::config
