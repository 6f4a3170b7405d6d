/*
 * Table-driven checks of classifyCategory. Each case is a raw header block parsed with
 * mime::parseHeaderBlock, an optional sender and a subject, with its expected category. Together
 * they cover the order of the rules, whole-label domain matching and List-Id parsing. A second
 * test pins the size of the social domain table and the behaviour of the two helpers.
 */
#include "internal/webmail/organise/categories.hpp"

#include "internal/webmail/read/summary.hpp"
#include "platform/mime/header.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

struct Case {
  const char* name;
  const char* headers;
  const char* from;
  const char* subject;
  const char* want;
};

TEST(ClassifyCategory, Rules) {
  // "bare list id" shows that a List-Id without brackets is used whole. "social beats unsubscribe"
  // and "forum by precedence" show that earlier rules win over later ones even when a later one
  // would also match.
  const Case cases[] = {
      {"social domain", "", "notify@facebookmail.com", "hi", "social"},
      {"social subdomain", "", "x@mail.linkedin.com", "hi", "social"},
      {"same letters without dot", "", "x@notlinkedin.com", "hi", ""},
      {"social list id", "List-Id: <group.reddit.com>\n", "a@b.test", "hi", "social"},
      // List ids match whole domain labels: "dropbox.com" is not "x.com".
      {"list id ends in the letters", "List-Id: Dropbox <news.dropbox.com>\n", "a@b.test", "hi", ""},
      {"list id of netflix", "List-Id: <updates.netflix.com>\n", "a@b.test", "hi", ""},
      {"list id under x.com", "List-Id: X <notify.x.com>\n", "a@b.test", "hi", "social"},
      {"bare list id", "List-Id: x.com\n", "a@b.test", "hi", "social"},
      {"name mentions a network", "List-Id: Fans of x.com <news.example.org>\n", "a@b.test", "hi", ""},
      {"social beats unsubscribe", "List-Unsubscribe: <mailto:u@x>\n", "news@facebook.com", "hi", "social"},
      {"forum by precedence", "List-Id: <dev.lists.example>\nPrecedence: list\n", "ann@b.test", "hi", "forums"},
      {"forum by groups.", "List-Id: <x.groups.example.org>\n", "ann@b.test", "hi", "forums"},
      {"forum by list.", "List-Id: <users.list.example.org>\n", "ann@b.test", "hi", "forums"},
      {"list id alone", "List-Id: <users.example.org>\n", "ann@b.test", "hi", ""},
      {"promo by local part", "List-Unsubscribe: <https://u.test/x>\n", "news@shop.test", "hi", "promotions"},
      {"promo by bulk", "List-Unsubscribe: <https://u.test/x>\nPrecedence: Bulk\n", "ann@shop.test", "hi", "promotions"},
      {"unsubscribe from person", "List-Unsubscribe: <https://u.test/x>\n", "ann@shop.test", "hi", "updates"},
      {"auto-submitted no", "Auto-Submitted: no\n", "ann@b.test", "hi", "updates"},
      {"automated local", "", "no-reply@b.test", "hi", "updates"},
      {"transactional subject", "", "ann@b.test", "Your ORDER has left", "updates"},
      {"bulk without unsubscribe", "Precedence: bulk\n", "ann@b.test", "hi", "updates"},
      {"primary", "", "ann@b.test", "lunch?", ""},
      {"no sender", "", "", "lunch?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<addr> from;
    // An empty from string gives an empty From list, which tests the no-sender path rather than a
    // sender with an empty address.
    if (*c.from) from.push_back(addr{"Someone", c.from});
    EXPECT_EQ(classifyCategory(mime::parseHeaderBlock(c.headers), from, c.subject), c.want);
  }
}

TEST(ClassifyCategory, TableAndHelpers) {
  // Changing the social domain table means changing this count.
  EXPECT_EQ(socialDomains().size(), 21u);
  EXPECT_EQ(localOf("Ann.Bee@Example.test"), "ann.bee");
  // An address without "@" is lower-cased whole.
  EXPECT_EQ(localOf("NoAt"), "noat");
  EXPECT_TRUE(containsAny("weekly-newsletter", {"x", "news"}));
  EXPECT_FALSE(containsAny("ann", {"x", "news"}));
}

}  // namespace
}  // namespace wm::webmail
