// DB: the one local SQLite store of the process (~/.halcyra/halcyra.db).
//
// It keeps cluster groups, assignments and aliases, per-cluster metrics
// settings, AWS SSO records, recorded Kubernetes events with their listener
// rows, persisted search documents, indexing status, search history and list
// snapshots. Every start brings the twelve tables up to date, repairs the
// search table's natural key, purges old snapshots and seeds the predefined
// groups.
//
// Thread-safety: every operation may be called from any thread at any time.
// Each statement, or each transaction for its whole length, runs on a pooled
// connection of its own (at most 10 open, 5 idle). Lifetime: open from New
// until Close; after Close every operation fails with "sql: database is
// closed" (tasks may outlive the store), and Close waits for the statements
// in flight. Lookups that find no row report "record not found" where an
// operation says so. Times are stored as text in UTC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "db/connection.h"
#include "db/events.h"
#include "db/groups.h"
#include "db/search_models.h"
#include "db/settings.h"
#include "db/snapshots.h"

namespace halcyra::db {

struct Options {
  // Source of the store's time stamps; default SystemClock().
  Clock* clock = nullptr;
  // Gate of the event trim; default the process-wide ProcessTrimGate().
  TrimGate* trim_gate = nullptr;
};

class DB;

// Opens ~/.halcyra/halcyra.db (HOME, else the password database), creating
// the folder (mode 0700) and the file (mode 0600) when missing. A folder or
// file that exists keeps its mode; a file that is a symbolic link is opened
// through it (one that points nowhere fails "open PATH: no such file or
// directory").
Result<std::shared_ptr<DB>> New();
// Opens `folder`/halcyra.db the same way. REQUIRES: the objects named in
// `options` outlive the store.
Result<std::shared_ptr<DB>> Open(const std::string& folder, Options options = {});

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // ----- connection handle

  // Runs `fn` with a pooled connection of its own and returns its result.
  // REQUIRES: `fn` keeps no statement past its return, and calls no other
  // operation of this store while it holds a statement or a transaction open
  // (that operation could wait for fn's own table locks and never return).
  Status WithConnection(const std::function<Status(Conn&)>& fn);
  // Runs `fn` inside one transaction (BEGIN IMMEDIATE): committed when `fn`
  // succeeds, rolled back when it fails (its error is returned) or throws.
  // Same REQUIRES.
  Status WithTransaction(const std::function<Status(Conn&)>& fn);
  // Closes the pool after the statements in flight have ended. Idempotent.
  // REQUIRES: not called from inside WithConnection / WithTransaction.
  Status Close();
  // The database file.
  const std::string& path() const { return path_; }

  // ----- schema steps (run by Open)

  // Repairs the natural-key index of searchable_resources, drops duplicate
  // rows of a natural key (the oldest stays), and brings the three search
  // tables up to date.
  Status MigrateSearch();
  // Brings list_snapshots up to date, then deletes snapshots older than 30
  // days.
  Status MigrateSnapshots();
  // Brings k8s_events and event_listeners up to date.
  Status MigrateEvents();

  // ----- cluster groups, assignments, aliases (groups.cpp)

  // Creates a custom group after the highest order, or revives the deleted
  // group of that name. An active group of that name makes it fail.
  Result<ClusterGroup> CreateGroup(const std::string& name, const std::string& description);
  // The groups not deleted, by order.
  Result<std::vector<ClusterGroup>> GetGroups();
  // Sets the non-empty ones of name and description; a missing row is no error.
  Status UpdateGroup(uint64_t id, const std::string& name, const std::string& description);
  // In one transaction; pairs naming a missing or deleted group change nothing.
  Status UpdateGroupOrder(const std::vector<GroupOrder>& orders);
  // Marks a predefined group deleted or removes a custom one with its
  // assignments, then renumbers the remaining groups 1, 2, 3... "record not
  // found" when no row has the id.
  Status DeleteGroup(uint64_t id);
  Status AssignClusterToGroup(const std::string& cluster, uint64_t group_id);
  Status RemoveClusterFromGroup(const std::string& cluster);
  // The group of the cluster's assignment (also a deleted one; an empty group
  // when its row is missing), or none when the cluster is not assigned.
  Result<std::optional<ClusterGroup>> GetClusterGroup(const std::string& cluster);
  // Group name -> cluster names, in the order the assignments were read.
  Result<std::map<std::string, std::vector<std::string>>> GetClustersByGroup();
  // Cluster name -> group id.
  Result<std::map<std::string, uint64_t>> GetAllClusterAssignments();
  Status SetClusterAlias(const std::string& cluster, const std::string& alias);
  // The alias, or "" when the cluster has none.
  Result<std::string> GetClusterAlias(const std::string& cluster);
  Result<std::map<std::string, std::string>> GetAllClusterAliases();
  Status DeleteClusterAlias(const std::string& cluster);

  // ----- metrics settings (settings.cpp)

  // "record not found" when the cluster was never configured.
  Result<ClusterMetricsSettings> GetClusterMetricsSettings(const std::string& cluster);
  Status SetClusterMimirTenant(const std::string& cluster, const std::string& tenant);
  // Note the order: namespace before service.
  Status SetClusterMimirService(const std::string& cluster, const std::string& namespace_,
                                const std::string& service);

  // ----- SSO records (settings.cpp)

