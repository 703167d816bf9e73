// Search through the real binary against the fake API server: objects of a
// subscribed live list are found (and lose their documents) within the live
// bound and survive a restart with the cluster gone; the index route answers
// at once, puts the kinds in, lists the unwatched types after its wait and
// reports them; with halcyra_WATCH_ALL the bridge watches every listable type
// cluster-wide until the cluster is released.
#include <csignal>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "k8s/cluster_client_util.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"
#include "support/eventually.h"

namespace halcyra::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The event window (100 ms) and at most 2 s of a cached answer, plus the
// live list's own delivery.
constexpr auto kLiveBound = 2500ms;

// The names (kind "/" name) of the search answer for `q` in cluster fake.
// Each call names one more cluster that does not exist, so that it is never
// answered from an answer cached before the listing or the reload (those
// raise no version).
std::set<std::string> Found(HttpClient& http, const std::string& q) {
  static int calls = 0;
  auto reply = http.Get(fmt::format("/api/v1/search?q={}&clusters=fake&clusters=zz-none-{}&limit=100", q, calls++));
  std::set<std::string> out;
  if (reply.status != 200) return out;
  const json::value answer = json::parse(reply.body);
  for (const auto& r : answer.at("results").as_array()) {
    const json::value& doc = r.at("resource");
    out.insert(fmt::format("{}/{}", doc.at("kind").as_string().c_str(), doc.at("name").as_string().c_str()));
  }
  return out;
}

Result<std::string> Kubectl(k8s::testutil::FakeCluster& cluster, std::vector<std::string> args) {
  return k8s::testutil::Kubectl(cluster.kubeconfig, cluster.home.path(), std::move(args));
}

TEST(SearchEndToEnd, LiveListObjectsAreFoundAndSurviveARestart) {
  k8s::testutil::FakeCluster cluster;
  Backend::Options options;
  options.home = cluster.home.path();
  std::optional<Backend> backend(std::in_place, options);
  ASSERT_TRUE(backend->Start()) << backend->process().Stderr();
  HttpClient http = backend->Client();

  TestClient channel(backend->port());
  ASSERT_EQ(channel.Connect(), 101);
  ASSERT_TRUE(channel.Write(R"({"type":"subscribe","payload":{"topic":"items:fake::v1:pods:"}})"));
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open >= 1; }, 20s));
  EXPECT_TRUE(Found(http, "e2e-web").empty());

  ASSERT_TRUE(Kubectl(cluster, {"run", "e2e-web", "--image=nginx", "--restart=Never"}));
  auto created = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Found(http, "e2e-web").contains("Pod/e2e-web"); }, 20s));
  EXPECT_LE(std::chrono::steady_clock::now() - created, kLiveBound);

  ASSERT_TRUE(Kubectl(cluster, {"delete", "pod", "e2e-web", "--wait=false"}));
  auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !Found(http, "e2e-web").contains("Pod/e2e-web"); }, 20s));
  EXPECT_LE(std::chrono::steady_clock::now() - deleted, kLiveBound);

  // Stopped a second after a create: the row is written on the way down and
  // read back at the next start, with the cluster gone.
  ASSERT_TRUE(Kubectl(cluster, {"run", "e2e-db", "--image=postgres", "--restart=Never"}));
  std::this_thread::sleep_for(1s);
  backend->process().Signal(SIGTERM);
  auto status = backend->process().Wait(40s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  backend.reset();
  cluster.server.Stop();
  Backend again(options);
  ASSERT_TRUE(again.Start()) << again.process().Stderr();
  HttpClient http2 = again.Client();
  EXPECT_TRUE(Eventually([&] { return Found(http2, "e2e-db").contains("Pod/e2e-db"); }, 20s));
}

