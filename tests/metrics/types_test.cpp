// The shared records of the metric sources: time ranges, default steps,
// stream intervals, units and the JSON forms (omitted keys, [] for empty
// series).
#include "metrics/types.h"

#include <gtest/gtest.h>

namespace halcyra::metrics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeRange, GrammarAndDefaultStep) {
  struct Case {
    const char* text;
    nanoseconds range;
    const char* step;
  };
  // The step grows with the range, and odd lengths show where it changes: 12m still takes 15s but
  // 15m takes 30s, 25m already takes 1m, and 3h takes 5m where 6h takes 15m. A number too large
  // for the integer is unreadable, like "x".
  const Case cases[] = {
      {"5m", minutes(5), "15s"},      {"15m", minutes(15), "30s"},   {"30m", minutes(30), "1m"},
      {"1h", hours(1), "5m"},         {"2h", hours(2), "5m"},        {"6h", hours(6), "15m"},
      {"24h", hours(24), "15m"},      {"7d", hours(24 * 7), "15m"},  {"2d", hours(48), "15m"},
      {"90m", minutes(90), "5m"},     {"12m", minutes(12), "15s"},   {"25m", minutes(25), "1m"},
      // A formatted scan reads the leading integer only.
      {"1.5h", hours(1), "5m"},       {" 3h", hours(3), "5m"},       {"+2h", hours(2), "5m"},
      // Anything unreadable is 15 minutes.
      {"", minutes(15), "30s"},       {"x", minutes(15), "30s"},     {"abc", minutes(15), "30s"},
      {"1w", minutes(15), "30s"},     {"0h", minutes(15), "30s"},    {"-3h", minutes(15), "30s"},
      {"-5m", minutes(15), "30s"},    {"90s", minutes(15), "30s"},   {"h", minutes(15), "30s"},
      {"99999999999999999999d", minutes(15), "30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimeRange(c.text), c.range);
    EXPECT_EQ(CalculateStep(ParseTimeRange(c.text)), c.step);
  }
  // A count that fits the integer but not the duration saturates.
  EXPECT_EQ(ParseTimeRange("9999999999999d"), nanoseconds::max());
}

TEST(TimeRange, StreamIntervalIsTheLargerOfStepAndRequestClamped) {
  struct Case {
    const char* range;
    int64_t requested;
    seconds interval;
  };
  // "5m" has a step of 15 s, so a request for 20 wins and one for -3 loses. "1h" has a step of 300
  // s, which is cut to 30, the upper limit that also holds for a huge request.
  const Case cases[] = {
      {"5m", 0, seconds(15)},  {"15m", 0, seconds(30)}, {"5m", 20, seconds(20)}, {"1h", 0, seconds(30)},
      {"", 0, seconds(30)},    {"5m", -3, seconds(15)}, {"6h", 1, seconds(30)},  {"1h", 5, seconds(30)},
      {"5m", 1000000000000, seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.range << " " << c.requested);
    EXPECT_EQ(StreamInterval(c.range, c.requested), c.interval);
  }
}

TEST(MetricRecords, UnitsAndJsonForms) {
  EXPECT_EQ(GetMetricUnit("cpu"), "millicores");
  EXPECT_EQ(GetMetricUnit("memory"), "bytes");
  for (const char* rate : {"disk_read", "disk_write", "network_rx", "network_tx"}) EXPECT_EQ(GetMetricUnit(rate), "KB/s");
  EXPECT_EQ(GetMetricUnit("gpu"), "");

  // Generic, so one helper writes each record that has a ToJson.
  auto json = [](const auto& record) {
    JsonWriter w(JsonMode::kHttp);
    record.ToJson(w);
    return w.Take();
  };
  // Labels and values are written as [] even when empty, so a reader can loop over them unchecked;
  // an empty unit is left out.
  EXPECT_EQ(json(MetricResponse{}), R"({"labels":[],"values":[]})");
  EXPECT_EQ(json(MetricResponse{{"10:00:00"}, {0.25}, "bytes"}), R"({"labels":["10:00:00"],"values":[0.25],"unit":"bytes"})");
  EXPECT_EQ(json(WorkloadMetricResponse{}), R"({"pods":{}})");
  // This record keeps all its keys when nothing was found, unlike the unit above.
  EXPECT_EQ(json(ProviderInfo::NotFound("prometheus")),
            R"({"type":"prometheus","found":false,"namespace":"","service":"","url":"","version":"","port":0})");
}

}  // namespace
}  // namespace halcyra::metrics
