// Protocol-buffer wire format, for the few messages this program writes by
// hand: varints, varint fields and length-delimited fields (strings, bytes
// and embedded messages) appended to a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyra::protowire {

inline void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Wire type 0: integers, booleans, enums.
inline void VarintField(std::string& out, int field, uint64_t v) {
  Varint(out, static_cast<uint64_t>(field) << 3);
  Varint(out, v);
}

// Wire type 2: strings, bytes, embedded messages.
inline void LengthDelimited(std::string& out, int field, std::string_view bytes) {
  Varint(out, static_cast<uint64_t>(field) << 3 | 2);
  Varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace halcyra::protowire
