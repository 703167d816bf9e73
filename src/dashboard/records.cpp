/*
 * Turns Kubernetes objects, held as parsed JSON, into the parts of a dashboard record and writes
 * that record out as JSON. The computations take arrays that were already listed and reduce them
 * to counters, sums, events or alerts. The fetching functions run the list calls first and then
 * hand the results to those computations. Ages become text through one shared formatter, and one
 * alert rule later compares against that text. Lists are sorted before they are cut, so a cap
 * drops the least important entries. The ToJson methods nest: a parent writes the key, then the
 * part writes its complete value.
 */
#include "dashboard/records.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "kube/apimachinery/quantity.h"
#include "kube/rest/discovery.h"

namespace halcyra::dashboard {
namespace {

namespace json = boost::json;

using json_fields::Int;
using json_fields::List;
using json_fields::Map;
using json_fields::Text;
using json_fields::True;

// A timestamp field; none when absent or unreadable (Go's zero time).
std::optional<Time> When(const json::object* o, std::string_view key) {
  std::string text = Text(o, key);
  if (text.empty()) return std::nullopt;
  auto t = Time::ParseRFC3339(text);
  // A zero time counts as absent, so RecentEvents moves on to its next timestamp field and
  // CollectAlerts falls back to its default.
  if (!t || t->IsZero()) return std::nullopt;
  return t;
}

// Nanoseconds in one second; AgeText uses it both to scale and to derive its overflow bound.
constexpr int64_t kNanos = 1'000'000'000;

// Sort key for alerts: a lower rank comes first, and an unrecognised severity gets 4 and sorts
// last.
int SeverityRank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "high") return 1;
  if (severity == "medium") return 2;
  if (severity == "low") return 3;
  return 4;
}

// Both caps are applied after sorting, so they cut the least severe alerts and the oldest events.
constexpr size_t kMaxAlerts = 15;
constexpr size_t kMaxEvents = 20;

}  // namespace

void PodStatusMetrics::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("running", running);
  w.Field("pending", pending);
  w.Field("failed", failed);
  w.Field("succeeded", succeeded);
  w.Field("unknown", unknown);
  w.EndObject();
}

void NodeStatusMetrics::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("ready", ready);
  w.Field("notReady", not_ready);
  w.Field("schedulable", schedulable);
  w.Field("unschedulable", unschedulable);
  w.EndObject();
}

void WorkloadHealth::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("healthy", healthy);
  w.Field("total", total);
  w.EndObject();
}

void WorkloadStatusMetrics::ToJson(JsonWriter& w) const {
  w.BeginObject();
  // Nested parts write a whole object themselves, so the key has to be written immediately before
  // each call.
  w.Key("deployments");
  deployments.ToJson(w);
  w.Key("statefulSets");
  stateful_sets.ToJson(w);
  w.Key("daemonSets");
  daemon_sets.ToJson(w);
  w.EndObject();
}

void DashboardEvent::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("time", time);
  w.Field("type", type);
  w.Field("reason", reason);
  w.Field("message", message);
  w.Field("object", object);
  // An event about a cluster-scoped object, such as a Node, has no namespace to report.
  if (!namespace_.empty()) w.Field("namespace", namespace_);
  w.EndObject();
}

void ClusterInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("version", version);
  w.Field("platform", platform);
  w.Field("provider", provider);
  w.Field("architecture", architecture);
  w.Field("nodeCount", node_count);
  w.EndObject();
}

void CriticalAlert::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("severity", severity);
  w.Field("type", type);
  w.Field("resource", resource);
  w.Field("namespace", namespace_);
  w.Field("reason", reason);
  w.Field("message", message);
  w.Field("age", age);
  w.EndObject();
}

void CapacityMetric::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("requested", requested);
  w.Field("allocatable", allocatable);
  w.Field("percentage", percentage);
  w.Field("unit", unit);
  w.EndObject();
}

void ResourceCapacity::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("cpu");
  cpu.ToJson(w);
  w.Key("memory");
  memory.ToJson(w);
  w.EndObject();
}

