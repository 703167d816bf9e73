// StringTable: dense numbers for distinct strings, each string held once.
// Numbers are given in order of first use and never taken back. The bytes of
// a stored string never move, so a string_view handed out stays valid for the
// table's lifetime. No lock: the owner guards it (StringInternPool adds one).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

namespace halcyra::search {

class StringTable {
 public:
  explicit StringTable(size_t reserve = 0) { lookup_.reserve(reserve); }

  // The string's number, adding it when new.
  uint32_t Intern(std::string_view s) {
    auto it = lookup_.find(s);
    if (it != lookup_.end()) return it->second;
    auto n = static_cast<uint32_t>(strings_.size());
    const std::string& kept = strings_.emplace_back(s);
    lookup_.emplace(std::string_view(kept), n);
    return n;
  }
  // The number of a known string, or false.
  bool Find(std::string_view s, uint32_t& out) const {
    auto it = lookup_.find(s);
    if (it == lookup_.end()) return false;
    out = it->second;
    return true;
  }
  // The string with number n; empty past the end.
  std::string_view View(uint32_t n) const {
    return n < strings_.size() ? std::string_view(strings_[n]) : std::string_view();
  }
  size_t Size() const { return strings_.size(); }
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < strings_.size(); ++i) f(static_cast<uint32_t>(i), std::string_view(strings_[i]));
  }
  // Bytes held on the heap, for the memory figures of the benchmark.
  size_t HeapBytes() const;

 private:
  std::deque<std::string> strings_;
  boost::unordered_flat_map<std::string_view, uint32_t> lookup_;
};

}  // namespace halcyra::search
