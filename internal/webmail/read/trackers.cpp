/*
 * Finds likely tracking in message HTML. eachTag scans img and a tags without a regular
 * expression, and the src or href value is reduced to a lower-case host that is matched against a
 * table of fragments naming mailing and tracking services. An image from a listed host counts as
 * that service's pixel, while one from any other host counts as a hidden pixel when its attributes
 * make it tiny or invisible; links count only for listed hosts. detectTrackers merges repeats into
 * counted hits, in order of first appearance.
 */
#include "internal/webmail/read/trackers.hpp"

#include "internal/base/text.hpp"
#include "internal/base/log.hpp"

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <tuple>

namespace wm::webmail {

namespace {

std::unique_ptr<const RE2> compile(const char* pattern) {
  auto re = std::make_unique<const RE2>(pattern);
  // A pattern that does not compile stops the process when patterns() first builds them.
  if (!re->ok()) log::fatalf("bad built-in pattern %s: %s", pattern, re->error().c_str());
  return re;
}

struct Patterns {
  std::unique_ptr<const RE2> src = compile(R"((?is)\bsrc\s*=\s*["']?([^"'\s>]+))");
  std::unique_ptr<const RE2> href = compile(R"((?is)\bhref\s*=\s*["']?([^"'\s>]+))");
  std::unique_ptr<const RE2> width = compile(R"((?is)\bwidth\s*=\s*["']?(\d+))");
  std::unique_ptr<const RE2> height = compile(R"((?is)\bheight\s*=\s*["']?(\d+))");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

bool zeroOrOne(const std::string& digits) {
  // True for digits that are all zeros, or zeros followed by one final 1: '0', '00', '1' and '01'
  // pass, while '10' and '2' do not.
  size_t i = digits.find_first_not_of('0');
  return i == std::string::npos || (i == digits.size() - 1 && digits[i] == '1');
}

bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every match of (?is)<NAME\b[^>]*> (name in lower case), with the first
// attrRe capture inside it. A plain scan: the tag patterns are literal up to
// the first '>', and this runs over every message opened.
template <class Fn>
void eachTag(std::string_view html, std::string_view name, const RE2& attrRe, Fn&& fn) {
  size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    // after is the index just past the name, and the name must be followed by a non-word character
    // or the end, so '<image' is not taken for img nor '<abbr' for a.
    size_t after = pos + 1 + name.size();
    bool named = after <= html.size();
    for (size_t i = 0; named && i < name.size(); ++i) {
      char c = html[pos + 1 + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      named = c == name[i];
    }
    if (!named || (after < html.size() && wordChar(html[after]))) {
      ++pos;
      continue;
    }
    size_t close = html.find('>', after);
    if (close == std::string_view::npos) return;  // no tag can end from here on
    std::string_view tagText = html.substr(pos, close + 1 - pos);
    std::string value;
    if (RE2::PartialMatch(piece(tagText), attrRe, &value)) fn(tagText, value);
    // Scanning resumes after the tag's '>' whether or not the attribute matched; as in the [^>]*
    // form, a '>' inside a quoted value ends the tag there.
    pos = close + 1;
  }
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& trackerProviders() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTable = {
      {"list-manage.com", "Mailchimp"},
      {"mailchimp.com", "Mailchimp"},
      {"mcusercontent.com", "Mailchimp"},
      {"sendgrid.net", "SendGrid"},
      {"sendgrid.com", "SendGrid"},
      {"sendgrid.info", "SendGrid"},
      {"sparkpostmail.com", "SparkPost"},
      {"sparkpost.com", "SparkPost"},
      {"mailgun", "Mailgun"},
      {"mandrillapp.com", "Mandrill"},
      {"hubspot.com", "HubSpot"},
      {"hubspotlinks.com", "HubSpot"},
      {"hubspotemail.net", "HubSpot"},
      {"mjt.lu", "Mailjet"},
      {"sailthru.com", "Sailthru"},
      {"sail-horizon.com", "Sailthru"},
      {"braze.com", "Braze"},
      {"iterable.com", "Iterable"},
      {"klaviyo", "Klaviyo"},
      {"omnisend", "Omnisend"},
      {"constantcontact.com", "Constant Contact"},
      {"rs6.net", "Constant Contact"},
      {"createsend.com", "Campaign Monitor"},
      {"createsend1.com", "Campaign Monitor"},
      {"cmail19.com", "Campaign Monitor"},
      {"cmail20.com", "Campaign Monitor"},
      {"exacttarget.com", "Salesforce"},
      {"marketo.com", "Marketo"},
      {"mktdns.com", "Marketo"},
      {"pardot.com", "Pardot"},
      {"sendinblue.com", "Brevo"},
      {"brevo.com", "Brevo"},
      {"pstmrk.it", "Postmark"},
      {"awstrack.me", "Amazon SES"},
      {"customer.io", "customer.io"},
      {"substack.com", "Substack"},
      {"superhuman.com", "Superhuman"},
      {"getpocket.com", "Pocket"},
      {"google-analytics.com", "Google Analytics"},
      {"doubleclick.net", "DoubleClick"},
      {"emltrk.com", "Email Tracker"},
      {"mailtrack.io", "Mailtrack"},
      {"mailfoogae.appspot.com", "Streak"},
      {"bananatag.com", "Bananatag"},
      {"yesware.com", "Yesware"},
      {"mixmax.com", "Mixmax"},
      {"hunter.io", "Hunter"},
      {"tracking.", "Tracker"},
  };
  return kTable;
}

std::string_view providerFor(std::string_view host) {
  std::string h = lowerASCII(host);
  for (const auto& [fragment, provider] : trackerProviders()) {
    // The first listed fragment found anywhere in the host wins, so table order matters and the
    // broad 'tracking.' entry comes last.
    if (h.find(fragment) != std::string::npos) return provider;
  }
  return {};
}

std::string hostOf(std::string_view url) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t' || url.front() == '\n' ||
                          url.front() == '\r' || url.front() == '\f' || url.front() == '\v')) {
    url.remove_prefix(1);
  }
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t' || url.back() == '\n' ||
                          url.back() == '\r' || url.back() == '\f' || url.back() == '\v')) {
    url.remove_suffix(1);
  }
  auto u = boost::urls::parse_uri_reference(url);
  // A relative reference such as '/p.gif' has no authority and gives no host; '//cdn.x/p' does.
  if (!u || !u->has_authority()) return {};
  // host_name gives registered names percent-decoded; IP hosts keep their written form.
  if (u->host_type() == boost::urls::host_type::name) return lowerASCII(u->host_name());
  return lowerASCII(u->encoded_host());
}

