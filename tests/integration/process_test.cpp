// Runs the real vexlo-webmail binary on a temporary root: command line,
// start-up, the health route and shutdown on a signal.

#include "tests/integration/listening.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exact /healthz body. It is 38 bytes including the newline, which is the Content-Length
// HealthzAnswerIsByteExact expects.
const char* kHealthBody = "{\"ok\":true,\"service\":\"vexlo-webmail\"}\n";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // Parent directories are created first, so a path such as root/etc/config.toml works on a fresh
  // temporary root.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// mkdtemp replaces XXXXXX with a unique suffix and creates the directory. The destructor removes
// it along with everything the child wrote there.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wm-proc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

using wm::testing::kPortEnv;
using wm::testing::listeningPort;

bool portTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

// The binary as a child process; stdout and stderr go to files. env holds
// variables set for the child only.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::string& dir,
       const std::vector<std::pair<std::string, std::string>>& env = {})
      : out_(dir + "/stdout.txt"), err_(dir + "/stderr.txt") {
    // In the child, the environment is set after fork, so the parent's own environment is
    // untouched. stdout and stderr are then redirected to the files before execv.
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      std::string bin = WM_BINARY;
      argv.push_back(bin.data());
      // argv needs mutable char pointers, so the arguments are copied into strings that live until
      // execv.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      // argv is terminated with a null pointer for execv. If execv returns, the child exits with
      // 127 through _exit, which runs none of the destructors copied from the parent.
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    // A child whose status was never collected is killed and reaped, so no test leaves the binary
    // running.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  // Exit status, or nullopt when the process is still running after limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      // Polls waitpid with WNOHANG every 10 ms. A signalled child reports 128 plus the signal
      // number, so SIGKILL gives 137. status_ is cached, so later calls and the destructor know
      // the child is already reaped.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // Waits until stderr holds text; false after the limit or when the process ended.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (stderrText().find(text) != std::string::npos) return true;
      // The process ended: look once more, since the text may have been written just before exit.
      if (wait(0ms)) return stderrText().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::string stdoutText() const { return readAll(out_); }
  std::string stderrText() const { return readAll(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Stderr lines without their "YYYY/MM/DD HH:MM:SS " prefix (checked here).
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Every line must at least hold the 20-character prefix; shorter lines fail the test and are
    // skipped.
    EXPECT_GE(line.size(), 20u);
    if (line.size() < 20) continue;
    std::string prefix = line.substr(0, 20);
    // "YYYY/MM/DD HH:MM:SS " is 20 characters: slashes at 4 and 7, spaces at 10 and 19, colons at
    // 13 and 16.
    EXPECT_TRUE(prefix[4] == '/' && prefix[7] == '/' && prefix[10] == ' ' && prefix[13] == ':' &&
                prefix[16] == ':' && prefix[19] == ' ')
        << line;
    out.push_back(line.substr(20));
  }
  return out;
}

// Blocking loopback client. The 5 s receive timeout bounds every readToEnd.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE in the test process. A short
  // send fails the test.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Everything until the peer closes (or 5 s of silence).
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is the peer closing the connection; -1 includes the receive timeout.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The raw answer with its Date line removed.
std::string withoutDate(std::string raw) {
  size_t p = raw.find("\r\nDate: ");
  // Erases from the CRLF before "Date:" up to the next CRLF, leaving one CRLF between the
  // neighbouring headers.
  if (p != std::string::npos) raw.erase(p, raw.find("\r\n", p + 2) - p);
  return raw;
}

// Sends one request with Connection: close, so readToEnd ends when the server closes. Returns
// empty when the connect fails.
std::string get(int port, const std::string& target) {
  Conn c(port);
  if (!c.ok()) return {};
  c.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return c.readToEnd();
}

std::string configWithPort(int port) { return "[webmail]\nport = " + std::to_string(port) + "\n"; }

TEST(Process, VersionPrintsOnlyTheVersionAndTouchesNothing) {
  // Each spelling of the flag must print only the version and exit 0 without creating the root
  // directory it was given.
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    SCOPED_TRACE(flag);
    TempDir tmp;
    std::string root = tmp.path + "/does-not-exist";
    Proc p({flag, "-root", root}, tmp.path);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.stdoutText(), "0.7.1-316\n");
    EXPECT_EQ(p.stderrText(), "");
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(Process, BadFlagsPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-root"}, "flag needs an argument: -root\n"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir tmp;
    Proc p(c.args, tmp.path);
    EXPECT_EQ(p.wait(10s), 2);
    std::string err = p.stderrText();
    // rfind with position 0 tests that stderr starts with the message, before the usage text.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_NE(err.find("-root string\n    \tvexlo root directory (default \"/opt/vexlo\")"), std::string::npos);
    EXPECT_NE(err.find("-version\n    \tprint version and exit"), std::string::npos);
    EXPECT_EQ(p.stdoutText(), "");
  }
}

