// The cluster dashboard record and its parts, with the computations that
// fill each part from objects already listed in the cluster. The HTTP
// dashboard (api) and the channel dashboard (websocket/handlers) both build
// this one record; they differ only in when they list and in which order
// they fill the parts.
//
// Every part is complete before a caller stores it into the record and is
// never changed afterwards; only `resource_counts` grows one entry at a time.
// The functions here are pure (or reach the cluster only through the typed
// client they are given) and thread-safe; listed objects are read, never
// changed, so computations may share one list at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "kube/rest/client.h"

namespace halcyra::dashboard {

struct PodStatusMetrics {
  int64_t running = 0;
  int64_t pending = 0;
  int64_t failed = 0;
  int64_t succeeded = 0;
  int64_t unknown = 0;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const PodStatusMetrics&, const PodStatusMetrics&) = default;
};

// ready + not_ready == schedulable + unschedulable == the number of nodes.
struct NodeStatusMetrics {
  int64_t ready = 0;
  int64_t not_ready = 0;
  int64_t schedulable = 0;
  int64_t unschedulable = 0;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const NodeStatusMetrics&, const NodeStatusMetrics&) = default;
};

struct WorkloadHealth {
  int64_t healthy = 0;
  int64_t total = 0;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const WorkloadHealth&, const WorkloadHealth&) = default;
};

struct WorkloadStatusMetrics {
  WorkloadHealth deployments;
  WorkloadHealth stateful_sets;
  WorkloadHealth daemon_sets;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const WorkloadStatusMetrics&, const WorkloadStatusMetrics&) = default;
};

// One recent event; "namespace" is left out when empty.
struct DashboardEvent {
  std::string time;  // an age text (FormatTimeAgo), not a timestamp
  std::string type;
  std::string reason;
  std::string message;
  std::string object;  // kind + "/" + name of the involved object
  std::string namespace_;
  void ToJson(JsonWriter& w) const;
};

struct ClusterInfo {
  std::string version;
  std::string platform;
  std::string provider;
  std::string architecture;
  int64_t node_count = 0;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;
};

// Every key is written, also when empty.
struct CriticalAlert {
  std::string severity;  // "critical", "high", "medium"
  std::string type;
  std::string resource;  // namespace + "/" + name
  std::string namespace_;
  std::string reason;
  std::string message;
  std::string age;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const CriticalAlert&, const CriticalAlert&) = default;
};

struct CapacityMetric {
  int64_t requested = 0;    // whole units, truncated
  int64_t allocatable = 0;  // whole units, truncated
  double percentage = 0;    // of the untruncated sums
  std::string unit;
  void ToJson(JsonWriter& w) const;
};

struct ResourceCapacity {
  CapacityMetric cpu;
  CapacityMetric memory;
  void ToJson(JsonWriter& w) const;
};

// The dashboard record. Every key is written: a part not computed is null,
// a computed empty list is []. Count keys are "<group>:<resource>".
struct DashboardMetrics {
  std::map<std::string, int64_t> resource_counts;
  std::optional<PodStatusMetrics> pod_status;
  std::optional<NodeStatusMetrics> node_status;
  std::optional<WorkloadStatusMetrics> workload_status;
  std::optional<std::vector<DashboardEvent>> events;
  ClusterInfo cluster_info;
  bool metrics_available = false;
  std::optional<std::vector<CriticalAlert>> critical_alerts;
  std::optional<ResourceCapacity> resource_capacity;
  void ToJson(JsonWriter& w) const;
};

void WriteCounts(JsonWriter& w, const std::map<std::string, int64_t>& counts);
void WriteEvents(JsonWriter& w, const std::vector<DashboardEvent>& events);
void WriteAlerts(JsonWriter& w, const std::vector<CriticalAlert>& alerts);

// "Just now" below 60 s (negative durations too), "%dm ago" below an hour,
// "%dh ago" below a day, else "%dd ago"; every unit truncated.
std::string FormatTimeAgo(std::chrono::nanoseconds d);
// The age text of `since` at `now`; "Just now" for an unreadable time.
std::string AgeText(const Time& since, const Time& now);

// Pods by status.phase; anything but the four named phases is unknown.
PodStatusMetrics ComputePodStatus(const boost::json::array& pods);
// Ready: a condition "Ready" with status "True". Unschedulable:
// spec.unschedulable true.
NodeStatusMetrics ComputeNodeStatus(const boost::json::array& nodes);
// Each list that is null (failed) leaves its kind at 0 of 0. Healthy: the
// status's ready count above zero and equal to its desired count.
WorkloadStatusMetrics ComputeWorkloadStatus(const boost::json::array* deployments,
                                            const boost::json::array* stateful_sets,
                                            const boost::json::array* daemon_sets);
// Node allocatable against the requests of the regular containers of pods
// that are neither Succeeded nor Failed; cpu in cores, memory in GiB.
ResourceCapacity ComputeResourceCapacity(const boost::json::array& pods, const boost::json::array& nodes);
// Provider and architecture from one node's labels and node info.
std::pair<std::string, std::string> ProviderAndArchFromNode(const boost::json::value& node);

// The 20 newest of the listed events (time: lastTimestamp, else eventTime,
// else firstTimestamp; events with none are skipped), newest first.
std::vector<DashboardEvent> RecentEvents(const boost::json::array& events, const Time& now);
// Lists the events of all namespaces (one request, limit 100) and keeps the
// 20 newest. Fails with the list's error.
Result<std::vector<DashboardEvent>> FetchRecentEvents(const Context& ctx, const kube::TypedClient& client);

// The alerts of the six rules, most severe first, at most 15. A list given
// as null (it failed) drops only its own rule.
std::vector<CriticalAlert> CollectAlerts(const boost::json::array& pods, const boost::json::array* jobs,
                                         const boost::json::array* claims, const boost::json::array* services,
                                         const Time& now);
// Lists Jobs, claims and Services (all namespaces, one after another) and
// collects the alerts with the given pod list. `now` is read once before.
std::vector<CriticalAlert> FetchCriticalAlerts(const Context& ctx, const kube::TypedClient& client,
                                               const boost::json::array& pods);

// Whether the cluster serves metrics.k8s.io, by its discovery groups; true
// on any failure. The group listing is bounded to `limit` on its own (the
// caller's deadline does not apply to it). With `pod_probe`, a pod list of
// limit 1 under `ctx` comes first and its failure also answers true.
bool MetricsAvailable(const Context& ctx, const kube::TypedClient& client, bool pod_probe,
                      std::chrono::milliseconds limit);

}  // namespace halcyra::dashboard
