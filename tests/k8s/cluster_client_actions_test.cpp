// Workload actions (scale, restart, CronJob trigger, rollout progress) and
// node operations (taints, cordon, drain) of the cluster access object,
// against the fake API server, with the real kubectl reading back what was
// written.
#include <atomic>
#include <chrono>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_client_util.h"
#include "k8s/cluster_client.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testutil::FakeCluster;

// Built once on first use and kept until the program ends, so the reference stays valid for every
// caller.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

json::object Parse(std::string_view text) { return json::parse(text).as_object(); }

// Carries labels, annotations and settings that scaling and restarting have no business with, so a
// write that loses one of them shows up when the whole object is compared.
json::object Deployment(const std::string& name) {
  return Parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":")" + name + R"(","namespace":"default","labels":{"app":"web"},
                "annotations":{"team":"blue"}},
    "spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"}},"revisionHistoryLimit":4,
            "strategy":{"type":"RollingUpdate"},"minReadySeconds":7,
            "template":{"metadata":{"labels":{"app":"web"},"annotations":{"keep":"me"}},
                        "spec":{"containers":[{"name":"c","image":"nginx"}]}}}})");
}

// The object as the server holds it now, read with our client.
json::value Read(FakeCluster& c, const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  auto client = c.access->GetDynamicClient(c.context);
  EXPECT_TRUE(client);
  // An empty namespace means a cluster-scoped object such as a node, which is read without a
  // namespace in its path.
  auto obj = ns.empty() ? client->Resource(gvr).Get(Bg(), name) : client->Resource(gvr).Namespace(ns).Get(Bg(), name);
  EXPECT_TRUE(obj) << obj.error().message();
  // A failed read is recorded as a test failure and gives a null value, so callers that reach into
  // the result will throw.
  return obj ? *obj : json::value();
}

// `obj` without the metadata fields every write changes.
json::value Stable(json::value obj) {
  // Works on a copy, as the object is passed by value. It must have a metadata map; erasing a key
  // that is absent does nothing.
  auto& meta = obj.as_object()["metadata"].as_object();
  meta.erase("resourceVersion");
  meta.erase("generation");
  meta.erase("managedFields");
  return obj;
}

// Asks the real kubectl, so that a mistake shared by our client and our writing code does not hide
// itself.
std::string KubectlJsonPath(FakeCluster& c, std::vector<std::string> args, const std::string& path) {
  args.push_back("-o");
  args.push_back("jsonpath=" + path);
  auto out = testutil::Kubectl(c.kubeconfig, c.home.path(), args);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(ScaleResource, ChangesOnlyTheReplicaCount) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Deployment("web")));
  // 0 has to be written like any other count and must not be taken for "not set". It also picks
  // the kind below: 0 uses "Deployment" and 5 uses "deployments".
  for (int32_t replicas : {0, 5}) {
    SCOPED_TRACE(replicas);
    json::value before = Read(c, kube::resources::kDeployments, "default", "web");
    // The kind may be a kind or a resource name.
    ASSERT_TRUE(c.access->ScaleResource(Bg(), c.context, "apps", "v1", replicas ? "deployments" : "Deployment",
                                        "default", "web", replicas));
    json::value after = Read(c, kube::resources::kDeployments, "default", "web");
    // What is expected is the object as it was with this one field changed, so any other
    // difference fails the comparison.
    before.as_object()["spec"].as_object()["replicas"] = replicas;
    EXPECT_EQ(Stable(after), Stable(before));
    EXPECT_EQ(KubectlJsonPath(c, {"get", "deployment", "web", "-n", "default"}, "{.spec.replicas}"),
              std::to_string(replicas));
  }
}

