// The assistant's user texts: a message as the provider sees it (script and
// style gone in any letter case), reply, rewrite and ask texts.

#include "internal/webmail/ai/assist.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace wm::webmail::ai {
namespace {

// Each row passes through collapseSpace after stripHTML, so every removed element or tag shows up
// as at most one space between words and never at the ends.
TEST(AssistText, HTMLBecomesWords) {
  struct Row {
    std::string html, want;
  } rows[] = {
      {"<p>Hello <b>there</b></p>", "Hello there"},
      {"<STYLE type=text/css>p{color:red}</STYLE>Hi", "Hi"},
      {"<Script>\nalert(1)\n</sCRIPT>after", "after"},
      {"a<style>x</script>b", "a b"},  // the nearest closing script or style tag
      {"<style>\nbody{}\n<p>never closed", ""},
      {"<scripts>kept</scripts>", "kept"},  // another tag name
      {"1 < 2 and 3", "1 < 2 and 3"},
      {"<<script>hidden</script>shown", "< shown"},
  };
  for (const auto& r : rows) {
    // Names the failing input in the failure output.
    SCOPED_TRACE(r.html);
    EXPECT_EQ(collapseSpace(stripHTML(r.html)), r.want);
  }
}

// A non-empty plain part wins over the HTML; in the second call the plain part is empty, so the
// HTML is used and its head style is dropped. An empty address still leaves "From: " with its
// space.
TEST(AssistText, MessageText) {
  EXPECT_EQ(messageUserText("ann@example.test", "Hi", "  line one\r\n\tline two  ", "<p>ignored</p>"),
            "From: ann@example.test\nSubject: Hi\n\nline one line two");
  EXPECT_EQ(messageUserText("", "S", "", "<html><head><STYLE>.x{color:red}</STYLE></head><body>Only <i>HTML</i>"),
            "From: \nSubject: S\n\nOnly HTML");
  // The 23,999 single-byte characters end just before the two-byte é, so é would straddle the
  // 24,000-byte cut; it is dropped whole, with everything after it, leaving 23,999 bytes of body.
  const std::string body = std::string(23999, 'b') + "\u00e9" + "more";
  const std::string text = messageUserText("a@x", "S", body, "");
  EXPECT_EQ(text, "From: a@x\nSubject: S\n\n" + std::string(23999, 'b')) << "cut at 24,000 bytes, whole characters";
}

TEST(AssistText, ReplyRewriteAndAsk) {
  // Blank instructions trim to empty and fall back to the default wording; the third call shows
  // 500 bytes cut to 200.
  EXPECT_EQ(replyUserText("  ", "MSG"), "Write a brief, friendly reply to this email:\n\nMSG");
  EXPECT_EQ(replyUserText(" a polite no ", "MSG"), "Write a polite no to this email:\n\nMSG");
  EXPECT_EQ(replyUserText(std::string(500, 'i'), "MSG"), "Write " + std::string(200, 'i') + " to this email:\n\nMSG");

  struct Row {
    std::string mode, instruction;
  } rows[] = {
      {"shorter", "Make it shorter and tighter"},
      {"formal", "Make it more formal and professional"},
      {"friendly", "Make it warmer and friendlier"},
      {"fix", "Fix grammar and spelling, keep the meaning"},
      {"expand", "Expand it with a little more detail"},
      {"Formal", "Improve the writing"},
      {"", "Improve the writing"},
  };
  // The draft keeps its surrounding spaces, and "Formal" gets the fallback because modes match
  // exactly.
  for (const auto& r : rows) EXPECT_EQ(rewriteUserText(r.mode, " draft "), r.instruction + ":\n\n draft ") << r.mode;

  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  // 2024-03-31 20:00 UTC is already April 1st in Tokyo.
  EXPECT_EQ(excerptLine(2, "Ann", "Plans", 1711915200, "see you"), "[2] Ann \u2014 Plans (2024-04-01): see you\n");
  ::unsetenv("TZ");
  ::tzset();
  // The excerpt lines already end in a newline, so nothing is added after them.
  EXPECT_EQ(askUserText("when?", "[1] x\n"), "Question: when?\n\nExcerpts:\n[1] x\n");
}

}  // namespace
}  // namespace wm::webmail::ai
