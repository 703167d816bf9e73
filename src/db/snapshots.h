// The record of `list_snapshots`: the list rows last sent for one items topic,
// kept so that a new subscriber can be shown them at once after a restart.
#pragma once

#include <cstdint>
#include <string>

#include "db/record_table.h"

namespace halcyra::db {

// No JSON form: only the live-list service reads it.
struct ListSnapshot {
  std::string topic;
  std::string cluster;
  std::string items;  // opaque bytes (the service stores a JSON array)
  int64_t updated_at = 0;  // Unix seconds of the last save

  friend bool operator==(const ListSnapshot&, const ListSnapshot&) = default;
};

const RecordTable<ListSnapshot>& ListSnapshotsTable();

}  // namespace halcyra::db
