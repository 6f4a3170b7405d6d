// Signed-in sessions under load: 200 sessions asking /api/me at once
// (throughput, p99), next to a raw IMAP NOOP loop over 200 connections in the
// same run; then resident memory per signed-in session, with and without its
// IMAP connection.
//
//   bench_sessions_me <vexlo-webmail binary> [seconds]
//
// Needs the local mail stack (scripts/mailstack.sh) and root.

#include "internal/base/async.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/imap/client.hpp"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Number of concurrent clients in the /api/me phase and of IMAP connections in the NOOP phase; the
// IMAP start barrier waits for this many logins.
constexpr int kSessions = 200;
const std::string kSource = WM_SOURCE_DIR;
const std::string kPassword = "Bench-pa55";

// Runs the command through the shell with all output discarded and returns the raw std::system
// status, so any nonzero value means the command failed.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a keep-alive connection; returns the status (0 on error).
int exchange(int fd, const std::string& req, std::string& body) {
  // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; a send that writes only part
  // of the request counts as a failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string raw;
  char buf[8192];
  size_t headEnd = std::string::npos, need = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    raw.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      // Reads until the header block ends, then takes the body length from Content-Length (16 is
      // the length of "Content-Length: "); with no such header the body is taken as empty.
      // Example: headers end at offset 100 and Content-Length is 20, so reading stops once 124
      // bytes are in.
      headEnd = raw.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      auto cl = raw.find("Content-Length: ");
      need = cl == std::string::npos ? 0 : std::stoul(raw.substr(cl + 16));
    }
    if (raw.size() >= headEnd + 4 + need) break;
  }
  // The returned text holds the headers as well as the body, which the sign-in loop needs to find
  // the Set-Cookie value.
  body = raw.substr(0, headEnd + 4 + need);
  // In "HTTP/1.1 200 OK" the three status digits start at byte 9.
  return std::stoi(raw.substr(9, 3));
}

// Parses the VmRSS line of /proc/<pid>/status; std::stol skips the leading blanks and stops before
// " kB". Returns 0 when the process or the line is missing.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
};

