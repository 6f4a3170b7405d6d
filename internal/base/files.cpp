/*
 * POSIX file helpers built on raw descriptors: readFile reads until end of file, and atomicWrite
 * creates a temporary file in the target's directory, fills it through fillNewFile, closes it and
 * renames it over the target. Each failing system call becomes an Error in the generic category
 * holding errno and a sentence naming the step and path. makeDirs creates missing ancestors
 * through dirName before the directory itself. With fsync the file is flushed before the rename
 * and the directory after it.
 */
#include "internal/base/files.hpp"

#include "internal/base/random.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wm::files {
namespace {

// Produces texts like "open /a/b: No such file or directory", while the code keeps the raw errno
// for comparison.
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error(boost::system::error_code(err, boost::system::generic_category()),
               what + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is simply retried; any other error closes fd first, saving
      // errno before close can change it.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  // "/x" has its only slash at position 0, so its parent is "/" rather than an empty string.
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // An absolute b replaces a, so joinPath("/d", "/e") gives "/e".
  if (!b.empty() && b.front() == '/') return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (isDir(path)) return {};
  std::string parent = dirName(path);
  // Recursion stops at "." and "/" and at a path that is its own parent; for "a/b/c" it makes "a",
  // then "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    auto r = makeDirs(parent, mode);
    if (!r) return r;
  }
  // EEXIST is tolerated because the directory may appear between isDir and mkdir; the check below
  // then rejects a non-directory of that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  if (!isDir(path)) return sysError("mkdir", path, ENOTDIR);
  return {};
}

Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return sysError("fsync", dir, e);
  return {};
}

std::optional<FileStepError> fillNewFile(int fd, std::string_view data, mode_t mode, int uid,
                                         int gid, bool fsync) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileStepError{"write", errno};
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return FileStepError{"chmod", errno};
  if (uid >= 0 && gid >= 0) {
    // Ownership is retried only on EINTR; any other fchown failure is ignored and the file is
    // still flushed and kept.
    while (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
    }
  }
  if (fsync && ::fsync(fd) != 0) return FileStepError{"fsync", errno};
  return std::nullopt;
}

Result<void> atomicWrite(const std::string& path, std::string_view data,
                         const WriteOptions& opt) {
  std::string dir = dirName(path);
  std::string tmp;
  int fd = -1;
  // Random names are opened with O_EXCL and retried up to 16 times on collision; a fixed name uses
  // O_TRUNC, so its first attempt decides.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = joinPath(dir, opt.fixedTmpName.empty()
                            ? opt.tmpPrefix + random::digits(12) + opt.tmpSuffix
                            : opt.fixedTmpName);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opt.fixedTmpName.empty() ? O_EXCL : O_TRUNC);
    fd = ::open(tmp.c_str(), flags, opt.mode);
    // Any error other than EEXIST, or any error at all with a fixed name, returns at once.
    if (fd < 0 && (errno != EEXIST || !opt.fixedTmpName.empty()))
      return sysError("create", tmp, errno);
  }
  // All 16 random names already existed.
  if (fd < 0) return sysError("create", tmp, EEXIST);
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(what, tmp, err);
  };
  if (auto e = fillNewFile(fd, data, opt.mode, opt.uid, opt.gid, opt.fsync))
    return fail(e->what, e->err);
  // On a close failure the temporary is unlinked directly rather than through fail, which would
  // close fd a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, e);
  }
  // The rename swaps the target in one step; if it fails the old target is untouched and the
  // temporary is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", tmp, e);
  }
  if (opt.fsync) return syncDir(dir);
  return {};
}

}  // namespace wm::files
