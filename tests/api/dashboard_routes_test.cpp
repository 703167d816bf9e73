// The cluster dashboard routes against the fake API server: a cluster with
// crash-looping, pending and image-pull-failing pods, a failed Job, a
// pending claim, LoadBalancers without address (older and younger than
// 60 s), a cordoned node and nodes of several providers. The one-shot
// answer's counts, statuses, alerts and capacity (capacity beside kubectl
// describe node on the same fake), its cache (a second request reaches no
// cluster), its failures; the stream's headers and line rules for a healthy
// cluster, with nodes forbidden and without a client.
#include <regex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "cache/cache.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using testing::Json;
using testing::Reply;
using testing::Serve;

// Stores one fixed set of objects in a fake cluster, sends requests to the dashboard routes
// through an engine with no listening server, and compares the answers with figures worked out
// from that set. The fixture stores the objects before it registers the routes, and gets a new
// cluster, cache and engine for each test. Get returns the finished one-shot answer, while
// RunStream records a streamed one chunk by chunk. Faults are injected before the first request,
// because a good answer is cached. Creation times are counted back from now, since one alert
// depends on a Service's age.
std::string Ago(int seconds) {
  return Time::FromUnix(Time::NowUTC().Unix() - seconds).UTC().FormatRFC3339();
}

// The expected figures in the tests are sums over this list, so a new or changed object shifts
// them. Allocatable CPU is 4000m + 3500m + 2000m = 9500m and memory 8 + 6 + 4 = 18 GiB. Requests
// are 1500m + 2000m + 250m + 8000m = 11750m; the 9 CPUs of "done" stay out because that pod has
// succeeded.
std::vector<json::object> ClusterObjects() {
  // The two Services differ only in name and age: 3600 s is far past the 60 s limit, and 5 s
  // leaves some 55 s for a slow run before "lb-young" would raise an alert too. Their texts go
  // through fmt, hence the doubled braces.
  std::vector<std::string> texts = {
      R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})",
      R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n-eks","labels":{"eks.amazonaws.com/nodegroup":"g"}},
          "spec":{"unschedulable":true},
          "status":{"allocatable":{"cpu":"4","memory":"8Gi"},"nodeInfo":{"architecture":"amd64"},
                    "conditions":[{"type":"Ready","status":"True"}]}})",
      R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n-gke","labels":{"cloud.google.com/gke-nodepool":"p"}},
          "status":{"allocatable":{"cpu":"3500m","memory":"6Gi"},"nodeInfo":{"architecture":"arm64"},
                    "conditions":[{"type":"Ready","status":"True"}]}})",
      R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n-aks","labels":{"kubernetes.azure.com/cluster":"c"}},
          "status":{"allocatable":{"cpu":"2","memory":"4Gi"},"conditions":[{"type":"Ready","status":"False"}]}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web","namespace":"shop"},
          "spec":{"nodeName":"n-gke","containers":[{"name":"c","image":"x","resources":{"requests":{"cpu":"1500m","memory":"1536Mi"}}}]},
          "status":{"phase":"Running","containerStatuses":[{"name":"c","restartCount":0}]}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"looper","namespace":"shop"},
          "spec":{"nodeName":"n-eks","containers":[{"name":"app","image":"x","resources":{"requests":{"cpu":"2","memory":"1Gi"}}}]},
          "status":{"phase":"Running","containerStatuses":[{"name":"app","restartCount":10,
            "state":{"waiting":{"reason":"CrashLoopBackOff","message":"back-off"}}}]}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"puller","namespace":"shop"},
          "spec":{"nodeName":"n-gke","containers":[{"name":"c","image":"nope","resources":{"requests":{"cpu":"250m"}}}]},
          "status":{"phase":"Pending","containerStatuses":[{"name":"c","state":{"waiting":{"reason":"ImagePullBackOff","message":"pull"}}}]}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"homeless","namespace":"shop"},
          "spec":{"containers":[{"name":"c","image":"x","resources":{"requests":{"cpu":"8"}}}]},
          "status":{"phase":"Pending","conditions":[{"type":"PodScheduled","status":"False","reason":"Unschedulable","message":"no fit"}]}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"done","namespace":"shop"},
          "spec":{"nodeName":"n-aks","containers":[{"name":"c","image":"x","resources":{"requests":{"cpu":"9"}}}]},
          "status":{"phase":"Succeeded"}})",
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"migrate","namespace":"shop"},
          "spec":{"template":{"spec":{"restartPolicy":"Never","containers":[{"name":"c","image":"x"}]}}},
          "status":{"failed":2}})",
      R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","namespace":"shop"},
          "spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}}},"status":{"phase":"Pending"}})",
      fmt::format(R"({{"apiVersion":"v1","kind":"Service","metadata":{{"name":"lb-old","namespace":"shop","creationTimestamp":"{}"}},
          "spec":{{"type":"LoadBalancer","ports":[{{"port":80}}]}}}})", Ago(3600)),
      fmt::format(R"({{"apiVersion":"v1","kind":"Service","metadata":{{"name":"lb-young","namespace":"shop","creationTimestamp":"{}"}},
          "spec":{{"type":"LoadBalancer","ports":[{{"port":80}}]}}}})", Ago(5)),
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},
          "spec":{"selector":{"matchLabels":{"a":"b"}},"template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"x"}]}}},
          "status":{"replicas":1,"readyReplicas":1}})",
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"idle","namespace":"shop"},
          "spec":{"replicas":0,"selector":{"matchLabels":{"a":"c"}},"template":{"metadata":{"labels":{"a":"c"}},"spec":{"containers":[{"name":"c","image":"x"}]}}},
          "status":{"replicas":0}})",
      R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"e1","namespace":"shop"},"type":"Warning","reason":"BackOff",
          "message":"restarting","lastTimestamp":"2026-01-01T00:00:00Z","involvedObject":{"kind":"Pod","name":"looper","namespace":"shop"}})",
  };
  std::vector<json::object> out;
  for (const auto& t : texts) out.push_back(Json(t).as_object());
  return out;
}

