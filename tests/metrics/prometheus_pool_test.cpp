// The Prometheus port-forward pool and recreate throttle on the test clock,
// over the fake API server's port-forward to a canned Prometheus: one
// forward per cluster (also for simultaneous first hand-outs), the idle
// sweep, keep-alive probes (one port-forward request each at the fake), a
// replaced pod (one dead connection, one recreate, the answer), a second
// death within 30 s, the third recreate dropping the detection, and a
// time-out that is no dead connection.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "metrics/prometheus.h"
#include "metrics_fixture.h"
#include "support/eventually.h"
#include "support/mini_http_server.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;
using namespace std::chrono_literals;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;

constexpr const char* kPortForwards = "/api/v1/namespaces/monitoring/pods/prometheus-main-0/portforward";

class PrometheusPoolTest : public ::testing::Test {
 protected:
  PrometheusPoolTest() {
    AddPrometheus(cluster.server, prom.port());
    options.clock = &clock;
    options.pause_after_create = 0ms;
    options.background_tasks = false;
    provider = PrometheusProvider::NewPrometheusProvider(cluster.access, cache, options);
  }

  ProviderInfo Detection() {
    auto info = provider->Detect("fake");
    EXPECT_TRUE(info && info->found);
    return info ? *info : ProviderInfo{};
  }
  Result<MetricResponse> Query() {
    return provider->QueryMetrics(Context::Background(), "fake", MetricQuery{"web-1", "shop", "", "", "cpu", "1h", ""});
  }
  uint64_t ForwardRequests() { return cluster.server.RequestsTo(kPortForwards); }
  // The pod behind the Service replaced by one of a new name, same target.
  void ReplacePod(const std::string& old_name, const std::string& new_name) {
    auto t = cluster.server.store().Find("", "v1", "pods");
    ASSERT_TRUE(t);
    ASSERT_TRUE(cluster.server.store().Delete(*t, "monitoring", old_name, fake::Store::DeleteOptions{}));
    Put(cluster.server, PodObject("monitoring", new_name, "prom/prometheus:v2.42.0"));
    cluster.server.SetPortForwardTarget("monitoring", new_name, 9090, "127.0.0.1:" + std::to_string(prom.port()));
    // The old pod's forward ends with the pod.
    auto old_id = "fake-monitoring-" + old_name + "-9090";
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return !cluster.access->GetPortForward(old_id); }, 10s));
  }

  std::atomic<int> delay_ms{0};
  halcyra::testing::MiniHttpServer prom{[this](const MiniRequest& req, MiniResponse& resp) {
    if (int d = delay_ms.load()) resp.Sleep(std::chrono::milliseconds(d));
    if (req.path == "/-/ready") {
      resp.Reply(200, "ready", "text/plain");
      return;
    }
    resp.Reply(200, R"({"status":"success","data":{"result":[{"metric":{},"values":[[1700000000,"1"]]}]}})");
  }};
  k8s::testutil::FakeCluster cluster;
  FakeClock clock;
  std::shared_ptr<cache::Cache> cache = NewCache();
  PrometheusProvider::Options options;
  std::shared_ptr<PrometheusProvider> provider;
};

TEST_F(PrometheusPoolTest, OneForwardPerClusterReusedAndSharedByFirstHandOuts) {
  auto info = Detection();
  std::vector<std::shared_ptr<PortForwardInfo>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&, &slot = slot] {
      auto e = provider->getOrCreatePortForward("fake", info);
      ASSERT_TRUE(e) << e.error().message();
      slot = *e;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  EXPECT_EQ(provider->PoolSize(), 1u);
  EXPECT_EQ(got[0]->port_forward.pod_name, "prometheus-main-0");
  EXPECT_EQ(got[0]->port_forward.remote_port, 9090);

  ASSERT_TRUE(Query());
  uint64_t after_first = prom.connections();
  ASSERT_TRUE(Query());
  EXPECT_EQ(prom.connections(), after_first);  // the pooled client kept its connection
  EXPECT_EQ(provider->PoolEntry("fake"), got[0]);
}

