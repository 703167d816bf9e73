// The workload and node actions of the cluster access object on both
// servers: scale, restart, CronJob trigger, taint, untaint, cordon and drain
// (pods stay Pending without a kubelet; their deletion is still accepted),
// rollout statuses written through the status subresource, and concurrent
// writers meeting the server's conflict without a retry.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "access_object_test.h"
#include "k8s/cluster_client.h"
#include "kube/apimachinery/errors.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ActionsTest : public AccessObjectTest {
 protected:
  // Reads through the plain resource client, not the access object, so an action is judged by what
  // the server stored. A failed read is recorded and gives a null value.
  json::value Get(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto obj = Resource(gvr, ns).Get(ctx(), name);
    EXPECT_TRUE(obj) << obj.error().message();
    return obj ? *obj : json::value();
  }
  // Without the metadata every write moves.
  static json::value Stable(json::value obj) {
    // The object was taken by value, so the caller's copy keeps its resourceVersion and can still
    // be used for an update.
    auto& meta = obj.as_object()["metadata"].as_object();
    for (auto key : {"resourceVersion", "generation", "managedFields"}) meta.erase(key);
    return obj;
  }
};

// The name is pasted into the JSON unescaped, so it must be a plain object name. The annotations
// on the object and on the pod template differ, which lets the tests see whether an action keeps
// both.
json::value Deployment(const std::string& name) {
  return Obj(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":")" + name + R"(","labels":{"app":"web"},"annotations":{"team":"blue"}},
    "spec":{"replicas":2,"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"},"annotations":{"keep":"me"}},
        "spec":{"containers":[{"name":"app","image":"nginx:1"}]}}}})");
}

TEST_P(ActionsTest, ScaleRestartAndTrigger) {
  std::string ns = Namespace("actions");
  ASSERT_TRUE(Resource(resources::kDeployments, ns).Create(ctx(), Deployment("web")));

  json::value before = Get(resources::kDeployments, ns, "web");
  ASSERT_TRUE(access->ScaleResource(ctx(), cluster, "apps", "v1", "Deployment", ns, "web", 0));
  json::value scaled = Get(resources::kDeployments, ns, "web");
  // The expected object is the earlier one with only replicas changed, so any other field that
  // scaling touched or lost shows up as a difference. Zero must be written as a value, not taken
  // for a missing one.
  before.as_object()["spec"].as_object()["replicas"] = 0;
  EXPECT_EQ(Stable(scaled).at("spec"), Stable(before).at("spec"));
  EXPECT_EQ(Stable(scaled).at("metadata"), Stable(before).at("metadata"));

  // The resource is named here by its plural, while the scaling above used the kind: the actions
  // accept either.
  ASSERT_TRUE(access->RestartResource(ctx(), cluster, "apps", "v1", "deployments", ns, "web"));
  json::value restarted = Get(resources::kDeployments, ns, "web");
  const auto& tmeta = restarted.at("spec").at("template").at("metadata").as_object();
  // Two entries mean that the restart mark was added beside "keep", not written over the existing
  // annotations.
  EXPECT_EQ(tmeta.at("annotations").as_object().size(), 2u);
  EXPECT_EQ(tmeta.at("annotations").at("keep"), "me");
  EXPECT_TRUE(tmeta.at("annotations").as_object().contains("kubectl.kubernetes.io/restartedAt"));
  EXPECT_EQ(tmeta.at("labels").at("app"), "web");

  ASSERT_TRUE(Resource(resources::kConfigMaps, ns)
                  .Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"plain"}})")));
  // A ConfigMap has no spec, so there is nowhere to put a replica count, and the action must say
  // so instead of adding one.
  auto no_spec = access->ScaleResource(ctx(), cluster, "", "v1", "configmaps", ns, "plain", 1);
  ASSERT_FALSE(no_spec);
  EXPECT_EQ(no_spec.error().message(), "failed to get spec");

  const std::string long_name(50, 'n');
  for (const std::string& name : {std::string("nightly"), long_name}) {
    ASSERT_TRUE(Resource(resources::kCronJobs, ns)
                    .Create(ctx(), Obj(R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":")" + name +
                                       R"("},"spec":{"schedule":"0 3 * * *","jobTemplate":{"spec":{"template":{
                                       "spec":{"restartPolicy":"Never","containers":[{"name":"c","image":"busybox:1"}]}}}}}})")));
  }
  auto job = access->TriggerCronJob(ctx(), cluster, ns, "nightly");
  ASSERT_TRUE(job) << job.error().message();
  // The trigger returns the name of the Job it made, which is looked up here to check the stored
  // object.
  json::value stored = Get(resources::kJobs, ns, *job);
  json::value cronjob = Get(resources::kCronJobs, ns, "nightly");
  EXPECT_EQ(stored.at("metadata").at("annotations").at("cronjob.kubernetes.io/instantiate"), "manual");
  // The owner reference must carry the uid of the live CronJob: Kubernetes garbage collection
  // matches owners by uid, not by name alone.
  EXPECT_EQ(Str(stored, "metadata.ownerReferences.0.uid"), Str(cronjob, "metadata.uid"));
  EXPECT_EQ(Str(stored, "metadata.ownerReferences.0.kind"), "CronJob");
  auto long_job = access->TriggerCronJob(ctx(), cluster, ns, long_name);
  ASSERT_TRUE(long_job) << long_job.error().message();
  // The CronJob name takes 50 characters, which leaves 13 for what the trigger adds before the
  // limit of 63. Both triggers arrive at the same name here, so the second is refused by the
  // server and its error is passed on.
  EXPECT_EQ(long_job->size(), 63u);
  auto again = access->TriggerCronJob(ctx(), cluster, ns, long_name);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("failed to create job: "));
  EXPECT_THAT(again.error().message(), HasSubstr("already exists"));
}

