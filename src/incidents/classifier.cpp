/*
 * Turns an event's type and reason into a severity and a routine flag by lookup in two fixed sets,
 * ranks severities as numbers for sorting, and picks the one timestamp that places an event in
 * time. The sets are function-local statics, built on first use and only read afterwards, so
 * concurrent calls can share them.
 */
#include <unordered_set>

#include "incidents/service.h"

namespace halcyra::incidents {
namespace {

const std::unordered_set<std::string>& CriticalReasons() {
  static const std::unordered_set<std::string> reasons{
      "Failed",           "FailedScheduling", "FailedMount",        "FailedCreate",   "FailedSync",
      "FailedKillPod",    "BackOff",          "CrashLoopBackOff",   "OOMKilled",      "Evicted",
      "NodeNotReady",     "ContainerCannotRun", "ErrImagePull",     "ImagePullBackOff", "Unschedulable",
      "DeadlineExceeded", "PodOOMKilling"};
  return reasons;
}

const std::unordered_set<std::string>& RoutineReasons() {
  static const std::unordered_set<std::string> reasons{
      "Scheduled",      "Pulling",         "Pulled",           "Created",           "Started",
      "SuccessfulCreate", "SuccessfulDelete", "Killing",       "NodeReady",         "NodeSchedulable",
      "SandboxChanged", "LeaderElection",  "RegisteredNode",   "ScalingReplicaSet", "SuccessfulRescale",
      "SuccessfulMountVol"};
  return reasons;
}

}  // namespace

int severityRank(const Severity& severity) {
  if (severity == "critical") return 3;
  if (severity == "warning") return 2;
  if (severity == "info") return 1;
  return 0;
}

Classification Classify(const std::string& type, const std::string& reason) {
  // The type decides first: a "Normal" event with reason "BackOff" is info and not routine,
  // because the critical set is consulted for warnings alone.
  if (type == "Warning") return {CriticalReasons().contains(reason) ? "critical" : "warning", false};
  return {"info", RoutineReasons().contains(reason)};
}

Time eventTime(const db::K8sEvent& event) {
  if (!event.last_timestamp.IsZero()) return event.last_timestamp;
  if (!event.event_time.IsZero()) return event.event_time;
  return event.created_at;
}

}  // namespace halcyra::incidents
