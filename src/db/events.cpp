#include "db/events.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db/database.h"
#include "db/schema.h"

namespace halcyra::db {
namespace {

constexpr int64_t kMaxEventsPerCluster = 10000;
// UIDs are looked up this many at a time, keeping each statement's list of
// bound values short.
constexpr size_t kUidChunk = 500;
constexpr int kEventInsertColumns = 19;
// One statement binds at most 32766 values: 1724 rows of 19.
constexpr size_t kMaxRowsPerInsert = 32766 / kEventInsertColumns;
constexpr int kResourceEventsLimit = 20;
constexpr int kDefaultClusterEventsLimit = 1000;

constexpr std::string_view kEventColumns =
    "id, cluster, uid, name, namespace, involved_object_uid, involved_object_name, involved_object_namespace, "
    "involved_object_kind, involved_object_api_version, type, reason, message, count, first_timestamp, "
    "last_timestamp, event_time, source_component, source_host, created_at";

constexpr std::string_view kEventInsertPrefix =
    "INSERT INTO k8s_events (cluster, uid, name, namespace, involved_object_uid, involved_object_name, "
    "involved_object_namespace, involved_object_kind, involved_object_api_version, type, reason, message, count, "
    "first_timestamp, last_timestamp, event_time, source_component, source_host, created_at) VALUES ";

K8sEvent ReadEvent(const Stmt& s) {
  K8sEvent e;
  e.id = static_cast<uint64_t>(s.Int(0));
  e.cluster = s.Text(1);
  e.uid = s.Text(2);
  e.name = s.Text(3);
  e.namespace_ = s.Text(4);
  e.involved_object_uid = s.Text(5);
  e.involved_object_name = s.Text(6);
  e.involved_object_namespace = s.Text(7);
  e.involved_object_kind = s.Text(8);
  e.involved_object_api_version = s.Text(9);
  e.type = s.Text(10);
  e.reason = s.Text(11);
  e.message = s.Text(12);
  e.count = static_cast<int32_t>(s.Int(13));
  e.first_timestamp = s.TimeAt(14);
  e.last_timestamp = s.TimeAt(15);
  e.event_time = s.TimeAt(16);
  e.source_component = s.Text(17);
  e.source_host = s.Text(18);
  e.created_at = s.TimeAt(19);
  return e;
}

constexpr std::string_view kListenerColumns =
    "id, cluster, is_active, last_event_time, event_count, created_at, updated_at";

EventListener ReadListener(const Stmt& s) {
  EventListener l;
  l.id = static_cast<uint64_t>(s.Int(0));
  l.cluster = s.Text(1);
  l.is_active = s.Bool(2);
  l.last_event_time = s.TimeAt(3);
  l.event_count = s.Int(4);
  l.created_at = s.TimeAt(5);
  l.updated_at = s.TimeAt(6);
  return l;
}

std::string Placeholders(size_t n) {
  std::string p;
  p.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) p += i == 0 ? "?" : ",?";
  return p;
}

// One multi-row insert of `rows`.
Status InsertEvents(Conn& conn, const std::vector<const K8sEvent*>& rows) {
  static const std::string kRow = "(" + Placeholders(kEventInsertColumns) + ")";
  std::string sql(kEventInsertPrefix);
  sql.reserve(sql.size() + rows.size() * (kRow.size() + 1));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ',';
    sql += kRow;
  }
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  int base = 0;
  for (const K8sEvent* e : rows) {
    Stmt& s = *stmt;
    s.Bind(base + 1, e->cluster);
    s.Bind(base + 2, e->uid);
    s.Bind(base + 3, e->name);
    s.Bind(base + 4, e->namespace_);
    s.Bind(base + 5, e->involved_object_uid);
    s.Bind(base + 6, e->involved_object_name);
    s.Bind(base + 7, e->involved_object_namespace);
    s.Bind(base + 8, e->involved_object_kind);
    s.Bind(base + 9, e->involved_object_api_version);
    s.Bind(base + 10, e->type);
    s.Bind(base + 11, e->reason);
    s.Bind(base + 12, e->message);
    s.Bind(base + 13, e->count);
    s.Bind(base + 14, e->first_timestamp);
    s.Bind(base + 15, e->last_timestamp);
    s.Bind(base + 16, e->event_time);
    s.Bind(base + 17, e->source_component);
    s.Bind(base + 18, e->source_host);
    s.Bind(base + 19, e->created_at);
    base += kEventInsertColumns;
  }
  return stmt->Exec();
}

Result<std::vector<K8sEvent>> ReadEvents(Conn& conn, Stmt& stmt) {
  std::vector<K8sEvent> events;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) return events;
    events.push_back(ReadEvent(stmt));
  }
}

