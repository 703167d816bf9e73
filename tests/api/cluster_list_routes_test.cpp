// The cluster list, refresh, status and namespace routes in-process, over a
// double of the cluster access interface, the real cache and a status
// manager double.
#include "api/cluster_list_handlers.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_fixtures.h"
#include "cache/cache.h"
#include "websocket/channel_fixtures.h"
#include "websocket/core/hub.h"
#include "websocket/transport/router.h"
#include "websocket/transport/subscription_manager.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using testing::Json;
using testing::Reply;

// Counts what the routes ask of the clusters.
class FakeAccess : public k8s::Interface {
 public:
  // The call is counted before the error is returned, so failed listings show in list_calls too.
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override {
    std::lock_guard lock(mu);
    ++list_calls;
    if (list_error) return Fail(*list_error);
    return clusters;
  }
  // Only notes the name. An empty name is what the refresh route sends, while a forced status
  // sends its own cluster.
  void RefreshClusterCache(const std::string& cluster) override {
    std::lock_guard lock(mu);
    refreshed.push_back(cluster);
  }
  // Stands for a probe. It measures how many calls overlap, then counts the call under the name
  // and picks the answer: an error for names starting with "broken", an entry of statuses if there
  // is one, otherwise a healthy status with 7 ms. Tests use that 7 to recognise a probed answer,
  // as stored ones carry other times.
  Result<k8s::ClusterStatus> GetClusterStatus(const Context&, const std::string& cluster) override {
    // Done before the lock is taken. Under mu the probes would run one after another and the
    // overlap would stay at 1.
    int now = ++running;
    int seen = max_running.load();
    // Raises the maximum without a lock. A failed exchange loads the current maximum into seen, so
    // the loop tries again only while this call's number is still higher: with now at 5 and a
    // maximum that another thread has just set to 6, it stops and leaves the 6.
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    // Keeps the call counted as running for a while, so that parallel probes really meet. The
    // default of zero keeps the other tests quick.
    std::this_thread::sleep_for(probe_time);
    --running;
    std::lock_guard lock(mu);
    ++probes[cluster];
    if (cluster.starts_with("broken")) return Fail(Error("probe blew up"));
    if (auto it = statuses.find(cluster); it != statuses.end()) return it->second;
    return k8s::ClusterStatus{.name = cluster, .healthy = true, .response_time_ms = 7};
  }
  // Counts failures as well as successes, which lets a test see whether a failure was asked for
  // again. The name "a<b" is there for the escaping in the reply.
  Result<std::vector<std::string>> ListNamespaces(const std::string& cluster) override {
    std::lock_guard lock(mu);
    ++namespace_calls;
    if (cluster == "down") return Fail(Error("failed to list namespaces: Get \"https://10.0.0.1/api/v1/namespaces\": "
                                             "dial tcp 10.0.0.1:443: connect: connection refused"));
    return std::vector<std::string>{"default", "a<b", "kube-system"};
  }

  // Looking up an unknown name adds it with a count of 0, which leaves TotalProbes unchanged.
  int Probes(const std::string& cluster) {
    std::lock_guard lock(mu);
    return probes[cluster];
  }
  int TotalProbes() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [c, count] : probes) n += count;
    return n;
  }

  // Taken inside the methods because a batch probes from several threads. Tests set and read the
  // fields directly between requests.
  std::mutex mu;
  // Besides being the answer to the list route, these names decide whether a probed status is
  // cached: one that is not listed here is probed again on each query.
  std::vector<k8s::ClusterInfo> clusters;
  std::optional<Error> list_error;
  int list_calls = 0;
  int namespace_calls = 0;
  std::vector<std::string> refreshed;
  std::map<std::string, k8s::ClusterStatus> statuses;
  std::map<std::string, int> probes;
  std::chrono::milliseconds probe_time{0};
  // Atomic, because both counters change outside mu.
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
};

