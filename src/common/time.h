// Time: a point in time with nanosecond precision and a fixed zone offset,
// able to hold the zero time of year 1 (0001-01-01T00:00:00Z) that stands for
// "never set". A plain value type; thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  Time() = default;

  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromUnixMillis(int64_t millis) {
    int64_t s = millis / 1000, ms = millis % 1000;
    if (ms < 0) { ms += 1000; --s; }
    return FromUnix(s, static_cast<int32_t>(ms * 1000000));
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The current time in UTC / in the machine's local zone.
  static Time NowUTC();
  static Time NowLocal();

  bool IsZero() const { return unix_seconds_ == kZeroUnix && nanos_ == 0; }
  int64_t Unix() const { return unix_seconds_; }
  int64_t UnixMillis() const { return unix_seconds_ * 1000 + nanos_ / 1000000; }
  int64_t UnixNanos() const { return unix_seconds_ * 1000000000 + nanos_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC / at another offset / in the local zone.
  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  Time Local() const;
  Time Add(std::chrono::nanoseconds d) const;
  // Calendar arithmetic on the date part, as Go's AddDate does.
  Time AddDate(int years, int months, int days) const;
  std::chrono::system_clock::time_point ToSystem() const;

  // RFC 3339 with trailing zeros of the fraction trimmed ("Z" for UTC), the
  // form times take in JSON.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds.
  std::string FormatRFC3339() const;
  // The store's text form: "2006-01-02 15:04:05.999999999-07:00" (fraction
  // only when non-zero, trailing zeros dropped).
  std::string FormatStore() const;

  // Parses RFC 3339 (with or without fraction, "Z" or an offset).
  static std::optional<Time> ParseRFC3339(std::string_view s);
  // Parses every form the store accepts: FormatStore's; the same with "T";
  // either without offset (UTC); without fraction; without seconds; the date
  // alone; "2006-01-02 15:04:05.999999999 -0700 MST". A trailing "Z" is
  // ignored.
  static std::optional<Time> ParseStore(std::string_view s);

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds_ <=> b.unix_seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  // Calendar fields at the time's own offset.
  Civil ToCivil() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_seconds_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Go's Duration.String ("1.234ms", "12.5µs", "1m2.5s").
std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace halcyra
