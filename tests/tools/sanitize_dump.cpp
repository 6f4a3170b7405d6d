// sanitize_dump: the reader's HTML sanitising as a command, for tests that
// look at its output from outside (the browser-level check in
// tests/e2e/sanitize.test.mjs).
//
//   sanitize_dump [--images]   HTML on standard input, safe HTML on standard
//                              output (remote images blocked unless --images)
//   sanitize_dump --json       a JSON array of HTML texts on standard input;
//                              a JSON array of {"blocked", "allowed",
//                              "hadRemoteImages"} on standard output

#include "internal/webmail/read/html_cap.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: sanitize_dump [--images | --json] < input\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool images = false;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--images") {
      images = true;
    } else if (a == "--json") {
      json = true;
    } else {
      return usage();
    }
  }
  std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!json) {
    std::cout << wm::webmail::sanitizeBoundedHTML(in, images).html;
    return 0;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(in, ec);
  if (ec || !v.is_array()) {
    std::fputs("sanitize_dump: input is not a JSON array\n", stderr);
    return 1;
  }
  boost::json::array out;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) {
      std::fputs("sanitize_dump: array entries must be strings\n", stderr);
      return 1;
    }
    std::string_view html = item.as_string();
    auto blocked = wm::webmail::sanitizeBoundedHTML(html, false);
    auto allowed = wm::webmail::sanitizeBoundedHTML(html, true);
    out.push_back(boost::json::object{
        {"blocked", blocked.html}, {"allowed", allowed.html}, {"hadRemoteImages", blocked.hadRemoteImages}});
  }
  std::cout << boost::json::serialize(out) << '\n';
  return 0;
}
