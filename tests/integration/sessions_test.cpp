// Sign-in, sessions, two-factor sign-in and single sign-on through the real
// vexlo-webmail binary on temporary roots, against the local Dovecot.

#include "internal/base/json.hpp"
#include "internal/ssotoken/ssotoken.hpp"
#include "internal/twofa/pending_token.hpp"
#include "internal/twofa/totp.hpp"
#include "internal/webmail/session/token.hpp"
#include "platform/crypto/crypto.hpp"

#include "tests/integration/listening.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Integration tests that start the webmail binary as a child process on a temporary root and speak
// raw HTTP/1.1 to it over loopback. Instance owns the root, which mailfixture.py creates. Instance
// rewrites config.toml for the captcha and twofa modes, can remove the master password file, and
// tracks the child's pid and the port found in its log. Instance's destructor stops the child,
// deletes the mailboxes it added and removes the root. request() builds each request with
// Connection: close, and rawExchange() parses the reply into a Response, whose helpers pick out
// headers, JSON members and the session cookie. The tests cover sign-in, lockouts, captcha,
// sessions across restarts, cross-site refusal, two-factor sign-in, single sign-on and shutdown.
const std::string kSource = WM_SOURCE_DIR;
const std::string kMasterFile = "/var/lib/vexlo-test/etc/webmail-master.pass";
const std::string kPassword = "Corr3ct-horse";

// A file that cannot be opened yields an empty string, which start() relies on the first time,
// before the log exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Unix time in seconds, the unit of the expiry claims the tests check and of the tokens they sign
// themselves.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // Matches header names case-insensitively and returns the first match, or an empty string when
  // the header is absent, so tests can compare against "".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  // A body that does not parse gives a null value, so str() then returns an empty string instead
  // of throwing.
  bj::value json() const {
    auto v = wm::json::parse(body);
    return v ? *v : bj::value();
  }
  std::string str(const char* member) const {
    auto v = json();
    if (!v.is_object() || !v.as_object().contains(member) || !v.as_object().at(member).is_string())
      return {};
    return std::string(v.as_object().at(member).as_string());
  }
  // "webmail_session=<value>" of the Set-Cookie line, empty without one.
  std::string cookie() const {
    std::string c = header("Set-Cookie");
    auto semi = c.find(';');
    // rfind with position 0 is a prefix test; a cookie line without any attribute after its value
    // also yields an empty string.
    if (c.rfind("webmail_session=", 0) != 0 || semi == std::string::npos) return {};
    return c.substr(0, semi);
  }
  // Drops the cookie name and keeps only the signed value that verifySession() takes.
  std::string token() const {
    std::string c = cookie();
    return c.empty() ? c : c.substr(std::string("webmail_session=").size());
  }
};

// Sends the request bytes as they are and reads the answer to the end.
Response rawExchange(int port, const std::string& req) {
  Response out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without the 30 s receive timeout, a server that never closes would hang the test; with it,
  // recv() fails, and the loop ends with whatever had arrived.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect leaves status 0, which no test expects, so it shows up as a failed check.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  // Reads until the server closes the connection, which is why request() always sends Connection:
  // close.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In a status line such as "HTTP/1.1 401 Unauthorized", characters 9 to 11 hold the code 401; a
  // line shorter than 12 characters leaves status 0.
  if (line.size() >= 12) out.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits only on \n, so the \r of each CRLF is removed by hand.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), v);
  }
  // The body is taken as raw bytes after the blank line, with no decoding of any transfer
  // encoding.
  out.body = raw.substr(end + 4);
  return out;
}

Response request(int port, const std::string& method, const std::string& target,
                 const std::string& body = "", const Headers& headers = {}) {
  // The Host header is fixed, and Content-Length is always sent, as 0 for an empty body.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: webmail.example.test\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return rawExchange(port, req);
}

// A host-suite root of its own, with the binary serving it.
class Instance {
 public:
  // captcha and twofa are written into config.toml as quoted values; master = false deletes the
  // master password file, so the instance runs without a master secret.
  struct Options {
    bool master = true;
    std::string captcha = "off";
    std::string twofa = "enabled";
  };

