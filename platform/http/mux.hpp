#pragma once
// The route table. Patterns carry no method. A pattern ending in "/" matches
// its whole subtree (the longest such pattern wins); any other pattern matches
// its exact path only; "/" therefore catches everything else. Before matching,
// an unclean path ("//a", "/a/../b") is answered with a 301 redirect to its
// clean form, and "/x" is redirected to "/x/" when only the subtree "/x/" is
// registered. Without a "/" pattern an unknown path answers 404 in plain text.
//
// Each route carries its own request-body limit; the server reads the body
// only after looking the route up.

#include "platform/http/http.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wm::http {

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;  // 1 MiB

// Canonical form of a URL path: rooted, no "." or ".." elements, no repeated
// slashes; a trailing slash is kept.
std::string cleanPath(std::string_view p);

class Mux {
 public:
  Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a pattern. Registering the same pattern twice is a programming
  // error and ends the process.
  void handle(std::string pattern, Handler h, std::size_t bodyLimit = kDefaultBodyLimit);

  struct Route {
    const Handler* handler = nullptr;  // null when redirect is set
    std::size_t bodyLimit = kDefaultBodyLimit;
    std::string pattern;               // matched pattern; empty for redirects and not-found
    std::string redirect;              // Location of a 301 answer
  };
  // Route for a decoded path and its raw query.
  Route route(std::string_view path, std::string_view rawQuery) const;
  // Runs a route found by route().
  static awaitable<void> run(const Route& route, Request& r, ResponseWriter& w);

  // Looks the request up and runs the route (the body is already read).
  awaitable<void> serve(Request& r, ResponseWriter& w) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    std::size_t bodyLimit;
  };

  std::unordered_map<std::string, Entry> entries_;
  std::vector<const Entry*> subtrees_;  // patterns ending in "/", longest first
  Handler notFound_;
};

}  // namespace wm::http