bool isPixel(std::string_view imgTag) {
  const Patterns& p = patterns();
  std::string width;
  std::string height;
  // Both attributes must be present; one tiny dimension alone does not pass this test.
  if (RE2::PartialMatch(piece(imgTag), *p.width, &width) && RE2::PartialMatch(piece(imgTag), *p.height, &height) &&
      zeroOrOne(width) && zeroOrOne(height)) {
    return true;
  }
  // Spaces are dropped and letters lower-cased so that style='Width: 1px' matches width:1px.
  std::string squeezed;
  for (char c : imgTag) {
    if (c == ' ') continue;
    squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (std::string_view sign : {"display:none", "visibility:hidden", "width:1px", "height:1px"}) {
    if (squeezed.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::vector<TrackerHit> detectTrackers(std::string_view html) {
  std::vector<TrackerHit> hits;
  if (html.empty()) return hits;
  // index maps each (provider, kind, host) to its position in hits, so repeats only raise count
  // and first-appearance order is kept.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  auto add = [&](std::string_view provider, std::string_view kind, const std::string& host) {
    auto key = std::make_tuple(std::string(provider), std::string(kind), host);
    auto it = index.find(key);
    if (it != index.end()) {
      ++hits[it->second].count;
      return;
    }
    index.emplace(std::move(key), hits.size());
    hits.push_back({std::string(provider), std::string(kind), host, 1});
  };
  // A newsletter names a few hosts hundreds of times: each is looked up in
  // the provider table once.
  std::vector<std::pair<std::string, std::string_view>> known;
  auto providerOf = [&](const std::string& host) {
    for (const auto& [h, provider] : known) {
      if (h == host) return provider;
    }
    std::string_view provider = providerFor(host);
    // The cache holds at most 64 hosts; any further new host is looked up in the table on every
    // occurrence.
    if (known.size() < 64) known.emplace_back(host, provider);
    return provider;
  };
  const Patterns& p = patterns();
  eachTag(html, "img", *p.src, [&](std::string_view tag, const std::string& src) {
    // Inline data images and cid: references to message parts name no remote host, so they are
    // skipped.
    if (lowerASCII(src.substr(0, 5)) == "data:" || src.starts_with("cid:")) return;
    std::string host = hostOf(src);
    if (host.empty()) return;
    // A table match is checked before the size test, so a listed service's visible image still
    // counts under its name.
    if (auto provider = providerOf(host); !provider.empty()) {
      add(provider, "pixel", host);
    } else if (isPixel(tag)) {
      add("Hidden pixel", "pixel", host);
    }
  });
  eachTag(html, "a", *p.href, [&](std::string_view, const std::string& href) {
    std::string host = hostOf(href);
    if (host.empty()) return;
    // Links to hosts outside the table are never reported.
    if (auto provider = providerOf(host); !provider.empty()) add(provider, "link", host);
  });
  return hits;
}

}  // namespace wm::webmail
