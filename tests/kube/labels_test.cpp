/*
 * Covers label selectors from text to match: printing a selector object as one line, parsing
 * selector strings with their exact errors, matching label sets, and the rules for keys and
 * values. The printed forms are sorted by key, so expected text often differs in order from its
 * input. Parsed selectors are compared through String() rather than by their parts. Matching runs
 * on a std::map and on a JSON object, which must agree.
 */
#include "kube/apimachinery/labels.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace halcyra::kube {
namespace {

// Passes the address of a local value, which lives until the call has returned its string. JSON
// "null" gives a pointer to a null value here, not a null pointer; that case is tested apart.
std::string Format(const char* json) {
  boost::json::value v = boost::json::parse(json);
  return FormatLabelSelector(&v);
}

TEST(FormatLabelSelector, WritesTheClientLibraryText) {
  // The object form is stricter than the string form parsed further down. "Gt" and an "In" without
  // values are errors here, while "n>3" and "a in ()" both parse. Values of one requirement are
  // sorted too, so prod, dev prints as (dev,prod).
  const std::pair<const char*, const char*> cases[] = {
      {"null", "<none>"},
      {"{}", "<none>"},
      {R"({"matchLabels":{}})", "<none>"},
      {R"({"matchLabels":{"b":"2","a":"1"}})", "a=1,b=2"},
      {R"({"matchLabels":{"app.kubernetes.io/name":"web"}})", "app.kubernetes.io/name=web"},
      {R"({"matchExpressions":[{"key":"env","operator":"In","values":["prod","dev"]}]})", "env in (dev,prod)"},
      {R"({"matchExpressions":[{"key":"env","operator":"NotIn","values":["x"]}]})", "env notin (x)"},
      {R"({"matchExpressions":[{"key":"env","operator":"Exists"}]})", "env"},
      {R"({"matchExpressions":[{"key":"env","operator":"DoesNotExist","values":[]}]})", "!env"},
      // Requirements sorted by key; a label and an expression on one key keep
      // the labels first.
      {R"({"matchLabels":{"z":"1"},"matchExpressions":[{"key":"a","operator":"Exists"}]})", "a,z=1"},
      {R"({"matchLabels":{"app":"x"},"matchExpressions":[{"key":"app","operator":"NotIn","values":["y"]}]})",
       "app=x,app notin (y)"},
      {R"({"matchLabels":{"a":""}})", "a="},
      // What does not convert.
      {R"({"matchExpressions":[{"key":"env","operator":"Gt","values":["1"]}]})", "<error>"},
      {R"({"matchExpressions":[{"key":"env","operator":"In","values":[]}]})", "<error>"},
      {R"({"matchExpressions":[{"key":"env","operator":"Exists","values":["a"]}]})", "<error>"},
      {R"({"matchLabels":{"a b":"1"}})", "<error>"},
      {R"({"matchLabels":{"a":"-x"}})", "<error>"},
      {R"({"matchLabels":{"a":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}})", "<error>"},
      {R"({"matchLabels":{"Bad_Prefix/name":"1"}})", "<error>"},
      {R"({"matchLabels":{"a":1}})", "<error>"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(Format(json), want);
  }
  EXPECT_EQ(FormatLabelSelector(nullptr), "<none>");
}

TEST(SelectorFromSet, SortsByKey) {
  EXPECT_EQ(SelectorFromSet({}), "");
  EXPECT_EQ(SelectorFromSet({{"b", "2"}, {"a", "1"}, {"app.kubernetes.io/name", "x"}}),
            "a=1,app.kubernetes.io/name=x,b=2");
}

// String() gives a normal form: requirements sorted by key, values sorted with repeats dropped, so
// (b,a,b) becomes (a,b), and spaces reduced to those the syntax needs. The operator keeps its
// spelling; "==" does not turn into "=".
TEST(LabelSelectorParse, ReadsEveryOperator) {
  // The words in and notin are operators only where an operator is expected. In "in=notin" the
  // first is a key and the second a value.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a=b", "a=b"},
      {"a==b", "a==b"},
      {"a!=b", "a!=b"},
      {"b=1,a=2", "a=2,b=1"},
      {"env in (prod, dev)", "env in (dev,prod)"},
      {"env in (b,a,b)", "env in (a,b)"},
      {"env notin (x)", "env notin (x)"},
      {"env", "env"},
      {"!env", "!env"},
      {"  a = b ,  c  ", "a=b,c"},
      {"a=", "a="},
      {"a in ()", "a in ()"},
      {"in=notin", "in=notin"},
      {"x in (in,notin)", "x in (in,notin)"},
      {"example.com/role!=db", "example.com/role!=db"},
      {"n>3", "n>3"},
      {"n < 2", "n<2"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto s = LabelSelector::Parse(text);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->String(), want);
  }
}

TEST(LabelSelectorParse, ReportsWhereTheTextIsWrong) {
  // The prefix "unable to parse requirement" marks a fault within a requirement; faults between
  // requirements, as in "a=b=c" or "a,", go without it. There is no ">=" operator, so "a>=1" fails
  // at the "=". The long number has 20 digits and does not fit 64 signed bits, whose largest value
  // has 19.
  const std::pair<const char*, const char*> cases[] = {
      {"a=b=c", "found '=', expected: ',' or 'end of string'"},
      {"a=b c", "found 'c', expected: ',' or 'end of string'"},
      {"a b", "unable to parse requirement: found 'b', expected: in, notin, =, ==, !=, gt, lt"},
      {"a>=1", "unable to parse requirement: found '=', expected: identifier"},
      {"a>x", "unable to parse requirement: values[0]: Invalid value: \"x\": for 'Gt', 'Lt' operators, the value "
              "must be an integer"},
      {"a<", "unable to parse requirement: values[0]: Invalid value: \"\": for 'Gt', 'Lt' operators, the value "
             "must be an integer"},
      {"a<1.5", "unable to parse requirement: values[0]: Invalid value: \"1.5\": for 'Gt', 'Lt' operators, the "
                "value must be an integer"},
      {"a>99999999999999999999", "unable to parse requirement: values[0]: Invalid value: \"99999999999999999999\": "
                                 "for 'Gt', 'Lt' operators, the value must be an integer"},
      {"a in (b", "unable to parse requirement: found '', expected: ',' or ')'"},
      {"a in b", "unable to parse requirement: found 'b' expected: '('"},
      {",", "found ',', expected: !, identifier, or 'end of string'"},
      {"a,", "found '', expected: identifier after ','"},
      {"!", "unable to parse requirement: found '', expected: identifier"},
      {"a=(", "unable to parse requirement: found '(', expected: identifier"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto s = LabelSelector::Parse(text);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), want);
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalid);
  }
  // Keys and values are validated as label keys and values.
  // Keys are checked under no field path, values under their index and key.
  auto bad_key = LabelSelector::Parse("-a=b");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_TRUE(bad_key.error().message().starts_with("unable to parse requirement: <nil>: Invalid value: \"-a\": name part must consist of"))
      << bad_key.error().message();
  // "-b" comes second in the text but is reported at index 0: the index counts in sorted order,
  // and "-" sorts before letters.
  auto bad_value = LabelSelector::Parse("a in (ok,-b)");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_TRUE(bad_value.error().message().starts_with("unable to parse requirement: values[0][a]: Invalid value: \"-b\": a valid label must"))
      << bad_value.error().message();
  // Every failure of one requirement, in brackets: a value that is neither
  // an integer nor a label value.
  auto both = LabelSelector::Parse("a>-x");
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().message().starts_with("unable to parse requirement: [values[0]: Invalid value: \"-x\": for "
                                                 "'Gt', 'Lt' operators, the value must be an integer, values[0][a]: "
                                                 "Invalid value: \"-x\": a valid label must"))
      << both.error().message();
  // Built from parts, the key is checked under "key".
  auto parts = LabelSelector::FromRequirements({{"-a", SelectorOperator::kExists, {}}});
  // Requirements built this way do not pass through the parser, so the message lacks its "unable
  // to parse requirement" prefix.
  ASSERT_FALSE(parts.has_value());
  EXPECT_TRUE(parts.error().message().starts_with("key: Invalid value: \"-a\": name part")) << parts.error().message();
}

