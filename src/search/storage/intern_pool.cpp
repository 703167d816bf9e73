#include "search/storage/intern_pool.h"

namespace halcyra::search {

size_t StringTable::HeapBytes() const {
  size_t bytes = lookup_.bucket_count() * (sizeof(std::string_view) + sizeof(uint32_t) + 1) +
                 strings_.size() * sizeof(std::string);
  for (const auto& s : strings_)
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  return bytes;
}

uint32_t StringInternPool::Intern(std::string_view s) {
  if (s.empty()) return 0;
  {
    std::shared_lock lock(mu_);
    uint32_t n;
    if (table_.Find(s, n)) return n;
  }
  std::unique_lock lock(mu_);
  return table_.Intern(s);
}

std::pair<uint32_t, bool> StringInternPool::Lookup(std::string_view s) const {
  if (s.empty()) return {0, true};
  std::shared_lock lock(mu_);
  uint32_t n;
  if (table_.Find(s, n)) return {n, true};
  return {0, false};
}

std::string StringInternPool::Get(uint32_t n) const {
  std::shared_lock lock(mu_);
  return std::string(table_.View(n));
}

size_t StringInternPool::Size() const {
  std::shared_lock lock(mu_);
  return table_.Size();
}

}  // namespace halcyra::search