  explicit Instance(Options o) : opt_(o) {
    EXPECT_EQ(run(kSource + "/scripts/mailstack.sh start"), 0);
    // mkdtemp() replaces the XXXXXX in place, so it needs a writable buffer and returns the
    // created directory.
    std::string tmpl = (fs::temp_directory_path() / "wm-sessions-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py root " + root_ + " --master-file " +
                  kMasterFile),
              0);
    if (!o.master) fs::remove(root_ + "/etc/webmail-master.pass");
    std::string conf = readAll(root_ + "/etc/config.toml");
    // Replaces the whole quoted value, so captcha = "off" becomes captcha = "required". Only
    // lowercase letters match, which means the value in the file must be lowercase.
    conf = std::regex_replace(conf, std::regex("captcha = \"[a-z]*\""), "captcha = \"" + o.captcha + "\"");
    conf = std::regex_replace(conf, std::regex("twofa = \"[a-z]*\""), "twofa = \"" + o.twofa + "\"");
    std::ofstream(root_ + "/etc/config.toml") << conf;
    start();
  }
  ~Instance() {
    stop();
    // Mailboxes are deleted only after the child has stopped, so no request can still be using
    // them.
    for (const auto& a : mailboxes_)
      run("python3 " + kSource + "/scripts/mailfixture.py deluser " + root_ + " " + a);
    fs::remove_all(root_);
  }

  // A fresh mailbox with kPassword.
  std::string addMailbox() {
    // Hashes the time, the pid, the number of mailboxes added so far and the root. Two mailboxes
    // made in the same second by one Instance still differ through the count.
    std::string addr = "sess-" + wm::crypto::hexEncode(wm::crypto::sha256(std::to_string(now()) +
                                                                         std::to_string(::getpid()) +
                                                                         std::to_string(mailboxes_.size()) + root_))
                                     .substr(0, 10) +
                       "@example.test";
    EXPECT_EQ(run("python3 " + kSource + "/scripts/mailfixture.py adduser " + root_ + " " + addr + " " +
                  kPassword),
              0);
    mailboxes_.push_back(addr);
    return addr;
  }

  // Starts the binary on a port the kernel picks (a new one at each start)
  // and reads it from the log.
  void start() {
    const std::string log = root_ + "/stderr.txt";
    const std::size_t from = readAll(log).size();  // the log of earlier runs stays
    // from is the offset where this run's output begins, so listeningPort() skips the port line an
    // earlier run left in the log.
    port_ = 0;
    pid_ = ::fork();
    // In the child, the port variable set to 0 lets the kernel pick a port, and stdout and stderr
    // are appended to the log. A failed exec ends the child with status 127, which the parent's
    // waitpid() sees.
    if (pid_ == 0) {
      ::setenv(wm::testing::kPortEnv, "0", 1);
      int e = ::open((root_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(e, 1);
      ::dup2(e, 2);
      std::string bin = WM_BINARY;
      std::string flag = "-root";
      std::vector<char*> argv{bin.data(), flag.data(), root_.data(), nullptr};
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    // Polls for up to 20 s every 20 ms. A child that exits first is reaped here, and pid_ becomes
    // -1 so that stop() will not signal a reused pid.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      port_ = wm::testing::listeningPort(readAll(log), from);
      if (port_ != 0) break;
      if (int st = 0; ::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (port_ == 0) {
      ADD_FAILURE() << "the server did not come up: " << readAll(log);
      return;
    }
    // The health check confirms that the child accepts requests, not just that it logged a port.
    EXPECT_EQ(request(port_, "GET", "/healthz").status, 200) << readAll(log);
  }
  // SIGTERM and the wait; the raw wait status (-1 when not running).
  int stop() {
    // pid_ <= 0 covers a child that never started, one that died during start(), and one already
    // stopped. The destructor's stop() after a test's own stop() therefore returns -1 without
    // signalling.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  std::string stderrText() const { return readAll(root_ + "/stderr.txt"); }
  int port() const { return port_; }
  // The port changes on each start, so tests must go through port() or call() after a restart
  // instead of keeping the old port.
  void restart() {
    stop();
    start();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                const Headers& headers = {}) {
    return request(port_, method, target, body, headers);
  }
  // Sends the credentials as JSON; the captcha member is added only when a solution is given, and
  // an empty string means none.
  Response login(const std::string& address, const std::string& password, bool remember = false,
                 const Headers& headers = {}, const std::string& captcha = "") {
    bj::object o;
    o["address"] = address;
    o["password"] = password;
    o["remember"] = remember;
    if (!captcha.empty()) o["captcha"] = captcha;
    return call("POST", "/api/login", bj::serialize(o), headers);
  }
  Response me(const std::string& cookie) { return call("GET", "/api/me", "", {{"Cookie", cookie}}); }

  std::string key(const std::string& name) const { return readAll(root_ + "/etc/" + name); }
  std::string log() const { return readAll(root_ + "/stderr.txt"); }
  // Reads per-address state from the mail store's directory, outside the temporary root, which is
  // why mailboxes get unique addresses.
  std::string webmailFile(const std::string& address, const std::string& name) const {
    return readAll("/var/lib/vexlo-mail/vmail/.webmail/" + address + "/" + name);
  }

 private:
  Options opt_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> mailboxes_;
};

// Solves a captcha challenge the way the web client does.
std::string solveCaptcha(Instance& in) {
  Response ch = in.call("GET", "/api/captcha");
  EXPECT_EQ(ch.status, 200) << ch.body;
  auto o = ch.json().as_object();
  std::string challenge(o.at("challenge").as_string()), salt(o.at("salt").as_string());
  std::int64_t max = o.at("maxnumber").as_int64();
  for (std::int64_t n = 0; n <= max; ++n) {
    if (wm::crypto::sha256Hex(salt + std::to_string(n)) == challenge) {
      bj::object sol;
      sol["algorithm"] = "SHA-256";
      sol["challenge"] = challenge;
      sol["number"] = n;
      sol["salt"] = salt;
      sol["signature"] = o.at("signature");
      return wm::crypto::base64Encode(bj::serialize(sol));
    }
  }
  ADD_FAILURE() << "captcha has no solution";
  return {};
}

std::string totpNow(const std::string& secret) {
  // Decodes the base32 secret and takes the code for the current time step, the same code an
  // authenticator app would show.
  return wm::twofa::totpCode(wm::crypto::base32Decode(secret).value(), wm::twofa::timeStep(now()));
}

// ---------------------------------------------------------------------------

TEST(SignIn, SuccessWrongPasswordAndCookieAttributes) {
  Instance in({});
  std::string addr = in.addMailbox();
  // Surrounding spaces and uppercase are added, so the server must trim and lowercase the address,
  // because the mailbox it reports must equal addr.
  std::string typed = "  " + addr + " ";
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // With remember, the cookie gets Max-Age 604800 (7 days) and the token expires after as long.
  // Without it, the cookie has no Max-Age and the token expires after 86400 s (1 day).
  struct Row {
    bool remember;
    std::int64_t lifetime;
    std::string attrs;
  } rows[] = {
      {true, 604800, "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax"},
      {false, 86400, "; Path=/; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.remember);
    Response r = in.login(typed, kPassword, row.remember);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Set-Cookie"), r.cookie() + row.attrs);
    EXPECT_EQ(r.str("mailbox"), addr);
    // A prefix test with rfind at position 0, which fixes the members' order in the body.
    EXPECT_EQ(r.body.rfind("{\"aiEnabled\":false,\"authenticated\":true,\"mailbox\":", 0), 0u)
        << "members in name order: " << r.body;
    auto claims = wm::webmail::verifySession(in.key("webmail-session.key"), r.token());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->mailbox, addr);
    // The server's expiry must be within 30 s of the expected one, allowing for the time between
    // the request and now().
    EXPECT_NEAR(static_cast<double>(claims->expiry), static_cast<double>(now() + row.lifetime), 30);

    Response me = in.me(r.cookie());
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.str("mailbox"), addr);
    Response out = in.call("POST", "/api/logout", "", {{"Cookie", r.cookie()}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    EXPECT_EQ(out.header("Set-Cookie"), "webmail_session=; Path=/; Max-Age=0; HttpOnly; Secure");
  }

  Response bad = in.login(addr, "wrong-password");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"Wrong email or password.\"}\n");
  EXPECT_EQ(bad.header("Set-Cookie"), "");
  Response nobody = in.me("");
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.body, "{\"authenticated\":false}\n");
  EXPECT_EQ(in.call("GET", "/api/login").body, "{\"error\":\"POST required\"}\n");
  // A 9000-character password in an otherwise valid body is refused as a bad request, not checked
  // against the mail server.
  EXPECT_EQ(in.call("POST", "/api/login", "{\"address\":\"a@b\",\"password\":\"" + std::string(9000, 'x') + "\"}").body,
            "{\"error\":\"bad request\"}\n");
  EXPECT_EQ(in.login(addr, "").body, "{\"error\":\"Enter your email address and password.\"}\n");
}

TEST(SignIn, LockOutGrowsPerClientAddressAndResetsOnSuccess) {
  Instance in({});
  std::string addr = in.addMailbox();
  // The front server appends the real address; what the client sent before it is ignored.
  const Headers client{{"X-Forwarded-For", "10.9.9.9, 203.0.113.50"}};
  // Six failures, all from the client whose last forwarded address is 203.0.113.50.
  for (int i = 1; i <= 6; ++i) {
    Response r = in.login(addr, "wrong", false, client);
    EXPECT_EQ(r.status, 401) << "failure " << i;
  }
  auto locked = std::chrono::steady_clock::now();
  // A different first entry with the same last entry is still blocked, which shows that only the
  // last entry counts.
  Response blocked = in.login(addr, kPassword, false, {{"X-Forwarded-For", "10.1.1.1, 203.0.113.50"}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "{\"error\":\"Too many attempts. Please wait a minute and try again.\"}\n");
  // Here the last entry differs, so this request counts as another client even with the locked
  // address inside the list.
  Response other = in.login(addr, kPassword, false, {{"X-Forwarded-For", "203.0.113.50, 203.0.113.51"}});
  EXPECT_EQ(other.status, 200) << "another client is not locked";

  // The 6th failure locks for 2 s.
  Response r;
  // Retries every 100 ms for up to 10 s. Success no sooner than 1.5 s after the lock fits a lock
  // of about 2 s.
  for (int i = 0; i < 100; ++i) {
    r = in.login(addr, kPassword, false, client);
    if (r.status != 429) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_GE(std::chrono::steady_clock::now() - locked, 1500ms);
  // The success forgot the count: a new failure does not lock.
  EXPECT_EQ(in.login(addr, "wrong", false, client).status, 401);
  EXPECT_EQ(in.login(addr, kPassword, false, client).status, 200);
}

TEST(Captcha, EnabledAfterThreeFailuresOfOneAddress) {
  Instance in({.captcha = "enabled"});
  std::string addr = in.addMailbox();
  // Two clients told apart by X-Real-IP; after three failures from a, only a is asked for a
  // captcha.
  const Headers a{{"X-Real-IP", "198.51.100.20"}}, b{{"X-Real-IP", "198.51.100.21"}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(in.login(addr, "wrong", false, a).status, 401);
  EXPECT_EQ(in.call("GET", "/api/loginmeta", "", a).body, "{\"captcha\":true}\n");
  EXPECT_EQ(in.call("GET", "/api/loginmeta", "", b).body, "{\"captcha\":false}\n");

  Response without = in.login(addr, kPassword, false, a);
  EXPECT_EQ(without.status, 400);
  EXPECT_EQ(without.body, "{\"error\":\"Please complete the verification and try again.\"}\n");
  // A solved captcha lets the sign-in through, and the success clears a's failures, so loginmeta
  // stops asking for one.
  Response with = in.login(addr, kPassword, false, a, solveCaptcha(in));
  EXPECT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(in.call("GET", "/api/loginmeta", "", a).body, "{\"captcha\":false}\n");
}

TEST(Captcha, RequiredAndEachSolutionOnce) {
  Instance in({.captcha = "required"});
  std::string addr = in.addMailbox();
  EXPECT_EQ(in.call("GET", "/api/loginmeta").body, "{\"captcha\":true}\n");
  EXPECT_EQ(in.login(addr, kPassword).status, 400);
  std::string solution = solveCaptcha(in);
  EXPECT_EQ(in.login(addr, kPassword, false, {}, solution).status, 200);
  // Replaying an accepted solution is refused with the same message as a missing one.
  Response again = in.login(addr, kPassword, false, {}, solution);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.str("error"), "Please complete the verification and try again.");
}

TEST(Sessions, RestartKeepsThemOnlyWithAMasterSecret) {
  // With the master secret, the remembered session is served again after a restart; without it,
  // the same cookie gets 401.
  for (bool master : {true, false}) {
    SCOPED_TRACE(master);
    Instance in({.master = master});
    std::string addr = in.addMailbox();
    Response r = in.login(addr, kPassword, true);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(in.me(r.cookie()).status, 200);
    in.restart();
    Response me = in.me(r.cookie());
    EXPECT_EQ(me.status, master ? 200 : 401) << me.body;
    if (master) EXPECT_EQ(me.str("mailbox"), addr);
  }
}

TEST(Sessions, LogoutEverywhereOutlivesARestart) {
  Instance in({});
  std::string addr = in.addMailbox();
  Response a = in.login(addr, kPassword), b = in.login(addr, kPassword, true);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  Response all = in.call("POST", "/api/logout-all", "", {{"Cookie", a.cookie()}});
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "{\"ok\":true}\n");
  EXPECT_EQ(all.header("Set-Cookie"), "webmail_session=; Path=/; Max-Age=0; HttpOnly; Secure");
  // Signing out everywhere writes version "1" to session.ver. Both earlier tokens then fail, and
  // keep failing after a restart, while a new sign-in carries version 1 and survives one.
  EXPECT_EQ(in.webmailFile(addr, "session.ver"), "1");
  EXPECT_EQ(in.me(a.cookie()).status, 401);
  EXPECT_EQ(in.me(b.cookie()).status, 401);
  in.restart();
  EXPECT_EQ(in.me(a.cookie()).status, 401);
  EXPECT_EQ(in.me(b.cookie()).status, 401);
  Response fresh = in.login(addr, kPassword);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(wm::webmail::verifySession(in.key("webmail-session.key"), fresh.token())->version, 1);
  in.restart();
  EXPECT_EQ(in.me(fresh.cookie()).status, 200);
}

TEST(Sessions, CrossSiteRequestsChangeNothing) {
  Instance in({});
  std::string addr = in.addMailbox();
  Response r = in.login(addr, kPassword);
  ASSERT_EQ(r.status, 200);
  const std::string c = r.cookie();
  struct Row {
    const char* name;
    std::string method;
    Headers headers;
    int status;
  } rows[] = {
      {"link", "GET", {}, 405},
      {"cross-site form", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign origin", "POST", {{"Origin", "https://evil.example"}}, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Headers h = row.headers;
    h.emplace_back("Cookie", c);
    Response x = in.call(row.method, "/api/logout-all", "", h);
    EXPECT_EQ(x.status, row.status) << x.body;
    EXPECT_NE(x.str("error"), "");
    EXPECT_EQ(x.header("Set-Cookie"), "");
    EXPECT_EQ(in.me(c).status, 200);
    EXPECT_FALSE(fs::exists("/var/lib/vexlo-mail/vmail/.webmail/" + addr + "/session.ver"));
  }
  // GET on a state-changing 2FA route is refused before anything is written, so twofa.json must
  // not appear.
  Response begin = in.call("GET", "/api/2fa/begin", "", {{"Cookie", c}});
  EXPECT_EQ(begin.status, 405);
  EXPECT_FALSE(fs::exists("/var/lib/vexlo-mail/vmail/.webmail/" + addr + "/twofa.json"));
  Response foreignLogin = in.login(addr, kPassword, false, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(foreignLogin.status, 403);
  EXPECT_EQ(foreignLogin.cookie(), "");
  // The own site's request goes through.
  Response own = in.call("POST", "/api/logout-all", "",
                         {{"Cookie", c}, {"Origin", "https://webmail.example.test"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(in.me(c).status, 401);
}

TEST(TwoFactor, SetupSignInRecoveryCodesAndDisable) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string c = in.login(addr, kPassword).cookie();
  ASSERT_FALSE(c.empty());
  const Headers withCookie{{"Cookie", c}};

  Response begin = in.call("POST", "/api/2fa/begin", "", withCookie);
  ASSERT_EQ(begin.status, 200) << begin.body;
  const std::string secret = begin.str("secret");
  // A 32-character secret, which base32 decodes for totpNow().
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(begin.str("uri").rfind("otpauth://totp/Webmail%20%28mail.vexlo.test%29:" + addr + "?", 0), 0u)
      << begin.str("uri");
  EXPECT_EQ(begin.str("qr").rfind("data:image/svg+xml;base64,", 0), 0u);
  EXPECT_EQ(in.call("GET", "/api/2fa", "", withCookie).body,
            "{\"allowed\":true,\"enabled\":false,\"required\":false}\n");

  // A code with a non-digit is refused with the same message as a wrong one.
  Response wrong = in.call("POST", "/api/2fa/confirm", "{\"code\":\"000000x\"}", withCookie);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.str("error"), "That code is incorrect. Try again.");
  Response confirm = in.call("POST", "/api/2fa/confirm", "{\"code\":\"" + totpNow(secret) + "\"}", withCookie);
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  std::vector<std::string> codes;
  const bj::value answer = confirm.json();
  // Confirming returns the recovery codes, and the test keeps them for the steps below.
  for (const auto& v : answer.as_object().at("recovery").as_array())
    codes.emplace_back(v.as_string());
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(in.call("GET", "/api/2fa", "", withCookie).body,
            "{\"allowed\":true,\"enabled\":true,\"required\":false}\n");
  const std::string record = in.webmailFile(addr, "twofa.json");
  // The plaintext secret must not appear in the stored record, whose secret field carries an
  // enc:v1: prefix instead.
  EXPECT_EQ(record.find(secret), std::string::npos) << "the secret is sealed at rest";
  EXPECT_NE(record.find("\"secret\":\"enc:v1:"), std::string::npos) << record;

  // Password sign-in now hands out a pending token instead of a session.
  Response pending = in.login(addr, kPassword);
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(pending.cookie(), "");
  EXPECT_EQ(pending.json().as_object().at("twofa_required"), bj::value(true));
  const std::string p = pending.str("pending");
  // Posts the pending token and a code to the second step, optionally with extra headers such as
  // X-Real-IP.
  auto second = [&](const std::string& pend, const std::string& code, const Headers& h = {}) {
    bj::object o;
    o["pending"] = pend;
    o["code"] = code;
    return in.call("POST", "/api/login/2fa", bj::serialize(o), h);
  };
  Response bad = second(p, "123456");
  // If 123456 happens to be the current code, a second, different guess keeps the 401 check
  // meaningful.
  if (bad.status == 200) bad = second(p, "654321");  // the one-in-a-million match
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.str("error"), "That code is incorrect. Try again.");
  Response ok = second(p, totpNow(secret));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.cookie(), "");
  // The first sign-in was made without remember, so the session cookie after the second step has
  // no Max-Age either.
  EXPECT_EQ(ok.header("Set-Cookie").find("Max-Age"), std::string::npos);
  EXPECT_EQ(in.me(ok.cookie()).str("mailbox"), addr);

  // Recovery codes: any spelling, once.
  std::string typed = codes[0];
  // Removes the first dash, uppercases the code and adds spaces before, after and after its third
  // character; the server must still accept it.
  typed.erase(typed.find('-'), 1);
  for (auto& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  typed = " " + typed.substr(0, 3) + " " + typed.substr(3) + " ";
  EXPECT_EQ(second(p, typed).status, 200);
  // The same code in its original spelling is then refused, so a recovery code works once. The
  // pending token p itself is reused throughout, up to its expiry.
  EXPECT_EQ(second(p, codes[0]).status, 401);

  // Two sign-ins racing with one code: exactly one passes.
  auto a = std::async(std::launch::async, [&] { return second(p, codes[1], {{"X-Real-IP", "192.0.2.1"}}); });
  auto b = std::async(std::launch::async, [&] { return second(p, codes[1], {{"X-Real-IP", "192.0.2.2"}}); });
  int passed = (a.get().status == 200) + (b.get().status == 200);
  EXPECT_EQ(passed, 1);

  // Pending tokens: expired, or altered.
  const std::string key = in.key("webmail-session.key");
  // A pending token signed with the right key but an expiry 301 s in the past is refused as timed
  // out.
  Response expired = second(wm::twofa::signPending2FA(key, addr, now() - 301), totpNow(secret));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.str("error"), "Your sign-in timed out. Please start again.");
  // The payload is replaced by another address and a future expiry while p's signature, from its
  // dot onward, is kept. The mismatch is reported as a timed-out sign-in.
  std::string altered = wm::crypto::base64UrlEncode("other@example.test|" + std::to_string(now() + 200)) +
                        p.substr(p.find('.'));
  EXPECT_EQ(second(altered, totpNow(secret)).str("error"), "Your sign-in timed out. Please start again.");

  // New codes need the password; the old ones stop working.
  Response regenBad = in.call("POST", "/api/2fa/regen", "{\"password\":\"nope\"}", withCookie);
  EXPECT_EQ(regenBad.status, 401);
  EXPECT_EQ(regenBad.str("error"), "Your password is incorrect.");
  Response regen = in.call("POST", "/api/2fa/regen", "{\"password\":\"" + kPassword + "\"}", withCookie);
  ASSERT_EQ(regen.status, 200) << regen.body;
  EXPECT_EQ(regen.json().as_object().at("recovery").as_array().size(), 10u);
  // After regeneration, an old code that was never used (codes[2]) is refused.
  EXPECT_EQ(second(p, codes[2]).status, 401);

  Response disable = in.call("POST", "/api/2fa/disable", "{\"password\":\"" + kPassword + "\"}", withCookie);
  EXPECT_EQ(disable.body, "{\"ok\":true}\n");
  EXPECT_NE(in.login(addr, kPassword).cookie(), "");
}

// A two-factor record that cannot be read or does not decode means "required":
// the password sign-in is refused with 500 and a log line, never let through
// without the code.
TEST(TwoFactor, UnreadableRecordRefusesSignIn) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string dir = "/var/lib/vexlo-mail/vmail/.webmail/" + addr;
  const std::string file = dir + "/twofa.json";
  // Each row plants a different unreadable record, and the loop removes it again before the next
  // row.
  struct Row {
    const char* name;
    std::function<void()> plant;
  } rows[] = {
      {"damaged text", [&] { std::ofstream(file) << "{\"enabled\":true,\"sec"; }},
      {"an empty file", [&] { std::ofstream{file}; }},
      {"a directory", [&] { fs::create_directory(file); }},
      {"a link to an empty record",
       [&] {
         std::ofstream(dir + "/elsewhere") << "{}";
         fs::create_symlink(dir + "/elsewhere", file);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(dir);
    row.plant();
    // Only log output written after this point is searched, so a message from an earlier row
    // cannot satisfy the check.
    const std::size_t logBefore = in.log().size();
    Response r = in.login(addr, kPassword);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.cookie(), "");
    EXPECT_EQ(r.str("pending"), "");
    EXPECT_NE(in.log().substr(logBefore).find("two-factor record cannot be read"), std::string::npos)
        << in.log();
    fs::remove_all(file);
    fs::remove(dir + "/elsewhere");
  }
  Response ok = in.login(addr, kPassword);
  // Once every row is cleaned up, the directory has no record, and password sign-in gives a
  // session straight away.
  EXPECT_EQ(ok.status, 200) << "no record at all: the feature is off";
  EXPECT_NE(ok.cookie(), "");
}

TEST(TwoFactor, RequiredSetupStillReachesTheSetupRoutes) {
  Instance in({.twofa = "required"});
  std::string addr = in.addMailbox();
  const std::string c = in.login(addr, kPassword).cookie();
  ASSERT_FALSE(c.empty());
  Response me = in.me(c);
  EXPECT_NE(me.body.find("\"mustSetup2FA\":true"), std::string::npos) << me.body;
  EXPECT_EQ(in.call("GET", "/api/2fa", "", {{"Cookie", c}}).body,
            "{\"allowed\":true,\"enabled\":false,\"required\":true}\n");
  Response begin = in.call("POST", "/api/2fa/begin", "", {{"Cookie", c}});
  ASSERT_EQ(begin.status, 200);
  Response confirm = in.call("POST", "/api/2fa/confirm",
                             "{\"code\":\"" + totpNow(begin.str("secret")) + "\"}", {{"Cookie", c}});
  EXPECT_EQ(confirm.status, 200);
  EXPECT_NE(in.me(c).body.find("\"mustSetup2FA\":false"), std::string::npos);
  EXPECT_EQ(in.call("POST", "/api/logout-all", "", {{"Cookie", c}}).status, 200);
}

TEST(SingleSignOn, ValidOnceInvalidReusedAndWithoutMaster) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string key = in.key("webmail-sso.key");
  auto sso = [&](const std::string& token) { return in.call("GET", "/sso?token=" + token); };
  const std::string invalid = "This sign-in link is invalid or has expired.\n";

  // A token signed with a wrong key, an expired one, garbage and an empty string all get the same
  // 403 text.
  for (const std::string& t : {wm::ssotoken::Sign(std::string(32, 'k'), addr, now() + 60),
                               wm::ssotoken::Sign(key, addr, now() - 5), std::string("garbage"),
                               std::string("")}) {
    Response r = sso(t);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, invalid);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A three-field payload with a valid HMAC under the right key is still refused, so the token's
  // format is checked as well as its signature.
  std::string three = wm::crypto::base64UrlEncode(addr + "|x|" + std::to_string(now() + 60));
  EXPECT_EQ(sso(three + "." + wm::crypto::base64UrlEncode(wm::crypto::hmacSha256(key, addr + "|x|" + std::to_string(now() + 60)))).body,
            invalid);

  const std::string token = wm::ssotoken::Sign(key, addr, now() + 60);
  Response first = sso(token);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("Location"), "/");
  // The SSO session cookie has no Max-Age, unlike a remembered password sign-in.
  EXPECT_EQ(first.header("Set-Cookie"), first.cookie() + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  Response me = in.me(first.cookie());
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.str("mailbox"), addr);
  // The same token a second time gets its own message and no cookie.
  Response second = sso(token);
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "This sign-in link has already been used. Open Webmail from the vexlo again.\n");
  EXPECT_EQ(second.header("Set-Cookie"), "");
}

TEST(SingleSignOn, WithoutMasterPasswordTheTokenIsUsedUp) {
  Instance in({.master = false});
  std::string addr = in.addMailbox();
  const std::string token = wm::ssotoken::Sign(in.key("webmail-sso.key"), addr, now() + 60);
  Response r = in.call("GET", "/sso?token=" + token);
  // Without the master secret, the mailbox cannot be opened (502), yet the token counts as used,
  // so the retry gets 403.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Could not open the mailbox.\n");
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_EQ(in.call("GET", "/sso?token=" + token).status, 403);
}

// ---- hardening of the sign-in paths ------------------------------------------

std::string wrongCode(const std::string& secret) {
  // Returns the first number from 100000 upwards that Verify rejects now; this is 100000 unless
  // that happens to be a current code.
  for (int n = 0;; ++n) {
    std::string c = std::to_string(100000 + n);
    if (!wm::twofa::Verify(secret, c, now())) return c;
  }
}

// Sets up the second factor for the signed-in cookie; returns the secret.
std::string enable2FA(Instance& in, const std::string& cookie) {
  // Begins and confirms setup with the current TOTP code, as the settings page would.
  Response begin = in.call("POST", "/api/2fa/begin", "", {{"Cookie", cookie}});
  EXPECT_EQ(begin.status, 200) << begin.body;
  const std::string secret = begin.str("secret");
  Response confirm = in.call("POST", "/api/2fa/confirm", "{\"code\":\"" + totpNow(secret) + "\"}",
                             {{"Cookie", cookie}});
  EXPECT_EQ(confirm.status, 200) << confirm.body;
  return secret;
}

TEST(TwoFactor, CodeGuessesSurvivePasswordSignIns) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string secret = enable2FA(in, in.login(addr, kPassword).cookie());
  const Headers client{{"X-Real-IP", "198.51.100.66"}};
  auto pending = [&] {
    Response r = in.login(addr, kPassword, false, client);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.str("pending");
  };
  auto second = [&](const std::string& p, const std::string& code) {
    bj::object o;
    o["pending"] = p;
    o["code"] = code;
    return in.call("POST", "/api/login/2fa", bj::serialize(o), client);
  };
  // Each guess after a fresh password sign-in, as an attacker with the
  // password would do.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(second(pending(), wrongCode(secret)).status, 401) << i;
  // Both tokens are taken before the sixth wrong guess, so p7 exists before the lock begins.
  const std::string p6 = pending(), p7 = pending();
  EXPECT_EQ(second(p6, wrongCode(secret)).status, 401);
  // After six wrong codes, even the correct code is refused with 429, and no cookie is set.
  Response locked = second(p7, totpNow(secret));
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(locked.cookie(), "");
}

TEST(TwoFactor, PasswordRecheckIsLimited) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string c = in.login(addr, kPassword).cookie();
  ASSERT_FALSE(c.empty());
  // Each guess comes from a different X-Real-IP, so the 429 after six shows a limit that does not
  // depend on the client address.
  for (int i = 1; i <= 6; ++i) {
    Response r = in.call("POST", "/api/2fa/disable", "{\"password\":\"guess-" + std::to_string(i) + "\"}",
                         {{"Cookie", c}, {"X-Real-IP", "192.0.2." + std::to_string(i)}});
    EXPECT_EQ(r.status, 401) << i;
  }
  Response locked = in.call("POST", "/api/2fa/disable", "{\"password\":\"" + kPassword + "\"}",
                            {{"Cookie", c}, {"X-Real-IP", "192.0.2.7"}});
  EXPECT_EQ(locked.status, 429) << locked.body;
}

