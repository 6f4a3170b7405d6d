/*
 * Keeps one text file per record under a kind directory, checks kind and record names before any
 * path is built, and copies a record's previous content into a per-record backup directory before
 * each overwrite or removal. Writers construct WriteLock, which holds the store mutex and then an
 * exclusive flock on the open lock descriptor; saveText, updateText and Delete take it, and
 * writeLocked and snapshot run only beneath them. A write runs makeDirs for the kind, then
 * snapshot, then files::atomicWrite. snapshot writes a microsecond-stamped copy with writeNew and
 * trims the directory to the newest kSnapshotsKept names. Exists, List and loadText take no lock
 * of their own.
 */
#include "internal/state/store.hpp"

#include "internal/base/files.hpp"
#include "internal/base/quote.hpp"
#include "internal/base/random.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wm::state {
namespace {

// The errno value becomes a generic-category code so callers can compare it with boost errc
// values, as snapshot does with file_exists from writeNew.
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error(boost::system::error_code(err, boost::system::generic_category()),
               what + " " + path + ": " + std::strerror(err));
}

// Built once on first use and shared by every validName call; the first character must be a letter
// or digit, so names starting with '.', '-' or '_' are refused.
const RE2& namePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}

// UTC time of now as 20260301T090507.123456.
std::string snapshotStamp() {
  auto now = std::chrono::system_clock::now();
  // Microseconds since the epoch: the seconds go to gmtime_r and the remainder becomes the
  // six-digit fraction, so stamps have a fixed width and sort in time order as plain strings.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  struct tm tmv{};
  gmtime_r(&secs, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%06lld", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                static_cast<long long>(us % 1000000));
  return buf;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names of the non-directory entries of dir; a missing directory is empty.
Result<std::vector<std::string>> fileEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return sysError("open", dir, errno);
  }
  int dfd = ::dirfd(d);
  // readdir returns null both at the end and on error, so errno is cleared before the loop and
  // read afterwards to tell the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // d_type may be unknown on some filesystems, and a symlink's own type says nothing of its
    // target, so fstatat (which follows links) decides; a failed stat counts as not a directory
    // and the name is kept.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st{};
      isDir = ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) out.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return sysError("read", dir, err);
  return out;
}

// Writes data to path, which must not exist yet; removed again on failure.
Result<void> writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes an existing path fail with EEXIST, which snapshot treats as a stamp collision; an
  // existing file is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sysError("create", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // An interrupted write retries at the same offset; short writes advance off and the loop
      // continues until every byte is written.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return sysError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // fchmod sets the exact mode because the mode given to open is reduced by the umask; a failure
  // here or in close also removes the partly written file.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return sysError("write", path, e);
  }
  return {};
}

}  // namespace

bool validName(std::string_view s) {
  // Empty names, dot names and names with a slash are refused here without running the regex.
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string_view::npos) return false;
  // The match covers the view's full length, so an embedded NUL or a non-ASCII byte fails the
  // match instead of ending the string early.
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), namePattern());
}

namespace {

// Controls, the C1 range, soft hyphen, line and paragraph separators,
// zero-width and bidi marks, the byte-order mark and interlinear annotation
// characters are escaped in names shown in messages.
bool printableInName(char32_t cp) {
  return !(cp <= 0x9f || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
           (cp >= 0x200b && cp <= 0x200f) || (cp >= 0xfff9 && cp <= 0xfffb));
}

}  // namespace

// The predicate decides which code points quoteEscaped escapes; invalidName builds its message
// from this quoting.
std::string quoteName(std::string_view s) { return quoteEscaped(s, printableInName); }

Error invalidName(std::string_view s) { return makeError("invalid name " + quoteName(s)); }

