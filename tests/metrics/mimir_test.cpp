// The Mimir provider against a Mimir stand-in (tests/support/mimir_stand_in.h)
// in front of Debian's real Prometheus under the prefix "/prometheus",
// filled with series of known rates, reached through the fake API server's
// port-forwards: series equal to the backfilled values and to curl through
// the stand-in with the same tenant, "HH:MM" labels, per-pod series chosen
// before Prometheus by the service; answers that are no series; a request
// that gets no answer stopping its forward; tenant candidates and probes;
// tenants that cannot be sent; a cluster without candidates; the idle sweep
// and the keep-alive on the test clock; and through the binary, the stored
// settings reaching the provider by the start-up lookups.
#include "metrics/mimir.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "metrics/promql.h"
#include "mimir_fixture.h"
#include "support/backend_fixture.h"
#include "support/mini_http_server.h"
#include "support/prometheus_peer.h"

namespace halcyra::metrics {
namespace {

using namespace halcyra::metrics::fixture;
using namespace std::chrono_literals;
using halcyra::testing::MimirStandIn;
using halcyra::testing::PrometheusPeer;

class MimirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrometheusPeer::Available()) return;
    PrometheusPeer::Options options;
    options.route_prefix = "/prometheus";
    peer_ = new PrometheusPeer(options);
    start_error_ = new std::string(peer_->Start());
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete start_error_;
    peer_ = nullptr;
    start_error_ = nullptr;
  }
  void SetUp() override {
    if (!peer_) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh)";
    ASSERT_EQ(*start_error_, "");
    clock = std::make_unique<FakeClock>(Time::FromUnix(peer_->end_time()));
  }
  // A stand-in with `user_stats`, the Mimir objects in the fake, and a
  // provider whose stored tenant is `tenant`.
  void Build(std::vector<std::string> user_stats = {"x", "y"}) {
    mimir = std::make_unique<MimirStandIn>(std::map<std::string, int>{{"team-a", peer_->port()}}, std::move(user_stats));
    AddMimir(cluster.server, *mimir);
    MimirProvider::Options options;
    options.clock = clock.get();
    options.pause_after_create = 0ms;
    options.background_tasks = false;
    provider = MimirProvider::NewMimirProvider(cluster.access, cache, options);
    provider->SetTenantLookup([this](const std::string&) { return tenant; });
  }
  Result<MetricResponse> Series(const std::string& type, const std::string& range = "1h") {
    return provider->QueryMetrics(Context::Background(), "fake", MetricQuery{"web-1", "shop", "", "", type, range, ""});
  }
  // The forward of Mimir-Nginx's pod (the best-ranked candidate).
  std::optional<k8s::PortForward> NginxForward() { return cluster.access->GetPortForward("fake-mimir-mimir-nginx-1-8080"); }

  static inline PrometheusPeer* peer_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  k8s::testutil::FakeCluster cluster;
  std::unique_ptr<FakeClock> clock;
  std::shared_ptr<cache::Cache> cache = NewCache();
  std::unique_ptr<MimirStandIn> mimir;
  std::shared_ptr<MimirProvider> provider;
  std::string tenant = "team-a";
};

TEST_F(MimirTest, PrefixedPrometheusAnswersUnderThePrefixOnly) {
  for (auto [path, code] : {std::pair{"/prometheus/api/v1/status/buildinfo", "200"}, {"/api/v1/status/buildinfo", "404"},
                            {"/prometheus/api/v1/labels", "200"}, {"/api/v1/labels", "404"}}) {
    ProcessOptions opts;
    opts.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", peer_->url() + path};
    auto r = RunProcess(Context::WithTimeout(Context::Background(), 30s), opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_data, code) << path;
  }
}

