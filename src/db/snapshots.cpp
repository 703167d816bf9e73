#include "db/snapshots.h"

#include "db/database.h"
#include "db/schema.h"

namespace halcyra::db {
namespace {

// Snapshots not saved for this many days are deleted at start.
constexpr int kSnapshotRetentionDays = 30;

const TableSpec& ListSnapshotsTable() {
  static const TableSpec spec{"list_snapshots",
                              {{"topic", "text PRIMARY KEY"},
                               {"cluster", "text"},
                               {"items", "blob"},
                               {"updated_at", "integer"}},
                              "",
                              {{"idx_list_snapshots_cluster", false, "cluster", ""}}};
  return spec;
}

}  // namespace

Status DB::MigrateSnapshots() {
  const int64_t cutoff = Now().AddDate(0, 0, -kSnapshotRetentionDays).Unix();
  return Run([&](Conn& conn) -> Status {
    if (auto s = MigrateTable(conn, ListSnapshotsTable()); !s) return s;
    (void)conn.Exec("DELETE FROM list_snapshots WHERE updated_at < ?", cutoff);
    return {};
  });
}

Status DB::SaveListSnapshot(const std::string& topic, const std::string& cluster, std::string_view items) {
  const int64_t now = Now().Unix();
  return Run([&](Conn& conn) {
    return conn.Exec(
        "INSERT INTO list_snapshots (topic, cluster, items, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(topic) DO UPDATE SET cluster = excluded.cluster, items = excluded.items, "
        "updated_at = excluded.updated_at",
        topic, cluster, Blob{items}, now);
  });
}

Result<std::string> DB::GetListSnapshot(const std::string& topic) {
  return Run([&](Conn& conn) -> Result<std::string> {
    std::string items;
    auto found = FirstRow(
        conn, "SELECT items FROM list_snapshots WHERE topic = ?", [&](const Stmt& s) { items = s.BlobAt(0); }, topic);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(NotFoundError());
    return items;
  });
}

}  // namespace halcyra::db
