/*
 * Defines the "webmail" error category, whose message for each errc value is a short text, and
 * returns it from category() as one function-local static instance. throw_exception_from_error
 * lets Result::value() raise the error's text as a std::runtime_error.
 */
#include "internal/base/error.hpp"

#include <stdexcept>

namespace wm {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "webmail"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::invalid_argument: return "invalid argument";
      case errc::not_found: return "not found";
      case errc::unauthenticated: return "not signed in";
      case errc::forbidden: return "not allowed";
      case errc::rate_limited: return "too many attempts";
      case errc::conflict: return "conflict";
      case errc::local: return "local failure";
      case errc::deadline: return "timed out";
      case errc::unavailable: return "service unavailable";
    }
    // Reached for any int that matches no errc value, such as zero.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  static const Category c;
  return c;
}

void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw std::runtime_error(e.text);
}

}  // namespace wm