TEST_F(MimirTest, SeriesMatchTheBackfilledValuesAndCurlThroughTheStandIn) {
  Build();
  struct Case {
    const char* type;
    const char* unit;
  };
  for (const Case& c : {Case{"cpu", "millicores"}, Case{"memory", "bytes"}, Case{"network_rx", "KB/s"}}) {
    SCOPED_TRACE(c.type);
    auto r = Series(c.type);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->unit, c.unit);
    ASSERT_EQ(r->values.size(), 13u);  // an hour at 5 minutes, both ends included
  }
  auto memory = Series("memory");
  ASSERT_TRUE(memory);
  for (double v : memory->values) EXPECT_EQ(v, 268435456);
  int64_t end = peer_->end_time(), start = end - 3600;
  EXPECT_EQ(memory->labels.front(), LocalClockLabel(start).substr(0, 5));  // HH:MM, no seconds
  EXPECT_EQ(memory->labels.back(), LocalClockLabel(end).substr(0, 5));
  EXPECT_EQ(mimir->seen().back().tenant, "team-a");

  // curl through the same door with the same tenant header.
  std::string expression = MimirProvider::buildPromQuery(MetricQuery{"web-1", "shop", "", "", "cpu", "1h", ""});
  auto door = NginxForward();
  ASSERT_TRUE(door);
  ProcessOptions opts;
  opts.argv = {"/usr/bin/curl", "-s", "-G", fmt::format("http://127.0.0.1:{}/prometheus/api/v1/query_range", door->local_port),
               "-H", "X-Scope-OrgID: team-a", "--data-urlencode", "query=" + expression, "--data-urlencode",
               fmt::format("start={}", start), "--data-urlencode", fmt::format("end={}", end), "--data-urlencode",
               "step=5m"};
  auto curl = RunProcess(Context::WithTimeout(Context::Background(), 30s), opts);
  ASSERT_TRUE(curl && curl->Success());
  auto parsed = DecodeRangeAnswer(curl->stdout_data, "millicores", true, true);
  ASSERT_TRUE(parsed) << curl->stdout_data;
  ASSERT_EQ(parsed->series.size(), 1u);
  auto cpu = Series("cpu");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->labels, parsed->series[0].series.labels);
  EXPECT_EQ(cpu->values, parsed->series[0].series.values);
  // The "POD" container counts too (container!=""): 0.5 + 10 CPU a second.
  for (double v : cpu->values) EXPECT_NEAR(v, 10500, 1e-6);
}

