/*
 * Formats and parses dates against letter patterns (y, M, d, H, h, K, k, m, s, S, a, E, Z, quoted
 * literals) and splits a date into calendar fields. tokenize turns a pattern into runs of one
 * letter or merged literal text. formatDate walks those tokens over the broken-down time from
 * breakDown. parseDate feeds each token to a DateParser, telling it whether the next token is
 * numeric so that adjacent numbers split at fixed widths, and then resolve() validates the
 * collected fields. resolve computes the time itself when an offset or UTC is known, and otherwise
 * uses the C library's local time.
 */
#include "platform/foundation/date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

namespace platform {

namespace {

constexpr const char* kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthLong[] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};
constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity instead of toward zero. For example, floorDiv(-1, 1000000) is
  // -1, where plain division gives 0.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Counts years from March, so that a leap day falls at the end of the counted year. 1970-03-01
  // gives era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139 - 719468 = 59 days.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. resolve checks the month range before it calls this.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The broken-down time of a date, with microseconds and the offset from UTC.
struct Broken {
  std::tm tm{};
  int micros = 0;
  long offset = 0;  // seconds east of UTC
};

Broken breakDown(Date date, bool utc) {
  Broken b;
  const double t = date.timeIntervalSince1970();
  // Whole microseconds first, so that 0.123 gives 123 ms and not 122.
  const double clamped = std::isfinite(t) ? std::fmax(std::fmin(t, 9.0e12), -9.0e12) : 0.0;
  const std::int64_t us = std::llround(clamped * 1e6);
  const std::int64_t secs = floorDiv(us, 1000000);
  // The remainder is never negative. For example, t = -0.5 gives us = -500000, secs = -1 and
  // micros = 500000.
  b.micros = static_cast<int>(us - secs * 1000000);
  std::time_t tt = static_cast<std::time_t>(secs);
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

void appendNumber(std::string& out, std::int64_t n, int width) {
  // Pads the magnitude to width digits, with the sign ahead of the padding. For example, n = 7 and
  // width 3 give "007", and width 1 means no padding.
  std::string digits = std::to_string(n < 0 ? -n : n);
  if (n < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Hours and minutes of the offset. For example, 19800 gives "+0530", or "+05:30" with the colon,
// and -18000 gives "-0500".
void appendOffset(std::string& out, long offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  const long a = offset < 0 ? -offset : offset;
  appendNumber(out, a / 3600, 2);
  if (colon) out += ':';
  appendNumber(out, (a / 60) % 60, 2);
}

// One piece of a pattern: a run of one field letter, or literal text.
struct Token {
  char field = 0;  // 0 for literal text
  int count = 0;
  std::string literal;
};

bool isPatternLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  // Appends to the last token when it is already literal text, so a pattern like "-" between
  // fields makes one token per run of literals.
  auto literal = [&](std::string_view text) {
    if (tokens.empty() || tokens.back().field != 0) tokens.push_back(Token{});
    tokens.back().literal.append(text);
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // '' outside quotes stands for one quote. An unclosed quote makes the rest of the pattern
    // literal.
    if (c == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        literal("'");
        i += 2;
        continue;
      }
      // Quoted text up to the closing quote; '' inside stands for one quote.
      ++i;
      while (i < pattern.size()) {
        if (pattern[i] == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            literal("'");
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        literal(pattern.substr(i, 1));
        ++i;
      }
      continue;
    }
    if (isPatternLetter(c)) {
      // A run of one letter becomes one token with its length. For example, "yyyyMM" gives y×4
      // then M×2.
      std::size_t j = i;
      while (j < pattern.size() && pattern[j] == c) ++j;
      tokens.push_back(Token{c, static_cast<int>(j - i), {}});
      i = j;
      continue;
    }
    literal(pattern.substr(i, 1));
    ++i;
  }
  return tokens;
}

// Fields read as digits. M counts only with one or two letters; MMM and longer are month names.
bool isNumericField(const Token& t) {
  switch (t.field) {
    case 'y':
    case 'd':
    case 'H':
    case 'h':
    case 'K':
    case 'k':
    case 'm':
    case 's':
    case 'S':
      return true;
    case 'M':
      return t.count <= 2;
    default:
      return false;
  }
}

}  // namespace

Date Date::now() {
  using namespace std::chrono;
  // Seconds since the Unix epoch, as a double.
  return Date(duration<double>(system_clock::now().time_since_epoch()).count());
}

double Date::timeIntervalSinceNow() const { return t_ - now().t_; }

std::string formatDate(Date date, std::string_view pattern, bool utc) {
  const Broken b = breakDown(date, utc);
  const std::tm& tm = b.tm;
  std::string out;
  for (const Token& t : tokenize(pattern)) {
    const int n = t.count;
    switch (t.field) {
      case 0:
        out += t.literal;
        break;
      case 'y':
        if (n == 2) {
          // yy keeps the last two digits of the year. Any other count is the minimum width of the
          // full year.
          appendNumber(out, (tm.tm_year + 1900) % 100, 2);
        } else {
          appendNumber(out, tm.tm_year + 1900, n);
        }
        break;
      case 'M':
        if (n >= 4) {
          out += kMonthLong[tm.tm_mon];
        } else if (n == 3) {
          out += kMonthShort[tm.tm_mon];
        } else {
          appendNumber(out, tm.tm_mon + 1, n);
        }
        break;
      case 'd':
        appendNumber(out, tm.tm_mday, n);
        break;
      case 'H':
        appendNumber(out, tm.tm_hour, n);
        break;
      case 'k':
        // k counts hours 1 to 24, so midnight prints 24. h maps 0 to 12 and 13 to 1.
        appendNumber(out, tm.tm_hour == 0 ? 24 : tm.tm_hour, n);
        break;
      case 'h':
        appendNumber(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
        break;
      case 'K':
        appendNumber(out, tm.tm_hour % 12, n);
        break;
      case 'm':
        appendNumber(out, tm.tm_min, n);
        break;
      case 's':
        appendNumber(out, tm.tm_sec, n);
        break;
      case 'S': {
        // Fractional seconds, truncated to n digits.
        std::string digits;
        // Micros are padded to 6 digits and then cut or extended. For example, 123456 prints as
        // "123" for SSS and as "12345600" for eight S.
        appendNumber(digits, b.micros, 6);
        if (n <= 6) {
          out += digits.substr(0, static_cast<std::size_t>(n));
        } else {
          out += digits;
          out.append(static_cast<std::size_t>(n - 6), '0');
        }
        break;
      }
      case 'a':
        out += tm.tm_hour < 12 ? "AM" : "PM";
        break;
      case 'E':
        out += n >= 4 ? kDayLong[tm.tm_wday] : kDayShort[tm.tm_wday];
        break;
      case 'Z':
        // ZZZZZ gives "Z" for UTC or "+hh:mm", ZZZZ gives "GMT+hh:mm", and shorter forms give
        // "+hhmm".
        if (n == 5) {
          if (b.offset == 0) {
            out += 'Z';
          } else {
            appendOffset(out, b.offset, true);
          }
        } else if (n == 4) {
          out += "GMT";
          appendOffset(out, b.offset, true);
        } else {
          appendOffset(out, b.offset, false);
        }
        break;
      default:
        // Unknown letters are written as they stand. The parser's default case expects the same.
        out.append(static_cast<std::size_t>(n), t.field);
    }
  }
  return out;
}

namespace {

// Reads a text against a tokenized pattern, one field at a time, collecting the
// fields; resolve() turns them into a date once the whole text has matched.
class DateParser {
 public:
  explicit DateParser(std::string_view text) : text_(text) {}

  // Matches one token at the current position. fixedWidth says that a numeric
  // field follows at once, so this one must take exactly its pattern width.
  bool parseToken(const Token& t, bool fixedWidth) {
    switch (t.field) {
      case 0:
        if (text_.substr(pos_, t.literal.size()) != t.literal) return false;
        pos_ += t.literal.size();
        return true;
      case 'y':
        return parseYear(t, fixedWidth);
      case 'M':
        return parseMonth(t, fixedWidth);
      case 'd':
      case 'H':
      case 'k':
      case 'h':
      case 'K':
      case 'm':
      case 's':
      case 'S':
        return parseClockField(t, fixedWidth);
      case 'a': {
        static constexpr const char* kAmPm[] = {"AM", "PM"};
        // Matches AM or PM without regard to case. pm_ becomes 0 or 1.
        return matchWord(kAmPm, 2, &pm_);
      }
      case 'E': {
        int index = 0;
        // The weekday is checked by nothing; the date decides.
        return matchWord(t.count >= 4 ? kDayLong : kDayShort, 7, &index);
      }
      case 'Z':
        // Accepts every form formatDate can write, whatever the letter count.
        return parseOffset();
      default:
        // A letter this parser does not know must appear as it stands.
        for (int k = 0; k < t.count; ++k) {
          if (pos_ >= text_.size() || text_[pos_] != t.field) return false;
          ++pos_;
        }
        return true;
    }
  }

  // Checks that the whole text was read and the fields make a real date, then
  // stores it in *out (when out is not null).
  bool resolve(Date* out, bool utc) {
    if (pos_ != text_.size()) return false;
    // With h/K, 12 PM is hour12_ 0 plus 12, giving 12, and 12 without "a" gives 0. With H and PM,
    // 3 becomes 15.
    if (hour12_ >= 0)
      hour_ = hour12_ + (pm_ == 1 ? 12 : 0);
    else if (pm_ == 1 && hour_ < 12)
      hour_ += 12;
    // The month is checked before daysInMonth is called, so its table index stays in range. The
    // day is checked against leap years.
    if (month_ < 1 || month_ > 12 || day_ < 1 || day_ > daysInMonth(year_, month_)) return false;
    if (year_ < -1000000 || year_ > 1000000) return false;

    double seconds;
    if (utc || haveOffset_) {
      const std::int64_t days = daysFromCivil(year_, month_, day_);
      // With a known offset the result is exact. For example, 10:00 at +02:00 subtracts 7200 and
      // gives 08:00 UTC.
      seconds = static_cast<double>(days * 86400 + hour_ * 3600 + minute_ * 60 + second_ - offset_);
    } else {
      std::tm tm{};
      tm.tm_year = static_cast<int>(year_ - 1900);
      tm.tm_mon = month_ - 1;
      tm.tm_mday = day_;
      tm.tm_hour = hour_;
      tm.tm_min = minute_;
      tm.tm_sec = second_;
      // -1 lets mktime decide whether daylight saving applies to that local time.
      tm.tm_isdst = -1;
      const std::time_t t = std::mktime(&tm);
      seconds = static_cast<double>(t);
    }
    if (out) *out = Date(seconds + static_cast<double>(micros_) / 1e6);
    return true;
  }

 private:
  // Reads between minDigits and maxDigits digits.
  bool readDigits(int minDigits, int maxDigits, std::int64_t* value, int* used) {
    // Stops at maxDigits or at the first non-digit. Fewer than minDigits fails, and pos_ then
    // stays advanced.
    std::int64_t v = 0;
    int k = 0;
    while (k < maxDigits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
      ++k;
    }
    if (k < minDigits) return false;
    *value = v;
    if (used) *used = k;
    return true;
  }

  // A numeric field: exactly its width when fixed, else one digit up to the
  // larger of its width and defaultMax.
  bool readNumber(const Token& t, bool fixedWidth, int defaultMax, std::int64_t* v, int* used) {
    const int n = t.count;
    // A fixed-width field takes exactly its own width. With pattern "HHmm", text "0930" reads 09
    // and then 30.
    if (fixedWidth) return readDigits(n, n, v, used);
    return readDigits(1, n > defaultMax ? n : defaultMax, v, used);
  }

  // Matches one of count words, ignoring ASCII case; *index gets which.
  bool matchWord(const char* const* words, int count, int* index) {
    for (int w = 0; w < count; ++w) {
      const std::string_view word(words[w]);
      // Words are tried in table order, and the first match wins.
      if (text_.size() - pos_ < word.size()) continue;
      bool equal = true;
      for (std::size_t c = 0; c < word.size() && equal; ++c) {
        const char a = text_[pos_ + c], b = word[c];
        equal = (a | 0x20) == (b | 0x20);
      }
      if (equal) {
        pos_ += word.size();
        *index = w;
        return true;
      }
    }
    return false;
  }

  bool parseYear(const Token& t, bool fixedWidth) {
    const int n = t.count;
    std::int64_t v = 0;
    int used = 0;
    // Unless fixed, a year takes up to 9 digits, and yy takes up to 2.
    if (!readNumber(t, fixedWidth, n == 2 ? 2 : 9, &v, &used)) return false;
    // Only a full two-digit year is windowed. "5" read under a non-fixed yy stays year 5.
    if (n == 2 && used == 2) {
      // Two-digit years fall within 80 years before and 20 after this year.
      std::time_t now = std::time(nullptr);
      std::tm nowTm{};
      gmtime_r(&now, &nowTm);
      const int thisYear = nowTm.tm_year + 1900;
      // The value is first put in this century, then moved back a century if it is more than 20
      // years ahead, or forward if it is 80 or more years behind.
      year_ = (thisYear / 100) * 100 + v;
      if (year_ > thisYear + 20) year_ -= 100;
      if (year_ <= thisYear - 80) year_ += 100;
    } else {
      year_ = v;
    }
    return true;
  }

  bool parseMonth(const Token& t, bool fixedWidth) {
    if (t.count >= 3) {
      int index = 0;
      if (!matchWord(t.count >= 4 ? kMonthLong : kMonthShort, 12, &index)) return false;
      month_ = index + 1;
      return true;
    }
    std::int64_t v = 0;
    int used = 0;
    if (!readNumber(t, fixedWidth, 2, &v, &used)) return false;
    month_ = static_cast<int>(v);
    return true;
  }

  // Day, hours, minutes, seconds and fractional seconds.
  bool parseClockField(const Token& t, bool fixedWidth) {
    std::int64_t v = 0;
    int used = 0;
    // S allows up to 9 digits, and other fields allow up to 2 unless the pattern is wider.
    if (!readNumber(t, fixedWidth, t.field == 'S' ? 9 : 2, &v, &used)) return false;
    switch (t.field) {
      case 'd':
        day_ = static_cast<int>(v);
        return true;
      case 'H':
      case 'k':
        if (t.field == 'k' && v == 24) v = 0;
        if (v > 23) return false;
        hour_ = static_cast<int>(v);
        return true;
      case 'h':
      case 'K':
        if (t.field == 'h' && (v < 1 || v > 12)) return false;
        if (t.field == 'K' && v > 11) return false;
        // Stored modulo 12, so h=12 and K=0 both mean the first hour of the half-day.
        hour12_ = static_cast<int>(v % 12);
        return true;
      case 'm':
        if (v > 59) return false;
        minute_ = static_cast<int>(v);
        return true;
      case 's':
        if (v > 59) return false;
        second_ = static_cast<int>(v);
        return true;
      default: {  // 'S'
        std::int64_t scaled = v;
        // Scales to microseconds. For example, "123" gives 123000, and nine digits "123456789"
        // give 123456.
        for (int k = used; k < 6; ++k) scaled *= 10;
        for (int k = used; k > 6; --k) scaled /= 10;
        micros_ = scaled;
        return true;
      }
    }
  }

  // "Z", or an optional "GMT"/"UTC" then +hh:mm or +hhmm.
  bool parseOffset() {
    if (pos_ < text_.size() && text_[pos_] == 'Z') {
      ++pos_;
      haveOffset_ = true;
      offset_ = 0;
      return true;
    }
    // A GMT or UTC prefix is optional, but a sign must follow it. For example, "GMT+0530" gives
    // 19800 seconds.
    if (text_.substr(pos_, 3) == "GMT" || text_.substr(pos_, 3) == "UTC") pos_ += 3;
    if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) return false;
    const bool negative = text_[pos_++] == '-';
    std::int64_t hh = 0, mm = 0;
    if (!readDigits(2, 2, &hh, nullptr)) return false;
    // The colon between hours and minutes is optional, so both +05:30 and +0530 are read.
    if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
    if (!readDigits(2, 2, &mm, nullptr)) return false;
    if (hh > 23 || mm > 59) return false;
    offset_ = static_cast<long>((hh * 3600 + mm * 60) * (negative ? -1 : 1));
    haveOffset_ = true;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::int64_t year_ = 1970;
  int month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0;
  int hour12_ = -1;  // from h or K, combined with "a"
  int pm_ = -1;      // -1 unknown, 0 AM, 1 PM
  std::int64_t micros_ = 0;
  bool haveOffset_ = false;
  long offset_ = 0;  // seconds east of UTC
};

}  // namespace

bool parseDate(std::string_view text, std::string_view pattern, Date* out, bool utc) {
  const std::vector<Token> tokens = tokenize(pattern);
  DateParser parser(text);
  for (std::size_t ti = 0; ti < tokens.size(); ++ti) {
    // Tells a field to take its exact width when a numeric field follows immediately. With
    // "yyyyMMdd", the year takes 4 digits and the month 2.
    const bool fixedWidth = ti + 1 < tokens.size() && isNumericField(tokens[ti + 1]);
    if (!parser.parseToken(tokens[ti], fixedWidth)) return false;
  }
  return parser.resolve(out, utc);
}

DateComponents dateComponents(Date date, bool utc) {
  const Broken b = breakDown(date, utc);
  DateComponents c;
  c.year = b.tm.tm_year + 1900;
  c.month = b.tm.tm_mon + 1;
  c.day = b.tm.tm_mday;
  c.hour = b.tm.tm_hour;
  c.minute = b.tm.tm_min;
  c.second = b.tm.tm_sec;
  // Truncated, so 999999 µs gives 999. The weekday runs from 1 for Sunday to 7.
  c.millisecond = b.micros / 1000;
  c.weekday = b.tm.tm_wday + 1;
  return c;
}

}  // namespace platform