TEST(Process, DefaultPort8091WhenZeroOrUnset) {
  // Checked up front so a busy default port skips the test rather than failing it.
  if (portTaken(8091)) GTEST_SKIP() << "127.0.0.1:8091 is in use on this machine";
  struct Case {
    const char* name;
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {"first start, no config", std::nullopt},
      {"port 0", std::string("[webmail]\nport = 0\n")},
      {"no webmail table", std::string("[mail]\nhostname = \"mx.example.org\"\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string root = tmp.path + "/root";
    // The first case writes no config; the test then expects the binary to have created one.
    if (c.config) writeFile(root + "/etc/config.toml", *c.config);
    Proc p({"-root=" + root}, tmp.path);
    // The line is written once the port is bound: from here 8091 is ours.
    // Another program (a parallel run elsewhere) may have taken it since the
    // check above; the start then fails with the serve error.
    if (!p.waitForLog("listening on")) {
      if (p.stderrText().find("serve: listen tcp 127.0.0.1:8091: bind: Address already in use") !=
          std::string::npos)
        GTEST_SKIP() << "127.0.0.1:8091 was taken by another program";
      FAIL() << p.stderrText();
    }
    auto lines = logLines(p.stderrText());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "vexlo-webmail 0.7.1-316 starting");
    EXPECT_EQ(lines.back(), "vexlo-webmail listening on 127.0.0.1:8091");
    EXPECT_TRUE(fs::exists(root + "/etc/config.toml"));
    EXPECT_NE(get(8091, "/healthz").find(kHealthBody), std::string::npos);
    p.signal(SIGTERM);
    // SIGTERM with no request in flight gives exit status 0.
    EXPECT_EQ(p.wait(6s), 0);
  }
}

TEST(Process, PortFromTheEnvironmentMustBeANumber) {
  // Empty, non-numeric, negative, above 65535 and trailing garbage must all end with status 1
  // before listening.
  for (const char* value : {"", "x", "-1", "65536", "80a", "123456"}) {
    SCOPED_TRACE(value);
    TempDir tmp;
    std::string root = tmp.path + "/root";
    // The config names a valid port, so the failure can only come from the environment value.
    writeFile(root + "/etc/config.toml", configWithPort(8097));
    Proc p({"-root", root}, tmp.path, {{kPortEnv, value}});
    EXPECT_EQ(p.wait(10s), 1);
    auto lines = logLines(p.stderrText());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "vexlo-webmail: VEXLO_WEBMAIL_PORT is not a port number");
    EXPECT_EQ(p.stderrText().find("listening on"), std::string::npos);
  }
}

// The binary on a port the kernel picks when it binds (VEXLO_WEBMAIL_PORT=0),
// read from its log. The configured port is one the binary must not use.
struct Running : ::testing::Test {
  void SetUp() override {
    root = tmp.path + "/root";
    writeFile(root + "/etc/config.toml", configWithPort(kConfiguredPort));
  }
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-root", root};
    args.insert(args.end(), extra.begin(), extra.end());
    // VEXLO_WEBMAIL_PORT=0 lets the kernel choose the port, which is read from the listening line
    // once it appears.
    proc.emplace(args, tmp.path, std::vector<std::pair<std::string, std::string>>{{kPortEnv, "0"}});
    ASSERT_TRUE(proc->waitForLog("listening on")) << proc->stderrText();
    port = listeningPort(proc->stderrText());
    ASSERT_NE(port, 0) << proc->stderrText();
    // The configured port must be ignored when the environment sets one.
    ASSERT_NE(port, kConfiguredPort);
  }
  static constexpr int kConfiguredPort = 8097;
  TempDir tmp;
  std::string root;
  int port = 0;
  std::optional<Proc> proc;
};

TEST_F(Running, HealthzAnswerIsByteExact) {
  start();
  EXPECT_EQ(withoutDate(get(port, "/healthz")),
            std::string("HTTP/1.1 200 OK\r\n"
                        "Content-Type: application/json; charset=utf-8\r\n"
                        "Content-Length: 38\r\n"
                        "Connection: close\r\n\r\n") +
                kHealthBody);
  // A second request confirms that the Date line removed by withoutDate is really sent.
  auto raw = get(port, "/healthz");
  EXPECT_NE(raw.find("\r\nDate: "), std::string::npos);
  Conn post(port);
  // POST with a body gets the same health answer as GET.
  post.send("POST /healthz HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_NE(post.readToEnd().find(std::string("\r\n\r\n") + kHealthBody), std::string::npos);
}

TEST_F(Running, UncleanPathsRedirectAndUnknownPathsGetTheStartPage) {
  start();
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"//healthz", "/healthz"},
      {"/x/../healthz?a=1", "/healthz?a=1"},
      {"/./healthz/", "/healthz/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string raw = get(port, c.target);
    // Each unclean path gets a 301 to the cleaned path, keeping the query and any trailing slash.
    EXPECT_EQ(raw.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << raw;
  }
  // Every path no route claims loads the web client, also under /api/.
  for (const char* target : {"/", "/api/nonexistent", "/mail/INBOX/42"}) {
    SCOPED_TRACE(target);
    std::string raw = get(port, target);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("<div id=\"app\"></div>"), std::string::npos) << raw;
  }
}