const TableSpec& K8sEventsTable() {
  static const TableSpec spec{"k8s_events",
                              {{"id", "integer PRIMARY KEY"},
                               {"cluster", "text NOT NULL"},
                               {"uid", "text"},
                               {"name", "text"},
                               {"namespace", "text"},
                               {"involved_object_uid", "text"},
                               {"involved_object_name", "text"},
                               {"involved_object_namespace", "text"},
                               {"involved_object_kind", "text"},
                               {"involved_object_api_version", "text"},
                               {"type", "text"},
                               {"reason", "text"},
                               {"message", "text"},
                               {"count", "integer"},
                               {"first_timestamp", "datetime"},
                               {"last_timestamp", "datetime"},
                               {"event_time", "datetime"},
                               {"source_component", "text"},
                               {"source_host", "text"},
                               {"created_at", "datetime"}},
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
  return spec;
}

const TableSpec& EventListenersTable() {
  static const TableSpec spec{"event_listeners",
                              {{"id", "integer PRIMARY KEY"},
                               {"cluster", "text NOT NULL"},
                               {"is_active", "numeric DEFAULT false"},
                               {"last_event_time", "datetime"},
                               {"event_count", "integer"},
                               {"created_at", "datetime"},
                               {"updated_at", "datetime"}},
                              "",
                              {{"idx_event_listeners_cluster", true, "cluster", ""}}};
  return spec;
}

}  // namespace

// ---------------------------------------------------------------- trim gate

bool TrimGate::Due(const std::string& cluster) {
  Clock::SteadyTime now = clock_.SteadyNow();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_trim_.find(cluster);
  if (it != last_trim_.end() && now - it->second < kInterval) return false;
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
    if (auto s = MigrateTable(conn, K8sEventsTable()); !s) return s;
    return MigrateTable(conn, EventListenersTable());
  });
}

// ---------------------------------------------------------------- operations

Status DB::StoreEvents(const std::string& cluster, std::vector<K8sEvent>& events) {
  if (events.empty()) return {};
  const Time now = Now();

  std::vector<const K8sEvent*> new_rows;  // UID-less events first, in order
  std::unordered_map<std::string, const K8sEvent*> by_uid;  // the last event of each UID wins
  std::vector<std::string> uids;
  for (K8sEvent& e : events) {
    e.cluster = cluster;
    e.created_at = now;
    if (e.uid.empty()) {
      new_rows.push_back(&e);
      continue;
    }
    auto [it, added] = by_uid.try_emplace(e.uid, &e);
    if (added) {
      uids.push_back(e.uid);
    } else {
      it->second = &e;
    }
  }

  return RunTx([&](Conn& conn) -> Status {
    std::unordered_map<std::string, int64_t> stored;  // uid -> row id
    for (size_t start = 0; start < uids.size(); start += kUidChunk) {
      size_t n = std::min(kUidChunk, uids.size() - start);
      auto stmt = conn.Prepare(
          fmt::format("SELECT id, uid FROM k8s_events WHERE cluster = ? AND uid IN ({})", Placeholders(n)));
      if (!stmt) return Fail(stmt.error());
      stmt->Bind(1, cluster);
      for (size_t i = 0; i < n; ++i) stmt->Bind(static_cast<int>(i + 2), uids[start + i]);
      for (;;) {
        auto row = stmt->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        stored.emplace(stmt->Text(1), stmt->Int(0));
      }
    }

    {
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

    if (!new_rows.empty()) {
      for (size_t start = 0; start < new_rows.size(); start += kMaxRowsPerInsert) {
        size_t n = std::min(kMaxRowsPerInsert, new_rows.size() - start);
        std::vector<const K8sEvent*> chunk(new_rows.begin() + static_cast<ptrdiff_t>(start),
                                           new_rows.begin() + static_cast<ptrdiff_t>(start + n));
        if (auto s = InsertEvents(conn, chunk); !s) return s;
      }
      if (trim_gate_->Due(cluster)) {
        int64_t count = 0;
        auto counted = FirstRow(
            conn, "SELECT COUNT(*) FROM k8s_events WHERE cluster = ?", [&](const Stmt& s) { count = s.Int(0); },
            cluster);
        if (!counted) return Fail(counted.error());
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

    return conn.Exec(
        "UPDATE event_listeners SET event_count = event_count + ?, last_event_time = ?, updated_at = ? "
        "WHERE cluster = ?",
        static_cast<int64_t>(new_rows.size()), now, now, cluster);
  });
}

Result<std::vector<K8sEvent>> DB::GetEventsForResource(const std::string& cluster, const std::string& namespace_,
                                                       const std::string& name, const std::string& uid) {
  return Run([&](Conn& conn) -> Result<std::vector<K8sEvent>> {
    std::string sql = fmt::format(
        "SELECT {} FROM k8s_events WHERE cluster = ? AND ((involved_object_name = ? AND "
        "involved_object_namespace = ?){}) ORDER BY event_time DESC, last_timestamp DESC LIMIT {}",
        kEventColumns, uid.empty() ? "" : " OR involved_object_uid = ?", kResourceEventsLimit);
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
        kEventColumns, namespace_.empty() ? "" : " AND involved_object_namespace = ?",
        api_version.empty() ? "" : " AND involved_object_api_version = ?", kResourceEventsLimit);
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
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
    auto stmt = conn.Prepare(fmt::format(
        "SELECT {} FROM k8s_events WHERE cluster = ? ORDER BY last_timestamp DESC, event_time DESC LIMIT ?",
        kEventColumns));
    if (!stmt) return Fail(stmt.error());
    stmt->BindAll(cluster, limit);
    return ReadEvents(conn, *stmt);
  });
}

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
    std::optional<EventListener> stored;
    auto found = FirstRow(
        conn, fmt::format("SELECT {} FROM event_listeners WHERE cluster = ? ORDER BY id LIMIT 1", kListenerColumns),
        [&](const Stmt& s) { stored = ReadListener(s); }, cluster);
    if (!found) return Fail(found.error());
    if (!stored) {
      EventListener listener;
      listener.cluster = cluster;
      listener.is_active = true;
      listener.created_at = now;
      listener.updated_at = now;
      auto inserted = conn.Exec(
          "INSERT INTO event_listeners (cluster, is_active, last_event_time, event_count, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          listener.cluster, listener.is_active, listener.last_event_time, listener.event_count, listener.created_at,
          listener.updated_at);
      if (!inserted) return Fail(inserted.error());
      listener.id = static_cast<uint64_t>(conn.LastInsertRowId());
      return listener;
    }
    EventListener listener = *stored;
    listener.is_active = true;
    listener.updated_at = now;
    auto written = conn.Exec(
        "UPDATE event_listeners SET cluster = ?, is_active = ?, last_event_time = ?, event_count = ?, "
        "created_at = ?, updated_at = ? WHERE id = ?",
        listener.cluster, listener.is_active, listener.last_event_time, listener.event_count, listener.created_at,
        listener.updated_at, static_cast<int64_t>(listener.id));
    if (!written) return Fail(written.error());
    return listener;
  });
}

