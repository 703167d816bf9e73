/*
 * Fixes the exact bytes of JSON output, both when JsonWriter is driven call by call and when
 * EncodeJson writes a boost::json value. In kHttp mode <, > and & are escaped and the keys of such
 * a value are sorted, while kChannel leaves both alone. Objects streamed through the writer keep
 * the order of the calls in either mode. Tables of inputs and wanted texts cover numbers, escapes
 * and broken UTF-8, and ParseJson is tried with deep nesting and incomplete input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <boost/json.hpp>

#include "common/json_writer.h"

namespace halcyra {
namespace {

namespace json = boost::json;

// Plain digits are used from 1e-6 up to just below 1e21, and an exponent without padding zeros
// outside that range: 0.000001 stays, 1e-7 does not. Zero is plain and keeps its sign. The literal
// 9007199254740993.0 is 2^53 + 1, which no double can hold, so it is already ...992 before
// formatting.
TEST(FormatGoFloat, WritesNumbersAsGoDoes) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {37.5, "37.5"},
      {-2.25, "-2.25"},
      {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000025, "0.0000025"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-9, "1.5e-9"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoFloat(c.v), c.want) << c.want;
}

TEST(JsonWriter, IntegersKeepFullRange) {
  JsonWriter w;
  w.BeginArray();
  // These limits would lose digits on the way through a double, which is exact for every integer
  // only up to 2^53.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Int(0);
  w.EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,18446744073709551615,0]");
  EXPECT_EQ(EncodeJson(json::parse("[1.0, 2.5e3, 12345678901234567890]")), "[1,2500,12345678901234567890]");
}

TEST(JsonWriter, HtmlEscapingOnlyInHttpMode) {
  json::value v = json::parse(R"({"k<>&":"<a href='x'>&amp;</a>"})");
  EXPECT_EQ(EncodeJson(v, JsonMode::kHttp),
            R"({"k\u003c\u003e\u0026":"\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"})");
  EXPECT_EQ(EncodeJson(v, JsonMode::kChannel), R"({"k<>&":"<a href='x'>&amp;</a>"})");
}

TEST(JsonWriter, SortsMapKeysOnlyInHttpMode) {
  json::object inner;
  inner["z"] = 1;
  inner["a"] = 2;
  json::object outer;
  outer["b"] = inner;
  // Sorting must reach objects inside an array too. "B" (0x42) comes before "a" (0x61) because the
  // order goes by bytes.
  outer["B"] = json::array{json::object{{"y", 1}, {"x", 2}}};
  outer["a"] = nullptr;
  json::value v = outer;
  EXPECT_EQ(EncodeJson(v, JsonMode::kHttp), R"({"B":[{"x":2,"y":1}],"a":null,"b":{"a":2,"z":1}})");
  EXPECT_EQ(EncodeJson(v, JsonMode::kChannel), R"({"b":{"z":1,"a":2},"B":[{"y":1,"x":2}],"a":null})");
  // Byte order, as Go sorts map keys: "z" (0x7a) before "\u00e9" (0xc3 0xa9),
  // "a" before "ab".
  json::object bytes;
  bytes["\xc3\xa9"] = 1;
  bytes["z"] = 2;
  bytes["ab"] = 3;
  bytes["a"] = 4;
  EXPECT_EQ(EncodeJson(json::value(bytes), JsonMode::kHttp), "{\"a\":4,\"ab\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(JsonWriter, StreamedRecordsKeepDeclaredOrderInBothModes) {
  for (JsonMode mode : {JsonMode::kHttp, JsonMode::kChannel}) {
    JsonWriter w(mode);
    w.BeginObject();
    // A sorting writer would put alpha before zeta, so this pair shows that kHttp does not reorder
    // streamed fields.
    w.Field("zeta", "z");
    w.Field("alpha", int64_t{1});
    w.Key("list");
    w.BeginArray();
    w.BeginObject();
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    w.Null();
    w.Bool(false);
    w.EndArray();
    w.Field("ratio", 0.5);
    w.Key("raw");
    // Raw text counts as one value, so the comma before the next field must follow as usual.
    w.Raw(R"({"pre":"built"})");
    w.Field("ok", true);
    w.EndObject();
    EXPECT_EQ(w.str(), R"({"zeta":"z","alpha":1,"list":[{},[],null,false],"ratio":0.5,"raw":{"pre":"built"},"ok":true})");
  }
}

// U+2028 and U+2029 are escaped in both modes, while 0x7f, the slash and other non-ASCII text pass
// unchanged. The input that begins with a NUL byte needs its length given, or the string would be
// empty.
TEST(JsonWriter, EscapesControlCharactersAndSeparators) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    for (JsonMode mode : {JsonMode::kHttp, JsonMode::kChannel}) {
      JsonWriter w(mode);
      w.String(c.in);
      EXPECT_EQ(w.str(), c.want);
    }
  }
}

TEST(JsonWriter, ReplacesInvalidUtf8ByteByByte) {
  // The UTF-8 form of U+FFFD. It is written once for each bad byte, not once for each sequence: f4
  // 90 80 80 gives four of them.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},                          // truncated 2-byte sequence
      {"\xe2\x82", r + r},                  // truncated 3-byte sequence
      {"\xc0\xaf", r + r},                  // overlong
      {"\xe0\x80\xaf", r + r + r},          // overlong 3-byte
      {"\xed\xa0\x80", r + r + r},          // surrogate half
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},                          // lone continuation byte
      {"\xf0\x9f\x98", r + r + r},
  };
  for (const auto& c : cases) {
    JsonWriter w(JsonMode::kChannel);
    w.String(c.in);
    EXPECT_EQ(w.str(), "\"" + c.want + "\"");
  }
  JsonWriter keys;
  keys.BeginObject();
  keys.Key("\xff");
  keys.Int(1);
  keys.EndObject();
  EXPECT_EQ(keys.str(), "{\"" + r + "\":1}");
}

TEST(ParseJson, AcceptsDeepNestingAndReportsErrors) {
  // Boost.JSON stops at a depth of 32 by default, so 2000 levels parse only with a raised limit.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  json::value v;
  std::string err;
  ASSERT_TRUE(ParseJson(deep, v, &err)) << err;
  EXPECT_EQ(EncodeJson(v), deep);
  EXPECT_FALSE(ParseJson("{\"a\":", v, &err));
  EXPECT_FALSE(err.empty());
  // The error pointer may be left out, and empty input is a failure, not a null value.
  EXPECT_FALSE(ParseJson("", v));
}

}  // namespace
}  // namespace halcyra
