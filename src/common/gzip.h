// Gzip (RFC 1952) of a whole buffer in memory, through zlib.
#pragma once

#include <string>
#include <string_view>

namespace halcyra {

// `data` compressed as one gzip member at zlib `level` (1 fastest, 9
// smallest, -1 zlib's default).
std::string Gzip(std::string_view data, int level = -1);

}  // namespace halcyra