TEST(TwoFactor, StartingOverWhileActiveNeedsThePassword) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string c = in.login(addr, kPassword).cookie();
  ASSERT_FALSE(c.empty());
  const std::string secret = enable2FA(in, c);
  // An empty body and a wrong password are both refused. 2FA stays enabled, and sign-in still asks
  // for the code.
  for (const std::string& body : {std::string(""), std::string("{\"password\":\"nope\"}")}) {
    SCOPED_TRACE(body);
    Response begin = in.call("POST", "/api/2fa/begin", body, {{"Cookie", c}});
    EXPECT_EQ(begin.status, 401);
    EXPECT_EQ(begin.body, "{\"error\":\"Your password is incorrect.\"}\n");
    EXPECT_EQ(in.call("GET", "/api/2fa", "", {{"Cookie", c}}).body,
              "{\"allowed\":true,\"enabled\":true,\"required\":false}\n");
    Response signIn = in.login(addr, kPassword);
    EXPECT_EQ(signIn.cookie(), "") << "the second factor is still asked for";
    EXPECT_EQ(signIn.json().as_object().at("twofa_required"), bj::value(true));
  }
  Response begin = in.call("POST", "/api/2fa/begin", "{\"password\":\"" + kPassword + "\"}", {{"Cookie", c}});
  EXPECT_EQ(begin.status, 200) << begin.body;
  // With the password, setup starts over with a new secret.
  EXPECT_NE(begin.str("secret"), secret);
}