TEST_F(PrometheusPoolTest, SweepAndKeepAliveOnTheClock) {
  auto entry = provider->getOrCreatePortForward("fake", Detection());
  ASSERT_TRUE(entry);
  std::string id = (*entry)->port_forward.id;

  clock.Advance(4min);
  uint64_t before = ForwardRequests();
  provider->keepAlivePortForwardsOnce();  // used 4 minutes ago: probed
  EXPECT_EQ(provider->ProbesSent(), 1u);
  EXPECT_EQ(ForwardRequests(), before + 1);  // a fresh connection through the forward
  clock.Advance(1min);
  provider->keepAlivePortForwardsOnce();  // 5 minutes: not probed
  EXPECT_EQ(provider->ProbesSent(), 1u);

  clock.Advance(5min);  // exactly 10 minutes idle: kept
  provider->cleanupUnusedPortForwardsOnce();
  EXPECT_EQ(provider->PoolSize(), 1u);
  clock.Advance(1s);
  provider->cleanupUnusedPortForwardsOnce();
  EXPECT_EQ(provider->PoolSize(), 0u);
  EXPECT_FALSE(cluster.access->GetPortForward(id));
}

TEST_F(PrometheusPoolTest, BackgroundTasksRunOnTheirPeriods) {
  options.background_tasks = true;
  auto timed = PrometheusProvider::NewPrometheusProvider(cluster.access, NewCache(), options);
  auto info = timed->Detect("fake");
  ASSERT_TRUE(info && info->found);
  ASSERT_TRUE(timed->getOrCreatePortForward("fake", *info));
  for (int probe = 1; probe <= 2; ++probe) {  // at 2 and 4 minutes
    clock.Advance(2min);
    ASSERT_TRUE(halcyra::testing::Eventually([&] { return timed->ProbesSent() == uint64_t(probe); }, 10s));
  }
  clock.Advance(2min);  // 6 minutes: no probe; the sweep at 5 finds it fresh enough
  clock.Advance(6min);  // the sweep at 10 minutes: 12 idle, stopped
  ASSERT_TRUE(halcyra::testing::Eventually([&] { return timed->PoolSize() == 0; }, 10s));
  EXPECT_EQ(timed->ProbesSent(), 2u);
}

TEST_F(PrometheusPoolTest, ReplacedPodRecreatesOnceThenThrottlesThenRediscovers) {
  ASSERT_TRUE(Query());
  auto first = provider->PoolEntry("fake");

  ReplacePod("prometheus-main-0", "prometheus-main-1");
  auto answer = Query();  // one dead connection, one recreate, the answer
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->values, std::vector<double>{1});
  auto second = provider->PoolEntry("fake");
  ASSERT_NE(second, first);
  EXPECT_EQ(second->port_forward.pod_name, "prometheus-main-1");

  clock.Advance(29s);
  ReplacePod("prometheus-main-1", "prometheus-main-2");
  auto throttled = Query();
  ASSERT_FALSE(throttled);
  EXPECT_TRUE(throttled.error().message().starts_with("failed to query prometheus: ")) << throttled.error().message();
  EXPECT_EQ(provider->PoolEntry("fake"), second);  // not replaced

  // With the target gone every recreate fails too: the third one in a row
  // drops the cached detection.
  prom.Stop();
  for (int recreate = 1; recreate <= 3; ++recreate) {
    SCOPED_TRACE(recreate);
    clock.Advance(30s);
    EXPECT_TRUE(cache->Get<ProviderInfo>("prometheus-info:fake"));
    auto failed = Query();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("failed to query prometheus: ")) << failed.error().message();
  }
  EXPECT_FALSE(cache->Get<ProviderInfo>("prometheus-info:fake"));
}

TEST_F(PrometheusPoolTest, ATimeOutIsNoDeadConnection) {
  options.request_timeout = 300ms;
  auto quick = PrometheusProvider::NewPrometheusProvider(cluster.access, NewCache(), options);
  MetricQuery q{"web-1", "shop", "", "", "memory", "5m", ""};
  ASSERT_TRUE(quick->QueryMetrics(Context::Background(), "fake", q));
  auto entry = quick->PoolEntry("fake");
  delay_ms = 2000;
  auto slow = quick->QueryMetrics(Context::Background(), "fake", q);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("failed to query prometheus: ")) << slow.error().message();
  EXPECT_NE(slow.error().message().find("context deadline exceeded"), std::string::npos) << slow.error().message();
  EXPECT_EQ(quick->PoolEntry("fake"), entry);  // kept: no recreate
  EXPECT_TRUE(quick->shouldRecreate("fake"));  // and the throttle is untouched
}

}  // namespace
}  // namespace halcyra::metrics
