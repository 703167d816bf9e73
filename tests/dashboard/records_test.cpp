// The dashboard record's computations over listed objects: age texts at
// their bounds, pod phases, node readiness and cordons, workload health,
// capacity sums (truncated whole units, percentages from the exact sums),
// provider rules in order, the 20 newest events, the six alert rules with
// their ranks and the cut at 15, and the record's JSON (every key, null
// parts, empty lists).
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "dashboard/records.h"

namespace halcyra::dashboard {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Uses EXPECT because an ASSERT cannot stand in a function that returns a value. A typo in a
// fixture is therefore reported with its text, but the test goes on with whatever the parser left
// in v.
json::value Json(std::string_view text) {
  json::value v;
  std::string err;
  EXPECT_TRUE(ParseJson(text, v, &err)) << err << " in " << text;
  return v;
}
// Returns by value, since the array belongs to a temporary that is gone once the statement ends.
json::array Items(std::string_view text) { return Json(text).as_array(); }

// Works for a record of whatever type has a ToJson, so the tests compare the text a client would
// receive, key order included.
template <class T>
std::string Encode(const T& value) {
  JsonWriter w(JsonMode::kHttp);
  value.ToJson(w);
  return w.Take();
}

// A fixed present, passed to the functions under test in place of the clock, keeps the age texts
// the same on each run.
const Time kNow = Time::FromUnix(1'800'000'000);
// Formats a moment the given number of seconds before kNow as the API server writes timestamps, so
// Ago(7200) reads back as 2h ago.
std::string Ago(int64_t seconds) { return Time::FromUnix(kNow.Unix() - seconds).UTC().FormatRFC3339(); }

// The cases take the last second of one unit and the first of the next. Ages are cut, not rounded:
// 47 hours is still 1d ago. A negative age, as when the cluster's clock runs ahead, reads as Just
// now.
TEST(DashboardAge, Bounds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {{-5s, "Just now"},  {59s, "Just now"},   {60s, "1m ago"},       {3599s, "59m ago"},
               {3600s, "1h ago"},  {86399s, "23h ago"}, {86400s, "1d ago"},    {47h, "1d ago"},
               {48h, "2d ago"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(FormatTimeAgo(c.d), c.text);
  }
  // A missing creation time is the zero time, as far back as a duration goes.
  EXPECT_EQ(AgeText(Time(), kNow), "106751d ago");
}

TEST(DashboardCounts, PodsNodesAndWorkloads) {
  // Eight pods, of which the last three have the phase Unknown, an empty phase and no status at
  // all; they are counted together as unknown, so the five numbers still add up to the length of
  // the list.
  auto pods = Items(R"([{"status":{"phase":"Running"}},{"status":{"phase":"Running"}},{"status":{"phase":"Pending"}},
      {"status":{"phase":"Failed"}},{"status":{"phase":"Succeeded"}},{"status":{"phase":"Unknown"}},
      {"status":{"phase":""}},{}])");
  EXPECT_EQ(ComputePodStatus(pods), (PodStatusMetrics{2, 1, 1, 1, 3}));

  // Readiness and cordons are counted independently, so each pair adds up to five. The first two
  // nodes are ready; a Ready status of Unknown, no status and no Ready condition all count as not
  // ready. The second and fourth nodes are cordoned, and the second is ready as well.
  auto nodes = Items(R"([{"status":{"conditions":[{"type":"Ready","status":"True"}]}},
      {"spec":{"unschedulable":true},"status":{"conditions":[{"type":"Ready","status":"True"}]}},
      {"status":{"conditions":[{"type":"Ready","status":"Unknown"}]}},
      {"spec":{"unschedulable":true}},
      {"status":{"conditions":[{"type":"MemoryPressure","status":"True"}]}}])");
  EXPECT_EQ(ComputeNodeStatus(nodes), (NodeStatusMetrics{2, 3, 3, 2}));

  // The healthy one is the first: its 2 ready replicas match status.replicas, and the 3 asked for
  // in the spec do not count. The second has 1 of 3. Zero ready of zero is not healthy, though it
  // still adds to the total.
  auto deployments = Items(R"([{"spec":{"replicas":3},"status":{"replicas":2,"readyReplicas":2}},
      {"status":{"replicas":3,"readyReplicas":1}},{"status":{"replicas":0,"readyReplicas":0}},{}])");
  // The same rule on the daemon set fields: 2 of 2 is healthy, 0 of 0 is not.
  auto daemons = Items(R"([{"status":{"desiredNumberScheduled":2,"numberReady":2}},
      {"status":{"desiredNumberScheduled":0,"numberReady":0}}])");
  // A null pointer stands for a list that could not be fetched. It gives 0 of 0 and leaves the
  // other two kinds as they are.
  WorkloadStatusMetrics w = ComputeWorkloadStatus(&deployments, nullptr, &daemons);
  EXPECT_EQ(w.deployments, (WorkloadHealth{1, 4}));
  EXPECT_EQ(w.stateful_sets, (WorkloadHealth{0, 0}));  // the list failed
  EXPECT_EQ(w.daemon_sets, (WorkloadHealth{1, 2}));
  EXPECT_EQ(Encode(w), R"({"deployments":{"healthy":1,"total":4},"statefulSets":{"healthy":0,"total":0},)"
                       R"("daemonSets":{"healthy":1,"total":2}})");
}