TEST_P(ActionsTest, RolloutStatusFromTheStatusSubresource) {
  std::string ns = Namespace("rollout");
  // The field called name holds the status JSON to write, and serves as the trace text as well.
  // The Deployments themselves are called d0, d1 and d2.
  struct Case {
    std::string name;
    std::string status;
    std::string message;
  };
  // The rows follow a rollout in order: 1 of 3 replicas updated is "Updating", all updated but 2
  // of 3 ready is "Progressing", and all counts full with the Progressing condition true is
  // "Complete".
  const std::vector<Case> cases = {
      {R"({"replicas":3,"updatedReplicas":1})", "Updating", "Rolling out new version (1/3 updated)"},
      {R"({"replicas":3,"updatedReplicas":3,"readyReplicas":2})", "Progressing",
       "Waiting for pods to be ready (2/3 ready)"},
      {R"({"replicas":3,"updatedReplicas":3,"readyReplicas":3,"availableReplicas":3,
          "conditions":[{"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable",
                         "lastUpdateTime":"2026-01-01T00:00:00Z","lastTransitionTime":"2026-01-01T00:00:00Z",
                         "message":"done"}]})",
       "Complete", "Rollout completed successfully"},
  };
  std::vector<k8s::RolloutStatusRequest> batch;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string name = "d" + std::to_string(i);
    auto created = Resource(resources::kDeployments, ns).Create(ctx(), Deployment(name));
    ASSERT_TRUE(created) << created.error().message();
    // Starting from the object the server returned keeps its resourceVersion, which the update is
    // checked against.
    json::value with_status = *created;
    with_status.as_object()["status"] = Obj(cases[i].name);
    // Status has to go through its own subresource, since a write to the Deployment itself ignores
    // that part.
    auto written = Resource(resources::kDeployments, ns).Update(ctx(), with_status, "status");
    ASSERT_TRUE(written) << written.error().message();
    auto s = access->GetRolloutStatus(ctx(), cluster, "apps", "v1", "deployments", ns, name);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->status, cases[i].status);
    EXPECT_EQ(s->message, cases[i].message);
    batch.push_back({"apps", "v1", "deployments", ns, name});
  }
  // One missing object must not spoil the batch: the results keep the order and number of the
  // requests, and only the last carries an error.
  batch.push_back({"apps", "v1", "deployments", ns, "missing"});
  auto results = access->GetBatchRolloutStatus(ctx(), cluster, batch);
  ASSERT_EQ(results.size(), batch.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(results[i].status);
    EXPECT_EQ(results[i].status->message, cases[i].message);
  }
  EXPECT_THAT(results.back().error, StartsWith("failed to get resource: "));
}

