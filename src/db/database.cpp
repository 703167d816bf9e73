#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/home.h"
#include "db/schema.h"
#include "logger/logger.h"

namespace halcyra::db {
namespace {

constexpr int kMaxOpenConnections = 10;
constexpr int kMaxIdleConnections = 5;
// The folder and the file hold the user's cluster data: owner only.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Run once through the pool after opening; results are ignored.
constexpr std::string_view kOneTimePragmas[] = {
    "PRAGMA cache_size = -128000",   "PRAGMA temp_store = MEMORY",     "PRAGMA mmap_size = 536870912",
    "PRAGMA page_size = 8192",       "PRAGMA locking_mode = NORMAL",   "PRAGMA read_uncommitted = true",
};

struct PredefinedGroup {
  std::string_view name;
  std::string_view description;
  int64_t order;
};
constexpr PredefinedGroup kPredefinedGroups[] = {
    {"dev", "Development environments", 1},
    {"qa", "Quality Assurance environments", 2},
    {"stg", "Staging environments", 3},
    {"prod", "Production environments", 4},
    {"lab", "Lab/Experimental environments", 5},
};
// Custom groups are placed from here on, after the predefined ones.
constexpr int64_t kFirstCustomOrder = 6;

// Creates `path` and its missing parents; folders made here get kFolderMode
// whatever the umask.
Status MakeFolders(const std::string& path) {
  if (path.empty()) return Fail("mkdir: empty path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), kFolderMode) == 0) {
      ::chmod(prefix.c_str(), kFolderMode);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Failf("mkdir {}: {}", prefix, ErrnoText(err));
  }
  return {};
}

// Creates the database file owner-only before SQLite opens it (SQLite gives
// its -wal and -shm files the mode of the database file). Answers whether the
// file is new (missing or empty).
Result<bool> PrepareFile(const std::string& file) {
  struct stat st {};
  bool fresh = ::stat(file.c_str(), &st) != 0 || st.st_size == 0;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Failf("open {}: {}", file, ErrnoText(errno));
  ::fchmod(fd, kFileMode);
  ::close(fd);
  return fresh;
}

void RestrictSideFiles(const std::string& file) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = file + suffix;
    ::chmod(side.c_str(), kFileMode);  // absent files are fine
  }
}

// An SQLite URI filename for `path`.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?cache=shared&mode=rwc";
}

constexpr std::string_view kGroupColumns = "id, name, description, is_predefined, is_deleted, sort_order";

ClusterGroup ReadGroup(const Stmt& s, int first = 0) {
  ClusterGroup g;
  g.id = static_cast<uint64_t>(s.Int(first));
  g.name = s.Text(first + 1);
  g.description = s.Text(first + 2);
  g.is_predefined = s.Bool(first + 3);
  g.is_deleted = s.Bool(first + 4);
  g.order = s.Int(first + 5);
  return g;
}

constexpr std::string_view kMetricsColumns =
    "id, cluster_name, mimir_tenant, mimir_service, mimir_namespace, updated_at";

ClusterMetricsSettings ReadMetrics(const Stmt& s) {
  ClusterMetricsSettings m;
  m.id = static_cast<uint64_t>(s.Int(0));
  m.cluster_name = s.Text(1);
  m.mimir_tenant = s.Text(2);
  m.mimir_service = s.Text(3);
  m.mimir_namespace = s.Text(4);
  m.updated_at = s.Int(5);
  return m;
}

constexpr std::string_view kSessionColumns = "id, start_url, region, label, expires_at, created_at, updated_at";

SSOSession ReadSession(const Stmt& s) {
  SSOSession x;
  x.id = static_cast<uint64_t>(s.Int(0));
  x.start_url = s.Text(1);
  x.region = s.Text(2);
  x.label = s.Text(3);
  x.expires_at = s.Int(4);
  x.created_at = s.Int(5);
  x.updated_at = s.Int(6);
  return x;
}

