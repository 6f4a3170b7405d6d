#include "internal/webmail/userfiles/userfiles.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "platform/safedir/safedir.hpp"

#include <boost/system/errc.hpp>

#include <cerrno>
#include <unistd.h>

namespace wm::webmail {
namespace {

constexpr const char* kShared = ".webmail";

std::function<void()>& beforeRenameHook() {
  static std::function<void()> hook;
  return hook;
}

std::string stripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Parent directory in the lexical sense ("a/b" -> "a", "b" -> ".", "/a" -> "/").
std::string parentOf(const std::string& p) { return files::dirName(stripTrailingSlashes(p)); }

// The directory that holds ".webmail": the maildir's grandparent. It is the
// host's layout and is opened by path; everything below it is walked without
// following links.
std::string baseOf(const model::Mailbox& mb) { return parentOf(parentOf(mb.maildir)); }

Result<model::Mailbox> lookup(const mail::Manager& mail, std::string_view address) {
  auto mb = mail.Get(address);
  if (!mb) return makeError("not found");
  return mb;
}

// A refused link is someone trying to steer the process: say so in the log.
template <class T>
Result<T> logged(Result<T> r, std::string_view address) {
  if (!r && safedir::isLinkRefused(r.error()))
    log::logf("userfiles %.*s: %s", static_cast<int>(address.size()), address.data(),
              r.error().text.c_str());
  return r;
}

Result<safedir::Dir> ownDir(const model::Mailbox& mb) {
  WM_TRY(auto base, safedir::Dir::open(baseOf(mb)));
  WM_TRY(auto shared, base.child(kShared));
  return shared.child(mb.address);
}

Result<std::optional<std::string>> readInUnlessSame(const model::Mailbox& mb, std::string_view name,
                                                    safedir::FileState* stamp) {
  WM_TRY(auto own, ownDir(mb));
  return own.readFileUnlessSame(name, stamp);
}

Result<std::string> readIn(const model::Mailbox& mb, std::string_view name,
                           safedir::FileState* state) {
  WM_TRY(auto own, ownDir(mb));
  return own.readFile(name, state);
}

Result<safedir::FileState> statIn(const model::Mailbox& mb, std::string_view name) {
  WM_TRY(auto own, ownDir(mb));
  return own.statFile(name);
}

struct OwnDir {
  safedir::Dir base, shared, own;
};

// The mailbox's directory, made when missing and given to its user.
Result<OwnDir> makeOwnDir(const model::Mailbox& mb) {
  WM_TRY_VOID(files::makeDirs(baseOf(mb), 0700));
  WM_TRY(auto base, safedir::Dir::open(baseOf(mb)));
  // The shared directory stays the process's own: every mailbox may pass
  // through it (0711) to reach its directory, none may list or change it.
  bool madeShared = false;
  WM_TRY(auto shared, base.makeChild(kShared, 0711, &madeShared));
  if (madeShared) WM_TRY_VOID(base.sync());
  bool madeOwn = false;
  WM_TRY(auto own, shared.makeChild(mb.address, 0700, &madeOwn));
  if (madeOwn) WM_TRY_VOID(shared.sync());
  // The directory goes to the mailbox's user when this process made it (now
  // or before, when giving it away failed). A directory that already
  // belongs to someone else is never handed on to another user.
  if (auto o = own.owner(); o && (madeOwn || o->uid == ::geteuid()))
    (void)own.chown(static_cast<int>(mb.uid), static_cast<int>(mb.gid));
  return OwnDir{std::move(base), std::move(shared), std::move(own)};
}

Result<void> writeIn(const model::Mailbox& mb, std::string_view name, std::string_view data) {
  WM_TRY(auto dirs, makeOwnDir(mb));
  auto& [base, shared, own] = dirs;

  safedir::Dir::WriteOptions opt;
  opt.mode = 0600;
  opt.uid = static_cast<int>(mb.uid);
  opt.gid = static_cast<int>(mb.gid);
  opt.fsync = true;
  // A temporary name per write (name.<random>.tmp): concurrent writers of the
  // same file each rename a complete file of their own.
  opt.tmpPrefix = std::string(name) + ".";
  opt.tmpSuffix = ".tmp";
  opt.beforeRename = beforeRenameHook();
  WM_TRY_VOID(own.writeFile(name, data, opt));
  // The file went into the directory that was opened. If that directory was
  // moved or replaced meanwhile, the file is not where readers look.
  if (!own.isChildOf(shared, mb.address) || !shared.isChildOf(base, kShared))
    return Error(boost::system::error_code(ELOOP, boost::system::generic_category()),
                 "write " + own.path() + "/" + std::string(name) +
                     ": the directory was moved during the write");
  return {};
}

}  // namespace

std::string webmailDir(const model::Mailbox& mb) {
  return files::joinPath(files::joinPath(baseOf(mb), kShared), mb.address);
}

Result<std::string> readUserFile(const mail::Manager& mail, std::string_view address,
                                 std::string_view name) {
  return readUserFile(mail, address, name, nullptr);
}

Result<std::string> readUserFile(const mail::Manager& mail, std::string_view address,
                                 std::string_view name, safedir::FileState* state) {
  WM_TRY(auto mb, lookup(mail, address));
  return logged(readIn(mb, name, state), address);
}

Result<safedir::FileState> statUserFile(const mail::Manager& mail, std::string_view address,
                                        std::string_view name) {
  WM_TRY(auto mb, lookup(mail, address));
  return logged(statIn(mb, name), address);
}

Result<std::optional<std::string>> readUserFileUnlessSame(const mail::Manager& mail, std::string_view address,
                                                          std::string_view name, safedir::FileState* stamp) {
  WM_TRY(auto mb, lookup(mail, address));
  return logged(readInUnlessSame(mb, name, stamp), address);
}

Result<void> writeUserFile(const mail::Manager& mail, std::string_view address,
                           std::string_view name, std::string_view data) {
  WM_TRY(auto mb, lookup(mail, address));
  return logged(writeIn(mb, name, data), address);
}

Result<safedir::Dir> openUserDir(const model::Mailbox& mb) {
  WM_TRY(auto dirs, logged(makeOwnDir(mb), mb.address));
  return std::move(dirs.own);
}

bool isNotExist(const Error& e) {
  return e.code == boost::system::errc::no_such_file_or_directory;
}

void setBeforeRenameHookForTest(std::function<void()> hook) { beforeRenameHook() = std::move(hook); }

}  // namespace wm::webmail
