// Range queries against Debian's real Prometheus, filled with series of
// known rates and reached through the fake API server's port-forward: each
// metric type's value, node series, per-pod series where "web.1" must not
// match its look-alike "webx1", each range's step, local labels under a
// zone with a half-hour offset, and curl of the same expression on the
// same Prometheus giving the same points. Then the same through the real
// binary: POST /api/v1/metrics/pods/... and the channel's "metrics" stream.
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "kube/apimachinery/paths.h"
#include "metrics/prometheus.h"
#include "metrics/promql.h"
#include "metrics_fixture.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/prometheus_peer.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;
using namespace std::chrono_literals;
using halcyra::testing::PrometheusPeer;

// The zone of the process for one scope.
class ScopedTimeZone {
 public:
  // TZ is process-wide state, so the constructor saves the old value, sets the new one and calls
  // tzset, which makes the C library read TZ again.
  explicit ScopedTimeZone(const char* tz) {
    // getenv points into the environment, which the setenv below may change, so the value is
    // copied into a string first.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ is not the same as an empty one, so a zone that was absent is removed again
    // instead of being set to "".
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set as the scope began.
  std::optional<std::string> old_;
};

// One Prometheus serves the whole suite, since filling it is slow work to repeat; each test gets
// its own fake cluster, clock and provider.
class PrometheusRealTest : public ::testing::Test {
 protected:
  // Without an installed Prometheus both pointers stay null, and SetUp turns that into a skip. A
  // failed start is kept as text so that each test reports it.
  static void SetUpTestSuite() {
    if (!PrometheusPeer::Available()) return;
    peer_ = new PrometheusPeer();
    start_error_ = new std::string(peer_->Start());
  }
  // Deleting null is harmless, so this also runs after a suite that was skipped.
  static void TearDownTestSuite() {
    delete peer_;
    delete start_error_;
    peer_ = nullptr;
    start_error_ = nullptr;
  }
  void SetUp() override {
    // Must come before start_error_ is read, which is null as well when there is no peer.
    if (!peer_) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh)";
    ASSERT_EQ(*start_error_, "");
    AddPrometheus(cluster.server, peer_->port());
    // Now is the peer's end time, so a range counted back from now ends where the tests compute
    // their own windows to end.
    clock = std::make_unique<FakeClock>(Time::FromUnix(peer_->end_time()));
    PrometheusProvider::Options options;
    options.clock = clock.get();
    options.pause_after_create = 0ms;
    options.background_tasks = false;
    provider = PrometheusProvider::NewPrometheusProvider(cluster.access, NewCache(), options);
  }

  Result<MetricResponse> Series(MetricQuery q) { return provider->QueryMetrics(Context::Background(), "fake", q); }

  // The same query straight to Prometheus with curl.
  std::vector<ParsedSeries> Curl(const std::string& expression, const std::string& start, const std::string& end,
                                 const std::string& step, bool first_only) {
    ProcessOptions opts;
    // The expression holds braces, quotes and spaces. --data-urlencode encodes it, and -G moves
    // the encoded pairs into the query string of a GET.
    opts.argv = {"/usr/bin/curl", "-s", "-G", peer_->url() + "/api/v1/query_range", "--data-urlencode",
                 "query=" + expression, "--data-urlencode", "start=" + start, "--data-urlencode", "end=" + end,
                 "--data-urlencode", "step=" + step};
    auto r = RunProcess(Context::WithTimeout(Context::Background(), 30s), opts);
    EXPECT_TRUE(r && r->Success());
    // EXPECT_TRUE does not stop the function, so a failed run returns no series here and the
    // caller's size check fails too.
    if (!r) return {};
    // The reply goes through ParseRangeResponse, which writes labels in the process's zone, so
    // they can be compared with the provider's as text. first_only keeps just the first series.
    auto parsed = ParseRangeResponse(r->stdout_data, "", first_only);
    EXPECT_TRUE(parsed) << r->stdout_data;
    return parsed ? *parsed : std::vector<ParsedSeries>{};
  }

  static inline PrometheusPeer* peer_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  k8s::testutil::FakeCluster cluster;
  // The provider's options hold this clock as a raw pointer. Members are destroyed in reverse
  // order, so the clock must stay declared before the provider.
  std::unique_ptr<FakeClock> clock;
  std::shared_ptr<PrometheusProvider> provider;
};

// ASSERT_EQ returns from this helper alone, and the calling test goes on. It keeps the loop from
// running over a wrong number of values.
void ExpectAll(const MetricResponse& r, double value, size_t points) {
  EXPECT_EQ(r.labels.size(), points);
  ASSERT_EQ(r.values.size(), points);
  // The tolerance is relative: for 500 it is 0.0000005, and for an expected 0 the match would have
  // to be exact.
  for (double v : r.values) EXPECT_NEAR(v, value, std::abs(value) * 1e-9);
}