TEST(ScaleAndRestart, FailuresChangeNothing) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"plain","namespace":"default"},"data":{"a":"b"}})")));
  ASSERT_TRUE(c.server.store().Put(Parse(
      R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"svc","namespace":"default"},
          "spec":{"ports":[{"port":80}]}})")));
  json::value cm_before = Read(c, kube::resources::kConfigMaps, "default", "plain");
  struct Case {
    std::string name;
    // The call is stored and made inside the loop, so a failure is reported under the name of its
    // case.
    std::function<Status()> call;
    std::string want;  // the whole text, or its start when it ends in ": "
  };
  auto scale = [&](std::string kind, std::string ns, std::string name, std::string cluster = "") {
    // The arguments are copied because the lambda is used after this function has returned; the
    // cluster outlives both and is taken by reference.
    return [=, &c] {
      return c.access->ScaleResource(Bg(), cluster.empty() ? c.context : cluster, "", "v1", kind, ns, name, 2);
    };
  };
  auto restart = [&](std::string kind, std::string name) {
    return [=, &c] { return c.access->RestartResource(Bg(), c.context, "", "v1", kind, "default", name); };
  };
  // The cases fail at different steps: finding the cluster, reading the object, then its spec,
  // then the template inside the spec. The ConfigMap has no spec at all, while the Service has one
  // without a template.
  for (const auto& k : std::vector<Case>{
           {"scale without spec", scale("configmaps", "default", "plain"), "failed to get spec"},
           {"restart without spec", restart("ConfigMap", "plain"), "failed to get spec"},
           {"restart without template", restart("services", "svc"), "failed to get template"},
           {"missing object", scale("configmaps", "default", "nope"), "failed to get resource: "},
           {"unknown cluster", scale("configmaps", "default", "plain", "other"), "failed to get dynamic client: "},
       }) {
    SCOPED_TRACE(k.name);
    auto st = k.call();
    ASSERT_FALSE(st);
    if (k.want.ends_with(": ")) {
      EXPECT_THAT(st.error().message(), StartsWith(k.want));
    } else {
      EXPECT_EQ(st.error().message(), k.want);
    }
  }
  // Compared without Stable, so the resource version counts as well: the object was not written at
  // all, not even with the same content.
  EXPECT_EQ(Read(c, kube::resources::kConfigMaps, "default", "plain"), cm_before);
}

// A spec that is there but has the wrong type gets a longer message than one that is missing,
// naming the field, the value found and the type expected.
TEST(ScaleResource, ASpecThatIsNoMapNamesTheAccessor) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Parse(
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"odd","namespace":"default"},"spec":"text"})")));
  auto st = c.access->ScaleResource(Bg(), c.context, "", "v1", "configmaps", "default", "odd", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to get spec: .spec accessor error: text is of the type string, expected map[string]interface{}");
}

TEST(ScaleResource, AConcurrentUpdateGetsTheConflictAndNoRetry) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Deployment("web")));
  // Every read answers the object as it was; a write in between makes it stale.
  json::value stale = Read(c, kube::resources::kDeployments, "default", "web");
  // This write moves the resource version on, so the copy read above now carries an old one.
  ASSERT_TRUE(c.access->ScaleResource(Bg(), c.context, "apps", "v1", "deployments", "default", "web", 4));
  auto client = c.access->GetDynamicClient(c.context);
  // The server compares the version in the object with its own and refuses the update, so newer
  // changes are not overwritten.
  auto refused = client->Resource(kube::resources::kDeployments).Namespace("default").Update(Bg(), stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kube::IsConflict(refused.error())) << refused.error().message();

  // Our write races the same way: a PUT counted once, refused.
  fake::Fault conflict;
  // The prefix matches the read and the write of this object, but the method limits the fault to
  // the write. The request counter goes by the prefix alone and so sees both.
  conflict.path_prefix = "/apis/apps/v1/namespaces/default/deployments/web";
  conflict.method = "PUT";
  conflict.status = 409;
  conflict.reason = "Conflict";
  conflict.message = "Operation cannot be fulfilled on deployments.apps \"web\": the object has been modified";
  c.server.InjectFault(conflict);
  // Earlier steps already sent requests to this path, so the difference is what counts.
  uint64_t before = c.server.RequestsTo(conflict.path_prefix);
  auto st = c.access->ScaleResource(Bg(), c.context, "apps", "v1", "deployments", "default", "web", 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to update resource: Operation cannot be fulfilled"));
  // A retry after the conflict would add requests and push the difference above 2.
  EXPECT_EQ(c.server.RequestsTo(conflict.path_prefix) - before, 2u);  // one GET, one PUT
}

