/*
 * Checks that a summary encodes its members in the documented order with empty from, to and labels
 * as null, and that a threadMsg list survives an encode, parse and decode round trip.
 */
#include "internal/webmail/read/summary.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

TEST(SummaryJSON, MemberOrderNullListsAndRoundTrip) {
  messageHeader h;
  h.UID = 7;
  h.Subject = "a <b> & c";
  h.Date = 1700000000;
  EXPECT_EQ(json::encodeJSON(json::toJSON(h)),
            R"({"uid":7,"from":null,"to":null,"subject":"a \u003cb\u003e \u0026 c","date":1700000000,)"
            R"("seen":false,"flagged":false,"hasAttachments":false,"snippet":"","messageId":"",)"
            R"("inReplyTo":"","references":"","labels":null,"category":""})");

  h.From = {addr{"Ann", "ann@x.test"}};
  h.Labels = {"Lbl0123456789"};
  threadMsg t = withFolder(h, "INBOX");
  const std::string text = json::encodeJSON(json::toJSON(std::vector<threadMsg>{t}));
  EXPECT_NE(text.find(R"("from":[{"name":"Ann","addr":"ann@x.test"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("category":"","folder":"INBOX"})"), std::string::npos);

  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  std::vector<threadMsg> back;
  ASSERT_TRUE(json::fromJSON(*parsed, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].UID, 7u);
  EXPECT_EQ(back[0].From.at(0).Addr, "ann@x.test");
  EXPECT_EQ(back[0].Labels, h.Labels);
  EXPECT_EQ(back[0].Folder, "INBOX");
  // To was written as null and comes back as an empty list.
  EXPECT_TRUE(back[0].To.empty());
}

}  // namespace
}  // namespace wm::webmail