// Holds statuses that the test puts in by hand, each with an age of its own choosing. The routes
// can thus meet a new, an old or a missing status without any waiting.
class FakeStatusManager : public cluster::StatusManagerInterface {
 public:
  // Gives out everything regardless of age, unlike the two YoungerThan methods.
  std::map<std::string, cluster::SharedClusterStatus> GetAllStatuses() const override {
    std::lock_guard lock(mu);
    ++all_calls;
    return known;
  }
  cluster::SharedClusterStatus GetStatus(const std::string& cluster) const override {
    std::lock_guard lock(mu);
    auto it = known.find(cluster);
    return it == known.end() ? nullptr : it->second;
  }
  // An entry exactly as old as the limit is left out: with a limit of 30 s, 29 s passes and 30 s
  // does not. GetStatusYoungerThan draws the same line.
  std::map<std::string, cluster::SharedClusterStatus> GetStatusesYoungerThan(
      std::chrono::steady_clock::duration max_age) const override {
    std::lock_guard lock(mu);
    ++all_calls;
    std::map<std::string, cluster::SharedClusterStatus> out;
    for (const auto& [name, status] : known) {
      if (Age(name) < max_age) out.emplace(name, status);
    }
    return out;
  }
  cluster::SharedClusterStatus GetStatusYoungerThan(const std::string& cluster,
                                           std::chrono::steady_clock::duration max_age) const override {
    std::lock_guard lock(mu);
    auto it = known.find(cluster);
    return it == known.end() || Age(cluster) >= max_age ? nullptr : it->second;
  }
  // Answers from fresh and leaves known as it is, so a test can tell a forced result from the
  // stored one. Null means that the manager could not give a status, and the route then has to
  // find one elsewhere.
  cluster::SharedClusterStatus RefreshCluster(const std::string& cluster) override {
    std::lock_guard lock(mu);
    refreshed.push_back(cluster);
    auto it = fresh.find(cluster);
    return it == fresh.end() ? nullptr : it->second;
  }

  // Takes no lock: its callers already hold mu, and a std::mutex must not be locked twice by the
  // same thread.
  std::chrono::steady_clock::duration Age(const std::string& cluster) const {
    auto it = ages.find(cluster);
    return it == ages.end() ? std::chrono::steady_clock::duration::zero() : it->second;
  }

  // Mutable because the const query methods have to lock it.
  mutable std::mutex mu;
  mutable int all_calls = 0;
  std::map<std::string, cluster::SharedClusterStatus> known;
  std::map<std::string, std::chrono::steady_clock::duration> ages;  // of `known` entries; absent: new
  std::map<std::string, cluster::SharedClusterStatus> fresh;  // what RefreshCluster answers
  std::vector<std::string> refreshed;
};

// Builds a stored status. The default of 1 ms differs from the 7 ms of a probe, so responseTimeMs
// tells a test where an answer came from.
cluster::SharedClusterStatus Status(std::string name, bool healthy, std::string error = "", int64_t ms = 1) {
  return std::make_shared<const k8s::ClusterStatus>(
      k8s::ClusterStatus{.name = std::move(name), .healthy = healthy, .error = std::move(error), .response_time_ms = ms});
}

