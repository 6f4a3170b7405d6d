#include "internal/base/error.hpp"

#include <stdexcept>

namespace wm {

void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw std::runtime_error(e.text);
}

}  // namespace wm
