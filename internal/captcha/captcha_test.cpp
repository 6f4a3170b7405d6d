/*
 * Tests Verifier with a FakeClock and, mostly, a bound of 1000 so that brute force stays quick.
 * Solutions are found the way the web client finds them and encoded as base64 JSON. The tests
 * cover the shape of an issued challenge, single use, a table of refusals with their messages, the
 * expiry boundary, pruning of the used table, forged salts, concurrent use and lenient parsing.
 */
#include "internal/captcha/captcha.hpp"

#include "internal/base/json.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace wm::captcha {
namespace {

// Any fixed 32-byte key works here, because issuing and verifying both use the same Verifier.
const std::string kKey(32, 'q');

// fn captures this, so the FakeClock must outlive the Verifier, and assignments to now are seen at
// once by every later Issue and Verify.
struct FakeClock {
  std::int64_t now = 1700000000;
  Clock fn() {
    return [this] { return now; };
  }
};

// What the web client does: try 0, 1, 2, ... up to maxnumber.
std::int64_t bruteForce(const Challenge& c) {
  // The loop includes maxnumber itself and returns -1 when no number matches.
  for (std::int64_t n = 0; n <= c.maxnumber; ++n)
    if (crypto::sha256Hex(c.salt + std::to_string(n)) == c.challenge) return n;
  return -1;
}

std::string encodeSolution(const std::string& challenge, std::int64_t number,
                           const std::string& salt, const std::string& signature) {
  boost::json::object o;
  o["algorithm"] = "SHA-256";
  o["challenge"] = challenge;
  o["number"] = number;
  o["salt"] = salt;
  o["signature"] = signature;
  // The "algorithm" member is included as a client would send it; parseSolution ignores it.
  return crypto::base64Encode(json::encodeJSON(o));
}

std::string solve(const Challenge& c) {
  return encodeSolution(c.challenge, bruteForce(c), c.salt, c.signature);
}

TEST(Captcha, IssuedChallengeShape) {
  FakeClock clock;
  Verifier v(kKey, clock.fn());
  auto c = v.Issue();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->algorithm, "SHA-256");
  EXPECT_EQ(c->maxnumber, 100000);
  EXPECT_TRUE(std::regex_match(c->challenge, std::regex("[0-9a-f]{64}")));
  // The expiry in the salt is the fake start second plus 600.
  EXPECT_TRUE(std::regex_match(c->salt, std::regex("[0-9a-f]{24}\\.1700000600")));
  EXPECT_EQ(c->signature, crypto::hexEncode(crypto::hmacSha256(
                              kKey, "captcha1|" + c->challenge + "|" + c->salt + "|100000")));
  // The JSON members come out in the order BOOST_DESCRIBE_STRUCT lists them, with algorithm first.
  EXPECT_EQ(json::encodeJSON(json::toJSON(*c)).substr(0, 26), R"({"algorithm":"SHA-256","ch)");
  auto other = v.Issue();
  ASSERT_TRUE(other);
  // Salts come from fresh random bytes, so two issues differ.
  EXPECT_NE(other->salt, c->salt);
}

TEST(Captcha, SolvedOnceThenRefused) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  auto c = v.Issue();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->maxnumber, 1000);
  // The number lies below the bound because Issue takes the random value modulo 1000.
  std::int64_t n = bruteForce(*c);
  ASSERT_GE(n, 0);
  ASSERT_LT(n, 1000);
  std::string solution = encodeSolution(c->challenge, n, c->salt, c->signature);
  EXPECT_TRUE(v.Verify(solution));
  auto again = v.Verify(solution);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "captcha: already used");
  // Surrounding white space is trimmed, but it is still the same challenge.
  EXPECT_FALSE(v.Verify("  " + solution + "\n"));
}

TEST(Captcha, Refusals) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  auto c = v.Issue();
  auto other = v.Issue();
  ASSERT_TRUE(c && other);
  std::int64_t n = bruteForce(*c);
  // The same signed text under a different key must fail.
  std::string otherSig = crypto::hexEncode(crypto::hmacSha256(
      std::string(32, 'z'), "captcha1|" + c->challenge + "|" + c->salt + "|1000"));
  std::string upperSig = c->signature;
  // The verifier emits lower-case hex and compares exactly, so an upper-cased copy of the right
  // signature is refused.
  for (char& ch : upperSig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Row {
    std::string name, solution, error;
  };
  // Each row expects the first check that fails. "wrong number" stays in range through the modulo.
  // "other salt" fails the signature because the salt is signed. "empty" decodes as base64 to
  // nothing, which is not JSON. A fractional or quoted number fails the member types. "missing
  // members" leaves empty strings, which fail the signature.
  const std::vector<Row> rows = {
      {"tampered signature", encodeSolution(c->challenge, n, c->salt, std::string(64, '0')),
       "captcha: bad signature"},
      {"other key", encodeSolution(c->challenge, n, c->salt, otherSig), "captcha: bad signature"},
      {"signature of another challenge", encodeSolution(c->challenge, n, c->salt, other->signature),
       "captcha: bad signature"},
      {"upper-case signature", encodeSolution(c->challenge, n, c->salt, upperSig),
       "captcha: bad signature"},
      {"wrong number", encodeSolution(c->challenge, (n + 1) % 1000, c->salt, c->signature),
       "captcha: wrong number"},
      {"number out of range", encodeSolution(c->challenge, -1, c->salt, c->signature),
       "captcha: number out of range"},
      {"other salt", encodeSolution(c->challenge, n, other->salt, c->signature),
       "captcha: bad signature"},
      {"not base64", "!!!", "captcha: solution is not base64"},
      {"empty", "", "captcha: solution is not a JSON object"},
      {"not JSON", crypto::base64Encode("number=5"), "captcha: solution is not a JSON object"},
      {"array", crypto::base64Encode("[1,2]"), "captcha: solution is not a JSON object"},
      {"number as text", crypto::base64Encode(R"({"number":"5"})"),
       "captcha: solution has wrong member types"},
      {"fractional number", crypto::base64Encode(R"({"number":5.5})"),
       "captcha: solution has wrong member types"},
      {"missing members", crypto::base64Encode("{}"), "captcha: bad signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = v.Verify(row.solution);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.error);
  }
  EXPECT_EQ(v.usedCount(), 0u);  // refusals leave no trace in the table
  // None of the refusals used up the challenge, so the genuine solution still passes.
  EXPECT_TRUE(v.Verify(solve(*c)));
}

TEST(Captcha, ExpiresAfterItsSecond) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  auto a = v.Issue();
  auto b = v.Issue();
  ASSERT_TRUE(a && b);
  // The expiry check is strict, so the second equal to the expiry is still valid.
  clock.now += 600;  // the expiry second itself
  EXPECT_TRUE(v.Verify(solve(*a)));
  clock.now += 1;
  // Solving b now hashes the same, but the clock is one second past its expiry.
  auto late = v.Verify(solve(*b));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "captcha: expired");
}

