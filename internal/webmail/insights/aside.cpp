/*
 * Implements the set-aside table: the hiding test, insertion with pruning and a size cap, and the
 * JSON round trip.
 */
#include "internal/webmail/insights/aside.hpp"

#include "internal/base/json.hpp"
#include "internal/webmail/insights/insights.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

namespace wm::webmail::insights {
namespace bj = boost::json;

bool isAside(const Aside& a, std::string_view key, std::int64_t latest, std::int64_t now) {
  auto it = a.find(key);
  if (it == a.end()) return false;
  // Hidden only while the conversation's newest date is at most the stored one and the time, if
  // any, lies ahead: stored latest 100 and until 200 hide latest 100 at 199, but not at 200, and
  // not latest 101.
  return latest <= it->second.latest && (it->second.until == 0 || now < it->second.until);
}

void setAside(Aside& a, std::string key, asideEntry e, std::int64_t now) {
  a[std::move(key)] = e;
  // The new entry is pruned with the rest, so one that is already stale is dropped at once.
  const std::int64_t oldest = now - static_cast<std::int64_t>(kFollowupDays) * 86400;
  std::erase_if(a, [&](const auto& kv) {
    const auto& v = kv.second;
    return (v.until != 0 && v.until <= now) || v.latest < oldest;
  });
  if (a.size() <= kMaxAside) return;
  std::vector<std::pair<std::int64_t, std::string>> byAge;
  byAge.reserve(a.size());
  for (const auto& [k, v] : a) byAge.emplace_back(v.latest, k);
  // Sorting (latest, key) pairs puts the oldest first, ties by key; the loop erases size minus
  // kMaxAside of them.
  std::sort(byAge.begin(), byAge.end());
  for (std::size_t i = 0; i + kMaxAside < byAge.size(); ++i) a.erase(byAge[i].second);
}

std::string asideJSON(const Aside& a) {
  bj::object o;
  for (const auto& [k, v] : a) o[k] = bj::object{{"latest", v.latest}, {"until", v.until}};
  return bj::serialize(o);
}

Result<Aside> parseAside(std::string_view text) {
  WM_TRY(auto v, json::parse(text));
  if (!v.is_object()) return makeError(errc::invalid_argument, "follow-ups file: not an object");
  Aside out;
  for (const auto& [k, e] : v.as_object()) {
    const auto* o = e.if_object();
    const auto* latest = o ? o->if_contains("latest") : nullptr;
    const auto* until = o ? o->if_contains("until") : nullptr;
    // Any bad entry fails the whole file; 1.5 and "1" are not int64, and a missing until reads as
    // 0.
    if (!latest || !latest->is_int64() || (until && !until->is_int64()))
      return makeError(errc::invalid_argument, "follow-ups file: bad entry");
    out[std::string(k)] = asideEntry{latest->as_int64(), until ? until->as_int64() : 0};
  }
  return out;
}

}  // namespace wm::webmail::insights
