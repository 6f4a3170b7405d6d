#pragma once
// Error classes of the IMAP libraries. The code classifies; the text of an
// error for a refused command is the server's own NO/BAD text, never the
// command line (which may hold a password).

#include "internal/base/error.hpp"

#include <boost/system/error_code.hpp>

#include <string>
#include <type_traits>

namespace wm::imap {

enum class errc {
  no = 1,            // the server refused the command (tagged NO)
  bad,               // the server rejected the command as malformed (tagged BAD)
  disconnected,      // the connection has ended (EOF, BYE, read or write error)
  protocol,          // the server's response could not be parsed
  too_large,         // a response exceeded one of the parser limits
  auth_failed,       // LOGIN or AUTHENTICATE refused
  timeout,           // an operation ran out of time; the connection was closed
  invalid_argument,  // an argument cannot be sent safely (CR/LF, bad keyword, ...)
  unsupported,       // the server lacks a capability the operation needs
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

inline Error makeError(errc e, std::string text) { return Error(make_error_code(e), std::move(text)); }

}  // namespace wm::imap

template <>
struct boost::system::is_error_code_enum<wm::imap::errc> : std::true_type {};