TEST(RestartResource, StampsTheTemplateAndKeepsEverythingElse) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Deployment("web")));
  json::object bare = Deployment("bare");
  // A pod template without metadata: the restart has to create the map and the annotations inside
  // it.
  bare["spec"].as_object()["template"].as_object().erase("metadata");
  ASSERT_TRUE(c.server.store().Put(bare));

  json::value before = Read(c, kube::resources::kDeployments, "default", "web");
  ASSERT_TRUE(c.access->RestartResource(Bg(), c.context, "apps", "v1", "Deployment", "default", "web"));
  json::value after = Read(c, kube::resources::kDeployments, "default", "web");
  const auto& annotations = after.at("spec").at("template").at("metadata").at("annotations").as_object();
  std::string stamp(annotations.at("kubectl.kubernetes.io/restartedAt").as_string());
  // Date and time to the second, with either Z or an offset, so the test does not depend on the
  // time zone of the machine.
  EXPECT_THAT(stamp, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))"));
  // The time cannot be known beforehand, so the stamp is taken from the result and put into the
  // old object; everything else must then be equal.
  json::value want = before;
  want.at("spec").at("template").at("metadata").at("annotations").as_object()["kubectl.kubernetes.io/restartedAt"] =
      stamp;
  EXPECT_EQ(Stable(after), Stable(want));  // labels, other annotations, object metadata kept
  EXPECT_EQ(KubectlJsonPath(c, {"get", "deployment", "web", "-n", "default"},
                            "{.spec.template.metadata.annotations.keep}"),
            "me");

  ASSERT_TRUE(c.access->RestartResource(Bg(), c.context, "apps", "v1", "deployments", "default", "bare"));
  json::value made = Read(c, kube::resources::kDeployments, "default", "bare");
  const auto& meta = made.at("spec").at("template").at("metadata").as_object();
  // Annotations and nothing else: no empty labels or other fields are made up along the way.
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta.at("annotations").as_object().size(), 1u);
}

// The "-manual-" part takes 8 characters. With a name of 50 that makes 58 and leaves 5 digits,
// "17658"; with 54 it leaves one. With 55 the cut at 63 would end in a dash, which is removed, so
// that name has 62 characters. "nightly" needs 25 and is not cut.
TEST(ManualJobName, CutTo63WithoutATrailingDash) {
  struct Case {
    std::string cronjob;
    int64_t seconds;
    std::string want;
  };
  const std::string fifty(50, 'a');
  const std::string fifty_five(55, 'b');  // the cut falls just after "-manual-"
  for (const auto& k : std::vector<Case>{
           {"nightly", 1765860000, "nightly-manual-1765860000"},
           {fifty, 1765860000, fifty + "-manual-17658"},
           {fifty_five, 1765860000, fifty_five + "-manual"},
           {std::string(54, 'c'), 1765860000, std::string(54, 'c') + "-manual-1"},
       }) {
    SCOPED_TRACE(k.cronjob);
    std::string name = ManualJobName(k.cronjob, k.seconds);
    EXPECT_EQ(name, k.want);
    // 63 is the longest a DNS label may be. It is checked for each case, also where the name was
    // not cut.
    EXPECT_LE(name.size(), 63u);
  }
}

TEST(TriggerCronJob, CreatesAnOwnedJobFromTheTemplate) {
  FakeCluster c;
  // Has labels both on itself and on the job template, so the check further down can tell that
  // neither set reaches the job.
  auto cronjob = [](const std::string& name) {
    return Parse(R"({"apiVersion":"batch/v1","kind":"CronJob",
      "metadata":{"name":")" + name + R"(","namespace":"default","labels":{"x":"y"}},
      "spec":{"schedule":"0 3 * * *","jobTemplate":{
        "metadata":{"labels":{"from":"template"}},
        "spec":{"backoffLimit":2,"template":{"spec":{"restartPolicy":"Never",
                 "containers":[{"name":"c","image":"busybox","args":["echo","hi"]}]}}}}}})");
  };
  ASSERT_TRUE(c.server.store().Put(cronjob("nightly")));
  const std::string long_name(50, 'n');
  ASSERT_TRUE(c.server.store().Put(cronjob(long_name)));

  auto job_name = c.access->TriggerCronJob(Bg(), c.context, "default", "nightly");
  ASSERT_TRUE(job_name) << job_name.error().message();
  // The ten digits are the Unix time in seconds, so they differ from run to run and are matched by
  // pattern.
  EXPECT_THAT(*job_name, MatchesRegex(R"(nightly-manual-[0-9]{10})"));
  json::value cj = Read(c, kube::resources::kCronJobs, "default", "nightly");
  json::value job = Read(c, kube::resources::kJobs, "default", *job_name);
  const auto& meta = job.at("metadata").as_object();
  // Compares the whole map, so an additional annotation would fail too.
  EXPECT_EQ(meta.at("annotations"), (json::object{{"cronjob.kubernetes.io/instantiate", "manual"}}));
  EXPECT_FALSE(meta.contains("labels"));
  const auto& owners = meta.at("ownerReferences").as_array();
  ASSERT_EQ(owners.size(), 1u);
  // The uid is the one the server gave the CronJob, which is why it is read back first. Kubernetes
  // goes by the uid and not just the name when it removes the jobs of a deleted owner.
  EXPECT_EQ(owners[0], (json::object{{"apiVersion", "batch/v1"},
                                      {"kind", "CronJob"},
                                      {"name", "nightly"},
                                      {"uid", cj.at("metadata").at("uid")}}));
  EXPECT_EQ(job.at("spec").at("backoffLimit"), 2);
  // The pod template is copied whole, arguments and restart policy included.
  EXPECT_EQ(job.at("spec").at("template"), cj.at("spec").at("jobTemplate").at("spec").at("template"));
  EXPECT_EQ(KubectlJsonPath(c, {"get", "job", *job_name, "-n", "default"}, "{.metadata.ownerReferences[0].kind}"),
            "CronJob");

  // 50 characters: the name keeps five digits of the time stamp, so a second
  // trigger within the same 100000 s finds the name taken.
  auto long_job = c.access->TriggerCronJob(Bg(), c.context, "default", long_name);
  ASSERT_TRUE(long_job) << long_job.error().message();
  EXPECT_THAT(*long_job, MatchesRegex(long_name + R"(-manual-[0-9]{5})"));
  auto again = c.access->TriggerCronJob(Bg(), c.context, "default", long_name);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("failed to create job: "));
  // The server's own reason is kept behind the prefix, so a user can see that the name is taken.
  EXPECT_THAT(again.error().message(), HasSubstr("already exists"));

  auto missing = c.access->TriggerCronJob(Bg(), c.context, "default", "nope");
  ASSERT_FALSE(missing);
  // The prefix tells which step failed: reading the CronJob here, creating the job above.
  EXPECT_THAT(missing.error().message(), StartsWith("failed to get cronjob: "));
  auto unknown = c.access->TriggerCronJob(Bg(), "other", "default", "nightly");
  ASSERT_FALSE(unknown);
  // An unknown context fails before any request could be sent, as there is no client for it.
  EXPECT_EQ(unknown.error().message(), "failed to get client: context other not found in any kubeconfig");
}

