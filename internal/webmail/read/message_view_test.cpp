/*
 * Tests that the answer for one opened message, built by buildMessageResponse from a parsed MIME
 * message and a ViewInput, has the right members and escaping. They cover HTML sanitising, blocked
 * or proxied images, read-receipt and unsubscribe rules per folder, inline images and attachments,
 * and plain text. They also check that a view kept by computeView and later rendered by renderView
 * with one open's fresh inputs gives exactly the bytes of a whole build. quoteFilename and
 * uidParam get table tests of their own.
 */
#include "internal/webmail/read/message_view.hpp"

#include "internal/base/json.hpp"

#include <gtest/gtest.h>

namespace wm::webmail {
namespace {

namespace bj = boost::json;

// Keeps the answer both as a JSON object, for member checks, and as encoded text, for checks on
// the raw bytes a browser would receive.
struct View {
  bj::object json;
  std::string text;  // encoded

  // Presence only: several tests require a member to be left out entirely, which differs from it
  // being present as null.
  bool has(const char* member) const { return json.contains(member); }
};

// Builds an answer with uid fixed at 7 and the same mail host each time; unsubAt is returned for
// every sender, and 0 stands for a sender the owner never left, as the last check of
// UnsubscribedSenderStillWriting shows.
View view(const std::string& raw, std::string_view folder = "INBOX", bool mdnSent = false,
          Settings settings = {}, bool images = false, std::int64_t unsubAt = 0) {
  auto parsed = mime::parseMessage(raw);
  EXPECT_TRUE(parsed);
  ViewInput in;
  in.uid = 7;
  in.folder = folder;
  in.raw = raw;
  in.mdnSent = mdnSent;
  in.imagesParam = images;
  in.settings = settings;
  in.mailHost = "mail.vexlo.test";
  in.unsubscribedAt = [unsubAt](std::string_view) { return unsubAt; };
  View v;
  // A failed parse is reported by the EXPECT above, but an empty ParsedMessage still yields an
  // answer, so the test goes on instead of dereferencing an empty result.
  v.json = buildMessageResponse(parsed ? *parsed : mime::ParsedMessage{}, in);
  v.text = json::encodeJSON(v.json);
  return v;
}

// An alternative message with plain and HTML versions, passing SPF, DKIM and DMARC results from
// the mail host, HTTP and mailto unsubscribe links with one-click, and a receipt request. Its HTML
// carries a script, a CSS url(), a 1x1 tracking image and an ordinary remote image.
const char* kAlternative =
    "From: Shop <news@shop.example>\r\n"
    "To: ann@example.test\r\n"
    "Subject: Offers\r\n"
    "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
    "Message-ID: <m1@shop.example>\r\n"
    "Authentication-Results: mail.vexlo.test; spf=pass dkim=pass dmarc=pass\r\n"
    "List-Unsubscribe: <https://shop.example/u/1>, <mailto:leave@shop.example>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "Disposition-Notification-To: news@shop.example\r\n"
    "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nplain version\r\n"
    "--b\r\nContent-Type: text/html\r\n\r\n"
    "<p style=\"background:url(https://t.example/bg.png)\">Hi</p><script>alert(1)</script>"
    "<img src=\"https://shop.us1.list-manage.com/track/o.gif\" width=1 height=1>"
    "<img src=\"http://cdn.shop.example/hero.jpg\">\r\n"
    "--b--\r\n";

TEST(MessageView, AlternativeAnswersSanitisedHTML) {
  View v = view(kAlternative);
  EXPECT_EQ(v.json.at("uid").to_number<std::int64_t>(), 7);
  EXPECT_EQ(v.json.at("isHTML").as_bool(), true);
  // With both versions present the HTML one wins, so no text member is sent beside it.
  EXPECT_FALSE(v.has("text"));
  EXPECT_TRUE(v.json.at("hasRemoteImages").as_bool());
  EXPECT_EQ(v.json.at("subject").as_string(), "Offers");
  EXPECT_EQ(v.json.at("date").as_int64(), 1772532000);
  EXPECT_EQ(v.json.at("messageId").as_string(), "<m1@shop.example>");
  // Lists the message lacks come out as JSON null rather than being left out.
  EXPECT_TRUE(v.json.at("attachments").is_null());
  EXPECT_TRUE(v.json.at("cc").is_null());
  EXPECT_EQ(json::encodeJSON(v.json.at("from")), R"([{"name":"Shop","addr":"news@shop.example"}])");
  EXPECT_EQ(v.json.at("security").as_object().at("verdict").as_string(), "verified");
  EXPECT_EQ(json::encodeJSON(v.json.at("unsubscribe")),
            R"({"http":"https://shop.example/u/1","mailto":"leave@shop.example","oneClick":true})");
  EXPECT_EQ(v.json.at("receiptTo").as_string(), "news@shop.example");
  ASSERT_TRUE(v.has("trackers"));
  EXPECT_EQ(v.json.at("trackers").as_array().at(0).as_object().at("provider").as_string(), "Mailchimp");

  // Images blocked: nothing in the answer makes a browser fetch a resource.
  const std::string html(v.json.at("html").as_string());
  // With images blocked, src attributes and url() are gone, and the remote image's address
  // survives only in data-blocked-src.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find(" src="), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
  EXPECT_NE(html.find("data-blocked-src=\"http://cdn.shop.example/hero.jpg\""), std::string::npos);

  // Members in name order.
  std::vector<std::string> names;
  // boost::json::object iterates in insertion order, so sorted keys here mean the builder inserts
  // members in name order.
  for (const auto& kv : v.json) names.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(MessageView, ImagesThroughTheProxyWhenAllowed) {
  View byParam = view(kAlternative, "INBOX", false, {}, true);
  Settings show;
  show.showImages = true;
  View bySetting = view(kAlternative, "INBOX", false, show, false);
  // Both the request parameter and the owner's setting switch images on, and either way every
  // remote src is rewritten to the image proxy.
  for (const View* v : {&byParam, &bySetting}) {
    std::string html(v->json.at("html").as_string());
    EXPECT_NE(html.find("src=\"/api/image-proxy?u="), std::string::npos);
    EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  }
}

// receiptTo appears only when no receipt was sent yet, the owner's setting is not "never" and the
// folder is not Sent or Drafts. The folder match ignores case ("DRAFTS") but needs the exact name,
// so "Sent Items" still offers a receipt.
TEST(MessageView, ReceiptRules) {
  Settings never;
  never.readReceipts = "never";
  struct Row {
    const char* name;
    std::string folder;
    bool mdnSent;
    Settings settings;
    bool shown;
  } rows[] = {
      {"inbox", "INBOX", false, {}, true},
      {"receipt already sent", "INBOX", true, {}, false},
      {"owner never sends receipts", "INBOX", false, never, false},
      {"sent folder", "Sent", false, {}, false},
      {"drafts folder in another case", "DRAFTS", false, {}, false},
      {"a sent folder under another name", "Sent Items", false, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    View v = view(kAlternative, row.folder, row.mdnSent, row.settings);
    EXPECT_EQ(v.has("receiptTo"), row.shown);
  }
}

TEST(MessageView, SentAndDraftsGetNoVerdictTrackersOrUnsubscribe) {
  for (const char* folder : {"Sent", "sent", "Drafts"}) {
    SCOPED_TRACE(folder);
    // unsubAt 1 lies far before the message's Date, so in INBOX unsubStale would appear; its
    // absence here shows that the folder alone suppresses it.
    View v = view(kAlternative, folder, false, {}, false, 1);
    EXPECT_FALSE(v.has("security"));
    EXPECT_FALSE(v.has("trackers"));
    EXPECT_FALSE(v.has("unsubscribe"));
    EXPECT_FALSE(v.has("unsubStale"));
    EXPECT_TRUE(v.has("html"));
  }
}

TEST(MessageView, UnsubscribedSenderStillWriting) {
  const std::int64_t date = 1772532000;
  // Stale means unsubscribed more than an hour before the message's Date: 3601 seconds earlier
  // counts, exactly 3600 does not.
  EXPECT_TRUE(view(kAlternative, "INBOX", false, {}, false, date - 3601).has("unsubStale"));
  EXPECT_FALSE(view(kAlternative, "INBOX", false, {}, false, date - 3600).has("unsubStale"));
  EXPECT_FALSE(view(kAlternative, "INBOX", false, {}, false, 0).has("unsubStale"));
}

TEST(MessageView, RelatedImageInlineAndUnnamedAttachments) {
  // The related image referenced by cid: is inlined as a data URI. The two unnamed octet-stream
  // parts become attachments att2 and att3 with an empty filename, and their sizes 4 and 2 are the
  // byte counts of "AAAA" and "BB".
  View v = view(
      "From: a@example.com\r\n"
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
      "--r\r\nContent-Type: text/html\r\n\r\n<p><img src=\"cid:logo\"></p>\r\n"
      "--r\r\nContent-Type: image/png\r\nContent-ID: <logo>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "iVBORw0KGgo=\r\n"
      "--r--\r\n"
      "--m\r\nContent-Type: application/octet-stream\r\n\r\nAAAA\r\n"
      "--m\r\nContent-Type: application/octet-stream\r\n\r\nBB\r\n"
      "--m--\r\n");
  std::string html(v.json.at("html").as_string());
  EXPECT_NE(html.find("src=\"data:image/png;base64,iVBORw0KGgo=\""), std::string::npos);
  EXPECT_FALSE(v.json.at("hasRemoteImages").as_bool());
  EXPECT_EQ(json::encodeJSON(v.json.at("attachments")),
            R"([{"part":"att2","filename":"","mime":"application/octet-stream","size":4},)"
            R"({"part":"att3","filename":"","mime":"application/octet-stream","size":2}])");
  // No Date header, so the date falls back to kZeroTime.
  EXPECT_EQ(v.json.at("date").as_int64(), kZeroTime);
}

TEST(MessageView, PlainTextMessage) {
  View v = view("From: a@example.com\r\nSubject: hi\r\n\r\n<b>not html</b>\r\n");
  EXPECT_FALSE(v.json.at("isHTML").as_bool());
  // A text/plain body is passed through verbatim as text, even when it looks like markup.
  EXPECT_EQ(v.json.at("text").as_string(), "<b>not html</b>\r\n");
  EXPECT_FALSE(v.has("html"));
  EXPECT_FALSE(v.has("hasRemoteImages"));
  EXPECT_FALSE(v.has("trackers"));
  // Without Authentication-Results the verdict is "unknown".
  EXPECT_EQ(v.json.at("security").as_object().at("verdict").as_string(), "unknown");
  // '<' '>' '&' never appear raw in an answer.
  EXPECT_EQ(v.text.find('<'), std::string::npos);
}

// What a second open does: the fixed part computed once (here with other
// fresh inputs than the open's) and rendered with the open's own flags,
// settings and unsubscribed-senders record gives the very bytes of an answer
// built whole.
TEST(MessageView, KeptViewRendersTheWholeAnswer) {
  // HTML with an entity and a remote image, plus a PDF attachment whose name is non-ASCII UTF-8.
  const std::string related =
      "From: Ann <ann@example.com>\r\nDisposition-Notification-To: ann@example.com\r\n"
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/html\r\n\r\n<p>x &amp; <img src=\"https://i.example/a.png\"></p>\r\n"
      "--m\r\nContent-Type: application/pdf; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"\r\n\r\nPDF\r\n--m--\r\n";
  // A subject holding a multibyte character and angle brackets, which the encoder must escape.
  const std::string plain = "From: a@example.com\r\nSubject: \xe2\x80\xa8<hi>\r\n\r\n<b>not html</b>\r\n";
  // A receipt request from a message without From.
  const std::string noFrom = "Subject: nobody\r\nDisposition-Notification-To: x@example.com\r\n\r\nbody\r\n";
  Settings never;
  never.readReceipts = "never";
  const std::string alternative = kAlternative;
  Settings hide;
  Settings show;
  show.showImages = true;
  const std::int64_t date = 1772532000;
  struct Fresh {
    const char* name;
    bool mdnSent;
    Settings settings;
    std::int64_t unsubAt;
  } fresh[] = {
      {"defaults", false, {}, 0},
      {"receipt sent", true, {}, 0},
      {"receipts never", false, never, 0},
      {"left the sender", false, {}, date - 86400},
      {"all of them", true, never, date - 86400},
  };
  // Every combination is checked: 4 messages, 2 folders, both image parameters, both image
  // settings and 5 rows of fresh inputs.
  for (const std::string* raw : {&alternative, &related, &plain, &noFrom}) {
    auto parsed = mime::parseMessage(*raw);
    ASSERT_TRUE(parsed);
    for (const char* folder : {"INBOX", "Sent"}) {
      for (bool images : {false, true}) {
        for (const Settings* imageSetting : {&hide, &show}) {
          ViewInput first;
          first.uid = 7;
          first.folder = folder;
          first.raw = *raw;
          first.imagesParam = images;
          first.settings = *imageSetting;
          first.mailHost = "mail.vexlo.test";
          // Computed on an open with other fresh inputs than every row below.
          first.mdnSent = true;
          first.settings.readReceipts = "always";
          first.unsubscribedAt = [](std::string_view) { return std::int64_t{1}; };
          const MessageView kept = computeView(*parsed, first);
          EXPECT_GT(kept.bytes(), 0u);
          for (const auto& row : fresh) {
            SCOPED_TRACE(std::string(folder) + " images=" + std::to_string(images) + " " + row.name + "\n" +
                         raw->substr(0, 60));
            ViewInput again = first;
            again.mdnSent = row.mdnSent;
            again.settings = row.settings;
            // The image choice stays the one the view was computed with; only receipt, settings
            // and unsubscribe inputs vary per open.
            again.settings.showImages = imageSetting->showImages;
            again.unsubscribedAt = [at = row.unsubAt](std::string_view) { return at; };
            // Byte-for-byte equality between the kept render and a whole build for the same
            // inputs.
            EXPECT_EQ(renderView(kept, again), json::encodeJSON(buildMessageResponse(*parsed, again)));
          }
        }
      }
    }
  }
}

// The fresh members do change the answer in the rows above, so the equality
// there also covers them being added and left out.
TEST(MessageView, FreshMembersFollowTheOpen) {
  auto parsed = mime::parseMessage(kAlternative);
  ASSERT_TRUE(parsed);
  ViewInput in;
  in.uid = 7;
  in.folder = "INBOX";
  in.raw = kAlternative;
  in.mailHost = "mail.vexlo.test";
  const MessageView kept = computeView(*parsed, in);
  auto render = [&](bool mdnSent, std::int64_t unsubAt) {
    ViewInput again = in;
    again.mdnSent = mdnSent;
    again.unsubscribedAt = [unsubAt](std::string_view) { return unsubAt; };
    // The render is parsed back into an object; a parse failure fails the test and yields an empty
    // object, so contains() reports absence.
    auto v = json::parse(renderView(kept, again));
    EXPECT_TRUE(v);
    return v ? v->as_object() : bj::object{};
  };
  EXPECT_TRUE(render(false, 0).contains("receiptTo"));
  EXPECT_FALSE(render(true, 0).contains("receiptTo"));
  EXPECT_FALSE(render(false, 0).contains("unsubStale"));
  EXPECT_TRUE(render(false, 1772532000 - 86400).contains("unsubStale"));
}

TEST(QuoteFilename, Table) {
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"", "\"\""},
      {"report.pdf", "\"report.pdf\""},
      {"say \"hi\".txt", "\"say \\\"hi\\\".txt\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\r\nb\tc\a\b\f\v", "\"a\\r\\nb\\tc\\a\\b\\f\\v\""},
      {std::string("nul\0x\x7f", 6), "\"nul\\x00x\\x7f\""},
      {"f\xc3\xb6to \xe6\x97\xa5.jpg", "\"f\xc3\xb6to \xe6\x97\xa5.jpg\""},
      {"bad\xff\xc3(", "\"bad\\xff\\xc3(\""},
      {"nb\xc2\xa0sp\xe2\x80\x8bzw", "\"nb\\u00a0sp\\u200bzw\""},
      {"pua\xf3\xa0\x80\x81", "\"pua\\U000e0001\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(quoteFilename(row.in), row.want);
  }
}

TEST(UidParam, Table) {
  // Only plain decimal 1 through 4294967295 is accepted; zero, a sign, whitespace, trailing
  // letters and a value one past that range are all rejected.
  EXPECT_EQ(uidParam("42"), 42u);
  EXPECT_EQ(uidParam("4294967295"), 4294967295u);
  for (const char* bad : {"", "0", "-1", "4294967296", "12a", " 1", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(uidParam(bad));
  }
}

}  // namespace
}  // namespace wm::webmail
