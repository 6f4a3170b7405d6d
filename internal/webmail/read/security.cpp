/*
 * Judges how far a received message's sender can be trusted. analyzeSecurity takes the
 * Authentication-Results header written under the local mail host, found by trustedAuthResults,
 * and pulls out the SPF, DKIM and DMARC results and a signing domain with RE2 patterns. It then
 * adds flags for punycode or mixed-alphabet sender domains, a display name that names a brand its
 * domain doesn't back, and a Reply-To in another organisation. The results and flags then choose
 * one verdict, and its reasons are ordered for display. Organisations are compared through sameOrg
 * and the public suffix list.
 */
#include "internal/webmail/read/security.hpp"

#include "internal/base/text.hpp"
#include "internal/base/utf8.hpp"
#include "platform/mime/address.hpp"
#include "platform/mime/header.hpp"
#include "platform/psl/psl.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

namespace wm::webmail {
namespace {

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; anything else, a stray continuation byte included, gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // An unknown lead byte or a sequence cut off by the end of the input becomes one U+FFFD, and
    // only that byte is consumed, so the next byte is examined afresh.
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: for a 2-byte sequence 0x7F >> 2 is 0x1F, five
    // bits, and each continuation byte then adds six.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}


// Lower case for the scripts brand names are written in: Latin (ASCII and
// Latin-1), Greek and Cyrillic.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : codePoints(s)) {
    // Shifts capitals to lower case in Latin-1 (skipping 0xD7, the multiplication sign), Greek and
    // the two Cyrillic capital blocks. Brand keywords are lower case and are matched by substring,
    // so this step is what lets a mixed-case display name match.
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 0x20;
    else if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) cp += 0x20;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
    appendUTF8(out, cp);
  }
  return out;
}

// Characters that imitate Latin letters (Cyrillic and Greek).
constexpr std::array<char32_t, 29> kLookAlikes = {
    0x0430, 0x0435, 0x043E, 0x0440, 0x0441, 0x0445, 0x0443, 0x043A, 0x043C, 0x043D,
    0x0432, 0x0442, 0x0456, 0x0455, 0x0458, 0x0410, 0x0415, 0x041E, 0x0420, 0x0421,
    0x0425, 0x0412, 0x041C, 0x041D, 0x03BF, 0x03B1, 0x03C1, 0x03BD, 0x03B5};

// Compared exactly and case-sensitively, so a subdomain of a listed domain does not count; callers
// pass lower-cased domains.
constexpr std::array<std::string_view, 19> kFreeMail = {
    "gmail.com",   "googlemail.com", "yahoo.com",   "outlook.com", "hotmail.com",
    "live.com",    "msn.com",        "aol.com",     "icloud.com",  "me.com",
    "mail.com",    "gmx.com",        "gmx.net",     "gmx.de",      "web.de",
    "yandex.ru",   "mail.ru",        "proton.me",   "protonmail.com"};

// keyword is searched for inside the lower-cased display name; domains lists the domains that may
// use it, either directly or through their organisation.
struct Brand {
  std::string_view keyword;
  std::vector<std::string_view> domains;
};

const std::vector<Brand>& brands() {
  static const std::vector<Brand> table = {
      {"paypal", {"paypal.com", "paypal.co.uk"}},
      {"apple", {"apple.com", "icloud.com"}},
      {"google", {"google.com", "googlemail.com"}},
      {"microsoft", {"microsoft.com", "outlook.com", "office.com"}},
      {"amazon", {"amazon.com", "amazon.co.uk", "amazon.de"}},
      {"netflix", {"netflix.com"}},
      {"coinbase", {"coinbase.com"}},
      {"binance", {"binance.com"}},
      {"whatsapp", {"whatsapp.com"}},
      {"telegram", {"telegram.org"}},
      {"instagram", {"instagram.com"}},
      {"facebook", {"facebook.com", "facebookmail.com"}},
      {"sberbank", {"sberbank.ru", "sber.ru"}},
      {"\u0441\u0431\u0435\u0440\u0431\u0430\u043d\u043a", {"sberbank.ru", "sber.ru"}},
      {"tinkoff", {"tinkoff.ru", "tbank.ru"}},
      {"\u0442\u0438\u043d\u044c\u043a\u043e\u0444\u0444", {"tinkoff.ru", "tbank.ru"}},
      {"gosuslugi", {"gosuslugi.ru"}},
      {"\u0433\u043e\u0441\u0443\u0441\u043b\u0443\u0433\u0438", {"gosuslugi.ru"}},
      {"alfabank", {"alfabank.ru"}},
  };
  return table;
}