TEST_F(PrometheusRealTest, EveryMetricTypeOfPodsAndNodes) {
  struct Case {
    const char* node;
    const char* container;
    const char* type;
    double value;
    const char* unit;
  };
  // CPU is in thousandths of a core, so 500 is half a core, and the node's 1500 is 500 + 250 + 750
  // over its three pods. 268435456 bytes is 256 MiB, and 10 KB/s is a rate of 10240 bytes divided
  // by 1024.
  const Case cases[] = {
      {"", "", "cpu", 500, "millicores"},  // the "POD" container left out
      {"", "app", "cpu", 500, "millicores"},
      {"", "", "memory", 268435456, "bytes"},
      {"", "app", "memory", 268435456, "bytes"},
      {"", "", "disk_read", 10, "KB/s"},
      {"", "", "disk_write", 10, "KB/s"},
      {"", "", "network_rx", 10, "KB/s"},
      {"", "", "network_tx", 10, "KB/s"},
      {"node-a", "", "cpu", 1500, "millicores"},  // web-1, web.1 and webx1
      {"node-a", "", "memory", 268435456, "bytes"},
      {"node-a", "", "network_rx", 10, "KB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.node << " " << c.container << " " << c.type);
    // The pod and namespace are filled in for node cases too; a set node takes precedence over
    // them.
    auto r = Series(MetricQuery{"web-1", "shop", c.container, c.node, c.type, "1h", ""});
    ASSERT_TRUE(r) << r.error().message();
    ExpectAll(*r, c.value, 13);  // an hour at 5 minutes, both ends included
    EXPECT_EQ(r->unit, c.unit);
  }
  // buildPromQL turns an unknown type into an "up" selector for the pod, and the unit of such a
  // type is empty.
  auto up = Series(MetricQuery{"web-1", "shop", "", "", "gpu", "1h", ""});
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->labels.empty() && up->values.empty());  // no "up" series: empty, no error
  EXPECT_EQ(up->unit, "");
}

TEST_F(PrometheusRealTest, PerPodSeriesQuoteTheirNames) {
  auto only = provider->QueryWorkloadMetrics(Context::Background(), "fake",
                                             WorkloadMetricQuery{{"web.1"}, "shop", "cpu", "1h", ""});
  ASSERT_TRUE(only) << only.error().message();
  ASSERT_EQ(only->pods.size(), 1u);  // "." matched no other character
  ExpectAll(only->pods.at("web.1"), 250, 13);
  // The three pods run at different rates, 250, 750 and 500, so series that were mixed up or added
  // together would show in the values.
  auto three = provider->QueryWorkloadMetrics(Context::Background(), "fake",
                                              WorkloadMetricQuery{{"web.1", "webx1", "web-1"}, "shop", "cpu", "1h", ""});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->pods.size(), 3u);
  ExpectAll(three->pods.at("webx1"), 750, 13);
  ExpectAll(three->pods.at("web-1"), 500, 13);
  // One bad name refuses the whole query, even beside a good one. Unquoted, ".*" would match each
  // pod of the namespace.
  auto bad = provider->QueryWorkloadMetrics(Context::Background(), "fake",
                                            WorkloadMetricQuery{{"web.1", ".*"}, "shop", "cpu", "1h", ""});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid pod name \".*\""), std::string::npos);
  // Earlier queries in this test may already have used this path, so the count is compared with
  // itself and not with zero.
  uint64_t before = cluster.server.RequestsTo("/api/v1/namespaces/monitoring/pods/");
  // Pasted in unchecked, this name would close its string and give
  // pod="web-1",namespace!="",namespace="shop", a matcher the caller added.
  auto injected = Series(MetricQuery{R"(web-1",namespace!=")", "shop", "", "", "cpu", "1h", ""});
  ASSERT_FALSE(injected);
  EXPECT_EQ(cluster.server.RequestsTo("/api/v1/namespaces/monitoring/pods/"), before);  // no request
}