class DashboardRoutes : public ::testing::Test {
 protected:
  DashboardRoutes() {
    for (const auto& obj : ClusterObjects()) {
      auto put = c.server.store().Put(obj);
      // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
      // cannot be used in a constructor. The serialized object tells which one the store refused.
      EXPECT_TRUE(put) << json::serialize(obj);
    }
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }

  Reply Get(const std::string& target) { return Serve(engine, "GET", "/api/v1" + target); }

  // Stands in for the client's connection. Both overrides report success, so the handler never
  // sees a failed write, and each write stays a separate string so that Lines can check how the
  // stream was cut.
  struct Stream : http::ResponseSink {
    // Stays 0 until BeginStream is called, so a status of 200 also proves that the stream was
    // begun.
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;
    Status BeginStream(int s, const std::vector<std::pair<std::string, std::string>>& h) override {
      status = s;
      headers = h;
      return {};
    }
    Status WriteChunk(std::string_view data) override {
      chunks.emplace_back(data);
      return {};
    }
    // Each chunk's line as {type, data}.
    std::vector<std::pair<std::string, json::value>> Lines() const {
      std::vector<std::pair<std::string, json::value>> out;
      for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.back(), '\n');
        // With a newline as the last character, the first newline found must be that same one. In
        // a 28-character chunk it has to sit at index 27; an earlier index means two lines shared
        // a write.
        EXPECT_EQ(chunk.find('\n'), chunk.size() - 1) << "one line per chunk";
        json::value v = Json(chunk);
        out.emplace_back(std::string(v.at("type").as_string()), v.at("data"));
      }
      return out;
    }
  };
  std::unique_ptr<Stream> RunStream(const std::string& cluster) {
    // The request context gets a raw pointer to this sink. On the heap the sink keeps its address
    // when the unique_ptr is returned, and being declared first it outlives the context.
    auto sink = std::make_unique<Stream>();
    // The cluster name goes into the query unescaped, so pass plain names only.
    http::RequestContext rc("GET", "/api/v1/cluster/dashboard/stream?cluster=" + cluster, {}, "", "127.0.0.1:1",
                            Context::Background());
    rc.SetSink(sink.get());
    engine.Serve(rc);
    return sink;
  }

  // Members are initialized in the order they are declared: the handler is built from the
  // cluster's access object and the cache, so both must stand above it.
  k8s::testutil::FakeCluster c;
  // One cache per fixture: an answer cached in one test cannot turn up in the next, where the
  // cluster may have faults.
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(std::chrono::minutes(5), cache::Duration{});
  std::shared_ptr<Handler> handler = Handler::FromParts({.k8s = c.access, .cache = cache});
  http::Engine engine;
};