// A zero id binds NULL, so that SQLite assigns the row id.
std::optional<int64_t> IdOrNull(uint64_t id) {
  if (id == 0) return std::nullopt;
  return static_cast<int64_t>(id);
}

const TableSpec& ClusterGroupsTable() {
  static const TableSpec spec{
      "cluster_groups",
      {{"id", "integer PRIMARY KEY"},
       {"name", "text NOT NULL"},
       {"description", "text"},
       {"is_predefined", "numeric DEFAULT false"},
       {"is_deleted", "numeric DEFAULT false"},
       {"sort_order", "integer DEFAULT 0"}},
      "",
      {{"idx_name_not_deleted", true, "name", "is_deleted=0"}}};
  return spec;
}

const TableSpec& ClusterAssignmentsTable() {
  static const TableSpec spec{
      "cluster_assignments",
      {{"id", "integer PRIMARY KEY"}, {"cluster_name", "text NOT NULL"}, {"group_id", "integer NOT NULL"}},
      "CONSTRAINT `fk_cluster_assignments_group` FOREIGN KEY (`group_id`) REFERENCES `cluster_groups`(`id`) "
      "ON DELETE CASCADE",
      {{"idx_cluster_assignments_cluster_name", true, "cluster_name", ""},
       {"idx_cluster_assignments_group_id", false, "group_id", ""}}};
  return spec;
}

const TableSpec& ClusterAliasesTable() {
  static const TableSpec spec{
      "cluster_aliases",
      {{"id", "integer PRIMARY KEY"}, {"cluster_name", "text NOT NULL"}, {"alias", "text NOT NULL"}},
      "",
      {{"idx_cluster_aliases_cluster_name", true, "cluster_name", ""}}};
  return spec;
}

const TableSpec& SSOSessionsTable() {
  static const TableSpec spec{"sso_sessions",
                              {{"id", "integer PRIMARY KEY"},
                               {"start_url", "text NOT NULL"},
                               {"region", "text NOT NULL"},
                               {"label", "text"},
                               {"expires_at", "integer"},
                               {"created_at", "integer"},
                               {"updated_at", "integer"}},
                              "",
                              {{"idx_sso_sessions_start_url", true, "start_url", ""}}};
  return spec;
}

const TableSpec& SSOActiveAccountsTable() {
  static const TableSpec spec{"sso_active_accounts",
                              {{"id", "integer PRIMARY KEY"},
                               {"start_url", "text NOT NULL"},
                               {"account_id", "text NOT NULL"},
                               {"account_name", "text"},
                               {"profile_name", "text"},
                               {"role_name", "text"},
                               {"expires_at", "integer"}},
                              "",
                              {}};
  return spec;
}

const TableSpec& ClusterMetricsSettingsTable() {
  static const TableSpec spec{"cluster_metrics_settings",
                              {{"id", "integer PRIMARY KEY"},
                               {"cluster_name", "text NOT NULL"},
                               {"mimir_tenant", "text"},
                               {"mimir_service", "text"},
                               {"mimir_namespace", "text"},
                               {"updated_at", "integer"}},
                              "",
                              {{"idx_cluster_metrics_settings_cluster_name", true, "cluster_name", ""}}};
  return spec;
}

}  // namespace

// ---------------------------------------------------------------- opening

Result<std::shared_ptr<DB>> New() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return Open(*home + "/.halcyra");
}

Result<std::shared_ptr<DB>> Open(const std::string& folder, Options options) {
  if (auto made = MakeFolders(folder); !made) return Fail(made.error());
  std::string file = folder + "/halcyra.db";
  auto fresh = PrepareFile(file);
  if (!fresh) return Fail(fresh.error());
  RestrictSideFiles(file);
  std::shared_ptr<DB> db(new DB(file, options));
  if (auto started = db->Start(*fresh); !started) {
    (void)db->Close();
    return Fail(started.error());
  }
  return db;
}

