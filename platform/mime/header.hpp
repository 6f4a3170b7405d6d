#pragma once
// Reading a raw header block (RFC 5322 section 2.2): fields, folded lines,
// field names compared without regard to case. No decoding of the values.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wm::mime {

// Header block to lower-cased name -> unfolded, trimmed value. Parsing stops
// at the first empty line; a repeated field keeps its last value; lines that
// are neither a continuation nor "name: value" are ignored. A continuation
// line is joined with one space.
std::map<std::string, std::string> parseHeaderBlock(std::string_view block);

// Every non-empty, trimmed value of the named field, in order (line ends
// normalised, continuation lines joined with one space, empty continuation
// lines adding nothing, names compared without regard to case; the header
// ends at the first empty line).
std::vector<std::string> headerValues(std::string_view raw, std::string_view name);

}  // namespace wm::mime
