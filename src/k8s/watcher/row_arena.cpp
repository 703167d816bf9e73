#include "k8s/watcher/row_arena.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <boost/json/storage_ptr.hpp>

namespace halcyra::watcher::rows {

namespace {
// Big enough for the row of any ordinary object: a larger one takes more
// blocks for its build.
constexpr std::size_t kScratchBytes = 16 * 1024;
constexpr std::size_t kScratchExtra = 16 * 1024;
}  // namespace

RowArena::Block* RowArena::NewBlock(std::size_t size) {
  void* p = std::malloc(sizeof(Block) + size);
  if (!p) throw std::bad_alloc();
  return new (p) Block{nullptr, size};
}

RowArena::RowArena(std::size_t first_block, std::size_t min_extra, RowArena** self) : min_extra_(min_extra) {
  if (self) *self = this;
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
  cursor_ = first_ ? reinterpret_cast<unsigned char*>(first_ + 1) : nullptr;
  end_ = first_ ? cursor_ + first_->size : nullptr;
  used_ = 0;
}

bool RowArena::Owns(const void* p) const {
  auto inside = [p](const Block* block) {
    const auto* data = reinterpret_cast<const unsigned char*>(block + 1);
    return p >= data && p < data + block->size;
  };
  if (first_ && inside(first_)) return true;
  for (const Block* block = extra_; block; block = block->next) {
    if (inside(block)) return true;
  }
  return false;
}

void RowArena::do_deallocate(void* p, std::size_t n, std::size_t align) {
  // Memory of the blocks goes with the arena; only what was taken from the
  // heap after sealing is given back one by one.
  if (!sealed_ || Owns(p)) return;
  ::operator delete(p, n, std::align_val_t(align));
}

void* RowArena::do_allocate(std::size_t n, std::size_t align) {
  if (sealed_) return ::operator new(n, std::align_val_t(align));
  auto aligned = [&](unsigned char* p) {
    return reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(align - 1));
  };
  unsigned char* p = cursor_ ? aligned(cursor_) : nullptr;
  if (!p || p > end_ || static_cast<std::size_t>(end_ - p) < n) {
    // Block headers keep the data maximally aligned.
    const std::size_t size = std::max(n + align, min_extra_);
    Block* block = NewBlock(size);
    block->next = extra_;
    extra_ = block;
    cursor_ = reinterpret_cast<unsigned char*>(block + 1);
    end_ = cursor_ + size;
    p = aligned(cursor_);
  }
  used_ += static_cast<std::size_t>(p - cursor_) + n;
  cursor_ = p + n;
  return p;
}

RowArena& Scratch() {
  thread_local RowArena scratch(kScratchBytes, kScratchExtra);
  scratch.Reset();
  return scratch;
}

boost::json::object Compact(const boost::json::object& built, RowArena& scratch) {
  // A copy needs less than the build (its tables are sized to fit, and the
  // build's grown tables are left behind): one trial copy in the scratch
  // arena measures it. Started, like the row's own block, at a maximally
  // aligned address, the trial pads every value as the final copy will; a
  // few bytes of slack cover a trial that had to move to a new block.
  scratch.allocate(0, alignof(std::max_align_t));
  const std::size_t before = scratch.used();
  { const boost::json::object trial(built, boost::json::storage_ptr(&scratch)); }
  const std::size_t bytes = scratch.used() - before + 64;
  RowArena* arena = nullptr;
  boost::json::storage_ptr sp = boost::json::make_shared_resource<RowArena>(bytes, 256, &arena);
  boost::json::object row(built, std::move(sp));
  arena->Seal();
  return row;
}

}  // namespace halcyra::watcher::rows
