#pragma once
// Bounds on the HTML handed to the sanitizer.
//
// An HTML5 tree builder checks element scopes by walking its stack of open
// elements, so its cost grows with (tags x nesting depth): a few hundred
// kilobytes of nested <div> take seconds of CPU. Mail HTML is the sender's
// choice, so before sanitising the reader
//
// - keeps at most kMaxSanitizeBytes of it (the rest is not shown), and
// - keeps the nesting of elements at most kMaxNestingDepth deep: start tags
//   that would open an element deeper than that are left out together with
//   their end tags; their text stays.
//
// Depth is followed with a light tag scan that mirrors the tree builder's
// stack closely enough: it never closes an element the tree builder would
// keep open (end tags stop at the elements the tree builder stops at), so the
// real depth never exceeds its count by more than what implicit closing
// removes. No real mail comes near these bounds.

#include "internal/webmail/read/safe_html.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace wm::webmail {

inline constexpr std::size_t kMaxSanitizeBytes = std::size_t{2} << 20;  // 2 MiB
inline constexpr std::size_t kMaxNestingDepth = 256;

// The HTML within the bounds above (unchanged when it already is).
std::string boundHTML(std::string_view html, std::size_t maxBytes = kMaxSanitizeBytes,
                      std::size_t maxDepth = kMaxNestingDepth);

// sanitizeHTML of boundHTML(html); hadRemoteImages looks at the whole input.
SafeHTML sanitizeBoundedHTML(std::string_view html, bool allowImages);

}  // namespace wm::webmail