DB::DB(std::string path, Options options)
    : path_(std::move(path)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      trim_gate_(options.trim_gate != nullptr ? options.trim_gate : &ProcessTrimGate()) {}

DB::~DB() { (void)Close(); }

Status DB::Start(bool fresh_file) {
  // A new file takes its page size from the first connection, before WAL is
  // on (in WAL mode the page size can no longer change).
  auto page_size_pending = std::make_shared<std::atomic<bool>>(fresh_file);
  pool_ = std::make_unique<Pool>(
      FileUri(path_),
      [page_size_pending](Conn& conn) -> Status {
        if (auto s = conn.Exec("PRAGMA busy_timeout = 5000"); !s) return s;
        if (page_size_pending->exchange(false)) (void)conn.Exec("PRAGMA page_size = 8192");
        if (auto s = conn.Exec("PRAGMA journal_mode = WAL"); !s) return s;
        return conn.Exec("PRAGMA synchronous = NORMAL");
      },
      kMaxOpenConnections, kMaxIdleConnections);

  Status opened = Run([](Conn& conn) -> Status {
    for (std::string_view pragma : kOneTimePragmas) (void)conn.Exec(pragma);
    return {};
  });
  if (!opened) return opened;
  RestrictSideFiles(path_);

  if (auto s = MigrateCoreTables(); !s) return s;
  if (auto s = MigrateSearch(); !s) return s;
  if (auto s = MigrateEvents(); !s) return s;
  if (auto s = MigrateSnapshots(); !s) {
    logger::Logf("[DB] snapshot table migration failed, list snapshots disabled: {}", s.error());
  }
  SeedPredefinedGroups();
  RenumberCustomGroups();
  RestrictSideFiles(path_);
  return {};
}

Status DB::MigrateCoreTables() {
  return Run([](Conn& conn) -> Status {
    for (const TableSpec* table : {&ClusterGroupsTable(), &ClusterAssignmentsTable(), &ClusterAliasesTable(),
                                   &SSOSessionsTable(), &SSOActiveAccountsTable(), &ClusterMetricsSettingsTable()}) {
      if (auto s = MigrateTable(conn, *table); !s) return s;
    }
    return {};
  });
}

void DB::SeedPredefinedGroups() {
  (void)Run([](Conn& conn) -> Status {
    for (const PredefinedGroup& seed : kPredefinedGroups) {
      std::optional<ClusterGroup> first;
      auto found = FirstRow(
          conn, fmt::format("SELECT {} FROM cluster_groups WHERE name = ? ORDER BY id LIMIT 1", kGroupColumns),
          [&](const Stmt& s) { first = ReadGroup(s); }, seed.name);
      if (!found) continue;
      if (!first) {
        (void)conn.Exec(
            "INSERT INTO cluster_groups (name, description, is_predefined, is_deleted, sort_order) "
            "VALUES (?, ?, 1, 0, ?)",
            seed.name, seed.description, seed.order);
      } else if (!first->is_deleted && first->is_predefined) {
        (void)conn.Exec("UPDATE cluster_groups SET sort_order = ?, description = ? WHERE id = ?", seed.order,
                        seed.description, static_cast<int64_t>(first->id));
      }
    }
    return {};
  });
}

void DB::RenumberCustomGroups() {
  (void)Run([](Conn& conn) -> Status {
    std::vector<std::pair<int64_t, int64_t>> custom;  // id, sort_order
    auto read = ForEachRow(
        conn, "SELECT id, sort_order FROM cluster_groups WHERE is_deleted = 0 AND is_predefined = 0 ORDER BY id",
        [&](const Stmt& s) { custom.emplace_back(s.Int(0), s.Int(1)); });
    if (!read) return read;
    int64_t next = kFirstCustomOrder;
    for (const auto& [id, order] : custom) {
      if (order >= kFirstCustomOrder) continue;
      (void)conn.Exec("UPDATE cluster_groups SET sort_order = ? WHERE id = ?", next, id);
      ++next;
    }
    return {};
  });
}

// ---------------------------------------------------------------- handle

Status DB::WithConnection(const std::function<Status(Conn&)>& fn) {
  return Run([&](Conn& conn) { return fn(conn); });
}

Status DB::WithTransaction(const std::function<Status(Conn&)>& fn) {
  return RunTx([&](Conn& conn) { return fn(conn); });
}

Status DB::Close() {
  if (!pool_) return {};
  return pool_->Close();
}

// ---------------------------------------------------------------- groups

Result<ClusterGroup> DB::CreateGroup(const std::string& name, const std::string& description) {
  return Run([&](Conn& conn) -> Result<ClusterGroup> {
    std::optional<ClusterGroup> deleted;
    (void)FirstRow(
        conn,
        fmt::format("SELECT {} FROM cluster_groups WHERE name = ? AND is_deleted = 1 ORDER BY id LIMIT 1",
                    kGroupColumns),
        [&](const Stmt& s) { deleted = ReadGroup(s); }, name);

    auto highest = [&](std::string_view sql) {
      int64_t value = 0;  // a failed query counts as 0
      (void)FirstRow(conn, sql, [&](const Stmt& s) { value = s.Int(0); });
      return value;
    };

    if (!deleted) {
      ClusterGroup group;
      group.name = name;
      group.description = description;
      group.order = highest("SELECT COALESCE(MAX(sort_order), 5) FROM cluster_groups WHERE is_deleted = 0") + 1;
      auto inserted = conn.Exec(
          "INSERT INTO cluster_groups (name, description, is_predefined, is_deleted, sort_order) "
          "VALUES (?, ?, 0, 0, ?)",
          group.name, group.description, group.order);
      if (!inserted) return Fail(inserted.error());
      group.id = static_cast<uint64_t>(conn.LastInsertRowId());
      return group;
    }

    ClusterGroup group = *deleted;
    group.is_deleted = false;
    group.description = description;
    group.order = highest("SELECT COALESCE(MAX(sort_order), 0) FROM cluster_groups WHERE is_deleted = 0") + 1;
    auto revived = conn.Exec("UPDATE cluster_groups SET is_deleted = 0, description = ?, sort_order = ? WHERE id = ?",
                             group.description, group.order, static_cast<int64_t>(group.id));
    if (!revived) return Fail(revived.error());
    return group;
  });
}

Result<std::vector<ClusterGroup>> DB::GetGroups() {
  return Run([&](Conn& conn) -> Result<std::vector<ClusterGroup>> {
    std::vector<ClusterGroup> groups;
    auto read = ForEachRow(
        conn,
        fmt::format("SELECT {} FROM cluster_groups WHERE is_deleted = 0 ORDER BY sort_order ASC, id ASC",
                    kGroupColumns),
        [&](const Stmt& s) { groups.push_back(ReadGroup(s)); });
    if (!read) return Fail(read.error());
    return groups;
  });
}

Status DB::UpdateGroup(uint64_t id, const std::string& name, const std::string& description) {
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
    if (!*found) return Fail(NotFoundError());

    if (auto s = conn.Begin(); !s) return s;
    auto body = [&]() -> Status {
      if (predefined) {
        if (auto s = conn.Exec("UPDATE cluster_groups SET is_deleted = 1 WHERE id = ?", row); !s) return s;
      } else {
        if (auto s = conn.Exec("DELETE FROM cluster_assignments WHERE group_id = ?", row); !s) return s;
        if (auto s = conn.Exec("DELETE FROM cluster_groups WHERE id = ?", row); !s) return s;
      }
      std::vector<int64_t> remaining;
      auto read = ForEachRow(
          conn, "SELECT id FROM cluster_groups WHERE is_deleted = 0 ORDER BY sort_order ASC, id ASC",
          [&](const Stmt& s) { remaining.push_back(s.Int(0)); });
      if (!read) return read;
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
    if (auto s = conn.Commit(); !s) {
      (void)conn.Rollback();
      return s;
    }
    return {};
  });
}

