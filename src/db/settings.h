// Records of the per-user settings tables: per-cluster metrics settings
// (`cluster_metrics_settings`), AWS SSO sessions (`sso_sessions`) and the one
// active SSO account (`sso_active_accounts`). Their operations are DB's
// (settings.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "common/json_writer.h"
#include "db/record_table.h"

namespace halcyra::db {

// An AWS SSO session; the integer times are supplied by the caller (Unix
// milliseconds for created_at and updated_at).
struct SSOSession {
  uint64_t id = 0;
  std::string start_url;
  std::string region;
  std::string label;
  int64_t expires_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const SSOSession&, const SSOSession&) = default;
};

// The one active SSO account.
struct SSOActiveAccount {
  uint64_t id = 0;
  std::string start_url;
  std::string account_id;
  std::string account_name;
  std::string profile_name;
  std::string role_name;
  int64_t expires_at = 0;

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const SSOActiveAccount&, const SSOActiveAccount&) = default;
};

struct ClusterMetricsSettings {
  uint64_t id = 0;
  std::string cluster_name;
  std::string mimir_tenant;
  std::string mimir_service;
  std::string mimir_namespace;
  int64_t updated_at = 0;  // Unix seconds of the last write

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const ClusterMetricsSettings&, const ClusterMetricsSettings&) = default;
};

const RecordTable<SSOSession>& SSOSessionsTable();
const RecordTable<SSOActiveAccount>& SSOActiveAccountsTable();
const RecordTable<ClusterMetricsSettings>& ClusterMetricsSettingsTable();

}  // namespace halcyra::db
