/*
 * Implements Dir, a holder of an open directory descriptor through which children are opened,
 * stat'd, written, removed and synced with openat-family calls relative to that descriptor. Every
 * name passes validName first, so each step descends exactly one path component. sysError keeps
 * the errno in a generic-category code and words ELOOP as a refused link, which isLinkRefused then
 * recognises. readFileUnlessSame reads through one descriptor whose fstat supplies the FileState;
 * readFile is built on it. writeFile creates a randomly named temporary file, fills it through
 * files::fillNewFile and renames it over the name within the same descriptor.
 */
#include "platform/safedir/safedir.hpp"

#include "internal/base/files.hpp"
#include "internal/base/random.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wm::safedir {
namespace {

// For messages only: a slash is added unless dir already ends with one, so "/a/" + "b" gives
// "/a/b" and "" + "b" gives "/b".
std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The code keeps err so callers can test it; only the text is reworded for ELOOP.
Error sysError(const char* what, const std::string& path, int err) {
  std::string text = std::string(what) + " " + path + ": ";
  text += err == ELOOP ? "is a symbolic link, refused" : std::strerror(err);
  return Error(boost::system::error_code(err, boost::system::generic_category()), std::move(text));
}

Error badName(std::string_view name) {
  return Error(boost::system::error_code(EINVAL, boost::system::generic_category()),
               "invalid file name \"" + std::string(name) + "\"");
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

bool isLinkRefused(const Error& e) {
  return e.code == boost::system::error_code(ELOOP, boost::system::generic_category());
}

// The self-assignment guard matters: without it the descriptor would be closed and then kept.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    closeQuietly(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // The moved-from object gets -1 so its destructor closes nothing.
    o.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() { closeQuietly(fd_); }

Result<Dir> Dir::open(const std::string& path) {
  // No O_NOFOLLOW here: links in the starting path are followed on purpose.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  return Dir(fd, path);
}

Result<Dir> Dir::child(std::string_view name) const {
  if (!validName(name)) return badName(name);
  const std::string n(name);
  // name contains no slash, so O_NOFOLLOW covers the only component opened.
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // With O_DIRECTORY a link gives ENOTDIR rather than ELOOP: tell them apart.
    struct stat st{};
    // fstatat without following examines the entry itself, so only a real link becomes ELOOP; a
    // regular file keeps ENOTDIR.
    if (e == ENOTDIR && ::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      e = ELOOP;
    return sysError("open", joined(path_, name), e);
  }
  return Dir(fd, joined(path_, name));
}

Result<Dir> Dir::makeChild(std::string_view name, mode_t mode, bool* created) const {
  if (created) *created = false;
  if (!validName(name)) return badName(name);
  const std::string n(name);
  // EEXIST is accepted; whatever exists is then opened through child, so a link already sitting
  // under the name is refused there with ELOOP.
  if (::mkdirat(fd_, n.c_str(), mode) == 0) {
    if (created) *created = true;
  } else if (errno != EEXIST) {
    return sysError("mkdir", joined(path_, name), errno);
  }
  // Whatever is there now (made here, or by someone else in between) is
  // opened without following a link.
  auto d = child(name);
  // The exact mode is set only when created is given and this call made the directory; an existing
  // directory keeps its mode.
  if (d && created && *created) {
    // mkdir's mode went through the umask: set it exactly.
    if (auto m = d->chmod(mode); !m) return m.error();
  }
  return d;
}

namespace {
FileState stateOf(const struct stat& st) {
  FileState f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  // e.g. 2 s and 5 ns give 2000000005.
  f.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  f.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return f;
}
}  // namespace

Result<FileState> Dir::statFile(std::string_view name) const {
  if (!validName(name)) return badName(name);
  const std::string n(name), where = joined(path_, name);
  struct stat st{};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat", where, errno);
  // A link is reported as ELOOP, like a refused open, so isLinkRefused holds for it.
  if (S_ISLNK(st.st_mode)) return sysError("open", where, ELOOP);
  if (!S_ISREG(st.st_mode)) return sysError("open", where, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return stateOf(st);
}

Result<std::string> Dir::readFile(std::string_view name) const { return readFile(name, nullptr); }

Result<std::string> Dir::readFile(std::string_view name, FileState* state) const {
  FileState fresh;
  // stat never reports a size of -1, so the unchanged branch is never taken and content is always
  // present.
  fresh.size = -1;  // matches no file, so the content is always read
  WM_TRY(auto content, readFileUnlessSame(name, &fresh));
  if (state) *state = fresh;
  return std::move(*content);
}

Result<std::optional<std::string>> Dir::readFileUnlessSame(std::string_view name, FileState* stamp) const {
  if (!validName(name)) return badName(name);
  const std::string n(name), where = joined(path_, name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open", where, errno);
  struct stat st{};
  // fstat of the open descriptor, so the stamp describes the very file that is read, not whatever
  // the name points to later.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("stat", where, e);
  }
  // A FIFO, opened without blocking, is refused here before any read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return sysError("open", where, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (stamp) {
    FileState now = stateOf(st);
    // Unchanged: nothing is read and an empty optional is returned.
    if (now == *stamp) {
      ::close(fd);
      return std::optional<std::string>();
    }
    *stamp = now;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      ::close(fd);
      // The stamp no longer holds this file's state, so the next call does not skip it as
      // unchanged after content was never delivered.
      if (stamp) *stamp = FileState{};
      return sysError("read", where, e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> Dir::writeFile(std::string_view name, std::string_view data,
                            const WriteOptions& opt) const {
  if (!validName(name)) return badName(name);
  const std::string n(name), where = joined(path_, name);
  // The rename would replace a link rather than follow it; a link (or a
  // directory, a FIFO...) under the name is still refused, so that whoever
  // planted it is told and the log shows it.
  struct stat cur{};
  // A missing name is fine (fstatat fails) and the file is simply created.
  if (::fstatat(fd_, n.c_str(), &cur, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(cur.st_mode))
    return sysError("write", where, S_ISLNK(cur.st_mode) ? ELOOP : EINVAL);
  std::string tmp;
  int fd = -1;
  // Up to 16 random names are tried; only EEXIST leads to another try.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = opt.tmpPrefix + random::digits(12) + opt.tmpSuffix;
    // Prefix and suffix come from the options and could contain a slash, so the full name is
    // checked.
    if (!validName(tmp)) return badName(tmp);
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  opt.mode);
    if (fd < 0 && errno != EEXIST) return sysError("create", joined(path_, tmp), errno);
  }
  if (fd < 0) return sysError("create", joined(path_, tmp), EEXIST);
  // Closes the descriptor if still open and unlinks the temporary file. fd is set to -1 before a
  // close failure, so it is never closed twice.
  auto fail = [&](const char* what, int err) {
    closeQuietly(fd);
    ::unlinkat(fd_, tmp.c_str(), 0);
    return sysError(what, joined(path_, tmp), err);
  };
  if (auto e = files::fillNewFile(fd, data, opt.mode, opt.uid, opt.gid, opt.fsync))
    return fail(e->what, e->err);
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  if (opt.beforeRename) opt.beforeRename();
  // Both names resolve through fd_, and rename replaces the entry itself, so a link placed under
  // the name after the check is replaced, never followed.
  if (::renameat(fd_, tmp.c_str(), fd_, n.c_str()) != 0) return fail("rename", errno);
  // Flushing the directory makes the rename durable; its result is the call's result.
  if (opt.fsync) return sync();
  return {};
}

Result<void> Dir::chown(int uid, int gid) const {
  while (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    if (errno != EINTR) return sysError("chown", path_, errno);
  }
  return {};
}

Result<void> Dir::chmod(mode_t mode) const {
  while (::fchmod(fd_, mode) != 0) {
    if (errno != EINTR) return sysError("chmod", path_, errno);
  }
  return {};
}

Result<Dir::Owner> Dir::owner() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return Owner{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

bool Dir::isChildOf(const Dir& parent, std::string_view name) const {
  if (!validName(name)) return false;
  const std::string n(name);
  struct stat there{}, mine{};
  if (::fstatat(parent.fd_, n.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(fd_, &mine) != 0) return false;
  // Device and inode identify the directory; a link or a replacement under the name differs.
  return S_ISDIR(there.st_mode) && there.st_dev == mine.st_dev && there.st_ino == mine.st_ino;
}

Result<void> Dir::remove(std::string_view name) const {
  if (!validName(name)) return badName(name);
  const std::string n(name);
  // Flags of 0 make unlinkat refuse a directory.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return sysError("remove", joined(path_, name), errno);
  return {};
}

Result<void> Dir::sync() const {
  if (::fsync(fd_) != 0) return sysError("fsync", path_, errno);
  return {};
}

}  // namespace wm::safedir
