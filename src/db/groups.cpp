/*
 * Keeps named groups of clusters, the assignment of each cluster to one group, and the clusters'
 * aliases. Predefined groups are only marked deleted while others are removed, so CreateGroup
 * first looks for a marked row to revive, and DeleteGroup closes the gap left in the sort order.
 * Assignments and aliases both go through PutForCluster, which overwrites a cluster's existing row
 * or inserts its first one. Reads that join assignments to groups use a left join, so an
 * assignment whose group row is gone still shows up.
 */
#include "db/groups.h"

#include <fmt/format.h>

#include "db/database.h"

namespace halcyra::db {

// The unique index covers only rows with is_deleted=0: two live groups can't share a name, but a
// deleted row may keep a name that a live group uses.
const RecordTable<ClusterGroup>& ClusterGroupsTable() {
  using T = RecordTable<ClusterGroup>;
  static const T table{"cluster_groups",
                       {T::Key<&ClusterGroup::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&ClusterGroup::name>("name", "text NOT NULL", "name"),
                        T::Col<&ClusterGroup::description>("description", "text", "description"),
                        T::Col<&ClusterGroup::is_predefined>("is_predefined", "numeric DEFAULT false", "isPredefined"),
                        T::Col<&ClusterGroup::is_deleted>("is_deleted", "numeric DEFAULT false", "isDeleted"),
                        T::Col<&ClusterGroup::order>("sort_order", "integer DEFAULT 0", "order")},
                       "",
                       {{"idx_name_not_deleted", true, "name", "is_deleted=0"}}};
  return table;
}

// The unique index on cluster_name is what limits a cluster to one group. SQLite applies the
// cascade only on connections with foreign keys enabled.
const RecordTable<ClusterAssignment>& ClusterAssignmentsTable() {
  using T = RecordTable<ClusterAssignment>;
  static const T table{
      "cluster_assignments",
      {T::Key<&ClusterAssignment::id>("id", "integer PRIMARY KEY", "id"),
       T::Col<&ClusterAssignment::cluster_name>("cluster_name", "text NOT NULL", "clusterName"),
       T::Col<&ClusterAssignment::group_id>("group_id", "integer NOT NULL", "groupId")},
      "CONSTRAINT `fk_cluster_assignments_group` FOREIGN KEY (`group_id`) REFERENCES `cluster_groups`(`id`) "
      "ON DELETE CASCADE",
      {{"idx_cluster_assignments_cluster_name", true, "cluster_name", ""},
       {"idx_cluster_assignments_group_id", false, "group_id", ""}}};
  return table;
}

const RecordTable<ClusterAlias>& ClusterAliasesTable() {
  using T = RecordTable<ClusterAlias>;
  static const T table{"cluster_aliases",
                       {T::Key<&ClusterAlias::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&ClusterAlias::cluster_name>("cluster_name", "text NOT NULL", "clusterName"),
                        T::Col<&ClusterAlias::alias>("alias", "text NOT NULL", "alias")},
                       "",
                       {{"idx_cluster_aliases_cluster_name", true, "cluster_name", ""}}};
  return table;
}

void ClusterGroup::ToJson(JsonWriter& w) const { ClusterGroupsTable().WriteJson(w, *this); }

void ClusterAssignment::ToJson(JsonWriter& w) const {
  // Opened by hand instead of through WriteJson because `group` is not a column and has to be
  // added inside the same object. If no operation filled it, it is written as an empty group.
  w.BeginObject();
  ClusterAssignmentsTable().WriteFields(w, *this);
  w.Key("group");
  group.ToJson(w);
  w.EndObject();
}

void ClusterAlias::ToJson(JsonWriter& w) const { ClusterAliasesTable().WriteJson(w, *this); }

// ---------------------------------------------------------------- operations

Result<ClusterGroup> DB::CreateGroup(const std::string& name, const std::string& description) {
  return Run([&](Conn& conn) -> Result<ClusterGroup> {
    std::optional<ClusterGroup> deleted;
    const auto& groups = ClusterGroupsTable();
    (void)FirstRow(
        conn, groups.Select("WHERE name = ? AND is_deleted = 1 ORDER BY id LIMIT 1"),
        [&](const Stmt& s) { deleted = groups.Read(s); }, name);

    // An aggregate query answers one row even on an empty table, with MAX as NULL, which is why
    // the callers wrap it in COALESCE.
    auto highest = [&](std::string_view sql) {
      int64_t value = 0;  // a failed query counts as 0
      (void)FirstRow(conn, sql, [&](const Stmt& s) { value = s.Int(0); });
      return value;
    };

    if (!deleted) {
      ClusterGroup group;
      group.name = name;
      group.description = description;
      // A new group goes to the end: with a highest order of 8 it gets 9. With no live group the
      // fallback of 5 gives 6.
      group.order = highest("SELECT COALESCE(MAX(sort_order), 5) FROM cluster_groups WHERE is_deleted = 0") + 1;
      // A name held by a live group breaks the partial unique index, so the insert fails and the
      // caller gets that error.
      auto inserted = groups.Insert(conn, group);
      if (!inserted) return Fail(inserted.error());
      group.id = static_cast<uint64_t>(*inserted);
      return group;
    }

    // The copy keeps the row's id and is_predefined, so assignments that still point to this id
    // belong to the revived group again.
    ClusterGroup group = *deleted;
    group.is_deleted = false;
    group.description = description;
    // The fallback here is 0, so a group revived when no other is live gets order 1, not the 6 of
    // a new one.
    group.order = highest("SELECT COALESCE(MAX(sort_order), 0) FROM cluster_groups WHERE is_deleted = 0") + 1;
    auto revived = conn.Exec("UPDATE cluster_groups SET is_deleted = 0, description = ?, sort_order = ? WHERE id = ?",
                             group.description, group.order, static_cast<int64_t>(group.id));
    if (!revived) return Fail(revived.error());
    return group;
  });
}

Result<std::vector<ClusterGroup>> DB::GetGroups() {
  return Run([&](Conn& conn) -> Result<std::vector<ClusterGroup>> {
    const auto& table = ClusterGroupsTable();
    std::vector<ClusterGroup> groups;
    // The id settles equal orders. DeleteGroup sorts the same way, so its renumbering keeps the
    // sequence shown here.
    auto read = ForEachRow(
        conn, table.Select("WHERE is_deleted = 0 ORDER BY sort_order ASC, id ASC"),
        [&](const Stmt& s) { groups.push_back(table.Read(s)); });
    if (!read) return Fail(read.error());
    return groups;
  });
}

Status DB::UpdateGroup(uint64_t id, const std::string& name, const std::string& description) {
  // An empty text means "leave as it is", so this call can't clear a description. With both empty
  // there is nothing to write, and the id is not checked.
  if (name.empty() && description.empty()) return {};
  return Run([&](Conn& conn) -> Status {
    auto row = static_cast<int64_t>(id);
    if (name.empty()) return conn.Exec("UPDATE cluster_groups SET description = ? WHERE id = ?", description, row);
    if (description.empty()) return conn.Exec("UPDATE cluster_groups SET name = ? WHERE id = ?", name, row);
    return conn.Exec("UPDATE cluster_groups SET name = ?, description = ? WHERE id = ?", name, description, row);
  });
}

Status DB::UpdateGroupOrder(const std::vector<GroupOrder>& orders) {
  return RunTx([&](Conn& conn) -> Status {
    for (const GroupOrder& o : orders) {
      // Ids that are unknown or belong to deleted groups match no row and are passed over. The
      // first failing statement ends the loop with its error.
      if (auto s = conn.Exec("UPDATE cluster_groups SET sort_order = ? WHERE id = ? AND is_deleted = 0", o.order,
                             static_cast<int64_t>(o.id));
          !s) {
        return s;
      }
    }
    return {};
  });
}

Status DB::DeleteGroup(uint64_t id) {
  return Run([&](Conn& conn) -> Status {
    auto row = static_cast<int64_t>(id);
    bool predefined = false;
    auto found = FirstRow(
        conn, "SELECT is_predefined FROM cluster_groups WHERE id = ?", [&](const Stmt& s) { predefined = s.Bool(0); },
        row);
    if (!found) return Fail(found.error());
    // A query that ran but found no row is reported as not found, apart from a query that failed.
    // A group already marked deleted still counts as found.
    if (!*found) return Fail(NotFoundError());

    if (auto s = conn.Begin(); !s) return s;
    // Gathering the steps in one lambda lets each of them return early while a single place below
    // rolls back.
    auto body = [&]() -> Status {
      // A predefined group's assignments are left in place along with its row, which is what
      // CreateGroup finds when it revives the name.
      if (predefined) {
        if (auto s = conn.Exec("UPDATE cluster_groups SET is_deleted = 1 WHERE id = ?", row); !s) return s;
      } else {
        // Assignments go before their group, so no row refers to a missing group in between and
        // the result doesn't hang on the cascade.
        if (auto s = conn.Exec("DELETE FROM cluster_assignments WHERE group_id = ?", row); !s) return s;
        if (auto s = conn.Exec("DELETE FROM cluster_groups WHERE id = ?", row); !s) return s;
      }
      // The ids are collected first because the updates change sort_order, the very column this
      // query sorts by.
      std::vector<int64_t> remaining;
      auto read = ForEachRow(
          conn, "SELECT id FROM cluster_groups WHERE is_deleted = 0 ORDER BY sort_order ASC, id ASC",
          [&](const Stmt& s) { remaining.push_back(s.Int(0)); });
      if (!read) return read;
      // Closes the gap: removing the second of the orders 1, 2, 3, 4 leaves 1, 3, 4, which become
      // 1, 2, 3.
      for (size_t i = 0; i < remaining.size(); ++i) {
        if (auto s = conn.Exec("UPDATE cluster_groups SET sort_order = ? WHERE id = ?", static_cast<int64_t>(i + 1),
                               remaining[i]);
            !s) {
          return s;
        }
      }
      return {};
    };
    if (auto s = body(); !s) {
      (void)conn.Rollback();
      return s;
    }
    // SQLite can refuse a commit, for instance when the database is busy, and leave the
    // transaction open, so this path rolls back too.
    if (auto s = conn.Commit(); !s) {
      (void)conn.Rollback();
      return s;
    }
    return {};
  });
}

namespace {

// Inserts `row`, or writes it whole over the first stored row of its cluster
// name (keeping that row's id).
template <class R>
Status PutForCluster(Conn& conn, const RecordTable<R>& table, R row) {
  // `row` is the function's own copy, so the callback can put the stored id into it. Update needs
  // that id to address the row, while InsertRow leaves the key out.
  auto found = FirstRow(
      conn, fmt::format("SELECT id FROM {} WHERE cluster_name = ? ORDER BY id LIMIT 1", table.name()),
      [&](const Stmt& s) { row.id = static_cast<uint64_t>(s.Int(0)); }, row.cluster_name);
  if (!found) return Fail(found.error());
  if (!*found) return table.InsertRow(conn, row);
  return table.Update(conn, row);
}

}  // namespace

// An earlier assignment is overwritten, so the cluster moves to the new group instead of joining a
// second one.
Status DB::AssignClusterToGroup(const std::string& cluster, uint64_t group_id) {
  ClusterAssignment assignment;
  assignment.cluster_name = cluster;
  assignment.group_id = group_id;
  return Run([&](Conn& conn) { return PutForCluster(conn, ClusterAssignmentsTable(), assignment); });
}

Status DB::RemoveClusterFromGroup(const std::string& cluster) {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM cluster_assignments WHERE cluster_name = ?", cluster); });
}

Result<std::optional<ClusterGroup>> DB::GetClusterGroup(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<std::optional<ClusterGroup>> {
    std::optional<ClusterGroup> group;
    // A missing group row reads as NULLs: an empty group.
    const auto& groups = ClusterGroupsTable();
    // No assignment gives an empty optional, while an assignment whose group row is gone gives a
    // group with empty fields. The "g." prefix is needed because both tables have an id column.
    // is_deleted is not tested, so a group marked deleted is returned with that flag set.
    auto found = FirstRow(
        conn,
        fmt::format("SELECT {} FROM cluster_assignments a LEFT JOIN cluster_groups g ON g.id = a.group_id "
                    "WHERE a.cluster_name = ? ORDER BY a.id LIMIT 1",
                    groups.SelectList("g.")),
        [&](const Stmt& s) { group = groups.Read(s); }, cluster);
    if (!found) return Fail(found.error());
    return group;
  });
}