// The store lock: the in-process mutex, then the advisory lock on state/.lock.
class Store::WriteLock {
 public:
  // Members are built in declaration order: guard_ locks mu_ first, then the body takes the flock,
  // retrying while EINTR interrupts it. A failed flock leaves rc_ nonzero while the mutex stays
  // held until destruction, so callers check status() before writing.
  explicit WriteLock(Store& s) : store_(s), guard_(s.mu_) {
    while ((rc_ = ::flock(s.lockFd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc_ != 0) err_ = errno;
  }
  ~WriteLock() {
    // Only a lock actually obtained is released; guard_ is destroyed after this body, so the file
    // lock goes before the mutex.
    if (rc_ == 0) ::flock(store_.lockFd_, LOCK_UN);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  Result<void> status() const {
    if (rc_ == 0) return {};
    // err_ is the flock errno captured in the constructor, since later calls may overwrite errno.
    return sysError("lock", store_.stateDir_ + "/.lock", err_);
  }

 private:
  Store& store_;
  std::lock_guard<std::mutex> guard_;
  int rc_ = -1;
  int err_ = 0;
};

// Takes ownership of lockFd; the destructor closes it.
Store::Store(std::string stateDir, std::string backupDir, int lockFd)
    : stateDir_(std::move(stateDir)), backupDir_(std::move(backupDir)), lockFd_(lockFd) {}

Store::~Store() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<std::shared_ptr<Store>> Open(const std::string& root) {
  std::string stateDir = files::joinPath(root, "state");
  std::string backupDir = files::joinPath(root, "var/backup/state");
  // makeDirs creates missing parents; the chmod calls then force 0750 on directories that already
  // existed or were narrowed by the umask, and their failure is ignored.
  WM_TRY_VOID(files::makeDirs(stateDir, 0750));
  WM_TRY_VOID(files::makeDirs(backupDir, 0750));
  (void)::chmod(stateDir.c_str(), 0750);
  (void)::chmod(backupDir.c_str(), 0750);
  std::string lockPath = stateDir + "/.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", lockPath, errno);
  // The constructor is private and Open is its friend, so every store comes from here already
  // holding its lock descriptor, which stays open because the flock belongs to this open file
  // description.
  return std::shared_ptr<Store>(new Store(stateDir, backupDir, fd));
}

std::string Store::recordPath(std::string_view kind, std::string_view name) const {
  // For kind forwards and name a_at_b.c this gives <stateDir>/forwards/a_at_b.c.toml.
  return stateDir_ + "/" + std::string(kind) + "/" + std::string(name) + ".toml";
}

bool Store::Exists(std::string_view kind, std::string_view name) const {
  if (!validName(kind) || !validName(name)) return false;
  struct stat st{};
  // stat follows symlinks, so a link to a regular file counts as existing; any stat failure gives
  // false.
  return ::stat(recordPath(kind, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> Store::List(std::string_view kind) const {
  if (!validName(kind)) return invalidName(kind);
  WM_TRY(auto entries, fileEntries(stateDir_ + "/" + std::string(kind)));
  std::vector<std::string> names;
  for (auto& n : entries) {
    // Leading-dot entries are skipped so the dot-prefixed temporary files from writeLocked and
    // other hidden files never show as records; the 5 stripped bytes are the .toml suffix.
    if (n.front() == '.' || !endsWith(n, ".toml")) continue;
    names.push_back(n.substr(0, n.size() - 5));
  }
  // Plain byte comparison, so uppercase sorts before lowercase: B, a, b.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> Store::loadText(std::string_view kind, std::string_view name) const {
  if (!validName(kind)) return invalidName(kind);
  if (!validName(name)) return invalidName(name);
  return files::readFile(recordPath(kind, name));
}

// Runs only from writeLocked and Delete, both under the write lock. A missing record has nothing
// to back up and succeeds; any other read error aborts the caller, so the live file is left
// untouched.
Result<void> Store::snapshot(std::string_view kind, std::string_view name) {
  auto cur = files::readFile(recordPath(kind, name));
  if (!cur) {
    if (cur.error().code == boost::system::errc::no_such_file_or_directory) return {};
    return cur.error();
  }
  // Backups are kept per record in <backupDir>/<kind>/<name>/.
  std::string dir = backupDir_ + "/" + std::string(kind) + "/" + std::string(name);
  WM_TRY_VOID(files::makeDirs(dir, 0750));
  // Two writes within one microsecond would share a stamp: wait for the next.
  for (int attempt = 0;; ++attempt) {
    auto r = writeNew(dir + "/" + snapshotStamp() + ".toml", *cur, 0600);
    if (r) break;
    // Only a name collision is retried, 101 attempts at most; any other error returns at once.
    if (r.error().code != boost::system::errc::file_exists || attempt >= 100) return r;
    ::usleep(1);
  }
  WM_TRY(auto entries, fileEntries(dir));
  std::vector<std::string> snaps;
  for (auto& n : entries)
    if (endsWith(n, ".toml")) snaps.push_back(std::move(n));
  // Stamp names have a fixed width, so string order is time order and the oldest come first; with
  // 12 snapshots and 10 kept, the loop removes indices 0 and 1 (i + 10 < 12). Entries not ending
  // in .toml are never removed.
  if (snaps.size() <= kSnapshotsKept) return {};
  std::sort(snaps.begin(), snaps.end());
  for (size_t i = 0; i + kSnapshotsKept < snaps.size(); ++i) {
    std::string p = dir + "/" + snaps[i];
    if (::unlink(p.c_str()) != 0) return sysError("remove", p, errno);
  }
  return {};
}

Result<void> Store::saveText(std::string_view kind, std::string_view name, std::string_view text) {
  if (!validName(kind)) return invalidName(kind);
  if (!validName(name)) return invalidName(name);
  // Names are checked before the lock, so an invalid name never waits on the file lock.
  WriteLock lock(*this);
  WM_TRY_VOID(lock.status());
  return writeLocked(kind, name, text);
}

Result<void> Store::updateText(std::string_view kind, std::string_view name,
                               const std::function<Result<std::string>(const std::string&)>& change,
                               const std::function<Result<void>()>& after) {
  if (!validName(kind)) return invalidName(kind);
  if (!validName(name)) return invalidName(name);
  WriteLock lock(*this);
  WM_TRY_VOID(lock.status());
  // change sees the text read under this same lock; if change returns an error, neither a snapshot
  // nor a write happens.
  WM_TRY(std::string current, loadText(kind, name));
  WM_TRY(std::string next, change(current));
  WM_TRY_VOID(writeLocked(kind, name, next));
  if (after) return after();
  return {};
}

Result<void> Store::writeLocked(std::string_view kind, std::string_view name, std::string_view text) {
  std::string dir = stateDir_ + "/" + std::string(kind);
  // The kind directory is created on first write; snapshot runs before atomicWrite, so a failed
  // backup stops the write and the live file keeps its old content.
  WM_TRY_VOID(files::makeDirs(dir, 0750));
  WM_TRY_VOID(snapshot(kind, name));
  files::WriteOptions opt;
  opt.mode = 0600;
  opt.fsync = true;  // file, then the kind directory after the rename
  // The temporary name starts with a dot, so List skips it if one is left behind.
  opt.tmpPrefix = "." + std::string(name) + "-";
  opt.tmpSuffix = ".tmp";
  return files::atomicWrite(recordPath(kind, name), text, opt);
}

Result<void> Store::Delete(std::string_view kind, std::string_view name) {
  if (!validName(kind)) return invalidName(kind);
  if (!validName(name)) return invalidName(name);
  WriteLock lock(*this);
  WM_TRY_VOID(lock.status());
  WM_TRY_VOID(snapshot(kind, name));
  std::string path = recordPath(kind, name);
  // ENOENT is accepted, so deleting a missing record succeeds; snapshot has already succeeded for
  // it without writing anything.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return {};
}

}  // namespace wm::state