TEST_F(MimirTest, PerPodSeriesGoToMimirBeforePrometheus) {
  // A Prometheus is found too; it must not be asked.
  halcyra::testing::MiniHttpServer prometheus{[](const halcyra::testing::MiniRequest&, halcyra::testing::MiniResponse& resp) {
    resp.Reply(200, R"({"status":"success","data":{"resultType":"matrix","result":[]}})");
  }};
  AddPrometheus(cluster.server, prometheus.port());
  mimir = std::make_unique<MimirStandIn>(std::map<std::string, int>{{"team-a", peer_->port()}}, std::vector<std::string>{});
  AddMimir(cluster.server, *mimir);
  ServiceOptions options;
  options.clock = clock.get();
  options.mimir.clock = clock.get();
  options.mimir.pause_after_create = 0ms;
  options.mimir.background_tasks = false;
  options.prometheus.background_tasks = false;
  auto service = Service::NewService(cluster.access, cache, nullptr, options);
  service->SetMimirTenantLookup([](const std::string&) { return std::string("team-a"); });
  auto pods = service->QueryWorkloadMetrics(Context::Background(), "fake",
                                            WorkloadMetricQuery{{"web.1", "webx1"}, "shop", "cpu", "1h", ""});
  ASSERT_TRUE(pods) << pods.error().message();
  ASSERT_EQ(pods->pods.size(), 2u);
  for (double v : pods->pods.at("web.1").values) EXPECT_NEAR(v, 250, 1e-6);
  for (double v : pods->pods.at("webx1").values) EXPECT_NEAR(v, 750, 1e-6);
  EXPECT_EQ(pods->pods.at("web.1").labels.front().size(), 5u);
  EXPECT_EQ(prometheus.requests().size(), 0u);
  // A Mimir failure is returned as it is: no fall-back to Prometheus.
  mimir->SetCanned(MimirStandIn::Canned{503, "text/plain", "down"});
  auto failed = service->QueryWorkloadMetrics(Context::Background(), "fake",
                                              WorkloadMetricQuery{{"web.1"}, "shop", "cpu", "1h", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mimir returned http 503: Service Unavailable");
  EXPECT_EQ(prometheus.requests().size(), 0u);
}

TEST_F(MimirTest, AnswersThatAreNoSeries) {
  Build();
  struct Case {
    MimirStandIn::Canned answer;
    const char* error;
  };
  const Case cases[] = {
      {{502, "text/html", "<html>bad gateway</html>"}, "mimir returned http 502: Bad Gateway"},
      {{200, "text/plain", "ok"}, R"(mimir returned non-JSON response (content-type "text/plain"))"},
      {{200, "application/json", R"(["not","a","range","answer"])"}, "mimir returned unexpected response"},
      {{200, "application/json", R"({"status":"success","data":{"result":"none"}})"}, "mimir returned unexpected response"},
      {{200, "application/json", R"({"status":"error","errorType":"bad_data","error":"parse error"})"},
       "mimir query failed: bad_data - parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    mimir->SetCanned(c.answer);
    auto r = Series("cpu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An answer with a status is an answer: the entry stays.
  EXPECT_EQ(provider->PoolSize(), 1u);
  // A series whose values hold NaN or +Inf leaves those points out.
  mimir->SetCanned(MimirStandIn::Canned{200, "application/json", R"({"status":"success","data":{"resultType":"matrix",
      "result":[{"metric":{},"values":[[1700000000,"1"],[1700000060,"NaN"],[1700000120,"+Inf"],[1700000180,"2.5"]]}]}})"});
  auto r = Series("cpu");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->values, (std::vector<double>{1, 2.5}));
}

TEST_F(MimirTest, ARequestWithoutAnswerStopsItsForwardAndTheNextQueryOpensANewOne) {
  Build();
  ASSERT_TRUE(Series("memory"));
  auto first = NginxForward();
  ASSERT_TRUE(first);
  // The pod's port now leads nowhere: the forward itself stays up at the
  // cluster access object, but the request gets no HTTP answer.
  mimir->CloseDoor(3);
  auto failed = Series("memory");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to query mimir: ")) << failed.error().message();
  EXPECT_EQ(provider->PoolSize(), 0u);
  EXPECT_FALSE(NginxForward()) << "the failed entry's forward must be stopped";
  // The pod comes back on a new door: the next query opens a new forward.
  cluster.server.SetPortForwardTarget("mimir", "mimir-nginx-1", 8080, "127.0.0.1:" + std::to_string(mimir->AddDoor()));
  auto again = Series("memory");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(LastDoor(*mimir), 4);
  auto second = NginxForward();
  ASSERT_TRUE(second);
  EXPECT_NE(second->local_port, first->local_port);
}

TEST_F(MimirTest, TenantCandidatesAreProbedInOrder) {
  struct Case {
    std::string cluster;
    std::vector<std::string> hints;
    std::vector<std::string> user_stats;
    std::vector<std::string> probes;
    std::vector<std::string> tenants;
  };
  const Case cases[] = {
      {"fake", {"team-a", "", "team-a"}, {"x", "y"}, {"team-a", "x", "y"}, {"team-a"}},
      {"team/prod", {}, {}, {"anonymous", "0", "team/prod", "prod"}, {}},
      // A hint that cannot go into the header is no candidate.
      {"fake", {"bad\r\nX-Evil: 1", "team-a"}, {"team-a"}, {"team-a"}, {"team-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster + " " + std::to_string(c.hints.size()));
    k8s::testutil::FakeCluster named({}, c.cluster);
    mimir = std::make_unique<MimirStandIn>(std::map<std::string, int>{{"team-a", peer_->port()}}, c.user_stats);
    AddMimir(named.server, *mimir);
    MimirProvider::Options options;
    options.clock = clock.get();
    options.pause_after_create = 0ms;
    options.background_tasks = false;
    auto p = MimirProvider::NewMimirProvider(named.access, NewCache(), options);
    p->SetTenantLookup([](const std::string&) { return std::string("never-sent"); });
    auto tenants = p->DiscoverTenants(Context::Background(), c.cluster, c.hints);
    ASSERT_TRUE(tenants) << tenants.error().message();
    EXPECT_EQ(*tenants, c.tenants);
    std::vector<std::string> probes;
    for (const auto& seen : mimir->seen()) {
      if (seen.path == "/distributor/all_user_stats") {
        EXPECT_FALSE(seen.has_tenant);
        EXPECT_EQ(seen.accept, "application/json");
      } else {
        EXPECT_EQ(seen.path, "/prometheus/api/v1/labels");
        probes.push_back(seen.tenant);
      }
    }
    EXPECT_EQ(probes, c.probes);
  }
}

TEST_F(MimirTest, AStoredTenantThatCannotBeSentFailsBeforeAnyRequest) {
  Build();
  tenant = "team-a\nX-Other: 1";
  auto r = Series("cpu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid mimir tenant "team-a\x0aX-Other: 1": a tenant must not hold CR, LF or NUL)");
  EXPECT_TRUE(mimir->seen().empty());
  // An empty tenant sends no header: the stand-in refuses as Mimir does.
  tenant = "";
  auto anonymous = Series("cpu");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "mimir returned http 401: Unauthorized");
  EXPECT_FALSE(mimir->seen().back().has_tenant);
}

TEST_F(MimirTest, AClusterWithoutCandidates) {
  mimir = std::make_unique<MimirStandIn>(std::map<std::string, int>{}, std::vector<std::string>{});
  Put(cluster.server, ServiceObject("monitoring", "prometheus", json::array{json::object{{"port", 9090}}}));
  MimirProvider::Options options;
  options.background_tasks = false;
  provider = MimirProvider::NewMimirProvider(cluster.access, cache, options);
  auto info = provider->Detect("fake");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, ProviderInfo::NotFound("mimir"));
  uint64_t lists = cluster.server.RequestsTo("/api/v1/services");
  ASSERT_TRUE(provider->Detect("fake"));  // the not-found answer is cached
  EXPECT_EQ(cluster.server.RequestsTo("/api/v1/services"), lists);
  EXPECT_EQ(Series("cpu").error().message(), "mimir not detected in cluster");
  EXPECT_EQ(provider->DiscoverTenants(Context::Background(), "fake", {"a"}).error().message(),
            "mimir not detected in cluster");
  auto list = provider->DetectAllMimirServices("fake");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(provider->Install("fake", "x").error().message(),
            "mimir installation is not supported - please install via Helm chart: helm install mimir "
            "grafana/mimir-distributed");
}

TEST_F(MimirTest, IdleSweepAndKeepAliveOnTheTestClock) {
  Build();
  ASSERT_TRUE(Series("memory"));
  ASSERT_EQ(provider->PoolSize(), 1u);
  mimir->ClearSeen();
  clock->Advance(9min);
  provider->keepAlivePortForwardsOnce();
  auto seen = mimir->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/prometheus/api/v1/status/buildinfo");
  EXPECT_FALSE(seen[0].has_tenant);
  provider->cleanupUnusedPortForwardsOnce();
  EXPECT_EQ(provider->PoolSize(), 1u);  // 9 minutes idle
  clock->Advance(1min + 1s);            // the probe was no use
  provider->cleanupUnusedPortForwardsOnce();
  EXPECT_EQ(provider->PoolSize(), 0u);
  EXPECT_FALSE(NginxForward());
}

TEST_F(MimirTest, ThroughTheBinaryTheStoredSettingsReachTheProvider) {
  Build();
  halcyra::testing::Backend::Options options;
  options.home = cluster.home.path();
  halcyra::testing::Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  auto http = backend.Client();
  auto put = http.Request("PUT", "/api/v1/metrics/settings?cluster=fake", {{"Content-Type", "application/json"}},
                          R"({"mimirTenant":"team-a","mimirService":"mimir-gateway"})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto series = http.Request("POST", "/api/v1/metrics/pods/shop/web-1?cluster=fake",
                             {{"Content-Type", "application/json"}}, R"({"metricType":"memory","timeRange":"1h"})");
  ASSERT_EQ(series.status, 200) << series.body;
  auto values = boost::json::parse(series.body).at("values").as_array();
  ASSERT_FALSE(values.empty());
  for (const auto& v : values) EXPECT_EQ(v.to_number<double>(), 268435456);
  EXPECT_EQ(LastDoor(*mimir), 2);  // mimir-gateway's pod
  EXPECT_EQ(mimir->seen().back().tenant, "team-a");
  auto tenants = http.Request("GET", "/api/v1/metrics/tenants?cluster=fake&hint=team-a");
  EXPECT_EQ(tenants.body, R"({"tenants":["team-a"]})");
}

}  // namespace
}  // namespace halcyra::metrics
