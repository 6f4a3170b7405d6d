#pragma once
// GMime must be initialised once per process before first use; every entry
// point of this library calls ensureInit() first, so callers need not care.

namespace wm::mime {

void ensureInit();

}  // namespace wm::mime