// Puts the routes over the fake access, the fake manager and a real cache, with a hub whose one
// connection records what is announced. A test first calls Routes to choose whether there is a
// manager, then fills the fakes and sends requests.
class ClusterListRoutesTest : public ::testing::Test {
 protected:
  ClusterListRoutesTest() {
    hub = websocket::core::Hub::NewHub(websocket::core::DefaultHubConfig(), websocket::transport::NewRouter(),
                                       websocket::transport::NewSubscriptionManager());
    // Registered before any request, so the first announcement is already recorded. EXPECT is used
    // because a fatal assertion cannot be used in a constructor.
    EXPECT_TRUE(hub->RegisterConnection(channel));
    handler = Handler::FromParts({.k8s = access, .cache = cache});
    // The announcements of unhealthy clusters reach the fake connection through this hub.
    handler->SetWSHub(hub);
  }
  // Stops the hub while the connection and the other members still exist, and fails the test if
  // that takes longer than five seconds.
  ~ClusterListRoutesTest() override {
    EXPECT_TRUE(hub->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
  }

  // Routes over the doubles; `with_manager` decides whether a status
  // manager is there.
  http::Engine& Routes(bool with_manager) {
    // The routes object stays a member because the engine keeps being used after this method
    // returns.
    routes = std::make_unique<ClusterListHandlers>(ClusterListHandlers::Deps{
        handler, access, cache, with_manager ? std::shared_ptr<cluster::StatusManagerInterface>(manager) : nullptr});
    engine = std::make_unique<http::Engine>();
    routes->RegisterRoutes(engine->Group("/api/v1"));
    return *engine;
  }
  // Routes must have run before, since the engine is null until then.
  Reply Get(const std::string& target) { return testing::Serve(*engine, "GET", target); }
  Reply Post(const std::string& target, const std::string& body = "") {
    return testing::Serve(*engine, "POST", target, body);
  }
  // Returns all that the connection was sent, unfiltered. Tests can use its size as the number of
  // announcements because these routes put nothing else on it here.
  std::vector<std::string> ClusterErrors() { return channel->Sent(); }

  std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
  std::shared_ptr<FakeStatusManager> manager = std::make_shared<FakeStatusManager>();
  std::shared_ptr<cache::Cache> cache = cache::New(std::chrono::minutes(5), cache::Duration(0));
  std::shared_ptr<websocket::core::Hub> hub;
  std::shared_ptr<websocket::testing::FakeConnection> channel = websocket::testing::FakeConnection::Make();
  std::shared_ptr<Handler> handler;
  std::unique_ptr<ClusterListHandlers> routes;
  std::unique_ptr<http::Engine> engine;
};

// The count of ListClusters calls shows where each answer comes from: 1 after two lists, 2 after
// the refresh, and still 2 after the list that follows.
TEST_F(ClusterListRoutesTest, ListIsCachedAndRefreshReplacesIt) {
  Routes(false);
  access->clusters = {{"a", "/k/one"}, {"b&c", "/k/two"}};
  Reply r = Get("/api/v1/clusters");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"clusters":[{"name":"a","kubeconfig":"/k/one"},{"name":"b\u0026c","kubeconfig":"/k/two"}]})");
  // Changes the clusters behind the cache; an unchanged reply shows that the access was not asked
  // again.
  access->clusters.push_back({"d", "/k/one"});
  EXPECT_EQ(Get("/api/v1/clusters").body, r.body);  // from the cache
  EXPECT_EQ(access->list_calls, 1);

  // The route needs no body and must not mind one that is not JSON.
  Reply refreshed = Post("/api/v1/clusters/refresh", "ignored");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(Json(refreshed.body).at("clusters").as_array().size(), 3u);
  // The empty name asks for all clusters to be refreshed, not a single one.
  EXPECT_THAT(access->refreshed, ElementsAre(""));
  EXPECT_EQ(Get("/api/v1/clusters").body, refreshed.body);
  EXPECT_EQ(access->list_calls, 2) << "the list after a refresh was not answered from the cache";
}

TEST_F(ClusterListRoutesTest, EmptyInventoryAndRefreshFailure) {
  Routes(false);
  // An empty inventory must be written as [] and not as null. This call also puts the empty list
  // into the cache, which the end of the test depends on.
  EXPECT_EQ(Get("/api/v1/clusters").body, R"({"clusters":[]})");
  testing::LogCapture log;
  access->list_error = Error("kubeconfig exploded");
  // The same error gets 500 from the refresh but 200 from the plain list below. Clients of the
  // list have to look for the "error" key.
  Reply r = Post("/api/v1/clusters/refresh");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"kubeconfig exploded"})");
  EXPECT_FALSE(log.Faults().empty());
  // The failed refresh dropped the cached list; the next list computes again.
  Reply again = Get("/api/v1/clusters");
  EXPECT_EQ(again.status, 200);
  // Had the old entry survived the failed refresh, the empty list would come back here.
  EXPECT_EQ(again.body, R"({"error":"kubeconfig exploded"})");
}

