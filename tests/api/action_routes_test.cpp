// Node, workload and rollout routes over a recording cluster double: every
// body and parameter failure, the arguments handed to the cluster, and the
// cache entries and bus keys touched after a success (and untouched after
// a failure).
#include <mutex>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "common/strings.h"

namespace halcyra::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Json;
using testing::Recorder;
using testing::Reply;
using testing::Serve;

// Records each cluster call as one line; fails those whose line holds `fail_on`.
class RecordingCluster : public testing::NoCluster {
 public:
  // Lowercases the kind and adds an "s" unless it ends in one: "Deployment" becomes "deployments",
  // and "deployments" stays as it is. The cache and bus keys expected below carry this plural
  // form.
  std::string GetResourceName(const std::string&, const std::string&, const std::string&,
                              const std::string& kind) override {
    std::string lower = ToLower(kind);
    return lower.ends_with('s') ? lower : lower + "s";
  }

  Status ScaleResource(const Context& ctx, const std::string& cluster, const std::string& group,
                       const std::string& version, const std::string& kind, const std::string& ns,
                       const std::string& name, int32_t replicas) override {
    return Record(ctx, fmt::format("scale {} {}/{}/{} {}/{} {}", cluster, group, version, kind, ns, name, replicas));
  }
  Status RestartResource(const Context& ctx, const std::string& cluster, const std::string& group,
                         const std::string& version, const std::string& kind, const std::string& ns,
                         const std::string& name) override {
    return Record(ctx, fmt::format("restart {} {}/{}/{} {}/{}", cluster, group, version, kind, ns, name));
  }
  Result<std::string> TriggerCronJob(const Context& ctx, const std::string& cluster, const std::string& ns,
                                     const std::string& name) override {
    // The call is recorded first, so a forced failure still shows in the list but yields no job
    // name. On success "nightly" gives "nightly-manual-1".
    if (auto st = Record(ctx, fmt::format("trigger {} {}/{}", cluster, ns, name)); !st) return Fail(st.error());
    return name + "-manual-1";
  }
  Result<k8s::RolloutStatus> GetRolloutStatus(const Context& ctx, const std::string& cluster, const std::string& group,
                                              const std::string& version, const std::string& kind,
                                              const std::string& ns, const std::string& name) override {
    if (auto st = Record(ctx, fmt::format("rollout {} {}/{}/{} {}/{}", cluster, group, version, kind, ns, name)); !st) {
      return Fail(st.error());
    }
    // The remaining fields keep their defaults, which RolloutRoutes expects to find in the JSON as
    // zeros and a null.
    return k8s::RolloutStatus{.status = "Complete", .message = "All 1 replicas are running and ready", .replicas = 1};
  }
  std::vector<k8s::BatchRolloutStatus> GetBatchRolloutStatus(
      const Context& ctx, const std::string& cluster, const std::vector<k8s::RolloutStatusRequest>& items) override {
    (void)Record(ctx, fmt::format("batch {} {}", cluster, items.size()));
    std::vector<k8s::BatchRolloutStatus> out;
    // Each item is answered with an error and no status, keyed by its name. The result of Record
    // is dropped, so fail_on has no effect on this call.
    for (const auto& i : items) out.push_back({.key = i.name, .status = std::nullopt, .error = "nope"});
    return out;
  }
  Status TaintNode(const Context& ctx, const std::string& cluster, const std::string& node, const std::string& key,
                   const std::string& value, const std::string& effect) override {
    return Record(ctx, fmt::format("taint {} {} {}={}:{}", cluster, node, key, value, effect));
  }
  Status RemoveTaint(const Context& ctx, const std::string& cluster, const std::string& node,
                     const std::string& key) override {
    return Record(ctx, fmt::format("untaint {} {} {}", cluster, node, key));
  }
  Status CordonNode(const Context& ctx, const std::string& cluster, const std::string& node,
                    bool unschedulable) override {
    return Record(ctx, fmt::format("cordon {} {} {}", cluster, node, unschedulable));
  }
  Result<k8s::DrainResult> DrainNode(const Context& ctx, const std::string& cluster, const std::string& node,
                                     bool ignore_daemonsets, bool delete_empty_dir, int64_t grace) override {
    if (auto st = Record(ctx, fmt::format("drain {} {} {} {} {}", cluster, node, ignore_daemonsets, delete_empty_dir,
                                          grace));
        !st) {
      return Fail(st.error());
    }
    // One deleted pod with an empty third field, which the expected drain reply leaves out of the
    // JSON.
    return k8s::DrainResult{.deleted_pods = {{"p", "default", ""}}, .skipped_pods = {}, .failed_pods = {}};
  }

