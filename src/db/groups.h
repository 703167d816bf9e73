// Records of the cluster tables: named groups (`cluster_groups`), each
// cluster's membership in one group (`cluster_assignments`) and its display
// alias (`cluster_aliases`). Their operations are DB's (groups.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "common/json_writer.h"
#include "db/record_table.h"

namespace halcyra::db {

// A named group of clusters: predefined (seeded, only ever marked deleted) or
// custom (removed for good).
struct ClusterGroup {
  uint64_t id = 0;
  std::string name;
  std::string description;
  bool is_predefined = false;
  bool is_deleted = false;
  int64_t order = 0;  // column sort_order

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const ClusterGroup&, const ClusterGroup&) = default;
};

// A cluster's membership in one group.
struct ClusterAssignment {
  uint64_t id = 0;
  std::string cluster_name;
  uint64_t group_id = 0;
  ClusterGroup group;  // filled only by operations that load it; not a column

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const ClusterAssignment&, const ClusterAssignment&) = default;
};

struct ClusterAlias {
  uint64_t id = 0;
  std::string cluster_name;
  std::string alias;

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const ClusterAlias&, const ClusterAlias&) = default;
};

// One (ID, Order) pair of UpdateGroupOrder.
struct GroupOrder {
  uint64_t id = 0;
  int64_t order = 0;
};

const RecordTable<ClusterGroup>& ClusterGroupsTable();
const RecordTable<ClusterAssignment>& ClusterAssignmentsTable();
const RecordTable<ClusterAlias>& ClusterAliasesTable();

}  // namespace halcyra::db