// Goes through the sources of a status in their order: a manager status younger than 30 s, then
// the cache, then a probe.
TEST_F(ClusterListRoutesTest, StatusFromTheManagerAnnouncesUnhealthyClusters) {
  Routes(true);
  // A missing parameter and an empty one are both refused.
  EXPECT_EQ(Get("/api/v1/cluster/status").status, 400);
  EXPECT_EQ(Get("/api/v1/cluster/status?cluster=").body, R"({"error":"cluster parameter is required"})");

  manager->known["sick"] = Status("sick", false, "dial tcp 10.0.0.9:443: connect: connection refused", 12);
  // Unhealthy but without an error text, which is the one difference that keeps it from being
  // announced.
  manager->known["quiet"] = Status("quiet", false, "");
  for (int i = 0; i < 2; ++i) {
    Reply r = Get("/api/v1/cluster/status?cluster=sick");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"name":"sick","healthy":false,"error":"dial tcp 10.0.0.9:443: connect: connection refused",)"
              R"("responseTimeMs":12})");
  }
  ASSERT_EQ(ClusterErrors().size(), 2u);  // on every query
  // The code is derived from the error text: a refused connection becomes connection_failed.
  EXPECT_EQ(Json(ClusterErrors()[0]).at("errorCode"), "connection_failed");
  EXPECT_EQ(Get("/api/v1/cluster/status?cluster=quiet").status, 200);
  EXPECT_EQ(ClusterErrors().size(), 2u) << "an unhealthy status without text was announced";
  // The manager's answers alone were enough so far; no cluster was contacted.
  EXPECT_EQ(access->TotalProbes(), 0);

  // Unknown to the manager: probed once, then cached for 30 s.
  access->clusters = {{"new", "/k/one"}, {"stale", "/k/one"}};
  // "new" is in the cluster list, so its probe result may be cached, and the second query causes
  // no further probe.
  EXPECT_EQ(Get("/api/v1/cluster/status?cluster=new").body, R"({"name":"new","healthy":true,"responseTimeMs":7})");
  EXPECT_EQ(Get("/api/v1/cluster/status?cluster=new").status, 200);
  EXPECT_EQ(access->Probes("new"), 1);

  // A stored status as old as a cache entry's life no longer answers: the
  // query probes (and caches) as if the manager had none.
  manager->known["stale"] = Status("stale", true, "", 1);
  // Exactly at the limit, which already counts as too old.
  manager->ages["stale"] = std::chrono::seconds(30);
  // 7 is the time of a probe; the stored status would have shown 1.
  EXPECT_EQ(Json(Get("/api/v1/cluster/status?cluster=stale").body).at("responseTimeMs"), 7);
  EXPECT_EQ(Get("/api/v1/cluster/status?cluster=stale").status, 200);
  EXPECT_EQ(access->Probes("stale"), 1);
  manager->ages["stale"] = std::chrono::seconds(29);
  // One second younger, the stored status counts again. It wins over the 7 ms entry that the probe
  // has just cached, so the manager is asked before the cache.
  EXPECT_EQ(Json(Get("/api/v1/cluster/status?cluster=stale").body).at("responseTimeMs"), 1);

  // A name the cluster list does not know is answered by a probe of its
  // own every time and leaves no cache entry.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Json(Get("/api/v1/cluster/status?cluster=ghost").body).at("name"), "ghost");
  }
  EXPECT_EQ(access->Probes("ghost"), 2);
  // Without this rule, a client could fill the cache with entries for made-up names.
  EXPECT_FALSE(cache->Get<k8s::ClusterStatus>("status:ghost"));
}

