// The metrics service: provider choice over a fake cluster (Prometheus
// only, the metrics API only, neither, an unknown name, an unreachable
// cluster), all detections at once, and the invalidation hook's window.
#include "metrics/service.h"

#include <gtest/gtest.h>

#include "cache/invalidation.h"
#include "metrics_fixture.h"
#include "support/mini_http_server.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;

// A Prometheus that answers every range query with two samples.
struct CannedPrometheus {
  // Ready checks get the ready text; any other path gets the same two samples, whatever the
  // expression or range, so these tests cover the choice of provider and not the queries.
  halcyra::testing::MiniHttpServer server{[](const halcyra::testing::MiniRequest& req, halcyra::testing::MiniResponse& resp) {
    if (req.path == "/-/ready") {
      resp.Reply(200, "Prometheus Server is Ready.\n", "text/plain");
      return;
    }
    resp.Reply(200, R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"pod":"web-1"},
      "values":[[1700000000,"1"],[1700000060,"2"]]}]}})");
  }};
};

class MetricsServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> NewServiceFor(k8s::testutil::FakeCluster& c) {
    // Each service gets a cache of its own, so a detection made for one cannot answer for another.
    // With no bus passed, nothing invalidates it from outside.
    return Service::NewService(c.access, NewCache(), nullptr);
  }
  static MetricQuery PodQuery() { return MetricQuery{"web-1", "shop", "", "", "cpu", "1h", ""}; }
  // Removes both kinds of the metrics API from the fake server, so that a query for them fails as
  // on a cluster without it.
  static void DropMetricsApi(fake::FakeApiServer& server) {
    server.store().Unregister("metrics.k8s.io", "pods");
    server.store().Unregister("metrics.k8s.io", "nodes");
  }
};

// Each block builds its own cluster and service, and the blocks differ only in which metric
// sources that cluster offers.
TEST_F(MetricsServiceTest, ProviderChoice) {
  CannedPrometheus prom;
  {
    SCOPED_TRACE("prometheus only");
    k8s::testutil::FakeCluster c;
    AddPrometheus(c.server, prom.server.port());
    DropMetricsApi(c.server);
    auto s = NewServiceFor(c);
    auto r = s->QueryMetrics(Context::Background(), "fake", "", PodQuery());
    ASSERT_TRUE(r) << r.error().message();
    // The values 1 and 2 are the canned samples, which shows that the empty provider name led to
    // Prometheus.
    EXPECT_EQ(r->values, (std::vector<double>{1, 2}));
    auto named = s->QueryMetrics(Context::Background(), "fake", "metrics-server", PodQuery());
    ASSERT_FALSE(named);  // named explicitly, it is asked all the same
    EXPECT_TRUE(named.error().message().starts_with("failed to get pod metrics: ")) << named.error().message();
  }
  {
    SCOPED_TRACE("metrics API only");
    k8s::testutil::FakeCluster c;
    // Usage is a Kubernetes quantity: "7m" is 7 thousandths of a core, so the query gives 7
    // millicores as its one value.
    Put(c.server, json::object{{"apiVersion", "metrics.k8s.io/v1beta1"},
                               {"kind", "PodMetrics"},
                               {"metadata", {{"name", "web-1"}, {"namespace", "shop"}}},
                               {"containers", json::array{json::object{{"name", "app"}, {"usage", {{"cpu", "7m"}}}}}}});
    auto s = NewServiceFor(c);
    auto r = s->QueryMetrics(Context::Background(), "fake", "", PodQuery());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->values, std::vector<double>{7});
    // A named provider is not replaced by another that would work: the metrics API could answer
    // here, yet the query fails.
    auto prometheus = s->QueryMetrics(Context::Background(), "fake", "prometheus", PodQuery());
    ASSERT_FALSE(prometheus);
    EXPECT_EQ(prometheus.error().message(), "prometheus not found in cluster");
  }
  {
    SCOPED_TRACE("neither, and an unknown name");
    k8s::testutil::FakeCluster c;
    DropMetricsApi(c.server);
    auto s = NewServiceFor(c);
    auto r = s->QueryMetrics(Context::Background(), "fake", "", PodQuery());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no metrics provider found in cluster");
    // An unknown name gives the same error from querying, detecting and installing.
    EXPECT_EQ(s->QueryMetrics(Context::Background(), "fake", "nope", PodQuery()).error().message(),
              "provider nope not registered");
    EXPECT_EQ(s->DetectProvider("fake", "nope").error().message(), "provider nope not registered");
    EXPECT_EQ(s->InstallProvider("fake", "nope", "").error().message(), "provider nope not registered");
    EXPECT_EQ(s->GetWorkingProvider("fake").error().message(), "no working metrics provider found");
    auto names = s->GetAvailableProviders();
    // The order of the names is not part of the contract, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"metrics-server", "mimir", "prometheus"}));
  }
}