TEST(Sessions, TwoSignInsInOneSecondKeepTheirOwnSessions) {
  Instance in({});
  std::string addr = in.addMailbox();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two sign-ins in quick succession must get different tokens, and signing out one must leave
    // the other working.
    Response a = in.login(addr, kPassword), b = in.login(addr, kPassword);
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    EXPECT_NE(a.token(), b.token());
    EXPECT_EQ(in.call("POST", "/api/logout", "", {{"Cookie", a.cookie()}}).status, 200);
    EXPECT_EQ(in.me(b.cookie()).status, 200) << "the other sign-in stays";
  }
}

// A signed-out token stays out, also after a restart, while the master login
// would restore any other valid token; the other sign-in's token still works.
TEST(Sessions, SignedOutTokenIsNotRestored) {
  Instance in({});
  std::string addr = in.addMailbox();
  Response a = in.login(addr, kPassword), b = in.login(addr, kPassword, true);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  Response out = in.call("POST", "/api/logout", "", {{"Cookie", a.cookie()}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(in.me(a.cookie()).status, 401) << "the signed-out cookie, replayed";
  EXPECT_EQ(in.me(b.cookie()).status, 200);
  in.restart();
  EXPECT_EQ(in.me(a.cookie()).status, 401);
  EXPECT_EQ(in.me(b.cookie()).status, 200) << "restored from its token";
  // No session.ver was written, so a single sign-out does not raise the version for the other
  // sessions.
  EXPECT_EQ(in.webmailFile(addr, "session.ver"), "") << "one sign-out is not sign-out everywhere";
}

TEST(Sessions, LargeBodiesOnlyWithASession) {
  Instance in({});
  std::string addr = in.addMailbox();
  const std::string c = in.login(addr, kPassword).cookie();
  for (const std::string path : {"/api/send", "/api/draft"}) {
    SCOPED_TRACE(path);
    // 20 MiB announced, none of it sent: the answer cannot wait for it.
    Response r = rawExchange(in.port(), "POST " + path +
                                         " HTTP/1.1\r\nHost: webmail.example.test\r\n"
                                         "Content-Type: application/json\r\nContent-Length: 20971520\r\n\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"Please sign in.\"}\n");
  }
  // With a session the body is read and the route answers.
  Response ok = in.call("POST", "/api/draft", std::string(70000, ' '), {{"Cookie", c}});
  EXPECT_EQ(ok.status, 400) << ok.body;
  EXPECT_EQ(ok.body, "{\"error\":\"bad request\"}\n") << "read, and found not to be a draft";
}

// Signed-in sessions with open IMAP connections when the stop signal comes:
// the process ends with 0 and, in the sanitizer build, without a report.
TEST(Shutdown, SignedInSessionsEndCleanly) {
  Instance in({});
  std::string addr = in.addMailbox();
  Response a = in.login(addr, kPassword), b = in.login(addr, kPassword, true);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(in.call("GET", "/api/folders", "", {{"Cookie", a.cookie()}}).status, 200);
  EXPECT_EQ(in.call("GET", "/api/folders", "", {{"Cookie", b.cookie()}}).status, 200);
  // stop() returns the raw wait status; WIFEXITED is false when the child was ended by a signal,
  // and the log is printed for diagnosis.
  const int st = in.stop();
  ASSERT_TRUE(WIFEXITED(st)) << "status " << st << "\n" << in.stderrText();
  EXPECT_EQ(WEXITSTATUS(st), 0) << in.stderrText();
  const std::string err = in.stderrText();
  // Sanitizer reports go to stderr, which the log captures, so their absence there is checked.
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace
