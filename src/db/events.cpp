/*
 * Stores the Kubernetes events of each cluster, answers queries on them and keeps one bookkeeping
 * row per cluster. A batch enters through StoreEvents, which updates rows already stored under the
 * same UID, inserts the rest in multi-row statements, trims the cluster's oldest rows when the
 * trim gate agrees, and adds the inserted rows to the listener's count. That last step only
 * updates event_listeners, so CreateOrUpdateEventListener must have made the row before a batch
 * can be counted. The event queries share ReadEvents and take their column list from the static
 * table description, which ties the selected columns to the order in which rows are decoded.
 */
#include "db/events.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db/database.h"
#include "db/schema.h"

namespace halcyra::db {
namespace {

// Rows left to a cluster by a trim. It is not a hard ceiling: between two trims, at least a minute
// apart, a cluster may hold more.
constexpr int64_t kMaxEventsPerCluster = 10000;
// UIDs are looked up this many at a time, keeping each statement's list of
// bound values short.
constexpr size_t kUidChunk = 500;
// One statement binds at most this many values: 1724 rows of the 19 values
// of an event.
constexpr size_t kMaxBoundValues = 32766;
constexpr int kResourceEventsLimit = 20;
// Used when the caller's limit is zero or negative. It is no upper bound, as a larger positive
// limit is passed through.
constexpr int kDefaultClusterEventsLimit = 1000;

// Three give "?,?,?", five characters, so reserving 2n is enough for the whole text. Zero gives an
// empty string.
std::string Placeholders(size_t n) {
  std::string p;
  p.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) p += i == 0 ? "?" : ",?";
  return p;
}

// One multi-row insert of `rows`.
Status InsertEvents(Conn& conn, const std::vector<const K8sEvent*>& rows) {
  const auto& table = K8sEventsTable();
  // The key is not among the insert columns, so SQLite assigns each row's id. `rows` must not be
  // empty, or the statement would end at VALUES.
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", table.name(), table.InsertColumns());
  const std::string& row = table.InsertValues();
  sql.reserve(sql.size() + rows.size() * (row.size() + 1));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ',';
    sql += row;
  }
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  int next = 1;
  // BindInsert answers the next free parameter, which lets the numbering run on across rows: with
  // 19 values a row, the first event takes 1 to 19 and the second starts at 20.
  for (const K8sEvent* e : rows) next = table.BindInsert(*stmt, *e, next);
  return stmt->Exec();
}

// The statement must select SelectList() from its first column on, because Read decodes by
// position. If a step fails, the rows read so far are dropped and only the error is returned.
Result<std::vector<K8sEvent>> ReadEvents(Conn& conn, Stmt& stmt) {
  std::vector<K8sEvent> events;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) return events;
    events.push_back(K8sEventsTable().Read(stmt));
  }
}

}  // namespace

const RecordTable<K8sEvent>& K8sEventsTable() {
  using T = RecordTable<K8sEvent>;
  // The order of this list sets the positions used by selects, inserts and reads. The uid index is
  // not unique, since events without a UID are stored too; it is the look-up in StoreEvents that
  // keeps a known UID from being inserted again.
  static const T table{
      "k8s_events",
      {T::Key<&K8sEvent::id>("id", "integer PRIMARY KEY", "id"),
       T::Col<&K8sEvent::cluster>("cluster", "text NOT NULL", "cluster"),
       T::Col<&K8sEvent::uid>("uid", "text", "uid"),
       T::Col<&K8sEvent::name>("name", "text", "name"),
       T::Col<&K8sEvent::namespace_>("namespace", "text", "namespace"),
       T::Col<&K8sEvent::involved_object_uid>("involved_object_uid", "text", "involvedObjectUID"),
       T::Col<&K8sEvent::involved_object_name>("involved_object_name", "text", "involvedObjectName"),
       T::Col<&K8sEvent::involved_object_namespace>("involved_object_namespace", "text", "involvedObjectNamespace"),
       T::Col<&K8sEvent::involved_object_kind>("involved_object_kind", "text", "involvedObjectKind"),
       T::Col<&K8sEvent::involved_object_api_version>("involved_object_api_version", "text",
                                                      "involvedObjectAPIVersion"),
       T::Col<&K8sEvent::type>("type", "text", "type"),
       T::Col<&K8sEvent::reason>("reason", "text", "reason"),
       T::Col<&K8sEvent::message>("message", "text", "message"),
       T::Col<&K8sEvent::count>("count", "integer", "count"),
       T::Col<&K8sEvent::first_timestamp>("first_timestamp", "datetime", "firstTimestamp"),
       T::Col<&K8sEvent::last_timestamp>("last_timestamp", "datetime", "lastTimestamp"),
       T::Col<&K8sEvent::event_time>("event_time", "datetime", "eventTime"),
       T::Col<&K8sEvent::source_component>("source_component", "text", "sourceComponent"),
       T::Col<&K8sEvent::source_host>("source_host", "text", "sourceHost"),
       T::Col<&K8sEvent::created_at>("created_at", "datetime", "createdAt")},
      "",
      {{"idx_cluster", false, "cluster", ""},
       {"idx_uid", false, "uid", ""},
       {"idx_name", false, "name", ""},
       {"idx_namespace", false, "namespace", ""},
       {"idx_involved_uid", false, "involved_object_uid", ""},
       {"idx_involved_name", false, "involved_object_name", ""},
       {"idx_involved_namespace", false, "involved_object_namespace", ""},
       {"idx_involved_kind", false, "involved_object_kind", ""},
       {"idx_event_time", false, "event_time", ""},
       {"idx_created_at", false, "created_at", ""}}};
  return table;
}

// The unique index on cluster allows one row per cluster, which lets the updates below address a
// listener by cluster name alone.
const RecordTable<EventListener>& EventListenersTable() {
  using T = RecordTable<EventListener>;
  static const T table{"event_listeners",
                       {T::Key<&EventListener::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&EventListener::cluster>("cluster", "text NOT NULL", "cluster"),
                        T::Col<&EventListener::is_active>("is_active", "numeric DEFAULT false", "isActive"),
                        T::Col<&EventListener::last_event_time>("last_event_time", "datetime", "lastEventTime"),
                        T::Col<&EventListener::event_count>("event_count", "integer", "eventCount"),
                        T::Col<&EventListener::created_at>("created_at", "datetime", "createdAt"),
                        T::Col<&EventListener::updated_at>("updated_at", "datetime", "updatedAt")},
                       "",
                       {{"idx_event_listeners_cluster", true, "cluster", ""}}};
  return table;
}

// ---------------------------------------------------------------- trim gate

bool TrimGate::Due(const std::string& cluster) {
  // Read before taking the lock to keep the lock short. If another thread records a slightly later
  // time in between, the difference below is negative, still under the interval, and this call is
  // refused.
  Clock::SteadyTime now = clock_.SteadyNow();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_trim_.find(cluster);
  // A refusal leaves the recorded time alone, so frequent calls don't push the next trim away:
  // after a trim at second 0, a call at 59 is refused and one at 60 succeeds.
  if (it != last_trim_.end() && now - it->second < kInterval) return false;
  // Recorded before the caller has trimmed anything, so a trim that fails or finds nothing to
  // delete uses up the interval as well.
  last_trim_[cluster] = now;
  return true;
}

TrimGate& ProcessTrimGate() {
  static TrimGate* gate = new TrimGate();  // used by tasks that may outlive main
  return *gate;
}

bool TrimDue(const std::string& cluster) { return ProcessTrimGate().Due(cluster); }

// ---------------------------------------------------------------- schema

Status DB::MigrateEvents() {
  return Run([](Conn& conn) -> Status {
    if (auto s = MigrateTable(conn, K8sEventsTable().spec()); !s) return s;
    return MigrateTable(conn, EventListenersTable().spec());
  });
}

// ---------------------------------------------------------------- operations

