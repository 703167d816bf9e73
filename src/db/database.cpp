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

// Creates `path` and its missing parents; folders made here are created with
// kFolderMode (less what the umask takes away). Folders that exist are left
// as they are.
Status MakeFolders(const std::string& path) {
  if (path.empty()) return Fail("mkdir: empty path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), kFolderMode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Failf("mkdir {}: {}", prefix, ErrnoText(err));
  }
  return {};
}

// Creates the database file with kFileMode when nothing is at `file` yet
// (SQLite gives its -wal and -shm files the mode of the database file).
// Whatever is there already (a file, or a link that SQLite follows) is left
// as it is; a link to nothing fails rather than have SQLite create its target
// with a mode of its own. Answers whether the file is new (missing or empty).
Result<bool> PrepareFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) return Failf("open {}: {}", file, ErrnoText(errno));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Failf("open {}: {}", file, ErrnoText(errno));
  return st.st_size == 0;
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

  if (auto s = MigrateCoreTables(); !s) return s;
  if (auto s = MigrateSearch(); !s) return s;
  if (auto s = MigrateEvents(); !s) return s;
  if (auto s = MigrateSnapshots(); !s) {
    logger::Logf("[DB] snapshot table migration failed, list snapshots disabled: {}", s.error());
  }
  SeedPredefinedGroups();
  RenumberCustomGroups();
  return {};
}

Status DB::MigrateCoreTables() {
  return Run([](Conn& conn) -> Status {
    for (const TableSpec* table :
         {&ClusterGroupsTable().spec(), &ClusterAssignmentsTable().spec(), &ClusterAliasesTable().spec(),
          &SSOSessionsTable().spec(), &SSOActiveAccountsTable().spec(), &ClusterMetricsSettingsTable().spec()}) {
      if (auto s = MigrateTable(conn, *table); !s) return s;
    }
    return {};
  });
}

void DB::SeedPredefinedGroups() {
  (void)Run([](Conn& conn) -> Status {
    const auto& groups = ClusterGroupsTable();
    for (const PredefinedGroup& seed : kPredefinedGroups) {
      std::optional<ClusterGroup> first;
      auto found = FirstRow(
          conn, groups.Select("WHERE name = ? ORDER BY id LIMIT 1"), [&](const Stmt& s) { first = groups.Read(s); },
          seed.name);
      if (!found) continue;
      if (!first) {
        (void)groups.Insert(conn, ClusterGroup{.name = std::string(seed.name),
                                               .description = std::string(seed.description),
                                               .is_predefined = true,
                                               .order = seed.order});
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

}  // namespace halcyra::db