  std::vector<std::string> Calls() {
    // Returns a copy taken under the lock, so the caller can inspect it while further calls are
    // recorded.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string fail_on;  // set before requests run

 private:
  // Adds the line before deciding on failure, so calls that fail are listed too.
  Status Record(const Context& ctx, std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    (void)ctx;
    // The emptiness check is needed because find with an empty string matches at position 0, which
    // would make every call fail.
    if (!fail_on.empty() && call.find(fail_on) != std::string::npos) return Fail("boom");
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Cache keys seeded by Build. The empty parts stand for the core group and for the missing
// namespace of a node: cluster c, no group, v1, nodes, no namespace, n1.
constexpr std::string_view kNodeDetail = "detail:c::v1:nodes::n1";
constexpr std::string_view kDeploymentDetail = "detail:c:apps:v1:deployments:default:web";
constexpr std::string_view kDashboard = "dashboard:c";

class ActionRoutes : public ::testing::Test {
 protected:
  ActionRoutes() {
    // Subscribed once here and not in Build, which tests call again; one recorder therefore
    // gathers the keys of the whole test.
    bus->Subscribe(&recorder);
    Build(true);
  }
  // The recorder is destroyed before the bus, being declared after it, so the bus must drop its
  // pointer first.
  ~ActionRoutes() override { bus->Unsubscribe(&recorder); }

  // Makes a new handler and engine over the same cluster, cache and bus, and puts the three cache
  // entries back. Recorded calls and bus keys are not reset, so a test that calls this repeatedly
  // has to count from where it stood.
  void Build(bool with_bus) {
    handler = Handler::FromParts({.k8s = cluster, .cache = cache, .invalidation_bus = with_bus ? bus : nullptr});
    engine = std::make_unique<http::Engine>();
    handler->RegisterRoutes(engine->Group("/api/v1"));
    for (auto key : {kNodeDetail, kDeploymentDetail, kDashboard}) cache->Set(key, std::string("old"), {});
  }

  // Targets are written without the "/api/v1" prefix, which is added here to match the group used
  // in Build.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(*engine, method, "/api/v1" + target, body);
  }
  bool Cached(std::string_view key) { return cache->Get<std::string>(key).has_value(); }

  // These initializers run before the constructor body, so Build finds the cluster, cache and bus
  // ready.
  std::shared_ptr<RecordingCluster> cluster = std::make_shared<RecordingCluster>();
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(std::chrono::minutes(5), cache::Duration{});
  std::shared_ptr<cache::InvalidationBus> bus = std::make_shared<cache::InvalidationBus>();
  Recorder recorder;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<http::Engine> engine;
};

TEST_F(ActionRoutes, NodeRouteInputFailures) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string error;
  };
  const std::string required = "Key: 'TaintRequest.Effect' Error:Field validation for 'Effect' failed on the 'required' tag";
  // The first case has two faults, no cluster and a body that is not JSON, and expects the cluster
  // error: parameters are checked before the body is read. The cases that follow name the cluster
  // and fail on the body alone: empty, missing a field, holding an empty one, or of the wrong
  // type.
  for (const auto& k : std::vector<Case>{
           {"no cluster, bad body", "POST", "/cluster/nodes/n1/taint", "not json",
            "cluster and node name are required"},
           {"no cluster on drain", "POST", "/cluster/nodes/n1/drain", "", "cluster and node name are required"},
           {"empty body", "POST", "/cluster/nodes/n1/cordon?cluster=c", "", "invalid request payload: EOF"},
           {"no effect", "POST", "/cluster/nodes/n1/taint?cluster=c", R"({"key":"k"})",
            "invalid request payload: " + required},
           {"empty key", "DELETE", "/cluster/nodes/n1/taint?cluster=c", R"({"key":""})",
            "invalid request payload: Key: 'RemoveTaintRequest.Key' Error:Field validation for 'Key' failed on the "
            "'required' tag"},
           {"wrong type", "POST", "/cluster/nodes/n1/drain?cluster=c", R"({"gracePeriod":"5"})",
            "invalid request payload: json: cannot unmarshal string into field DrainRequest.gracePeriod of "
            "type int64"},
       }) {
    SCOPED_TRACE(k.name);
    Reply r = Call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, 400);
    // Compares the complete body, so an extra member beside "error" would fail the test.
    EXPECT_EQ(r.body, boost::json::serialize(boost::json::object{{"error", k.error}}));
  }
  // Checked once after the loop: none of the refused requests may have reached the cluster or the
  // bus.
  EXPECT_THAT(cluster->Calls(), IsEmpty());
  EXPECT_THAT(recorder.Keys(), IsEmpty());
}