Status DB::StoreEvents(const std::string& cluster, std::vector<K8sEvent>& events) {
  // An empty batch ends here, so it doesn't move the listener's last_event_time either.
  if (events.empty()) return {};
  const Time now = Now();

  // These containers point into `events`, so that vector must not be resized before the work below
  // is done.
  std::vector<const K8sEvent*> new_rows;  // UID-less events first, in order
  std::unordered_map<std::string, const K8sEvent*> by_uid;  // the last event of each UID wins
  // Keeps the UIDs in the order of their first appearance, which the unordered map can't give.
  std::vector<std::string> uids;
  for (K8sEvent& e : events) {
    // The caller's own records are changed: the argument replaces whatever cluster they carried,
    // and the whole batch shares one created_at.
    e.cluster = cluster;
    e.created_at = now;
    if (e.uid.empty()) {
      new_rows.push_back(&e);
      continue;
    }
    // try_emplace leaves an existing entry alone, so a repeat has to replace the pointer itself. A
    // batch A1, B1, A2 gives the UIDs A, B, with A pointing to A2, and so one write for each UID.
    auto [it, added] = by_uid.try_emplace(e.uid, &e);
    if (added) {
      uids.push_back(e.uid);
    } else {
      it->second = &e;
    }
  }

  return RunTx([&](Conn& conn) -> Status {
    std::unordered_map<std::string, int64_t> stored;  // uid -> row id
    // 1200 UIDs are looked up in statements of 500, 500 and 200.
    for (size_t start = 0; start < uids.size(); start += kUidChunk) {
      size_t n = std::min(kUidChunk, uids.size() - start);
      auto stmt = conn.Prepare(
          fmt::format("SELECT id, uid FROM k8s_events WHERE cluster = ? AND uid IN ({})", Placeholders(n)));
      if (!stmt) return Fail(stmt.error());
      stmt->Bind(1, cluster);
      // Parameter 1 is the cluster, so the UIDs start at 2.
      for (size_t i = 0; i < n; ++i) stmt->Bind(static_cast<int>(i + 2), uids[start + i]);
      for (;;) {
        auto row = stmt->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        // emplace keeps the first id met, so if several stored rows share a UID, just one of them
        // is updated.
        stored.emplace(stmt->Text(1), stmt->Int(0));
      }
    }

    {
      // Name, involved object and created_at are absent from the list: a known event keeps the
      // values it was first stored with.
      auto update = conn.Prepare(
          "UPDATE k8s_events SET type = ?, reason = ?, message = ?, count = ?, first_timestamp = ?, "
          "last_timestamp = ?, event_time = ?, source_component = ?, source_host = ? WHERE id = ?");
      if (!update) return Fail(update.error());
      for (const std::string& uid : uids) {
        const K8sEvent* e = by_uid[uid];
        auto it = stored.find(uid);
        if (it == stored.end()) {
          new_rows.push_back(e);
          continue;
        }
        update->BindAll(e->type, e->reason, e->message, e->count, e->first_timestamp, e->last_timestamp,
                        e->event_time, e->source_component, e->source_host, it->second);
        if (auto s = update->Exec(); !s) return s;
      }
    }

    // Updates don't add rows, so a batch of known events skips the trim check and leaves the
    // gate's minute unused.
    if (!new_rows.empty()) {
      // 32766 / 19 gives 1724, so 4000 new rows are inserted as 1724, 1724 and 552.
      const size_t max_rows = kMaxBoundValues / static_cast<size_t>(K8sEventsTable().InsertWidth());
      for (size_t start = 0; start < new_rows.size(); start += max_rows) {
        size_t n = std::min(max_rows, new_rows.size() - start);
        std::vector<const K8sEvent*> chunk(new_rows.begin() + static_cast<ptrdiff_t>(start),
                                           new_rows.begin() + static_cast<ptrdiff_t>(start + n));
        if (auto s = InsertEvents(conn, chunk); !s) return s;
      }
      // Asked after the inserts, so that the count includes the rows just added.
      if (trim_gate_->Due(cluster)) {
        int64_t count = 0;
        auto counted = FirstRow(
            conn, "SELECT COUNT(*) FROM k8s_events WHERE cluster = ?", [&](const Stmt& s) { count = s.Int(0); },
            cluster);
        if (!counted) return Fail(counted.error());
        // With 10250 rows the limit becomes 250, and the 250 with the lowest event_time go;
        // created_at decides between equal times.
        if (count > kMaxEventsPerCluster) {
          if (auto s = conn.Exec("DELETE FROM k8s_events WHERE id IN (SELECT id FROM k8s_events WHERE cluster = ? "
                                 "ORDER BY event_time ASC, created_at ASC LIMIT ?)",
                                 cluster, count - kMaxEventsPerCluster);
              !s) {
            return s;
          }
        }
      }
    }

    // Only inserted rows raise event_count, but the times move forward even if the whole batch was
    // updates. If the cluster has no listener row, nothing matches and no row is made.
    return conn.Exec(
        "UPDATE event_listeners SET event_count = event_count + ?, last_event_time = ?, updated_at = ? "
        "WHERE cluster = ?",
        static_cast<int64_t>(new_rows.size()), now, now, cluster);
  });
}