// The map iterates in key order, so equal counts give the same output whatever order they were
// inserted in. An empty map gives {}.
void WriteCounts(JsonWriter& w, const std::map<std::string, int64_t>& counts) {
  w.BeginObject();
  for (const auto& [key, count] : counts) w.Field(key, count);
  w.EndObject();
}

void WriteEvents(JsonWriter& w, const std::vector<DashboardEvent>& events) {
  w.BeginArray();
  for (const auto& e : events) e.ToJson(w);
  w.EndArray();
}

void WriteAlerts(JsonWriter& w, const std::vector<CriticalAlert>& alerts) {
  w.BeginArray();
  for (const auto& a : alerts) a.ToJson(w);
  w.EndArray();
}

namespace {
// Writes an optional part under its key, with null for one that was not computed. T needs a ToJson
// method; the event and alert lists are plain vectors without one, so DashboardMetrics::ToJson
// repeats the same choice for them by hand.
template <class T>
void Part(JsonWriter& w, std::string_view key, const std::optional<T>& part) {
  w.Key(key);
  if (part) {
    part->ToJson(w);
  } else {
    w.Null();
  }
}
}  // namespace

void DashboardMetrics::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("resourceCounts");
  WriteCounts(w, resource_counts);
  Part(w, "podStatus", pod_status);
  Part(w, "nodeStatus", node_status);
  Part(w, "workloadStatus", workload_status);
  w.Key("events");
  if (events) {
    WriteEvents(w, *events);
  } else {
    w.Null();
  }
  w.Key("clusterInfo");
  // Not optional, unlike most parts around it: before it is filled it is written as an object with
  // empty strings and a node count of 0.
  cluster_info.ToJson(w);
  w.Field("metricsAvailable", metrics_available);
  w.Key("criticalAlerts");
  if (critical_alerts) {
    WriteAlerts(w, *critical_alerts);
  } else {
    w.Null();
  }
  Part(w, "resourceCapacity", resource_capacity);
  w.EndObject();
}

// Each test relies on the ones before it having failed. The casts round down here: 90 minutes
// gives "1h ago", and 47 hours gives 47 / 24 = 1, so "1d ago". CollectAlerts compares with the
// exact text "Just now", so rewording that result changes which services raise an alert.
std::string FormatTimeAgo(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "Just now";
  if (d < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(d).count());
  return fmt::format("{}d ago", duration_cast<hours>(d).count() / 24);
}

std::string AgeText(const Time& since, const Time& now) {
  // The difference saturates at the largest duration, as Go's Sub does (an
  // absent creation time is the zero time, far in the past).
  const int64_t seconds = now.Unix() - since.Unix();
  // The bound is 9223372036 seconds, about 292 years. Testing with >= leaves at most 9223372035
  // whole seconds for the last line, so multiplying by kNanos and adding a nanosecond difference
  // below one second still fits in int64_t. The saturated maximum prints as "106751d ago"; the
  // minimum is negative and prints as "Just now".
  const int64_t max_seconds = std::numeric_limits<int64_t>::max() / kNanos;
  if (seconds >= max_seconds) return FormatTimeAgo(std::chrono::nanoseconds::max());
  if (seconds <= -max_seconds) return FormatTimeAgo(std::chrono::nanoseconds::min());
  // The nanosecond difference may be negative and then borrows from the seconds. From 9.9 s to
  // 10.2 s is 1 s - 0.7 s = 0.3 s.
  return FormatTimeAgo(std::chrono::nanoseconds(seconds * kNanos + (now.Nanos() - since.Nanos())));
}

// Each array element raises exactly one counter, so the five add up to the array size. An element
// without a recognised phase lands in unknown rather than being skipped.
PodStatusMetrics ComputePodStatus(const json::array& pods) {
  PodStatusMetrics m;
  for (const auto& pod : pods) {
    const std::string phase = Text(Map(pod.if_object(), "status"), "phase");
    if (phase == "Running") {
      ++m.running;
    } else if (phase == "Pending") {
      ++m.pending;
    } else if (phase == "Failed") {
      ++m.failed;
    } else if (phase == "Succeeded") {
      ++m.succeeded;
    } else {
      ++m.unknown;
    }
  }
  return m;
}

