/*
 * Maps each errc value to a fixed message and, for timeout and invalid_argument, to the matching
 * generic condition; every other code keeps the IMAP category as its condition.
 */
#include "platform/imap/errors.hpp"

namespace wm::imap {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "imap"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::no: return "command refused";
      case errc::bad: return "command rejected";
      case errc::disconnected: return "connection closed";
      case errc::protocol: return "protocol error";
      case errc::too_large: return "response too large";
      case errc::auth_failed: return "authentication failed";
      case errc::timeout: return "timed out";
      case errc::invalid_argument: return "invalid argument";
      case errc::unsupported: return "not supported by the server";
    }
    // Reached for an int that names no enumerator, since the switch has no default.
    return "imap error";
  }
  // Timeouts and refused arguments compare equal to the generic conditions,
  // so callers above the protocol classify them without knowing IMAP.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<errc>(ev)) {
      case errc::timeout: return boost::system::errc::timed_out;
      case errc::invalid_argument: return boost::system::errc::invalid_argument;
      default: return {ev, *this};
    }
  }
};

}  // namespace

const boost::system::error_category& category() {
  // The same object is returned on every call, so every code from make_error_code carries this one
  // category instance.
  static const Category c;
  return c;
}

}  // namespace wm::imap
