#pragma once
// Directory walks that never follow a symbolic link.
//
// A process with more rights than the owner of a directory tree (root writing
// into a tree that belongs to an ordinary user) must not let that owner
// redirect it: a link planted where a directory or file is expected would
// make it read, create or give away files anywhere. Every step here works on
// an open directory descriptor: children are opened with openat and
// O_NOFOLLOW (O_DIRECTORY for directories), new files are created with
// O_EXCL | O_NOFOLLOW and moved into place with renameat inside the same
// descriptor, and ownership and modes are set on open descriptors, never by
// path. A link where a directory or file is expected is refused with the
// error code ELOOP (see isLinkRefused); a directory that is renamed away
// during a step keeps receiving the step (the descriptor follows it), never
// whatever took its place.

#include "internal/base/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace wm::safedir {

// What tells one version of a file from another: a file replaced by rename
// has a new inode, and one changed in place a new size or change time.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  std::int64_t ctimeNs = 0;  // status change time
  bool operator==(const FileState&) const = default;
};

class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // Opens a directory by its path. Links in this path are followed: it is
  // where the walk starts and belongs to whoever set the host up.
  static Result<Dir> open(const std::string& path);

  // The child directory `name` (one path component), not followed when it is
  // a link. With create, a missing child is made with `mode`; *created (when
  // given) tells whether this call made it.
  Result<Dir> child(std::string_view name) const;
  Result<Dir> makeChild(std::string_view name, mode_t mode, bool* created = nullptr) const;

  // The whole content of the regular file `name`; a link, a directory or
  // any other kind of file is refused. A missing file gives ENOENT.
  Result<std::string> readFile(std::string_view name) const;
  // The same, with the state of the very file that was read (fstat of the
  // open descriptor) in *state.
  Result<std::string> readFile(std::string_view name, FileState* state) const;
  // The state of the regular file `name` without reading it (not followed
  // when a link: refused like readFile). A missing file gives ENOENT.
  Result<FileState> statFile(std::string_view name) const;
  // The same, checked by `stamp` first: nullopt (nothing read) when the open
  // file's stamp equals *stamp; otherwise the content, and *stamp becomes the
  // file's.
  Result<std::optional<std::string>> readFileUnlessSame(std::string_view name, FileState* stamp) const;

  struct WriteOptions {
    mode_t mode = 0600;
    int uid = -1, gid = -1;  // fchown of the new file when both are >= 0 (failure ignored)
    bool fsync = true;       // file before the rename, directory after it
    // Temporary name: tmpPrefix + <random digits> + tmpSuffix.
    std::string tmpPrefix = ".";
    std::string tmpSuffix = ".tmp";
    // Test hook: runs after the temporary file is complete, before the rename.
    std::function<void()> beforeRename;
  };
  // Replaces `name` atomically: refused when `name` is there and is not a
  // regular file (a link gives ELOOP); a new temporary file (O_EXCL | O_NOFOLLOW),
  // written, given its mode and owner, flushed, renamed over `name` with
  // renameat, then the directory flushed. The temporary file is removed on
  // every failure.
  Result<void> writeFile(std::string_view name, std::string_view data,
                         const WriteOptions& opt) const;

  // Removes the entry `name` (unlinkat: a link is removed itself, never what
  // it points to; a directory is refused). A missing entry gives ENOENT.
  Result<void> remove(std::string_view name) const;

  // fchown / fchmod of the open directory. EINTR is retried.
  Result<void> chown(int uid, int gid) const;
  Result<void> chmod(mode_t mode) const;
  // Owner, group and permission bits of the open directory.
  struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
  };
  Result<Owner> owner() const;

  // Whether `name` in `parent` is still this very directory (same device and
  // inode, not followed when a link): false once it was renamed away or
  // replaced.
  bool isChildOf(const Dir& parent, std::string_view name) const;

  Result<void> sync() const;

  int fd() const { return fd_; }
  // The path the walk took, for messages only.
  const std::string& path() const { return path_; }
  bool valid() const { return fd_ >= 0; }

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A step that met a link (or another kind of file) where a directory or a
// regular file was expected.
bool isLinkRefused(const Error& e);

// One path component: not empty, not "." or "..", without "/" or NUL.
bool validName(std::string_view name);

}  // namespace wm::safedir
