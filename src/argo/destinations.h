// The destinations Argo CD deploys to, each classified as the host cluster
// ("local"), a virtual cluster of the host ("vcluster", matched by the CA of
// its kubeconfig Secret "vc-NAME" or by its server address) or any other
// cluster ("external"). Built from Argo CD's cluster Secrets.
//
// Pure functions over the clients they are given; the map belongs to the
// caller. Calls block; make them from worker threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "kube/rest/client.h"

namespace halcyra::argo {

// "local", "vcluster" or "external".
using DestinationKind = std::string;

struct VClusterRef {
  std::string namespace_;
  std::string name;

  friend bool operator==(const VClusterRef&, const VClusterRef&) = default;
  void ToJson(JsonWriter& w) const;
};

struct VClusterEntry {
  std::string namespace_;
  std::string name;
};

struct Destination {
  DestinationKind kind;
  std::string server;  // as the Secret holds it
  std::string name;
  std::optional<VClusterRef> vcluster;

  friend bool operator==(const Destination&, const Destination&) = default;
  void ToJson(JsonWriter& w) const;
};

struct DestinationMap {
  std::map<std::string, Destination> by_name;
  std::map<std::string, Destination> by_server;  // under normalizeServer of the server

  void ToJson(JsonWriter& w) const;
};

// On error the map is returned too, empty ("list argo cluster secrets: %w").
// Bounded by 15 s inside `ctx`.
std::pair<DestinationMap, Status> BuildDestinationMap(const Context& ctx, const kube::TypedClient& kube,
                                                      const std::string& argo_namespace,
                                                      const std::vector<VClusterEntry>& vclusters);

// "scheme://host:port/path": trailing "/" dropped, default ports of http
// and https filled in, user, query and fragment dropped.
std::string normalizeServer(std::string_view server);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string fingerprint(std::string_view bytes);
// Empty, "in-cluster" or the in-cluster API address (with or without 443).
bool isLocalServer(std::string_view server);

}  // namespace halcyra::argo
