// DocArray: an array indexed by a dense number (a document or term number)
// in chunks of 1024 elements that never move: growing adds chunks, so there
// is no doubling's slack and no copy. Thread-compatible.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace halcyra::search {

template <class T>
class DocArray {
 public:
  T& operator[](size_t n) { return chunks_[n >> kShift][n & kMask]; }
  const T& operator[](size_t n) const { return chunks_[n >> kShift][n & kMask]; }
  size_t size() const { return size_; }
  // Elements are held in runs of kRun from each multiple of kRun: Run(n)
  // points at the start of the run that holds element n.
  static constexpr size_t kRun = size_t{1} << 10;
  const T* Run(size_t n) const { return chunks_[n >> kShift].get(); }
  size_t capacity() const { return chunks_.size() << kShift; }
  // Grows to n elements (never shrinks); new ones are value-initialised.
  void grow(size_t n) {
    while (capacity() < n) chunks_.push_back(std::make_unique<T[]>(kRun));
    size_ = std::max(size_, n);
  }

 private:
  static constexpr size_t kShift = 10;
  static constexpr size_t kMask = kRun - 1;
  static_assert(kRun == size_t{1} << kShift);
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

}  // namespace halcyra::search