TEST_P(ActionsTest, ConcurrentWritersMeetTheConflict) {
  std::string ns = Namespace("conflict");
  ASSERT_TRUE(Resource(resources::kDeployments, ns).Create(ctx(), Deployment("web")));
  // Read before the scaling, so its resourceVersion is out of date once that write lands. Sending
  // it back must be refused, or it would silently undo the new replica count.
  json::value stale = Get(resources::kDeployments, ns, "web");
  ASSERT_TRUE(access->ScaleResource(ctx(), cluster, "apps", "v1", "deployments", ns, "web", 4));
  auto refused = Resource(resources::kDeployments, ns).Update(ctx(), stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kube::IsConflict(refused.error()));

  constexpr int kWriters = 12;
  std::atomic<int> ok{0};
  // Each writer has a slot of its own, sized before the threads start, so the strings need no
  // lock. An empty slot means that writer succeeded.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto st = access->ScaleResource(ctx(), cluster, "apps", "v1", "deployments", ns, "web", i + 1);
      if (st) {
        ++ok;
      } else {
        failures[i] = st.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();
  // How many writers win depends on timing, but a conflict needs another write to have landed
  // first, so they cannot all lose. The losers must show the server's conflict text, which proves
  // that the action passes it on.
  EXPECT_GE(ok.load(), 1);
  for (const auto& f : failures) {
    if (!f.empty()) { EXPECT_THAT(f, StartsWith("failed to update resource: Operation cannot be fulfilled")); }
  }
}

// The key "dup" appears twice with different effects, to tell apart actions that touch the first
// match from those that touch every match. "other" has no value, which must stay absent.
json::value Node(const std::string& name) {
  return Obj(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":")" + name +
             R"(","labels":{"role":"worker"}},"spec":{"taints":[
               {"key":"dup","value":"a","effect":"NoSchedule"},{"key":"other","effect":"NoExecute"},
               {"key":"dup","value":"b","effect":"NoExecute"}]}})");
}

// The node is set directly, so no scheduler is needed to place the pod. The two flags add what a
// drain looks for: a DaemonSet owner and an emptyDir volume.
json::value Pod(const std::string& name, const std::string& node, bool daemonset, bool empty_dir) {
  json::value pod = Obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
                        R"("},"spec":{"nodeName":")" + node +
                        R"(","containers":[{"name":"c","image":"busybox:1"}]}})");
  if (daemonset) {
    pod.as_object()["metadata"].as_object()["ownerReferences"] = json::parse(
        R"([{"apiVersion":"apps/v1","kind":"DaemonSet","name":"ds","uid":"00000000-0000-0000-0000-000000000001"}])");
  }
  if (empty_dir) pod.as_object()["spec"].as_object()["volumes"] = json::parse(R"([{"name":"s","emptyDir":{}}])");
  return pod;
}

