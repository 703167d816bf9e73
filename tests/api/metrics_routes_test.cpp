// The metrics routes over the fake API server: the provider names, every
// detection (an unreachable cluster shows each as not found), and one pod's
// series with "_" as "default", the body's validation and the failures.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using testing::Json;
using testing::Serve;

// The fake cluster is seeded before the handler is built, and the routes are registered last. The
// engine is declared after the handler, so it is destroyed first.
class MetricsRoutesTest : public ::testing::Test {
 protected:
  MetricsRoutesTest() {
    // These usage figures are the source of the values expected in PodSeries: "5m" of CPU reads as
    // 5 and "1Ki" of memory as 1024.
    EXPECT_TRUE(c.server.store().Put(json::object{
        {"apiVersion", "metrics.k8s.io/v1beta1"},
        {"kind", "PodMetrics"},
        {"metadata", {{"name", "web"}, {"namespace", "default"}}},
        {"containers", json::array{json::object{{"name", "app"}, {"usage", {{"cpu", "5m"}, {"memory", "1Ki"}}}}}}}));
    handler = Handler::FromParts({.k8s = c.access, .cache = cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0))});
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }

  k8s::testutil::FakeCluster c;
  std::shared_ptr<Handler> handler;
  http::Engine engine;
};

TEST_F(MetricsRoutesTest, ProvidersAndDetection) {
  // The list of providers needs no cluster, and naming one does not change its length. Detection
  // below does require one.
  for (const char* target : {"/api/v1/metrics/providers", "/api/v1/metrics/providers?cluster=fake"}) {
    auto r = Serve(engine, "GET", target);
    ASSERT_EQ(r.status, 200);
    auto names = Json(r.body).at("providers").as_array();
    EXPECT_EQ(names.size(), 3u);
  }
  auto missing = Serve(engine, "GET", "/api/v1/metrics/detect");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"cluster parameter is required"})");

  auto found = Serve(engine, "GET", "/api/v1/metrics/detect?cluster=fake");
  ASSERT_EQ(found.status, 200);
  // A provider that is not found keeps every field, with empty strings and a zero port, so clients
  // can read the same shape in each entry.
  EXPECT_EQ(found.body,
            R"({"providers":{"metrics-server":{"type":"metrics-server","found":true,"namespace":"","service":"metrics-server",)"
            R"("url":"metrics.k8s.io/v1beta1","version":"v1beta1","port":0},)"
            R"("mimir":{"type":"mimir","found":false,"namespace":"","service":"","url":"","version":"","port":0},)"
            R"("prometheus":{"type":"prometheus","found":false,"namespace":"","service":"","url":"","version":"","port":0}}})");
  // A cluster that cannot be reached is not an error for this route: it answers 200 and reports
  // the providers as not found.
  auto unreachable = Serve(engine, "GET", "/api/v1/metrics/detect?cluster=nope");
  ASSERT_EQ(unreachable.status, 200);
  auto none = Json(unreachable.body);
  for (const auto& [name, info] : none.at("providers").as_object()) {
    EXPECT_EQ(info.at("found"), false) << name;
  }
}

// The "_" case finds the pod that was stored under "default". A body that is incomplete or of the
// wrong type gives 400, while an unknown provider or a missing pod gives 500.
TEST_F(MetricsRoutesTest, PodSeries) {
  struct Case {
    const char* target;
    const char* body;
    int status;
    // An empty reply means the exact body is not compared. The checks at the end of the loop then
    // look at the series or at the start of the error text.
    const char* reply;
  };
  const Case cases[] = {
      {"/api/v1/metrics/pods/_/web?cluster=fake", R"({"metricType":"cpu","timeRange":"5m"})", 200, ""},
      {"/api/v1/metrics/pods/default/web?cluster=fake", R"({"metricType":"memory","timeRange":"5m","containerName":"app"})",
       200, ""},
      {"/api/v1/metrics/pods/_/web", R"({"metricType":"cpu","timeRange":"5m"})", 400,
       R"({"error":"cluster parameter is required"})"},
      {"/api/v1/metrics/pods/_/web?cluster=fake", R"({"metricType":"cpu"})", 400,
       R"({"error":"invalid request body: Key: 'MetricsQueryRequest.TimeRange' Error:Field validation for 'TimeRange' failed on the 'required' tag"})"},
      {"/api/v1/metrics/pods/_/web?cluster=fake", R"({"metricType":1,"timeRange":"5m"})", 400, ""},
      {"/api/v1/metrics/pods/_/web?cluster=fake", R"({"metricType":"cpu","timeRange":"5m","provider":"nope"})", 500,
       R"({"error":"failed to query metrics: provider nope not registered"})"},
      {"/api/v1/metrics/pods/shop/gone?cluster=fake", R"({"metricType":"cpu","timeRange":"5m"})", 500, ""},
  };
  for (const auto& c : cases) {
    // Several cases share a target, so the body is needed in the trace to tell them apart.
    SCOPED_TRACE(::testing::Message() << c.target << " " << c.body);
    auto r = Serve(engine, "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (*c.reply) {
      EXPECT_EQ(r.body, c.reply);
    }
    if (r.status == 200) {
      auto series = Json(r.body).as_object();
      EXPECT_EQ(series.at("labels").as_array().size(), 1u);
      // Either value is accepted because the loop covers both CPU and memory. The braces matter:
      // array{5} holds the single number 5, whereas array(5) would hold five nulls.
      EXPECT_TRUE(series.at("values") == json::array{5} || series.at("values") == json::array{1024}) << r.body;
    }
    // This covers the numeric metricType. Only the prefix is fixed, which leaves the wording of
    // the parse error free.
    if (r.status == 400 && !*c.reply) {
      EXPECT_TRUE(Json(r.body).at("error").as_string().starts_with("invalid request body: ")) << r.body;
    }
    // The missing pod fails while its metrics are fetched, so its error carries a second prefix.
    // The unknown provider is rejected with the outer prefix alone.
    if (r.status == 500 && !*c.reply) {
      EXPECT_TRUE(Json(r.body).at("error").as_string().starts_with("failed to query metrics: failed to get pod metrics: "))
          << r.body;
    }
  }
}

}  // namespace
}  // namespace halcyra::api
