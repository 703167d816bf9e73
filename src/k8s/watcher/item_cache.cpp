#include "k8s/watcher/item_cache.h"

#include <mutex>
#include <shared_mutex>

namespace halcyra::watcher {

std::string GetItemKey(const SimplifiedItem& item) {
  std::string name;
  if (auto it = item.find("name"); it != item.end() && it->value().is_string()) name = it->value().get_string();
  if (auto it = item.find("namespace"); it != item.end() && it->value().is_string() &&
                                        !it->value().get_string().empty()) {
    const auto& ns = it->value().get_string();
    std::string key;
    key.reserve(ns.size() + 1 + name.size());
    key.append(ns.data(), ns.size()).push_back('/');
    key += name;
    return key;
  }
  return name;
}

void ResourceCache::Set(const std::string& topic, ItemRef item) {
  std::string key = GetItemKey(*item);
  std::unique_lock lock(mu_);
  items_[topic].insert_or_assign(std::move(key), std::move(item));
}

void ResourceCache::SetWithKey(const std::string& topic, const std::string& key, ItemRef item) {
  std::unique_lock lock(mu_);
  items_[topic].insert_or_assign(key, std::move(item));
}

void ResourceCache::Delete(const std::string& topic, const SimplifiedItem& item) { DeleteKey(topic, GetItemKey(item)); }

void ResourceCache::DeleteKey(const std::string& topic, const std::string& key) {
  std::unique_lock lock(mu_);
  if (auto it = items_.find(topic); it != items_.end()) it->second.erase(key);
}

size_t ResourceCache::Count(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(topic);
  return it == items_.end() ? 0 : it->second.size();
}

std::vector<ItemRef> ResourceCache::GetAll(const std::string& topic) const {
  std::shared_lock lock(mu_);
  std::vector<ItemRef> out;
  auto it = items_.find(topic);
  if (it == items_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [key, item] : it->second) out.push_back(item);
  return out;
}

std::vector<std::pair<std::string, ItemRef>> ResourceCache::GetAllWithKeys(const std::string& topic) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, ItemRef>> out;
  auto it = items_.find(topic);
  if (it == items_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& entry : it->second) out.emplace_back(entry.first, entry.second);
  return out;
}

void ResourceCache::Clear(const std::string& topic) {
  std::unique_lock lock(mu_);
  items_.erase(topic);
}

std::vector<std::string> ResourceCache::Topics() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [topic, entries] : items_) out.push_back(topic);
  return out;
}

}  // namespace halcyra::watcher