TEST_F(MetricsServiceTest, UnreachableClusterIsFoundByNoneUntilItAnswers) {
  CannedPrometheus prom;
  k8s::testutil::FakeCluster c;
  AddPrometheus(c.server, prom.server.port());
  auto s = NewServiceFor(c);
  // The cluster stays configured but refuses connections, so detection fails on the transport and
  // not because something was looked for and not found.
  ASSERT_TRUE(c.server.SetRefuseConnections(true));
  auto none = s->DetectAllProviders("fake");
  ASSERT_EQ(none.size(), 3u);
  // An unreachable cluster counts as not found for each provider, with a complete record under its
  // name and no error for the whole call.
  for (const auto& [name, info] : none) EXPECT_EQ(info, ProviderInfo::NotFound(name));
  EXPECT_EQ(s->QueryMetrics(Context::Background(), "fake", "", PodQuery()).error().message(),
            "no metrics provider found in cluster");
  ASSERT_TRUE(c.server.SetRefuseConnections(false));
  // Same service and same cache as before: the negative answers must not have been kept, or the
  // providers would still be missing here.
  auto all = s->DetectAllProviders("fake");
  EXPECT_TRUE(all.at("prometheus").found);
  EXPECT_TRUE(all.at("metrics-server").found);
  auto working = s->GetWorkingProvider("fake");
  ASSERT_TRUE(working);
  // Both sources are found now, and Prometheus is preferred over the metrics API.
  EXPECT_EQ(working->type, "prometheus");
}

// A provider registered as "prometheus" that is not the Prometheus one.
class OtherProvider : public Provider {
 public:
  // Claims to be found under the expected name, so what tells it apart is its class.
  Result<ProviderInfo> Detect(const std::string&) override { return ProviderInfo{"prometheus", true}; }
  std::string GetName() const override { return "prometheus"; }
  Status Install(const std::string&, const std::string&) override { return {}; }
  Result<MetricResponse> QueryMetrics(const Context&, const std::string&, const MetricQuery&) override {
    return MetricResponse{};
  }
};

TEST_F(MetricsServiceTest, WorkloadSeriesNeedThePrometheusProvider) {
  k8s::testutil::FakeCluster c;
  auto s = NewServiceFor(c);
  // The default query has an empty pod list, which is answered before any provider is looked at.
  auto none = s->QueryWorkloadMetrics(Context::Background(), "fake", WorkloadMetricQuery{});
  ASSERT_TRUE(none);  // no pods: no detection, no request
  EXPECT_TRUE(none->pods.empty());
  // Registering under a name already in use replaces the provider that had it.
  s->RegisterProvider("prometheus", std::make_shared<OtherProvider>());
  // One pod is named here, so the shortcut for an empty list does not apply and the provider's
  // class is checked.
  EXPECT_EQ(s->QueryWorkloadMetrics(Context::Background(), "fake", WorkloadMetricQuery{{"a"}, "shop"}).error().message(),
            "provider is not PrometheusProvider");
}

TEST_F(MetricsServiceTest, InvalidationClearsMetricsEntriesAtMostEvery2Seconds) {
  // The service gets a pointer to this clock, so the clock is declared first and destroyed last.
  FakeClock clock;
  auto cache = NewCache();
  auto bus = std::make_shared<cache::InvalidationBus>();
  k8s::testutil::FakeCluster c;
  ServiceOptions options;
  options.clock = &clock;
  auto s = Service::NewService(c.access, cache, bus, options);
  // Both entries are written again before each step, so a missing one was removed by that step and
  // not by an earlier one.
  auto filled = [&] {
    cache->Set("metrics:x", 1, std::chrono::minutes(1));
    cache->Set("other:x", 1, std::chrono::minutes(1));
  };
  auto cleared = [&] { return !cache->Get<int>("metrics:x").has_value(); };
  struct Step {
    // Time passed since the previous step, not since the start.
    std::chrono::milliseconds advance;
    const char* key;
    bool clears;
  };
  // The first clear is at 0 s. At 1.5 s the window holds the next one back, and at 2 s it is open
  // again, so the limit itself counts as outside. At 7 s a deployment's detail key clears nothing
  // although the window is open, and the pods key right after it clears, so an ignored key does
  // not start a new window.
  const Step steps[] = {
      {std::chrono::milliseconds(0), "items:fake/v1/pods", true},
      {std::chrono::milliseconds(1500), "", false},  // inside the window
      {std::chrono::milliseconds(500), "", true},    // 2 s after the clear
      {std::chrono::milliseconds(5000), "detail:fake:apps:v1:deployments:shop:web", false},
      {std::chrono::milliseconds(0), "dashboard:pods:fake", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    clock.Advance(step.advance);
    filled();
    bus->Invalidate(step.key);
    // Checked right after Invalidate returns: the hook must have run by then.
    EXPECT_EQ(cleared(), step.clears);
    // Only the metrics entries are dropped; the rest of the shared cache must survive each step.
    EXPECT_TRUE(cache->Get<int>("other:x"));
  }
}

}  // namespace
}  // namespace halcyra::metrics