TEST(DashboardCapacity, SumsTruncationAndPercentages) {
  // Missing quantities add nothing: CPU sums to 4000 plus 3500 thousandths, and memory comes from
  // the first node alone.
  auto nodes = Items(R"([{"status":{"allocatable":{"cpu":"4","memory":"3Gi"}}},{"status":{"allocatable":{"cpu":"3500m"}}},
      {"status":{}}])");
  // What must stay out of the sums is planted with large values: the limit of 7, the init
  // container's 9, and the requests of the Succeeded and Failed pods, which no longer hold
  // resources. The Pending pod does count, and its second container, without resources, adds
  // nothing.
  auto pods = Items(R"([
      {"status":{"phase":"Running"},"spec":{"containers":[{"resources":{"requests":{"cpu":"3","memory":"1Gi"},
                                                                          "limits":{"cpu":"7"}}},
                                                          {"resources":{"requests":{"cpu":"500m","memory":"512Mi"}}}],
                                            "initContainers":[{"resources":{"requests":{"cpu":"9"}}}]}},
      {"status":{"phase":"Pending"},"spec":{"containers":[{"resources":{"requests":{"cpu":"0.1m"}}},{}]}},
      {"status":{"phase":"Succeeded"},"spec":{"containers":[{"resources":{"requests":{"cpu":"5"}}}]}},
      {"status":{"phase":"Failed"},"spec":{"containers":[{"resources":{"requests":{"memory":"5Gi"}}}]}}])");
  ResourceCapacity c = ComputeResourceCapacity(pods, nodes);
  // 3501 thousandths (0.1m rounds up to 1) of 7500; 1.5 GiB of 3 GiB.
  EXPECT_EQ(c.cpu.requested, 3);
  // 7500 thousandths is cut to 7 whole cores, not rounded to 8.
  EXPECT_EQ(c.cpu.allocatable, 7);
  // The percentage comes from the exact sums, about 46.7; the displayed 3 of 7 would give about
  // 42.9.
  EXPECT_DOUBLE_EQ(c.cpu.percentage, 3501.0 / 7500.0 * 100);
  EXPECT_EQ(c.memory.requested, 1);
  EXPECT_EQ(c.memory.allocatable, 3);
  // The same for memory: 1.5 of 3 GiB is 50 percent, where the displayed 1 of 3 would give 33.
  EXPECT_DOUBLE_EQ(c.memory.percentage, 50);
  EXPECT_EQ(c.cpu.unit, "cores");
  EXPECT_EQ(c.memory.unit, "GiB");

  // With no nodes the divisor is zero. The percentage has to be 0 then, since a NaN or an infinity
  // has no form in JSON. The requested amounts are still reported.
  ResourceCapacity empty = ComputeResourceCapacity(pods, json::array());
  EXPECT_EQ(Encode(empty), R"({"cpu":{"requested":3,"allocatable":0,"percentage":0,"unit":"cores"},)"
                           R"("memory":{"requested":1,"allocatable":0,"percentage":0,"unit":"GiB"}})");
}

TEST(DashboardProvider, RulesInOrder) {
  // The order of the rules shows where two labels meet: the GKE label beats the EKS one, and the
  // EKS one beats the generic provider label, whose value is otherwise passed through unchanged.
  // An EKS label counts even when its value is empty. For instance types, m5 and t3 need a dot and
  // something after it, so m5. is still Unknown.
  struct Case {
    std::string labels;
    std::string provider;
  } cases[] = {
      {R"({})", "Unknown"},
      {R"({"eks.amazonaws.com/nodegroup":""})", "AWS EKS"},
      {R"({"node.kubernetes.io/instance-type":"m5"})", "Unknown"},
      {R"({"node.kubernetes.io/instance-type":"m5."})", "Unknown"},
      {R"({"node.kubernetes.io/instance-type":"m5.large"})", "AWS EC2"},
      {R"({"node.kubernetes.io/instance-type":"t3.micro"})", "AWS EC2"},
      {R"({"node.kubernetes.io/instance-type":"c5.large"})", "Unknown"},
      {R"({"eks.amazonaws.com/nodegroup":"a","cloud.google.com/gke-nodepool":"b"})", "GCP GKE"},
      {R"({"kubernetes.azure.com/cluster":"x"})", "Azure AKS"},
      {R"({"node.kubernetes.io/kops-instancegroup":"x"})", "kops"},
      {R"({"vcluster.loft.sh/managed-by":"x"})", "vcluster"},
      {R"({"node.kubernetes.io/provider":"hetzner"})", "hetzner"},
      {R"({"node.kubernetes.io/provider":"hetzner","eks.amazonaws.com/nodegroup":"a"})", "AWS EKS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels);
    // The doubled braces are literal ones to fmt. The labels go in as an argument, which fmt does
    // not scan again, so their own braces stay single.
    auto node = Json(fmt::format(R"({{"metadata":{{"labels":{}}},"status":{{"nodeInfo":{{"architecture":"arm64"}}}}}})",
                                 c.labels));
    EXPECT_EQ(ProviderAndArchFromNode(node), std::make_pair(c.provider, std::string("arm64")));
  }
  // A node without nodeInfo gets Unknown as its architecture, not an empty string.
  EXPECT_EQ(ProviderAndArchFromNode(Json("{}")).second, "Unknown");
}

TEST(DashboardEvents, TwentyNewestWithTimesOnly) {
  json::array events;
  // 30 events an hour apart by lastTimestamp, in shuffled order; one with
  // only an event time, one with only a first timestamp, one with none.
  for (int i = 0; i < 30; ++i) {
    // 7 and 30 share no factor, so the products modulo 30 give each hour from 0 to 29 once, out of
    // order. The input order therefore cannot pass for the sorted one.
    int hours = (i * 7) % 30;
    // The extra 120 seconds make R0 two minutes old, which leaves room for a newer event in front
    // of it.
    events.push_back(Json(fmt::format(R"({{"type":"Normal","reason":"R{0}","message":"m{0}","lastTimestamp":"{1}",
        "involvedObject":{{"kind":"Pod","name":"p{0}","namespace":"ns"}}}})",
                                      hours, Ago(hours * 3600 + 120))));
  }
  // 30 seconds old and dated by eventTime alone. If that field were not read, R0 would come first.
  events.push_back(Json(fmt::format(R"({{"type":"Warning","reason":"Micro","eventTime":"{}",
      "involvedObject":{{"kind":"Node","name":"n1"}}}})", Ago(30))));
  // 18010 seconds old, which places it between R4 at 14520 and R5 at 18120, well inside the 20
  // newest.
  events.push_back(Json(fmt::format(R"({{"reason":"First","firstTimestamp":"{}","involvedObject":{{"kind":"Pod"}}}})",
                                    Ago(3600 * 5 + 10))));
  // With no time at all it cannot be ranked, so it is dropped and takes none of the 20 places.
  events.push_back(Json(R"({"reason":"Timeless","involvedObject":{"kind":"Pod","name":"x"}})"));

  auto recent = RecentEvents(events, kNow);
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0].reason, "Micro");
  EXPECT_EQ(recent[0].time, "Just now");
  EXPECT_EQ(recent[0].object, "Node/n1");
  // The event has no message, yet the key is written with an empty string.
  EXPECT_EQ(Encode(recent[0]), R"({"time":"Just now","type":"Warning","reason":"Micro","message":"","object":"Node/n1"})");
  EXPECT_EQ(recent[1].reason, "R0");
  EXPECT_EQ(recent[1].time, "2m ago");
  EXPECT_EQ(recent[1].namespace_, "ns");
  for (size_t i = 1; i < recent.size(); ++i) EXPECT_NE(recent[i].reason, "Timeless");
  EXPECT_TRUE(RecentEvents(json::array(), kNow).empty());
}

// Fills the record by position. The members are strings, so changing their order in the struct
// would still compile and put these values in the wrong fields. The empty ones are the resource,
// the namespace and the age.
CriticalAlert Alert(std::string severity, std::string type, std::string reason, std::string message) {
  return {std::move(severity), std::move(type), "", "", std::move(reason), std::move(message), ""};
}
// The severity, type, reason and message of each alert.
std::vector<CriticalAlert> Core(std::vector<CriticalAlert> alerts) {
  // Blanks what Alert leaves empty so that the two compare equal. The vector is a copy, so the
  // caller can still check these fields afterwards.
  for (auto& a : alerts) a.resource = a.namespace_ = a.age = "";
  return alerts;
}