// The rules are tried from the top and the first that fits answers: no status, no replicas, not
// all updated, not all ready, not all available, complete.
TEST(RolloutStatusOf, TheRulesInOrder) {
  struct Case {
    std::string name;
    std::string object;
    bool daemonset;
    std::string status;
    std::string message;
  };
  // A piece of JSON without its outer braces, pasted into the status of the cases that need it.
  const std::string done_condition =
      R"("conditions":[{"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}])";
  // "scaled to 0" carries the done condition as well and still reads as scaled to 0, so the count
  // is looked at before the conditions. "updating" has no ready count, which reads as 0, but with
  // 1 of 3 updated the earlier rule has answered already. The condition changes the wording of a
  // complete rollout and not its status.
  for (const auto& k : std::vector<Case>{
           {"no status", R"({"spec":{}})", false, "No status available", ""},
           {"scaled to 0", R"({"status":{"replicas":0,)" + done_condition + "}}", false, "Scaled to 0",
            "No replicas configured"},
           {"updating", R"({"status":{"replicas":3,"updatedReplicas":1}})", false, "Updating",
            "Rolling out new version (1/3 updated)"},
           {"not ready", R"({"status":{"replicas":3,"updatedReplicas":3,"readyReplicas":2}})", false, "Progressing",
            "Waiting for pods to be ready (2/3 ready)"},
           {"not available",
            R"({"status":{"replicas":3,"updatedReplicas":3,"readyReplicas":3,"availableReplicas":1}})", false,
            "Progressing", "Waiting for pods to be available (1/3 available)"},
           {"complete", R"({"status":{"replicas":3,"updatedReplicas":3,"readyReplicas":3,"availableReplicas":3}})",
            false, "Complete", "All 3 replicas are running and ready"},
           {"complete, new replica set",
            R"({"status":{"replicas":3,"updatedReplicas":3,"readyReplicas":3,"availableReplicas":3,)" +
                done_condition + "}}",
            false, "Complete", "Rollout completed successfully"},
           {"counts that are no integers read 0", R"({"status":{"replicas":"3","updatedReplicas":1.5}})", false,
            "Scaled to 0", "No replicas configured"},
           {"daemonset updating",
            R"({"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":2,"numberReady":4,"numberAvailable":4}})",
            true, "Updating", "Rolling out new version (2/4 updated)"},
           {"daemonset complete",
            R"({"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":4,"numberAvailable":4}})",
            true, "Complete", "All 4 replicas are running and ready"},
           {"daemonset without nodes", R"({"status":{"desiredNumberScheduled":0}})", true, "Scaled to 0",
            "No replicas configured"},
       }) {
    SCOPED_TRACE(k.name);
    // The flag picks the field names: a DaemonSet counts desiredNumberScheduled,
    // updatedNumberScheduled, numberReady and numberAvailable where other kinds count replicas.
    RolloutStatus s = RolloutStatusOf(json::parse(k.object), k.daemonset);
    EXPECT_EQ(s.status, k.status);
    EXPECT_EQ(s.message, k.message);
  }

  RolloutStatus full = RolloutStatusOf(
      json::parse(R"({"status":{"replicas":2,"updatedReplicas":2,"readyReplicas":2,"availableReplicas":2,
                      "observedGeneration":9,"conditions":[{"type":"Available"},"junk"]}})"),
      false);
  JsonWriter w(JsonMode::kHttp);
  full.ToJson(w);
  // The condition that is a plain string is dropped from the list, and the one that is a map
  // passes through unchanged.
  EXPECT_EQ(w.Take(),
            R"({"status":"Complete","message":"All 2 replicas are running and ready","replicas":2,)"
            R"("updatedReplicas":2,"readyReplicas":2,"availableReplicas":2,"observedGeneration":9,)"
            R"("conditions":[{"type":"Available"}]})");
  JsonWriter none(JsonMode::kHttp);
  RolloutStatusOf(json::parse("{}"), false).ToJson(none);
  // Without a status the conditions are null and not an empty array, unlike the lists of the drain
  // result.
  EXPECT_THAT(none.Take(), HasSubstr(R"("conditions":null)"));
}

