// Helm's readiness rules in the engine's wait, over objects with set
// statuses on the fake API server: one table of kinds in ready and unready
// states (a StatefulSet with and without a partition, a DaemonSet with
// absolute and percentage bounds, PVCs, Services of each type, Pods, Jobs
// when asked, a paused Deployment, a ReplicaSet with its pods, kinds with no
// rule); a failed Job ends the wait with Helm's text once Helm's retries
// are spent.
#include "helm/apply.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "k8s/cluster_client_util.h"

namespace halcyra::helm {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Malformed text makes json::parse throw, so a broken literal ends the test at once.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// GoogleTest builds a new fixture for each test, so a test starts from its own fake cluster.
// Within one test, stored objects stay until the end, and later steps can see them.
class ApplyWaitTest : public ::testing::Test {
 protected:
  // The ASSERT returns from this helper only, not from the calling test, which goes on after a
  // failed store; the object's text is printed to show which one was refused.
  void Put(const std::string& text) {
    auto put = c.server.store().Put(Obj(text));
    ASSERT_TRUE(put) << text;
  }
  // The version is fixed because the objects waited for here are all v1 within their group:
  // apps/v1, batch/v1 or plain v1, where the group is empty. The namespace is fixed too, so each
  // waited object must carry apps in its metadata to be found.
  Resource Ref(std::string group, std::string kind, std::string resource, std::string name) {
    Resource r;
    r.group = std::move(group);
    r.version = "v1";
    r.kind = std::move(kind);
    r.resource = std::move(resource);
    r.namespaced = true;
    r.name = std::move(name);
    r.namespace_ = "apps";
    return r;
  }
  // Polling every 10 ms gives the default 100 ms wait room for roughly ten looks at the object. An
  // object that is ready ends the wait early, while an unready one uses up the whole time, so each
  // unready row adds about 100 ms to the test.
  Status Wait(const Resource& r, bool jobs = false, std::chrono::milliseconds timeout = 100ms) {
    auto client = c.access->GetClientForCluster("fake");
    EXPECT_TRUE(client);
    Applier applier(*client, "apps", nullptr, {.poll = 10ms});
    return applier.Wait({r}, timeout, jobs);
  }