// Throughput divides the sample count by the nominal run time, not the measured one. p50 takes the
// upper middle sample; p99 for 1000 samples takes index 990.
Figures summarise(std::vector<double> lat, double seconds) {
  Figures f;
  if (lat.empty()) return f;
  std::sort(lat.begin(), lat.end());
  f.perSecond = static_cast<double>(lat.size()) / seconds;
  f.p50 = lat[lat.size() / 2];
  f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vexlo-webmail binary> [seconds]\n", argv[0]);
    return 2;
  }
  const std::string bin = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Every later phase needs the mail stack, so the run ends if starting it fails.
  if (run(kSource + "/scripts/mailstack.sh start") != 0) return 1;

  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "wm-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  // The port is 18000 plus the process id modulo 2000, so it falls in 18000–19999.
  const int port = 18000 + ::getpid() % 2000;
  run("python3 " + kSource + "/scripts/mailfixture.py root " + root +
      " --master-file /var/lib/vexlo-test/etc/webmail-master.pass --port " + std::to_string(port));
  // The user name comes from the first 8 hex digits of the temp directory's SHA-256, so it changes
  // with each temp directory.
  const std::string addr =
      "bench-" + wm::crypto::hexEncode(wm::crypto::sha256(root)).substr(0, 8) + "@example.test";
  run("python3 " + kSource + "/scripts/mailfixture.py adduser " + root + " " + addr + " " + kPassword);

  // Forks and execs the server with stderr silenced (exit 127 if exec fails), then polls the port
  // up to 200 times at 50 ms (about 10 s) and waits 300 ms more; the pid is returned even if the
  // port never opened.
  auto start = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execl(bin.c_str(), bin.c_str(), "-root", root.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
  };
  pid_t pid = start();
  // Baseline before any session exists; the per-session figure is the growth from here.
  const long rssStart = rssKiB(pid);

  // 200 sessions, each with its own IMAP connection.
  const std::string loginBody =
      "{\"address\":\"" + addr + "\",\"password\":\"" + kPassword + "\"}";
  std::vector<std::string> cookies;
  // Each sign-in uses a fresh connection. The cookie is cut as "webmail_session=…" up to the first
  // ';'. The loop stops at the first failed sign-in, so later phases and the per-session division
  // use however many cookies were collected.
  for (int i = 0; i < kSessions; ++i) {
    int fd = connectTo(port);
    std::string resp;
    exchange(fd,
             "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                 std::to_string(loginBody.size()) + "\r\n\r\n" + loginBody,
             resp);
    ::close(fd);
    auto c = resp.find("webmail_session=");
    if (c == std::string::npos) {
      std::fprintf(stderr, "sign-in %d failed\n", i);
      break;
    }
    cookies.push_back(resp.substr(c, resp.find(';', c) - c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rssSignedIn = rssKiB(pid);
  std::fprintf(stderr, "%zu sessions signed in\n", cookies.size());

  // /api/me from 200 clients at once, keep-alive.
  std::atomic<bool> stop{false};
  // One latency vector per client thread, so each thread writes only its own and no lock is
  // needed.
  std::vector<std::vector<double>> lat(cookies.size());
  std::atomic<int> errors{0};
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < cookies.size(); ++i)
      ts.emplace_back([&, i] {
        int fd = connectTo(port);
        const std::string req = "GET /api/me HTTP/1.1\r\nHost: x\r\nCookie: " + cookies[i] + "\r\n\r\n";
        std::string body;
        // A client stops at its first non-200 reply; errors therefore counts failed clients, and
        // only the first failure is printed.
        while (!stop) {
          auto t0 = Clock::now();
          if (int st = exchange(fd, req, body); st != 200) {
            if (errors++ == 0) std::fprintf(stderr, "first failed /api/me: status %d, fd %d, errno %d\n", st, fd, errno);
            break;
          }
          lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        ::close(fd);
      });
    // The main thread times the phase; clients finish their request in progress after stop is set,
    // so the run slightly exceeds seconds.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : ts) t.join();
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures me = summarise(all, seconds);

  std::fprintf(stderr, "/api/me phase done\n");
  // The server's 200 IMAP connections end with it, so that Dovecot serves
  // only the raw loop below.
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  // Raw IMAP: 200 logged-in connections, NOOP in a loop, for the same time.
  std::vector<double> imapLat;
  std::atomic<int> imapErrors{0};
  std::mutex imapMu;
  {
    boost::asio::io_context io;
    std::atomic<int> ready{0};
    std::atomic<int>& failed = imapErrors;
    std::string master;
    std::ifstream("/var/lib/vexlo-test/etc/webmail-master.pass") >> master;
    auto worker = [&]() -> wm::awaitable<void> {
      wm::imap::ConnectOptions o;
      o.tlsServerName = "mail.vexlo.test";
      // Long deadlines because all 200 connections connect and log in at once.
      o.deadlines.connect = o.deadlines.login = std::chrono::seconds(60);
      auto c = co_await wm::imap::Connection::connect(co_await boost::asio::this_coro::executor, o);
      if (!c || !co_await (*c)->login(addr, kPassword)) {
        ++failed;
        co_return;
      }
      ++ready;
      // Start together (as far as all connections came up within 20 s).
      auto wait = Clock::now() + std::chrono::seconds(20);
      while (ready < kSessions && Clock::now() < wait) co_await (*c)->noop();
      std::vector<double> mine;
      auto end = Clock::now() + std::chrono::seconds(seconds);
      // Each worker measures over its own window of seconds from when it leaves the barrier.
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!co_await (*c)->noop()) break;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      co_await (*c)->logout();
      // The io_context runs on two threads, so merging into the shared vector needs the mutex.
      std::lock_guard lk(imapMu);
      imapLat.insert(imapLat.end(), mine.begin(), mine.end());
    };
    for (int i = 0; i < kSessions; ++i) boost::asio::co_spawn(io, worker, wm::logUnhandled);
    std::thread t2([&] { io.run(); });
    io.run();
    t2.join();
  }
  Figures noop = summarise(imapLat, seconds);

  std::fprintf(stderr, "IMAP phase done\n");
  // Sessions without a connection: restored after a restart by one request each.
  pid = start();
  const long rssRestart = rssKiB(pid);
  // One /api/me per cookie restores each session; the reply status is not checked.
  for (const auto& c : cookies) {
    int fd = connectTo(port);
    std::string body;
    exchange(fd, "GET /api/me HTTP/1.1\r\nHost: x\r\nCookie: " + c + "\r\n\r\n", body);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rssRestored = rssKiB(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  const double n = static_cast<double>(cookies.size());
  std::printf("sessions signed in              %zu\n", cookies.size());
  std::printf("/api/me, 200 clients            %.0f req/s   p50 %.2f ms   p99 %.2f ms   errors %d\n",
              me.perSecond, me.p50, me.p99, errors.load());
  std::printf("IMAP NOOP, 200 connections      %.0f cmd/s   p50 %.2f ms   p99 %.2f ms   failed logins %d\n",
              noop.perSecond, noop.p50, noop.p99, imapErrors.load());
  // Guards the ratio against a NOOP phase that recorded no commands.
  std::printf("ratio /api/me : NOOP            %.2f\n", noop.perSecond > 0 ? me.perSecond / noop.perSecond : 0);
  std::printf("RSS per session with IMAP conn  %.1f KiB  (%ld -> %ld KiB)\n",
              (rssSignedIn - rssStart) / n, rssStart, rssSignedIn);
  std::printf("RSS per session, no connection  %.1f KiB  (%ld -> %ld KiB; goal under 64)\n",
              (rssRestored - rssRestart) / n, rssRestart, rssRestored);

  // Removes the fixture user, then the temporary root that held the configuration.
  run("python3 " + kSource + "/scripts/mailfixture.py deluser " + root + " " + addr);
  fs::remove_all(root);
  return 0;
}
