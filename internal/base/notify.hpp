#pragma once
// Readiness and stop messages to the service manager that started the
// process (the sd_notify datagram protocol, without libsystemd): one
// datagram of "NAME=value" lines to the AF_UNIX socket named in NOTIFY_SOCKET
// (a path, or an abstract name written with a leading "@").

#include "internal/base/error.hpp"

#include <string_view>

namespace wm::notify {

// Sends the message to the socket named by `socketName`. An empty name means
// no service manager waits for messages: nothing is sent, and that is no
// error. A name that is neither an absolute path nor "@..." or does not fit a
// socket address is errc::invalid_argument; a failed send is errc::local.
Result<void> send(std::string_view socketName, std::string_view message);

// send() to the socket in the NOTIFY_SOCKET environment variable.
Result<void> toManager(std::string_view message);

}  // namespace wm::notify
