/*
 * Checks quantities from text to number and back. Each good text is parsed, printed in canonical
 * form, read as whole units and as thousandths, and then its printed form is parsed again and must
 * equal the first result. Malformed texts must fail with one of three messages, and the last test
 * covers sign, zero and the format a quantity ends up with.
 */
#include "kube/apimachinery/quantity.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace halcyra::kube {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// An empty `milli` means that the thousandths are not checked for that case.
struct QuantityCase {
  const char* text;
  const char* canonical;
  int64_t value;
  std::optional<int64_t> milli;
};

// Value and MilliValue round towards positive infinity, so 100m counts as 1 and -0.5 as 0. The
// printed form takes the largest suffix that leaves a whole number: 1.5Gi is 1536Mi, but 1.1Gi is
// 1181116006.4 and can only be whole in thousandths, as 1181116006400m. Exponents move in steps of
// three, so 5e4 prints as 50e3. Results too large for int64 stop at its maximum: 2Ei fits as a
// value but not in thousandths.
TEST(Quantity, ParsesPrintsAndRoundsUp) {
  const QuantityCase cases[] = {
      {"0", "0", 0, 0},
      {"100m", "100m", 1, 100},
      {"1.5Gi", "1536Mi", 1610612736, 1610612736000},
      {"1.1Gi", "1181116006400m", 1181116007, 1181116006400},
      {"2e3", "2e3", 2000, 2000000},
      {"5e4", "50e3", 50000, 50000000},
      {"12e-3", "12e-3", 1, 12},
      {"1E", "1E", 1000000000000000000, std::nullopt},
      {"0.5", "500m", 1, 500},
      {"0.1", "100m", 1, 100},
      {"1.5", "1500m", 2, 1500},
      {"1.0", "1", 1, 1000},
      {"-1", "-1", -1, -1000},
      {"-0.5", "-500m", 0, -500},
      {"-1.5Gi", "-1536Mi", -1610612736, -1610612736000},
      {"1000", "1k", 1000, 1000000},
      {"1500000", "1500k", 1500000, 1500000000},
      {"1Ki", "1Ki", 1024, 1024000},
      {"4096Ki", "4Mi", 4194304, 4194304000},
      {"1024Mi", "1Gi", 1073741824, 1073741824000},
      {"100Mi", "100Mi", 104857600, 104857600000},
      {"0.5Ki", "512", 512, 512000},
      {"1n", "1n", 1, 1},
      {"1u", "1u", 1, 1},
      {"0.0000000001", "1n", 1, 1},     // below 1n: rounded up to it
      {"1e-20", "1e-9", 1, 1},
      {"+1Ki", "+1Ki", 1024, 1024000},  // canonical texts are kept as written
      {"9223372036854775807", "9223372036854775807", kMax, kMax},
      {"1e100", "9223372036854775807", kMax, kMax},  // capped
      {"10Ei", "9223372036854775807", kMax, kMax},
      {"2Ei", "2Ei", 2305843009213693952, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = Quantity::Parse(c.text);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(q->String(), c.canonical);
    EXPECT_EQ(q->Value(), c.value);
    if (c.milli) {
      EXPECT_EQ(q->MilliValue(), *c.milli);
    }
    // The canonical text reads back as the same quantity.
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *q);
  }
}

TEST(Quantity, RefusesMalformedText) {
  const std::string format =
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::pair<const char*, std::string> cases[] = {
      {"", format},
      {"abc", format},
      {"1.2.3", format},
      {"1 Gi", format},
      {"1KI", format},
      {"1Gi3", "unable to parse quantity's suffix"},
      {"1e", "unable to parse quantity's suffix"},
      {"1kk", "unable to parse quantity's suffix"},
      {"--1", "unable to parse quantity's suffix"},
      {"Ei", "unable to parse numeric part of quantity"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto q = Quantity::Parse(text);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), message);
    EXPECT_EQ(q.error().kind(), ErrorKind::kInvalid);
  }
}

// A default quantity is zero, and "-0" loses its sign both in Sign and in print.
TEST(Quantity, SignAndZero) {
  EXPECT_TRUE(Quantity().IsZero());
  EXPECT_EQ(Quantity().String(), "0");
  EXPECT_EQ(Quantity::Parse("-0")->Sign(), 0);
  EXPECT_EQ(Quantity::Parse("-0")->String(), "0");
  EXPECT_EQ(Quantity::Parse("-1m")->Sign(), -1);
  EXPECT_EQ(Quantity::Parse("1m")->Sign(), 1);
  EXPECT_EQ(Quantity::Parse("1Gi")->format(), Quantity::Format::kBinarySI);
  EXPECT_EQ(Quantity::Parse("1e3")->format(), Quantity::Format::kDecimalExponent);
  // Below one unit a binary quantity prints (and counts) as decimal.
  EXPECT_EQ(Quantity::Parse("0.0001Ki")->format(), Quantity::Format::kDecimalSI);
}

}  // namespace
}  // namespace halcyra::kube