TEST_F(DashboardRoutes, OneShotRecordAndKubectlAllocation) {
  Reply r = Get("/cluster/dashboard?cluster=fake");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Json(r.body);
  const json::object& counts = v.at("resourceCounts").as_object();
  // web, looper, puller, homeless and done: the finished pod is counted here although its requests
  // are left out of the capacity.
  EXPECT_EQ(counts.at(":pods"), 5);
  EXPECT_EQ(counts.at(":nodes"), 3);
  EXPECT_EQ(counts.at("apps:deployments"), 2);
  // A list that was read and came back empty gives a zero, whereas a list that failed has no key
  // at all, as NodesForbidden checks.
  EXPECT_EQ(counts.at("apps:statefulsets"), 0);
  EXPECT_EQ(counts.at("apps:daemonsets"), 0);
  EXPECT_TRUE(counts.contains(":namespaces"));
  EXPECT_EQ(counts.at(":services").as_int64(), 3);  // the two LoadBalancers and "kubernetes"
  EXPECT_TRUE(counts.contains("storage.k8s.io:storageclasses"));
  // The phase decides, not the containers: looper is crash-looping but its phase is Running, so it
  // counts as running beside web. puller and homeless are the two pending ones.
  EXPECT_EQ(v.at("podStatus"), Json(R"({"running":2,"pending":2,"failed":0,"succeeded":1,"unknown":0})"));
  // Two independent splits of the same three nodes: n-aks is not ready but schedulable, n-eks is
  // ready but cordoned. Each pair adds up to 3.
  EXPECT_EQ(v.at("nodeStatus"), Json(R"({"ready":2,"notReady":1,"schedulable":2,"unschedulable":1})"));
  EXPECT_EQ(v.at("workloadStatus").at("deployments"), Json(R"({"healthy":1,"total":2})"));
  // The first node listed (by name) gives the provider.
  EXPECT_EQ(v.at("clusterInfo").at("provider"), "Azure AKS");
  // n-aks comes first and has no nodeInfo; the architectures of the later nodes are not used to
  // fill the gap.
  EXPECT_EQ(v.at("clusterInfo").at("architecture"), "Unknown");
  EXPECT_EQ(v.at("clusterInfo").at("nodeCount"), 3);
  EXPECT_EQ(v.at("clusterInfo").at("version"), "1.32");
  EXPECT_EQ(v.at("metricsAvailable"), true);  // the fake serves metrics.k8s.io
  ASSERT_EQ(v.at("events").as_array().size(), 1u);
  EXPECT_EQ(v.at("events").at(0).at("object"), "Pod/looper");

  std::vector<std::string> alerts;
  for (const auto& a : v.at("criticalAlerts").as_array()) {
    alerts.push_back(fmt::format("{} {} {}", a.at("severity").as_string().c_str(), a.at("type").as_string().c_str(),
                                 a.at("resource").as_string().c_str()));
  }
  // The order is part of the check: critical, then high, then medium. looper appears twice, for
  // its crash loop and for its 10 restarts. puller is pending as well but gets only the image-pull
  // alert, and lb-young is too young for one.
  EXPECT_EQ(alerts, (std::vector<std::string>{"critical CrashLoopBackOff shop/looper",
                                              "critical ImagePullBackOff shop/puller",
                                              "high HighRestarts shop/looper", "high JobFailed shop/migrate",
                                              "medium PodPending shop/homeless", "medium PVCPending shop/data",
                                              "medium LoadBalancerPending shop/lb-old"}));

  // Capacity: kubectl's allocated requests per node, summed, and its
  // allocatable; the unscheduled pod counts for us, not for kubectl.
  auto described = k8s::testutil::Kubectl(c.kubeconfig, c.home.path(), {"describe", "nodes"});
  ASSERT_TRUE(described) << described.error().message();
  // Matches the request column of a node's "Allocated resources" row, such as "cpu  1750m (50%)".
  // The capacity and allocatable rows have a colon after "cpu" and so do not match.
  std::regex cpu_line(R"(\n\s+cpu\s+(\d+)(m?)\s+\((\d+)%\))");
  int64_t kubectl_requested_millis = 0;
  for (auto it = std::sregex_iterator(described->begin(), described->end(), cpu_line); it != std::sregex_iterator();
       ++it) {
    int64_t n = std::stoll((*it)[1]);
    // kubectl prints whole CPUs without a suffix: "1750m" adds 1750, while "2" adds 2 * 1000.
    kubectl_requested_millis += (*it)[2] == "m" ? n : n * 1000;
  }
  // By node this is 0 for n-aks, 2000 for n-eks and 1750 for n-gke. Checking the sum first shows
  // that the pattern found the rows, before our own figure is built on it.
  EXPECT_EQ(kubectl_requested_millis, 3750);  // web 1500m + looper 2 + puller 250m; done is terminated
  const json::value& cpu = v.at("resourceCapacity").at("cpu");
  const int64_t ours_millis = kubectl_requested_millis + 8000;  // homeless has no node
  // 11750 / 1000 is an integer division and gives 11, so the requested CPUs are expected truncated
  // like the allocatable ones.
  EXPECT_EQ(cpu.at("requested"), ours_millis / 1000);
  EXPECT_EQ(cpu.at("allocatable"), 9);  // 9500 thousandths, truncated
  // The percentage comes from the thousandths, not from the truncated CPUs: 11750 / 9500 gives
  // about 123.7, where 11 / 9 would give 122.2. It may pass 100 and is not capped.
  EXPECT_DOUBLE_EQ(cpu.at("percentage").to_number<double>(), ours_millis / 9500.0 * 100);
  const json::value& mem = v.at("resourceCapacity").at("memory");
  // 1536 MiB of web and 1 GiB of looper; puller and homeless request no memory.
  EXPECT_EQ(mem.at("requested"), 2);  // 2.5 GiB
  EXPECT_EQ(mem.at("allocatable"), 18);
  EXPECT_DOUBLE_EQ(mem.at("percentage").to_number<double>(), 2.5 / 18 * 100);
}