TEST(GetRolloutStatus, ReadsTheServersStatus) {
  FakeCluster c;
  json::object d = Deployment("web");
  // The status is put straight into the store, as the test needs fixed counts and no real rollout.
  d["status"] = Parse(R"({"replicas":3,"updatedReplicas":3,"readyReplicas":2,"availableReplicas":2})");
  ASSERT_TRUE(c.server.store().Put(d));

  // Case does not matter, but the plural does: "Deployments" is accepted while the singular
  // "Deployment" is refused below. Scaling and restarting take both.
  auto s = c.access->GetRolloutStatus(Bg(), c.context, "apps", "v1", "Deployments", "default", "web");
  ASSERT_TRUE(s) << s.error().message();
  // Available pods are short as well, 2 of 3, but the rule for ready pods comes first.
  EXPECT_EQ(s->message, "Waiting for pods to be ready (2/3 ready)");

  auto singular = c.access->GetRolloutStatus(Bg(), c.context, "apps", "v1", "Deployment", "default", "web");
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "rollout status not supported for resource kind: Deployment");
  auto missing = c.access->GetRolloutStatus(Bg(), c.context, "apps", "v1", "deployments", "default", "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("failed to get resource: "));
}

TEST(GetBatchRolloutStatus, FiveAtATimeInRequestOrder) {
  fake::FakeOptions opts;
  // Each request takes this long, which turns the number of rounds into time that can be measured.
  opts.latency_ms = 400;
  FakeCluster c(opts);
  std::vector<RolloutStatusRequest> items;
  for (int i = 0; i < 12; ++i) {
    std::string name = "web-" + std::to_string(i);
    // One object in the middle is left out, to show that a failed item keeps its place and does
    // not disturb its neighbours.
    if (i != 7) {
      json::object d = Deployment(name);
      d["status"] = Parse(R"({"replicas":1,"updatedReplicas":1,"readyReplicas":1,"availableReplicas":1})");
      ASSERT_TRUE(c.server.store().Put(d));
    }
    // Added for the missing object too, so twelve items are asked for and eleven can be found.
    items.push_back({"apps", "v1", "deployments", "default", name});
  }
  // Resolve the kind once first, so that only the twelve reads remain.
  c.access->GetResourceName(c.context, "apps", "v1", "deployments");
  // Creates the client before the clock starts, so its set-up does not count as part of a round.
  ASSERT_TRUE(c.access->GetDynamicClient(c.context));

  auto start = std::chrono::steady_clock::now();
  auto results = c.access->GetBatchRolloutStatus(Bg(), c.context, items);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Results are matched to requests by position, whatever order the answers came in.
    EXPECT_EQ(results[i].key, "apps/v1/deployments/default/web-" + std::to_string(i));
    // Either a status or an error is set, and not both or neither.
    EXPECT_NE(results[i].status.has_value(), !results[i].error.empty());
    EXPECT_EQ(results[i].status.has_value(), i != 7);
  }
  EXPECT_THAT(results[7].error, StartsWith("failed to get resource: "));
  // Three rounds of five, five and two: never more than five at once, and
  // not one after the other (twelve rounds).
  EXPECT_GE(elapsed, std::chrono::milliseconds(3 * 400));
  // Three rounds take at least 1200 ms and twelve reads in a row 4800 ms. The limit of 3200 ms
  // lies between them, with room for a slow machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(8 * 400));

  EXPECT_TRUE(c.access->GetBatchRolloutStatus(Bg(), c.context, {}).empty());
  auto core = c.access->GetBatchRolloutStatus(Bg(), c.context, {{"", "v1", "pods", "", "x"}});
  ASSERT_EQ(core.size(), 1u);
  // An empty group and an empty namespace keep their slashes, so the parts of the key stay in
  // fixed places.
  EXPECT_EQ(core[0].key, "/v1/pods//x");
  // An unsupported kind is reported in the item itself and does not fail the batch.
  EXPECT_EQ(core[0].error, "rollout status not supported for resource kind: pods");
}