TEST(DashboardAlerts, RulesTextsAndRanks) {
  // Pairs on both sides of each rule. 5 restarts raise nothing and 6 do. loop raises two alerts,
  // one for its waiting reason and one for its restarts. creating raises none: ContainerCreating
  // is normal, a terminated container is not a waiting one, and the pod has been scheduled. pull
  // is Pending without a PodScheduled condition, so it gets the image alert alone, and the 99
  // restarts of its init container are not counted.
  auto pods = Items(fmt::format(R"([
      {{"metadata":{{"name":"five","namespace":"a","creationTimestamp":"{0}"}},
        "status":{{"phase":"Running","containerStatuses":[{{"name":"c","restartCount":5}}]}}}},
      {{"metadata":{{"name":"six","namespace":"a","creationTimestamp":"{0}"}},
        "status":{{"phase":"Running","containerStatuses":[{{"name":"c","restartCount":6}}]}}}},
      {{"metadata":{{"name":"loop","namespace":"b","creationTimestamp":"{1}"}},
        "status":{{"phase":"Running","containerStatuses":[{{"name":"app","restartCount":10,
          "state":{{"waiting":{{"reason":"CrashLoopBackOff","message":"back-off 5m0s"}}}}}}]}}}},
      {{"metadata":{{"name":"creating","namespace":"b"}},
        "status":{{"phase":"Pending","containerStatuses":[{{"name":"c","state":{{"waiting":{{"reason":"ContainerCreating"}}}}}},
                                                         {{"name":"d","state":{{"terminated":{{"reason":"Error"}}}}}}],
          "conditions":[{{"type":"PodScheduled","status":"True"}}]}}}},
      {{"metadata":{{"name":"unplaced","namespace":"c"}},
        "status":{{"phase":"Pending","conditions":[{{"type":"PodScheduled","status":"False","reason":"Unschedulable",
                                                    "message":"0/3 nodes are available"}}]}}}},
      {{"metadata":{{"name":"pull","namespace":"c"}},
        "status":{{"phase":"Pending","initContainerStatuses":[{{"name":"i","restartCount":99}}],
          "containerStatuses":[{{"name":"c","state":{{"waiting":{{"reason":"ImagePullBackOff","message":"no image"}}}}}}]}}}}])",
                                Ago(600), Ago(7200)));
  // One failed pod is enough for an alert, even if the job went on to succeed.
  auto jobs = Items(R"([{"metadata":{"name":"ok","namespace":"j"},"status":{"succeeded":1}},
      {"metadata":{"name":"retried","namespace":"j"},"status":{"succeeded":1,"failed":1}}])");
  auto claims = Items(R"([{"metadata":{"name":"data","namespace":"s"},"status":{"phase":"Pending"}},
      {"metadata":{"name":"bound","namespace":"s"},"status":{"phase":"Bound"}}])");
  // A load balancer gets time to receive its address: at 30 seconds there is no alert yet, at 61
  // there is. An ingress entry or another service type also rules it out.
  auto services = Items(fmt::format(R"([
      {{"metadata":{{"name":"young","namespace":"n","creationTimestamp":"{0}"}},"spec":{{"type":"LoadBalancer"}}}},
      {{"metadata":{{"name":"old","namespace":"n","creationTimestamp":"{1}"}},"spec":{{"type":"LoadBalancer"}},
        "status":{{"loadBalancer":{{}}}}}},
      {{"metadata":{{"name":"served","namespace":"n","creationTimestamp":"{1}"}},"spec":{{"type":"LoadBalancer"}},
        "status":{{"loadBalancer":{{"ingress":[{{"ip":"1.2.3.4"}}]}}}}}},
      {{"metadata":{{"name":"port","namespace":"n","creationTimestamp":"{1}"}},"spec":{{"type":"NodePort"}}}}])",
                                    Ago(30), Ago(61)));

  auto alerts = CollectAlerts(pods, &jobs, &claims, &services, kNow);
  // Sorted by severity, and within one severity in the order collected: pods, jobs, claims, then
  // services. So six stays ahead of loop although loop restarted more often, and the failed job
  // follows both.
  EXPECT_EQ(Core(alerts), (std::vector<CriticalAlert>{
                              Alert("critical", "CrashLoopBackOff", "CrashLoopBackOff", "back-off 5m0s"),
                              Alert("critical", "ImagePullBackOff", "ImagePullBackOff", "no image"),
                              Alert("high", "HighRestarts", "Container c restarted 6 times",
                                    "High restart count indicates instability"),
                              Alert("high", "HighRestarts", "Container app restarted 10 times",
                                    "High restart count indicates instability"),
                              Alert("high", "JobFailed", "JobFailed", "1 pods failed"),
                              Alert("medium", "PodPending", "Unschedulable", "0/3 nodes are available"),
                              Alert("medium", "PVCPending", "PersistentVolumeClaim pending",
                                    "Waiting for volume to be provisioned"),
                              Alert("medium", "LoadBalancerPending", "LoadBalancer pending",
                                    "Waiting for external IP assignment"),
                          }));
  // The resource is the namespace and the name joined by a slash; the namespace is also kept in a
  // field of its own.
  EXPECT_EQ(alerts[0].resource, "b/loop");
  EXPECT_EQ(alerts[0].namespace_, "b");
  EXPECT_EQ(alerts[0].age, "2h ago");
  EXPECT_EQ(alerts[7].resource, "n/old");
  EXPECT_EQ(alerts[7].age, "1m ago");
  // The job has no creation time, so its age is the saturated one from the zero time.
  EXPECT_EQ(Encode(alerts[4]), R"({"severity":"high","type":"JobFailed","resource":"j/retried","namespace":"j",)"
                               R"("reason":"JobFailed","message":"1 pods failed","age":"106751d ago"})");

  // A failed list drops only its own rule; no pods still leaves the others.
  EXPECT_EQ(CollectAlerts(json::array(), &jobs, nullptr, &services, kNow).size(), 2u);
  // With no pods and three failed lists the result is an empty list, not an error.
  EXPECT_TRUE(CollectAlerts(json::array(), nullptr, nullptr, nullptr, kNow).empty());
}