TEST_F(PrometheusRealTest, StepsLabelsAndCurlAgree) {
  struct Case {
    const char* range;
    int64_t seconds;
    int64_t step;
  };
  // The number of points is seconds / step + 1, as both ends count: 21, 31, 13, 25 and 97.
  const Case cases[] = {{"5m", 300, 15}, {"15m", 900, 30}, {"1h", 3600, 300}, {"6h", 21600, 900}, {"24h", 86400, 900}};
  // POSIX zones give what must be added to local time to reach UTC, so the minus sign means east.
  // The half hour shows up any code that works in whole hours.
  ScopedTimeZone tz("XST-5:30");  // 5 h 30 min east of UTC
  int64_t end = peer_->end_time();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    MetricQuery q{"web-1", "shop", "", "", "memory", c.range, ""};
    auto r = Series(q);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->labels.size(), size_t(c.seconds / c.step + 1));
    int64_t first = end - c.seconds;
    // 19800 is 5.5 hours in seconds, and the remainder is the time since local midnight. A start
    // of 1700000000, 22:13:20 UTC, gives 13400, which is 03:43:20.
    auto local = (first + 19800) % 86400;
    EXPECT_EQ(r->labels.front(), fmt::format("{:02}:{:02}:{:02}", local / 3600, local / 60 % 60, local % 60));
    // Prometheus counts its steps from the start, so curl must be given the very same start, end
    // and step for the points to coincide.
    auto curl = Curl(PrometheusProvider::buildPromQL(q), std::to_string(first), std::to_string(end),
                     CalculateStep(ParseTimeRange(c.range)), true);
    ASSERT_EQ(curl.size(), 1u);
    EXPECT_EQ(curl[0].series.labels, r->labels);
    // No tolerance here: the same query on the same data has to give equal numbers.
    EXPECT_EQ(curl[0].series.values, r->values);
  }
  // Per-pod series send RFC 3339 times with the local offset; the points
  // are those of the same window in Unix seconds.
  auto pods = provider->QueryWorkloadMetrics(Context::Background(), "fake",
                                             WorkloadMetricQuery{{"web-1", "web.1"}, "shop", "cpu", "6h", ""});
  ASSERT_TRUE(pods);
  // Each pod has its own series, so first_only is off. 21600 seconds is the 6h range, with its
  // default step of 15m.
  auto curl = Curl(PrometheusProvider::buildWorkloadPromQL("shop", PodPattern({"web-1", "web.1"}), "cpu"),
                   std::to_string(end - 21600), std::to_string(end), "15m", false);
  ASSERT_EQ(curl.size(), 2u);
  // Series are paired by their "pod" label, so the order in the reply does not matter.
  for (const auto& s : curl) {
    EXPECT_EQ(pods->pods.at(s.metric.at("pod")).labels, s.series.labels);
    EXPECT_EQ(pods->pods.at(s.metric.at("pod")).values, s.series.values);
  }
}

TEST_F(PrometheusRealTest, ThroughTheBinaryOverHttpAndTheChannel) {
  halcyra::testing::Backend::Options options;
  options.home = cluster.home.path();
  halcyra::testing::Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  auto http = backend.Client();
  auto reply = http.Request("POST", "/api/v1/metrics/pods/shop/web-1?cluster=fake", {{"Content-Type", "application/json"}},
                            R"({"metricType":"cpu","timeRange":"1h","containerName":"app"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(body.at("unit"), "millicores");
  // The binary is another process and does not use the fixture's FakeClock, so its window can end
  // later than the filled series; hence at least 12 points instead of exactly 13.
  ASSERT_GE(body.at("values").as_array().size(), 12u);
  for (const auto& v : body.at("values").as_array()) EXPECT_NEAR(v.to_number<double>(), 500, 1e-6);

  halcyra::testing::TestClient channel(backend.port());
  // 101 is the HTTP status for switching protocols, the accepted WebSocket upgrade.
  ASSERT_EQ(channel.Connect(), 101);
  ASSERT_TRUE(channel.Write(R"({"type":"metrics","payload":{"action":"start","cluster":"fake","namespace":"shop",
      "pod":"web-1","metricType":"memory","timeRange":"15m"}})"));
  // The same message type with podNames in place of pod starts a per-pod stream, which answers as
  // "workload_metrics".
  ASSERT_TRUE(channel.Write(R"({"type":"metrics","payload":{"action":"start","cluster":"fake","namespace":"shop",
      "podNames":["web.1"],"metricType":"disk_read","timeRange":"15m"}})"));
  bool series = false, workload = false;
  // Both streams push on their own, so replies may come in either order or repeat. The loop ends
  // once each has been seen, and a failed read ends the test.
  while (!series || !workload) {
    auto m = channel.ReadNonHeartbeat(20s);
    ASSERT_TRUE(m) << m.error().message();
    auto msg = boost::json::parse(*m).as_object();
    auto payload = msg.at("payload").as_object();
    ASSERT_FALSE(payload.contains("error")) << *m;
    if (msg.at("type") == "metrics") {
      // The topic of a single series names the pod; the workload topic below names the namespace
      // and metric but no pods.
      EXPECT_EQ(payload.at("topic"), "metrics:fake:shop:web-1:memory:15m");
      for (const auto& v : payload.at("data").at("values").as_array()) EXPECT_EQ(v.to_number<double>(), 268435456);
      series = true;
    } else if (msg.at("type") == "workload_metrics") {
      EXPECT_EQ(payload.at("topic"), "workload_metrics:fake:shop:disk_read:15m");
      // web.1 has no disk series, and webx1 must not appear in its place.
      EXPECT_EQ(payload.at("data").at("pods").as_object().size(), 0u) << *m;
      workload = true;
    }
  }
}

}  // namespace
}  // namespace halcyra::metrics
