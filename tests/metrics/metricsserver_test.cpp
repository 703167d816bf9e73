// The metrics-API provider: quantities of every suffix, the per-container
// sum checked against kubectl top on the same fake, the container filter,
// and detection (no group, a stalled list, an unreachable cluster).
#include "metrics/metricsserver.h"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "metrics_fixture.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;

// Both parsers read the same text, so in each row the CPU figure is 1000 times the memory figure:
// "500u" is 0.0005 of a unit, giving 0.5 millicores or 0.0005 bytes. Text that is no number, and
// empty text, give 0 and no error.
TEST(MetricsServerQuantities, EverySuffixWithFractions) {
  struct Case {
    const char* text;
    double cpu_millicores;
    double memory_bytes;
  };
  const Case cases[] = {
      {"250000000n", 250, 0.25},
      {"500u", 0.5, 0.0005},
      {"100m", 100, 0.1},
      {"2", 2000, 2},
      {"1k", 1e6, 1000},
      {"100M", 1e11, 1e8},  // decimal mega, not 100
      {"131072Ki", 131072.0 * 1024 * 1000, 134217728},
      {"512Mi", 512.0 * 1048576 * 1000, 536870912},
      {"1Gi", 1073741824.0 * 1000, 1073741824},
      {"1Ti", 1099511627776.0 * 1000, 1099511627776},
      {"1.5e3", 1.5e6, 1500},
      {"abc", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(MetricsServerProvider::parseCPU(c.text), c.cpu_millicores);
    EXPECT_DOUBLE_EQ(MetricsServerProvider::parseMemory(c.text), c.memory_bytes);
  }
}

json::object PodMetrics(const std::string& ns, const std::string& name, json::array containers) {
  return json::object{{"apiVersion", "metrics.k8s.io/v1beta1"},
                      {"kind", "PodMetrics"},
                      {"metadata", {{"name", name}, {"namespace", ns}}},
                      {"timestamp", "2026-01-01T00:00:00Z"},
                      {"window", "10.5s"},
                      {"containers", std::move(containers)}};
}
json::object Usage(const std::string& name, const std::string& cpu, const std::string& memory) {
  return json::object{{"name", name}, {"usage", {{"cpu", cpu}, {"memory", memory}}}};
}

class MetricsServerTest : public ::testing::Test {
 protected:
  // "mixed" gives its containers different suffixes for the comparison with kubectl, "pair" has
  // sums small enough to check by hand, and "odd" holds a CPU quantity that does not parse.
  void SetUp() override {
    Put(cluster.server, PodMetrics("shop", "mixed",
                                   json::array{Usage("a", "250000000n", "131072Ki"), Usage("b", "500u", "512Mi"),
                                               Usage("c", "100m", "1Gi"), Usage("d", "2", "1000"),
                                               Usage("e", "1k", "100M"), Usage("f", "0", "1Ti")}));
    Put(cluster.server, PodMetrics("shop", "pair", json::array{Usage("app", "100m", "1Mi"), Usage("sidecar", "50m", "1Mi")}));
    Put(cluster.server, PodMetrics("shop", "odd", json::array{Usage("app", "abc", "1Mi")}));
  }

  // An empty `container` sums over the whole pod; a name narrows the sum to that container.
  // Cluster and namespace are fixed to "fake" and "shop", where SetUp puts its pods.
  Result<MetricResponse> Query(const std::string& pod, const std::string& type, const std::string& container = "") {
    MetricQuery q;
    q.pod_name = pod;
    q.namespace_ = "shop";
    q.metric_type = type;
    q.container_name = container;
    return provider.QueryMetrics(Context::Background(), "fake", q);
  }

  k8s::testutil::FakeCluster cluster;
  std::shared_ptr<cache::Cache> cache = NewCache();
  // Members are initialized in declaration order, so `provider` has to stay below `cluster` and
  // `cache`, which its initializer reads.
  MetricsServerProvider provider{cluster.access, cache, std::chrono::milliseconds(500)};
};

TEST_F(MetricsServerTest, ContainerSumsMatchKubectlTop) {
  auto top = k8s::testutil::Kubectl(cluster.kubeconfig, cluster.home.path(),
                                    {"top", "pod", "mixed", "-n", "shop", "--containers", "--no-headers"});
  ASSERT_TRUE(top) << top.error().message();
  std::istringstream lines(*top);
  std::string pod, container, cpu, memory;
  int rows = 0;
  // With --containers and --no-headers each row is four words: pod, container, CPU, memory. The
  // loop ends at the first read that fails, so output cut short shows up only in the row count
  // below.
  while (lines >> pod >> container >> cpu >> memory) {
    SCOPED_TRACE(container);
    ++rows;
    auto c = Query("mixed", "cpu", container);
    auto m = Query("mixed", "memory", container);
    ASSERT_TRUE(c && m);
    // kubectl rounds CPU up to whole millicores and prints memory in whole
    // mebibytes, cut.
    ASSERT_TRUE(cpu.ends_with("m") && memory.ends_with("Mi")) << cpu << " " << memory;
    // stoll stops at the "m", so only the number is compared. Container "b" uses 500u, which is
    // 0.5 millicores and rounds up to 1.
    EXPECT_EQ(std::stoll(cpu), static_cast<long long>(std::ceil(c->values.at(0))));
    // The cast drops the fraction: "e" has 100M, 100000000 / 1048576 = 95.37, so 95 is expected,
    // and the 1000 bytes of "d" become 0.
    EXPECT_EQ(std::stoll(memory), static_cast<long long>(m->values.at(0) / 1048576));
  }
  // Without this count, empty output from kubectl would pass with nothing compared.
  EXPECT_EQ(rows, 6);
  auto whole = Query("mixed", "cpu");
  ASSERT_TRUE(whole);
  // The unfiltered sum keeps its fraction, 1002350.5, where kubectl's rows are rounded one by one.
  EXPECT_DOUBLE_EQ(whole->values.at(0), 250 + 0.5 + 100 + 2000 + 1e6 + 0);
  EXPECT_EQ(whole->unit, "millicores");
  // The answer is a single sample, so one clock label goes with the one value.
  EXPECT_EQ(whole->labels.size(), 1u);
  EXPECT_EQ(whole->labels.at(0).size(), 8u);  // HH:MM:SS
}

TEST_F(MetricsServerTest, FilterTypesAndFailures) {
  struct Case {
    const char* pod;
    const char* type;
    const char* container;
    double value;
    const char* unit;
  };
  // The filter picks 100 out of 100 + 50. A container name that matches nothing gives 0 with the
  // unit kept, an unsupported type gives 0 with an empty unit, and the unparsable "abc" counts as
  // 0; none of these is an error.
  const Case cases[] = {
      {"pair", "cpu", "", 150, "millicores"},  {"pair", "cpu", "app", 100, "millicores"},
      {"pair", "cpu", "none", 0, "millicores"}, {"pair", "memory", "", 2097152, "bytes"},
      {"pair", "disk_read", "", 0, ""},         {"odd", "cpu", "", 0, "millicores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pod << " " << c.type << " " << c.container);
    auto r = Query(c.pod, c.type, c.container);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->values, std::vector<double>{c.value});
    EXPECT_EQ(r->unit, c.unit);
  }
  // A pod that does not exist is an error, unlike an unknown container or type.
  auto missing = Query("gone", "cpu");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to get pod metrics: ")) << missing.error().message();
  // Only the node is named here, and the query still fails with the pod error's prefix.
  MetricQuery node;
  node.node_name = "node-1";
  node.metric_type = "cpu";
  auto n = provider.QueryMetrics(Context::Background(), "fake", node);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().starts_with("failed to get pod metrics: "));
  EXPECT_EQ(provider.Install("fake", "x").error().message(),
            "metrics-server installation not supported - please install via Helm or kubectl");
}

