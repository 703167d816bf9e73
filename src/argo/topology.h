// The live object topology of one application: the resources Argo CD
// manages for it as roots, each looked up in the destination cluster and
// given phase, readiness and a health word from its live status, and
// expanded into the objects it owns (ReplicaSets and Pods under workloads,
// Jobs under CronJobs, Endpoints under Services) down to four levels.
//
// Each child kind is listed once for the whole application (the
// inventory, 8 lists at once) and children are found by owner UID in
// memory, never by a query per node; roots no such list holds are read
// through LiveObjects (one list for many of one resource and namespace).
// Keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "argo/live_objects.h"
#include "argo/tree.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"

namespace halcyra::argo {

struct TopologyNode {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string phase;
  std::string health;
  std::string sync_status;
  std::string ready;
  std::string message;
  bool exists = false;
  std::vector<TopologyNode> children;

  void ToJson(JsonWriter& w) const;
};

// Null (no value) without a summary or a client; never an error. Without a
// resolver the roots are the summary's resources as they are. Roots are read
// through `live` when given (it must read through `dynamic`: the tree's
// LiveObjects when the topology shows the cluster the tree read), else
// through a LiveObjects of their own.
Result<std::optional<std::vector<TopologyNode>>> BuildTopology(const Context& ctx,
                                                               const kube::DynamicClient* dynamic,
                                                               const ResourceResolver& resolver,
                                                               const AppSummary* summary,
                                                               LiveObjects* live = nullptr);

// Fills phase, ready, health and message from the live object's status.
void enrichFromLive(TopologyNode& node, const boost::json::value& obj);
void enrichFromLive(TopologyNode& node, const boost::json::object& obj);
// "a/b" in decimal.
std::string formatRatio(int32_t a, int32_t b);
std::string podHealth(std::string_view phase, int32_t ready, int32_t total);

}  // namespace halcyra::argo