TEST_F(ActionRoutes, NodeRoutesPassTheirArgumentsAndClearAfterSuccess) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string call;
    std::string message;
    std::vector<std::string> keys;
  };
  // Topic of the node list: the core group and the namespace are both empty, hence the double
  // colon and the colon at the end.
  const std::string nodes = "items:c::v1:nodes:";
  // An empty object is valid for cordon and drain and shows the defaults: unschedulable false,
  // which means uncordon, and for drain both flags false with a grace period of 30. A grace period
  // of -1 is passed on unchanged. Drain also publishes a key for pods, with "*" in the place of
  // the namespace.
  for (const auto& k : std::vector<Case>{
           {"POST", "taint", R"({"key":"k","value":"v","effect":"NoSchedule"})", "taint c n1 k=v:NoSchedule",
            "Successfully tainted node n1", {nodes}},
           {"DELETE", "taint", R"({"key":"k"})", "untaint c n1 k", "Successfully removed taint from node n1", {nodes}},
           {"POST", "cordon", R"({"unschedulable":true})", "cordon c n1 true", "Successfully cordoned node n1",
            {nodes}},
           {"POST", "cordon", R"({"unschedulable":false})", "cordon c n1 false", "Successfully uncordoned node n1",
            {nodes}},
           {"POST", "cordon", "{}", "cordon c n1 false", "Successfully uncordoned node n1", {nodes}},
           {"POST", "drain", "{}", "drain c n1 false false 30", "Successfully drained node n1",
            {nodes, "items:c::v1:pods:*"}},
           {"POST", "drain", R"({"gracePeriod":5,"ignoreDaemonsets":true})", "drain c n1 true false 5",
            "Successfully drained node n1", {nodes, "items:c::v1:pods:*"}},
           {"POST", "drain", R"({"gracePeriod":-1,"deleteEmptyDir":true})", "drain c n1 false true -1",
            "Successfully drained node n1", {nodes, "items:c::v1:pods:*"}},
       }) {
    SCOPED_TRACE(k.call);
    // The previous case removed the node and dashboard entries; without seeding them again, the
    // checks that they are gone would pass for nothing.
    Build(true);
    // The recorder and the cluster keep their history across cases, so both sizes are noted before
    // the request.
    size_t seen = recorder.Keys().size();
    size_t calls = cluster->Calls().size();
    Reply r = Call(k.method, "/cluster/nodes/n1/" + k.path + "?cluster=c", k.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto reply = Json(r.body);
    EXPECT_EQ(reply.at("message"), k.message.c_str());
    EXPECT_EQ(reply.at("success"), true);
    // Of these routes, drain is the one whose reply is checked for a result. The one pod reported
    // by the cluster double appears under deletedPods, and the other two lists are written as
    // empty arrays.
    if (k.path == "drain") {
      EXPECT_EQ(boost::json::serialize(reply.at("result")),
                R"({"deletedPods":[{"name":"p","namespace":"default"}],"skippedPods":[],"failedPods":[]})");
    }
    // An assertion that stops the test, since back() on an empty list would be undefined.
    ASSERT_EQ(cluster->Calls().size(), calls + 1);
    EXPECT_EQ(cluster->Calls().back(), k.call);
    auto keys = recorder.Keys();
    // Compares the keys added by this request. The five cases before the first drain add one key
    // each, so that drain starts at 5 and compares the keys at positions 5 and 6. The cast gives
    // the signed offset that iterator arithmetic uses.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + static_cast<long>(seen), keys.end()), k.keys);
    EXPECT_FALSE(Cached(kNodeDetail));
    EXPECT_FALSE(Cached(kDashboard));
    // The deployment's entry must survive, which shows that the clearing is limited to the node
    // and the dashboard.
    EXPECT_TRUE(Cached(kDeploymentDetail));
  }
}