TEST_F(MetricsServerTest, DetectionFoundAndNotFoundCached) {
  auto found = provider.Detect("fake");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ProviderInfo{"metrics-server", true, "", "metrics-server", "metrics.k8s.io/v1beta1", "v1beta1", 0}));

  // No group: not found, and so for 30 minutes.
  k8s::testutil::FakeCluster bare;
  // The definitions are kept before they are unregistered, so that the same API can be put back
  // further down.
  auto pods = bare.server.store().Find("metrics.k8s.io", "v1beta1", "pods");
  auto nodes = bare.server.store().Find("metrics.k8s.io", "v1beta1", "nodes");
  ASSERT_TRUE(pods && nodes);
  bare.server.store().Unregister("metrics.k8s.io", "pods");
  bare.server.store().Unregister("metrics.k8s.io", "nodes");
  // Both clusters are called "fake" and would share one cache key, so this provider needs a cache
  // of its own to be independent of the detection above.
  auto bare_cache = NewCache();
  MetricsServerProvider on_bare(bare.access, bare_cache, std::chrono::milliseconds(500));
  EXPECT_FALSE(on_bare.IsInstalled("fake"));
  bare.server.store().Register(*pods);
  bare.server.store().Register(*nodes);
  // The API is back by now; the answer is still no because the stored not-found is used.
  EXPECT_FALSE(on_bare.IsInstalled("fake"));
  EXPECT_TRUE(bare_cache->Get<ProviderInfo>("metrics-server-info:fake"));

  // A stalled list of node metrics: not found, cached.
  cache->DeleteByPrefix("metrics-server-info:");
  fake::Fault stall;
  stall.path_prefix = "/apis/metrics.k8s.io/v1beta1/nodes";
  stall.action = fake::Fault::Action::kStall;
  cluster.server.InjectFault(stall);
  EXPECT_FALSE(provider.IsInstalled("fake"));
  cluster.server.ClearFaults();
  // The stall is over, so this no can only come from the result stored by the call before.
  EXPECT_FALSE(provider.IsInstalled("fake"));

  // An unreachable cluster: not found, nothing stored, found once it answers.
  cache->DeleteByPrefix("metrics-server-info:");
  // Refused connections differ from the stall: no entry is written, which is why detection
  // succeeds below without the cache being cleared again.
  ASSERT_TRUE(cluster.server.SetRefuseConnections(true));
  EXPECT_FALSE(provider.IsInstalled("fake"));
  EXPECT_FALSE(cache->Get<ProviderInfo>("metrics-server-info:fake"));
  ASSERT_TRUE(cluster.server.SetRefuseConnections(false));
  EXPECT_TRUE(provider.IsInstalled("fake"));
  // A context name that does not exist is treated like an unreachable cluster: not installed, and
  // nothing cached under that name.
  EXPECT_FALSE(provider.IsInstalled("no-such-context"));
  EXPECT_FALSE(cache->Get<ProviderInfo>("metrics-server-info:no-such-context"));
}

}  // namespace
}  // namespace halcyra::metrics