// `taints` is JSON text pasted in as it stands, so it has to be a complete array, "[]" for none.
// The labels, the spec field and the status are there to be found unchanged later.
json::object Node(const std::string& name, std::string_view taints) {
  return Parse(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":")" + name +
               R"(","labels":{"role":"worker"}},"spec":{"podCIDR":"10.0.0.0/24","taints":)" + std::string(taints) +
               R"(},"status":{"capacity":{"cpu":"4"}}})");
}

TEST(NodeOperations, TaintUntaintAndCordon) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Node(
      "n1", R"([{"key":"dup","value":"a","effect":"NoSchedule","timeAdded":"2024-01-01T00:00:00Z"},
               {"key":"other","effect":"NoExecute"},{"key":"dup","value":"b","effect":"NoSchedule"}])")));
  // Reads from the server again on each call, so every check sees what the step before it wrote.
  auto taints = [&] { return Read(c, kube::resources::kNodes, "", "n1").at("spec").at("taints"); };

  // A key present twice: the first is replaced (its time added gone), the second stays.
  ASSERT_TRUE(c.access->TaintNode(Bg(), c.context, "n1", "dup", "z", "PreferNoSchedule"));
  // Taints are matched by key alone: the new effect differs from both old ones and still replaces
  // the first instead of being added.
  EXPECT_EQ(taints(), json::parse(R"([{"key":"dup","value":"z","effect":"PreferNoSchedule"},
      {"key":"other","effect":"NoExecute"},{"key":"dup","value":"b","effect":"NoSchedule"}])"));
  // A new key is appended.
  ASSERT_TRUE(c.access->TaintNode(Bg(), c.context, "n1", "gpu", "", "NoSchedule"));
  // An empty value is left out of the taint and not written as an empty string.
  EXPECT_EQ(taints().as_array().back(), json::parse(R"({"key":"gpu","effect":"NoSchedule"})"));
  EXPECT_EQ(KubectlJsonPath(c, {"get", "node", "n1"}, "{.spec.taints[*].key}"), "dup other dup gpu");
  // Removing drops every taint with the key; an absent key changes nothing.
  ASSERT_TRUE(c.access->RemoveTaint(Bg(), c.context, "n1", "dup"));
  EXPECT_EQ(taints(), json::parse(R"([{"key":"other","effect":"NoExecute"},{"key":"gpu","effect":"NoSchedule"}])"));
  json::value before = Read(c, kube::resources::kNodes, "", "n1");
  ASSERT_TRUE(c.access->RemoveTaint(Bg(), c.context, "n1", "absent"));
  // Taken after the taints were changed, so `before` is also what the cordon steps below are
  // measured against.
  EXPECT_EQ(Stable(Read(c, kube::resources::kNodes, "", "n1")), Stable(before));

  // Cordon and uncordon; the rest of the node is kept.
  ASSERT_TRUE(c.access->CordonNode(Bg(), c.context, "n1", true));
  EXPECT_EQ(KubectlJsonPath(c, {"get", "node", "n1"}, "{.spec.unschedulable}"), "true");
  ASSERT_TRUE(c.access->CordonNode(Bg(), c.context, "n1", false));
  // Run twice on purpose: uncordoning a node that is not cordoned succeeds and changes nothing.
  ASSERT_TRUE(c.access->CordonNode(Bg(), c.context, "n1", false));
  json::value node = Read(c, kube::resources::kNodes, "", "n1");
  // The earlier object has no unschedulable field, so uncordoning must remove the field; leaving
  // it as false would fail here.
  EXPECT_EQ(Stable(node), Stable(before));
  EXPECT_EQ(node.at("status").at("capacity").at("cpu"), "4");

  // The three calls are made while the list is built, before the loop starts; each one has to read
  // the node first and so fails in the same way.
  for (const auto& [name, st] : std::vector<std::pair<std::string, Status>>{
           {"taint", c.access->TaintNode(Bg(), c.context, "gone", "k", "v", "NoSchedule")},
           {"untaint", c.access->RemoveTaint(Bg(), c.context, "gone", "k")},
           {"cordon", c.access->CordonNode(Bg(), c.context, "gone", true)},
       }) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("failed to get node: "));
  }
  auto unknown = c.access->CordonNode(Bg(), "other", "n1", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "failed to get client: context other not found in any kubeconfig");
}