TEST(Captcha, UsedTablePrunedAfterLifetime) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  auto first = v.Issue();
  ASSERT_TRUE(first);
  ASSERT_TRUE(v.Verify(solve(*first)));
  EXPECT_EQ(v.usedCount(), 1u);

  clock.now += 600;  // first use exactly 600 s ago: still remembered
  auto second = v.Issue();
  ASSERT_TRUE(second);
  // Pruning removes only entries whose expiry is before now; the first entry expires exactly now,
  // so it stays.
  ASSERT_TRUE(v.Verify(solve(*second)));
  EXPECT_EQ(v.usedCount(), 2u);

  clock.now += 1;  // the first entry is now older than 600 s
  auto third = v.Issue();
  ASSERT_TRUE(third);
  ASSERT_TRUE(v.Verify(solve(*third)));
  // The first entry is pruned and the third added, so the count stays at 2.
  EXPECT_EQ(v.usedCount(), 2u);
}

// The hash is of salt + number as text: digits moved from the number to the
// end of the salt give the same challenge with a far-future expiry. Only what
// the server signed passes, at any time.
TEST(Captcha, DigitsMovedIntoTheSaltAreRefused) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  std::optional<Challenge> c;
  std::string digits;
  // A number with at least two digits and no zero as its second digit is needed, so that the
  // remainder prints back the same without a leading zero. 200 tries make a miss very unlikely
  // with a bound of 1000.
  for (int i = 0; i < 200 && !c; ++i) {
    auto issued = v.Issue();
    ASSERT_TRUE(issued);
    digits = std::to_string(bruteForce(*issued));
    if (digits.size() >= 2 && digits[1] != '0') c = *issued;
  }
  ASSERT_TRUE(c) << "no challenge with a number of two digits or more";
  // For the number 457 this gives the salt "…4" and the number 57: the same hashed text, while the
  // salt's expiry gains a digit and lands far in the future.
  const std::string forgedSalt = c->salt + digits.substr(0, 1);
  const std::int64_t forgedNumber = std::stoll(digits.substr(1));
  ASSERT_EQ(crypto::sha256Hex(forgedSalt + std::to_string(forgedNumber)), c->challenge);
  const std::string forged = encodeSolution(c->challenge, forgedNumber, forgedSalt, c->signature);

  // The genuine solution is used first; the forgery must still fail on its signature, and never
  // reach "already used" or "expired".
  EXPECT_TRUE(v.Verify(solve(*c)));
  for (std::int64_t later : {0, 601, 3600}) {
    SCOPED_TRACE(later);
    clock.now = 1700000000 + later;
    auto r = v.Verify(forged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "captcha: bad signature");
  }
}

TEST(Captcha, SolutionRememberedThroughItsExpiry) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  auto c = v.Issue();  // expires at +600
  ASSERT_TRUE(c);
  // The solution is verified one second before its expiry.
  clock.now += 599;
  const std::string solution = solve(*c);
  ASSERT_TRUE(v.Verify(solution));
  clock.now += 1;  // its last valid second
  // The entry stays through its expiry second, so a replay at exactly that second is "already
  // used".
  auto again = v.Verify(solution);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "captcha: already used");
  clock.now += 1;
  // One second later the expiry check, which comes before the used table, refuses it first.
  again = v.Verify(solution);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "captcha: expired");
}

// Eight threads race on one solution; because Verify checks and records the solution in one step
// under mu_, exactly one of them succeeds.
TEST(Captcha, ConcurrentUseAcceptedOnce) {
  FakeClock clock;
  Verifier v(kKey, clock.fn(), 1000);
  auto c = v.Issue();
  ASSERT_TRUE(c);
  std::string solution = solve(*c);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (v.Verify(solution)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST(Captcha, ParseSolutionIgnoresAlgorithmAndMatchesNamesCaselessly) {
  // The test expects member names to match whatever their case, and an unknown algorithm value not
  // to matter.
  auto s = parseSolution(crypto::base64Encode(
      R"({"algorithm":"MD5","Challenge":"c","NUMBER":42,"salt":"s.1","signature":"x"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->challenge, "c");
  EXPECT_EQ(s->number, 42);
  EXPECT_EQ(s->salt, "s.1");
  EXPECT_EQ(s->signature, "x");
}

}  // namespace
}  // namespace wm::captcha
