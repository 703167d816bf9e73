/*
 * Keeps the latest list bytes of each topic in one row, so a save replaces what was there before.
 * MigrateSnapshots has to run first, since it creates the table that saving and reading use, and
 * it also drops rows that have grown too old.
 */
#include "db/snapshots.h"

#include "db/database.h"
#include "db/schema.h"

namespace halcyra::db {
namespace {

// Snapshots not saved for this many days are deleted at start.
constexpr int kSnapshotRetentionDays = 30;

}  // namespace

const RecordTable<ListSnapshot>& ListSnapshotsTable() {
  using T = RecordTable<ListSnapshot>;
  // The upsert in SaveListSnapshot names topic as its conflict target, which SQLite accepts only
  // because topic is the primary key.
  static const T table{"list_snapshots",
                       {T::Col<&ListSnapshot::topic>("topic", "text PRIMARY KEY"),
                        T::Col<&ListSnapshot::cluster>("cluster", "text"),
                        T::BlobCol<&ListSnapshot::items>("items", "blob"),
                        T::Col<&ListSnapshot::updated_at>("updated_at", "integer")},
                       "",
                       {{"idx_list_snapshots_cluster", false, "cluster", ""}}};
  return table;
}

Status DB::MigrateSnapshots() {
  // Run on 31 March, this gives 1 March at the same time of day; rows last saved before that are
  // deleted.
  const int64_t cutoff = Now().AddDate(0, 0, -kSnapshotRetentionDays).Unix();
  return Run([&](Conn& conn) -> Status {
    // The table must exist before the clean-up below. Only a failed migration is reported, as the
    // clean-up's result is dropped.
    if (auto s = MigrateTable(conn, ListSnapshotsTable().spec()); !s) return s;
    (void)conn.Exec("DELETE FROM list_snapshots WHERE updated_at < ?", cutoff);
    return {};
  });
}

Status DB::SaveListSnapshot(const std::string& topic, const std::string& cluster, std::string_view items) {
  const int64_t now = Now().Unix();
  // `excluded` is the row the insert tried to add. A new column needs a SET clause here and a
  // bound value in the Exec call below, at its place in the column order.
  static const std::string upsert = ListSnapshotsTable().InsertSql() +
                                   " ON CONFLICT(topic) DO UPDATE SET cluster = excluded.cluster, "
                                   "items = excluded.items, updated_at = excluded.updated_at";
  // The items are bound where they are, not copied into a record first: the
  // values in the table's column order.
  return Run([&](Conn& conn) { return conn.Exec(upsert, topic, cluster, Blob{items}, now); });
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