TEST_F(ActionRoutes, AFailedCallTouchesNothing) {
  // Recorded lines have the cluster name between spaces, as in "taint c n1 k=:NoSchedule", so this
  // text makes each call below fail.
  cluster->fail_on = " c ";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string error;
  };
  // The bodies are valid, so the failure comes from the cluster double and is answered with 500,
  // where bad input gives 400. The error text is a prefix for the action followed by the cluster's
  // own message.
  for (const auto& k : std::vector<Case>{
           {"POST", "/cluster/nodes/n1/taint?cluster=c", R"({"key":"k","effect":"NoSchedule"})",
            "failed to taint node: boom"},
           {"DELETE", "/cluster/nodes/n1/taint?cluster=c", R"({"key":"k"})", "failed to remove taint: boom"},
           {"POST", "/cluster/nodes/n1/drain?cluster=c", "{}", "failed to drain node: boom"},
           {"POST", "/cluster/nodes/n1/cordon?cluster=c", "{}", "failed to cordon/uncordon node: boom"},
           {"POST", "/cluster/resources/apps/v1/Deployment/default/web/scale?cluster=c", R"({"replicas":2})",
            "failed to scale resource: boom"},
           {"POST", "/cluster/resources/apps/v1/Deployment/default/web/restart?cluster=c", "",
            "failed to restart resource: boom"},
           {"POST", "/cluster/cronjobs/default/nightly/trigger?cluster=c", "", "failed to trigger cronjob: boom"},
           {"GET", "/cluster/resources/apps/v1/deployments/default/web/rollout-status?cluster=c", "",
            "failed to get rollout status: boom"},
       }) {
    SCOPED_TRACE(k.target);
    Reply r = Call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Json(r.body).at("error"), k.error.c_str());
  }
  // The entries were seeded once, by the fixture, and not between cases, so a single wrong
  // deletion anywhere in the loop would show here.
  EXPECT_TRUE(Cached(kNodeDetail));
  EXPECT_TRUE(Cached(kDeploymentDetail));
  EXPECT_TRUE(Cached(kDashboard));
  EXPECT_THAT(recorder.Keys(), IsEmpty());
}

TEST_F(ActionRoutes, ScaleBodies) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // the error, or the message
  };
  const std::string required =
      "invalid request body: Key: 'ScaleRequest.Replicas' Error:Field validation for 'Replicas' failed on the "
      "'required' tag";
  // A missing and a null count both fail as "required", while 0 is accepted, so the handler must
  // tell an absent value from zero. -1 fails on the minimum, and 3000000000 is above the int32
  // limit of 2147483647 and fails while decoding.
  for (const auto& k : std::vector<Case>{
           {"{}", 400, required},
           {R"({"replicas":null})", 400, required},
           {R"({"replicas":-1})", 400,
            "invalid request body: Key: 'ScaleRequest.Replicas' Error:Field validation for 'Replicas' failed on the "
            "'min' tag"},
           {R"({"replicas":3000000000})", 400,
            "invalid request body: json: cannot unmarshal number 3000000000 into field "
            "ScaleRequest.replicas of type int32"},
           {"replicas", 400, "invalid request body: invalid character 'r' at offset 1: syntax error"},
           {R"({"replicas":0})", 200, "Successfully scaled default/web to 0 replicas"},
           {R"({"replicas":7})", 200, "Successfully scaled default/web to 7 replicas"},
       }) {
    SCOPED_TRACE(k.body);
    Reply r = Call("POST", "/cluster/resources/apps/v1/Deployment/default/web/scale?cluster=c", k.body);
    EXPECT_EQ(r.status, k.status);
    auto reply = Json(r.body);
    EXPECT_EQ(reply.at(k.status == 200 ? "message" : "error"), k.text.c_str()) << r.body;
  }
  // The five refused bodies leave no call behind; the two accepted ones appear in order.
  EXPECT_THAT(cluster->Calls(), ElementsAre("scale c apps/v1/Deployment default/web 0",
                                            "scale c apps/v1/Deployment default/web 7"));
  // One key per successful request, the same one twice, because nothing merges keys across
  // requests. The kind "Deployment" from the path appears as "deployments".
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:c:apps:v1:deployments:default",
                                           "items:c:apps:v1:deployments:default"));
  EXPECT_FALSE(Cached(kDeploymentDetail));
  EXPECT_FALSE(Cached(kDashboard));
  EXPECT_TRUE(Cached(kNodeDetail));

  // The body "{}" would be refused as well, so getting the cluster error shows that the parameter
  // is checked first.
  Reply no_cluster = Call("POST", "/cluster/resources/apps/v1/Deployment/default/web/scale", "{}");
  EXPECT_EQ(no_cluster.status, 400);
  EXPECT_EQ(Json(no_cluster.body).at("error"), "cluster parameter is required");
}

