#pragma once
// Bounds on HTML before it meets an HTML5 tree builder.
//
// A tree builder checks element scopes by walking its stack of open
// elements, so its cost grows with (tags x nesting depth): a few hundred
// kilobytes of nested <div> take seconds of CPU. For HTML from outside,
// boundHTML
//
// - keeps at most maxBytes of it (the rest is dropped), and
// - keeps the nesting of elements at most maxDepth deep: start tags that
//   would open an element deeper than that are left out together with their
//   end tags; their text stays.
//
// Depth is followed with a light tag scan that mirrors the tree builder's
// stack closely enough: it never closes an element the tree builder would
// keep open (end tags stop at the elements the tree builder stops at), so the
// real depth never exceeds its count by more than what implicit closing
// removes. No real mail comes near these bounds.

#include <cstddef>
#include <string>
#include <string_view>

namespace wm::html {

inline constexpr std::size_t kMaxSanitizeBytes = std::size_t{2} << 20;  // 2 MiB
inline constexpr std::size_t kMaxNestingDepth = 256;

// The HTML within the bounds above (unchanged when it already is).
std::string boundHTML(std::string_view html, std::size_t maxBytes = kMaxSanitizeBytes,
                      std::size_t maxDepth = kMaxNestingDepth);

// The deepest element nesting of the tree the HTML5 parser builds from a
// whole document (html and body count), for checking such bounds.
std::size_t parsedDepth(std::string_view html);

}  // namespace wm::html