Status DB::AssignClusterToGroup(const std::string& cluster, uint64_t group_id) {
  return Run([&](Conn& conn) -> Status {
    int64_t id = 0;
    auto found = FirstRow(
        conn, "SELECT id FROM cluster_assignments WHERE cluster_name = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { id = s.Int(0); }, cluster);
    if (!found) return Fail(found.error());
    if (!*found) {
      return conn.Exec("INSERT INTO cluster_assignments (cluster_name, group_id) VALUES (?, ?)", cluster,
                       static_cast<int64_t>(group_id));
    }
    return conn.Exec("UPDATE cluster_assignments SET cluster_name = ?, group_id = ? WHERE id = ?", cluster,
                     static_cast<int64_t>(group_id), id);
  });
}

Status DB::RemoveClusterFromGroup(const std::string& cluster) {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM cluster_assignments WHERE cluster_name = ?", cluster); });
}

Result<std::optional<ClusterGroup>> DB::GetClusterGroup(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<std::optional<ClusterGroup>> {
    std::optional<ClusterGroup> group;
    // A missing group row reads as NULLs: an empty group.
    auto found = FirstRow(
        conn,
        "SELECT g.id, g.name, g.description, g.is_predefined, g.is_deleted, g.sort_order "
        "FROM cluster_assignments a LEFT JOIN cluster_groups g ON g.id = a.group_id "
        "WHERE a.cluster_name = ? ORDER BY a.id LIMIT 1",
        [&](const Stmt& s) { group = ReadGroup(s); }, cluster);
    if (!found) return Fail(found.error());
    return group;
  });
}

