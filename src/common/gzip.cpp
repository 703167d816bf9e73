/*
 * Compresses and decompresses whole buffers with zlib's streaming calls. Compression sizes its
 * output up front and finishes in one call. Decompression feeds the input in slices and drains it
 * through a fixed buffer, so the size limit is tested before each append.
 */
#include "common/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace halcyra {

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits 15 + 16: a gzip header and trailer around the deflate data.
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The single Z_FINISH call completes only if everything fits, hence the upper bound; the later
  // resize cuts the string to the bytes written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> Gunzip(std::string_view data, size_t max_bytes) {
  // Magic bytes first, so that plain text is "invalid header" rather than
  // whatever zlib makes of it.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    if (data.size() < 2) return Fail("unexpected EOF");
    return Fail("gzip: invalid header");
  }
  z_stream zs{};
  // Window bits 15 + 16: gzip only (no zlib or raw deflate).
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("gzip: cannot start the decoder");
  std::string out;
  char buf[64 * 1024];
  size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && offset < data.size()) {
      size_t take = std::min<size_t>(data.size() - offset, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof(buf) - zs.avail_out;
    // The inner min keeps the subtraction from wrapping. With max_bytes 100 and 90 bytes in out,
    // 10 remain, so producing 11 fails.
    if (produced > max_bytes - std::min(max_bytes, out.size())) {
      inflateEnd(&zs);
      return Fail(fmt::format("gzip: data larger than {} bytes", max_bytes), ErrorKind::kInvalid);
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means no progress was possible. Once all input has been handed over, that means
    // the member is cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= data.size()) {
      inflateEnd(&zs);
      return Fail("unexpected EOF");
    }
    if (rc == Z_DATA_ERROR) {
      bool checksum = zs.msg != nullptr && std::string_view(zs.msg) == "incorrect data check";
      inflateEnd(&zs);
      return Fail(checksum ? "gzip: invalid checksum" : "flate: corrupt input");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return Fail("flate: corrupt input");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace halcyra
