/*
 * Sanitises mail HTML after bounding its size and depth, while the check for remote images still
 * scans the unbounded input.
 */
#include "internal/webmail/read/html_cap.hpp"

#include "platform/html/bound.hpp"

namespace wm::webmail {

SafeHTML sanitizeBoundedHTML(std::string_view html, bool allowImages, std::size_t inlinedBytes) {
  const bool remote = hasRemoteImages(html);
  SafeHTML out =
      sanitizeHTML(wm::html::boundHTML(html, wm::html::kMaxSanitizeBytes + inlinedBytes), allowImages);
  out.hadRemoteImages = remote;
  return out;
}

}  // namespace wm::webmail
