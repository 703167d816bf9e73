/*
 * Converts between instants, calendar fields and text. An instant is kept as Unix seconds plus
 * nanoseconds, with a display offset beside it that does not move the instant. Formatting and date
 * arithmetic go through ToCivil, which adds the offset before splitting into fields; parsing runs
 * a Cursor over the text and ends in Build, which checks the fields and subtracts the offset
 * again. Both directions rest on the day-number pair DaysFromCivil and CivilFromDays, and on
 * FloorDiv for instants before 1970.
 */
#include "common/time.h"

#include <ctime>

#include <fmt/format.h>

namespace halcyra {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; the unsigned sum with -3 wraps round to the right
  // value. For 1970-01-01 the year is 1969, doy is 306 and doe 135080, and 4 * 146097 + 135080 -
  // 719468 gives day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: it splits off 400-year eras of 146097 days, finds the March-based
// year and day within the era, then moves January and February back into the following calendar
// year.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era, 0 to
  // 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Rounds toward negative infinity where C++ division rounds toward zero: second -1 belongs to day
// -1, not day 0. Callers rely on this for a remainder that is never negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string Fraction(int32_t nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits keeps the place value: 5000000 becomes ".005000000", then ".005". Since
  // nanos is not zero here, the trimming stops at a digit.
  std::string s = fmt::format(".{:09d}", nanos);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string Offset(int32_t off, bool z_for_utc) {
  if (off == 0 && z_for_utc) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

// Looks up the offset in force at that instant, so summer and winter times can differ; a failed
// conversion falls back to UTC.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) { ++i; return true; }
    return false;
  }
  // Reads exactly n digits. On failure neither the position nor `out` changes, which ParseOffset
  // relies on for optional minutes.
  bool Digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

std::optional<Time> Build(int y, int mo, int d, int h, int mi, int sec, int32_t nanos, int32_t off) {
  // Out-of-range fields are refused, as Go's parser does ("day out of
  // range"), rather than rolled over into another date.
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is refused too, so a leap second does not parse.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int month_days = kDaysIn[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > month_days) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + h * 3600 + mi * 60 + sec;
  // The fields are local time, so the offset comes off: 12:00 at +07:00 is 05:00 UTC.
  return Time::FromUnix(local - off, nanos, off);
}

// Parses "15:04[:05[.999999999]]" after the date.
bool ParseClock(Cursor& c, int& h, int& mi, int& sec, int32_t& nanos, bool seconds_required) {
  if (!c.Digits(2, h) || !c.Eat(':') || !c.Digits(2, mi)) return false;
  sec = 0;
  nanos = 0;
  if (c.Eat(':')) {
    if (!c.Digits(2, sec)) return false;
    if (c.Eat('.') || c.Eat(',')) {
      int64_t frac = 0;
      int n = 0;
      while (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Digits after the ninth are consumed but dropped, so longer fractions are truncated, not
        // rounded.
        if (n < 9) { frac = frac * 10 + (c.s[c.i] - '0'); ++n; }
        ++c.i;
      }
      if (n == 0) return false;
      // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
      while (n < 9) { frac *= 10; ++n; }
      nanos = static_cast<int32_t>(frac);
    }
  } else if (seconds_required) {
    return false;
  }
  return true;
}

// Parses "+07:00", "-0700", "Z".
bool ParseOffset(Cursor& c, int32_t& off) {
  if (c.Eat('Z') || c.Eat('z')) { off = 0; return true; }
  int sign;
  if (c.Eat('+')) sign = 1;
  else if (c.Eat('-')) sign = -1;
  else return false;
  int h, m = 0;
  if (!c.Digits(2, h)) return false;
  if (c.Eat(':')) {
    if (!c.Digits(2, m)) return false;
  } else {
    // Minutes may be absent, as in "+07"; the result is ignored because m then stays 0. A lone
    // leftover digit is refused by the callers' end-of-text checks.
    c.Digits(2, m);
  }
  off = sign * (h * 3600 + m * 60);
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  // Carries nanoseconds outside 0 to 999999999 into the seconds: 10 s and -1 ns become 9 s and
  // 999999999 ns. The seconds must be adjusted first, as the next line overwrites nanos.
  seconds += FloorDiv(nanos, 1000000000);
  nanos = static_cast<int32_t>(nanos - FloorDiv(nanos, 1000000000) * 1000000000);
  t.unix_seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = FloorDiv(ns, 1000000000);
  return FromUnix(s, static_cast<int32_t>(ns - s * 1000000000));
}

Time Time::NowUTC() { return FromSystem(std::chrono::system_clock::now()); }
Time Time::NowLocal() { return NowUTC().Local(); }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(unix_seconds_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  // Only the part of `d` below a second is added here, and its sign follows `d`. The sum can
  // therefore be negative or exceed a second, which the floor divisions settle.
  int64_t total_nanos = static_cast<int64_t>(nanos_) + d.count() % 1000000000;
  int64_t secs = unix_seconds_ + d.count() / 1000000000 + FloorDiv(total_nanos, 1000000000);
  return FromUnix(secs, static_cast<int32_t>(total_nanos - FloorDiv(total_nanos, 1000000000) * 1000000000), offset_);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds_) + std::chrono::nanoseconds(nanos_)));
}