TEST_F(ActionRoutes, RestartAndTrigger) {
  // An underscore in the path stands for an empty part, here the group and the namespace. The
  // cluster therefore sees "/v1/ConfigMap" and "/cm", and the message repeats "/cm".
  Reply r = Call("POST", "/cluster/resources/_/v1/ConfigMap/_/cm/restart?cluster=c");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r.body).at("message"), "Successfully initiated restart for /cm");
  // This restart names the deployment whose detail entry was seeded, so that entry must be gone
  // afterwards.
  r = Call("POST", "/cluster/resources/apps/v1/Deployment/default/web/restart?cluster=c");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Cached(kDeploymentDetail));
  EXPECT_FALSE(Cached(kDashboard));

  // The restarts removed the dashboard entry, so it is put back to show that a trigger leaves it
  // alone.
  cache->Set(kDashboard, std::string("old"), {});
  r = Call("POST", "/cluster/cronjobs/_/nightly/trigger?cluster=c");
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsed values are compared, so the order of the members does not matter.
  EXPECT_EQ(Json(r.body), Json(R"({"jobName":"nightly-manual-1",
                                   "message":"Successfully created job nightly-manual-1 from cronjob /nightly"})"));
  EXPECT_TRUE(Cached(kDashboard));  // a trigger deletes nothing
  EXPECT_THAT(cluster->Calls(), ElementsAre("restart c /v1/ConfigMap /cm", "restart c apps/v1/Deployment default/web",
                                            "trigger c /nightly"));
  // The trigger publishes the topic of jobs, not of cron jobs, since a job is what it creates. The
  // empty namespace leaves the colon at the end.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:c::v1:configmaps:", "items:c:apps:v1:deployments:default",
                                           "items:c:batch:v1:jobs:"));
}

TEST_F(ActionRoutes, BulkRestart) {
  // A body without "resources" counts as an empty list and succeeds, unlike an empty body, which
  // is refused further down.
  Reply empty = Call("POST", "/cluster/resources/bulk-restart?cluster=c", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(Json(empty.body).at("message"), "Successfully restarted 0 resources");
  EXPECT_FALSE(Cached(kDashboard));  // even for an empty list
  EXPECT_THAT(recorder.Keys(), IsEmpty());

  // Matches the line ending in "default/b" and none of the others, so exactly one of the four
  // restarts fails.
  cluster->fail_on = "/b";
  cache->Set(kDashboard, std::string("old"), {});
  Reply partial = Call("POST", "/cluster/resources/bulk-restart?cluster=c", R"({"resources":[
      {"group":"apps","version":"v1","kind":"Deployment","namespace":"default","name":"a"},
      {"group":"apps","version":"v1","kind":"Deployment","namespace":"default","name":"b"},
      {"group":"apps","version":"v1","kind":"Deployment","namespace":"default","name":"c"},
      {"group":"_","version":"v1","kind":"Pod","namespace":"_","name":"d"}]})");
  // Partial success is answered with 206: three restarted, one error. The items after the failed
  // one are still processed, as the calls for c and d show.
  ASSERT_EQ(partial.status, 206) << partial.body;
  EXPECT_EQ(Json(partial.body), Json(R"({"errors":["default/b: boom"],"message":"Restarted 3 resources with 1 errors"})"));
  EXPECT_THAT(cluster->Calls(), ElementsAre("restart c apps/v1/Deployment default/a",
                                            "restart c apps/v1/Deployment default/b",
                                            "restart c apps/v1/Deployment default/c", "restart c /v1/Pod /d"));
  // Each distinct topic once, failed items included; no detail key deleted.
  EXPECT_THAT(recorder.Keys(), ElementsAre("items:c:apps:v1:deployments:default", "items:c::v1:pods:"));
  EXPECT_FALSE(Cached(kDashboard));
  EXPECT_TRUE(Cached(kDeploymentDetail));

  // These bodies fail while being decoded. The last one shows that a fault inside a list item is
  // reported under the item's type, ResourceRef, and not under the request's.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "invalid request body: EOF"},
           {R"({"resources":{}})",
            "invalid request body: json: cannot unmarshal object into field BulkRestartRequest.resources "
            "of type []ResourceRef"},
           {R"({"resources":[{"name":1}]})",
            "invalid request body: json: cannot unmarshal number 1 into field ResourceRef.name of type "
            "string"},
       }) {
    SCOPED_TRACE(body);
    Reply r = Call("POST", "/cluster/resources/bulk-restart?cluster=c", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json(r.body).at("error"), error.c_str());
  }
}

