// The records every metric source shares: what a caller asks for, what a
// source answers, the metric types with their units, the time-range grammar
// and the default step of a range query.
//
// Plain values and pure functions; thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"

namespace halcyra::metrics {

// Where a source was found. Every key is always written; a not-found answer
// is {type, found false} with the rest empty or 0.
struct ProviderInfo {
  std::string type;
  bool found = false;
  std::string namespace_;
  std::string service;
  std::string url;  // for display only
  std::string version;
  int32_t port = 0;

  static ProviderInfo NotFound(std::string type) {
    ProviderInfo info;
    info.type = std::move(type);
    return info;
  }
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
  void ToJson(JsonWriter& w) const;
};

// One series of one pod (or one of its containers) or of one node.
struct MetricQuery {
  std::string pod_name;
  std::string namespace_;
  std::string container_name;  // empty: the whole pod
  std::string node_name;       // a node instead of a pod
  std::string metric_type;
  std::string time_range;
  std::string step;  // empty: the default step of the range
};

// One series: a time label per point, oldest first, and the values in the
// same order. The lists are written as [] when empty, never null.
struct MetricResponse {
  std::vector<std::string> labels;
  std::vector<double> values;
  std::string unit;  // omitted when empty

  void ToJson(JsonWriter& w) const;
};

// One series per pod of a set of pods of one namespace.
struct WorkloadMetricQuery {
  std::vector<std::string> pod_names;
  std::string namespace_;
  std::string metric_type;
  std::string time_range;
  std::string step;
};

struct WorkloadMetricResponse {
  std::map<std::string, MetricResponse> pods;  // {} when empty

  void ToJson(JsonWriter& w) const;
};

// "millicores" for "cpu", "bytes" for "memory", "KB/s" (1024 bytes a
// second) for the four byte rates, "" for any other type.
std::string GetMetricUnit(std::string_view metric_type);

// The time-range grammar: "5m", "15m", "1h", "6h", "24h", or a count (the
// leading integer of the text before the last character, read like a
// formatted scan of one integer) with the unit d, h or m. Anything
// unreadable, a count of 0 or less, or another unit means 15 minutes.
// Counts too large for the duration type give its largest value.
std::chrono::nanoseconds ParseTimeRange(std::string_view text);

// The default step of a range: its seconds / 50 (cut to an integer) below
// 15 gives "15s", below 30 "30s", below 60 "1m", below 300 "5m", else "15m".
std::string CalculateStep(std::chrono::nanoseconds range);

// The refresh interval of a metric stream: the larger of the range's
// default step and the requested seconds (2 when below 1), held within
// 2 s and 30 s.
std::chrono::nanoseconds StreamInterval(std::string_view time_range, int64_t requested_seconds);

}  // namespace halcyra::metrics