NodeStatusMetrics ComputeNodeStatus(const json::array& nodes) {
  NodeStatusMetrics m;
  for (const auto& node : nodes) {
    const json::object* obj = node.if_object();
    // Starts false, so a node that reports no conditions counts as not ready.
    bool ready = false;
    if (const json::array* conditions = List(Map(obj, "status"), "conditions")) {
      for (const auto& c : *conditions) {
        if (Text(c.if_object(), "type") == "Ready" && Text(c.if_object(), "status") == "True") ready = true;
      }
    }
    // Readiness and schedulability are counted independently. A cordoned node that still works
    // adds one to ready and one to unschedulable.
    ++(ready ? m.ready : m.not_ready);
    ++(True(Map(obj, "spec"), "unschedulable") ? m.unschedulable : m.schedulable);
  }
  return m;
}

namespace {
// Counts one kind of workload; the caller names the two status fields, because kinds differ in
// them. Items with ready/desired of 3/3, 0/0 and 1/2 give healthy 1 of total 3.
WorkloadHealth Health(const json::array* list, std::string_view ready_key, std::string_view desired_key) {
  WorkloadHealth h;
  if (!list) return h;
  h.total = static_cast<int64_t>(list->size());
  for (const auto& item : *list) {
    const json::object* status = Map(item.if_object(), "status");
    const int64_t ready = Int(status, ready_key);
    // Both numbers come from status, not from spec. Without the test for above zero, a workload
    // scaled down to 0 of 0 would count as healthy.
    if (ready > 0 && ready == Int(status, desired_key)) ++h.healthy;
  }
  return h;
}
}  // namespace

WorkloadStatusMetrics ComputeWorkloadStatus(const json::array* deployments, const json::array* stateful_sets,
                                            const json::array* daemon_sets) {
  WorkloadStatusMetrics m;
  m.deployments = Health(deployments, "readyReplicas", "replicas");
  m.stateful_sets = Health(stateful_sets, "readyReplicas", "replicas");
  // DaemonSets have no replica count; their desired number is how many nodes should run the pod.
  m.daemon_sets = Health(daemon_sets, "numberReady", "desiredNumberScheduled");
  return m;
}

namespace {
// Running totals in small units, thousandths of a core and bytes, so that fractions add up before
// anything is rounded: two requests of 500m make one whole core.
struct Sums {
  int64_t cpu_millis = 0;
  int64_t memory_bytes = 0;
};
// Adds one resource list to the totals. CPU and memory are handled separately, so a quantity that
// does not parse contributes nothing and leaves the other one counted. A null list, as for a
// container without requests, adds nothing.
void Add(Sums& sums, const json::object* amounts) {
  if (!amounts) return;
  if (amounts->contains("cpu")) {
    if (auto q = kube::Quantity::Parse(Text(amounts, "cpu"))) sums.cpu_millis += q->MilliValue();
  }
  if (amounts->contains("memory")) {
    if (auto q = kube::Quantity::Parse(Text(amounts, "memory"))) sums.memory_bytes += q->Value();
  }
}
}  // namespace