// The three sources disagree on purpose: the manager's stored status is healthy, its refreshed one
// has a certificate error, and the cache entry carries 99 ms. Each reply therefore shows which one
// was used.
TEST_F(ClusterListRoutesTest, ForcedStatus) {
  Routes(true);
  manager->known["c"] = Status("c", true);
  manager->fresh["c"] = Status("c", false, "x509: certificate has expired or is not yet valid", 3);
  cache->Set("status:c", k8s::ClusterStatus{.name = "c", .healthy = true, .response_time_ms = 99}, std::chrono::minutes(1));

  // Only the exact lower-case text "true" forces; any of these leaves the query an ordinary one.
  for (const char* not_forced : {"TRUE", "1", "True", "yes"}) {
    Reply r = Get(std::string("/api/v1/cluster/status?cluster=c&force=") + not_forced);
    EXPECT_EQ(Json(r.body).at("healthy"), true) << not_forced;
  }
  EXPECT_TRUE(manager->refreshed.empty());

  Reply forced = Get("/api/v1/cluster/status?cluster=c&force=true");
  EXPECT_EQ(Json(forced.body).at("error"), "x509: certificate has expired or is not yet valid");
  // Forcing does two things: it drops what the access layer keeps for this cluster, and then has
  // the manager look again.
  EXPECT_THAT(access->refreshed, ElementsAre("c"));
  EXPECT_THAT(manager->refreshed, ElementsAre("c"));
  // A forced result is announced like a stored one, here with the code made from the certificate
  // text.
  EXPECT_EQ(Json(ClusterErrors().back()).at("errorCode"), "cert_error");
  auto cached = cache->Get<k8s::ClusterStatus>("status:c");
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->response_time_ms, 99) << "the forced query touched the cache entry";

  // No status from the manager: the cached one answers.
  Reply fallback = Get("/api/v1/cluster/status?cluster=other&force=true");
  EXPECT_EQ(Json(fallback.body).at("name"), "other");
  // "other" has no fresh status, no stored one and no cache entry, so the fallback ends in one
  // probe.
  EXPECT_EQ(access->Probes("other"), 1);
}

// With no manager there is nobody to refresh the status. The access layer is still told to drop
// its data for the cluster, but the reply comes from the 99 ms entry and no probe is made.
TEST_F(ClusterListRoutesTest, ForcedStatusWithoutManagerMayBeAnsweredFromTheCache) {
  Routes(false);
  access->clusters = {{"c", "/k/one"}};
  cache->Set("status:c", k8s::ClusterStatus{.name = "c", .healthy = true, .response_time_ms = 99}, std::chrono::minutes(1));
  Reply r = Get("/api/v1/cluster/status?cluster=c&force=true");
  EXPECT_EQ(r.body, R"({"name":"c","healthy":true,"responseTimeMs":99})");
  EXPECT_THAT(access->refreshed, ElementsAre("c"));
  EXPECT_EQ(access->TotalProbes(), 0);

  // A probe that fails answers 200 with the error object, and is not cached.
  Reply broken = Get("/api/v1/cluster/status?cluster=broken-1");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, R"({"error":"probe blew up"})");
  // Asked again to show that the failure was not kept: the count goes to 2.
  Get("/api/v1/cluster/status?cluster=broken-1");
  EXPECT_EQ(access->Probes("broken-1"), 2);
}

// The clusters key must hold an array of strings. A missing key and null are refused, while an
// empty array is valid and gives an empty map. Extra keys are ignored, but a force that is not a
// boolean is an error.
TEST_F(ClusterListRoutesTest, BatchBodies) {
  Routes(true);
  struct Case {
    std::string body;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"", 400},
                                         {"{}", 400},
                                         {R"({"clusters":null})", 400},
                                         {R"({"clusters":"a"})", 400},
                                         {R"({"clusters":[1]})", 400},
                                         {R"({"clusters":["a"],"force":"yes"})", 400},
                                         {R"({"clusters":[]})", 200},
                                         {R"({"clusters":[],"cachedOnly":true,"extra":1})", 200}}) {
    Reply r = Post("/api/v1/clusters/status/batch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"statuses":{}})");
    } else {
      EXPECT_TRUE(Json(r.body).as_object().contains("error")) << r.body;
    }
  }
}

