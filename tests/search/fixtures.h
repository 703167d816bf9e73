// Small builders of search documents for the index tests.
#pragma once

#include <string>

#include "search/storage/compact_types.h"
#include "utils/pluralize.h"

namespace halcyra::search::testing {

// An object of cluster/group/version/kind, with the identifier the feeders
// compose (namespace segment only when there is one).
inline SearchableResource Doc(std::string cluster, std::string kind, std::string ns, std::string name,
                              std::string group = "", std::string version = "v1") {
  SearchableResource r;
  r.Cluster = std::move(cluster);
  r.Kind = std::move(kind);
  r.Namespace = std::move(ns);
  r.Name = std::move(name);
  r.Group = std::move(group);
  r.Version = std::move(version);
  r.APIVersion = r.Group.empty() ? r.Version : r.Group + "/" + r.Version;
  r.ID = r.Cluster + "/" + r.Group + "/" + r.Version + "/" + utils::PluralizeKind(r.Kind) + "/" +
         (r.Namespace.empty() ? "" : r.Namespace + "/") + r.Name;
  r.UpdatedAt = Time::FromUnix(1000000000);  // long ago: no recency boost
  return r;
}

// A kind-definition document, as the cluster indexer makes them.
inline SearchableResource KindDoc(std::string cluster, std::string kind, std::string group = "",
                                  std::string version = "v1") {
  SearchableResource r;
  r.Cluster = cluster;
  r.Kind = "KindDefinition";
  r.Name = kind;
  r.Group = group;
  r.Version = version;
  r.Category = "Kind";
  r.ID = "kind:" + cluster + ":" + group + ":" + version + ":" + kind;
  r.UpdatedAt = Time::FromUnix(1000000000);
  return r;
}

}  // namespace halcyra::search::testing