// Only the parts the drain looks at vary: the namespace, the node, an owner of kind DaemonSet and
// an emptyDir volume.
json::object Pod(const std::string& ns, const std::string& name, const std::string& node, bool daemonset,
                 bool empty_dir) {
  json::object pod = Parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name + R"(","namespace":")" +
                           ns + R"("},"spec":{"nodeName":")" + node +
                           R"(","containers":[{"name":"c","image":"x"}]}})");
  if (daemonset) {
    pod["metadata"].as_object()["ownerReferences"] =
        json::parse(R"([{"apiVersion":"apps/v1","kind":"DaemonSet","name":"ds","uid":"u1"}])");
  }
  if (empty_dir) pod["spec"].as_object()["volumes"] = json::parse(R"([{"name":"scratch","emptyDir":{}}])");
  return pod;
}

// The reasons have an order, and the pods that match several show it. "sys-ds" matches all three
// and is listed under its namespace each time. "ds-dir" counts as a DaemonSet pod when those are
// ignored and otherwise as one with an emptyDir volume; with delete_empty_dir alone it is deleted.
TEST(DrainNode, CordonsAndSortsPodsByTheRules) {
  struct Case {
    std::string name;
    bool ignore_daemonsets;
    bool delete_empty_dir;
    std::vector<std::string> deleted;
    std::vector<std::pair<std::string, std::string>> skipped;  // pod, reason
  };
  for (const auto& k : std::vector<Case>{
           {"no flags", false, false, {"ds-plain", "plain"},
            {{"dir", "has emptyDir volume"}, {"ds-dir", "has emptyDir volume"}, {"sys-ds", "kube-system namespace"}}},
           {"ignore daemonsets", true, false, {"plain"},
            {{"dir", "has emptyDir volume"}, {"ds-dir", "DaemonSet pod"}, {"ds-plain", "DaemonSet pod"},
             {"sys-ds", "kube-system namespace"}}},
           {"delete emptyDir", false, true, {"dir", "ds-dir", "ds-plain", "plain"},
            {{"sys-ds", "kube-system namespace"}}},
       }) {
    SCOPED_TRACE(k.name);
    // Each case needs a cluster of its own, since a drain deletes pods and cordons the node.
    FakeCluster c;
    ASSERT_TRUE(c.server.store().Put(Node("n1", "[]")));
    ASSERT_TRUE(c.server.store().Put(Pod("kube-system", "sys-ds", "n1", true, true)));
    ASSERT_TRUE(c.server.store().Put(Pod("default", "ds-dir", "n1", true, true)));
    ASSERT_TRUE(c.server.store().Put(Pod("default", "ds-plain", "n1", true, false)));
    ASSERT_TRUE(c.server.store().Put(Pod("default", "dir", "n1", false, true)));
    ASSERT_TRUE(c.server.store().Put(Pod("default", "plain", "n1", false, false)));
    // Runs on another node, so it must show up in none of the lists.
    ASSERT_TRUE(c.server.store().Put(Pod("default", "elsewhere", "n2", false, false)));

    auto r = c.access->DrainNode(Bg(), c.context, "n1", k.ignore_daemonsets, k.delete_empty_dir, 0);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> deleted, deleted_want = k.deleted;
    for (const auto& p : r->deleted_pods) {
      EXPECT_EQ(p.namespace_, "default");
      // A reason is given for pods that were skipped or failed; for a deleted pod it stays empty.
      EXPECT_TRUE(p.reason.empty());
      deleted.push_back(p.name);
    }
    // Sorted because the test is about which pods were deleted and not in what order.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, deleted_want);
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& p : r->skipped_pods) skipped.emplace_back(p.name, p.reason);
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, k.skipped);
    EXPECT_TRUE(r->failed_pods.empty());
    EXPECT_EQ(KubectlJsonPath(c, {"get", "node", "n1"}, "{.spec.unschedulable}"), "true");
    auto left = testutil::Kubectl(c.kubeconfig, c.home.path(),
                                  {"get", "pods", "-A", "--field-selector", "spec.nodeName=n1", "-o", "name"});
    ASSERT_TRUE(left) << left.error().message();
    // With "-o name" kubectl prints a line per pod, so the line breaks count what is left on the
    // node: exactly the skipped pods.
    EXPECT_EQ(std::count(left->begin(), left->end(), '\n'), static_cast<long>(k.skipped.size()));
  }
}

