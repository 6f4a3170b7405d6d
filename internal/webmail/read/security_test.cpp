/*
 * Tests the security analysis with gtest. It covers authserv-id matching in trustedAuthResults and
 * organisation matching in sameOrg against the public suffix list. A table of messages is run
 * through analyzeSecurity, and each verdict, exact flag list and first reason is compared.
 * Separate cases check the parsed results, the named signer and the JSON form of SecurityInfo. The
 * helpers one and message build a single-address list and a minimal raw message from given header
 * lines.
 */
#include "internal/webmail/read/security.hpp"

#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

constexpr const char* kHost = "mail.vexlo.test";

// A list that holds a single address together with its display name.
AddressList one(std::string name, std::string address) {
  return std::vector<mime::Address>{{std::move(name), std::move(address)}};
}

// The headers passed in must end in CRLF; the Subject line, blank line and body complete a minimal
// raw message.
std::string message(const std::string& headers) { return headers + "Subject: x\r\n\r\nbody\r\n"; }

TEST(Security, TrustedAuthResults) {
  std::string raw = message(
      "Authentication-Results: evil.test; dmarc=pass\r\n"
      "Authentication-Results: MAIL.vexlo.test 1; dmarc=fail\r\n"
      "Authentication-Results: mail.vexlo.test; dmarc=pass\r\n");
  // Spaces and case in the host are ignored. The second header wins because its id is the host
  // followed by a space and more, so the third header is never reached.
  auto t = trustedAuthResults(raw, " Mail.Vexlo.Test ");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "MAIL.vexlo.test 1; dmarc=fail");
  // This host is a prefix of the ids but is followed by '.', not a space, so nothing matches.
  EXPECT_FALSE(trustedAuthResults(raw, "mail.vexlo"));  // a prefix without a space is not the host
  // No header here has an empty id.
  EXPECT_FALSE(trustedAuthResults(raw, ""));
  // An empty host does match a header whose id before ';' is empty.
  auto empty = trustedAuthResults(message("Authentication-Results: ; spf=pass\r\n"), "");
  ASSERT_TRUE(empty);
}

TEST(Security, OrganisationIsTheRegistrableDomain) {
  EXPECT_TRUE(sameOrg("mail.paypal.co.uk", "paypal.co.uk"));
  EXPECT_FALSE(sameOrg("evil.co.uk", "paypal.co.uk"));
  // Two sites under a public suffix meant for user sites are different organisations.
  EXPECT_FALSE(sameOrg("foo.github.io", "bar.github.io"));
  EXPECT_TRUE(sameOrg("news.example.com", "example.com"));
  // Empty input never counts as the same organisation.
  EXPECT_FALSE(sameOrg("", ""));
}

