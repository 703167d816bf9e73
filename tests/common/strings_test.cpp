#include <gtest/gtest.h>

#include <string>

#include "common/strings.h"

namespace halcyra {
namespace {

TEST(Strings, ToLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ToLower("HTTPS"), "https");
  EXPECT_EQ(ToLower("Sec-WebSocket-Key"), "sec-websocket-key");
  EXPECT_EQ(ToLower("[@Z]^`"), "[@z]^`");  // the neighbours of A-Z stay
  EXPECT_EQ(ToLower("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // UTF-8 bytes stay
  EXPECT_EQ(ToLower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToLower(""), "");
}

TEST(Strings, EqualFoldIgnoresOnlyTheCaseOfAsciiLetters) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"localhost", "LocalHost", true},
      {"", "", true},
      {"Pod", "pods", false},
      {"@", "`", false},    // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

TEST(Strings, TrimSpaceRemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rtoken \r\n"), "token");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
  std::string text = "  value ";
  std::string_view trimmed = TrimSpace(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
}

TEST(Strings, Utf8ValidityAsGoJudgesIt) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\r\n", true},
      {"\xe2\x82\xac", true},               // the euro sign
      {"\xf0\x9f\x98\x80", true},           // an emoji, four bytes
      {"\xe2\x82", false},                   // cut after two of three bytes
      {"\xac tail", false},                   // a stray continuation byte
      {"\xc0\xaf", false},                   // overlong '/'
      {"\xed\xa0\x80", false},               // a surrogate
      {"\xf4\x90\x80\x80", false},           // past U+10FFFF
      {std::string("nul\0inside", 10), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
  EXPECT_EQ(Utf8SequenceLength("a\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(Utf8SequenceLength("a\xe2\x82", 1), 0u);
}

}  // namespace
}  // namespace halcyra
