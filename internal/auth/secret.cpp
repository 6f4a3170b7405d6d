/*
 * Loads a key file or replaces it with fresh random bytes written atomically, and reads a password
 * file trimmed of surrounding white space.
 */
#include "internal/auth/secret.hpp"

#include "internal/base/files.hpp"
#include "internal/base/random.hpp"

namespace wm::auth {

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  // Files of 32 bytes or more are returned whole; shorter or unreadable ones get a new key.
  if (auto cur = files::readFile(path); cur && cur->size() >= kSecretBytes) return std::move(*cur);
  std::string key(kSecretBytes, '\0');
  if (!random::fill(key.data(), key.size()))
    return makeError("read random source: secure random source failed");
  WM_TRY_VOID(files::makeDirs(files::dirName(path), 0750));
  files::WriteOptions opt;
  opt.mode = 0600;
  opt.fsync = true;
  WM_TRY_VOID(files::atomicWrite(path, key, opt));
  return key;
}

std::optional<std::string> readMasterPassword(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return std::nullopt;
  const char* ws = " \t\r\n\v\f";
  auto b = text->find_first_not_of(ws);
  // Content that is all white space gives an empty string, not nullopt.
  if (b == std::string::npos) return std::string();
  auto e = text->find_last_not_of(ws);
  return text->substr(b, e - b + 1);
}

}  // namespace wm::auth
