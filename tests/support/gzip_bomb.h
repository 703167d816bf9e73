// GzipBomb: a gzip stream that never ends, for clients that must bound what
// they decode. Send `head` once, then `block` as often as you like: each
// block decodes to the `block` text it was made from (after a full flush a
// block holds no back reference, so the same bytes can be repeated). Header
// only, zlib only: the hostile API server program uses it too.
#pragma once

#include <zlib.h>

#include <string>

namespace halcyra::testing {

struct GzipBomb {
  std::string head;   // gzip header and the compressed prefix
  std::string block;  // one compressed block, the same bytes every time
};

inline GzipBomb MakeGzipBomb(const std::string& prefix, const std::string& block) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  auto run = [&](const std::string& in) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  GzipBomb bomb;
  bomb.head = run(prefix);
  run(block);
  bomb.block = run(block);
  deflateEnd(&z);
  return bomb;
}

}  // namespace halcyra::testing