TEST_F(ActionRoutes, WithoutABusTheCacheIsStillCleared) {
  // Rebuilds the handler with a null bus and seeds the cache again. The recorder stays subscribed
  // to the fixture's bus, so an empty key list at the end shows that nothing was published there.
  Build(false);
  // The cordon accounts for the node entry and the restart for the deployment entry; both must
  // succeed for the checks below to mean anything.
  ASSERT_EQ(Call("POST", "/cluster/nodes/n1/cordon?cluster=c", "{}").status, 200);
  ASSERT_EQ(Call("POST", "/cluster/resources/apps/v1/Deployment/default/web/restart?cluster=c").status, 200);
  EXPECT_FALSE(Cached(kNodeDetail));
  EXPECT_FALSE(Cached(kDeploymentDetail));
  EXPECT_FALSE(Cached(kDashboard));
  EXPECT_THAT(recorder.Keys(), IsEmpty());
}

TEST_F(ActionRoutes, RolloutRoutes) {
  Reply one = Call("GET", "/cluster/resources/apps/v1/deployments/_/web/rollout-status?cluster=c");
  // Compares raw text, which also fixes the order of the fields and shows that unset counts are
  // written as 0 and unset conditions as null.
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"status":"Complete","message":"All 1 replicas are running and ready","replicas":1,)"
                      R"("updatedReplicas":0,"readyReplicas":0,"availableReplicas":0,"observedGeneration":0,)"
                      R"("conditions":null})");

  // A missing, an empty and a null list are treated alike: the reply holds an empty array, not
  // null, and the cluster is not asked, as the call list further down confirms.
  for (const std::string body : {"{}", R"({"items":[]})", R"({"items":null})"}) {
    SCOPED_TRACE(body);
    Reply r = Call("POST", "/cluster/batch-rollout-status?cluster=c", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"results":[]})");
  }
  Reply batch = Call("POST", "/cluster/batch-rollout-status?cluster=c",
                     R"({"items":[{"group":"apps","version":"v1","kind":"deployments","namespace":"d","name":"x"}]})");
  ASSERT_EQ(batch.status, 200);
  // The item has no status, so that member is left out and just the key and the error remain.
  EXPECT_EQ(batch.body, R"({"results":[{"key":"x","error":"nope"}]})");
  // A single batch call, with one item, is listed: the three requests without items never got this
  // far. The underscore namespace shows as "/web".
  EXPECT_THAT(cluster->Calls(), ElementsAre("rollout c apps/v1/deployments /web", "batch c 1"));

  // Both the cluster and the body are wrong, and the missing cluster is reported.
  Reply no_cluster = Call("POST", "/cluster/batch-rollout-status", "not json");
  EXPECT_EQ(no_cluster.status, 400);
  EXPECT_EQ(Json(no_cluster.body).at("error"), "cluster parameter is required");
  Reply bad = Call("POST", "/cluster/batch-rollout-status?cluster=c", "[1]");
  EXPECT_EQ(bad.status, 400);
  // Matches just the start of the message, which is enough to show that an array in place of the
  // object fails in decoding.
  EXPECT_THAT(Json(bad.body).at("error").as_string().c_str(), HasSubstr("invalid request body: json: cannot unmarshal"));
  // Rollout status is a read, so even the successful requests above publish no key.
  EXPECT_THAT(recorder.Keys(), IsEmpty());
}

}  // namespace
}  // namespace halcyra::api