TEST(SearchEndToEnd, IndexRouteListsUnwatchedTypesAfterItsWait) {
  k8s::testutil::FakeCluster cluster;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cluster.server.store().Put(json::object{
        {"apiVersion", "v1"},
        {"kind", "ConfigMap"},
        {"metadata", json::object{{"name", fmt::format("e2e-settings-{}", i)}, {"namespace", "default"}}}}));
  }
  Backend::Options options;
  options.home = cluster.home.path();
  Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  HttpClient http = backend.Client();

  auto missing = http.Request("POST", "/api/v1/search/index/cluster", {}, "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"cluster parameter is required"})");
  EXPECT_EQ(http.Get("/api/v1/search/index/status").status, 400);
  auto before = json::parse(http.Get("/api/v1/search/index/status?cluster=fake").body);
  EXPECT_EQ(before.at("currentStatus"), "Not indexed");

  auto accepted = http.Request("POST", "/api/v1/search/index/cluster?cluster=fake", {}, "not read");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, R"({"cluster":"fake","message":"Indexing and watching started for cluster fake"})");
  // The kinds at once.
  EXPECT_TRUE(Eventually([&] { return Found(http, "Deployment").contains("KindDefinition/Deployment"); }, 10s));
  EXPECT_TRUE(Found(http, "e2e-settings").empty());
  // The listing after the 30 s wait.
  const std::set<std::string> settings{"ConfigMap/e2e-settings-0", "ConfigMap/e2e-settings-1",
                                       "ConfigMap/e2e-settings-2"};
  std::set<std::string> found;
  ASSERT_TRUE(Eventually(
      [&] {
        found = Found(http, "e2e-settings");
        return std::includes(found.begin(), found.end(), settings.begin(), settings.end());
      },
      60s))
      << fmt::format("{}", fmt::join(found, ", ")) << "\n"
      << http.Get("/api/v1/search/index/status?cluster=fake").body;
  json::value status;
  ASSERT_TRUE(Eventually(
      [&] {
        status = json::parse(http.Get("/api/v1/search/index/status?cluster=fake").body);
        return status.at("active") == false;
      },
      60s));
  const std::string text(status.at("currentStatus").as_string());
  int indexed = 0, total = -1;
  ASSERT_EQ(std::sscanf(text.c_str(), "Indexed %d/%d resources", &indexed, &total), 2) << text;
  EXPECT_GT(total, 10);
  EXPECT_EQ(indexed, total);
  EXPECT_EQ(status.at("progress"), 100);
  EXPECT_EQ(status.at("startTime"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(status.as_object().contains("errors"));
}

TEST(SearchEndToEnd, WatchAllWatchesEveryListableTypeUntilTheRelease) {
  k8s::testutil::FakeCluster cluster;
  // The types the bridge watches: listable and watchable, no subresource,
  // no events, no component statuses.
  size_t watchable = 0;
  for (const auto& t : cluster.server.store().Types()) {
    auto has = [&](std::string_view verb) { return std::find(t.verbs.begin(), t.verbs.end(), verb) != t.verbs.end(); };
    if (has("list") && has("watch") && t.kind != "Event" && t.kind != "ComponentStatus" && t.resource != "events") {
      ++watchable;
    }
  }
  ASSERT_GT(watchable, 20u);
  Backend::Options options;
  options.home = cluster.home.path();
  options.env["halcyra_WATCH_ALL"] = " Yes ";
  Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  HttpClient http = backend.Client();

  EXPECT_EQ(http.Request("POST", "/api/v1/search/index/cluster?cluster=fake", {}, "").status, 202);
  ASSERT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == watchable; }, 30s))
      << cluster.server.counters().watches_open << " of " << watchable;
  // A second request takes no second set.
  EXPECT_EQ(http.Request("POST", "/api/v1/search/index/cluster?cluster=fake", {}, "").status, 202);

  auto made = Kubectl(cluster, {"run", "e2e-later", "--image=nginx", "--restart=Never"});
  ASSERT_TRUE(made) << made.error().message();
  auto created = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Found(http, "e2e-later").contains("Pod/e2e-later"); }, 20s));
  EXPECT_LE(std::chrono::steady_clock::now() - created, kLiveBound);
  std::this_thread::sleep_for(3s);  // the second request's starts are over
  EXPECT_EQ(cluster.server.counters().watches_open, watchable);

  auto released = http.Request("POST", "/api/v1/clusters/release", {{"Content-Type", "application/json"}},
                               R"({"cluster":"fake"})");
  EXPECT_EQ(released.status, 200);
  EXPECT_TRUE(Eventually([&] { return cluster.server.counters().watches_open == 0; }, 20s))
      << cluster.server.counters().watches_open;
}

}  // namespace
}  // namespace halcyra::testing
