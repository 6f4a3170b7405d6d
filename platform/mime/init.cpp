/*
 * Runs g_mime_init once per process, even when the first callers race.
 */
#include "platform/mime/init.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace wm::mime {

void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace wm::mime
