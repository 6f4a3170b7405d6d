/*
 * Turns the text of a mail Date header into Unix seconds. A Scanner walks the string once,
 * skipping whitespace before each token. parseMailDate reads the day, month, year, time and zone
 * from it in that fixed order and gives up at the first piece that does not fit. The date is then
 * checked against month lengths and leap years, turned into a day count by daysFromCivil, and
 * moved to UTC by subtracting the zone offset.
 */
#include "internal/webmail/read/mail_date.hpp"

#include "internal/base/text.hpp"

#include <cctype>
#include <string>

namespace wm::webmail {
namespace {

// Gives the days since 1970-01-01 of a Gregorian date, with years counted from March so that
// February's leap day falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080, and 4*146097+135080-719468 gives 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds the division down for negative years, so each 400-year era starts on a multiple of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Every reading call except advance skips spaces, tabs, CR and LF first, so tokens may be split by
// any run of them; i_ only moves forward.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool eat(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Digits (at most maxLen); the count read, 0 when none.
  int number(int& out, int maxLen) {
    skipSpace();
    int n = 0;
    out = 0;
    while (i_ < s_.size() && n < maxLen && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    return n;
  }
  std::string_view word() {
    skipSpace();
    size_t b = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(b, i_ - b);
  }
  bool peekAlpha() {
    skipSpace();
    return i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]));
  }
  bool atEnd() {
    skipSpace();
    return i_ >= s_.size();
  }
  char peek() {
    skipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Gives the month 1 to 12 from the first three letters, whatever follows them, so "July" gives 7;
// gives 0 when the word is shorter or matches no month.
int monthOf(std::string_view w) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (w.size() < 3) return 0;
  for (int m = 0; m < 12; ++m) {
    if (iequals(w.substr(0, 3), kMonths[m])) return m + 1;
  }
  return 0;
}

// Offset in minutes east of UTC of a named zone; nullopt when unknown.
std::optional<int> namedZone(std::string_view z) {
  static constexpr std::pair<std::string_view, int> kZones[] = {
      {"UT", 0},         {"UTC", 0},        {"GMT", 0},        {"Z", 0},
      {"EST", -5 * 60},  {"EDT", -4 * 60},  {"CST", -6 * 60},  {"CDT", -5 * 60},
      {"MST", -7 * 60},  {"MDT", -6 * 60},  {"PST", -8 * 60},  {"PDT", -7 * 60}};
  for (const auto& [name, off] : kZones) {
    if (iequals(z, name)) return off;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseMailDate(std::string_view s) {
  Scanner sc(s);
  // A leading word of three or more letters is taken as the day name without being checked; the
  // comma after it is optional.
  if (sc.peekAlpha()) {  // day name
    std::string_view w = sc.word();
    if (w.size() < 3) return std::nullopt;
    sc.eat(',');
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (sc.number(day, 2) == 0 || day < 1 || day > 31) return std::nullopt;
  sc.eat('-');
  const int month = monthOf(sc.word());
  if (month == 0) return std::nullopt;
  sc.eat('-');
  const int yearDigits = sc.number(year, 4);
  // Two-digit years split at 50 ("03" is 2003, "99" is 1999); three digits are added to 1900
  // ("103" is 2003).
  if (yearDigits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (yearDigits == 3) {
    year += 1900;
  } else if (yearDigits != 4) {
    return std::nullopt;
  }
  if (sc.number(hour, 2) == 0 || !sc.eat(':') || sc.number(minute, 2) == 0) return std::nullopt;
  // Seconds are optional, but a colon after the minutes must be followed by digits.
  if (sc.eat(':') && sc.number(second, 2) == 0) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  int offset = 0;  // minutes east of UTC
  // peek gives '\0' at the end, so a missing zone leaves the offset at 0, UTC.
  const char c = sc.peek();
  if (c == '+' || c == '-') {
    sc.advance();
    int hhmm = 0;
    if (sc.number(hhmm, 4) != 4) return std::nullopt;
    // Splits the four digits into hours and minutes: +0530 gives 5*60+30 = 330.
    offset = (hhmm / 100) * 60 + hhmm % 100;
    if (c == '-') offset = -offset;
  } else if (sc.peekAlpha()) {
    auto z = namedZone(sc.word());
    if (!z) return std::nullopt;
    offset = *z;
  }
  // Anything after the zone ("(PDT)") is a comment and is ignored.

  // Day beyond the month's end ("31 Feb") is not a date.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February is listed with 29 days; the leap test below rejects the 29th in 2023 and 1900 but not
  // in 2024 or 2000.
  if (day > kDays[month - 1]) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;

  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus the offset is UTC: 10:52:37 +0200 gives 08:52:37, 7200 seconds less.
  return days * 86400 + hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset) * 60;
}

}  // namespace wm::webmail
