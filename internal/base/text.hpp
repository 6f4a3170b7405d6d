#pragma once
// ASCII case folding for protocol text (header names, schemes, keywords,
// folder roles): bytes outside A-Z are left as they are.

#include <string>
#include <string_view>

namespace wm {

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace wm