bool isFreeMail(std::string_view domain) {
  return std::find(kFreeMail.begin(), kFreeMail.end(), domain) != kFreeMail.end();
}

const RE2& methodPattern(std::string_view method) {
  // Case-insensitive, with a word boundary so the method name inside a longer word does not match;
  // the capture is the letters after '='.
  static const RE2 spf(R"((?i)\bspf\s*=\s*([a-z]+))");
  static const RE2 dkim(R"((?i)\bdkim\s*=\s*([a-z]+))");
  static const RE2 dmarc(R"((?i)\bdmarc\s*=\s*([a-z]+))");
  return method == "spf" ? spf : method == "dkim" ? dkim : dmarc;
}

std::string arResult(const std::string& value, std::string_view method) {
  std::string word;
  // Takes the first match only: "spf=PASS smtp.mailfrom=x" gives "pass". An absent method gives an
  // empty string.
  if (!RE2::PartialMatch(value, methodPattern(method), &word)) return {};
  return lowerASCII(word);
}

std::string arProp(const std::string& value) {
  // Takes the first header.d anywhere in the value, whichever method it belongs to.
  static const RE2 re(R"((?i)header\.d\s*=\s*([a-z0-9.\-]+))");
  std::string d;
  if (!RE2::PartialMatch(value, re, &d)) return {};
  return lowerASCII(d);
}

// The brand keyword the display name claims without the domain to back it;
// empty when there is none.
std::string brandImpersonation(const std::string& name, const std::string& domain) {
  if (name.empty() || domain.empty()) return {};
  for (const Brand& b : brands()) {
    // A plain substring test, so the keyword may sit anywhere in the name.
    if (name.find(b.keyword) == std::string::npos) continue;
    for (std::string_view d : b.domains)
      if (domain == d || sameOrg(domain, d)) return {};
    // A free-mail sender or a domain without the keyword is flagged; a domain that itself contains
    // the keyword is let through.
    if (isFreeMail(domain) || domain.find(b.keyword) == std::string::npos) return std::string(b.keyword);
    // The domain carries the keyword itself: try the next brand.
  }
  return {};
}

}  // namespace

bool SecurityInfo::hasSecFlag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<std::string> trustedAuthResults(std::string_view raw, std::string_view host) {
  std::string h = lowerASCII(trim(host));
  for (std::string& v : mime::headerValues(raw, "Authentication-Results")) {
    // The authserv-id is the text before the first ';' (the whole value when there is none),
    // trimmed and lower-cased like the host.
    std::string id = lowerASCII(trim(std::string_view(v).substr(0, v.find(';'))));
    // Matches when the id equals the host, or when the host is followed by a space, as with a
    // version after it. A host that is a prefix ending in any other character does not match, and
    // an empty host matches only an empty id.
    if (id == h || (id.size() > h.size() && id.compare(0, h.size(), h) == 0 && id[h.size()] == ' '))
      return std::move(v);
  }
  return std::nullopt;
}

bool sameOrg(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return psl::organisationalDomain(a) == psl::organisationalDomain(b);
}

