// Records of the search tables: persisted search documents
// (`searchable_resources`), per-cluster indexing progress
// (`indexing_statuses`) and objects opened from a search (`search_histories`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_writer.h"
#include "common/time.h"
#include "db/record_table.h"

namespace halcyra::db {

// One indexed Kubernetes object of one cluster. Its natural key is
// (cluster, kind, name, namespace, resource_group); resource_id is unique too.
struct SearchableResource {
  uint64_t id = 0;
  std::string resource_id;
  std::string cluster;
  std::string kind;
  std::string api_version;
  std::string name;
  std::string namespace_;
  std::string labels;
  std::string annotations;
  std::string description;
  std::string keywords;
  std::string category;
  std::string resource_group;
  std::string resource_version;
  Time created_at;
  Time updated_at;
  Time indexed_at;  // when a batch last wrote the row
  std::string search_text;  // in memory only: never stored or serialized

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const SearchableResource&, const SearchableResource&) = default;
};

struct IndexingStatus {
  uint64_t id = 0;
  std::string cluster;
  bool is_running = false;
  double progress = 0;
  int64_t total_resources = 0;
  int64_t indexed_resources = 0;
  std::string current_resource;
  std::optional<Time> started_at;    // NULL when not set
  std::optional<Time> completed_at;  // NULL when not set
  std::string last_error;
  Time updated_at;

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const IndexingStatus&, const IndexingStatus&) = default;
};

struct SearchHistory {
  uint64_t id = 0;
  std::string name;
  std::string kind;
  std::string namespace_;
  std::string cluster;
  std::string api_version;
  std::string category;
  Time created_at;

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const SearchHistory&, const SearchHistory&) = default;
};

// For reading the tables directly (DB::WithConnection): select a table's
// SelectList() and read each row with its Read.
const RecordTable<SearchableResource>& SearchableResourcesTable();
const RecordTable<IndexingStatus>& IndexingStatusesTable();
const RecordTable<SearchHistory>& SearchHistoriesTable();

}  // namespace halcyra::db
