// Gzip and Gunzip: a round trip, the first member alone read, the size
// bound, and each kind of damage with its text.
#include "common/gzip.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(Gunzip, RoundTripMembersBoundAndDamage) {
  std::string text(100000, 'x');
  auto back = Gunzip(Gzip(text), text.size());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, text);

  auto two = Gunzip(Gzip("ab") + Gzip("cd"), 10);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "ab");

  std::string gz = Gzip(text);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct Case {
    std::string name, data;
    size_t max;
    std::string want;
  } cases[] = {
      {"over the bound", gz, text.size() - 1, "gzip: data larger than 99999 bytes"},
      {"no magic", "plain", 100, "gzip: invalid header"},
      {"cut short", gz.substr(0, gz.size() / 2), text.size(), "unexpected EOF"},
      {"checksum", bad_crc, text.size(), "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Gunzip(c.data, c.max);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Gunzip(gz, 10).error().kind(), ErrorKind::kInvalid);
}

}  // namespace
}  // namespace halcyra
