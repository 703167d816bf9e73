// NavigationService: a browser-like history per client tab (tab id -> the
// visited places, oldest first, and the current position), at most
// `max_entries` a tab, with back and forward moves. Adding after going back
// drops the entries ahead of the current one. Histories live in memory only
// and end with the process; the number of tabs is not bounded.
//
// Thread-safe: adds, moves and clears take the exclusive lock, reads the
// shared one; every entry handed out is a copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "api/resource_models.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/shared_mutex.h"
#include "common/time.h"

namespace halcyra::api {

// One visited place. The backend never interprets it: it is stored and
// handed back as it came.
struct NavigationEntry {
  std::string id;
  Time timestamp;  // written back with its own offset, fraction only as far as non-zero
  std::string type;
  std::string path;
  std::optional<Resource> resource;  // left out when absent
  boost::json::value item;           // left out when null; numbers held as doubles

  // Keys "id", "timestamp", "type", "path", then "resource" and "item" when present.
  void ToJson(JsonWriter& w) const;
  // Decodes a request value; a wrong type or a timestamp that is not RFC
  // 3339 text fails with the decoder's words, `where` naming the record.
  static Result<NavigationEntry> FromJson(const boost::json::value& v, const std::string& where);
};

struct TabHistory {
  std::string cluster_id;  // of the tab's first entry
  std::vector<NavigationEntry> entries;  // oldest first
  int index = -1;  // the current entry; -1 only while empty
};

class NavigationService {
 public:
  static constexpr size_t kDefaultMaxEntries = 100;

  explicit NavigationService(size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries) {}
  NavigationService(const NavigationService&) = delete;
  NavigationService& operator=(const NavigationService&) = delete;

  // Appends `entry` after the current one (dropping any ahead of it) and
  // makes it current; keeps the newest `max_entries`. A tab's cluster id is
  // the one given with its first entry.
  void AddEntry(const std::string& tab_id, const std::string& cluster_id, NavigationEntry entry);
  // A copy of the tab's history, or none.
  std::optional<TabHistory> GetHistory(const std::string& tab_id) const;
  // Moves one step and returns a copy of the entry moved to; none (and no
  // change) when nothing lies that way or the tab has no history.
  std::optional<NavigationEntry> NavigateBack(const std::string& tab_id);
  std::optional<NavigationEntry> NavigateForward(const std::string& tab_id);
  // Forgets the tab's history; a tab without one is no error.
  void ClearHistory(const std::string& tab_id);

 private:
  mutable SharedMutex mu_;
  std::unordered_map<std::string, TabHistory> histories_;
  const size_t max_entries_;
};

}  // namespace halcyra::api
