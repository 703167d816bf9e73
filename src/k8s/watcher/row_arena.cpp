#include "k8s/watcher/row_arena.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <limits>
#include <new>

#include <boost/json/storage_ptr.hpp>

namespace halcyra::watcher::rows {

namespace {
// Big enough for the row of any ordinary object: a larger one takes more
// blocks for its build.
constexpr std::size_t kScratchBytes = 16 * 1024;
constexpr std::size_t kScratchExtra = 16 * 1024;

unsigned char* AlignUp(unsigned char* p, std::size_t align) {
  return reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(align - 1));
}

}  // namespace

RowArena::Block* RowArena::NewBlock(std::size_t size) {
  void* p = std::malloc(sizeof(Block) + size);
  if (!p) throw std::bad_alloc();
  return new (p) Block{nullptr, size};
}

RowArena::RowArena(std::size_t first_block, std::size_t min_extra) : min_extra_(min_extra) {
  if (first_block == 0) return;
  first_ = NewBlock(first_block);
  cursor_ = reinterpret_cast<unsigned char*>(first_ + 1);
  end_ = cursor_ + first_block;
}

RowArena::~RowArena() {
  Reset();
  std::free(first_);
}

void RowArena::Reset() {
  while (extra_) {
    Block* next = extra_->next;
    std::free(extra_);
    extra_ = next;
  }
  extra_blocks_ = 0;
  cursor_ = first_ ? reinterpret_cast<unsigned char*>(first_ + 1) : nullptr;
  end_ = first_ ? cursor_ + first_->size : nullptr;
  used_ = 0;
}

void* RowArena::do_allocate(std::size_t n, std::size_t align) {
  auto fits = [&] {
    if (!cursor_ || static_cast<std::size_t>(end_ - cursor_) < n) return false;
    return align == 1 || AlignUp(cursor_, align) + n <= end_;
  };
  if (!fits()) {
    // Block headers keep the data maximally aligned.
    const std::size_t size = std::max(n + align, min_extra_);
    Block* block = NewBlock(size);
    block->next = extra_;
    extra_ = block;
    ++extra_blocks_;
    cursor_ = reinterpret_cast<unsigned char*>(block + 1);
    end_ = cursor_ + size;
  }
  used_ += n;
  if (align == 1) {
    end_ -= n;
    return end_;
  }
  unsigned char* p = AlignUp(cursor_, align);
  used_ += static_cast<std::size_t>(p - cursor_);
  cursor_ = p + n;
  return p;
}

RowBlock::RowBlock(std::size_t bytes, RowBlock** self) {
  *self = this;
  // A row beyond the offsets' range (never seen) lives on the heap.
  if (bytes == 0 || bytes > std::numeric_limits<std::uint32_t>::max()) return;
  data_ = static_cast<unsigned char*>(std::malloc(bytes));
  if (!data_) throw std::bad_alloc();
  high_ = static_cast<std::uint32_t>(bytes);
}

RowBlock::~RowBlock() { std::free(data_); }

bool RowBlock::Owns(const void* p) const {
  // Every address of the block's allocation is the block's; what came from
  // the heap never lies inside it.
  return data_ && p >= data_ && p < data_ + malloc_usable_size(data_);
}

void* RowBlock::do_allocate(std::size_t n, std::size_t align) {
  // Sealed, the block has no free space left (low_ == high_).
  if (n > 0 && high_ - low_ >= n) {
    if (align == 1) {
      high_ -= static_cast<std::uint32_t>(n);
      return data_ + high_;
    }
    if (unsigned char* p = AlignUp(data_ + low_, align); p + n <= data_ + high_) {
      low_ = static_cast<std::uint32_t>(p + n - data_);
      return p;
    }
  }
  return ::operator new(n, std::align_val_t(align));
}

void RowBlock::do_deallocate(void* p, std::size_t n, std::size_t align) {
  // The block goes with the row; only what came from the heap is given back
  // one by one.
  if (Owns(p)) return;
  ::operator delete(p, n, std::align_val_t(align));
}

RowArena& Scratch() {
  thread_local RowArena scratch(kScratchBytes, kScratchExtra);
  scratch.Reset();
  return scratch;
}

boost::json::object Compact(const boost::json::object& built, RowArena& scratch) {
  // A copy needs less than the build (its tables are sized to fit, and the
  // build's grown tables are left behind): one trial copy in the scratch
  // arena measures it. Started, like the row's block, at a maximally
  // aligned address, the trial pads every value as the final copy will;
  // each move of the trial to a new block may have saved up to one
  // alignment's padding, which the slack gives back.
  scratch.allocate(0, alignof(std::max_align_t));
  const std::size_t before = scratch.used();
  const std::size_t blocks_before = scratch.extra_blocks();
  { const boost::json::object trial(built, boost::json::storage_ptr(&scratch)); }
  const std::size_t bytes =
      scratch.used() - before + alignof(std::max_align_t) * (scratch.extra_blocks() - blocks_before);
  RowBlock* block = nullptr;
  boost::json::storage_ptr sp = boost::json::make_shared_resource<RowBlock>(bytes, &block);
  boost::json::object row(built, std::move(sp));
  block->Seal();
  return row;
}

}  // namespace halcyra::watcher::rows
