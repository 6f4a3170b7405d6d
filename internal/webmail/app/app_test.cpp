/*
 * Builds App on a throwaway root directory and checks what New leaves behind. On a fresh root it
 * creates two distinct 32-byte keys, stores them (the session key with mode 0600) and creates the
 * state directory. It also logs that no master password exists. An existing long key is reused
 * whole, and the master password file is read with surrounding white space trimmed. A key path
 * that cannot be written makes New fail. Route tests check that /healthz answers every method and
 * that unclaimed paths reach the "/" fallback. The version tests check "dev" until setVersion
 * changes it.
 */
#include "internal/webmail/app/app.hpp"
#include "internal/webmail/core/server.hpp"

#include "internal/base/files.hpp"
#include "internal/base/log.hpp"
#include "platform/http/recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace wm::webmail {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX with a unique name and creates the directory; the destructor removes
// it with everything inside.
struct TempRoot {
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "wm-core-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() { fs::remove_all(path); }
  std::string file(const std::string& rel) const { return path + "/" + rel; }
  std::string path;
};

// Routes every log line into lines for the test's life, then restores the default sink with an
// empty function.
struct LogCapture {
  LogCapture() {
    log::setSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { log::setSinkForTest({}); }
  std::vector<std::string> lines;
};

// The exact line New logs when etc/webmail-master.pass is missing.
const char* kNoMaster =
    "vexlo-webmail: no master password yet \xE2\x80\x94 SSO disabled until mail is applied with "
    "webmail enabled\n";

// Loads the configuration for root and builds the whole App from it, passing either failure
// through.
Result<std::unique_ptr<App>> newAt(const std::string& root) {
  auto cfg = config::Load(root);
  if (!cfg) return cfg.error();
  return New(std::make_shared<const config::Config>(std::move(*cfg)));
}

TEST(New, FreshRootCreatesKeysAndLogsMissingMasterPassword) {
  TempRoot root;
  LogCapture logs;
  auto s = newAt(root.path);
  ASSERT_TRUE(s) << s.error().text;
  Server& srv = *(*s)->server;
  EXPECT_EQ(srv.ssoSecret.size(), 32u);
  EXPECT_EQ(srv.sessSecret.size(), 32u);
  EXPECT_NE(srv.ssoSecret, srv.sessSecret);
  EXPECT_EQ(files::readFile(root.file("etc/webmail-sso.key")).value(), srv.ssoSecret);
  EXPECT_EQ(files::readFile(root.file("etc/webmail-session.key")).value(), srv.sessSecret);
  struct stat st{};
  ASSERT_EQ(::stat(root.file("etc/webmail-session.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(root.file("state")));
  EXPECT_EQ(srv.masterSecret, "");
  ASSERT_EQ(logs.lines.size(), 1u);
  // The timestamp prefix is 20 characters: 10 for the date, a space, 8 for the time and a space.
  EXPECT_EQ(logs.lines[0].substr(20), kNoMaster);  // after "YYYY/MM/DD HH:MM:SS "
}

TEST(New, ReusesKeysAndReadsMasterPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;
    bool logged;
  };
  // " \t s3cret pass\r\n\n" loses the leading blanks and trailing line ends but keeps the inner
  // space. An empty file gives an empty password without a log line, and only a missing file logs.
  const Case cases[] = {
      {"trimmed", std::string(" \t s3cret pass\r\n\n"), "s3cret pass", false},
      {"empty file", std::string(""), "", false},
      {"missing", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ASSERT_TRUE(files::makeDirs(root.file("etc"), 0750));
    // 40 bytes, more than the 32 a fresh key has; the test expects it used as it stands.
    std::string sso(40, 'k');
    ASSERT_TRUE(files::atomicWrite(root.file("etc/webmail-sso.key"), sso));
    if (c.file) ASSERT_TRUE(files::atomicWrite(root.file("etc/webmail-master.pass"), *c.file));
    LogCapture logs;
    auto s = newAt(root.path);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ((*s)->server->ssoSecret, sso);  // a long enough key is used whole
    EXPECT_EQ((*s)->server->masterSecret, c.want);
    EXPECT_EQ(logs.lines.size(), c.logged ? 1u : 0u);
  }
}

TEST(New, KeyFileThatCannotBeCreatedFails) {
  for (const char* key : {"etc/webmail-sso.key", "etc/webmail-session.key"}) {
    SCOPED_TRACE(key);
    TempRoot root;
    // A directory (with a child) sits where the key file should go, so the key cannot be created
    // there.
    fs::create_directories(root.file(key) + "/in-the-way");
    LogCapture logs;
    auto s = newAt(root.path);
    EXPECT_FALSE(s);
  }
}

TEST(Routes, HealthAnswersAnyMethod) {
  TempRoot root;
  LogCapture logs;
  auto s = newAt(root.path);
  ASSERT_TRUE(s);
  const http::Mux& mux = (*s)->Handler();
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    http::Request r;
    r.method = method;
    r.path = "/healthz";
    http::ResponseRecorder w;
    http::runHandler([&](http::Request& q, http::ResponseWriter& rw) { return mux.serve(q, rw); }, r, w);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, "{\"ok\":true,\"service\":\"vexlo-webmail\"}\n");
  }
  // Paths no route claims go to the fallback, whatever serves it.
  for (const char* path : {"/api/nonexistent", "/inbox/42", "/healthz/x"}) {
    SCOPED_TRACE(path);
    // Every unclaimed path, including one under /healthz, resolves to the same pattern as "/".
    EXPECT_EQ(mux.route(path, "").pattern, mux.route("/", "").pattern);
  }
}

TEST(Version, DevUntilSet) {
  EXPECT_EQ(version(), "dev");
  setVersion("1.2.3");
  EXPECT_EQ(version(), "1.2.3");
  setVersion("dev");
}

}  // namespace
}  // namespace wm::webmail
