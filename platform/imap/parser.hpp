#pragma once
// Pull-style IMAP response parser.
//
// The caller owns the bytes: it keeps the start of the pending response at
// the start of the buffer it passes, appends what it reads and calls parse()
// again. parse() answers need-more, done (with the number of bytes the
// response used) or error; it never reads, blocks or calls back. Literals are
// not copied: the parsed tree points into the caller's buffer (quoted strings
// are unescaped in place, which is why the buffer is mutable). Everything in a
// Response stays valid until the next parse() or reset() and while the
// buffer's bytes are untouched.
//
// Framing is incremental: bytes already scanned are not scanned again, so a
// response that arrives in many small reads costs linear time.
//
// Limits (defaults, chosen so that a whole message of tens of MiB fetches and
// a UID SEARCH of a million-message folder fits, while memory stays bounded):
//   maxTextBytes      8 MiB  bytes of one response outside its literals
//   maxLiteralBytes  64 MiB  one literal
//   maxResponseBytes 96 MiB  one response, literals included
//   maxNodes           1 M   tokens of one response (24 bytes each)
//   maxDepth           256   nesting of parenthesised lists
//
// Lists nested deeper than maxDepth do not fail the response: each list that
// would open past the limit becomes one empty list node marked tooDeep()
// (its bytes are skipped, literals included), so the rest of the response,
// and the other messages of a FETCH, still read. Servers nest a message's
// BODYSTRUCTURE about as deep as its MIME parts (real ones stop near 100
// levels, a message/rfc822 part adds two); the default leaves room for that.

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wm::imap {

struct Limits {
  std::size_t maxTextBytes = std::size_t{8} << 20;
  std::size_t maxLiteralBytes = std::size_t{64} << 20;
  std::size_t maxResponseBytes = std::size_t{96} << 20;
  std::size_t maxNodes = 1'000'000;
  std::size_t maxDepth = 256;
};

enum class NodeType : std::uint8_t { atom, string, literal, nil, list };

struct Node {
  std::string_view text;    // bytes of an atom, string or literal; empty otherwise
  std::uint32_t span = 1;   // nodes in this subtree, itself included
  NodeType type = NodeType::atom;
  bool tooDeep = false;     // a list past Limits::maxDepth, left out
};

// A read-only view of one token or list of a parsed response.
class Value {
 public:
  Value() = default;
  explicit Value(const Node* n) : n_(n) {}

  bool valid() const { return n_ != nullptr; }
  NodeType type() const { return n_ ? n_->type : NodeType::nil; }
  bool isNil() const { return !n_ || n_->type == NodeType::nil; }
  bool isList() const { return n_ && n_->type == NodeType::list; }
  // A list nested past Limits::maxDepth: it reads as empty.
  bool tooDeep() const { return n_ && n_->tooDeep; }
  bool isAtom() const { return n_ && n_->type == NodeType::atom; }
  // A quoted string or a literal.
  bool isString() const { return n_ && (n_->type == NodeType::string || n_->type == NodeType::literal); }
  // Bytes of an atom, string or literal; empty for NIL, lists and invalid values.
  std::string_view text() const { return n_ ? n_->text : std::string_view{}; }
  // An atom made only of digits that fits the type.
  std::optional<std::uint32_t> number() const;
  std::optional<std::uint64_t> number64() const;

  // Children of a list.
  class iterator {
   public:
    explicit iterator(const Node* n) : n_(n) {}
    Value operator*() const { return Value(n_); }
    iterator& operator++() {
      n_ += n_->span;
      return *this;
    }
    bool operator==(const iterator& o) const { return n_ == o.n_; }
    bool operator!=(const iterator& o) const { return n_ != o.n_; }

   private:
    const Node* n_;
  };
  iterator begin() const { return iterator(isList() ? n_ + 1 : nullptr); }
  iterator end() const { return iterator(isList() ? n_ + n_->span : nullptr); }
  std::size_t size() const;
  // The i-th child of a list; an invalid value when there is none.
  Value operator[](std::size_t i) const;

 private:
  const Node* n_ = nullptr;
};

enum class ResponseKind : std::uint8_t { untagged, tagged, continuation };
enum class Status : std::uint8_t { none, ok, no, bad, preauth, bye };

struct Response {
  ResponseKind kind = ResponseKind::untagged;
  std::string_view tag;                // tagged responses
  Status status = Status::none;        // OK, NO, BAD, PREAUTH, BYE responses
  std::string_view name;               // "OK", "FETCH", "EXISTS", "LIST", ... as sent
  std::optional<std::uint32_t> number; // "* 12 EXISTS", "* 3 FETCH (...)"
  std::string_view code;               // response code name ("UIDVALIDITY"), as sent
  std::string_view codeArgs;           // raw text after the code name, up to "]"
  std::string_view text;               // text after the response code
  std::string_view respText;           // the whole text, response code included
  Value args;                          // data after the name, as a list
};

class ResponseParser {
 public:
  enum class Result { needMore, done, error };

  explicit ResponseParser(Limits limits = {}) : limits_(limits) {}

  // Looks for one complete response at the start of `data`; see the header
  // comment for the contract. After done or error the parser is ready for the
  // next response.
  Result parse(std::span<char> data, Response& out, std::size_t& consumed);

  // The error of the last parse() that answered error.
  const Error& error() const { return error_; }
  // With need-more: bytes of a pending literal that have not arrived yet
  // (0 when the parser waits for a line end), so the caller can size its read.
  std::size_t literalBytesMissing() const { return missing_; }
  // Bytes of every literal announced ({n}) since the parser was made; it
  // only grows (reset() keeps it), so a caller can see how much data the
  // server has promised while a response is still arriving.
  std::uint64_t literalBytesAnnounced() const { return announced_; }
  const Limits& limits() const { return limits_; }

  void reset();

 private:
  Result fail(int code, const char* text);
  Result frame(std::span<char> data, std::size_t& total);
  Result tokenize(char* p, char* end, Response& out);
  bool parseArgs(char*& p, char* stop);
  bool literal(char*& p, char* stop, std::string_view& out);
  bool skipList(char*& p, char* stop);

  Limits limits_;
  Error error_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> open_;
  // Framing state of the pending response.
  std::size_t scanned_ = 0;      // bytes framed so far
  std::size_t lineStart_ = 0;    // start of the line being framed
  std::size_t textBytes_ = 0;    // non-literal bytes framed
  std::size_t pendingLiteral_ = 0;
  std::size_t missing_ = 0;
  std::uint64_t announced_ = 0;
  bool firstLine_ = true;
  bool noLiterals_ = false;      // status responses and continuations carry no literals
};

}  // namespace wm::imap