TEST(DrainNode, FailuresAreReportedAndTheDrainGoesOn) {
  FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Node("n1", "[]")));
  // A node without pods, for the empty result and the failed listing further down.
  ASSERT_TRUE(c.server.store().Put(Node("empty", "[]")));
  for (const std::string name : {"a", "b", "c"}) {
    ASSERT_TRUE(c.server.store().Put(Pod("default", name, "n1", false, false)));
  }
  fake::Fault forbidden;
  // The path of one pod and the DELETE method, so the listing and the other two deletions are not
  // touched.
  forbidden.path_prefix = "/api/v1/namespaces/default/pods/b";
  forbidden.method = "DELETE";
  forbidden.status = 403;
  forbidden.message = "pods \"b\" is forbidden: no";
  c.server.InjectFault(forbidden);
  auto r = c.access->DrainNode(Bg(), c.context, "n1", false, false, 30);
  ASSERT_TRUE(r) << r.error().message();
  // The pod after the refused one is deleted as well: one failure is noted and the drain carries
  // on.
  EXPECT_EQ(r->deleted_pods, (std::vector<PodInfo>{{"a", "default", ""}, {"c", "default", ""}}));
  ASSERT_EQ(r->failed_pods.size(), 1u);
  EXPECT_EQ(r->failed_pods[0].name, "b");
  // The server's message is passed on as it is, without a prefix.
  EXPECT_EQ(r->failed_pods[0].reason, "pods \"b\" is forbidden: no");
  c.server.ClearFaults();

  auto none = c.access->DrainNode(Bg(), c.context, "empty", false, false, 30);
  ASSERT_TRUE(none);
  JsonWriter w(JsonMode::kHttp);
  none->ToJson(w);
  // Lists with nothing in them are written as empty arrays and not as null.
  EXPECT_EQ(w.Take(), R"({"deletedPods":[],"skippedPods":[],"failedPods":[]})");

  fake::Fault list_fails;
  // The path that lists pods over all namespaces. The deletion path has a namespace in it and does
  // not start with this one.
  list_fails.path_prefix = "/api/v1/pods";
  list_fails.status = 500;
  list_fails.message = "etcd is down";
  c.server.InjectFault(list_fails);
  // The drain above left this node cordoned. It is undone here, or the check below would pass
  // without the next drain doing anything.
  ASSERT_TRUE(c.access->CordonNode(Bg(), c.context, "empty", false));
  auto listed = c.access->DrainNode(Bg(), c.context, "empty", false, false, 30);
  ASSERT_FALSE(listed);
  // Without the list of pods there is nothing to go on with, so this fails the whole drain, unlike
  // a refused deletion.
  EXPECT_EQ(listed.error().message(), "failed to list pods: etcd is down");
  EXPECT_EQ(KubectlJsonPath(c, {"get", "node", "empty"}, "{.spec.unschedulable}"), "true");  // stays cordoned
  c.server.ClearFaults();

  auto gone = c.access->DrainNode(Bg(), c.context, "gone", false, false, 30);
  ASSERT_FALSE(gone);
  // The node is read before any pod is looked at, so a node that does not exist fails here even
  // though its pod list would just be empty.
  EXPECT_THAT(gone.error().message(), StartsWith("failed to get node: "));

  // A context that has ended fails each deletion still to be made.
  Context cancelled = Context::WithCancel(Context::Background());
  ASSERT_TRUE(c.server.store().Put(Pod("default", "d", "n1", false, false)));
  fake::Fault slow_delete;
  slow_delete.path_prefix = "/api/v1/namespaces/default/pods/";
  slow_delete.method = "DELETE";
  // The cancellation comes after 150 ms, half of this delay, and so while a deletion is expected
  // to be waiting for its answer.
  slow_delete.latency_ms = 300;
  c.server.InjectFault(slow_delete);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancelled.Cancel();
  });
  // Pod "b" is still there from the refused deletion, so the node now holds "b", "d" and "e".
  ASSERT_TRUE(c.server.store().Put(Pod("default", "e", "n1", false, false)));
  auto partial = c.access->DrainNode(cancelled, c.context, "n1", false, false, 30);
  canceller.join();
  // The drain itself still succeeds: pods that could not be deleted are listed with their reason,
  // so the caller sees how far it got.
  ASSERT_TRUE(partial) << partial.error().message();
  ASSERT_FALSE(partial->failed_pods.empty());
  // Looks at the last failure, as the last deletion is the one sure to come after the
  // cancellation.
  EXPECT_THAT(partial->failed_pods.back().reason, HasSubstr("context canceled"));
}

}  // namespace
}  // namespace halcyra::k8s