  // Every session, newest created_at first.
  Result<std::vector<SSOSession>> GetSSOSessions();
  // "record not found" when there is none for the start URL.
  Result<SSOSession> GetSSOSession(const std::string& start_url);
  // Inserts the session, or overwrites the stored one of its start URL
  // keeping its id, created_at and (when `session.label` is empty) label;
  // `session` receives the id, created_at and label it was stored with.
  Status SaveSSOSession(SSOSession& session);
  Status UpdateSSOSessionLabel(const std::string& start_url, const std::string& label);
  // Sets expires_at and stamps updated_at (Unix milliseconds).
  Status UpdateSSOSessionExpiry(const std::string& start_url, int64_t expires_at);
  Status DeleteSSOSession(const std::string& start_url);
  // "record not found" when no account is active.
  Result<SSOActiveAccount> GetSSOActiveAccount();
  // Replaces the active account in one transaction (a failed insert keeps the
  // previous one); nullptr clears it. `account` receives its new id.
  Status SetSSOActiveAccount(SSOActiveAccount* account);
  Status ClearSSOActiveAccount();

  // ----- events (events.cpp)

  // Stores one batch of the cluster's events in one transaction: events with
  // a stored UID update that row, the others are inserted; the table is
  // trimmed to the 10000 newest rows of the cluster when the trim gate allows;
  // the listener row counts the inserted rows. Sets `cluster` and `created_at`
  // of every given event.
  Status StoreEvents(const std::string& cluster, std::vector<K8sEvent>& events);
  // Up to 20 events about the object (by name and namespace, or by UID when
  // given), newest event time first. Note the order: namespace before name.
  Result<std::vector<K8sEvent>> GetEventsForResource(const std::string& cluster, const std::string& namespace_,
                                                     const std::string& name, const std::string& uid);
  // Up to 20 events by name and kind, and by namespace and API version when
  // those are not empty.
  Result<std::vector<K8sEvent>> GetEventsForResourceByKind(const std::string& cluster,
                                                           const std::string& namespace_,
                                                           const std::string& name, const std::string& kind,
                                                           const std::string& api_version);
  // The cluster's newest events by last timestamp; a limit <= 0 means 1000.
  Result<std::vector<K8sEvent>> GetClusterEvents(const std::string& cluster, int limit);
  // Deletes the cluster's events whose event time is before `before`.
  Status CleanupOldEvents(const std::string& cluster, const Time& before);
  Result<int64_t> GetEventCount(const std::string& cluster);
  // Creates the cluster's listener row (active, count 0) or marks it active.
  Result<EventListener> CreateOrUpdateEventListener(const std::string& cluster);
  // The cluster's row, or none.
  Result<std::optional<EventListener>> GetEventListener(const std::string& cluster);
  Status DeactivateEventListener(const std::string& cluster);
  Result<std::vector<EventListener>> GetActiveEventListeners();

  // ----- search (search_models.cpp)

  // A page of the rows of the given clusters (all when empty) whose name,
  // kind, namespace, description or keywords contain the query (ASCII
  // case-insensitive, LIKE wildcards active), by kind and name; and the total
  // number of matches.
  Result<std::pair<std::vector<SearchableResource>, int64_t>> SearchResources(
      const std::string& query, const std::vector<std::string>& clusters, int limit, int offset);
  // Inserts the row or writes its non-empty fields onto the stored row of
  // its resource_id. Sets `row.indexed_at`.
  Status UpsertSearchableResource(SearchableResource& row);
  // Upserts every row by natural key in one transaction, setting indexed_at
  // of each. A row whose resource_id is held by a row of another natural key
  // replaces that row (the newest write of an id wins).
  Status BatchUpsertSearchableResources(std::vector<SearchableResource>& rows);
  Status DeleteSearchableResourcesByCluster(const std::string& cluster);
  Status DeleteSearchableResource(const std::string& resource_id);
  // The cluster's status, or none.
  Result<std::optional<IndexingStatus>> GetIndexingStatus(const std::string& cluster);
  // Inserts the status or writes its non-zero fields onto the stored one.
  // Sets `status.updated_at`.
  Status UpdateIndexingStatus(IndexingStatus& status);
  // Replaces the entry of the same object with this one, stamped now.
  Status SaveSearchHistory(SearchHistory& entry);
  Result<std::vector<SearchHistory>> GetRecentSearches(int limit);
  Status CleanupOldSearchHistory(int days);

  // ----- list snapshots (snapshots.cpp)

  Status SaveListSnapshot(const std::string& topic, const std::string& cluster, std::string_view items);
  // The items of the topic; "record not found" when it was never saved.
  Result<std::string> GetListSnapshot(const std::string& topic);

 private:
  friend Result<std::shared_ptr<DB>> Open(const std::string& folder, Options options);
  DB(std::string path, Options options);

  // Runs f(conn) on a pooled connection; "sql: database is closed" once
  // closed. f returns Status or Result<T>.
  template <typename F>
  auto Run(F&& f) -> std::invoke_result_t<F, Conn&> {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(lease.error());
    return f(**lease);
  }
  // Runs f(conn) inside a transaction on a pooled connection.
  template <typename F>
  auto RunTx(F&& f) -> std::invoke_result_t<F, Conn&> {
    return Run([&](Conn& conn) -> std::invoke_result_t<F, Conn&> {
      if (auto begun = conn.Begin(); !begun) return std::unexpected(begun.error());
      auto result = f(conn);
      if (!result) {
        (void)conn.Rollback();
        return result;
      }
      if (auto committed = conn.Commit(); !committed) {
        (void)conn.Rollback();
        return std::unexpected(committed.error());
      }
      return result;
    });
  }
  Time Now() const { return clock_->Now(); }

  Status Start(bool fresh_file);
  Status MigrateCoreTables();
  void SeedPredefinedGroups();
  void RenumberCustomGroups();

  const std::string path_;
  Clock* clock_;
  TrimGate* trim_gate_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace halcyra::db
