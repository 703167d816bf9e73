/*
 * Writes the shared metric records as JSON and turns time-range text into durations, query steps
 * and refresh intervals. A range passes through ParseTimeRange, then CalculateStep, and
 * StreamInterval combines both with the caller's wish. Unreadable ranges fall back to a default
 * instead of failing, so these functions have no error path.
 */
#include "metrics/types.h"

#include <limits>

namespace halcyra::metrics {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

void ProviderInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("type", type);
  w.Field("found", found);
  w.Field("namespace", namespace_);
  w.Field("service", service);
  w.Field("url", url);
  w.Field("version", version);
  w.Field("port", static_cast<int64_t>(port));
  w.EndObject();
}

void MetricResponse::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("labels");
  w.BeginArray();
  for (const auto& l : labels) w.String(l);
  w.EndArray();
  w.Key("values");
  w.BeginArray();
  for (double v : values) w.Double(v);
  w.EndArray();
  if (!unit.empty()) w.Field("unit", unit);
  w.EndObject();
}

void WorkloadMetricResponse::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("pods");
  w.BeginObject();
  for (const auto& [pod, series] : pods) {
    w.Key(pod);
    series.ToJson(w);
  }
  w.EndObject();
  w.EndObject();
}

std::string GetMetricUnit(std::string_view metric_type) {
  if (metric_type == "cpu") return "millicores";
  if (metric_type == "memory") return "bytes";
  if (metric_type == "disk_read" || metric_type == "disk_write" || metric_type == "network_rx" ||
      metric_type == "network_tx") {
    return "KB/s";
  }
  return "";
}

namespace {

constexpr nanoseconds kDefaultRange = minutes(15);

// The one integer a formatted scan reads at the start of `text`: blanks
// skipped, an optional sign, digits; what follows is ignored.
bool ScanLeadingInt(std::string_view text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. A value of 922337203685477580
    // still accepts the digit 7, which gives exactly the int64 maximum, but not 8. Because value
    // never exceeds that maximum, negating it below cannot overflow.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return false;  // out of range: no integer
    value = value * 10 + d;
  }
  if (i == digits) return false;
  out = negative ? -value : value;
  return true;
}

}  // namespace

nanoseconds ParseTimeRange(std::string_view text) {
  if (text == "5m") return minutes(5);
  if (text == "15m") return minutes(15);
  if (text == "1h") return hours(1);
  if (text == "6h") return hours(6);
  if (text == "24h") return hours(24);
  if (text.size() < 2) return kDefaultRange;
  int64_t count = 0;
  // The last character is held back as the unit. "90m" reads 90 and gives 5400 s, while "1.5h"
  // stops at the dot and gives one hour.
  if (!ScanLeadingInt(text.substr(0, text.size() - 1), count) || count <= 0) return kDefaultRange;
  int64_t unit_seconds = 0;
  switch (text.back()) {
    case 'd': unit_seconds = 24 * 3600; break;
    case 'h': unit_seconds = 3600; break;
    case 'm': unit_seconds = 60; break;
    default: return kDefaultRange;
  }
  constexpr int64_t kMaxSeconds = nanoseconds::max().count() / 1000000000;
  // Dividing the limit avoids overflow in the product below. The limit is 9223372036 s, so 106751
  // days still fit and "106752d" gives the largest duration.
  if (count > kMaxSeconds / unit_seconds) return nanoseconds::max();
  return seconds(count * unit_seconds);
}

// The result aims at about 50 points per range. "15m" is 900 s, 900 / 50 is 18, hence "30s"; "1h"
// gives 72 and so "5m".
std::string CalculateStep(nanoseconds range) {
  int64_t s = std::chrono::duration_cast<seconds>(range).count() / 50;
  if (s < 15) return "15s";
  if (s < 30) return "30s";
  if (s < 60) return "1m";
  if (s < 300) return "5m";
  return "15m";
}

nanoseconds StreamInterval(std::string_view time_range, int64_t requested_seconds) {
  std::string step = CalculateStep(ParseTimeRange(time_range));
  nanoseconds step_duration = step == "15s"   ? seconds(15)
                              : step == "30s" ? seconds(30)
                              : step == "1m"  ? minutes(1)
                              : step == "5m"  ? minutes(5)
                                              : minutes(15);
  constexpr int64_t kMax = 30;
  // The cap of 2^32 s keeps the conversion to nanoseconds within 64 bits, and the 30 s limit below
  // makes larger requests equivalent anyway.
  nanoseconds requested = seconds(requested_seconds < 1 ? 2 : std::min(requested_seconds, int64_t{1} << 32));
  // For "5m" the step is 15 s, so a request of 5 gives 15 s and one of 20 gives 20 s. For "1h" the
  // step of 5 minutes is cut to 30 s.
  nanoseconds interval = std::max(step_duration, requested);
  if (interval < seconds(2)) return seconds(2);
  if (interval > seconds(kMax)) return seconds(kMax);
  return interval;
}

}  // namespace halcyra::metrics