TEST_F(DashboardRoutes, CachedThirtySecondsAndFailuresNotCached) {
  Reply first = Get("/cluster/dashboard?cluster=fake");
  ASSERT_EQ(first.status, 200);
  // Read after the first answer, so the requests that filled the cache are already in both numbers
  // and any further one shows as a difference.
  const uint64_t pods = c.server.RequestsTo("/api/v1/pods"), all = c.server.counters().requests;
  Reply second = Get("/cluster/dashboard?cluster=fake");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(c.server.RequestsTo("/api/v1/pods"), pods);
  // The total catches a request to any other path, which the pod count alone would miss.
  EXPECT_EQ(c.server.counters().requests, all);

  // Must exist before the failing requests, as it is their log entries that are counted below.
  testing::LogCapture log;
  Reply missing = Get("/cluster/dashboard?cluster=nowhere");
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.body, ::testing::HasSubstr("nowhere"));
  EXPECT_EQ(log.Faults().size(), 1u);
  EXPECT_EQ(Get("/cluster/dashboard?cluster=nowhere").status, 500);
  // The second log entry is the proof: a cached failure could also answer 500, but would not log a
  // new fault.
  EXPECT_EQ(log.Faults().size(), 2u);  // asked again, not cached

  // A missing parameter is found before the stream begins, so both routes can still answer with a
  // 400 and plain JSON. An unknown cluster on the stream route comes too late for that and becomes
  // an error line under status 200.
  for (const char* path : {"/cluster/dashboard", "/cluster/dashboard/stream"}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(Json(r.body), Json(R"({"error":"cluster parameter is required"})"));
    EXPECT_NE(r.content_type, "application/x-ndjson");
  }
}

TEST_F(DashboardRoutes, NodesForbidden) {
  // The prefix covers the node list but not the pods, so one refused resource must not take the
  // rest of the answer with it.
  c.server.InjectFault({.path_prefix = "/api/v1/nodes", .status = 403});
  Reply r = Get("/cluster/dashboard?cluster=fake");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = Json(r.body);
  // The one-shot record keeps the key with a null, while the stream further down leaves the whole
  // line out.
  EXPECT_EQ(v.at("nodeStatus"), nullptr);
  EXPECT_EQ(v.at("resourceCapacity"), nullptr);
  EXPECT_FALSE(v.at("resourceCounts").as_object().contains(":nodes"));
  EXPECT_EQ(v.at("clusterInfo").at("nodeCount"), 0);
  EXPECT_EQ(v.at("clusterInfo").at("provider"), "Unknown");
  EXPECT_EQ(v.at("clusterInfo").at("architecture"), "Unknown");
  EXPECT_NE(v.at("podStatus"), nullptr);

  auto stream = RunStream("fake");
  std::set<std::string> types;
  // Lines returns a new vector by value, which the loop keeps alive until it ends.
  for (const auto& [type, data] : stream->Lines()) {
    types.insert(type);
    if (type == "resourceCounts") {
      EXPECT_FALSE(data.as_object().contains(":nodes"));
    }
    if (type == "clusterInfo") {
      EXPECT_EQ(data.at("provider"), "Unknown");
    }
  }
  EXPECT_FALSE(types.contains("nodeStatus"));
  EXPECT_FALSE(types.contains("resourceCapacity"));
  EXPECT_TRUE(types.contains("clusterInfo"));
  EXPECT_EQ(stream->Lines().back().first, "done");
}

