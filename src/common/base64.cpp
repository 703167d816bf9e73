/*
 * Converts between bytes and base64 text by packing groups into a 24-bit integer, three bytes on
 * one side and four 6-bit values on the other. Encoding indexes an alphabet string; decoding uses
 * the inverse maps, built at compile time from the same strings so the two directions cannot
 * disagree. The decoder stops at the first bad character and returns an error, never partial
 * output.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace halcyra {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real values end at 63, so this marker cannot collide with one.
constexpr uint8_t kNotInAlphabet = 0xff;

constexpr std::string_view Table(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kUrl ? kUrl : kStandard;
}

constexpr std::array<uint8_t, 256> DecodeMap(std::string_view table) {
  std::array<uint8_t, 256> map{};
  map.fill(kNotInAlphabet);
  for (size_t i = 0; i < table.size(); ++i) map[static_cast<unsigned char>(table[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr auto kStandardMap = DecodeMap(kStandard);
constexpr auto kUrlMap = DecodeMap(kUrl);

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::unexpected<Error> Corrupt(size_t offset) {
  return Fail(fmt::format("illegal base64 data at input byte {}", offset), ErrorKind::kInvalid);
}

}  // namespace

std::string EncodeBase64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view t = Table(alphabet);
  const bool pad = padding == Base64Padding::kPadded;
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters. Raw output may
  // need fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  // Goes through unsigned char because a negative char would be sign-extended and spill into the
  // neighbouring bits.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // "Man" is 77, 97, 110, which splits into 19, 22, 5, 46 and gives "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One left-over byte gives two characters, two give three. "M" becomes 19 and 16, so "TQ", plus
  // 3 - 1 = 2 padding signs.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += t[v >> 18];
  out += t[(v >> 12) & 63];
  if (rest == 2) out += t[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// One quantum at a time, as Go's decodeQuantum, so that the offsets in the
// errors are the ones Go reports.
Result<std::string> DecodeBase64(std::string_view src, Base64Alphabet alphabet, Base64Padding padding) {
  const auto& map = alphabet == Base64Alphabet::kUrl ? kUrlMap : kStandardMap;
  const bool padded = padding == Base64Padding::kPadded;
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    std::array<uint32_t, 4> d{};
    int len = 4;  // characters of this quantum
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A single character holds 6 bits, too few for a byte, so even the raw form refuses it.
        // Raw "TWFuT" fails at offset 5 - 1 = 4.
        if (j == 1 || padded) return Corrupt(si - static_cast<size_t>(j));
        len = j;
        end = true;
        break;
      }
      const char c = src[si++];
      const uint8_t v = map[static_cast<unsigned char>(c)];
      if (v != kNotInAlphabet) {
        d[static_cast<size_t>(j)] = v;
        continue;
      }
      if (IsLineBreak(c)) {
        // Cancels the loop's increment so a line break fills no position; j may briefly be -1, so
        // it must be signed.
        --j;
        continue;
      }
      if (c != '=' || !padded) return Corrupt(si - 1);
      // Padding: the end of the data.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {  // a second '=' must follow
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);
      // j characters came before the padding: 2 carry one byte, 3 carry two.
      len = j;
      end = true;
      break;
    }
    // Unfilled positions are zero. "TWE=" gives 19, 22, 4, so v is 0x4D6100 and len 3 emits "Ma".
    const uint32_t v = d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3];
    out += static_cast<char>(v >> 16);
    if (len > 2) out += static_cast<char>((v >> 8) & 0xff);
    if (len > 3) out += static_cast<char>(v & 0xff);
    if (end) break;
  }
  return out;
}

}  // namespace halcyra
