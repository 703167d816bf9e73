// Records of the workload and node actions of the cluster access object:
// rollout progress (one workload or a batch) and the outcome of a node
// drain. Each writes the JSON form the resource API sends.
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/json_writer.h"

namespace halcyra::k8s {

// How far one workload's rollout has come. Every key is always written;
// "conditions" is null when the object has no status or no conditions list.
struct RolloutStatus {
  std::string status;  // "No status available", "Scaled to 0", "Updating", "Progressing", "Complete"
  std::string message;
  int32_t replicas = 0;
  int32_t updated_replicas = 0;
  int32_t ready_replicas = 0;
  int32_t available_replicas = 0;
  int64_t observed_generation = 0;
  std::optional<std::vector<boost::json::object>> conditions;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("status", status);
    w.Field("message", message);
    w.Field("replicas", int64_t{replicas});
    w.Field("updatedReplicas", int64_t{updated_replicas});
    w.Field("readyReplicas", int64_t{ready_replicas});
    w.Field("availableReplicas", int64_t{available_replicas});
    w.Field("observedGeneration", observed_generation);
    w.Key("conditions");
    if (!conditions) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& c : *conditions) w.Value(c);
      w.EndArray();
    }
    w.EndObject();
  }
};

// One item of a batch rollout request; an empty group is the core group,
// an empty namespace a cluster-scoped object.
struct RolloutStatusRequest {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
};

// One item of a batch answer: exactly one of `status` and `error` is set.
struct BatchRolloutStatus {
  std::string key;  // "group/version/kind/namespace/name" as requested
  std::optional<RolloutStatus> status;
  std::string error;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("key", key);
    if (status) {
      w.Key("status");
      status->ToJson(w);
    }
    if (!error.empty()) w.Field("error", error);
    w.EndObject();
  }
};

// One pod a drain dealt with; `reason` is left out when empty.
struct PodInfo {
  std::string name;
  std::string namespace_;
  std::string reason;

  friend bool operator==(const PodInfo&, const PodInfo&) = default;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Field("namespace", namespace_);
    if (!reason.empty()) w.Field("reason", reason);
    w.EndObject();
  }
};

// What a drain did, pod by pod; the three lists are always written.
struct DrainResult {
  std::vector<PodInfo> deleted_pods;
  std::vector<PodInfo> skipped_pods;
  std::vector<PodInfo> failed_pods;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    for (const auto& [key, pods] : {std::pair{"deletedPods", &deleted_pods}, std::pair{"skippedPods", &skipped_pods},
                                    std::pair{"failedPods", &failed_pods}}) {
      w.Key(key);
      w.BeginArray();
      for (const auto& p : *pods) p.ToJson(w);
      w.EndArray();
    }
    w.EndObject();
  }
};

}  // namespace halcyra::k8s
