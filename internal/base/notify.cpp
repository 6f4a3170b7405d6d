/*
 * Sends one datagram to a service manager's notification socket. send checks the name and builds a
 * sockaddr_un for either a filesystem path or an abstract name, whose leading '@' becomes a zero
 * byte. It sends the message on a fresh datagram socket and closes that socket before returning.
 * toManager only supplies the name from NOTIFY_SOCKET.
 */
#include "internal/base/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wm::notify {

Result<void> send(std::string_view socketName, std::string_view message) {
  if (socketName.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = socketName.front() == '@';
  if (!abstract && socketName.front() != '/')
    return makeError(errc::invalid_argument, "notify socket is not an absolute path: " + std::string(socketName));
  // With Linux's 108-byte sun_path, a path may have up to 107 bytes so its terminating zero fits;
  // an abstract name may use all 108.
  if (socketName.size() > sizeof(addr.sun_path) - (abstract ? 0 : 1))
    return makeError(errc::invalid_argument, "notify socket name too long");
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  if (abstract) addr.sun_path[0] = '\0';
  // A path needs its terminating zero inside the length; an abstract name is
  // exactly its bytes.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                          (abstract ? 0 : 1));

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(errc::local, std::string("notify socket: ") + std::strerror(errno));
  ssize_t n;
  // The send is retried when a signal interrupts it before anything is sent.
  do {
    n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, because close may overwrite it.
  const int err = errno;
  ::close(fd);
  if (n < 0) return makeError(errc::local, std::string("notify: ") + std::strerror(err));
  if (static_cast<std::size_t>(n) != message.size()) return makeError(errc::local, "notify: short datagram");
  return {};
}

Result<void> toManager(std::string_view message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return send(name == nullptr ? std::string_view{} : std::string_view(name), message);
}

}  // namespace wm::notify
