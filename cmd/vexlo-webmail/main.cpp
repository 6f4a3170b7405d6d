// vexlo-webmail: the webmail service of the hosting suite. Loads the host
// configuration under -root, assembles the server and serves HTTP on the
// loopback address until SIGINT or SIGTERM.
//
// VEXLO_WEBMAIL_PORT (a number 0-65535), when set, replaces the configured
// port; 0 lets the kernel pick a free one. The log line "vexlo-webmail
// listening on 127.0.0.1:<port>" is written once the socket listens and names
// the port actually bound, so a test can start the binary on port 0 and read
// the port from it (no port picked, freed and raced for).
//
// Started by a service manager that set NOTIFY_SOCKET (systemd Type=notify),
// the process sends READY=1 right after that line and STOPPING=1 when a stop
// signal begins the shutdown.

#include "internal/base/async.hpp"
#include "internal/base/log.hpp"
#include "internal/base/notify.hpp"
#include "internal/config/config.hpp"
#include "internal/webmail/app/app.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVersion = "0.7.1-316";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr const char* kPortEnv = "VEXLO_WEBMAIL_PORT";
// Extra PEM trust anchors for outbound TLS (test hosts with a throwaway CA).
constexpr const char* kExtraCAEnv = "VEXLO_WEBMAIL_EXTRA_CA";

// The port from the environment, the configured one without it; nullopt
// when the variable holds no port number.
std::optional<long> listenPort(std::int64_t configured) {
  const char* env = std::getenv(kPortEnv);
  if (env == nullptr) return configured;
  std::string_view v(env);
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  long port = std::strtol(env, nullptr, 10);
  if (port > 65535) return std::nullopt;
  return port;
}

struct Flags {
  std::string root = "/opt/vexlo";
  bool version = false;
};

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -root string\n"
               "    \tvexlo root directory (default \"/opt/vexlo\")\n"
               "  -version\n"
               "    \tprint version and exit\n",
               prog);
}

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Flags as "-name", "--name", "-name=value" or "-name value" (strings only);
// parsing stops at the first argument that is not a flag or after "--".
// Returns an exit status when the program must end here.
std::optional<int> parseFlags(int argc, char** argv, Flags& f) {
  const char* prog = argc > 0 ? argv[0] : "vexlo-webmail";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", arg.c_str());
      usage(prog);
      return 2;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" || name == "h") {
      usage(prog);
      return 0;
    }
    if (name == "root") {
      if (!value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -root\n");
          usage(prog);
          return 2;
        }
        value = argv[++i];
      }
      f.root = *value;
    } else if (name == "version") {
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          std::fprintf(stderr, "invalid boolean value \"%s\" for -version: parse error\n", value->c_str());
          usage(prog);
          return 2;
        }
        f.version = *b;
      } else {
        f.version = true;
      }
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(prog);
      return 2;
    }
  }
  return std::nullopt;
}

// Every connection, IMAP session and stream holds a descriptor: the soft
// limit (often 1024) goes up to the hard one. Only a failure is logged.
// Returns the soft limit in force afterwards (0 when it cannot be read).
rlim_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    wm::log::logf("vexlo-webmail: open-file limit stays at %llu: %s",
                  static_cast<unsigned long long>(before), std::strerror(errno));
    return before;
  }
  return lim.rlim_cur;
}

// Browser connections may take three quarters of the descriptors; the rest
// stay for IMAP and SMTP connections, the state files and the listener.
// Without a readable limit the server's default stands.
std::size_t connectionCap(rlim_t openFiles, std::size_t fallback) {
  if (openFiles == 0 || openFiles == RLIM_INFINITY) return fallback;
  return std::max<std::size_t>(64, static_cast<std::size_t>(openFiles / 4 * 3));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wm;
  Flags flags;
  if (auto rc = parseFlags(argc, argv, flags)) return *rc;
  if (flags.version) {
    std::fputs(kVersion, stdout);
    std::fputs("\n", stdout);
    return 0;
  }
  webmail::setVersion(kVersion);
  log::logf("vexlo-webmail %s starting", webmail::version().c_str());
  const rlim_t openFiles = raiseOpenFileLimit();
  if (const char* ca = std::getenv(kExtraCAEnv); ca && *ca) {
    http::setProcessTrustAnchors(ca);
    log::logf("vexlo-webmail: outbound TLS also trusts the anchors in %s", ca);
  }

  auto loaded = config::Load(flags.root);
  if (!loaded) log::fatalf("vexlo-webmail: load config: %s", loaded.error().text.c_str());
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  const auto port = listenPort(cfg->listenPort());
  if (!port) log::fatalf("vexlo-webmail: %s is not a port number", kPortEnv);
  const std::string addr = "127.0.0.1:" + std::to_string(*port);

  // Declared before everything that lives on it, so it is destroyed last:
  // the session store's timer and every session's IMAP socket belong to it.
  asio::io_context io;

  auto created = webmail::New(cfg);
  if (!created) log::fatalf("vexlo-webmail: init: %s", created.error().text.c_str());
  std::unique_ptr<webmail::App> app = std::move(*created);

  std::signal(SIGPIPE, SIG_IGN);
  // The first of: a stop signal (0) or a failed listener (1).
  std::promise<int> stop;
  std::once_flag stopOnce;
  auto finish = [&](int rc) { std::call_once(stopOnce, [&] { stop.set_value(rc); }); };

  http::ServerOptions opt;
  opt.readHeaderTimeout = std::chrono::seconds(10);
  opt.maxConnections = connectionCap(openFiles, opt.maxConnections);
  opt.bodyGate = [&app](http::Request& r, http::ResponseWriter& w) {
    return webmail::admitRequestBody(*app, r, w);
  };
  opt.onServeError = [&](const Error& e) {
    log::logf("vexlo-webmail: serve: %s", e.text.c_str());
    finish(1);
  };
  http::Server httpd(io, app->Handler(), opt);
  webmail::startBackground(*app, io.get_executor());

  // Installed before anything runs, so a signal never takes the default
  // action; after the first one, later signals wait unread in the set.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish(0);
  });

  if (auto r = httpd.listen(addr); !r) log::fatalf("vexlo-webmail: serve: %s", r.error().text.c_str());
  // Only now: whoever reads this line can connect, to the port really bound.
  log::logf("vexlo-webmail listening on %s", httpd.address().c_str());
  httpd.start();
  if (auto r = notify::toManager("READY=1\nSTATUS=listening on " + httpd.address()); !r)
    log::logf("vexlo-webmail: %s", r.error().text.c_str());

  unsigned n = std::thread::hardware_concurrency();
  n = n < 2 ? 2 : (n > 4 ? 4 : n);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });

  int rc = stop.get_future().get();
  if (rc == 0) (void)notify::toManager("STOPPING=1");
  if (rc == 0) httpd.shutdown(kShutdownLimit);
  io.stop();
  for (auto& t : threads) t.join();
  // On return the server, then the application (sessions with their IMAP
  // connections, the reaper's timer) go while the io_context still exists;
  // it goes last, with the handlers still queued on it.
  return rc;
}