// Sends 250 names with no manager, so each answer needs a probe. The first 200 in the order of the
// request are kept, c000 to c199, and the rest are left out without an error.
TEST_F(ClusterListRoutesTest, BatchCutsAt200AndProbesAtMost20AtOnce) {
  Routes(false);
  // Long enough for probes to overlap, so that the maximum can show both that they run in parallel
  // and that the limit holds.
  access->probe_time = std::chrono::milliseconds(20);
  json::array names;
  for (int i = 0; i < 250; ++i) {
    names.push_back(json::string(fmt::format("c{:03}", i)));
    // The names are also listed as known clusters; otherwise the results would not be cached and
    // the second batch would probe again.
    access->clusters.push_back({fmt::format("c{:03}", i), "/k/one"});
  }
  Reply r = Post("/api/v1/clusters/status/batch", json::serialize(json::object{{"clusters", names}}));
  EXPECT_EQ(r.status, 200);
  json::value reply = Json(r.body);
  const auto& statuses = reply.at("statuses").as_object();
  EXPECT_EQ(statuses.size(), 200u);
  EXPECT_TRUE(statuses.contains("c000"));
  EXPECT_TRUE(statuses.contains("c199"));
  EXPECT_FALSE(statuses.contains("c200"));
  EXPECT_EQ(access->TotalProbes(), 200);
  EXPECT_LE(access->max_running.load(), 20);
  // Guards against a batch that keeps the limit only by probing one cluster at a time.
  EXPECT_GT(access->max_running.load(), 1);
  // A second batch is answered from the cache.
  Post("/api/v1/clusters/status/batch", json::serialize(json::object{{"clusters", names}}));
  EXPECT_EQ(access->TotalProbes(), 200);
}

