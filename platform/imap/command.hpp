#pragma once
// Command encoder. Every argument that comes from outside is written by the
// encoder as an atom, a quoted string or a literal, whichever fits; nothing an
// argument holds can end the command line early or add one: CR, LF and NUL
// are refused outright, so no argument ever puts a line break on the wire.

#include "internal/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::imap {

// A command without its tag, ready for the wire. After each offset in
// syncPoints (just past a synchronising literal's "{n}\r\n") the sender must
// wait for the server's continuation request.
struct Command {
  std::string wire;                     // ends in CRLF
  std::vector<std::size_t> syncPoints;
  bool sensitive = false;               // holds a secret: never log or echo it
};

enum class LiteralMode {
  sync,   // {n} and wait for "+"
  plus,   // LITERAL+: {n+} always
  minus,  // LITERAL-: {n+} up to 4096 bytes, {n} above
};

class CommandBuilder {
 public:
  explicit CommandBuilder(LiteralMode mode = LiteralMode::sync) : mode_(mode) {}

  // A token of the command's own grammar ("UID", "FETCH", "(FLAGS)", ...),
  // written as is. Only for text built by this library, never outside input.
  CommandBuilder& raw(std::string_view token);
  CommandBuilder& number(std::uint64_t n);
  // An astring: an atom when the text is a plain atom, else a quoted string
  // when it is 7-bit, else a literal.
  CommandBuilder& astring(std::string_view s);
  // A string: quoted when 7-bit, else a literal.
  CommandBuilder& string(std::string_view s);
  // Message data for APPEND: always a literal; may hold any bytes.
  CommandBuilder& literal(std::string_view bytes);
  // A mailbox name in UTF-8, converted to modified UTF-7.
  CommandBuilder& mailbox(std::string_view utf8);
  // A parenthesised flag list; see validateFlag.
  CommandBuilder& flagList(const std::vector<std::string>& flags);
  // Makes finish() fail with this error (first error wins).
  CommandBuilder& fail(Error e);
  // Marks the command as holding a secret.
  CommandBuilder& sensitive();

  // The first error of any argument, or the finished command.
  Result<Command> finish();

 private:
  void space(char next = 0);
  void writeLiteral(std::string_view bytes);
  void setError(Error e);

  LiteralMode mode_;
  Command cmd_;
  std::optional<Error> error_;
};

// A system flag in its canonical spelling ("\Seen"; case-insensitive on
// input) or a keyword that is a valid IMAP atom. Anything else fails.
Result<std::string> validateFlag(std::string_view flag);

// True for text that can be sent as an IMAP atom.
bool isAtom(std::string_view s);

// "1:3,7,9:10" from any list of UIDs (sorted and deduplicated here). Empty
// input gives an empty string.
std::string formatSequenceSet(std::vector<std::uint32_t> uids);

// Parses a sequence set of numbers ("304,319:320"); "*" is not allowed.
// Fails beyond maxItems numbers.
std::optional<std::vector<std::uint32_t>> parseSequenceSet(std::string_view s,
                                                           std::size_t maxItems = 1'000'000);

}  // namespace wm::imap
