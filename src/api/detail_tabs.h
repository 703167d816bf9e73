// DetailTabManager: which tab of an object's detail view the client last
// chose, remembered per object for the life of the process, at most 500
// objects. An object is named by the six texts cluster, group, version,
// kind, namespace and name, used exactly as given (no "_" mapping, no case
// folding). A new object arriving at a full table evicts the one written
// longest ago; reading never protects an entry from eviction.
//
// Thread-safe: reads take the shared lock, writes the exclusive one. Lives
// as long as the HTTP handler object that holds it; nothing is saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/shared_mutex.h"

namespace halcyra::api {

struct DetailTabState {
  std::string active_tab;  // JSON key "activeTab"
};

class DetailTabManager {
 public:
  static constexpr size_t kMaxEntries = 500;

  DetailTabManager() = default;
  DetailTabManager(const DetailTabManager&) = delete;
  DetailTabManager& operator=(const DetailTabManager&) = delete;

  // The remembered state, or "pretty" (not stored) for an object never set.
  DetailTabState GetTabState(const std::string& cluster, const std::string& group, const std::string& version,
                             const std::string& kind, const std::string& ns, const std::string& name) const;
  // Stores `active_tab` (any text, the empty one included) as the object's
  // newest write.
  void SetTabState(const std::string& cluster, const std::string& group, const std::string& version,
                   const std::string& kind, const std::string& ns, const std::string& name,
                   const std::string& active_tab);

  size_t size() const;

 private:
  static std::string Key(const std::string& cluster, const std::string& group, const std::string& version,
                         const std::string& kind, const std::string& ns, const std::string& name);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, DetailTabState> states_;
  std::unordered_map<std::string, uint64_t> seq_;  // key -> sequence number of its last write
  uint64_t next_seq_ = 0;
};

}  // namespace halcyra::api