ResourceCapacity ComputeResourceCapacity(const json::array& pods, const json::array& nodes) {
  Sums allocatable, requested;
  for (const auto& node : nodes) Add(allocatable, Map(Map(node.if_object(), "status"), "allocatable"));
  for (const auto& pod : pods) {
    const json::object* obj = pod.if_object();
    const std::string phase = Text(Map(obj, "status"), "phase");
    // Finished pods no longer hold their requests on a node, so counting them would overstate the
    // load.
    if (phase == "Succeeded" || phase == "Failed") continue;
    if (const json::array* containers = List(Map(obj, "spec"), "containers")) {
      for (const auto& c : *containers) Add(requested, Map(Map(c.if_object(), "resources"), "requests"));
    }
  }
  // 2^30 bytes. A total of 1536 MiB requested is shown as 1 GiB, yet against 8 GiB allocatable its
  // percentage is 18.75, not 12.5.
  constexpr int64_t kGiB = int64_t{1} << 30;
  ResourceCapacity r;
  r.cpu.requested = requested.cpu_millis / 1000;
  r.cpu.allocatable = allocatable.cpu_millis / 1000;
  // Computed from millicores, not from the whole cores above: 2500m of 4000m shows 2 of 4 cores
  // but 62.5 percent. Without allocatable CPU the result is 0, which avoids dividing by zero. The
  // value is not capped at 100.
  r.cpu.percentage = allocatable.cpu_millis > 0
                         ? static_cast<double>(requested.cpu_millis) / static_cast<double>(allocatable.cpu_millis) * 100
                         : 0;
  r.cpu.unit = "cores";
  r.memory.requested = requested.memory_bytes / kGiB;
  r.memory.allocatable = allocatable.memory_bytes / kGiB;
  r.memory.percentage =
      allocatable.memory_bytes > 0
          ? static_cast<double>(requested.memory_bytes) / static_cast<double>(allocatable.memory_bytes) * 100
          : 0;
  r.memory.unit = "GiB";
  return r;
}

// Guesses the provider from labels in two passes. The first knows the AWS labels; the second runs
// regardless and overwrites that result when a more specific label is present. A node of type
// m5.large with a kops label therefore ends as "kops", not "AWS EC2".
std::pair<std::string, std::string> ProviderAndArchFromNode(const json::value& node) {
  const json::object* obj = node.if_object();
  const json::object* labels = Map(Map(obj, "metadata"), "labels");
  auto has = [&](std::string_view key) { return labels && labels->contains(key); };

  std::string provider = "Unknown";
  if (has("eks.amazonaws.com/nodegroup")) {
    provider = "AWS EKS";
  } else if (has("node.kubernetes.io/instance-type")) {
    const std::string type = Text(labels, "node.kubernetes.io/instance-type");
    // The length test demands something after the three-character prefix. Other instance types
    // leave the provider at "Unknown" for the second pass to settle.
    if (type.size() > 3 && (type.starts_with("m5.") || type.starts_with("t2.") || type.starts_with("t3."))) {
      provider = "AWS EC2";
    }
  }
  if (has("cloud.google.com/gke-nodepool")) {
    provider = "GCP GKE";
  } else if (has("kubernetes.azure.com/cluster")) {
    provider = "Azure AKS";
  } else if (has("node.kubernetes.io/kops-instancegroup")) {
    provider = "kops";
  } else if (has("vcluster.loft.sh/managed-by")) {
    // The generic provider label below yields to an AWS match from the first pass, while the
    // labels tested before it replace one.
    provider = "vcluster";
  } else if (has("node.kubernetes.io/provider") && provider == "Unknown") {
    provider = Text(labels, "node.kubernetes.io/provider");
  }
  std::string arch = Text(Map(Map(obj, "status"), "nodeInfo"), "architecture");
  if (arch.empty()) arch = "Unknown";
  return {provider, arch};
}

