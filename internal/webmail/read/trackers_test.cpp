/*
 * Tests the tracker detector piece by piece: the provider table's shape, host extraction and the
 * pixel test. It then runs detectTrackers end to end on one mixed message and checks its counting,
 * its ordering and the JSON form of a hit.
 */
#include "internal/webmail/read/trackers.hpp"

#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace wm::webmail {
namespace {

using Flat = std::tuple<std::string, std::string, std::string, std::int64_t>;

// Flattens hits to tuples, so whole lists compare with one EXPECT_EQ and print readably on
// failure.
std::vector<Flat> flat(const std::vector<TrackerHit>& hits) {
  std::vector<Flat> out;
  for (const auto& h : hits) out.emplace_back(h.provider, h.kind, h.host, h.count);
  return out;
}

TEST(Trackers, ProviderTable) {
  const auto& table = trackerProviders();
  EXPECT_EQ(table.size(), 48u);
  std::map<std::string_view, int> perProvider;
  std::set<std::string_view> fragments;
  for (const auto& [fragment, provider] : table) {
    ++perProvider[provider];
    // Fragments must be unique and lower-case. providerFor matches them against a lower-cased
    // host, so an upper-case fragment could never match.
    EXPECT_TRUE(fragments.insert(fragment).second) << fragment;
    for (char c : fragment) EXPECT_FALSE(c >= 'A' && c <= 'Z') << fragment;
    // each fragment finds its own provider
    EXPECT_EQ(providerFor(std::string("x.") + std::string(fragment) + "x"), provider) << fragment;
  }
  // 48 fragments map to 34 providers, so several providers own more than one fragment.
  EXPECT_EQ(perProvider.size(), 34u);
  EXPECT_EQ(perProvider["Mailchimp"], 3);
  EXPECT_EQ(perProvider["Campaign Monitor"], 4);
  EXPECT_EQ(perProvider["HubSpot"], 3);
  EXPECT_EQ(perProvider["customer.io"], 1);
  EXPECT_EQ(providerFor("example.com"), "");
  EXPECT_EQ(providerFor("US5.LIST-MANAGE.COM"), "Mailchimp");
}

TEST(Trackers, HostOf) {
  struct Row {
    const char* in;
    const char* host;
  };
  // The port is dropped and surrounding spaces are trimmed. A bracketed IPv6 literal keeps its
  // brackets. Relative, mailto and space-containing references yield no host.
  const Row rows[] = {
      {"https://Open.Example.COM:8080/p.gif?x=1", "open.example.com"},
      {"  //cdn.example/x.png ", "cdn.example"},
      {"http://[2001:db8::1]/x", "[2001:db8::1]"},
      {"/relative.png", ""},
      {"mailto:a@b.example", ""},
      {"http://bad host/", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(hostOf(r.in), r.host);
  }
}

TEST(Trackers, IsPixel) {
  struct Row {
    const char* tag;
    bool pixel;
  };
  // A tag is a pixel when both sides are at most 1, with leading zeros allowed and attribute names
  // in any case. It is also a pixel when its style hides it by display or visibility. A side may
  // come from the style instead of an attribute.
  const Row rows[] = {
      {"<img src=x width=\"1\" height=\"1\">", true},
      {"<img src=x WIDTH=0 HEIGHT='1'>", true},
      {"<img src=x width=\"01\" height=\"00\">", true},
      {"<img src=x width=\"1\">", false},
      {"<img src=x width=\"1\" height=\"2\">", false},
      {"<img src=x width=\"10\" height=\"1\">", false},
      {"<img src=x style=\"display: none\">", true},
      {"<img src=x style=\"Visibility : Hidden\">", true},
      {"<img src=x width=\"1\" style=\"height: 1px\">", true},
      {"<img src=x style=\"width:100px\">", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    EXPECT_EQ(isPixel(r.tag), r.pixel);
  }
}

TEST(Trackers, Detect) {
  const std::string html =
      "<p>Hello</p>"
      "<a href=\"https://click.list-manage.com/track?u=1\">Read</a>"
      "<img src=\"https://US5.list-manage.com/open.gif?x\" width=\"600\" height=\"300\">"
      "<img src=\"https://stats.example/p.gif\" width=\"1\" height=\"1\">"
      "<img src=\"https://stats.example/only-width.gif\" width=\"1\">"
      "<IMG\nclass=x SRC=https://us5.list-manage.com/open.gif>"
      "<img src='https://us5.list-manage.com/open.gif'>"
      "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" width=1 height=1>"
      "<img src=\"cid:logo\" width=1 height=1>"
      "<img src=\"/local.gif\" width=1 height=1>"
      "<img alt=nosrc width=1 height=1>"
      "<a href=\"https://unknown.example/\">plain</a>"
      "<a href=\"https://email.mg.mailgun.org/c/1\">x</a>";
  // The list-manage image counts as a Mailchimp pixel three times, whatever its size, case or
  // quoting. Only stats.example's 1x1 image is a hidden pixel. Data, cid, relative and src-less
  // images have no host and are skipped. The Mailchimp link is listed after the images even though
  // it came first.
  const std::vector<Flat> want = {
      {"Mailchimp", "pixel", "us5.list-manage.com", 3},
      {"Hidden pixel", "pixel", "stats.example", 1},
      {"Mailchimp", "link", "click.list-manage.com", 1},
      {"Mailgun", "link", "email.mg.mailgun.org", 1},
  };
  auto hits = detectTrackers(html);
  EXPECT_EQ(flat(hits), want);
  // The JSON field names and order follow the BOOST_DESCRIBE_STRUCT list.
  EXPECT_EQ(json::encodeJSON(json::toJSON(hits.front())),
            R"({"provider":"Mailchimp","kind":"pixel","host":"us5.list-manage.com","count":3})");
  EXPECT_TRUE(detectTrackers("").empty());
  // An ordinary-sized image from an unknown host is no hit.
  EXPECT_TRUE(detectTrackers("<p>no trackers <img src=\"https://cdn.example/big.png\"></p>").empty());
}

}  // namespace
}  // namespace wm::webmail