TEST_P(ActionsTest, TaintsCordonAndDrain) {
  std::string ns = Namespace("drain");
  const std::string node = ns + "-node";  // nodes are shared by every test of the server
  auto made = Resource(resources::kNodes).Create(ctx(), Node(node));
  ASSERT_TRUE(made) << made.error().message();

  auto taints = [&] { return Get(resources::kNodes, "", node).at("spec").at("taints"); };
  // Tainting with a key already present rewrites the first taint of that key, value and effect
  // together, and leaves the second "dup" alone. A new key goes to the end, behind the not-ready
  // taint the server added on creation, and an empty value is left out.
  ASSERT_TRUE(access->TaintNode(ctx(), cluster, node, "dup", "z", "PreferNoSchedule"));
  ASSERT_TRUE(access->TaintNode(ctx(), cluster, node, "gpu", "", "NoSchedule"));
  EXPECT_EQ(taints(),
            json::parse(R"([{"key":"dup","value":"z","effect":"PreferNoSchedule"},{"key":"other","effect":"NoExecute"},
                            {"key":"dup","value":"b","effect":"NoExecute"},
                            {"key":"node.kubernetes.io/not-ready","effect":"NoSchedule"},
                            {"key":"gpu","effect":"NoSchedule"}])"));
  // Removal goes by key alone and takes both "dup" taints, whatever their effects. Removing a key
  // that is not there succeeds and changes nothing.
  ASSERT_TRUE(access->RemoveTaint(ctx(), cluster, node, "dup"));
  ASSERT_TRUE(access->RemoveTaint(ctx(), cluster, node, "absent"));
  EXPECT_EQ(taints(), json::parse(R"([{"key":"other","effect":"NoExecute"},
                                      {"key":"node.kubernetes.io/not-ready","effect":"NoSchedule"},
                                      {"key":"gpu","effect":"NoSchedule"}])"));
  // The new taint goes last; the server names the field under metadata.
  size_t index = Get(resources::kNodes, "", node).at("spec").at("taints").as_array().size();
  // Three taints remain, so the refused one would have index 3 and the message must name
  // taints[3].
  auto bad = access->TaintNode(ctx(), cluster, node, "k", "v", "Sometimes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("failed to update node: Node \"{}\" is invalid: metadata.taints[{}].effect: Unsupported "
                        "value: \"Sometimes\": supported values: \"NoSchedule\", \"PreferNoSchedule\", "
                        "\"NoExecute\"",
                        node, index));
  ASSERT_TRUE(access->CordonNode(ctx(), cluster, node, true));
  EXPECT_EQ(Get(resources::kNodes, "", node).at("spec").at("unschedulable"), true);
  ASSERT_TRUE(access->CordonNode(ctx(), cluster, node, false));
  // After uncordoning the field is absent, not stored as false.
  EXPECT_FALSE(Get(resources::kNodes, "", node).at("spec").as_object().contains("unschedulable"));

  ASSERT_TRUE(Resource(resources::kNamespaces).Get(ctx(), "kube-system"));
  for (const auto& pod : {Pod("plain", node, false, false), Pod("dir", node, false, true),
                          Pod("ds", node, true, false)}) {
    auto created = Resource(resources::kPods, ns).Create(ctx(), pod);
    ASSERT_TRUE(created) << created.error().message();
  }
  // This pod also has a DaemonSet owner and an emptyDir volume, yet the reason expected below is
  // its namespace, so that check must come first.
  auto sys = Resource(resources::kPods, "kube-system").Create(ctx(), Pod(ns + "-sys", node, true, true));
  ASSERT_TRUE(sys) << sys.error().message();

  auto r = access->DrainNode(ctx(), cluster, node, true, false, 30);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> deleted, skipped;
  for (const auto& p : r->deleted_pods) deleted.push_back(p.name);
  for (const auto& p : r->skipped_pods) skipped.push_back(p.name + ": " + p.reason);
  // The order in which pods are listed is not part of the check. Both lists are sorted because the
  // name starting with the namespace has no fixed place among the others.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(deleted, std::vector<std::string>{"plain"});
  std::vector<std::string> want_skipped = {ns + "-sys: kube-system namespace", "dir: has emptyDir volume",
                                           "ds: DaemonSet pod"};
  std::sort(want_skipped.begin(), want_skipped.end());
  EXPECT_EQ(skipped, want_skipped);
  EXPECT_TRUE(r->failed_pods.empty());
  // The node was uncordoned above, so this mark can only come from the drain itself.
  EXPECT_EQ(Get(resources::kNodes, "", node).at("spec").at("unschedulable"), true);
  // Without a kubelet the pod is only marked for deletion; either way the server accepted it.
  auto plain = Resource(resources::kPods, ns).Get(ctx(), "plain");
  if (plain) { EXPECT_FALSE(Str(*plain, "metadata.deletionTimestamp").empty()); }
  // The namespace kube-system outlives this test, so the pod put there is removed by hand.
  ASSERT_TRUE(Resource(resources::kPods, "kube-system").Delete(ctx(), ns + "-sys"));
}