std::vector<DashboardEvent> RecentEvents(const json::array& events, const Time& now) {
  // Keeps the exact time beside the finished event, because the event itself carries just an age
  // text, which cannot be sorted by.
  struct EventWithTime {
    DashboardEvent event;
    Time time;
  };
  std::vector<EventWithTime> kept;
  for (const auto& item : events) {
    const json::object* e = item.if_object();
    std::optional<Time> t = When(e, "lastTimestamp");
    // Events recorded through the newer events API carry eventTime and leave lastTimestamp unset,
    // so the fallback order matters.
    if (!t) t = When(e, "eventTime");
    if (!t) t = When(e, "firstTimestamp");
    if (!t) continue;
    const json::object* involved = Map(e, "involvedObject");
    // Filled by position, in the order the fields of DashboardEvent are declared. All of them are
    // strings, so reordering the struct would still compile while putting values under the wrong
    // keys.
    kept.push_back({DashboardEvent{AgeText(*t, now), Text(e, "type"), Text(e, "reason"), Text(e, "message"),
                                   Text(involved, "kind") + "/" + Text(involved, "name"),
                                   Text(involved, "namespace")},
                    *t});
  }
  // Events with the same time keep their order from the list.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const EventWithTime& a, const EventWithTime& b) { return a.time.UnixNanos() > b.time.UnixNanos(); });
  std::vector<DashboardEvent> out;
  for (size_t i = 0; i < kept.size() && i < kMaxEvents; ++i) out.push_back(std::move(kept[i].event));
  return out;
}

Result<std::vector<DashboardEvent>> FetchRecentEvents(const Context& ctx, const kube::TypedClient& client) {
  kube::ListOptions opts;
  opts.limit = 100;
  auto list = client.Events("").List(ctx, opts);
  if (!list) return std::unexpected(std::move(list.error()));
  // The clock is read after the list returns, so ages are measured from the moment the answer
  // arrived.
  return RecentEvents(list->items(), Time::NowUTC());
}

// Runs the rules over pods, then Jobs, claims and services, appending to one vector that is ranked
// and cut at the end. Alerts are filled by position from string fields, so their order must match
// the declaration of CriticalAlert. One object may raise several alerts.
std::vector<CriticalAlert> CollectAlerts(const json::array& pods, const json::array* jobs,
                                         const json::array* claims, const json::array* services, const Time& now) {
  std::vector<CriticalAlert> alerts;
  struct Object {
    std::string ns, resource, age;
  };
  // Gathers what every alert needs about its object: namespace, "namespace/name" and age. An
  // object without a creation time is aged from a default Time.
  auto object = [&](const json::object* obj) {
    const json::object* meta = Map(obj, "metadata");
    const std::string ns = Text(meta, "namespace");
    std::optional<Time> created = When(meta, "creationTimestamp");
    return Object{ns, ns + "/" + Text(meta, "name"), AgeText(created.value_or(Time()), now)};
  };

  for (const auto& item : pods) {
    const json::object* pod = item.if_object();
    const Object o = object(pod);
    const json::object* status = Map(pod, "status");
    if (const json::array* statuses = List(status, "containerStatuses")) {
      for (const auto& s : *statuses) {
        const json::object* cs = s.if_object();
        const int64_t restarts = Int(cs, "restartCount");
        // Six restarts is the first count reported. This test and the waiting test below are
        // independent: a container with 8 restarts in CrashLoopBackOff raises both a high and a
        // critical alert.
        if (restarts > 5) {
          alerts.push_back({"high", "HighRestarts", o.resource, o.ns,
                            fmt::format("Container {} restarted {} times", Text(cs, "name"), restarts),
                            "High restart count indicates instability", o.age});
        }
        if (const json::object* waiting = Map(Map(cs, "state"), "waiting")) {
          const std::string reason = Text(waiting, "reason");
          // The reason doubles as the alert type. Ordinary waiting, such as ContainerCreating,
          // raises nothing.
          if (reason == "CrashLoopBackOff" || reason == "ImagePullBackOff" || reason == "ErrImagePull") {
            alerts.push_back({"critical", reason, o.resource, o.ns, reason, Text(waiting, "message"), o.age});
          }
        }
      }
    }
    // Being Pending is not enough: the scheduler must also have reported that it could not place
    // the pod. One that is placed and still pulling its image raises nothing here.
    if (Text(status, "phase") == "Pending") {
      if (const json::array* conditions = List(status, "conditions")) {
        for (const auto& c : *conditions) {
          const json::object* cond = c.if_object();
          if (Text(cond, "type") == "PodScheduled" && Text(cond, "status") == "False") {
            alerts.push_back(
                {"medium", "PodPending", o.resource, o.ns, Text(cond, "reason"), Text(cond, "message"), o.age});
          }
        }
      }
    }
  }
  if (jobs) {
    for (const auto& item : *jobs) {
      const json::object* job = item.if_object();
      const int64_t failed = Int(Map(job, "status"), "failed");
      // A single failed pod is enough for an alert; the Job's own conditions are not consulted.
      if (failed <= 0) continue;
      const Object o = object(job);
      alerts.push_back(
          {"high", "JobFailed", o.resource, o.ns, "JobFailed", fmt::format("{} pods failed", failed), o.age});
    }
  }
  if (claims) {
    for (const auto& item : *claims) {
      const json::object* claim = item.if_object();
      if (Text(Map(claim, "status"), "phase") != "Pending") continue;
      const Object o = object(claim);
      alerts.push_back({"medium", "PVCPending", o.resource, o.ns, "PersistentVolumeClaim pending",
                        "Waiting for volume to be provisioned", o.age});
    }
  }
  if (services) {
    for (const auto& item : *services) {
      const json::object* svc = item.if_object();
      if (Text(Map(svc, "spec"), "type") != "LoadBalancer") continue;
      const json::array* ingress = List(Map(Map(svc, "status"), "loadBalancer"), "ingress");
      // One ingress entry means the load balancer has been given an address.
      if (ingress && !ingress->empty()) continue;
      const Object o = object(svc);
      // Gives a new service its first minute to obtain an address before it is reported. The test
      // relies on the exact text FormatTimeAgo returns below one minute.
      if (o.age == "Just now") continue;
      alerts.push_back({"medium", "LoadBalancerPending", o.resource, o.ns, "LoadBalancer pending",
                        "Waiting for external IP assignment", o.age});
    }
  }
  // The sort is stable, so within one severity alerts stay in the order the rules found them:
  // pods, Jobs, claims, services.
  std::stable_sort(alerts.begin(), alerts.end(), [](const CriticalAlert& a, const CriticalAlert& b) {
    return SeverityRank(a.severity) < SeverityRank(b.severity);
  });
  // Cutting must follow the sort. With 12 critical and 6 high alerts, all 12 critical and the
  // first 3 high ones remain.
  if (alerts.size() > kMaxAlerts) alerts.resize(kMaxAlerts);
  return alerts;
}

