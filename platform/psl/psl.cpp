#include "platform/psl/psl.hpp"

#include <libpsl.h>

namespace wm::psl {

std::string organisationalDomain(std::string_view host) {
  std::string h(host);
  // psl_builtin() is the compiled-in list: static, never freed, safe to
  // share between threads.
  const char* reg = psl_registrable_domain(psl_builtin(), h.c_str());
  return reg ? std::string(reg) : h;
}

}  // namespace wm::psl