Time::Civil Time::ToCivil() const {
  int64_t local = unix_seconds_ + offset_;
  // Flooring keeps secs within 0 to 86399 before 1970 as well: local second -1 is day -1,
  // 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = ToCivil();
  // Counts months from zero so that years and months carry together: November 2023 plus 3 months
  // is 24289, which is year 2024, remainder 1, February.
  int64_t total_months = static_cast<int64_t>(c.year) * 12 + (c.month - 1) + years * 12 + months;
  int y = static_cast<int>(FloorDiv(total_months, 12));
  int m = static_cast<int>(total_months - static_cast<int64_t>(y) * 12) + 1;
  // Go normalises an overflowing day (Oct 31 + 1 month = Dec 1).
  int64_t day_number = DaysFromCivil(y, static_cast<unsigned>(m), 1) + (c.day - 1) + days;
  // Clock time and offset are kept as they were; the offset is not looked up again for the new
  // date.
  int64_t local = day_number * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  return FromUnix(local - offset_, nanos_, offset_);
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, Fraction(nanos_), Offset(offset_, true));
}

std::string Time::FormatRFC3339() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, Offset(offset_, true));
}

std::string Time::FormatStore() const {
  Civil c = ToCivil();
  // Passing false writes UTC as "+00:00" rather than "Z".
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, Fraction(nanos_), Offset(offset_, false));
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  Cursor c{s};
  int y, mo, d, h, mi, sec;
  int32_t nanos, off;
  // Field widths are fixed, so "2024-1-5" is refused.
  if (!c.Digits(4, y) || !c.Eat('-') || !c.Digits(2, mo) || !c.Eat('-') || !c.Digits(2, d)) return std::nullopt;
  if (!(c.Eat('T') || c.Eat('t'))) return std::nullopt;
  if (!ParseClock(c, h, mi, sec, nanos, true)) return std::nullopt;
  if (!ParseOffset(c, off) || !c.Done()) return std::nullopt;
  return Build(y, mo, d, h, mi, sec, nanos, off);
}

std::optional<Time> Time::ParseStore(std::string_view s) {
  while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
  Cursor c{s};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int32_t nanos = 0, off = 0;
  if (!c.Digits(4, y) || !c.Eat('-') || !c.Digits(2, mo) || !c.Eat('-') || !c.Digits(2, d)) return std::nullopt;
  // A date alone means midnight UTC.
  if (c.Done()) return Build(y, mo, d, 0, 0, 0, 0, 0);
  if (!(c.Eat(' ') || c.Eat('T'))) return std::nullopt;
  if (!ParseClock(c, h, mi, sec, nanos, false)) return std::nullopt;
  // No offset means UTC; this also covers text whose trailing "Z" was stripped above.
  if (c.Done()) return Build(y, mo, d, h, mi, sec, nanos, 0);
  if (c.Eat(' ')) {
    // "-0700 MST": numeric offset, then a zone abbreviation that is ignored.
    if (!ParseOffset(c, off)) return std::nullopt;
    if (c.Eat(' ')) {
      while (!c.Done() && c.s[c.i] != ' ') ++c.i;
    }
    // Just one word may follow the offset; further text fails the parse.
    if (!c.Done()) return std::nullopt;
    return Build(y, mo, d, h, mi, sec, nanos, off);
  }
  if (!ParseOffset(c, off) || !c.Done()) return std::nullopt;
  return Build(y, mo, d, h, mi, sec, nanos, off);
}

static std::string FormatFraction(int64_t value, int64_t unit) {
  // value / unit with up to as many decimals as needed, trailing zeros cut.
  int64_t whole = value / unit;
  int64_t frac = value % unit;
  std::string s = std::to_string(whole);
  if (frac != 0) {
    int digits = 0;
    // Counts the decimals a unit holds, which takes a power of ten: 1000 gives 3. The padding then
    // keeps leading zeros, so 1050 over 1000 gives "050" and prints as "1.05".
    for (int64_t u = unit; u > 1; u /= 10) ++digits;
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1.
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FormatFraction(static_cast<int64_t>(u), 1000) + "µs";
  if (u < 1000000000) return sign + FormatFraction(static_cast<int64_t>(u), 1000000) + "ms";
  std::string out = sign;
  uint64_t hours = u / 3600000000000ull;
  u -= hours * 3600000000000ull;
  uint64_t minutes = u / 60000000000ull;
  u -= minutes * 60000000000ull;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so one hour prints as "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += FormatFraction(static_cast<int64_t>(u), 1000000000) + "s";
  return out;
}

}  // namespace halcyra