std::vector<CriticalAlert> FetchCriticalAlerts(const Context& ctx, const kube::TypedClient& client,
                                               const json::array& pods) {
  // One clock reading serves all the lists. An object created while they run gets a negative age,
  // which reads as "Just now".
  const Time now = Time::NowUTC();
  auto jobs = client.Jobs("").List(ctx);
  auto claims = client.client().Resource(kube::resources::kPersistentVolumeClaims).List(ctx);
  auto services = client.Services("").List(ctx);
  // A failed list becomes a null pointer and its error is dropped. The pointers refer into the
  // local results, which stay alive until CollectAlerts has returned.
  return CollectAlerts(pods, jobs ? &jobs->items() : nullptr, claims ? &claims->items() : nullptr,
                       services ? &services->items() : nullptr, now);
}

bool MetricsAvailable(const Context& ctx, const kube::TypedClient& client, bool pod_probe,
                      std::chrono::milliseconds limit) {
  if (pod_probe) {
    kube::ListOptions opts;
    opts.limit = 1;
    // One pod is enough, since just the success of the call matters and its content is ignored.
    if (!client.Pods("").List(ctx, opts)) return true;
  }
  kube::DiscoveryClient discovery(client.shared());
  auto groups = discovery.ServerGroups(Context::WithTimeout(Context::Background(), limit));
  if (!groups) return true;
  const json::array* list = List(groups->if_object(), "groups");
  // A reply that arrives without a group list answers false, whereas a request that fails answers
  // true just above.
  if (!list) return false;
  for (const auto& g : *list) {
    if (Text(g.if_object(), "name") == "metrics.k8s.io") return true;
  }
  return false;
}

}  // namespace halcyra::dashboard