TEST(Security, Verdicts) {
  // Header prefix under the trusted host; each row appends its own results.
  const std::string ar = "Authentication-Results: mail.vexlo.test; ";
  struct Row {
    const char* name;
    std::string headers;
    AddressList from, replyTo;
    const char* verdict;
    std::vector<std::string> flags;
    // The first reason matters because some reasons are inserted at the front, ahead of those
    // added by flags.
    const char* firstReason;  // "" for none
  } rows[] = {
      {"forged header of another host is ignored",
       "Authentication-Results: evil.test; spf=pass dkim=pass dmarc=pass\r\n",
       one("Bob", "bob@example.com"), std::nullopt, "unknown", {},
       "Couldn't confirm the sender's authentication."},
      {"dmarc pass with spf fail is verified", ar + "spf=fail dkim=none dmarc=pass\r\n",
       one("Bob", "bob@example.com"), std::nullopt, "verified", {"auth-pass"},
       "Passed the sender's own anti-forgery checks (SPF/DKIM/DMARC)."},
      {"dkim and spf pass is verified", ar + "spf=pass dkim=pass\r\n", one("", "bob@example.com"),
       std::nullopt, "verified", {"auth-pass"},
       "Passed the sender's own anti-forgery checks (SPF/DKIM/DMARC)."},
      {"dkim pass alone is incomplete", ar + "spf=softfail dkim=pass\r\n", one("", "bob@example.com"),
       std::nullopt, "caution", {},
       "Authentication was incomplete \u2014 some checks didn't pass."},
      {"dmarc fail is a forgery", ar + "spf=pass dkim=pass dmarc=fail\r\n", one("", "bob@example.com"),
       std::nullopt, "spoof", {"spoof"},
       "Failed the sender domain's own anti-forgery policy (DMARC) \u2014 this is very likely a forgery."},
      {"brand from free mail", "", one("PayPal Service", "paypal.help@gmail.com"), std::nullopt, "spoof",
       {"brand", "spoof"}, "Claims to be \u201cpaypal\u201d but isn't sent from a paypal domain."},
      {"brand from its own organisation", ar + "dmarc=pass\r\n", one("PayPal", "service@mail.paypal.co.uk"),
       std::nullopt, "verified", {"auth-pass"},
       "Passed the sender's own anti-forgery checks (SPF/DKIM/DMARC)."},
      {"brand from another domain under the same suffix", ar + "dmarc=pass\r\n",
       one("PayPal", "service@evil.co.uk"), std::nullopt, "spoof", {"brand", "spoof"},
       "Claims to be \u201cpaypal\u201d but isn't sent from a paypal domain."},
      {"domain merely containing the brand", "", one("PayPal", "news@paypal-community.example"),
       std::nullopt, "unknown", {}, "Couldn't confirm the sender's authentication."},
      {"cyrillic brand name", "", one("\u0421\u0431\u0435\u0440\u0431\u0430\u043d\u043a", "x@bank.example"),
       std::nullopt, "spoof", {"brand", "spoof"},
       "Claims to be \u201c\u0441\u0431\u0435\u0440\u0431\u0430\u043d\u043a\u201d but isn't sent from a "
       "\u0441\u0431\u0435\u0440\u0431\u0430\u043d\u043a domain."},
      {"reply-to at free mail is fine", ar + "dmarc=pass\r\n", one("", "bob@example.com"),
       one("", "bob@gmail.com"), "verified", {"auth-pass"},
       "Passed the sender's own anti-forgery checks (SPF/DKIM/DMARC)."},
      {"reply-to in the same organisation is fine", "", one("", "bob@example.com"),
       one("", "help@support.example.com"), "unknown", {}, "Couldn't confirm the sender's authentication."},
      {"reply-to elsewhere with auth pass", ar + "dmarc=pass\r\n", one("", "bob@example.com"),
       one("", "x@collect.example"), "caution", {"replyto-mismatch"},
       "Replies would go to collect.example, a different domain than the sender."},
      {"reply-to under the same two-level suffix is a mismatch", "", one("", "bob@shop.co.uk"),
       one("", "x@evil.co.uk"), "caution", {"replyto-mismatch"},
       "Replies would go to evil.co.uk, a different domain than the sender."},
      {"homoglyph despite dmarc pass", ar + "dmarc=pass\r\n", one("", "bob@p\u0430ypal.com"),
       std::nullopt, "spoof", {"homoglyph", "spoof"},
       "The sender's domain mixes alphabets (look-alike characters) \u2014 a common spoofing trick."},
      {"punycode without authentication", "", one("", "bob@xn--pypal-4ve.com"), std::nullopt, "caution",
       {"punycode"},
       "The sender's domain uses punycode (xn--\u2026) \u2014 it may be spelled with look-alike characters."},
      {"no from", "", std::nullopt, std::nullopt, "unknown", {},
       "Couldn't confirm the sender's authentication."},
  };
  for (const auto& row : rows) {
    // Labels any failure with the row's name.
    SCOPED_TRACE(row.name);
    SecurityInfo info = analyzeSecurity(message(row.headers), row.from, row.replyTo, kHost);
    EXPECT_EQ(info.verdict, row.verdict);
    // Flags are compared as whole vectors, so an extra or reordered flag fails.
    EXPECT_EQ(info.flags, row.flags);
    // Every row here gives a first reason, so this branch covers only rows that expect none.
    if (std::string(row.firstReason).empty()) {
      EXPECT_TRUE(info.reasons.empty());
    } else {
      // ASSERT returns from the whole test body, so an empty reasons list stops the check of all
      // remaining rows.
      ASSERT_FALSE(info.reasons.empty());
      EXPECT_EQ(info.reasons.front(), row.firstReason);
    }
  }
}

TEST(Security, ResultsAndSigner) {
  // The upper-case PASS and signer check lower-casing; the properties and semicolons around each
  // result check that only the method's own value is taken.
  std::string raw = message(
      "Authentication-Results: mail.vexlo.test; spf=PASS smtp.mailfrom=x; dkim=pass header.d=ESP.example "
      "header.s=s1; dmarc=pass\r\n");
  // The mixed-case From address is lowered before its domain is compared with the signer.
  SecurityInfo info = analyzeSecurity(raw, one("", "News@Shop.Example"), std::nullopt, kHost);
  EXPECT_EQ(info.spf, "pass");
  EXPECT_EQ(info.dkim, "pass");
  EXPECT_EQ(info.dmarc, "pass");
  // The signer's organisation differs from the From domain's, so it is reported, lower-cased.
  EXPECT_EQ(info.signedBy, "esp.example");
  EXPECT_TRUE(info.hasSecFlag("auth-pass"));
  // Flag lookup is exact, not by prefix.
  EXPECT_FALSE(info.hasSecFlag("auth"));

  // A signer of the sender's own organisation is not named.
  std::string own = message("Authentication-Results: mail.vexlo.test; dkim=pass header.d=mail.shop.example\r\n");
  // The signer is a subdomain of the From domain, so it is in the same organisation and is left
  // unnamed.
  EXPECT_EQ(analyzeSecurity(own, one("", "news@shop.example"), std::nullopt, kHost).signedBy, "");

  // The record's JSON form, members in field order, lists never null.
  SecurityInfo none = analyzeSecurity(message(""), std::nullopt, std::nullopt, kHost);
  // With no From and no header the record is "unknown" with one reason; the expected JSON follows
  // the BOOST_DESCRIBE_STRUCT field order and shows empty lists as [].
  EXPECT_EQ(json::encodeJSON(json::toJSON(none)),
            R"({"verdict":"unknown","spf":"","dkim":"","dmarc":"","signedBy":"",)"
            R"("reasons":["Couldn't confirm the sender's authentication."],"flags":[]})");
}

}  // namespace
}  // namespace wm::webmail
