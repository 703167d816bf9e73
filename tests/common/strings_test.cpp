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

}  // namespace
}  // namespace halcyra