SecurityInfo analyzeSecurity(std::string_view raw, const AddressList& from, const AddressList& replyTo,
                             std::string_view mailHost) {
  SecurityInfo info;
  std::string fromAddr, displayName;
  // Only the first From address is judged; a missing or empty list leaves both address and name
  // empty.
  if (from && !from->empty()) {
    fromAddr = lowerASCII(trim(from->front().address));
    displayName = from->front().name;
  }
  std::string fromDomain = mime::domainOf(fromAddr);

  // Without a header from the local host every result stays empty, so the verdict cannot be
  // "verified".
  if (auto trusted = trustedAuthResults(raw, mailHost)) {
    info.spf = arResult(*trusted, "spf");
    info.dkim = arResult(*trusted, "dkim");
    info.dmarc = arResult(*trusted, "dmarc");
    std::string d = arProp(*trusted);
    // A signer is named only when it differs from the From domain and from its organisation.
    if (!d.empty() && d != lowerASCII(fromDomain) && !sameOrg(d, fromDomain)) info.signedBy = d;
  }

  if (!fromDomain.empty()) {
    if (fromDomain.find("xn--") != std::string::npos) {
      info.flags.push_back("punycode");
      info.reasons.push_back(
          "The sender's domain uses punycode (xn--\u2026) \u2014 it may be spelled with look-alike characters.");
    }
    // The flag needs both an ASCII letter and a look-alike character; a domain written wholly in
    // look-alikes is not flagged here.
    bool latin = false, lookAlike = false;
    for (char32_t cp : codePoints(fromDomain)) {
      if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) latin = true;
      if (std::find(kLookAlikes.begin(), kLookAlikes.end(), cp) != kLookAlikes.end()) lookAlike = true;
    }
    if (latin && lookAlike) {
      info.flags.push_back("homoglyph");
      info.reasons.push_back(
          "The sender's domain mixes alphabets (look-alike characters) \u2014 a common spoofing trick.");
    }
  }

  if (std::string brand = brandImpersonation(lowerName(displayName), fromDomain); !brand.empty()) {
    info.flags.push_back("brand");
    info.reasons.push_back("Claims to be \u201c" + brand + "\u201d but isn't sent from a " + brand + " domain.");
  }

  // Only the first Reply-To is compared, and a free-mail reply domain does not count as a
  // mismatch.
  if (replyTo && !replyTo->empty() && !fromDomain.empty()) {
    std::string replyDomain = mime::domainOf(lowerASCII(replyTo->front().address));
    if (replyDomain != fromDomain && !sameOrg(replyDomain, fromDomain) && !isFreeMail(replyDomain)) {
      info.flags.push_back("replyto-mismatch");
      info.reasons.push_back("Replies would go to " + replyDomain + ", a different domain than the sender.");
    }
  }

  bool doubtful = info.hasSecFlag("punycode") || info.hasSecFlag("replyto-mismatch");
  // These checks come first, so a brand claim, a homoglyph or a DMARC fail makes the verdict
  // "spoof" even when the other checks passed.
  if (info.hasSecFlag("brand") || info.hasSecFlag("homoglyph") || info.dmarc == "fail") {
    info.verdict = "spoof";
    info.flags.push_back("spoof");
    if (info.dmarc == "fail")
      info.reasons.insert(info.reasons.begin(),
                          "Failed the sender domain's own anti-forgery policy (DMARC) \u2014 this is very "
                          "likely a forgery.");
  } else if (info.dmarc == "pass" || (info.dkim == "pass" && info.spf == "pass")) {
    // A punycode or Reply-To flag downgrades a pass to caution and withholds auth-pass.
    if (doubtful) {
      info.verdict = "caution";
      info.reasons.push_back("Authentication passed, but double-check the details above.");
    } else {
      info.verdict = "verified";
      info.flags.push_back("auth-pass");
      info.reasons.insert(info.reasons.begin(), "Passed the sender's own anti-forgery checks (SPF/DKIM/DMARC).");
    }
  } else if (!info.spf.empty() || !info.dkim.empty() || !info.dmarc.empty()) {
    info.verdict = "caution";
    info.reasons.push_back("Authentication was incomplete \u2014 some checks didn't pass.");
  } else if (doubtful) {
    info.verdict = "caution";
  } else {
    info.verdict = "unknown";
    info.reasons.push_back("Couldn't confirm the sender's authentication.");
  }
  return info;
}

}  // namespace wm::webmail
