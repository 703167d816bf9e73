/*
 * Writes and reads times by Go's reference layouts, and reads durations in Go's unit syntax.
 * NextChunk cuts a layout into literal text and one element at a time; Format fills each element
 * from calendar fields, while ParseLocal consumes the value in step with the same chunks, then
 * checks the date and settles the zone. Calendar arithmetic is done here on Unix seconds, and the
 * C library supplies just the local zone. Zone offsets are seconds east of UTC, added to reach
 * wall-clock time and subtracted to come back.
 */
#include "helm/template/gotime.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "common/time.h"
#include "helm/template/gofmt.h"

namespace halcyra::helm::tmpl {
namespace {

// Indexed from 0 while months count from 1, so users subtract or add one. The short forms are the
// first three letters.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};
// Starts at Sunday to agree with Civil's wday.
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

// Plain division rounds toward zero, which would put times before 1970 in the wrong day: -1 /
// 86400 is 0, but the floor is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days, so the rest of the work is done inside
  // one such era with no negative numbers.
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // The fraction yields the days before a month counted from March: April is month 1 and gives
  // (153 + 2) / 5 = 31, the length of March.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The last constant moves day 0 to 1970-01-01. That date has era 4 and doe 135080, and 4 *
  // 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// Month, day and yday count from 1; wday counts from 0 at Sunday.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, yday, wday;
};

// Expects seconds with the zone offset already added. It undoes DaysFromCivil step by step, so the
// two must keep the same March-based year and era.
Civil ToCivil(int64_t local_sec) {
  int64_t days = FloorDiv(local_sec, 86400);
  // Stays within 0 to 86399 even before 1970, because the day was rounded down.
  int64_t rem = local_sec - days * 86400;
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so the year stays within 0 to 399. The era's
  // last day, 146096, becomes 146096 - 100 + 4 - 1 = 145999, which gives 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March here, so 10 and 11 are January and February, which the next line moves into
  // the following year.
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  // Adding 11 keeps the value positive for days before 1970: day 0 gives 4, Thursday, and day -1
  // gives 3, Wednesday.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

// The machine's zone at an instant: offset and abbreviation.
std::pair<int32_t, std::string> LocalZone(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // localtime_r fails when the year does not fit in std::tm; such an instant is treated as UTC.
  if (!localtime_r(&t, &tm)) return {0, "UTC"};
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// The name may be empty for a fixed zone; Format then writes the offset where the name would go.
std::pair<int32_t, std::string> ZoneOf(const GoTime& t) {
  switch (t.zone) {
    case GoTime::Zone::kUtc: return {0, "UTC"};
    case GoTime::Zone::kLocal: return LocalZone(t.sec);
    case GoTime::Zone::kFixed: return {t.fixed_offset, t.fixed_name};
  }
  return {0, "UTC"};
}

// Format and ParseLocal treat kinds without a case of their own as numeric zones, so a new kind
// that is not a zone needs a case in both.
enum class Std {
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay, kZeroDay,
  kUnderYearDay, kZeroYearDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear, kPM, kpm, kTZ, kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ,
  kISO8601ColonSecondsTZ, kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};

// The views point into the layout passed to NextChunk, so that text must outlive the chunk.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  int digits = 0;    // fractional seconds
  char sep = '.';    // fractional seconds
  std::string_view text;  // the chunk as written in the layout
  std::string_view suffix;
};

// Keeps ordinary words out of the elements: "Mon" in "Month" is followed by a lower-case letter
// and stays literal.
bool StartsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// time's nextStdChunk.
Chunk NextChunk(std::string_view l) {
  auto at = [&](size_t i, size_t n, Std s) {
    return Chunk{l.substr(0, i), s, 0, '.', l.substr(i, n), l.substr(i + n)};
  };
  for (size_t i = 0; i < l.size(); ++i) {
    std::string_view r = l.substr(i);
    switch (l[i]) {
      case 'J':
        if (r.starts_with("Jan")) {
          if (r.starts_with("January")) return at(i, 7, Std::kLongMonth);
          if (!StartsLower(r.substr(3))) return at(i, 3, Std::kMonth);
        }
        break;
      case 'M':
        if (r.starts_with("Mon")) {
          if (r.starts_with("Monday")) return at(i, 6, Std::kLongWeekDay);
          if (!StartsLower(r.substr(3))) return at(i, 3, Std::kWeekDay);
        }
        if (r.starts_with("MST")) return at(i, 3, Std::kTZ);
        break;
      case '0':
        // The second digit picks the element, from "01" for the month to "06" for the two-digit
        // year.
        if (r.size() >= 2 && r[1] >= '1' && r[1] <= '6') {
          constexpr Std k[] = {Std::kZeroMonth, Std::kZeroDay, Std::kZeroHour12, Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, 2, k[r[1] - '1']);
        }
        if (r.starts_with("002")) return at(i, 3, Std::kZeroYearDay);
        break;
      case '1':
        // Must come before the single "1", or "15" would read as a month followed by a literal 5.
        // The same holds for "2006" and "2" below.
        if (r.starts_with("15")) return at(i, 2, Std::kHour);
        return at(i, 1, Std::kNumMonth);
      case '2':
        if (r.starts_with("2006")) return at(i, 4, Std::kLongYear);
        return at(i, 1, Std::kDay);
      case '_':
        if (r.starts_with("_2")) {
          // The underscore is literal text here and joins the prefix; otherwise "_2" would swallow
          // the start of the year.
          if (r.starts_with("_2006")) return Chunk{l.substr(0, i + 1), Std::kLongYear, 0, '.', l.substr(i + 1, 4), l.substr(i + 5)};
          return at(i, 2, Std::kUnderDay);
        }
        if (r.starts_with("__2")) return at(i, 3, Std::kUnderYearDay);
        break;
      case '3': return at(i, 1, Std::kHour12);
      case '4': return at(i, 1, Std::kMinute);
      case '5': return at(i, 1, Std::kSecond);
      case 'P':
        if (r.starts_with("PM")) return at(i, 2, Std::kPM);
        break;
      case 'p':
        if (r.starts_with("pm")) return at(i, 2, Std::kpm);
        break;
      case '-':
        // Longer forms are tested before the forms they begin with: "-07" first would match all of
        // these and leave the rest as text.
        if (r.starts_with("-070000")) return at(i, 7, Std::kNumSecondsTz);
        if (r.starts_with("-07:00:00")) return at(i, 9, Std::kNumColonSecondsTZ);
        if (r.starts_with("-0700")) return at(i, 5, Std::kNumTZ);
        if (r.starts_with("-07:00")) return at(i, 6, Std::kNumColonTZ);
        if (r.starts_with("-07")) return at(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (r.starts_with("Z070000")) return at(i, 7, Std::kISO8601SecondsTZ);
        if (r.starts_with("Z07:00:00")) return at(i, 9, Std::kISO8601ColonSecondsTZ);
        if (r.starts_with("Z0700")) return at(i, 5, Std::kISO8601TZ);
        if (r.starts_with("Z07:00")) return at(i, 6, Std::kISO8601ColonTZ);
        if (r.starts_with("Z07")) return at(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.': case ',':
        if (r.size() >= 2 && (r[1] == '0' || r[1] == '9')) {
          char ch = r[1];
          size_t j = 1;
          while (j < r.size() && r[j] == ch) ++j;
          // A fraction is a run of one digit, 0 or 9, with no other digit after it: ".000" counts,
          // ".001" does not.
          if (j == r.size() || r[j] < '0' || r[j] > '9') {
            Chunk c = at(i, j, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            // j also counts the separator, so ".000" gives 3.
            c.digits = static_cast<int>(j - 1);
            c.sep = l[i];
            return c;
          }
        }
        break;
      default: break;
    }
  }
  return Chunk{l, Std::kNone, 0, '.', {}, {}};
}

// The width leaves out the sign, so -5 at width 2 becomes "-05". Width 0 means no padding.
void Pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), fill);
  out += digits;
}

void WriteZone(std::string& out, int32_t offset, Std std) {
  bool iso = std == Std::kISO8601TZ || std == Std::kISO8601SecondsTZ || std == Std::kISO8601ShortTZ ||
             std == Std::kISO8601ColonTZ || std == Std::kISO8601ColonSecondsTZ;
  // Just the Z forms write "Z" for offset 0; the plain numeric forms write "+00:00" or its like.
  if (iso && offset == 0) {
    out.push_back('Z');
    return;
  }
  // Works in whole minutes and keeps the seconds apart for the long forms: 19800 becomes 330
  // minutes, written as 05 and 30.
  int32_t zone = offset / 60, abs_offset = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out.push_back('+');
  }
  Pad(out, zone / 60, 2);
  bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ || std == Std::kISO8601ColonSecondsTZ ||
               std == Std::kNumColonSecondsTZ;
  if (std != Std::kISO8601ShortTZ && std != Std::kNumShortTZ) {
    if (colon) out.push_back(':');
    Pad(out, zone % 60, 2);
  }
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz || std == Std::kNumColonSecondsTZ ||
      std == Std::kISO8601ColonSecondsTZ) {
    if (colon) out.push_back(':');
    Pad(out, abs_offset % 60, 2);
  }
}

