// ResourceCache: the current list rows of every watched items topic, keyed
// by namespace and name (GetItemKey). The live-list service fills it from
// list pages and watch events and reads it for resends, vanished-object
// checks, snapshots and counts.
//
// A plain in-memory table with no expiry: rows leave only by Delete or by
// clearing their topic. Rows are stored by reference (they are immutable),
// never copied; a row's key is not stored either but read from the row
// (its namespace and name), so an entry costs little more than its pointer.
//
// Thread-safe: one reader/writer lock, held only for each operation's own
// work; nothing else is called under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  // The key of a row as its pieces: namespace, "/", name (or the name alone).
  struct KeyParts {
    std::string_view ns;  // empty when the key is the name alone
    std::string_view name;
    size_t size() const { return ns.empty() ? name.size() : ns.size() + 1 + name.size(); }
    bool Equals(std::string_view key) const;
    std::string Text() const;
  };
  static KeyParts PartsOf(const SimplifiedItem& item) noexcept;
  static uint64_t HashOf(std::string_view key) noexcept;
  static uint64_t HashOf(const KeyParts& parts) noexcept;
  // Lookups by the key's text as well as by a row (is_transparent). An
  // entry keeps no hash of its own: a rehash reads it from the row again.
  struct Hash {
    using is_transparent = void;
    size_t operator()(const ItemRef& item) const noexcept { return HashOf(PartsOf(*item)); }
    size_t operator()(std::string_view key) const noexcept { return HashOf(key); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const ItemRef& a, const ItemRef& b) const;
    bool operator()(std::string_view key, const ItemRef& item) const { return PartsOf(*item).Equals(key); }
    bool operator()(const ItemRef& item, std::string_view key) const { return PartsOf(*item).Equals(key); }
  };
  using Rows = std::unordered_set<ItemRef, Hash, Equal>;
  void SetLocked(Rows& rows, ItemRef item);  // REQUIRES: mu_ held for writing

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Rows> items_;
};

}  // namespace halcyra::watcher
