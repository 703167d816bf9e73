// Gzip (RFC 1952) of a whole buffer in memory, through zlib.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halcyra {

// `data` compressed as one gzip member at zlib `level` (1 fastest, 9
// smallest, -1 zlib's default).
std::string Gzip(std::string_view data, int level = -1);

// The bytes of the gzip member `data` holds, at most `max_bytes` of them.
// Failures read as Go's compress/gzip words them: "gzip: invalid header"
// (not gzip at all), "unexpected EOF" (cut short), "gzip: invalid checksum",
// "flate: corrupt input" (damaged data); more than `max_bytes` fails with
// "gzip: data larger than N bytes" (kind kInvalid). Bytes after the first
// member are ignored.
Result<std::string> Gunzip(std::string_view data, size_t max_bytes = SIZE_MAX);

// Whether `data` begins with the two gzip magic bytes.
inline bool HasGzipMagic(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

}  // namespace halcyra