TEST_F(Running, MasterPasswordFileMissingIsLoggedNotFatal) {
  start();
  auto lines = logLines(proc->stderrText());
  // Exactly three lines: starting, the missing master password notice, and listening.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "vexlo-webmail 0.7.1-316 starting");
  EXPECT_EQ(lines[1],
            "vexlo-webmail: no master password yet \xE2\x80\x94 SSO disabled until mail is applied with "
            "webmail enabled");
  EXPECT_EQ(lines[2], "vexlo-webmail listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_NE(get(port, "/healthz").find(kHealthBody), std::string::npos);
  // Both key files exist now, owner-only.
  for (const char* key : {"/etc/webmail-sso.key", "/etc/webmail-session.key"}) {
    struct stat st{};
    ASSERT_EQ(::stat((root + key).c_str(), &st), 0) << key;
    // Each key is 32 bytes and readable by its owner only.
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Running, MasterPasswordPresentIsNotLogged) {
  writeFile(root + "/etc/webmail-master.pass", "secret\n");
  start();
  EXPECT_EQ(proc->stderrText().find("no master password"), std::string::npos);
}

TEST_F(Running, KeyFileThatCannotBeCreatedStopsStartup) {
  // A non-empty directory at the session key's path makes writing the key file fail.
  fs::create_directories(root + "/etc/webmail-session.key/blocked");
  // No port variable is set; startup stops before any bind.
  proc.emplace(std::vector<std::string>{"-root", root}, tmp.path);
  EXPECT_EQ(proc->wait(10s), 1);
  auto lines = logLines(proc->stderrText());
  // The starting line, then the init error.
  ASSERT_EQ(lines.size(), 2u) << proc->stderrText();
  EXPECT_EQ(lines[1].rfind("vexlo-webmail: init: ", 0), 0u) << lines[1];
  EXPECT_EQ(proc->stderrText().find("listening on"), std::string::npos);
}

TEST_F(Running, PortInUseEndsWithServeError) {
  // Another listener holds the port (one the kernel picked for it, held for
  // the whole test); the configuration names it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel picks a free port, read back with getsockname.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  writeFile(root + "/etc/config.toml", configWithPort(port));
  proc.emplace(std::vector<std::string>{"-root", root}, tmp.path);
  // The listener stays open until the child has exited, so the child's bind must fail.
  EXPECT_EQ(proc->wait(10s), 1);
  ::close(fd);
  auto lines = logLines(proc->stderrText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("vexlo-webmail: serve: listen tcp 127.0.0.1:" + std::to_string(port), 0), 0u)
      << lines.back();
}

TEST_F(Running, RequestInFlightCompletesAfterSigterm) {
  start();
  // An idle keep-alive connection and one whose request is still arriving.
  Conn idle(port);
  // A complete request without Connection: close: it is answered and the connection stays open and
  // idle.
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  Conn slow(port);
  // The header block is not ended, so this request is still in progress.
  slow.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(200ms);

  auto t0 = std::chrono::steady_clock::now();
  proc->signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  proc->signal(SIGTERM);  // a second signal changes nothing
  std::this_thread::sleep_for(300ms);
  // After 600 ms the process must still be running, because slow's request is unfinished.
  EXPECT_FALSE(proc->wait(0ms)) << "exited before the running request finished";

  // The idle connection got its answer and was then closed by the shutdown.
  std::string idleRaw = idle.readToEnd();
  EXPECT_NE(idleRaw.find(kHealthBody), std::string::npos);
  // The idle connection is answered and closed within 2 s of the first SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Finishing the request: the answer must carry Connection: close despite keep-alive, and the
  // process then exits 0.
  slow.send("Connection: keep-alive\r\n\r\n");
  std::string raw = slow.readToEnd();
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(raw.find(kHealthBody), std::string::npos);
  EXPECT_EQ(proc->wait(3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(Running, ShutdownGivesUpOnUnfinishedRequestAfterFiveSeconds) {
  start();
  Conn slow(port);
  slow.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");  // never finished
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  proc->signal(SIGINT);
  // With a request that never completes, shutdown gives up after about 5 s and still exits 0; the
  // check allows 4.5 to 6.5 s.
  EXPECT_EQ(proc->wait(8s), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6500ms);
}

}  // namespace
