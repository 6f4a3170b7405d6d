#pragma once
// Proof-of-work captcha for sign-in. The server hands out the SHA-256 of a
// salt plus a secret number below maxnumber; the browser finds the number by
// trying them in turn and sends it back with the challenge it was given.
// Challenges are signed with the session key (challenge, salt with its expiry
// and maxnumber together), expire 600 s after issue and are accepted once:
// a solution is remembered through its expiry.

#include "internal/base/error.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace wm::captcha {

inline constexpr std::int64_t kMaxNumber = 100000;
inline constexpr std::int64_t kLifetime = 600;  // validity of a challenge, and memory of its use

// The answer of /api/captcha.
struct Challenge {
  std::string algorithm;  // "SHA-256"
  std::string challenge;  // hex SHA-256 of salt + decimal number
  std::string salt;       // 24 hex digits "." expiry (Unix seconds)
  std::int64_t maxnumber = 0;
  std::string signature;  // hex HMAC-SHA-256 of challenge, salt and maxnumber under the session key
};
BOOST_DESCRIBE_STRUCT(Challenge, (), (algorithm, challenge, salt, maxnumber, signature))

// A solution as the browser sends it: standard base64 of a JSON object with
// these members (an "algorithm" member is ignored).
struct Solution {
  std::string challenge;
  std::int64_t number = 0;
  std::string salt;
  std::string signature;
};
BOOST_DESCRIBE_STRUCT(Solution, (), (challenge, number, salt, signature))

// Decodes a solution; refuses anything that is not trimmed base64 of a JSON
// object whose members have the right types.
Result<Solution> parseSolution(std::string_view text);

// Unix seconds.
using Clock = std::function<std::int64_t()>;
std::int64_t systemNow();

class Verifier {
 public:
  // key: the session key. maxNumber bounds the secret number (the work asked
  // of the browser); tests lower it.
  explicit Verifier(std::string key, Clock clock = systemNow, std::int64_t maxNumber = kMaxNumber);

  Result<Challenge> Issue();

  // Signature, solution, expiry and single use, in that order. The solution is
  // recorded as used only when everything else passed.
  Result<void> Verify(std::string_view solution);

  // Challenges remembered as used (after pruning on the last Verify).
  size_t usedCount() const;

 private:
  std::string key_;
  Clock clock_;
  std::int64_t maxNumber_;
  mutable std::mutex mu_;                   // guards used_ only
  std::map<std::string, std::int64_t> used_;  // challenge -> its expiry (Unix seconds)
};

}  // namespace wm::captcha