TEST(LabelSelectorMatch, AppliesEachOperator) {
  const std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "fe"}, {"count", "5"}};
  // Adds "n", a number rather than a string. No case in the table uses that key, so both label
  // sets must give the same answers there.
  boost::json::value json_labels = boost::json::parse(R"({"app":"web","tier":"fe","count":"5","n":1})");
  // A missing key satisfies "!=", "notin" and "!", but not the other operators. A comma means that
  // both sides must hold. The comparisons are strict: with count at 5, "count>5" and "count<5" are
  // both false.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"missing=x", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},
      {"app in (web,db)", true},
      {"app in (db)", false},
      {"app notin (web)", false},
      {"missing notin (x)", true},
      {"app", true},
      {"missing", false},
      {"!missing", true},
      {"!app", false},
      {"app=web,tier=fe", true},
      {"app=web,tier=be", false},
      // Integers compared; a label that is none, or missing, never matches.
      {"count>4", true},
      {"count>5", false},
      {"count<6", true},
      {"count<5", false},
      {"app>0", false},
      {"app<0", false},
      {"missing>0", false},
      {"missing<0", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto s = LabelSelector::Parse(text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Matches(labels), want);
    EXPECT_EQ(s->Matches(&json_labels.get_object()), want);
  }
  // A label set that is absent is empty; a value that is not a string is
  // present but equal to nothing.
  EXPECT_TRUE(LabelSelector::Parse("!app")->Matches(static_cast<const boost::json::object*>(nullptr)));
  EXPECT_FALSE(LabelSelector::Parse("app")->Matches(static_cast<const boost::json::object*>(nullptr)));
  EXPECT_TRUE(LabelSelector::Parse("n")->Matches(&json_labels.get_object()));
  EXPECT_FALSE(LabelSelector::Parse("n=1")->Matches(&json_labels.get_object()));
  // The number 1 is not the string "1", so "!=" holds, and "n>0" below fails even though 1 is
  // greater than 0.
  EXPECT_TRUE(LabelSelector::Parse("n!=1")->Matches(&json_labels.get_object()));
  EXPECT_FALSE(LabelSelector::Parse("n>0")->Matches(&json_labels.get_object()));
}

