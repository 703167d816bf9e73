/*
 * Keeps three small settings tables behind static descriptions that pair each record field with a
 * column, an SQL type and a JSON name; selecting, inserting, updating and JSON output go through
 * those descriptions. The public operations pass a lambda to Run, or to RunTx where two statements
 * must commit together, and do their work on the connection it receives. The find helpers return
 * an optional inside a Result, which keeps a failed query apart from an absent row until a getter
 * turns absence into NotFoundError. Saving looks the row up first and then inserts or updates it
 * within the same callback.
 */
#include "db/settings.h"

#include <optional>

#include "db/database.h"

namespace halcyra::db {

const RecordTable<SSOSession>& SSOSessionsTable() {
  using T = RecordTable<SSOSession>;
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference. Initialization of a local static is thread-safe.
  static const T table{"sso_sessions",
                       {T::Key<&SSOSession::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&SSOSession::start_url>("start_url", "text NOT NULL", "startUrl"),
                        T::Col<&SSOSession::region>("region", "text NOT NULL", "region"),
                        T::Col<&SSOSession::label>("label", "text", "label"),
                        T::Col<&SSOSession::expires_at>("expires_at", "integer", "expiresAt"),
                        T::Col<&SSOSession::created_at>("created_at", "integer", "createdAt"),
                        T::Col<&SSOSession::updated_at>("updated_at", "integer", "updatedAt")},
                       "",
                       {{"idx_sso_sessions_start_url", true, "start_url", ""}}};
  return table;
}

const RecordTable<SSOActiveAccount>& SSOActiveAccountsTable() {
  using T = RecordTable<SSOActiveAccount>;
  // The schema itself does not limit the table to one row. SetSSOActiveAccount does that by
  // emptying the table before it inserts.
  static const T table{"sso_active_accounts",
                       {T::Key<&SSOActiveAccount::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&SSOActiveAccount::start_url>("start_url", "text NOT NULL", "startUrl"),
                        T::Col<&SSOActiveAccount::account_id>("account_id", "text NOT NULL", "accountId"),
                        T::Col<&SSOActiveAccount::account_name>("account_name", "text", "accountName"),
                        T::Col<&SSOActiveAccount::profile_name>("profile_name", "text", "profileName"),
                        T::Col<&SSOActiveAccount::role_name>("role_name", "text", "roleName"),
                        T::Col<&SSOActiveAccount::expires_at>("expires_at", "integer", "expiresAt")}};
  return table;
}

const RecordTable<ClusterMetricsSettings>& ClusterMetricsSettingsTable() {
  using T = RecordTable<ClusterMetricsSettings>;
  // Rows are looked up by cluster_name but keyed by id, so an update must start from the stored
  // row to carry the right id. updated_at is in seconds here, while sso_sessions holds
  // milliseconds.
  static const T table{
      "cluster_metrics_settings",
      {T::Key<&ClusterMetricsSettings::id>("id", "integer PRIMARY KEY", "id"),
       T::Col<&ClusterMetricsSettings::cluster_name>("cluster_name", "text NOT NULL", "clusterName"),
       T::Col<&ClusterMetricsSettings::mimir_tenant>("mimir_tenant", "text", "mimirTenant"),
       T::Col<&ClusterMetricsSettings::mimir_service>("mimir_service", "text", "mimirService"),
       T::Col<&ClusterMetricsSettings::mimir_namespace>("mimir_namespace", "text", "mimirNamespace"),
       T::Col<&ClusterMetricsSettings::updated_at>("updated_at", "integer", "updatedAt")},
      "",
      {{"idx_cluster_metrics_settings_cluster_name", true, "cluster_name", ""}}};
  return table;
}

// The JSON keys are the third argument of each column above: start_url is written as "startUrl".
void SSOSession::ToJson(JsonWriter& w) const { SSOSessionsTable().WriteJson(w, *this); }
void SSOActiveAccount::ToJson(JsonWriter& w) const { SSOActiveAccountsTable().WriteJson(w, *this); }
void ClusterMetricsSettings::ToJson(JsonWriter& w) const { ClusterMetricsSettingsTable().WriteJson(w, *this); }

// ---------------------------------------------------------------- metrics settings

namespace {

// The cluster's settings row, if any.
Result<std::optional<ClusterMetricsSettings>> FindMetrics(Conn& conn, const std::string& cluster) {
  const auto& table = ClusterMetricsSettingsTable();
  std::optional<ClusterMetricsSettings> stored;
  // `stored` stays empty unless the row callback runs. Ordering by id makes the choice definite
  // should several rows match: the lowest id wins.
  auto found = FirstRow(
      conn, table.Select("WHERE cluster_name = ? ORDER BY id LIMIT 1"),
      [&](const Stmt& s) { stored = table.Read(s); }, cluster);
  if (!found) return Fail(found.error());
  return stored;
}

// Looks the cluster's settings up, lets `change` set its fields, and inserts
// or writes back the whole row.
template <typename Change>
Status UpsertMetrics(Conn& conn, const std::string& cluster, int64_t now_seconds, Change change) {
  auto stored = FindMetrics(conn, cluster);
  if (!stored) return Fail(stored.error());
  // Starting from the stored row keeps the fields that `change` does not touch: setting the tenant
  // leaves service and namespace as they were. Without a stored row the other fields start out
  // empty.
  ClusterMetricsSettings row = stored->value_or(ClusterMetricsSettings{});
  row.cluster_name = cluster;
  row.updated_at = now_seconds;
  change(row);
  const auto& table = ClusterMetricsSettingsTable();
  // value_or copied the row, so `*stored` still tells whether one existed and thus whether to
  // insert or update.
  if (!*stored) return table.InsertRow(conn, row);
  return table.Update(conn, row);
}

// The session row of the start URL, if any.
Result<std::optional<SSOSession>> FindSession(Conn& conn, const std::string& start_url) {
  const auto& table = SSOSessionsTable();
  std::optional<SSOSession> stored;
  auto found = FirstRow(
      conn, table.Select("WHERE start_url = ? ORDER BY id LIMIT 1"), [&](const Stmt& s) { stored = table.Read(s); },
      start_url);
  if (!found) return Fail(found.error());
  return stored;
}

}  // namespace

Result<ClusterMetricsSettings> DB::GetClusterMetricsSettings(const std::string& cluster) {
  // There are two levels to check: the outer one is false when the query failed, the inner one
  // when the cluster has no row.
  return Run([&](Conn& conn) -> Result<ClusterMetricsSettings> {
    auto stored = FindMetrics(conn, cluster);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(NotFoundError());
    return **stored;
  });
}

Status DB::SetClusterMimirTenant(const std::string& cluster, const std::string& tenant) {
  // The clock is read before Run, so the stamp marks the request and not the moment the callback
  // gets its connection.
  int64_t now = Now().Unix();
  return Run([&](Conn& conn) {
    return UpsertMetrics(conn, cluster, now, [&](ClusterMetricsSettings& row) { row.mimir_tenant = tenant; });
  });
}

Status DB::SetClusterMimirService(const std::string& cluster, const std::string& namespace_,
                                  const std::string& service) {
  int64_t now = Now().Unix();
  return Run([&](Conn& conn) {
    // Namespace and service go into one write, so no reader sees a new service paired with the
    // previous namespace.
    return UpsertMetrics(conn, cluster, now, [&](ClusterMetricsSettings& row) {
      row.mimir_namespace = namespace_;
      row.mimir_service = service;
    });
  });
}

// ---------------------------------------------------------------- SSO

Result<std::vector<SSOSession>> DB::GetSSOSessions() {
  return Run([&](Conn& conn) -> Result<std::vector<SSOSession>> {
    const auto& table = SSOSessionsTable();
    std::vector<SSOSession> sessions;
    // Newest first, with the id as tie-breaker to keep the order stable between calls: ids 1, 2, 3
    // created at 200, 100, 200 come back as 1, 3, 2.
    auto read = ForEachRow(conn, table.Select("ORDER BY created_at DESC, id ASC"),
                           [&](const Stmt& s) { sessions.push_back(table.Read(s)); });
    if (!read) return Fail(read.error());
    return sessions;
  });
}

Result<SSOSession> DB::GetSSOSession(const std::string& start_url) {
  return Run([&](Conn& conn) -> Result<SSOSession> {
    auto stored = FindSession(conn, start_url);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(NotFoundError());
    return **stored;
  });
}

// The start URL decides whether this inserts or updates. The caller's record is changed too:
// afterwards it carries the stored id and, after an update, the original creation time and
// possibly the stored label.
Status DB::SaveSSOSession(SSOSession& session) {
  return Run([&](Conn& conn) -> Status {
    const auto& table = SSOSessionsTable();
    auto stored = FindSession(conn, session.start_url);
    if (!stored || !*stored) {
      auto inserted = table.InsertKeyed(conn, session);
      if (!inserted) return Fail(inserted.error());
      session.id = static_cast<uint64_t>(*inserted);
      return {};
    }
    // Identity and creation time come from the stored row whatever the caller passed, while
    // region, expires_at and updated_at are taken from the caller.
    const SSOSession& old = **stored;
    session.id = old.id;
    session.created_at = old.created_at;
    // An empty label means "not given" here, so signing in again does not lose the user's label.
    // To clear a label, use UpdateSSOSessionLabel, which writes an empty string as it is.
    if (session.label.empty()) session.label = old.label;
    return table.Update(conn, session);
  });
}

Status DB::UpdateSSOSessionLabel(const std::string& start_url, const std::string& label) {
  // Only the label changes; updated_at stays, unlike in UpdateSSOSessionExpiry. An unknown start
  // URL matches no row, and that is not turned into NotFoundError.
  return Run(
      [&](Conn& conn) { return conn.Exec("UPDATE sso_sessions SET label = ? WHERE start_url = ?", label, start_url); });
}

Status DB::UpdateSSOSessionExpiry(const std::string& start_url, int64_t expires_at) {
  // updated_at of this table is in milliseconds, hence UnixMillis and not Unix as in the metrics
  // settings. expires_at is stored exactly as passed.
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
    const auto& table = SSOActiveAccountsTable();
    SSOActiveAccount account;
    auto found = FirstRow(conn, table.Select("ORDER BY id LIMIT 1"), [&](const Stmt& s) { account = table.Read(s); });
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
    // A null account ends the transaction after the delete, which leaves the table empty just as
    // ClearSSOActiveAccount does.
    if (account == nullptr) return {};
    auto inserted = SSOActiveAccountsTable().InsertKeyed(conn, *account);
    if (!inserted) return Fail(inserted.error());
    // The new key is handed back through the caller's record, as SaveSSOSession does for sessions.
    account->id = static_cast<uint64_t>(*inserted);
    return {};
  });
}

Status DB::ClearSSOActiveAccount() {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM sso_active_accounts"); });
}

}  // namespace halcyra::db
