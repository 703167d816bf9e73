// Request bodies: reading one JSON value, decoding a record (unknown keys
// ignored, wrong types refused), and validating required fields.
#include "api/binding.h"

#include <gtest/gtest.h>

namespace halcyra::api {
namespace {

// A record with one field of each kind, as the routes read them.
struct Sample {
  std::string name;
  // The defaults matter: a key that is absent or null leaves its field as it was, so they are what
  // the caller then sees.
  uint64_t id = 0;
  int64_t order = 0;
  bool force = false;
  // Optional, to keep a list that was not sent apart from one sent empty.
  std::optional<std::vector<std::string>> clusters;
};

// Works in two steps, as a route would: text that is not JSON fails first, and only a parsed value
// reaches the field checks.
Result<Sample> DecodeSample(std::string_view body) {
  auto v = DecodeJsonBody(body);
  if (!v) return Fail(v.error());
  Sample s;
  // The reader writes into s through the chained calls and reports a failure from Done, so s must
  // not be used before that result is checked.
  auto st = RecordReader(*v, "Sample")
                .String("name", s.name)
                .Uint("id", s.id)
                .Int("order", s.order)
                .Bool("force", s.force)
                .StringList("clusters", s.clusters)
                .Done();
  if (!st) return Fail(st.error());
  return s;
}

TEST(DecodeJsonBody, ReadsOneValueFromTheStart) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" = decodes
  };
  // The two end-of-input errors differ: EOF means that no value had begun, unexpected EOF that one
  // was cut off. Text after a complete value is no error.
  const std::vector<Case> cases = {
      {"empty body", "", "EOF"},
      {"only white space", " \n\t", "EOF"},
      {"cut short", R"({"name":"a")", "unexpected EOF"},
      {"cut inside a string", R"({"name":"a)", "unexpected EOF"},
      {"bare number at the end", "12", ""},
      {"what follows the value is not read", R"({"name":"a"} trailing junk)", ""},
      {"second value not read", R"({"name":"a"}{"name":"b"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = DecodeJsonBody(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
  auto bad = DecodeJsonBody(R"({"name": nope})");
  ASSERT_FALSE(bad);
  // Compares only the start of the message; rfind with position 0 can match nowhere else.
  EXPECT_EQ(bad.error().message().rfind("invalid character 'n'", 0), 0u) << bad.error().message();
  auto first = DecodeJsonBody(R"({"name":"a"}{"name":"b"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("name").as_string(), "a");
}

TEST(RecordReader, DecodesFieldsIgnoresUnknownKeysAndRefusesWrongTypes) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" = decodes
  };
  // Errors about numbers quote the number, and those about a list element name the element's type,
  // string, instead of []string. The key Name with value 5 must be ignored: if keys were matched
  // without regard to case, it would fail as a number for a string. The order value
  // 9223372036854775808 is one above the int64 maximum.
  const std::vector<Case> cases = {
      {"all fields", R"({"name":"n","id":7,"order":-3,"force":true,"clusters":["a","b"]})", ""},
      {"unknown keys ignored", R"({"name":"n","zzz":{"deep":[1,2]},"Name":5})", ""},
      {"nulls leave zero values", R"({"name":null,"id":null,"clusters":null})", ""},
      {"null body", "null", ""},
      {"string for uint", R"({"id":"7"})", "json: cannot unmarshal string into field Sample.id of type uint64"},
      {"negative uint", R"({"id":-1})", "json: cannot unmarshal number -1 into field Sample.id of type uint64"},
      {"fraction for uint", R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field Sample.id of type uint64"},
      {"int too big", R"({"order":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.order of type int64"},
      {"number for string", R"({"name":5})", "json: cannot unmarshal number 5 into field Sample.name of type string"},
      {"string for bool", R"({"force":"true"})", "json: cannot unmarshal string into field Sample.force of type bool"},
      {"object for list", R"({"clusters":{}})",
       "json: cannot unmarshal object into field Sample.clusters of type []string"},
      {"number in list", R"({"clusters":["a",1]})",
       "json: cannot unmarshal number 1 into field Sample.clusters of type string"},
      {"array for record", R"([1])", "json: cannot unmarshal array into value of type Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = DecodeSample(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }

  // The id is the uint64 maximum, which a detour through int64 or double would not preserve. A
  // null inside the list becomes an empty string and keeps its place.
  auto all = DecodeSample(R"({"name":"n","id":18446744073709551615,"order":-3,"force":true,"clusters":["a",null]})");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->name, "n");
  EXPECT_EQ(all->id, UINT64_MAX);
  EXPECT_EQ(all->order, -3);
  EXPECT_TRUE(all->force);
  EXPECT_EQ(all->clusters, (std::vector<std::string>{"a", ""}));

  // An empty object gives all-empty values; a null list stays absent.
  auto empty = DecodeSample("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->id, 0u);
  EXPECT_FALSE(empty->clusters.has_value());
  auto empty_list = DecodeSample(R"({"clusters":[]})");
  ASSERT_TRUE(empty_list);
  // An absent optional does not compare equal to an empty vector, so this also proves that the
  // list is present.
  EXPECT_EQ(empty_list->clusters, std::vector<std::string>{});
}

TEST(Validator, ListsEveryFailedRequiredField) {
  EXPECT_TRUE(Validator("Req").Required("Name", true).Done());
  // The second argument says whether the field is present. Alias passes and so leaves no trace in
  // the message.
  auto one = Validator("Req").Required("Name", false).Required("Alias", true).Done();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "Key: 'Req.Name' Error:Field validation for 'Name' failed on the 'required' tag");
  // Failures are listed in the order of the calls, one per line, with no line break after the
  // last.
  auto two = Validator("Req").Required("Name", false).Required("GroupID", false).Done();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "Key: 'Req.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
            "Key: 'Req.GroupID' Error:Field validation for 'GroupID' failed on the 'required' tag");
}

}  // namespace
}  // namespace halcyra::api
