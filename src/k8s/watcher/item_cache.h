// ResourceCache: the current list rows of every watched items topic, keyed
// by namespace and name (GetItemKey). The live-list service fills it from
// list pages and watch events and reads it for resends, vanished-object
// checks, snapshots and counts.
//
// A plain in-memory table with no expiry: rows leave only by Delete or by
// clearing their topic. Rows are stored by reference (they are immutable),
// never copied.
//
// Thread-safe: one reader/writer lock, held only for each operation's own
// work; nothing else is called under it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/shared_mutex.h"
#include "k8s/watcher/simplified_item.h"

namespace halcyra::watcher {

// namespace + "/" + name when the row's "namespace" is a non-empty string,
// else the name alone; a missing or non-string "name" counts as "".
std::string GetItemKey(const SimplifiedItem& item);

class ResourceCache {
 public:
  ResourceCache() = default;
  ResourceCache(const ResourceCache&) = delete;
  ResourceCache& operator=(const ResourceCache&) = delete;

  // Stores the row under its key, replacing one with the same key; makes the
  // topic's table when it is missing. REQUIRES: item not null.
  void Set(const std::string& topic, ItemRef item);
  // Set with the key already at hand. REQUIRES: key == GetItemKey(*item).
  void SetWithKey(const std::string& topic, const std::string& key, ItemRef item);
  // Removes the row with the item's key (only the key matters). An absent
  // topic is not created.
  void Delete(const std::string& topic, const SimplifiedItem& item);
  void DeleteKey(const std::string& topic, const std::string& key);
  // 0 for an absent topic.
  size_t Count(const std::string& topic) const;
  // The topic's rows in no defined order; empty for an absent topic.
  std::vector<ItemRef> GetAll(const std::string& topic) const;
  // The topic's rows with their keys, in no defined order.
  std::vector<std::pair<std::string, ItemRef>> GetAllWithKeys(const std::string& topic) const;
  // Forgets the topic and its rows.
  void Clear(const std::string& topic);
  // Every topic present, also those whose rows were all deleted.
  std::vector<std::string> Topics() const;

 private:
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, ItemRef>> items_;
};

}  // namespace halcyra::watcher
