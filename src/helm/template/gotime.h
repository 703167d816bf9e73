// Go's time.Time as Sprig's date functions use it: an instant with its
// nanoseconds and the zone it is shown in (UTC, the machine's local zone or
// a fixed offset), Go's layout-based Format and Parse ("2006-01-02T15:04:05
// Z07:00"), Time.String, and Go's durations (ParseDuration, Duration.String).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halcyra::helm::tmpl {

struct GoTime {
  enum class Zone : uint8_t { kUtc, kLocal, kFixed };
  int64_t sec = -62135596800;  // Unix seconds; the default is Go's zero time
  int32_t nsec = 0;
  Zone zone = Zone::kUtc;
  int32_t fixed_offset = 0;     // kFixed: seconds east of UTC
  std::string fixed_name;       // kFixed: its abbreviation, may be empty
  std::optional<int64_t> mono;  // time.Now's monotonic reading, in ns

  static GoTime Now();
  static GoTime Unix(int64_t sec) {
    GoTime t;
    t.sec = sec;
    t.zone = Zone::kLocal;
    return t;
  }
  GoTime In(Zone z) const {
    GoTime t = *this;
    t.zone = z;
    t.mono.reset();
    return t;
  }
  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST", and " m=+S.NNNNNNNNN" for Now.
  std::string String() const;
  // time.ParseInLocation(layout, value, time.Local), with Go's error texts.
  static Result<GoTime> ParseLocal(std::string_view layout, std::string_view value);
  GoTime Add(int64_t ns) const;
};

// time.ParseDuration, in nanoseconds; "time: invalid duration \"x\"".
Result<int64_t> ParseGoDuration(std::string_view s);
// time.Duration.String ("1h2m3.5s", "0s", "1.5µs").
std::string GoDurationString(int64_t ns);

}  // namespace halcyra::helm::tmpl