// A node made through the API is tainted as not ready for scheduling unless
// it carries that taint already (the key and effect decide, not the value);
// later writes leave its taints as they are sent.
TEST_P(ActionsTest, NewNodesAreTaintedNotReady) {
  const std::string stem = Namespace("newnode");
  struct Case {
    std::string name;
    std::string taints;  // the spec's taints as created ("" for no spec at all)
    std::string want;
  } cases[] = {
      {"no-spec", "", R"([{"key":"node.kubernetes.io/not-ready","effect":"NoSchedule"}])"},
      {"own", R"([{"key":"gpu","value":"a","effect":"NoExecute"}])",
       R"([{"key":"gpu","value":"a","effect":"NoExecute"},{"key":"node.kubernetes.io/not-ready","effect":"NoSchedule"}])"},
      {"has-it", R"([{"key":"node.kubernetes.io/not-ready","value":"v","effect":"NoSchedule"}])",
       R"([{"key":"node.kubernetes.io/not-ready","value":"v","effect":"NoSchedule"}])"},
      {"other-effect", R"([{"key":"node.kubernetes.io/not-ready","effect":"NoExecute"}])",
       R"([{"key":"node.kubernetes.io/not-ready","effect":"NoExecute"},
           {"key":"node.kubernetes.io/not-ready","effect":"NoSchedule"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = stem + "-" + c.name;
    // The fragment brings its own leading comma, so with no taints the object closes right after
    // its metadata and has no spec at all.
    std::string spec = c.taints.empty() ? "" : R"(,"spec":{"taints":)" + c.taints + "}";
    auto made = Resource(resources::kNodes)
                    .Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":")" + name + "\"}" +
                                       spec + "}"));
    ASSERT_TRUE(made) << made.error().message();
    // The reply to the create must already show the added taint, and the read after it shows that
    // the same list was stored.
    EXPECT_EQ(made->at("spec").at("taints"), json::parse(c.want));
    EXPECT_EQ(Get(resources::kNodes, "", name).at("spec").at("taints"), json::parse(c.want));
    ASSERT_TRUE(Resource(resources::kNodes).Delete(ctx(), name));
  }

  // An update that drops the taint keeps it dropped.
  const std::string name = stem + "-update";
  ASSERT_TRUE(Resource(resources::kNodes).Create(ctx(), Node(name)));
  json::value node = Get(resources::kNodes, "", name);
  // Drops the whole list, including the taint added at creation. The key must still be missing
  // after the update, which shows that the server adds it only when a node is made.
  node.as_object()["spec"].as_object().erase("taints");
  auto updated = Resource(resources::kNodes).Update(ctx(), node);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_FALSE(Get(resources::kNodes, "", name).at("spec").as_object().contains("taints"));
  ASSERT_TRUE(Resource(resources::kNodes).Delete(ctx(), name));
}

CONFORMANCE_TARGETS(ActionsTest);

}  // namespace
}  // namespace halcyra::conformance
