#pragma once
// The host suite's state store: one small TOML file per object under
// <root>/state/<kind>/<name>.toml, previous versions kept under
// <root>/var/backup/state/<kind>/<name>/<stamp>.toml.
//
// Writes are serialised by an in-process mutex and then by an exclusive
// advisory lock on state/.lock shared with the host suite; every write goes
// through a temporary file, fsync and rename, so readers (which take no lock)
// always see a whole file.
//
// Save and Delete block the calling thread (file lock, fsync): callers on an
// I/O thread hand them to a worker thread.
//
// Records are plain structs. A record type T takes part by providing, found by
// argument-dependent lookup:
//   std::string encodeTOML(const T&);   // the file's text, keys in order
//   Result<void> decodeTOML(std::string_view text, std::string_view path, T&);

#include "internal/base/error.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wm::state {

template <class T>
concept TomlRecord = requires(const T& r, T& w, std::string_view text) {
  { encodeTOML(r) } -> std::same_as<std::string>;
  { decodeTOML(text, text, w) } -> std::same_as<Result<void>>;
};

// Number of snapshots kept per record.
inline constexpr size_t kSnapshotsKept = 10;

// true when s is a usable kind or record name.
bool validName(std::string_view s);
// The "invalid name %q" error for a name.
Error invalidName(std::string_view s);
// s quoted the way the host suite quotes names in its messages: double quotes,
// backslash escapes for quotes, backslashes and control characters, \x.. for
// bytes that are not UTF-8.
std::string quoteName(std::string_view s);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Both names valid and the record file exists and is not a directory.
  bool Exists(std::string_view kind, std::string_view name) const;
  // Record names of a kind in ascending byte order; a missing kind directory
  // gives an empty list.
  Result<std::vector<std::string>> List(std::string_view kind) const;

  template <TomlRecord T>
  Result<T> Load(std::string_view kind, std::string_view name) const {
    WM_TRY(std::string text, loadText(kind, name));
    const std::string path = recordPath(kind, name);
    T rec{};
    if (auto r = decodeTOML(text, path, rec); !r) return wrapError("decode " + path, std::move(r).error());
    return rec;
  }

  template <TomlRecord T>
  Result<void> Save(std::string_view kind, std::string_view name, const T& rec) {
    if (!validName(kind)) return invalidName(kind);
    if (!validName(name)) return invalidName(name);
    return saveText(kind, name, encodeTOML(rec));
  }

  // Removes a record after snapshotting it; a missing record is not an error.
  Result<void> Delete(std::string_view kind, std::string_view name);

  // Untyped access: the text of a record file, and a write of TOML text.
  Result<std::string> loadText(std::string_view kind, std::string_view name) const;
  Result<void> saveText(std::string_view kind, std::string_view name, std::string_view text);

  const std::string& stateDir() const { return stateDir_; }
  const std::string& backupDir() const { return backupDir_; }

  // Read-modify-write under the write lock: the record's current text goes to
  // change, whose text is written (snapshot, atomic replace) before the lock
  // is released, so no write of the host suite or of this process falls in
  // between. after (when given) runs next, still under the lock, and its
  // error is returned. A missing record is the load error; nothing is
  // written when change fails.
  Result<void> updateText(std::string_view kind, std::string_view name,
                          const std::function<Result<std::string>(const std::string&)>& change,
                          const std::function<Result<void>()>& after = {});

  // Path of a record file (names not checked).
  std::string recordPath(std::string_view kind, std::string_view name) const;

 private:
  friend Result<std::shared_ptr<Store>> Open(const std::string& root);
  Store(std::string stateDir, std::string backupDir, int lockFd);

  Result<void> snapshot(std::string_view kind, std::string_view name);
  // The write itself; the caller holds the write lock.
  Result<void> writeLocked(std::string_view kind, std::string_view name, std::string_view text);

  class WriteLock;

  std::string stateDir_;
  std::string backupDir_;
  int lockFd_ = -1;          // state/.lock, open for the life of the store
  std::mutex mu_;            // taken before the file lock
};

// Opens the store under root: creates state/ and var/backup/state/ (0750) and
// opens (or creates) state/.lock.
Result<std::shared_ptr<Store>> Open(const std::string& root);

}  // namespace wm::state
