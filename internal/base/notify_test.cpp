/*
 * Tests notify::send and toManager against a Listener, a datagram socket bound to the same kind of
 * name. The test then reads back what arrived. Path sockets live in a fresh mkdtemp directory that
 * the test removes afterwards. Abstract names carry the process id so that runs in parallel do not
 * share a name. The cases cover delivery to both kinds of name, refusal of bad names, silence
 * without NOTIFY_SOCKET, and reading the variable from the environment.
 */
#include "internal/base/notify.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wm::notify {
namespace {

// A datagram socket bound to `name` (a path, or "@" + an abstract name),
// standing in for the service manager.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    const bool abstract = name.front() == '@';
    if (abstract) a.sun_path[0] = '\0';
    // Same length rule as send: a path counts its terminating zero, an abstract name does not.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram; the send has already happened, so it is queued.
  std::string next() {
    char buf[512];
    // With MSG_DONTWAIT an empty queue returns at once, shown as "<nothing>", instead of hanging
    // the test.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string tempDir() {
  char tmpl[] = "/tmp/wmnotify.XXXXXX";
  // mkdtemp replaces the X's in tmpl and creates the directory. The result is copied into the
  // returned string before tmpl goes out of scope.
  return mkdtemp(tmpl);
}

TEST(Notify, DeliversTheMessageToAPathOrAnAbstractSocket) {
  const std::string dir = tempDir();
  const std::string names[] = {dir + "/notify", "@wm-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Listener l(name);
    ASSERT_TRUE(l.bound());
    auto r = send(name, "READY=1\nSTATUS=listening on 127.0.0.1:8091");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(l.next(), "READY=1\nSTATUS=listening on 127.0.0.1:8091");
  }
  std::remove((dir + "/notify").c_str());
  ::rmdir(dir.c_str());
}

TEST(Notify, RefusesNamesThatAreNoSocketAddress) {
  const std::string dir = tempDir();
  struct Case {
    std::string name;
    errc want;
  } cases[] = {
      {"relative/notify", errc::invalid_argument},
      {"/" + std::string(200, 'x'), errc::invalid_argument},
      {dir + "/nobody-listens", errc::local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two names fail the checks before any socket is made. The third is a well-formed
    // path with nothing bound to it, so the failure comes from sendto as errc::local.
    auto r = send(c.name, "READY=1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, make_error_code(c.want));
  }
  ::rmdir(dir.c_str());
}

TEST(Notify, WithoutAManagerNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(toManager("READY=1"));
  EXPECT_TRUE(send("", "READY=1"));
}

TEST(Notify, ToManagerReadsTheEnvironment) {
  const std::string name = "@wm-notify-env-" + std::to_string(::getpid());
  Listener l(name);
  ASSERT_TRUE(l.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  // NOTIFY_SOCKET is cleared again before the asserts, so a failed assert does not leave it set
  // for later tests.
  auto r = toManager("STOPPING=1");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(l.next(), "STOPPING=1");
}

}  // namespace
}  // namespace wm::notify