// Walks one set of 250 stored statuses through the batch options. The steps build on each other:
// ages and fresh entries added along the way stay in place for the later requests.
TEST_F(ClusterListRoutesTest, BatchFromTheManager) {
  Routes(true);
  json::array names;
  for (int i = 0; i < 250; ++i) {
    std::string name = fmt::format("m{:03}", i);
    names.push_back(json::string(name));
    // These names are in the manager but not in the access layer's cluster list.
    manager->known[name] = Status(name, true);
  }
  // cachedOnly: every known cluster, no cut, no probe.
  Reply cached = Post("/api/v1/clusters/status/batch",
                      json::serialize(json::object{{"clusters", names}, {"cachedOnly", true}}));
  EXPECT_EQ(Json(cached.body).at("statuses").as_object().size(), 250u);

  // All 200 known: answered at once.
  Reply known = Post("/api/v1/clusters/status/batch", json::serialize(json::object{{"clusters", names}}));
  // Without cachedOnly the cut applies again, even though all the answers are already at hand.
  EXPECT_EQ(Json(known.body).at("statuses").as_object().size(), 200u);
  EXPECT_EQ(access->TotalProbes(), 0);

  // Some unknown: only those are probed; one that fails maps to null; the
  // batch sends no cluster_error.
  manager->known["sick"] = Status("sick", false, "connection refused");
  // Five names but four keys in the reply, as "ghost" is asked twice. It is probed once, which
  // with "broken-9" makes the two probes counted below.
  Reply mixed = Post("/api/v1/clusters/status/batch",
                     R"({"clusters":["m001","ghost","broken-9","ghost","sick"]})");
  EXPECT_EQ(mixed.status, 200);
  auto statuses = Json(mixed.body).at("statuses").as_object();
  EXPECT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses.at("m001").at("healthy"), true);
  EXPECT_EQ(statuses.at("ghost").at("name"), "ghost");
  // A failed probe keeps its key with null, so the caller can tell it from a name that was left
  // out.
  EXPECT_TRUE(statuses.at("broken-9").is_null());
  EXPECT_EQ(statuses.at("sick").at("healthy"), false);
  EXPECT_EQ(access->TotalProbes(), 2);
  // "sick" would be announced if it were queried on its own, so this shows the difference between
  // the two routes.
  EXPECT_TRUE(ClusterErrors().empty());

  // A stored status past its life is probed again; cachedOnly still
  // answers it, as it answers only from the manager.
  manager->ages["m005"] = std::chrono::seconds(31);
  Reply aged = Post("/api/v1/clusters/status/batch", R"({"clusters":["m005","m006"]})");
  EXPECT_EQ(Json(aged.body).at("statuses").at("m005").at("responseTimeMs"), 7);
  EXPECT_EQ(Json(aged.body).at("statuses").at("m006").at("responseTimeMs"), 1);
  EXPECT_EQ(access->Probes("m005"), 1);
  Reply aged_cached = Post("/api/v1/clusters/status/batch", R"({"clusters":["m005"],"cachedOnly":true})");
  // Still the stored 1 ms, although a probe has just answered 7 for the same cluster.
  EXPECT_EQ(Json(aged_cached.body).at("statuses").at("m005").at("responseTimeMs"), 1);

  // cachedOnly leaves out what the manager lacks.
  Reply partial =
      Post("/api/v1/clusters/status/batch", R"({"clusters":["m002","nobody"],"cachedOnly":true})");
  // "nobody" has no key at all, not even a null one.
  EXPECT_EQ(Json(partial.body).at("statuses").as_object().size(), 1u);

  // force: the manager's fresh probe, else the cache.
  manager->fresh["m003"] = Status("m003", false, "gone", 5);
  Reply forced = Post("/api/v1/clusters/status/batch", R"({"clusters":["m003","m004"],"force":true})");
  auto f = Json(forced.body).at("statuses").as_object();
  EXPECT_EQ(f.at("m003").at("error"), "gone");
  EXPECT_EQ(f.at("m004").at("name"), "m004");
  // Both clusters are refreshed, including the one that the manager could not answer; their order
  // is not part of the promise.
  EXPECT_THAT(access->refreshed, ::testing::UnorderedElementsAre("m003", "m004"));
}

// Without a manager there is nothing stored to answer from, and the option rules out probes, so
// both names are left out.
TEST_F(ClusterListRoutesTest, BatchCachedOnlyWithoutManagerIsEmpty) {
  Routes(false);
  Reply r = Post("/api/v1/clusters/status/batch", R"({"clusters":["a","b"],"cachedOnly":true})");
  EXPECT_EQ(r.body, R"({"statuses":{}})");
  EXPECT_EQ(access->TotalProbes(), 0);
}

// A success is cached under its cluster, so two queries for "dev" cost one call. A failure is not,
// so the two queries for "down" add two more and the total is 3.
TEST_F(ClusterListRoutesTest, Namespaces) {
  Routes(false);
  EXPECT_EQ(Get("/api/v1/cluster/namespaces").body, R"({"error":"cluster parameter is required"})");
  Reply r = Get("/api/v1/cluster/namespaces?cluster=dev");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"namespaces":["default","a\u003cb","kube-system"]})");
  Get("/api/v1/cluster/namespaces?cluster=dev");
  EXPECT_EQ(access->namespace_calls, 1);

  Reply down = Get("/api/v1/cluster/namespaces?cluster=down");
  // A cluster that cannot be reached still gives 200; the "error" key in the body carries the
  // failure.
  EXPECT_EQ(down.status, 200);
  EXPECT_THAT(Json(down.body).at("error").as_string().c_str(), ::testing::StartsWith("failed to list namespaces: "));
  Get("/api/v1/cluster/namespaces?cluster=down");
  EXPECT_EQ(access->namespace_calls, 3) << "a failure was cached";
}

}  // namespace
}  // namespace halcyra::api