// Go's fixed-width number of `value` ("fixed": exactly two digits).
std::optional<int> GetNum(std::string_view& v, bool fixed) {
  // Reads two digits at most and moves the view just when it succeeds: "123" gives 12 and leaves
  // "3". Without `fixed`, "7:" gives 7.
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
  if (v.size() < 2 || v[1] < '0' || v[1] > '9') {
    if (fixed) return std::nullopt;
    int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

// Takes one to three digits, or exactly three when `fixed`, so "007" gives 7.
std::optional<int> GetNum3(std::string_view& v, bool fixed) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  v.remove_prefix(i);
  return n;
}

// Matches a name at the start of v regardless of ASCII case, removes it and returns its index from
// 0. A nonzero len compares just that many letters, so the short form of "January" leaves "uary"
// unread.
std::optional<size_t> Lookup(std::span<const std::string_view> names, std::string_view& v, size_t len) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view name = len ? names[i].substr(0, len) : names[i];
    if (v.size() < name.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < name.size() && eq; ++j) {
      eq = std::tolower(static_cast<unsigned char>(v[j])) == std::tolower(static_cast<unsigned char>(name[j]));
    }
    if (eq) {
      v.remove_prefix(name.size());
      return i;
    }
  }
  return std::nullopt;
}

// Tells whether the day exists in that month. The month indexes the table and must be 1 to 12.
// ParseLocal also uses it with February 29 as its leap-year test.
bool DaysIn(int64_t year, int month, int day) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int n = kLen[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) n = 29;
  return day >= 1 && day <= n;
}

}  // namespace

