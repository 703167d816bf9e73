// The shared typed JSON reader in both of its styles (the resource API's
// request records and the kubeconfig decoder): absent and null keys, type
// failures in each style's words, lists with null elements, Base64 bytes.
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace halcyra {
namespace {

// This style puts the number itself into the message, as in "number 5 into field T.text", and
// reads a null list element as an empty string.
constexpr JsonFieldReader::Style kRecord{.into = "field", .number_text = true, .null_text_items = true};
// The two flags left at their defaults show in the cases below: the message says only "number",
// and a null list element is a failure.
constexpr JsonFieldReader::Style kGo{.into = "Go struct field"};

// The text and the list start as "kept" so that a key which left its target alone can be told from
// one that was read as empty.
struct Target {
  std::string text = "kept";
  bool flag = false;
  int64_t number = 0;
  uint64_t count = 0;
  std::string bytes;
  std::vector<std::string> list = {"kept"};
};

// Reads every key of `json`'s object into a Target; the first failure's text.
std::string Read(std::string_view json, const JsonFieldReader::Style& style, Target& t) {
  boost::json::value v = boost::json::parse(json);
  JsonFieldReader r(v.as_object(), "T", style);
  // The braced list makes all six reads, left to right, before the loop looks at the first status.
  // Fields after a failed one are therefore still read, and the error returned is the first in
  // this order, not in the order of the JSON keys.
  for (const Status& st : {r.String("text", t.text), r.Bool("flag", t.flag), r.Int("number", t.number),
                           r.Uint("count", t.count), r.Bytes("bytes", t.bytes), r.StringList("list", t.list)}) {
    if (!st) return st.error().message();
  }
  return "";
}

TEST(JsonFieldReader, BothStylesReadTheSameAndFailInTheirOwnWords) {
  struct Case {
    std::string name;
    std::string json;
    std::string record_error;  // "" = reads
    std::string go_error;
  };
  const std::vector<Case> cases = {
      {"every kind", R"({"text":"t","flag":true,"number":-2,"count":3,"bytes":"aGk=","list":["a","b"]})", "", ""},
      {"absent and null keys keep the targets", R"({"text":null,"list":null,"zzz":1})", "", ""},
      {"number for text", R"({"text":5})", "json: cannot unmarshal number 5 into field T.text of type string",
       "json: cannot unmarshal number into Go struct field T.text of type string"},
      {"negative count", R"({"count":-1})", "json: cannot unmarshal number -1 into field T.count of type uint64",
       "json: cannot unmarshal number into Go struct field T.count of type uint64"},
      {"text for flag", R"({"flag":"yes"})", "json: cannot unmarshal string into field T.flag of type bool",
       "json: cannot unmarshal string into Go struct field T.flag of type bool"},
      {"object for bytes", R"({"bytes":{}})", "json: cannot unmarshal object into field T.bytes of type []uint8",
       "json: cannot unmarshal object into Go struct field T.bytes of type []uint8"},
      {"null element of a list", R"({"list":["a",null]})", "",
       "json: cannot unmarshal null into Go struct field T.list of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table compares only the error texts; the values that land in a Target are checked after
    // the loop.
    Target record, go;
    EXPECT_EQ(Read(c.json, kRecord, record), c.record_error);
    EXPECT_EQ(Read(c.json, kGo, go), c.go_error);
  }

  Target t;
  // The null element keeps its place as "", so the list still has two entries. The Base64 text
  // "aGk=" decodes to the two bytes "hi".
  ASSERT_EQ(Read(R"({"text":"t","number":-2,"count":3,"bytes":"aGk=","list":["a",null]})", kRecord, t), "");
  EXPECT_EQ(t.text, "t");
  EXPECT_EQ(t.number, -2);
  EXPECT_EQ(t.count, 3u);
  EXPECT_EQ(t.bytes, "hi");
  EXPECT_EQ(t.list, (std::vector<std::string>{"a", ""}));
  Target untouched;
  ASSERT_EQ(Read(R"({"text":null,"list":null})", kGo, untouched), "");
  EXPECT_EQ(untouched.text, "kept");
  EXPECT_EQ(untouched.list, std::vector<std::string>{"kept"});
}

TEST(JsonKindName, NamesEveryKind) {
  // Boost.JSON stores -1 as a signed integer, 18446744073709551615 as an unsigned one because it
  // is above the int64 maximum, and 1.5 as a double. All three must come out as "number".
  for (const auto& [json, kind] : std::vector<std::pair<std::string, std::string>>{
           {"null", "null"}, {"true", "bool"}, {"-1", "number"}, {"18446744073709551615", "number"},
           {"1.5", "number"}, {R"("x")", "string"}, {"[]", "array"}, {"{}", "object"}}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(JsonKindName(boost::json::parse(json)), kind);
  }
}

}  // namespace
}  // namespace halcyra
