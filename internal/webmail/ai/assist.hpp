#pragma once
// The assistant's prompts and user texts: fixed system prompts, the text of
// a message as the provider sees it, and the texts of reply, rewrite and ask.
// Pure functions; the routes fetch the mail and call the provider.

#include <cstdint>
#include <string>
#include <string_view>

namespace wm::webmail::ai {

inline constexpr std::string_view kSummarizePrompt =
    "You are a concise email assistant. Summarise the email in 3 short bullet points, then a one-line "
    "'Action:' with what the reader should do (or 'Action: none'). Plain text only.";
inline constexpr std::string_view kReplyPrompt =
    "You draft email replies for the user. Write only the reply body (no subject, no quoted text), "
    "matching a natural professional-but-warm tone. Keep it concise.";
inline constexpr std::string_view kRewritePrompt =
    "You rewrite the user's draft. Return ONLY the rewritten text, no commentary.";
inline constexpr std::string_view kTasksPrompt =
    "Extract concrete action items and deadlines from the email. Return each on its own line starting "
    "with '- '. If there are none, reply exactly 'No action items.'";
inline constexpr std::string_view kAskPrompt =
    "Answer the user's question using ONLY the provided email excerpts. Cite the excerpt numbers like "
    "[1]. If the excerpts don't answer it, say so.";

inline constexpr std::string_view kNothingFound = "I couldn't find anything relevant in your mail.";
inline constexpr std::size_t kMaxInstructionBytes = 200;
inline constexpr std::size_t kMaxRewriteBytes = 24000;

// HTML as plain words: script and style elements (tag names in any letter
// case; an unclosed one runs to the end) and then every remaining tag become
// a space.
std::string stripHTML(std::string_view html);

// Every run of ASCII white space as one space, trimmed.
std::string collapseSpace(std::string_view s);

// The user text of a message: "From: <address>\nSubject: <subject>\n\n<body>",
// the body being the plain text, else the stripped HTML, white space
// collapsed and cut to 24,000 bytes (whole UTF-8 characters).
std::string messageUserText(std::string_view fromAddress, std::string_view subject, std::string_view plain,
                            std::string_view html);

// The instruction a rewrite mode puts before the text ("Improve the writing"
// for an unknown mode; modes match exactly).
std::string_view rewriteInstruction(std::string_view mode);

// "Write <instruction> to this email:\n\n<message text>", the instruction
// trimmed and cut to 200 bytes, or "a brief, friendly reply" when empty.
std::string replyUserText(std::string_view instructions, std::string_view messageText);

// "<instruction>:\n\n<text>".
std::string rewriteUserText(std::string_view mode, std::string_view text);

// One excerpt line of ask: "[n] sender — subject (YYYY-MM-DD): snippet\n",
// the date in the server's local time.
std::string excerptLine(std::size_t n, std::string_view sender, std::string_view subject, std::int64_t date,
                        std::string_view snippet);

// "Question: <question>\n\nExcerpts:\n<lines>".
std::string askUserText(std::string_view question, std::string_view excerptLines);

}  // namespace wm::webmail::ai
