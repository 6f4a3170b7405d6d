/*
 * Builds the user texts the assistant is sent: the text of one message, a reply request, a rewrite
 * request, and a question over a list of mail excerpts. An HTML-only message passes through
 * stripHTML and then collapseSpace. stripHTML first drops script and style elements and then turns
 * every other tag into one space. messageUserText prefers the plain body, squeezes its white space
 * and cuts it on a UTF-8 character boundary before putting the From and Subject lines in front.
 * The other builders only join fixed wording with the caller's text.
 */
#include "internal/webmail/ai/assist.hpp"

#include "internal/base/text.hpp"

#include <ctime>

namespace wm::webmail::ai {
namespace {

bool isSpace(char c) { return kASCIISpace.find(c) != std::string_view::npos; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Whether html at i is "<" + (optional "/") + script or style as a whole tag name.
bool blockTagAt(std::string_view html, std::size_t i, bool closing) {
  std::size_t p = i + 1;
  if (closing) {
    if (p >= html.size() || html[p] != '/') return false;
    ++p;
  }
  for (std::string_view name : {std::string_view("script"), std::string_view("style")}) {
    // The match ignores case, and the name must end at the end of input or at a character that is
    // not a name character. So "<script>" and "<STYLE type=x>" match, but "<scripts>" and
    // "<style-x>" do not.
    if (istartsWith(html.substr(p), name) && (p + name.size() >= html.size() || !isNameChar(html[p + name.size()])))
      return true;
  }
  return false;
}

// If the byte at n is a UTF-8 continuation byte (10xxxxxx), the cut walks back to that character's
// lead byte and drops the whole character. Example: "abé" (61 62 C3 A9) cut to 3 ends at 2, giving
// "ab".
std::string cutBytes(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string stripHTML(std::string_view html) {
  // First the script and style elements, wherever they start (also right
  // after another "<"), then every remaining tag.
  std::string blocks;
  blocks.reserve(html.size());
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '<' || !blockTagAt(html, i, false)) {
      blocks.push_back(html[i++]);
      continue;
    }
    // To the nearest closing script or style tag and its ">"; an unclosed
    // element runs to the end.
    std::size_t end = std::string_view::npos;
    // The first closing script or style tag after the opening one ends the element, whichever of
    // the two names it has. If no closing tag is found, or it has no ">", the rest of the input is
    // dropped.
    for (std::size_t j = html.find('<', i + 1); j != std::string_view::npos; j = html.find('<', j + 1)) {
      if (blockTagAt(html, j, true)) {
        end = html.find('>', j);
        break;
      }
    }
    blocks.push_back(' ');
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  std::string out;
  out.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size();) {
    // In the second pass, a "<" with a later ">" becomes one space, so "a<b>c" gives "a c". A "<"
    // with no ">" after it stays as text.
    const std::size_t close = blocks[i] == '<' ? blocks.find('>', i + 1) : std::string::npos;
    if (close == std::string::npos) {  // text, or a "<" without ">"
      out.push_back(blocks[i++]);
      continue;
    }
    out.push_back(' ');
    i = close + 1;
  }
  return out;
}

// Runs of ASCII white space become one space, and leading and trailing white space vanish: a space
// is written only before the next non-space, and never first. Example: "  a \n b " gives "a b".
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string messageUserText(std::string_view fromAddress, std::string_view subject, std::string_view plain,
                            std::string_view html) {
  // A non-empty plain body is always used. The HTML body is read only when the plain one is empty.
  std::string body = !plain.empty() ? collapseSpace(plain) : collapseSpace(stripHTML(html));
  // The From and Subject lines added below can push the text past 24,000 bytes. callAI's own cut
  // then shortens the body's end further.
  body = cutBytes(std::move(body), 24000);
  std::string out;
  // The 20 extra bytes cover the fixed labels: "From: ", "\nSubject: " and "\n\n" make 18 bytes.
  out.reserve(body.size() + subject.size() + fromAddress.size() + 20);
  out.append("From: ").append(fromAddress).append("\nSubject: ").append(subject).append("\n\n").append(body);
  return out;
}

std::string_view rewriteInstruction(std::string_view mode) {
  if (mode == "shorter") return "Make it shorter and tighter";
  if (mode == "formal") return "Make it more formal and professional";
  if (mode == "friendly") return "Make it warmer and friendlier";
  if (mode == "fix") return "Fix grammar and spelling, keep the meaning";
  if (mode == "expand") return "Expand it with a little more detail";
  // Any other mode, the empty one included, gets this general instruction.
  return "Improve the writing";
}

std::string replyUserText(std::string_view instructions, std::string_view messageText) {
  // The instructions are trimmed and cut whole-character to kMaxInstructionBytes, falling back to
  // a brief friendly reply when empty. Example: "  short, in French " gives "Write short, in
  // French to this email:" followed by a blank line and the message.
  std::string instruction = cutBytes(std::string(trim(instructions)), kMaxInstructionBytes);
  if (instruction.empty()) instruction = "a brief, friendly reply";
  return "Write " + instruction + " to this email:\n\n" + std::string(messageText);
}

std::string rewriteUserText(std::string_view mode, std::string_view text) {
  return std::string(rewriteInstruction(mode)) + ":\n\n" + std::string(text);
}

std::string excerptLine(std::size_t n, std::string_view sender, std::string_view subject, std::int64_t date,
                        std::string_view snippet) {
  // The date is read as seconds since the epoch and formatted in local time. If localtime_r fails,
  // the day stays empty and the line shows "()".
  std::time_t t = static_cast<std::time_t>(date);
  std::tm tm{};
  char day[32] = "";
  if (::localtime_r(&t, &tm)) std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  std::string out = "[" + std::to_string(n) + "] ";
  out.append(sender).append(" \u2014 ").append(subject).append(" (").append(day).append("): ");
  out.append(snippet).push_back('\n');
  return out;
}

std::string askUserText(std::string_view question, std::string_view excerptLines) {
  return "Question: " + std::string(question) + "\n\nExcerpts:\n" + std::string(excerptLines);
}

}  // namespace wm::webmail::ai
