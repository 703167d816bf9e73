// Virtual clusters as the cluster access object sees them: the records of
// discovery and connection, the virtual-cluster id, and the choice of the
// pod and port that a tunnel forwards to.
//
// A virtual-cluster id is "vcluster:" + host + ":" + namespace + ":" + name;
// the host (a kubeconfig context) may itself hold ":", so an id is split at
// its last two colons. Pure functions and values; thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"

namespace halcyra::k8s {

inline constexpr std::string_view kVClusterPrefix = "vcluster:";

// True for every name that begins with "vcluster:", well formed or not.
bool IsVClusterID(std::string_view cluster);

// "vcluster:" + host + ":" + namespace + ":" + name.
std::string MakeVClusterID(std::string_view host, std::string_view ns, std::string_view name);

struct VClusterRef {
  std::string host;
  std::string namespace_;
  std::string name;

  friend bool operator==(const VClusterRef&, const VClusterRef&) = default;
};

// The three parts of an id, split at the last two colons after the prefix
// (empty parts accepted); nullopt when the prefix or either colon is missing.
std::optional<VClusterRef> ParseVClusterID(std::string_view id);

// One virtual cluster found on a host: its workload's name and namespace and
// how many of its replicas are ready.
struct VClusterInfo {
  std::string name;
  std::string namespace_;
  std::string phase;  // "Ready", "Progressing" or "Pending"
  bool ready = false;

  friend bool operator==(const VClusterInfo&, const VClusterInfo&) = default;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Field("namespace", namespace_);
    w.Field("phase", phase);
    w.Field("ready", ready);
    w.EndObject();
  }
};

// The phase of a workload from its status counts: ready when some replicas
// are ready and all are; progressing when some are; else pending.
VClusterInfo VClusterInfoFromCounts(std::string name, std::string ns, int64_t ready_replicas, int64_t replicas);

// The answer of a connect.
struct VClusterConnection {
  std::string id;
  std::string host;
  std::string namespace_;
  std::string name;
  int local_port = 0;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("id", id);
    w.Field("host", host);
    w.Field("namespace", namespace_);
    w.Field("name", name);
    w.Field("localPort", local_port);
    w.EndObject();
  }
};

// The Service port a tunnel uses: the first named "https" or numbered 443,
// else the first; and the port to forward to in `pod`: the target port when
// it is a non-zero number, the first container port of that name when it is
// a name, else the Service port's number. nullopt when the Service has no
// ports.
std::optional<int> ChooseVClusterPodPort(const boost::json::value& service, const boost::json::value& pod);

// The pod and the remote port of the virtual cluster `name` in `ns` on a
// host: its Service's selector, the first Running pod that is Ready, the port
// above. Texts: "service %s/%s: %w", "service %s has no selector", "service
// %s has no ports", "list pods: %w", "no ready pods for vcluster %s".
Result<std::pair<std::string, int>> ResolveVClusterPod(const Context& ctx, const kube::TypedClient& host,
                                                       const std::string& ns, const std::string& name);

}  // namespace halcyra::k8s
