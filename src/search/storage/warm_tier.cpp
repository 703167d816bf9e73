/*
 * Keeps fixed-size records in a memory-mapped file and finds them through an in-memory map from
 * document to offset. Store appends at writePos_, growing the file or starting over when space
 * runs out, then notes the offset and sets the document's Bloom bits. Get tests those bits first,
 * then the map, then decodes the bytes. The methods ending in Locked expect the caller to hold
 * mu_, for writing wherever they change state.
 */
#include "search/storage/warm_tier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace halcyra::search {

namespace {

constexpr uint32_t kGolden = 0x9E3779B9u;

// Each step can be undone, so distinct inputs give distinct outputs; 0 stays 0.
uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// Writing byte by byte fixes the order on any host and allows unaligned addresses, which 37-byte
// records bring about.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t Get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

Error SysError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errno)));
}

}  // namespace

Result<std::unique_ptr<WarmTier>> WarmTier::Open(const std::string& folder, size_t cap) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  ::chmod(folder.c_str(), 0755);
  std::string path = (std::filesystem::path(folder) / "warm_tier.dat").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path));
  auto fail = [&](std::string_view op) {
    // The error is built before the close, which could overwrite errno.
    Error e = SysError(op, path);
    ::close(fd);
    return Fail(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat");
  // The default of 64 MiB becomes 70 MiB, and a cap of 0 becomes one step of 10 MiB.
  cap = std::max(kGrowStep, (cap + kGrowStep - 1) / kGrowStep * kGrowStep);
  auto size = static_cast<size_t>(st.st_size);
  // The file must be as long as the mapping, since touching mapped pages past its end raises
  // SIGBUS. Bytes from an earlier run may remain but have no entry in docOffsets_, so Get cannot
  // reach them.
  if (size < kGrowStep) {
    if (::ftruncate(fd, static_cast<off_t>(kGrowStep)) != 0) return fail("truncate");
    size = kGrowStep;
  } else if (size > cap) {
    if (::ftruncate(fd, static_cast<off_t>(cap)) != 0) return fail("truncate");
    size = cap;
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail("mmap");
  std::unique_ptr<WarmTier> t(new WarmTier());
  // From here the tier owns the descriptor and the mapping, and its destructor releases both.
  t->fd_ = fd;
  t->data_ = static_cast<unsigned char*>(map);
  t->size_ = size;
  t->cap_ = cap;
  t->docOffsets_.reserve(10000);
  t->bloom_ = std::make_unique<std::array<uint64_t, 16384>>();
  t->bloom_->fill(0);
  return t;
}

WarmTier::~WarmTier() { (void)Close(); }

void WarmTier::SetBloomLocked(uint32_t doc) {
  for (uint32_t i = 0; i < 4; ++i) {
    // Of the hash, the low 6 bits choose the bit and the next 14 the word, so the four probes
    // spread over 16384 * 64 = 1,048,576 bits.
    uint32_t h = fmix32(doc ^ (i * kGolden));
    (*bloom_)[(h >> 6) & 16383] |= uint64_t{1} << (h & 63);
  }
}

// False proves that the document was not stored since the last clear; true may be a chance
// overlap, so Get still consults docOffsets_.
bool WarmTier::TestBloomLocked(uint32_t doc) const {
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t h = fmix32(doc ^ (i * kGolden));
    if (!((*bloom_)[(h >> 6) & 16383] & (uint64_t{1} << (h & 63)))) return false;
  }
  return true;
}

// The file's bytes and the mapping stay; old records are merely out of reach until overwritten.
void WarmTier::ClearLocked() {
  docOffsets_ = {};
  docOffsets_.reserve(10000);
  bloom_->fill(0);
  writePos_ = 0;
}

Status WarmTier::GrowLocked() {
  size_t newSize = size_ + kGrowStep;
  // Records survive the unmapping because the mapping is shared with the file. If a later step
  // fails, data_ stays null: from then on Get finds nothing and Store returns an error.
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) return Fail(Error("extend warm tier: " + ErrnoText(errno)));
  void* map = ::mmap(nullptr, newSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return Fail(Error("map warm tier: " + ErrnoText(errno)));
  data_ = static_cast<unsigned char*>(map);
  size_ = newSize;
  return {};
}

Status WarmTier::Store(const CompactResource& r) {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  if (!data_) return Fail(Error("warm tier has no mapping"));
  // Tested before growth, so a full tier restarts instead of growing. A cap of 70 MiB (73,400,320
  // bytes) takes 1,983,792 records and leaves 16 bytes unused.
  if (writePos_ + kRecordSize > cap_) ClearLocked();  // bounded: start over
  // One step is enough for a 37-byte record. The first 10 MiB hold 283,398 records, so the next
  // one triggers growth.
  if (size_ < writePos_ + kRecordSize) {
    if (auto s = GrowLocked(); !s) return s;
  }
  // Taken after the growth, which may have moved the mapping.
  unsigned char* p = data_ + writePos_;
  Put32(p, r.ID);
  Put32(p + 4, r.Cluster);
  Put32(p + 8, r.Kind);
  Put32(p + 12, r.Namespace);
  Put32(p + 16, r.Name);
  Put32(p + 20, r.Group);
  Put32(p + 24, r.Version);
  // Seven 4-byte numbers fill bytes 0 to 27, this byte is 28, and the time takes 29 to 36. Get
  // reads the same offsets, so both must change together.
  p[28] = static_cast<unsigned char>(r.Category);
  Put64(p + 29, static_cast<uint64_t>(r.UpdatedAt));
  // A document stored again points to its new record; the old one stays as dead bytes until
  // writing starts over.
  docOffsets_[r.ID] = writePos_;
  SetBloomLocked(r.ID);
  writePos_ += kRecordSize;
  return {};
}

std::pair<CompactResource, bool> WarmTier::Get(uint32_t doc) const {
  std::shared_lock lock(mu_);
  if (closed_ || !data_ || !TestBloomLocked(doc)) return {{}, false};
  auto it = docOffsets_.find(doc);
  if (it == docOffsets_.end() || it->second + kRecordSize > size_) return {{}, false};
  const unsigned char* p = data_ + it->second;
  CompactResource r;
  r.ID = Get32(p);
  r.Cluster = Get32(p + 4);
  r.Kind = Get32(p + 8);
  r.Namespace = Get32(p + 12);
  r.Name = Get32(p + 16);
  r.Group = Get32(p + 20);
  r.Version = Get32(p + 24);
  r.Category = static_cast<CategoryType>(p[28]);
  r.UpdatedAt = static_cast<int64_t>(Get64(p + 29));
  return {r, true};
}

void WarmTier::Remove(uint32_t doc) {
  std::unique_lock lock(mu_);
  // The Bloom bits stay set because other documents may share them, and the record's space is not
  // reused before the next restart.
  docOffsets_.erase(doc);
}

size_t WarmTier::Count() const {
  std::shared_lock lock(mu_);
  return docOffsets_.size();
}

void WarmTier::Clear() {
  std::unique_lock lock(mu_);
  ClearLocked();
}

Status WarmTier::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  int fd = fd_;
  // Reset before the close, so the descriptor is given up even when close reports an error.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error("close warm tier: " + ErrnoText(errno)));
  return {};
}

size_t WarmTier::WritePos() const {
  std::shared_lock lock(mu_);
  return writePos_;
}

size_t WarmTier::MappedSize() const {
  std::shared_lock lock(mu_);
  // Keeps the last mapped size after Close, when nothing is mapped any more.
  return size_;
}

}  // namespace halcyra::search
