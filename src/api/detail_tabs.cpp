/*
 * Joins the six texts into one key for two maps, one holding the chosen tab and the other the
 * number of the last write. Both maps change together under the exclusive lock, so they hold the
 * same keys. At a full table the lowest write number picks the entry that leaves both.
 */
#include "api/detail_tabs.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace halcyra::api {

std::string DetailTabManager::Key(const std::string& cluster, const std::string& group, const std::string& version,
                                  const std::string& kind, const std::string& ns, const std::string& name) {
  return fmt::format("{}/{}/{}/{}/{}/{}", cluster, group, version, kind, ns, name);
}

DetailTabState DetailTabManager::GetTabState(const std::string& cluster, const std::string& group,
                                             const std::string& version, const std::string& kind,
                                             const std::string& ns, const std::string& name) const {
  std::string key = Key(cluster, group, version, kind, ns, name);
  std::shared_lock lock(mu_);
  if (auto it = states_.find(key); it != states_.end()) return it->second;
  return DetailTabState{.active_tab = "pretty"};
}

void DetailTabManager::SetTabState(const std::string& cluster, const std::string& group, const std::string& version,
                                   const std::string& kind, const std::string& ns, const std::string& name,
                                   const std::string& active_tab) {
  std::string key = Key(cluster, group, version, kind, ns, name);
  std::unique_lock lock(mu_);
  // Rewriting a known key evicts nothing; only a key that would become entry 501 does.
  if (!states_.contains(key) && states_.size() >= kMaxEntries) {
    auto oldest = seq_.begin();
    for (auto it = seq_.begin(); it != seq_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    if (oldest != seq_.end()) {
      states_.erase(oldest->first);
      seq_.erase(oldest);
    }
  }
  // Numbers are unique, so the scan meets no ties: writes A, B, A leave A at 3 and B at 2, and B
  // goes first.
  ++next_seq_;
  states_[key] = DetailTabState{.active_tab = active_tab};
  seq_[key] = next_seq_;
}

size_t DetailTabManager::size() const {
  std::shared_lock lock(mu_);
  return states_.size();
}

}  // namespace halcyra::api
