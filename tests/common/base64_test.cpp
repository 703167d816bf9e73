/*
 * Checks EncodeBase64 and DecodeBase64 with the standard and URL alphabets, padded and raw. Fixed
 * pairs of bytes and text pin the exact output, and round trips add longer inputs of different
 * lengths. The remaining tables cover line breaks, which the decoder skips, and malformed text,
 * for which it must report the kind of error and an exact byte position.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace halcyra {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

TEST(Base64, EncodesEachFormAndDecodesItBack) {
  struct Case {
    std::string bytes;
    A alphabet;
    P padding;
    const char* text;
  };
  // Worked through for "f" (0x66, bits 01100110): the first six bits are 25, "Z"; the last two,
  // filled up with zeros to 100000, are 32, "g"; two "=" complete the group of four, and the raw
  // form drops them. The bytes fb ff give 62, 63 and 60, and only the values 62 and 63 differ
  // between the alphabets.
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", A::kStandard, P::kPadded, ""},
      {"f", A::kStandard, P::kPadded, "Zg=="},
      {"fo", A::kStandard, P::kPadded, "Zm8="},
      {"foo", A::kStandard, P::kPadded, "Zm9v"},
      {"foob", A::kStandard, P::kPadded, "Zm9vYg=="},
      {"fooba", A::kStandard, P::kPadded, "Zm9vYmE="},
      {"foobar", A::kStandard, P::kPadded, "Zm9vYmFy"},
      {"f", A::kStandard, P::kRaw, "Zg"},
      {"fo", A::kStandard, P::kRaw, "Zm8"},
      {"foobar", A::kUrl, P::kRaw, "Zm9vYmFy"},
      // The two characters the alphabets differ in.
      {"\xfb\xff", A::kStandard, P::kPadded, "+/8="},
      {"\xfb\xff", A::kUrl, P::kPadded, "-_8="},
      {"\xfb\xff", A::kUrl, P::kRaw, "-_8"},
      {std::string("\0\0\0", 3), A::kStandard, P::kPadded, "AAAA"},
      {"user:pa ss", A::kStandard, P::kPadded, "dXNlcjpwYSBzcw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.bytes, c.alphabet, c.padding), c.text);
    auto decoded = DecodeBase64(c.text, c.alphabet, c.padding);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteInEveryForm) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (A alphabet : {A::kStandard, A::kUrl}) {
    for (P padding : {P::kPadded, P::kRaw}) {
      // The lengths are 0, 85, 170 and 255, with remainders 0, 1, 2 and 0, so the padded form ends
      // in no, two, one and no "=".
      for (size_t n = 0; n <= all.size(); n += 85) {  // lengths of each remainder mod 3
        std::string bytes = all.substr(0, n);
        auto decoded = DecodeBase64(EncodeBase64(bytes, alphabet, padding), alphabet, padding);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
      }
    }
  }
}

TEST(Base64, DecodingSkipsLineBreaksAnywhere) {
  // A break may fall inside a group, between two "=" or after the end, and text made of breaks
  // alone decodes to nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"YWI=\n", "ab"},
      {"YW\nI=", "ab"},
      {"YWJj\r\nZA==\r\n", "abcd"},
      {"YW=\n=", "a"},
      {"\n\n", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto decoded = DecodeBase64(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, want);
  }
}

TEST(Base64, RefusesMalformedTextAtTheByteGoNames) {
  struct Case {
    // A std::string with an explicit length lets a zero byte stand inside the text, where it must
    // be refused like any other foreign character.
    std::string text;
    A alphabet;
    P padding;
    // Counted from zero in the text as given, line breaks included: in "YWI=\nx" the stray "x" is
    // at 5. A last group cut short without padding is reported at its first character, so "Zm9vYg"
    // gives 4, but a missing second "=" is reported at the end of the text, so "YW=" gives 3.
    size_t offset;
  };
  const Case cases[] = {
      {"not base64!", A::kStandard, P::kPadded, 3},
      {"YWI", A::kStandard, P::kPadded, 0},        // padding missing
      {"Zm9vYg", A::kStandard, P::kPadded, 4},     // in the second group
      {"Y", A::kStandard, P::kRaw, 0},             // one character holds no byte
      {"Zm9vY", A::kUrl, P::kRaw, 4},
      {"YWI=", A::kStandard, P::kRaw, 3},          // raw text has no padding
      {"Y===", A::kStandard, P::kPadded, 1},
      {"====", A::kStandard, P::kPadded, 0},
      {"YW=", A::kStandard, P::kPadded, 3},        // the second '=' missing
      {"YW=a", A::kStandard, P::kPadded, 2},
      {"YWI=x", A::kStandard, P::kPadded, 4},      // data after the padding
      {"YWI=\nx", A::kStandard, P::kPadded, 5},
      {"Zg==Zg==", A::kStandard, P::kPadded, 4},
      {"+/8=", A::kUrl, P::kPadded, 0},           // alphabets are not mixed
      {"-_8=", A::kStandard, P::kPadded, 0},
      {std::string("YW\0=", 4), A::kStandard, P::kPadded, 2},
      {"YW\xff=", A::kStandard, P::kPadded, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeBase64(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), fmt::format("illegal base64 data at input byte {}", c.offset));
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kInvalid);
  }
}

}  // namespace
}  // namespace halcyra
