#pragma once
// Key files of this program beside the host configuration, and the master
// password file written by the host suite.

#include "internal/base/error.hpp"

#include <optional>
#include <string>

namespace wm::auth {

inline constexpr size_t kSecretBytes = 32;

// The raw bytes of a key file. A file with at least 32 bytes is used whole;
// a missing or shorter one is replaced by 32 new random bytes (file mode
// 0600, parent directory created with 0750).
Result<std::string> LoadOrCreateSecret(const std::string& path);

// The master password: the file's content without surrounding white space.
// nullopt when the file cannot be read (the caller logs that); an empty file
// gives an empty string.
std::optional<std::string> readMasterPassword(const std::string& path);

}  // namespace wm::auth