Result<std::vector<K8sEvent>> DB::GetEventsForResource(const std::string& cluster, const std::string& namespace_,
                                                       const std::string& name, const std::string& uid) {
  return Run([&](Conn& conn) -> Result<std::vector<K8sEvent>> {
    // The parentheses keep the cluster test on both alternatives. AND binds tighter than OR, so
    // without them a UID match would bring in events of other clusters. An empty UID leaves its
    // clause out instead of matching events whose involved UID is empty.
    std::string sql = fmt::format(
        "SELECT {} FROM k8s_events WHERE cluster = ? AND ((involved_object_name = ? AND "
        "involved_object_namespace = ?){}) ORDER BY event_time DESC, last_timestamp DESC LIMIT {}",
        K8sEventsTable().SelectList(), uid.empty() ? "" : " OR involved_object_uid = ?", kResourceEventsLimit);
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(cluster, name, namespace_);
    if (!uid.empty()) stmt->Bind(4, uid);
    return ReadEvents(conn, *stmt);
  });
}

Result<std::vector<K8sEvent>> DB::GetEventsForResourceByKind(const std::string& cluster,
                                                             const std::string& namespace_, const std::string& name,
                                                             const std::string& kind,
                                                             const std::string& api_version) {
  return Run([&](Conn& conn) -> Result<std::vector<K8sEvent>> {
    std::string sql = fmt::format(
        "SELECT {} FROM k8s_events WHERE cluster = ? AND involved_object_name = ? AND involved_object_kind = ?{}{} "
        "ORDER BY event_time DESC, last_timestamp DESC LIMIT {}",
        K8sEventsTable().SelectList(), namespace_.empty() ? "" : " AND involved_object_namespace = ?",
        api_version.empty() ? "" : " AND involved_object_api_version = ?", kResourceEventsLimit);
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    // Counted because the optional clauses shift the positions: the API version is parameter 5
    // after a namespace, but 4 without one. The conditions and their order must mirror those of
    // the SQL above.
    int p = 0;
    stmt->Bind(++p, cluster);
    stmt->Bind(++p, name);
    stmt->Bind(++p, kind);
    if (!namespace_.empty()) stmt->Bind(++p, namespace_);
    if (!api_version.empty()) stmt->Bind(++p, api_version);
    return ReadEvents(conn, *stmt);
  });
}

Result<std::vector<K8sEvent>> DB::GetClusterEvents(const std::string& cluster, int limit) {
  if (limit <= 0) limit = kDefaultClusterEventsLimit;
  return Run([&](Conn& conn) -> Result<std::vector<K8sEvent>> {
    // Sorts by last_timestamp first, unlike the resource queries, so a stored event whose
    // last_timestamp is moved on by StoreEvents rises in the list.
    auto stmt = conn.Prepare(fmt::format(
        "SELECT {} FROM k8s_events WHERE cluster = ? ORDER BY last_timestamp DESC, event_time DESC LIMIT ?",
        K8sEventsTable().SelectList()));
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(cluster, limit);
    return ReadEvents(conn, *stmt);
  });
}