TEST(DashboardAlerts, AtMostFifteenMostSevereFirst) {
  json::array pods;
  // 8 medium, 6 high, 6 critical, collected mixed.
  for (int i = 0; i < 20; ++i) {
    std::string status;
    // The bound of 18 gives six pods to each of the first two branches. The third gets 2, 5, 8,
    // 11, 14 and 17, plus 18 and 19, which makes eight.
    if (i % 3 == 0 && i < 18) {
      status = R"({"phase":"Running","containerStatuses":[{"name":"c","state":{"waiting":{"reason":"ErrImagePull"}}}]})";
    } else if (i % 3 == 1 && i < 18) {
      status = R"({"phase":"Running","containerStatuses":[{"name":"c","restartCount":7}]})";
    } else {
      // The condition has neither a reason nor a message, and it still raises an alert.
      status = R"({"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False"}]})";
    }
    pods.push_back(Json(fmt::format(R"({{"metadata":{{"name":"p{}","namespace":"x"}},"status":{}}})", i, status)));
  }
  // The sort has to come before the cut. The first 15 pods as collected hold just five of the six
  // critical ones, so cutting first would lose a critical alert and keep medium ones.
  auto alerts = CollectAlerts(pods, nullptr, nullptr, nullptr, kNow);
  ASSERT_EQ(alerts.size(), 15u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(alerts[i].severity, "critical") << i;
  for (size_t i = 6; i < 12; ++i) EXPECT_EQ(alerts[i].severity, "high") << i;
  // Three places are left after the six critical and six high alerts, so five of the eight medium
  // ones are dropped.
  for (size_t i = 12; i < 15; ++i) EXPECT_EQ(alerts[i].severity, "medium") << i;
}

TEST(DashboardRecord, EveryKeyNullOrEmpty) {
  // A default record stands for a dashboard where no part could be computed: the optional parts
  // are written as null, while the counts and the cluster info are still objects.
  DashboardMetrics m;
  EXPECT_EQ(Encode(m), R"({"resourceCounts":{},"podStatus":null,"nodeStatus":null,"workloadStatus":null,)"
                       R"("events":null,"clusterInfo":{"version":"","platform":"","provider":"","architecture":"",)"
                       R"("nodeCount":0},"metricsAvailable":false,"criticalAlerts":null,"resourceCapacity":null})");
  // An engaged but empty list is written as [], which lets a client tell that nothing was found
  // from a part that is unavailable.
  m.events.emplace();
  m.critical_alerts.emplace();
  // The key is the API group, a colon and the resource. Pods belong to the core group, whose name
  // is empty, so their key starts with the colon.
  m.resource_counts[":pods"] = 3;
  m.resource_counts["apps:deployments"] = 1;
  std::string text = Encode(m);
  EXPECT_NE(text.find(R"("resourceCounts":{":pods":3,"apps:deployments":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("events":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("criticalAlerts":[])"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::dashboard