GoTime GoTime::Now() {
  // Set on the first call and kept, so monotonic readings count from then; the 1 added below makes
  // the first of them at least 1.
  static const auto start = std::chrono::steady_clock::now();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  GoTime t;
  // Rounding down keeps nsec between 0 and 999999999 before 1970 too.
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.zone = Zone::kLocal;
  t.mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() + 1;
  return t;
}

GoTime GoTime::Add(int64_t ns) const {
  GoTime t = *this;
  // The remainder of a negative ns is negative, so the sum may need a borrow as well as a carry.
  // With nsec 200000000 and ns -500000000 the total is -300000000: one second less, and nsec
  // 700000000.
  int64_t total = static_cast<int64_t>(nsec) + ns % 1000000000;
  t.sec += ns / 1000000000 + FloorDiv(total, 1000000000);
  t.nsec = static_cast<int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
  // The monotonic reading moves along with the wall clock so the two still agree.
  if (t.mono) *t.mono += ns;
  return t;
}

std::string GoTime::Format(std::string_view layout) const {
  // Offset and name come from one lookup at this instant, so the clock fields and the printed zone
  // belong together.
  auto [offset, name] = ZoneOf(*this);
  Civil c = ToCivil(sec + offset);
  std::string out;
  while (!layout.empty()) {
    Chunk k = NextChunk(layout);
    out += k.prefix;
    // The prefix is already written by now, so trailing literal text is not lost.
    if (k.std == Std::kNone) break;
    layout = k.suffix;
    switch (k.std) {
      // The added 100 keeps negative years in range: -1 gives 99.
      case Std::kYear: Pad(out, ((c.year % 100) + 100) % 100, 2); break;
      case Std::kLongYear: Pad(out, c.year, 4); break;
      case Std::kMonth: out += kMonths[c.month - 1].substr(0, 3); break;
      case Std::kLongMonth: out += kMonths[c.month - 1]; break;
      case Std::kNumMonth: Pad(out, c.month, 0); break;
      case Std::kZeroMonth: Pad(out, c.month, 2); break;
      case Std::kWeekDay: out += kDays[c.wday].substr(0, 3); break;
      case Std::kLongWeekDay: out += kDays[c.wday]; break;
      case Std::kDay: Pad(out, c.day, 0); break;
      case Std::kUnderDay: Pad(out, c.day, 2, ' '); break;
      case Std::kZeroDay: Pad(out, c.day, 2); break;
      case Std::kUnderYearDay: Pad(out, c.yday, 3, ' '); break;
      case Std::kZeroYearDay: Pad(out, c.yday, 3); break;
      case Std::kHour: Pad(out, c.hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case Std::kHour12: Pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
      case Std::kZeroHour12: Pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case Std::kMinute: Pad(out, c.minute, 0); break;
      case Std::kZeroMinute: Pad(out, c.minute, 2); break;
      case Std::kSecond: Pad(out, c.second, 0); break;
      case Std::kZeroSecond: Pad(out, c.second, 2); break;
      case Std::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Std::kTZ:
        if (!name.empty()) {
          out += name;
        } else {
          int32_t zone = offset / 60;
          out.push_back(zone < 0 ? '-' : '+');
          if (zone < 0) zone = -zone;
          Pad(out, zone / 60, 2);
          Pad(out, zone % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // Nine digits are cut, not rounded: nsec 5000000 is "005000000", so three digits give
        // "005".
        std::string digits = fmt::format("{:09d}", nsec).substr(0, static_cast<size_t>(k.digits));
        if (k.std == Std::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // With no digits left the separator is dropped too, so a whole second prints no
          // fraction.
          if (digits.empty()) break;
        }
        out.push_back(k.sep);
        out += digits;
        break;
      }
      default: WriteZone(out, offset, k.std); break;
    }
  }
  return out;
}

std::string GoTime::String() const {
  std::string s = Format("2006-01-02 15:04:05.999999999 -0700 MST");
  if (mono) {
    int64_t m = *mono;
    // The sign is written apart because the whole seconds may be 0: -500000000 prints as
    // "m=-0.500000000".
    char sign = m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    s += fmt::format(" m={}{}.{:09d}", sign, m / 1000000000, m % 1000000000);
  }
  return s;
}

Result<GoTime> GoTime::ParseLocal(std::string_view layout_in, std::string_view value_in) {
  std::string_view layout = layout_in, value = value_in;
  auto cannot = [&](std::string_view v, std::string_view elem) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", GoQuote(value_in), GoQuote(layout_in),
                            GoQuote(v), GoQuote(elem)));
  };
  auto range = [&](std::string_view what) {
    return Fail(fmt::format("parsing time {}: {} out of range", GoQuote(value_in), what));
  };
  int64_t year = 1;
  // -1 marks a date field as not given, which 0 could not do because "00" can be read as a day.
  // Defaults and the day-of-year check depend on it.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool pm_set = false, am_set = false, zone_set = false;
  int32_t zone_offset = 0;
  std::string zone_name;
  while (true) {
    Chunk k = NextChunk(layout);
    std::string_view literal = k.prefix;
    // Literal text must match (runs of spaces stand for each other? No: Go
    // matches spaces one for one, save that a run may match a longer run).
    while (!literal.empty()) {
      // A run of spaces in the layout takes a run of any length in the value, and also matches the
      // end of the value.
      if (literal[0] == ' ') {
        if (!value.empty() && value[0] != ' ') return cannot(value, literal);
        while (!literal.empty() && literal[0] == ' ') literal.remove_prefix(1);
        while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        continue;
      }
      if (value.empty() || value[0] != literal[0]) return cannot(value, k.prefix);
      literal.remove_prefix(1);
      value.remove_prefix(1);
    }
    if (k.std == Std::kNone) {
      if (!value.empty()) {
        return Fail(fmt::format("parsing time {}: extra text: {}", GoQuote(value_in), GoQuote(value)));
      }
      break;
    }
    layout = k.suffix;
    // The readers below consume value as they go, so the error quotes this copy from before the
    // element.
    std::string_view hold = value;
    bool ok = true;
    // A failed read leaves the field unchanged and clears ok, which becomes a "cannot parse" error
    // after the switch. A number that reads well but is too large returns a range error at once.
    auto num = [&](std::optional<int> v, int& into) {
      if (!v) ok = false;
      else into = *v;
    };
    switch (k.std) {
      case Std::kYear: {
        int y = 0;
        num(GetNum(value, true), y);
        // Two-digit years turn at 69: 69 is 1969 and 68 is 2068.
        if (ok) year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Std::kLongYear:
        if (value.size() < 4 || value.substr(0, 4).find_first_not_of("0123456789") != std::string_view::npos) {
          ok = false;
        } else {
          year = std::stoi(std::string(value.substr(0, 4)));
          value.remove_prefix(4);
        }
        break;
      case Std::kMonth:
      case Std::kLongMonth: {
        auto m = Lookup(kMonths, value, k.std == Std::kMonth ? 3 : 0);
        if (!m) ok = false;
        else month = static_cast<int>(*m) + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        num(GetNum(value, k.std == Std::kZeroMonth), month);
        if (ok && (month <= 0 || month > 12)) return range("month");
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        // The weekday is read past but not compared with the date.
        if (!Lookup(kDays, value, k.std == Std::kWeekDay ? 3 : 0)) ok = false;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (k.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day is checked after the loop, since the month and year may come later in the
        // layout.
        num(GetNum(value, k.std == Std::kZeroDay), day);
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        for (int i = 0; i < 2 && k.std == Std::kUnderYearDay && !value.empty() && value[0] == ' '; ++i) value.remove_prefix(1);
        num(GetNum3(value, k.std == Std::kZeroYearDay), yday);
        if (ok && (yday < 1 || yday > 366)) return range("day-of-year");
        break;
      case Std::kHour:
        num(GetNum(value, false), hour);
        if (ok && (hour < 0 || hour >= 24)) return range("hour");
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        num(GetNum(value, k.std == Std::kZeroHour12), hour);
        if (ok && (hour < 0 || hour > 12)) return range("hour");
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        num(GetNum(value, k.std == Std::kZeroMinute), minute);
        if (ok && (minute < 0 || minute >= 60)) return range("minute");
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        num(GetNum(value, k.std == Std::kZeroSecond), second);
        if (!ok) break;
        if (second < 0 || second >= 60) return range("second");
        // A fraction the layout does not name is still read after seconds.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && value[1] >= '0' && value[1] <= '9') {
          // When the layout names a fraction next, it is left for that element; otherwise it is
          // consumed here.
          Chunk next = NextChunk(layout);
          if (next.std == Std::kFracSecond0 || next.std == Std::kFracSecond9) break;
          size_t n = 1;
          while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
          std::string digits(value.substr(1, n - 1));
          // Brings the fraction to nine digits, which makes it nanoseconds: ".5" becomes
          // 500000000, and digits past the ninth are dropped.
          digits.resize(9, '0');
          nsec = std::stoi(digits.substr(0, 9));
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        bool upper = k.std == Std::kPM;
        // The case must match the layout: "PM" does not accept "pm".
        if (p == (upper ? "PM" : "pm")) pm_set = true;
        else if (p == (upper ? "AM" : "am")) am_set = true;
        else ok = false;
        if (ok) value.remove_prefix(2);
        break;
      }
      case Std::kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          zone_set = true;
          zone_name = "UTC";
          value.remove_prefix(3);
          break;
        }
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        if (n < 3 || n > 5) {
          ok = false;
          break;
        }
        // The name is just remembered here; what offset it means is settled once the date is
        // known.
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        // Zeros in the layout demand exactly that many digits and the same separator.
        size_t n = 1 + static_cast<size_t>(k.digits);
        if (value.size() < n || value[0] != k.sep) {
          ok = false;
          break;
        }
        std::string digits(value.substr(1, n - 1));
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
          ok = false;
          break;
        }
        digits.resize(9, '0');
        nsec = std::stoi(digits);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        // Nines make the fraction optional: with none there, nothing is consumed and nsec keeps
        // its value.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || value[1] < '0' || value[1] > '9') break;
        size_t n = 1;
        while (n < 10 && n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
        std::string digits(value.substr(1, n - 1));
        digits.resize(9, '0');
        nsec = std::stoi(digits);
        value.remove_prefix(n);
        break;
      }
      default: {
        // Numeric and ISO 8601 zones.
        bool iso = k.std == Std::kISO8601TZ || k.std == Std::kISO8601SecondsTZ || k.std == Std::kISO8601ShortTZ ||
                   k.std == Std::kISO8601ColonTZ || k.std == Std::kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_set = true;
          zone_name = "UTC";
          break;
        }
        bool colon = k.std == Std::kISO8601ColonTZ || k.std == Std::kNumColonTZ ||
                     k.std == Std::kISO8601ColonSecondsTZ || k.std == Std::kNumColonSecondsTZ;
        bool short_form = k.std == Std::kISO8601ShortTZ || k.std == Std::kNumShortTZ;
        bool seconds = k.std == Std::kISO8601SecondsTZ || k.std == Std::kNumSecondsTz ||
                       k.std == Std::kISO8601ColonSecondsTZ || k.std == Std::kNumColonSecondsTZ;
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int hh = 0, mm = 0, ss = 0;
        num(GetNum(value, true), hh);
        if (ok && !short_form) {
          if (colon) {
            if (value.empty() || value[0] != ':') ok = false;
            else value.remove_prefix(1);
          }
          if (ok) num(GetNum(value, true), mm);
        }
        if (ok && seconds) {
          if (colon) {
            if (value.empty() || value[0] != ':') ok = false;
            else value.remove_prefix(1);
          }
          if (ok) num(GetNum(value, true), ss);
        }
        // The limits themselves pass, so an offset of 24 hours or 60 minutes is accepted.
        if (ok && (hh > 24 || mm > 60 || ss > 60)) return range("time zone offset");
        zone_set = true;
        // The sign covers all parts: "-05:30" gives -19800.
        zone_offset = sign * (hh * 3600 + mm * 60 + ss);
        break;
      }
    }
    if (!ok) return cannot(hold, k.text);
  }
  // Done after the loop because the marker may stand before the hour. 12 PM stays 12 and 12 AM
  // becomes 0.
  if (pm_set && hour < 12) hour += 12;
  if (am_set && hour == 12) hour = 0;
  if (yday >= 0) {
    // Walks the months until the day fits: day 60 leaves 29 after January, which is February 29 in
    // a leap year and March 1 otherwise.
    int m = 1, d = yday;
    while (m <= 12) {
      int len = 31;
      if (m == 2) len = DaysIn(year, 2, 29) ? 29 : 28;
      else if (m == 4 || m == 6 || m == 9 || m == 11) len = 30;
      if (d <= len) break;
      d -= len;
      ++m;
    }
    // Day 366 of an ordinary year runs past December and fails here, as does a month or day that
    // disagrees with the day of the year.
    if (m > 12 || (month >= 0 && month != m) || (day >= 0 && day != d)) return range("day-of-year");
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Catches dates such as April 31, day 0, and February 29 outside a leap year.
  if (!DaysIn(year, month, day)) return range("day");
  // Still wall-clock time counted as if it were UTC; the branches below subtract the zone's offset
  // where one applies.
  int64_t civil = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  GoTime t;
  t.nsec = nsec;
  // "UTC" or "Z" gives the UTC zone, but a bare "+0000" carries no name and is handled as an
  // offset below.
  if (zone_set && zone_name == "UTC" && zone_offset == 0) {
    t.sec = civil;
    t.zone = Zone::kUtc;
    return t;
  }
  if (zone_set) {
    t.sec = civil - zone_offset;
    // An offset the local zone has at that instant means the local zone.
    if (LocalZone(t.sec).first == zone_offset) {
      t.zone = Zone::kLocal;
    } else {
      t.zone = Zone::kFixed;
      t.fixed_offset = zone_offset;
    }
    return t;
  }
  if (!zone_name.empty()) {
    // A named zone: the local zone when it has that name there, else the
    // name with offset 0, as Go fabricates it.
    int64_t guess = civil - LocalZone(civil).first;
    // LocalZone wants a true instant, but just the wall-clock time is known, so a first offset
    // gives a guess and the lookup is repeated there.
    auto local = LocalZone(guess);
    if (local.second == zone_name) {
      t.sec = civil - local.first;
      t.zone = Zone::kLocal;
    } else {
      t.sec = civil;
      t.zone = Zone::kFixed;
      t.fixed_name = zone_name;
    }
    return t;
  }
  int64_t guess = civil - LocalZone(civil).first;
  // The same two steps for a value without a zone. The second lookup matters near a clock change,
  // where the first may use the offset from the other side. At a constant offset of 7200, civil
  // 10000 gives 2800 both times.
  t.sec = civil - LocalZone(guess).first;
  t.zone = Zone::kLocal;
  return t;
}