// The bound is exclusive: an event exactly at `before` stays. The listener's event_count is not
// lowered, as it counts inserts and not the rows present.
Status DB::CleanupOldEvents(const std::string& cluster, const Time& before) {
  return Run([&](Conn& conn) {
    return conn.Exec("DELETE FROM k8s_events WHERE cluster = ? AND event_time < ?", cluster, before);
  });
}

Result<int64_t> DB::GetEventCount(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<int64_t> {
    int64_t count = 0;
    auto counted = FirstRow(
        conn, "SELECT COUNT(*) FROM k8s_events WHERE cluster = ?", [&](const Stmt& s) { count = s.Int(0); }, cluster);
    if (!counted) return Fail(counted.error());
    return count;
  });
}

Result<EventListener> DB::CreateOrUpdateEventListener(const std::string& cluster) {
  const Time now = Now();
  return Run([&](Conn& conn) -> Result<EventListener> {
    const auto& table = EventListenersTable();
    std::optional<EventListener> stored;
    auto found = FirstRow(
        conn, table.Select("WHERE cluster = ? ORDER BY id LIMIT 1"), [&](const Stmt& s) { stored = table.Read(s); },
        cluster);
    if (!found) return Fail(found.error());
    if (!stored) {
      EventListener listener;
      listener.cluster = cluster;
      listener.is_active = true;
      listener.created_at = now;
      listener.updated_at = now;
      // If another writer adds the row after the look-up, the unique index makes this insert fail
      // rather than store a second listener.
      auto inserted = table.Insert(conn, listener);
      if (!inserted) return Fail(inserted.error());
      listener.id = static_cast<uint64_t>(*inserted);
      return listener;
    }
    // Update writes every column, so the record must start as a copy of the stored one; a fresh
    // one would reset event_count, last_event_time and created_at.
    EventListener listener = *stored;
    listener.is_active = true;
    listener.updated_at = now;
    if (auto written = table.Update(conn, listener); !written) return Fail(written.error());
    return listener;
  });
}

// A cluster without a row yields an empty optional, not an error.
Result<std::optional<EventListener>> DB::GetEventListener(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<std::optional<EventListener>> {
    const auto& table = EventListenersTable();
    std::optional<EventListener> listener;
    auto found = FirstRow(
        conn, table.Select("WHERE cluster = ? ORDER BY id LIMIT 1"), [&](const Stmt& s) { listener = table.Read(s); },
        cluster);
    if (!found) return Fail(found.error());
    return listener;
  });
}

// The row stays, with its count and last event time, so CreateOrUpdateEventListener can later
// reactivate it and counting goes on from there.
Status DB::DeactivateEventListener(const std::string& cluster) {
  const Time now = Now();
  return Run([&](Conn& conn) {
    return conn.Exec("UPDATE event_listeners SET is_active = 0, updated_at = ? WHERE cluster = ?", now, cluster);
  });
}

Result<std::vector<EventListener>> DB::GetActiveEventListeners() {
  return Run([&](Conn& conn) -> Result<std::vector<EventListener>> {
    const auto& table = EventListenersTable();
    std::vector<EventListener> listeners;
    auto read = ForEachRow(conn, table.Select("WHERE is_active = 1 ORDER BY id"),
                           [&](const Stmt& s) { listeners.push_back(table.Read(s)); });
    if (!read) return Fail(read.error());
    return listeners;
  });
}

// ---------------------------------------------------------------- JSON

void K8sEvent::ToJson(JsonWriter& w) const { K8sEventsTable().WriteJson(w, *this); }

void EventListener::ToJson(JsonWriter& w) const { EventListenersTable().WriteJson(w, *this); }

}  // namespace halcyra::db