Result<std::optional<EventListener>> DB::GetEventListener(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<std::optional<EventListener>> {
    std::optional<EventListener> listener;
    auto found = FirstRow(
        conn, fmt::format("SELECT {} FROM event_listeners WHERE cluster = ? ORDER BY id LIMIT 1", kListenerColumns),
        [&](const Stmt& s) { listener = ReadListener(s); }, cluster);
    if (!found) return Fail(found.error());
    return listener;
  });
}

Status DB::DeactivateEventListener(const std::string& cluster) {
  const Time now = Now();
  return Run([&](Conn& conn) {
    return conn.Exec("UPDATE event_listeners SET is_active = 0, updated_at = ? WHERE cluster = ?", now, cluster);
  });
}

Result<std::vector<EventListener>> DB::GetActiveEventListeners() {
  return Run([&](Conn& conn) -> Result<std::vector<EventListener>> {
    std::vector<EventListener> listeners;
    auto read = ForEachRow(conn,
                           fmt::format("SELECT {} FROM event_listeners WHERE is_active = 1 ORDER BY id", kListenerColumns),
                           [&](const Stmt& s) { listeners.push_back(ReadListener(s)); });
    if (!read) return Fail(read.error());
    return listeners;
  });
}

// ---------------------------------------------------------------- JSON

void K8sEvent::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("cluster", cluster);
  w.Field("uid", uid);
  w.Field("name", name);
  w.Field("namespace", namespace_);
  w.Field("involvedObjectUID", involved_object_uid);
  w.Field("involvedObjectName", involved_object_name);
  w.Field("involvedObjectNamespace", involved_object_namespace);
  w.Field("involvedObjectKind", involved_object_kind);
  w.Field("involvedObjectAPIVersion", involved_object_api_version);
  w.Field("type", type);
  w.Field("reason", reason);
  w.Field("message", message);
  w.Field("count", static_cast<int64_t>(count));
  w.Field("firstTimestamp", first_timestamp.FormatRFC3339Nano());
  w.Field("lastTimestamp", last_timestamp.FormatRFC3339Nano());
  w.Field("eventTime", event_time.FormatRFC3339Nano());
  w.Field("sourceComponent", source_component);
  w.Field("sourceHost", source_host);
  w.Field("createdAt", created_at.FormatRFC3339Nano());
  w.EndObject();
}

void EventListener::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("cluster", cluster);
  w.Field("isActive", is_active);
  w.Field("lastEventTime", last_event_time.FormatRFC3339Nano());
  w.Field("eventCount", event_count);
  w.Field("createdAt", created_at.FormatRFC3339Nano());
  w.Field("updatedAt", updated_at.FormatRFC3339Nano());
  w.EndObject();
}

}  // namespace halcyra::db