  k8s::testutil::FakeCluster c;
};

// The StatefulSet rows share 2 replicas and generation 2. With partition 1, only 2 - 1 = 1 pod has
// to be updated, so s3 is ready although its two revisions differ. s4 and s5 differ only in the
// observed generation: 1 is behind 2 and not ready, 2 is ready. For DaemonSets, maxUnavailable 1
// of 4 asks for 3 ready pods, which d1 has; 25% of 4 is also 1, and d2 has only 2. d3 has all 4
// ready but only 3 updated, so it has to wait.
TEST_F(ApplyWaitTest, ReadinessRulesOfEachKind) {
  Put(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"apps"}})");
  // The three markers stand for the name, the update strategy and the status, in that order.
  // Generation and replica count are part of the template, so the statuses in the rows have to be
  // read against those two values.
  const std::string sts = R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"%s","namespace":"apps",
    "generation":2},"spec":{"replicas":2,"updateStrategy":%s},"status":%s})";
  // Each part replaces the first marker still left, so the parts must come in the order of the
  // template. The text is taken by value, which keeps the template intact for the next row.
  // Passing more parts than there are markers makes find return npos, and replace then throws.
  auto fill = [](std::string text, std::initializer_list<std::string> parts) {
    for (const auto& p : parts) text.replace(text.find("%s"), 2, p);
    return text;
  };
  // The object is stored as written, while group, kind, resource and name are what the wait is
  // asked for, so both halves of a row have to agree. The order of rows matters in one place: the
  // ReplicaSet rs selects pods by app=rs, and the pod that carries this label is stored by the
  // earlier row for the ready pod.
  struct Case {
    std::string what, object, group, kind, resource, name;
    bool ready;
    // Most rows leave this out and wait without asking for jobs. Rows j1 and j2 hold the same
    // unfinished job, and only this flag turns the result from ready to not ready.
    bool jobs = false;
  } cases[] = {
      {"statefulset rolled out",
       fill(sts, {"s1", R"({"type":"RollingUpdate"})",
                  R"({"observedGeneration":2,"updatedReplicas":2,"readyReplicas":2,"currentRevision":"a","updateRevision":"a"})"}),
       "apps", "StatefulSet", "statefulsets", "s1", true},
      {"statefulset one pod short",
       fill(sts, {"s2", R"({"type":"RollingUpdate"})",
                  R"({"observedGeneration":2,"updatedReplicas":2,"readyReplicas":1,"currentRevision":"a","updateRevision":"a"})"}),
       "apps", "StatefulSet", "statefulsets", "s2", false},
      {"statefulset with a partition keeps old revisions",
       fill(sts, {"s3", R"({"type":"RollingUpdate","rollingUpdate":{"partition":1}})",
                  R"({"observedGeneration":2,"updatedReplicas":1,"readyReplicas":2,"currentRevision":"a","updateRevision":"b"})"}),
       "apps", "StatefulSet", "statefulsets", "s3", true},
      {"statefulset of an older generation", fill(sts, {"s4", R"({"type":"OnDelete"})", R"({"observedGeneration":1})"}),
       "apps", "StatefulSet", "statefulsets", "s4", false},
      {"statefulset on delete", fill(sts, {"s5", R"({"type":"OnDelete"})", R"({"observedGeneration":2})"}), "apps",
       "StatefulSet", "statefulsets", "s5", true},
      {"daemonset within its bound",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"d1","namespace":"apps"},
           "spec":{"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":1}}},
           "status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":3}})",
       "apps", "DaemonSet", "daemonsets", "d1", true},
      {"daemonset beyond its bound",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"d2","namespace":"apps"},
           "spec":{"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":"25%"}}},
           "status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":2}})",
       "apps", "DaemonSet", "daemonsets", "d2", false},
      {"daemonset still updating",
       R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"d3","namespace":"apps"},
           "spec":{"updateStrategy":{"type":"RollingUpdate"}},
           "status":{"desiredNumberScheduled":4,"updatedNumberScheduled":3,"numberReady":4}})",
       "apps", "DaemonSet", "daemonsets", "d3", false},
      {"bound claim", R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"p1","namespace":"apps"},
           "status":{"phase":"Bound"}})",
       "", "PersistentVolumeClaim", "persistentvolumeclaims", "p1", true},
      {"pending claim", R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"p2","namespace":"apps"},
           "status":{"phase":"Pending"}})",
       "", "PersistentVolumeClaim", "persistentvolumeclaims", "p2", false},
      {"load balancer without an ingress",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"lb1","namespace":"apps"},
           "spec":{"type":"LoadBalancer","clusterIP":"10.0.0.1"}})",
       "", "Service", "services", "lb1", false},
      {"load balancer with an ingress",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"lb2","namespace":"apps"},
           "spec":{"type":"LoadBalancer","clusterIP":"10.0.0.2"},"status":{"loadBalancer":{"ingress":[{"ip":"1.2.3.4"}]}}})",
       "", "Service", "services", "lb2", true},
      {"load balancer with external IPs",
       R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"lb3","namespace":"apps"},
           "spec":{"type":"LoadBalancer","clusterIP":"10.0.0.3","externalIPs":["5.6.7.8"]}})",
       "", "Service", "services", "lb3", true},
      {"external name", R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"en","namespace":"apps"},
           "spec":{"type":"ExternalName","externalName":"example.invalid"}})",
       "", "Service", "services", "en", true},
      {"pod ready", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"ok","namespace":"apps","labels":{"app":"rs"}},
           "status":{"conditions":[{"type":"Ready","status":"True"}]}})",
       "", "Pod", "pods", "ok", true},
      {"pod not ready", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"slow","namespace":"apps"},
           "status":{"conditions":[{"type":"Ready","status":"False"}]}})",
       "", "Pod", "pods", "slow", false},
      {"job unfinished, not asked", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j1","namespace":"apps"},
           "spec":{"completions":1},"status":{}})",
       "batch", "Job", "jobs", "j1", true},
      {"job unfinished, asked", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j2","namespace":"apps"},
           "spec":{"completions":1},"status":{}})",
       "batch", "Job", "jobs", "j2", false, true},
      {"job done, asked", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j3","namespace":"apps"},
           "spec":{"completions":1},"status":{"succeeded":1}})",
       "batch", "Job", "jobs", "j3", true, true},
      {"paused deployment", R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"dep","namespace":"apps"},
           "spec":{"paused":true}})",
       "apps", "Deployment", "deployments", "dep", true},
      {"replicaset with its pods ready",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"name":"rs","namespace":"apps","generation":3},
           "spec":{"selector":{"matchLabels":{"app":"rs"}}},"status":{"observedGeneration":3}})",
       "apps", "ReplicaSet", "replicasets", "rs", true},
      {"replicaset with a pod not ready",
       R"({"apiVersion":"apps/v1","kind":"ReplicaSet","metadata":{"name":"rs2","namespace":"apps","generation":3},
           "spec":{"selector":{"matchExpressions":[{"key":"tier","operator":"Exists"}]}},"status":{"observedGeneration":3}})",
       "apps", "ReplicaSet", "replicasets", "rs2", false},
      {"a kind with no rule", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cm","namespace":"apps"}})",
       "", "ConfigMap", "configmaps", "cm", true},
  };
  // This pod has no Ready condition and is the one that the Exists selector on tier finds for rs2,
  // so it has to be stored before the loop reaches that row. It has no app label, which keeps it
  // out of the pods of rs.
  Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"t","namespace":"apps","labels":{"tier":"x"}},"status":{}})");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each object is stored just before its own wait and is not removed afterwards, so names must
    // stay distinct among objects of the same kind.
    Put(k.object);
    auto st = Wait(Ref(k.group, k.kind, k.resource, k.name), k.jobs);
    // The expected state is compared with the success of the wait; on a mismatch the output shows
    // either that the object was ready or the error that came back.
    EXPECT_EQ(static_cast<bool>(st), k.ready) << (st ? "ready" : st.error().message());
    // An unready row has to fail by running out of time. Without this check, a failed lookup or
    // any other error would also pass as not ready. The test of st keeps error() from being read
    // on a success that was already reported above.
    if (!k.ready && !st) {
      EXPECT_EQ(st.error().message(), "context deadline exceeded");
    }
  }

  // Three failures exceed the backoff limit of 2, so this job counts as failed rather than
  // unfinished, unlike j2, which may still succeed.
  Put(R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"failed","namespace":"apps"},
          "spec":{"backoffLimit":2},"status":{"failed":3}})");
  // Helm retries a failure that is no API error 30 times before it gives
  // up on it; until then only the time-out ends the wait.
  auto timed_out = Wait(Ref("batch", "Job", "jobs", "failed"), true);
  // At one look every 10 ms, 100 ms allows only about ten tries, well short of the 30 retries, so
  // the failure itself must not surface yet.
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");
  // The same job is waited for again with far more time. Thirty retries at 10 ms take roughly 300
  // ms, so the wait should end long before the 10 s are over; the large limit leaves room for a
  // slow machine.
  auto failed = Wait(Ref("batch", "Job", "jobs", "failed"), true, 10s);
  ASSERT_FALSE(failed);
  // The message has to be the job's own failure, with its namespace and name, and not the deadline
  // text seen in the shorter wait.
  EXPECT_EQ(failed.error().message(), "job is failed: apps/failed");
}

}  // namespace
}  // namespace halcyra::helm