Result<std::map<std::string, std::vector<std::string>>> DB::GetClustersByGroup() {
  return Run([&](Conn& conn) -> Result<std::map<std::string, std::vector<std::string>>> {
    std::map<std::string, std::vector<std::string>> by_group;
    // Clusters without an assignment don't appear, and those whose group row is gone are collected
    // under the empty name. Keys are names, not ids, so a deleted and a live group of the same
    // name share one list.
    auto read = ForEachRow(
        conn,
        "SELECT a.cluster_name, COALESCE(g.name, '') FROM cluster_assignments a "
        "LEFT JOIN cluster_groups g ON g.id = a.group_id ORDER BY a.id",
        [&](const Stmt& s) { by_group[s.Text(1)].push_back(s.Text(0)); });
    if (!read) return Fail(read.error());
    return by_group;
  });
}

Result<std::map<std::string, uint64_t>> DB::GetAllClusterAssignments() {
  return Run([&](Conn& conn) -> Result<std::map<std::string, uint64_t>> {
    std::map<std::string, uint64_t> assignments;
    auto read = ForEachRow(conn, "SELECT cluster_name, group_id FROM cluster_assignments ORDER BY id",
                           [&](const Stmt& s) { assignments[s.Text(0)] = static_cast<uint64_t>(s.Int(1)); });
    if (!read) return Fail(read.error());
    return assignments;
  });
}

