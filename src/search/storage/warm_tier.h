// WarmTier: the spill store of one index shard. Evicted documents' compact
// records go into "warm_tier.dat" in the shard's folder: headerless 37-byte
// little-endian records written back to back from offset 0, in a file of at
// least 10 MiB that grows in 10 MiB steps and is memory-mapped whole. Each
// run writes from offset 0 again; the numbers in a record refer to the
// shard's in-memory pools, so only the run that wrote a record can read it.
//
// The file is bounded: once a record would pass the cap (64 MiB by default)
// writing restarts at offset 0 with empty tables, as Clear does, and an older
// file above the cap is cut back to it when the tier opens.
//
// Thread safety: one reader/writer lock per tier; Store, Remove, Clear and
// Close take it for writing, Get and Count for reading. Lock order: the
// shard's lock before the tier's (the shard stores while it holds its own).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "search/storage/compact_types.h"

namespace halcyra::search {

class WarmTier {
 public:
  static constexpr size_t kRecordSize = 37;
  static constexpr size_t kGrowStep = 10 * 1024 * 1024;
  static constexpr size_t kDefaultCap = 64 * 1024 * 1024;

  // Creates the folder (0755) and opens or creates "warm_tier.dat" (0644)
  // without truncating it below the cap; a file under 10 MiB is extended to
  // 10 MiB. `cap` is rounded up to a whole number of growth steps.
  static Result<std::unique_ptr<WarmTier>> Open(const std::string& folder, size_t cap = kDefaultCap);
  ~WarmTier();
  WarmTier(const WarmTier&) = delete;
  WarmTier& operator=(const WarmTier&) = delete;

  // Appends the record (growing the file first when needed). A closed tier
  // does nothing; a failed growth loses the record and returns the error.
  Status Store(const CompactResource& r);
  // The latest record of the document since the last clear.
  std::pair<CompactResource, bool> Get(uint32_t doc) const;
  void Remove(uint32_t doc);
  size_t Count() const;
  void Clear();
  Status Close();

  size_t WritePos() const;
  size_t MappedSize() const;

 private:
  WarmTier() = default;
  Status GrowLocked();
  void ClearLocked();
  void SetBloomLocked(uint32_t doc);
  bool TestBloomLocked(uint32_t doc) const;

  mutable SharedMutex mu_;
  int fd_ = -1;
  unsigned char* data_ = nullptr;  // null when no usable mapping is left
  size_t size_ = 0;
  size_t cap_ = kDefaultCap;
  boost::unordered_flat_map<uint32_t, uint32_t> docOffsets_;
  uint32_t writePos_ = 0;
  std::unique_ptr<std::array<uint64_t, 16384>> bloom_;
  bool closed_ = false;
};

}  // namespace halcyra::search
