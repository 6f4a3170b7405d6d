/*
 * Rethrows an escaping background-task exception only to log it, with what() for std::exception
 * and a plain line otherwise; null means success.
 */
#include "internal/base/async.hpp"

#include "internal/base/log.hpp"

#include <exception>

namespace wm {

void logUnhandled(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    log::logf("vexlo-webmail: unhandled error in background task: %s", e.what());
  } catch (...) {
    log::logf("vexlo-webmail: unhandled error in background task");
  }
}

}  // namespace wm
