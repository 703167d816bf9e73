// Base64 (RFC 4648): the standard ("+/") and the URL-safe ("-_") alphabet,
// padded with '=' to whole groups of four or raw (unpadded).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace halcyra {

enum class Base64Alphabet { kStandard, kUrl };
enum class Base64Padding { kPadded, kRaw };

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         Base64Padding padding = Base64Padding::kPadded);

// Decodes as Go's Encoding.DecodeString does: "\r" and "\n" are skipped
// wherever they stand; the padded form needs its padding and allows nothing
// but line breaks after it; the raw form refuses '='. Bits left over in the
// last character are ignored. Fails (kInvalid) with
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                 Base64Padding padding = Base64Padding::kPadded);

}  // namespace halcyra
