/*
 * Two readers of a raw header block. Both split on LF, stop at the first empty line and join
 * continuation lines to the field before them. parseHeaderBlock keeps one value per lower-cased
 * name, the last one seen; headerValues keeps every field in order and filters by name at the end.
 */
#include "platform/mime/header.hpp"

#include "internal/base/text.hpp"

#include <utility>

namespace wm::mime {

std::map<std::string, std::string> parseHeaderBlock(std::string_view block) {
  std::map<std::string, std::string> out;
  std::string name, value;
  bool open = false;
  // Commits the open field when its name is non-empty; a later field of the same name overwrites
  // the earlier one.
  auto finish = [&] {
    if (open && !name.empty()) out[name] = std::string(trim(value));
    open = false;
    name.clear();
    value.clear();
  };
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // CR LF counts as LF; a lone CR elsewhere stays part of the line.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    // An empty line, including a bare CR LF, ends the block. In "C: x\r" with no LF the CR stays
    // in the line until trim removes it.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (open) {
        value += ' ';
        value += trim(line);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      // A new field closes the previous one. A line with neither a leading blank nor a colon
      // reaches no branch and leaves the open field open, so a later continuation still joins it.
      finish();
      name = lowerASCII(trim(line.substr(0, colon)));
      value = std::string(trim(line.substr(colon + 1)));
      open = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  finish();
  return out;
}

std::vector<std::string> headerValues(std::string_view raw, std::string_view name) {
  std::string want = lowerASCII(name);
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? raw.size() : nl + 1;
    // Unlike parseHeaderBlock, this strips a CR even on a last line without LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!fields.empty()) {
        std::string& v = fields.back().second;
        std::string_view more = trim(line);
        // An empty continuation adds nothing, and a space goes in only between two non-empty
        // parts.
        if (!more.empty()) {
          if (!v.empty()) v += ' ';
          v.append(more);
        }
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(lowerASCII(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  std::vector<std::string> out;
  for (auto& [n, v] : fields) {
    std::string value(trim(v));
    if (n == want && !value.empty()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace wm::mime
