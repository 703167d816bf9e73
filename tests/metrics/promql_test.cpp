// Names in PromQL expressions: the DNS-1123 checks, string escaping, the
// regex-quoted pod pattern, and the expressions as the queries send them.
#include "metrics/promql.h"

#include <gtest/gtest.h>

#include "metrics/prometheus.h"

namespace halcyra::metrics {
namespace {

TEST(PromQLNames, SeriesAndWorkloadChecks) {
  // An empty container or node means that none was asked for.
  struct Case {
    const char* pod;
    const char* ns;
    const char* container;
    const char* node;
    const char* error;  // substring, or "" for accepted
  };
  // Dots are accepted in pod and node names but refused in namespaces and containers, which must
  // be single DNS labels: "web.v2-1" passes, "kube.system" and "app.x" do not. An empty part, as
  // in "web..x", or a leading "-" fails as well.
  const Case cases[] = {
      {"web-1", "default", "", "", ""},
      {"web.v2-1", "default", "app", "", ""},
      {"", "default", "", "node-1.example.com", ""},  // a node series reads only the node
      {"x\"}", "default", "", "node-1", ""},           // the pod is not used for a node
      {"web\",namespace=~\".*", "default", "", "", "invalid pod name"},
      {"Web", "default", "", "", "invalid pod name"},
      {"", "default", "", "", "invalid pod name"},
      {"web", "kube.system", "", "", "invalid namespace name"},
      {"web", "", "", "", "invalid namespace name"},
      {"web", "default", "app.x", "", "invalid container name"},
      {"web", "default", "", "node_1", "invalid node name"},
      {"web..x", "default", "", "", "invalid pod name"},
      {"-web", "default", "", "", "invalid pod name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pod << " " << c.ns << " " << c.container << " " << c.node);
    auto st = CheckSeriesNames(c.pod, c.ns, c.container, c.node);
    // An empty error text marks a case that must be accepted.
    if (*c.error == 0) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
  EXPECT_TRUE(CheckWorkloadNames("shop", {"a-1", "b.2"}));
  // A single bad name refuses the list. An unquoted "|" would add another alternative to the pod
  // pattern.
  EXPECT_FALSE(CheckWorkloadNames("shop", {"a-1", "b|c"}));
  EXPECT_FALSE(CheckWorkloadNames("Shop", {"a-1"}));
  // A DNS label has at most 63 characters, so 64 and 63 test both sides of the limit.
  EXPECT_FALSE(CheckDNSLabel("namespace", std::string(64, 'a')));
  EXPECT_TRUE(CheckDNSLabel("namespace", std::string(63, 'a')));
}

TEST(PromQLNames, EscapingAndPattern) {
  // A quote or a backslash would end or change the PromQL string, so each gets a backslash in
  // front; a line break becomes the two characters \n.
  EXPECT_EQ(PromQLString(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(PromQLString("a\nb"), R"(a\nb)");
  // "." is quoted for the regex, and the backslash again for the string.
  EXPECT_EQ(PodPattern({"web.1", "api-2"}), R"(web\\.1|api\\-2)");
  EXPECT_EQ(PodPattern({"solo"}), "solo");
}

TEST(PromQLExpressions, AsWrittenForEachShape) {
  MetricQuery pod{"web-1", "shop", "", "", "cpu", "1h", ""};
  // Without a container the series of the pod's containers are added up, leaving out "POD". The
  // factor 1000 turns cores into millicores.
  EXPECT_EQ(PrometheusProvider::buildPromQL(pod),
            R"(sum(rate(container_cpu_usage_seconds_total{pod="web-1",namespace="shop",container!="POD"}[5m])) by (pod) * 1000)");
  pod.container_name = "app";
  // A named container selects its own series, so there is no sum.
  EXPECT_EQ(PrometheusProvider::buildPromQL(pod),
            R"(rate(container_cpu_usage_seconds_total{pod="web-1",namespace="shop",container="app"}[5m]) * 1000)");
  pod.metric_type = "disk_read";  // the container is ignored
  EXPECT_EQ(PrometheusProvider::buildPromQL(pod),
            R"(rate(container_fs_reads_bytes_total{pod="web-1",namespace="shop"}[5m]) / 1024)");
  pod.metric_type = "gpu";
  // A type outside the known ones falls back to "up" with the same matchers.
  EXPECT_EQ(PrometheusProvider::buildPromQL(pod), R"(up{pod="web-1",namespace="shop"})");
  MetricQuery node{"web-1", "shop", "", "node-a", "memory", "1h", ""};  // the node wins
  EXPECT_EQ(PrometheusProvider::buildPromQL(node),
            R"(sum(container_memory_usage_bytes{instance="node-a",container!="POD",container!=""}))");
  // The pattern arrives already quoted and goes in as it is, with =~. Grouping by pod keeps one
  // series for each name.
  EXPECT_EQ(PrometheusProvider::buildWorkloadPromQL("shop", PodPattern({"a.1", "b"}), "network_tx"),
            R"(sum by (pod) (rate(container_network_transmit_bytes_total{pod=~"a\\.1|b",namespace="shop"}[5m])) / 1024)");
  EXPECT_EQ(PrometheusProvider::buildWorkloadPromQL("shop", "a", "other"), R"(up{pod=~"a",namespace="shop"})");
}

TEST(RangeResponse, SampleRulesAndFailures) {
  // 1700000000 is 22:13:20 UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  // Samples are dropped one by one without failing the reply: NaN, infinity, a time given as text,
  // a missing value, "x" and true. A bare number such as 2 is accepted, and "-1.5e1" reads as -15,
  // which leaves seconds 20, 25 and 28.
  auto parsed = ParseRangeResponse(
      R"({"status":"success","data":{"resultType":"matrix","result":[
        {"metric":{"pod":"a"},"values":[[1700000000,"0.25"],[1700000001.9,"NaN"],[1700000002,"+Inf"],
          ["1700000003","1"],[1700000004],[1700000005,2],[1700000006,"x"],[1700000007,true],[1700000008,"-1.5e1"]]},
        {"metric":{"pod":"b"},"values":[[1700000000,"1"]]}]}})",
      "bytes", true);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The last argument asks for the first series only, so pod "b" is left out.
  ASSERT_EQ(parsed->size(), 1u);
  const auto& s = parsed->front().series;
  EXPECT_EQ(s.labels, (std::vector<std::string>{"22:13:20", "22:13:25", "22:13:28"}));
  EXPECT_EQ(s.values, (std::vector<double>{0.25, 2, -15}));
  EXPECT_EQ(s.unit, "bytes");

  // A well-formed error reply is a failure that carries both the error type and its text.
  auto failed = ParseRangeResponse(R"({"status":"error","errorType":"bad_data","error":"parse error"})", "", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "prometheus query failed: bad_data - parse error");
  // A page from a proxy is not JSON, and gets a message different from a refused query.
  auto html = ParseRangeResponse("<html>502 Bad Gateway</html>", "", true);
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message().starts_with("failed to parse prometheus response: ")) << html.error().message();
  // No matching series is a success with an empty list, which callers must tell apart from a
  // failure. The absent resultType does no harm.
  auto empty = ParseRangeResponse(R"({"status":"success","data":{"result":[]}})", "", true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace halcyra::metrics
