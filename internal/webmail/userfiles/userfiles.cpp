#include "internal/webmail/userfiles/userfiles.hpp"

#include "internal/base/files.hpp"

#include <boost/system/errc.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace wm::webmail {
namespace {

std::string stripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Parent directory in the lexical sense ("a/b" -> "a", "b" -> ".", "/a" -> "/").
std::string parentOf(const std::string& p) { return files::dirName(stripTrailingSlashes(p)); }

void giveTo(const std::string& path, const model::Mailbox& mb) {
  while (::chown(path.c_str(), static_cast<uid_t>(mb.uid), static_cast<gid_t>(mb.gid)) != 0 &&
         errno == EINTR) {
  }
}

Result<model::Mailbox> lookup(const mail::Manager& mail, std::string_view address) {
  auto mb = mail.Get(address);
  if (!mb) return makeError("not found");
  return mb;
}

}  // namespace

std::string webmailDir(const model::Mailbox& mb) {
  std::string up2 = parentOf(parentOf(mb.maildir));
  return files::joinPath(files::joinPath(up2, ".webmail"), mb.address);
}

Result<std::string> readUserFile(const mail::Manager& mail, std::string_view address,
                                 std::string_view name) {
  WM_TRY(auto mb, lookup(mail, address));
  return files::readFile(files::joinPath(webmailDir(mb), std::string(name)));
}

Result<void> writeUserFile(const mail::Manager& mail, std::string_view address,
                           std::string_view name, std::string_view data) {
  WM_TRY(auto mb, lookup(mail, address));
  const std::string dir = webmailDir(mb);
  WM_TRY_VOID(files::makeDirs(dir, 0700));
  giveTo(files::dirName(dir), mb);
  giveTo(dir, mb);

  files::WriteOptions opt;
  opt.mode = 0600;
  opt.uid = static_cast<int>(mb.uid);
  opt.gid = static_cast<int>(mb.gid);
  // A temporary name per write (name.<random>.tmp): concurrent writers of the
  // same file each rename a complete file of their own.
  opt.tmpPrefix = std::string(name) + ".";
  opt.tmpSuffix = ".tmp";
  return files::atomicWrite(files::joinPath(dir, std::string(name)), data, opt);
}

bool isNotExist(const Error& e) {
  return e.code == boost::system::errc::no_such_file_or_directory;
}

}  // namespace wm::webmail