Result<int64_t> ParseGoDuration(std::string_view s) {
  auto invalid = [&] { return Fail(fmt::format("time: invalid duration {}", GoQuote(s))); };
  std::string_view in = s;
  bool neg = false;
  if (!in.empty() && (in[0] == '-' || in[0] == '+')) {
    neg = in[0] == '-';
    in.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one value accepted without a unit.
  if (in == "0") return 0;
  if (in.empty()) return invalid();
  double total = 0;
  // Each round takes a number and its unit and adds them up: "1h30m" is 3600e9 + 1800e9 = 5.4e12
  // nanoseconds.
  while (!in.empty()) {
    size_t i = 0;
    while (i < in.size() && ((in[i] >= '0' && in[i] <= '9') || in[i] == '.')) ++i;
    std::string_view number = in.substr(0, i);
    // Rejects a missing number, a lone dot and forms such as "1.2.3" before std::stod could throw
    // or stop halfway.
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return invalid();
    in.remove_prefix(i);
    // The unit runs up to the next digit or dot, so an unknown unit is quoted whole in the error.
    size_t u = 0;
    while (u < in.size() && in[u] != '.' && (in[u] < '0' || in[u] > '9')) ++u;
    std::string_view unit = in.substr(0, u);
    in.remove_prefix(u);
    double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return Fail(fmt::format("time: missing unit in duration {}", GoQuote(s)));
    else return Fail(fmt::format("time: unknown unit {} in duration {}", GoQuote(unit), GoQuote(s)));
    total += std::stod(std::string(number)) * scale;
  }
  if (total > 9.223372036854775807e18) return invalid();
  auto ns = static_cast<int64_t>(total);
  // The sign applies to the whole sum, so "-1h30m" is minus ninety minutes.
  return neg ? -ns : ns;
}

std::string GoDurationString(int64_t ns) { return FormatGoDuration(std::chrono::nanoseconds(ns)); }

}  // namespace halcyra::helm::tmpl
