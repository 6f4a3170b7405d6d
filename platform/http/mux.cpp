/*
 * Routes decoded request paths to registered handlers. cleanPath canonicalises a path, and
 * handle() stores each pattern in a hash map and keeps pointers to the subtree patterns. route()
 * picks, in order, a redirect, an exact entry, the longest matching subtree or the not-found
 * handler; run() answers the redirect or calls the handler.
 */
#include "platform/http/mux.hpp"

#include "internal/base/log.hpp"

#include <algorithm>

namespace wm::http {
namespace {

// Lexical cleaning of a rooted path: repeated slashes collapse, "." elements
// go, ".." removes the element before it and cannot climb above the root.
std::string cleanRooted(std::string_view p) {
  std::string out = "/";
  const size_t n = p.size();
  size_t r = 1;
  const size_t dotdot = 1;  // out never shrinks below the root
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Example: "/a/b/.." first builds "/a/b"; the ".." case then scans back from index 3 to
        // the '/' at 2 and resizes to "/a". From "/a" it would stop at index 1 and leave "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      // Every element after the first is preceded by exactly one slash, which is how repeated
      // slashes collapse.
      if (out.size() != 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  return out;
}

std::string withQuery(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location.push_back('?');
    location.append(rawQuery);
  }
  return location;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string np = cleanRooted(p);
  // cleanRooted drops any trailing slash, so "/a/./" gives "/a" there and the slash is put back
  // here; "/" alone never gets a second one.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

Mux::Mux() {
  notFound_ = [](Request&, ResponseWriter& w) -> awaitable<void> {
    co_await error(w, "404 page not found", 404);
  };
}

void Mux::handle(std::string pattern, Handler h, std::size_t bodyLimit) {
  if (pattern.empty() || pattern.front() != '/' || !h)
    log::fatalf("http: invalid route pattern %s", pattern.c_str());
  if (entries_.count(pattern)) log::fatalf("http: multiple registrations for %s", pattern.c_str());
  auto [it, _] = entries_.emplace(pattern, Entry{pattern, std::move(h), bodyLimit});
  if (pattern.back() == '/') {
    // Pointers into the unordered_map stay valid across rehashing because its elements are nodes;
    // the re-sort keeps the longest subtree first for route().
    subtrees_.push_back(&it->second);
    std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Entry* a, const Entry* b) {
      return a->pattern.size() > b->pattern.size();
    });
  }
}

Mux::Route Mux::route(std::string_view path, std::string_view rawQuery) const {
  std::string clean = cleanPath(path);
  // "/x" with only "/x/" registered goes to the subtree root.
  if (clean.back() != '/' && !entries_.count(clean) && entries_.count(clean + "/")) {
    Route r;
    r.redirect = withQuery(escapePath(clean + "/"), rawQuery);
    return r;
  }
  // path is the decoded form; escapePath re-encodes it for the Location, and withQuery appends the
  // raw query unchanged.
  if (clean != path) {
    Route r;
    r.redirect = withQuery(escapePath(clean), rawQuery);
    return r;
  }
  if (auto it = entries_.find(clean); it != entries_.end())
    return Route{&it->second.handler, it->second.bodyLimit, it->second.pattern, {}};
  for (const Entry* e : subtrees_) {
    // substr clamps to the path length, so a path shorter than the pattern simply fails the
    // comparison.
    if (std::string_view(clean).substr(0, e->pattern.size()) == e->pattern)
      return Route{&e->handler, e->bodyLimit, e->pattern, {}};
  }
  return Route{&notFound_, kDefaultBodyLimit, {}, {}};
}

awaitable<void> Mux::run(const Route& route, Request& r, ResponseWriter& w) {
  if (!route.redirect.empty()) {
    co_await redirect(r, w, route.redirect, 301);
    co_return;
  }
  co_await (*route.handler)(r, w);
}

awaitable<void> Mux::serve(Request& r, ResponseWriter& w) const {
  Route rt = route(r.path, r.rawQuery);
  co_await run(rt, r, w);
}

}  // namespace wm::http