TEST_F(DashboardRoutes, StreamLinesOfAHealthyCluster) {
  auto stream = RunStream("fake");
  EXPECT_EQ(stream->status, 200);
  // Looking up a header that was not sent yields an empty string here, so it fails the comparison
  // instead of throwing.
  std::map<std::string, std::string> headers(stream->headers.begin(), stream->headers.end());
  EXPECT_EQ(headers["Content-Type"], "application/x-ndjson");
  EXPECT_EQ(headers["Cache-Control"], "no-cache");
  EXPECT_EQ(headers["X-Accel-Buffering"], "no");

  auto lines = stream->Lines();
  std::map<std::string, int> seen;
  // Filled in the order of arrival, which turns the three checks in the loop into ordering rules:
  // a status line may come only after the counts line that holds its resource's key.
  std::set<std::string> counted;  // keys of the resourceCounts lines so far
  for (const auto& [type, data] : lines) {
    ++seen[type];
    if (type == "resourceCounts") {
      for (const auto& kv : data.as_object()) counted.insert(std::string(kv.key()));
    }
    if (type == "podStatus") {
      EXPECT_TRUE(counted.contains(":pods"));
    }
    if (type == "nodeStatus") {
      EXPECT_TRUE(counted.contains(":nodes"));
    }
    if (type == "workloadStatus") {
      EXPECT_TRUE(counted.contains("apps:deployments"));
    }
  }
  // Comparing whole maps also rejects unknown and repeated line types. Only resourceCounts may
  // come more than once, with its keys spread over four lines.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"metricsAvailable", 1}, {"clusterInfo", 1}, {"podStatus", 1},
                                              {"nodeStatus", 1}, {"workloadStatus", 1}, {"events", 1},
                                              {"criticalAlerts", 1}, {"resourceCapacity", 1},
                                              {"resourceCounts", 4}, {"done", 1}}));
  EXPECT_EQ(lines.back().first, "done");
  EXPECT_EQ(lines.back().second, nullptr);
  // The union of the four lines, equal in number to the eight keys that the one-shot test looks
  // up.
  EXPECT_EQ(counted.size(), 8u);

  auto failed = RunStream("nowhere");
  // The stream has begun by the time the cluster lookup fails, so the status can no longer tell of
  // it: a single error line does, with no "done" after it.
  EXPECT_EQ(failed->status, 200);
  ASSERT_EQ(failed->Lines().size(), 1u);
  EXPECT_EQ(failed->Lines()[0].first, "error");
  EXPECT_THAT(std::string(failed->Lines()[0].second.as_string()), ::testing::HasSubstr("nowhere"));
}

TEST_F(DashboardRoutes, AllWorkloadListsFailing) {
  // The prefix takes in deployments, statefulsets and daemonsets alike.
  c.server.InjectFault({.path_prefix = "/apis/apps/v1/", .status = 500});
  Reply r = Get("/cluster/dashboard?cluster=fake");
  json::value v = Json(r.body);
  // Failed workload lists give zeros, unlike a failed node list, which gives null. The missing
  // count key is what tells a failure from a cluster without workloads.
  EXPECT_EQ(v.at("workloadStatus"), Json(R"({"deployments":{"healthy":0,"total":0},
      "statefulSets":{"healthy":0,"total":0},"daemonSets":{"healthy":0,"total":0}})"));
  EXPECT_FALSE(v.at("resourceCounts").as_object().contains("apps:deployments"));

  // The sink is gone at the end of this statement; the lines are copies and stay valid.
  auto lines = RunStream("fake")->Lines();
  int counts_after_workloads = 0;
  bool workloads = false;
  for (const auto& [type, data] : lines) {
    if (type == "workloadStatus") workloads = true;
    // Counts each resourceCounts line wherever it stands. The number stays at four, as in a
    // healthy cluster, even though the workload lists fail.
    if (type == "resourceCounts") ++counts_after_workloads;
  }
  EXPECT_TRUE(workloads);
  EXPECT_EQ(counts_after_workloads, 4);
}

}  // namespace
}  // namespace halcyra::api