// Both functions return the problems they found, so an empty result means valid.
TEST(LabelValidation, QualifiedNamesAndValues) {
  EXPECT_TRUE(IsQualifiedName("app").empty());
  EXPECT_TRUE(IsQualifiedName("app.kubernetes.io/managed-by").empty());
  EXPECT_TRUE(IsQualifiedName("A_b.c-9").empty());
  EXPECT_FALSE(IsQualifiedName("").empty());
  // A slash promises a prefix, which may not be empty; a second slash is refused as well. Upper
  // case is allowed in the name, as in "A_b.c-9", but not in the prefix.
  EXPECT_FALSE(IsQualifiedName("/name").empty());
  EXPECT_FALSE(IsQualifiedName("a/b/c").empty());
  EXPECT_FALSE(IsQualifiedName("UPPER.example/name").empty());
  // The name part may have 63 characters; 64 is the first length refused.
  EXPECT_FALSE(IsQualifiedName(std::string(64, 'a')).empty());
  EXPECT_TRUE(IsQualifiedName(std::string(63, 'a')).empty());
  // An empty value is valid, unlike an empty name. Values take no slash and must end in a letter
  // or digit, so "x." fails.
  EXPECT_TRUE(IsValidLabelValue("").empty());
  EXPECT_TRUE(IsValidLabelValue("v1.2_x-y").empty());
  EXPECT_FALSE(IsValidLabelValue("a/b").empty());
  EXPECT_FALSE(IsValidLabelValue("x.").empty());
}

}  // namespace
}  // namespace halcyra::kube
