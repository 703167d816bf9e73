// Prometheus discovery: Service scores and rejections, the target port, the
// pod choice, and the detection over a fake and the real API server.
#include <gtest/gtest.h>

#include "metrics/prometheus.h"
#include "metrics_fixture.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;

// Checks Prometheus discovery from its pure rules up to a whole detection. Tables first pin the
// Service score and the target port, which need only JSON objects and no cluster. The fixture
// tests then run Detect against a fake API server, where those rules decide which Service and port
// end up in the ProviderInfo, and follow that answer into the cache.
TEST(PrometheusDiscovery, ScoresRejectionsAndPorts) {
  struct ScoreCase {
    const char* ns;
    const char* name;
    int score;  // -1000: rejected
  };
  const ScoreCase scores[] = {
      {"monitoring", "prometheus-operated", 150},
      {"monitoring", "prometheus-server", 130},
      {"default", "prometheus", 15},
      {"kube-prometheus-stack", "kube-prometheus-stack-prometheus", 140},
      {"Monitoring", "Prometheus", 125},  // compared in lower case
      {"prometheus", "prometheus-k8s", 105},
      {"observability", "prometheus", 115},
      {"my-monitoring", "prometheus", 85},
      {"promstack", "prometheus", 75},
      {"lokistack", "prometheus", 15},
      {"monitoring", "kube-prometheus-prometheus", 140},
      {"monitoring", "prometheus-alertmanager", -1000},
      {"monitoring", "prometheus-operator", -1000},
      {"monitoring", "prometheus-node-exporter", -1000},
      {"monitoring", "prometheus-adapter", -1000},
      {"monitoring", "thanos-prometheus", -1000},
      {"monitoring", "prom-server", -1000},
      {"loki", "prometheus", -1000},
      {"loki-system", "prometheus", -1000},
      {"kubecost", "prometheus", -1000},
      {"grafana-cloud-x", "prometheus", -1000},
  };
  for (const auto& c : scores) {
    SCOPED_TRACE(::testing::Message() << c.ns << "/" << c.name);
    // The Service is built without ports, so the score rests on namespace and name alone:
    // "prometheus" gets 15 in default but 115 in observability.
    auto [score, accepted] = PrometheusProvider::scorePrometheusService(ServiceObject(c.ns, c.name, {}));
    // Rejection is read from the flag; the score returned with a rejected Service is left
    // unchecked.
    EXPECT_EQ(accepted, c.score != -1000);
    if (accepted) {
      EXPECT_EQ(score, c.score);
    }
  }

  struct PortCase {
    const char* ports;
    int32_t port;
  };
  // The rows fix an order of preference. An entry with port 9090 or named http beats an earlier
  // one, so 81/8081 loses to 9090/19090. A named targetPort cannot be used as a number: a later
  // numeric one is taken (8083), else the entry's own port (80). A zero target, an empty list and
  // null all give 9090.
  const PortCase ports[] = {
      {R"([{"name":"metrics","port":80,"targetPort":9090}])", 9090},
      {R"([{"name":"web","port":80,"targetPort":"web"}])", 80},
      {R"([{"name":"grpc","port":8080,"targetPort":0}])", 9090},
      {R"([])", 9090},
      {R"(null)", 9090},
      {R"([{"name":"x","port":81,"targetPort":8081},{"name":"y","port":9090,"targetPort":19090}])", 19090},
      {R"([{"name":"x","port":81,"targetPort":8081},{"name":"http","port":82,"targetPort":8082}])", 8082},
      {R"([{"name":"x","port":81,"targetPort":"named"},{"name":"z","port":83,"targetPort":8083}])", 8083},
      {R"([{"name":"a","port":9090,"targetPort":"named"}])", 9090},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.ports);
    EXPECT_EQ(PrometheusProvider::pickPrometheusTargetPort(boost::json::parse(c.ports)), c.port);
  }
}

class PrometheusDetection : public ::testing::Test {
 protected:
  k8s::testutil::FakeCluster cluster;
  // Declared after cluster because its initializer reads cluster.access.
  std::shared_ptr<PrometheusProvider> provider =
      PrometheusProvider::NewPrometheusProvider(cluster.access, NewCache());
};

TEST_F(PrometheusDetection, HighestScoreWinsFirstListedOnTieAndPodChoice) {
  AddPrometheus(cluster.server, 1);
  // A rival that scores 130 against the 150 of prometheus-operated, so it must lose.
  Put(cluster.server, ServiceObject("monitoring", "prometheus-server", json::array{json::object{{"port", 9090}}}));
  auto info = provider->Detect("fake");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (ProviderInfo{"prometheus", true, "monitoring", "prometheus-operated",
                                 "http://prometheus-operated.monitoring.svc.cluster.local:9090", "", 9090}));
  // The pending pod and the pod without a prometheus image are passed over.
  EXPECT_EQ(provider->findPrometheusPod("fake", "monitoring"), "prometheus-main-0");
  // No matching pod and an unknown context both give an empty name.
  EXPECT_EQ(provider->findPrometheusPod("fake", "default"), "");
  EXPECT_EQ(provider->findPrometheusPod("nope", "monitoring"), "");

  // Equal scores: the one listed first (services list in name order).
  k8s::testutil::FakeCluster other;
  // Put in reverse name order, so creation order would give prometheus-b and fail the check below.
  Put(other.server, ServiceObject("observability", "prometheus-b", {}));
  Put(other.server, ServiceObject("observability", "prometheus-a", {}));
  // This cluster is also reached as "fake", so a cache of its own keeps the first cluster's
  // detection out.
  auto p2 = PrometheusProvider::NewPrometheusProvider(other.access, NewCache());
  auto tie = p2->Detect("fake");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->service, "prometheus-a");
}

TEST_F(PrometheusDetection, NotFoundIsCachedAndFailuresAreNot) {
  // The test keeps its own handle on the cache to drop and inspect entries.
  auto cache = NewCache();
  auto p = PrometheusProvider::NewPrometheusProvider(cluster.access, cache);
  auto none = p->Detect("fake");
  // Finding no Prometheus is a successful result with a not-found value; an error is kept for a
  // cluster that cannot be reached.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ProviderInfo::NotFound("prometheus"));
  EXPECT_FALSE(p->IsInstalled("fake"));
  AddPrometheus(cluster.server, 1);
  EXPECT_FALSE(p->IsInstalled("fake"));  // the not-found answer holds
  // With the entry gone, the next call has to detect again and sees the Service added above.
  cache->DeleteByPrefix("prometheus-info:fake");
  EXPECT_TRUE(p->IsInstalled("fake"));

  auto unknown = p->Detect("no-such-context");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("failed to get cluster client: ")) << unknown.error().message();
  // An error leaves no entry behind, so a later call tries again.
  EXPECT_FALSE(cache->Get<ProviderInfo>("prometheus-info:no-such-context"));
}

}  // namespace
}  // namespace halcyra::metrics
