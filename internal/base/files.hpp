#pragma once
// File helpers: whole-file reads and atomic replacement.

#include "internal/base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace wm::files {

// Reads a whole file. A missing file gives an error whose code is
// errc::no_such_file_or_directory.
Result<std::string> readFile(const std::string& path);

struct WriteOptions {
  mode_t mode = 0600;
  bool fsync = false;         // flush file and directory before returning
  int uid = -1, gid = -1;     // chown the new file when both are >= 0 (failure ignored)
  // Temporary name: dir + "/" + tmpPrefix + <random digits> + tmpSuffix, or,
  // when fixedTmpName is set, exactly that name in the directory.
  std::string tmpPrefix = ".";
  std::string tmpSuffix = ".tmp";
  std::string fixedTmpName;
};

// Fills a freshly created file: writes all of data to fd, sets mode and (when
// uid and gid are both >= 0; failure ignored) the owner on the descriptor,
// and flushes it when fsync is set. The step that failed ("write", "chmod",
// "fsync") and its errno, or nothing. fd stays open.
struct FileStepError {
  const char* what;
  int err;
};
std::optional<FileStepError> fillNewFile(int fd, std::string_view data, mode_t mode, int uid,
                                         int gid, bool fsync);

// Writes to a temporary file in the target's directory and renames it over the
// target. Readers see the old or the new content whole. The temporary file is
// removed on every failure.
Result<void> atomicWrite(const std::string& path, std::string_view data,
                         const WriteOptions& opt = {});

// mkdir -p with the given mode for created directories.
Result<void> makeDirs(const std::string& path, mode_t mode);

// fsync of a directory (after a rename inside it).
Result<void> syncDir(const std::string& dir);

bool exists(const std::string& path);
bool isDir(const std::string& path);

std::string dirName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace wm::files
