// Prometheus discovery on both servers: the same Services (ports without a
// targetPort, which the server fills from port) give the same detection.
#include "access_object_test.h"
#include "cache/cache.h"
#include "metrics/prometheus.h"

namespace halcyra::conformance {
namespace {

class MetricsDiscoveryTest : public AccessObjectTest {};

TEST_P(MetricsDiscoveryTest, ScoredServicesAndFilledTargetPorts) {
  std::string ns = Namespace("monitoring");
  auto service = [&](const std::string& name, const std::string& ports) {
    auto created = Resource(kube::resources::kServices, ns)
                       .Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":")" + name +
                                          R"("},"spec":{"selector":{"app":"p"},"ports":)" + ports + "}}"));
    ASSERT_TRUE(created) << created.error().message();
  };
  service("prometheus-operated", R"([{"name":"metrics","port":8080}])");
  service("prometheus-alertmanager", R"([{"name":"web","port":9093}])");
  service("prometheus-server", R"([{"name":"web","port":9095,"targetPort":"web"}])");

  auto stored = Resource(kube::resources::kServices, ns).Get(ctx(), "prometheus-operated");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("spec").at("ports").at(0).at("targetPort"), json::value(8080));
  auto named = Resource(kube::resources::kServices, ns).Get(ctx(), "prometheus-server");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->at("spec").at("ports").at(0).at("targetPort"), json::value("web"));

  auto provider = metrics::PrometheusProvider::NewPrometheusProvider(
      access, cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)));
  auto info = provider->Detect(cluster);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->found);
  EXPECT_EQ(info->namespace_, ns);
  EXPECT_EQ(info->service, "prometheus-operated");  // 60 + 50 beats 60 + 30
  EXPECT_EQ(info->port, 8080);                      // the filled target port
}

CONFORMANCE_TARGETS(MetricsDiscoveryTest);

}  // namespace
}  // namespace halcyra::conformance