Result<std::map<std::string, std::vector<std::string>>> DB::GetClustersByGroup() {
  return Run([&](Conn& conn) -> Result<std::map<std::string, std::vector<std::string>>> {
    std::map<std::string, std::vector<std::string>> by_group;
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
  return Run([&](Conn& conn) -> Status {
    int64_t id = 0;
    auto found = FirstRow(
        conn, "SELECT id FROM cluster_aliases WHERE cluster_name = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { id = s.Int(0); }, cluster);
    if (!found) return Fail(found.error());
    if (!*found) return conn.Exec("INSERT INTO cluster_aliases (cluster_name, alias) VALUES (?, ?)", cluster, alias);
    return conn.Exec("UPDATE cluster_aliases SET cluster_name = ?, alias = ? WHERE id = ?", cluster, alias, id);
  });
}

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

// ---------------------------------------------------------------- metrics settings

Result<ClusterMetricsSettings> DB::GetClusterMetricsSettings(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<ClusterMetricsSettings> {
    ClusterMetricsSettings settings;
    auto found = FirstRow(
        conn,
        fmt::format("SELECT {} FROM cluster_metrics_settings WHERE cluster_name = ? ORDER BY id LIMIT 1",
                    kMetricsColumns),
        [&](const Stmt& s) { settings = ReadMetrics(s); }, cluster);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(NotFoundError());
    return settings;
  });
}

namespace {

// Looks the cluster's settings up, lets `change` set its fields, and inserts
// or writes back the whole row.
template <typename Change>
Status UpsertMetrics(Conn& conn, const std::string& cluster, int64_t now_seconds, Change change) {
  std::optional<ClusterMetricsSettings> stored;
  auto found = FirstRow(
      conn,
      fmt::format("SELECT {} FROM cluster_metrics_settings WHERE cluster_name = ? ORDER BY id LIMIT 1",
                  kMetricsColumns),
      [&](const Stmt& s) { stored = ReadMetrics(s); }, cluster);
  if (!found) return Fail(found.error());
  ClusterMetricsSettings row = stored.value_or(ClusterMetricsSettings{});
  row.cluster_name = cluster;
  row.updated_at = now_seconds;
  change(row);
  if (!stored) {
    return conn.Exec(
        "INSERT INTO cluster_metrics_settings (cluster_name, mimir_tenant, mimir_service, mimir_namespace, updated_at) "
        "VALUES (?, ?, ?, ?, ?)",
        row.cluster_name, row.mimir_tenant, row.mimir_service, row.mimir_namespace, row.updated_at);
  }
  return conn.Exec(
      "UPDATE cluster_metrics_settings SET cluster_name = ?, mimir_tenant = ?, mimir_service = ?, "
      "mimir_namespace = ?, updated_at = ? WHERE id = ?",
      row.cluster_name, row.mimir_tenant, row.mimir_service, row.mimir_namespace, row.updated_at,
      static_cast<int64_t>(row.id));
}

}  // namespace

Status DB::SetClusterMimirTenant(const std::string& cluster, const std::string& tenant) {
  int64_t now = Now().Unix();
  return Run([&](Conn& conn) {
    return UpsertMetrics(conn, cluster, now, [&](ClusterMetricsSettings& row) { row.mimir_tenant = tenant; });
  });
}

Status DB::SetClusterMimirService(const std::string& cluster, const std::string& namespace_,
                                  const std::string& service) {
  int64_t now = Now().Unix();
  return Run([&](Conn& conn) {
    return UpsertMetrics(conn, cluster, now, [&](ClusterMetricsSettings& row) {
      row.mimir_namespace = namespace_;
      row.mimir_service = service;
    });
  });
}

// ---------------------------------------------------------------- SSO

Result<std::vector<SSOSession>> DB::GetSSOSessions() {
  return Run([&](Conn& conn) -> Result<std::vector<SSOSession>> {
    std::vector<SSOSession> sessions;
    auto read = ForEachRow(conn,
                           fmt::format("SELECT {} FROM sso_sessions ORDER BY created_at DESC, id ASC", kSessionColumns),
                           [&](const Stmt& s) { sessions.push_back(ReadSession(s)); });
    if (!read) return Fail(read.error());
    return sessions;
  });
}

Result<SSOSession> DB::GetSSOSession(const std::string& start_url) {
  return Run([&](Conn& conn) -> Result<SSOSession> {
    SSOSession session;
    auto found = FirstRow(
        conn, fmt::format("SELECT {} FROM sso_sessions WHERE start_url = ? ORDER BY id LIMIT 1", kSessionColumns),
        [&](const Stmt& s) { session = ReadSession(s); }, start_url);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(NotFoundError());
    return session;
  });
}

Status DB::SaveSSOSession(SSOSession& session) {
  return Run([&](Conn& conn) -> Status {
    std::optional<SSOSession> stored;
    auto found = FirstRow(
        conn, fmt::format("SELECT {} FROM sso_sessions WHERE start_url = ? ORDER BY id LIMIT 1", kSessionColumns),
        [&](const Stmt& s) { stored = ReadSession(s); }, session.start_url);
    if (!found || !*found) {
      auto inserted = conn.Exec(
          "INSERT INTO sso_sessions (id, start_url, region, label, expires_at, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          IdOrNull(session.id), session.start_url, session.region, session.label, session.expires_at,
          session.created_at, session.updated_at);
      if (!inserted) return inserted;
      session.id = static_cast<uint64_t>(conn.LastInsertRowId());
      return {};
    }
    session.id = stored->id;
    session.created_at = stored->created_at;
    if (session.label.empty()) session.label = stored->label;
    return conn.Exec(
        "UPDATE sso_sessions SET start_url = ?, region = ?, label = ?, expires_at = ?, created_at = ?, "
        "updated_at = ? WHERE id = ?",
        session.start_url, session.region, session.label, session.expires_at, session.created_at, session.updated_at,
        static_cast<int64_t>(session.id));
  });
}

Status DB::UpdateSSOSessionLabel(const std::string& start_url, const std::string& label) {
  return Run([&](Conn& conn) { return conn.Exec("UPDATE sso_sessions SET label = ? WHERE start_url = ?", label, start_url); });
}

Status DB::UpdateSSOSessionExpiry(const std::string& start_url, int64_t expires_at) {
  int64_t now_ms = Now().UnixMillis();
  return Run([&](Conn& conn) {
    return conn.Exec("UPDATE sso_sessions SET expires_at = ?, updated_at = ? WHERE start_url = ?", expires_at, now_ms,
                     start_url);
  });
}

Status DB::DeleteSSOSession(const std::string& start_url) {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM sso_sessions WHERE start_url = ?", start_url); });
}

Result<SSOActiveAccount> DB::GetSSOActiveAccount() {
  return Run([&](Conn& conn) -> Result<SSOActiveAccount> {
    SSOActiveAccount account;
    auto found = FirstRow(
        conn,
        "SELECT id, start_url, account_id, account_name, profile_name, role_name, expires_at "
        "FROM sso_active_accounts ORDER BY id LIMIT 1",
        [&](const Stmt& s) {
          account.id = static_cast<uint64_t>(s.Int(0));
          account.start_url = s.Text(1);
          account.account_id = s.Text(2);
          account.account_name = s.Text(3);
          account.profile_name = s.Text(4);
          account.role_name = s.Text(5);
          account.expires_at = s.Int(6);
        });
    if (!found) return Fail(found.error());
    if (!*found) return Fail(NotFoundError());
    return account;
  });
}

Status DB::SetSSOActiveAccount(SSOActiveAccount* account) {
  // Delete and insert commit together: a failed insert keeps the previous
  // account, and no reader sees the table empty in between.
  return RunTx([&](Conn& conn) -> Status {
    if (auto s = conn.Exec("DELETE FROM sso_active_accounts"); !s) return s;
    if (account == nullptr) return {};
    auto inserted = conn.Exec(
        "INSERT INTO sso_active_accounts (id, start_url, account_id, account_name, profile_name, role_name, "
        "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        IdOrNull(account->id), account->start_url, account->account_id, account->account_name,
        account->profile_name, account->role_name, account->expires_at);
    if (!inserted) return inserted;
    account->id = static_cast<uint64_t>(conn.LastInsertRowId());
    return {};
  });
}

Status DB::ClearSSOActiveAccount() {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM sso_active_accounts"); });
}

// ---------------------------------------------------------------- JSON

void ClusterGroup::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("name", name);
  w.Field("description", description);
  w.Field("isPredefined", is_predefined);
  w.Field("isDeleted", is_deleted);
  w.Field("order", order);
  w.EndObject();
}

void ClusterAssignment::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("clusterName", cluster_name);
  w.Key("groupId");
  w.Uint(group_id);
  w.Key("group");
  group.ToJson(w);
  w.EndObject();
}

void ClusterAlias::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("clusterName", cluster_name);
  w.Field("alias", alias);
  w.EndObject();
}

void SSOSession::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("startUrl", start_url);
  w.Field("region", region);
  w.Field("label", label);
  w.Field("expiresAt", expires_at);
  w.Field("createdAt", created_at);
  w.Field("updatedAt", updated_at);
  w.EndObject();
}

void SSOActiveAccount::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("startUrl", start_url);
  w.Field("accountId", account_id);
  w.Field("accountName", account_name);
  w.Field("profileName", profile_name);
  w.Field("roleName", role_name);
  w.Field("expiresAt", expires_at);
  w.EndObject();
}

void ClusterMetricsSettings::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("clusterName", cluster_name);
  w.Field("mimirTenant", mimir_tenant);
  w.Field("mimirService", mimir_service);
  w.Field("mimirNamespace", mimir_namespace);
  w.Field("updatedAt", updated_at);
  w.EndObject();
}

}  // namespace halcyra::db
