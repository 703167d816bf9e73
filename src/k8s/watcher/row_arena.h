// RowArena: the scratch memory rows are built in; RowBlock: the memory of
// one finished list row.
//
// A row is built once and then only read, by many tasks, for as long as it
// is cached: its values need no memory of their own. So a row is built in
// a thread's scratch arena (bump allocation, nothing freed one by one) and
// then copied into a RowBlock of exactly the bytes the copy needs, shared
// by the row's values and freed with the row. Against the default heap
// this saves the allocator's per-value overhead (a row holds some hundred
// small values) and most of the time spent allocating.
//
// Both take bytes (the keys) from the top of their block and everything
// that needs alignment from the bottom, so that no padding falls between a
// key and the table after it.
//
// A RowBlock is filled by one thread, then sealed before its row is shared.
// A sealed block hands every further allocation (a copy made of the row,
// on any thread, takes the row's memory resource) to the heap and frees it
// there: it is then safe for any number of threads, and nothing a copy
// takes stays behind in the row.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/json/memory_resource.hpp>
#include <boost/json/object.hpp>

namespace halcyra::watcher::rows {

class RowArena final : public boost::json::memory_resource {
 public:
  // The first block is allocated at once when `first_block` is not 0;
  // allocations beyond it take further blocks of at least `min_extra`.
  explicit RowArena(std::size_t first_block, std::size_t min_extra = 256);
  ~RowArena() override;
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  // Bytes handed out since construction or the last Reset, alignment
  // padding included: what a copy of the same values needs at most.
  std::size_t used() const { return used_; }
  // Blocks taken after the first since construction or the last Reset.
  std::size_t extra_blocks() const { return extra_blocks_; }
  // Forgets every allocation (their values must be gone or never touched
  // again): the first block is reused, the others are freed.
  void Reset();

 private:
  // A block's data follows its header, maximally aligned.
  struct alignas(std::max_align_t) Block {
    Block* next;
    std::size_t size;  // bytes after the header
  };
  static Block* NewBlock(std::size_t size);
  void* do_allocate(std::size_t n, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  Block* first_ = nullptr;
  Block* extra_ = nullptr;  // blocks after the first, newest first
  unsigned char* cursor_ = nullptr;
  unsigned char* end_ = nullptr;
  std::size_t used_ = 0;
  std::size_t extra_blocks_ = 0;
  const std::size_t min_extra_;
};

// Kept small: every cached row has one, made by make_shared_resource.
class RowBlock final : public boost::json::memory_resource {
 public:
  // `self` receives the block's address (a block made by
  // make_shared_resource is reached only through it).
  RowBlock(std::size_t bytes, RowBlock** self);
  ~RowBlock() override;
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;

  // From now on allocations go to the heap (see above).
  void Seal() { low_ = high_; }

 private:
  bool Owns(const void* p) const;
  void* do_allocate(std::size_t n, std::size_t align) override;
  void do_deallocate(void* p, std::size_t n, std::size_t align) override;
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  unsigned char* data_ = nullptr;  // null for an empty row
  // Offsets into data_: what lies between them is free.
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0;
};

// This thread's scratch arena, reset: rows are built in it, then Compact
// copies them out. Valid until the thread's next call.
RowArena& Scratch();

// `built` (made in `scratch`, or anywhere) copied into a sealed RowBlock of
// its own, of the bytes the copy needs: the row and its values share that
// block, freed with the row.
boost::json::object Compact(const boost::json::object& built, RowArena& scratch);

}  // namespace halcyra::watcher::rows
