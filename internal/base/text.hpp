#pragma once
// Small helpers for protocol text: ASCII case folding and comparison (header
// names, schemes, keywords, folder roles), trimming, hexadecimal digits and
// decimal numbers.
// Bytes outside ASCII are never folded, never white space and never digits.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace wm {

// ---- case ----------------------------------------------------------------------

inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

inline std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Equal without regard to ASCII case.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// s begins with prefix, without regard to ASCII case.
inline bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Value of a hexadecimal digit (either case), -1 for any other byte.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- white space ---------------------------------------------------------------

// The ASCII white space of the C locale's isspace: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";
// Space and tab only (HTTP's optional white space, header folding).
inline constexpr std::string_view kBlanks = " \t";

// s without the given characters at either end.
inline std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// s without ASCII white space (kASCIISpace) at either end.
inline std::string_view trim(std::string_view s) { return trim(s, kASCIISpace); }

// ---- decimal numbers -----------------------------------------------------------

// A decimal integer: an optional '+' or '-', at least one digit and nothing
// else, within the range of int64.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// Digits only (no sign, no white space, at least one), within the range of
// the unsigned type T.
template <class T>
std::optional<T> parseDigits(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (text.empty()) return std::nullopt;
  constexpr T kMax = std::numeric_limits<T>::max();
  T v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (kMax - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

}  // namespace wm
