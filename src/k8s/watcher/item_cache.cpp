/*
 * Keeps each topic's rows in a hash set whose elements are the rows themselves, with hash and
 * equality computed from the key inside each row. Writers take the lock exclusively and readers
 * share it. Lookups by key text and by row meet in the same bucket because both hash the same
 * bytes. Readers get copies of the references, so they can walk a result after the lock is
 * released.
 */
#include "k8s/watcher/item_cache.h"

#include <mutex>
#include <shared_mutex>

namespace halcyra::watcher {

namespace {

// The view points into the item's own string and is valid only as long as the item lives
// unchanged. A missing or non-string entry gives an empty view.
std::string_view TextOf(const SimplifiedItem& item, std::string_view key) noexcept {
  auto it = item.find(key);
  if (it == item.end() || !it->value().is_string()) return {};
  const auto& text = it->value().get_string();
  return {text.data(), text.size()};
}

// FNV-1a, fed piece by piece, so that a row's key hashes as its text does.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
uint64_t Feed(uint64_t h, std::string_view bytes) noexcept {
  // Taking bytes as unsigned keeps those from 0x80 up from sign-extending into the high bits of h.
  // The product wraps modulo 2^64, as the hash intends.
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}

}  // namespace

// Must build the same text as KeyParts::Text, or keys made here would miss rows in the cache.
std::string GetItemKey(const SimplifiedItem& item) {
  std::string_view name = TextOf(item, "name");
  std::string_view ns = TextOf(item, "namespace");
  if (ns.empty()) return std::string(name);
  std::string key;
  key.reserve(ns.size() + 1 + name.size());
  key.append(ns).push_back('/');
  key.append(name);
  return key;
}

ResourceCache::KeyParts ResourceCache::PartsOf(const SimplifiedItem& item) noexcept {
  return {TextOf(item, "namespace"), TextOf(item, "name")};
}

// The size check comes first and keeps the index below in range. With "default" and "web" the size
// is 11, so key[7] must be "/" and the text from 8 on must be "web".
bool ResourceCache::KeyParts::Equals(std::string_view key) const {
  if (key.size() != size()) return false;
  if (ns.empty()) return key == name;
  return key.starts_with(ns) && key[ns.size()] == '/' && key.substr(ns.size() + 1) == name;
}

std::string ResourceCache::KeyParts::Text() const {
  if (ns.empty()) return std::string(name);
  std::string key;
  key.reserve(size());
  key.append(ns).push_back('/');
  key.append(name);
  return key;
}

uint64_t ResourceCache::HashOf(std::string_view key) noexcept { return Feed(kFnvBasis, key); }

// Has to equal the hash of Text() for the same parts, or a lookup by text would search the wrong
// bucket. Feeding the pieces in turn gives that without building the string.
uint64_t ResourceCache::HashOf(const KeyParts& parts) noexcept {
  if (parts.ns.empty()) return Feed(kFnvBasis, parts.name);
  return Feed(Feed(Feed(kFnvBasis, parts.ns), "/"), parts.name);
}

bool ResourceCache::Equal::operator()(const ItemRef& a, const ItemRef& b) const {
  // Keys compare as text: "a" + "/" + "b/c" is the key of "a/b" + "/" + "c"
  // too.
  KeyParts pa = PartsOf(*a), pb = PartsOf(*b);
  // Equal namespace lengths allow a comparison by pieces without allocating. Otherwise the split
  // may differ while the text agrees: no namespace with name "a/b" equals namespace "a" with name
  // "b", both 3 long.
  if (pa.size() != pb.size()) return false;
  if (pa.ns.size() == pb.ns.size()) return pa.ns == pb.ns && pa.name == pb.name;
  return pa.Equals(pb.Text());
}

void ResourceCache::SetLocked(Rows& rows, ItemRef item) {
  // The new row replaces the old one: a set's insert would keep the old.
  if (auto it = rows.find(item); it != rows.end()) rows.erase(it);
  // The set reads the key from the row, so the row's name and namespace must not change while it
  // is stored.
  rows.insert(std::move(item));
}

void ResourceCache::Set(const std::string& topic, ItemRef item) {
  std::unique_lock lock(mu_);
  SetLocked(items_[topic], std::move(item));
}

void ResourceCache::SetWithKey(const std::string& topic, const std::string& key, ItemRef item) {
  std::unique_lock lock(mu_);
  SetLocked(items_[topic], std::move(item));
}

void ResourceCache::Delete(const std::string& topic, const SimplifiedItem& item) {
  KeyParts parts = PartsOf(item);
  std::unique_lock lock(mu_);
  auto t = items_.find(topic);
  if (t == items_.end()) return;
  // The temporary text lives until find returns, which is enough because the iterator does not
  // refer to it. The topic's table stays even when its last row goes.
  if (auto it = t->second.find(std::string_view(parts.Text())); it != t->second.end()) t->second.erase(it);
}

void ResourceCache::DeleteKey(const std::string& topic, const std::string& key) {
  std::unique_lock lock(mu_);
  auto t = items_.find(topic);
  if (t == items_.end()) return;
  if (auto it = t->second.find(std::string_view(key)); it != t->second.end()) t->second.erase(it);
}

size_t ResourceCache::Count(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(topic);
  return it == items_.end() ? 0 : it->second.size();
}

// A snapshot: later writes to the topic do not show in the returned vector.
std::vector<ItemRef> ResourceCache::GetAll(const std::string& topic) const {
  std::shared_lock lock(mu_);
  std::vector<ItemRef> out;
  auto it = items_.find(topic);
  if (it == items_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  return out;
}

std::vector<std::pair<std::string, ItemRef>> ResourceCache::GetAllWithKeys(const std::string& topic) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, ItemRef>> out;
  auto it = items_.find(topic);
  if (it == items_.end()) return out;
  out.reserve(it->second.size());
  // Keys are not stored, so each one is built anew from its row.
  for (const auto& item : it->second) out.emplace_back(PartsOf(*item).Text(), item);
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