Status DB::SetClusterAlias(const std::string& cluster, const std::string& alias) {
  return Run([&](Conn& conn) {
    return PutForCluster(conn, ClusterAliasesTable(), ClusterAlias{.cluster_name = cluster, .alias = alias});
  });
}

// A cluster without an alias gives an empty string and no error, the same answer as an alias
// stored empty. GetAllClusterAliases tells the two apart, as it lists only stored rows.
Result<std::string> DB::GetClusterAlias(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<std::string> {
    std::string alias;
    auto found = FirstRow(
        conn, "SELECT alias FROM cluster_aliases WHERE cluster_name = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { alias = s.Text(0); }, cluster);
    if (!found) return Fail(found.error());
    return alias;
  });
}

Result<std::map<std::string, std::string>> DB::GetAllClusterAliases() {
  return Run([&](Conn& conn) -> Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> aliases;
    auto read = ForEachRow(conn, "SELECT cluster_name, alias FROM cluster_aliases ORDER BY id",
                           [&](const Stmt& s) { aliases[s.Text(0)] = s.Text(1); });
    if (!read) return Fail(read.error());
    return aliases;
  });
}

Status DB::DeleteClusterAlias(const std::string& cluster) {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM cluster_aliases WHERE cluster_name = ?", cluster); });
}

}  // namespace halcyra::db
