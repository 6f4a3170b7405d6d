/*
 * Normalises recipient lists in three layers: nonEmpty trims and drops blanks, toAddrs parses each
 * survivor as a header mailbox, and envelopeAddrs parses and then keeps one bare address per
 * mailbox.
 */
#include "internal/webmail/compose/addr.hpp"

#include "internal/base/text.hpp"

#include <unordered_set>

namespace wm::compose {

std::vector<std::string> nonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    const auto t = trim(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<mime::Address> toAddrs(const std::vector<std::string>& list) {
  std::vector<mime::Address> out;
  for (const auto& s : nonEmpty(list)) out.push_back(mime::parseAddr(s));
  return out;
}

std::vector<std::string> envelopeAddrs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : nonEmpty(list)) {
    auto a = mime::parseAddr(s);
    if (a.address.empty()) continue;
    if (!seen.insert(lowerASCII(a.address)).second) continue;
    out.push_back(std::move(a.address));
  }
  return out;
}

}  // namespace wm::compose
