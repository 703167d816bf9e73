#include "kube/apimachinery/yaml_json.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/json_writer.h"

namespace halcyra::kube {
namespace {

// The JSON text (Go number forms) of the value of "v" in `yaml`.
std::string ValueOf(const std::string& yaml) {
  auto doc = YamlToJson("v: " + yaml);
  if (!doc) return "ERROR: " + doc.error().message();
  return EncodeJson(doc->at("v"), JsonMode::kChannel);
}

TEST(YamlToJson, TypesPlainScalarsAsYaml11) {
  const std::pair<const char*, const char*> cases[] = {
      // Booleans, in the three spellings YAML 1.1 allows.
      {"yes", "true"}, {"Yes", "true"}, {"YES", "true"}, {"y", "true"}, {"Y", "true"},
      {"on", "true"}, {"On", "true"}, {"ON", "true"}, {"true", "true"}, {"True", "true"}, {"TRUE", "true"},
      {"no", "false"}, {"No", "false"}, {"NO", "false"}, {"n", "false"}, {"N", "false"},
      {"off", "false"}, {"Off", "false"}, {"OFF", "false"}, {"false", "false"}, {"FALSE", "false"},
      {"yEs", "\"yEs\""}, {"tRUE", "\"tRUE\""},
      // Nulls.
      {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"}, {"", "null"},
      // Integers.
      {"0", "0"}, {"42", "42"}, {"-17", "-17"}, {"+12", "12"}, {"1_000", "1000"},
      {"0777", "511"}, {"0o777", "511"}, {"0x1F", "31"}, {"-0x1F", "-31"}, {"0b101", "5"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},
      // Floats.
      {"1.5", "1.5"}, {"1e3", "1000"}, {".5", "0.5"}, {"-.5", "-0.5"}, {"1.", "1"}, {"09", "9"},
      {"6.02e+23", "6.02e+23"},
      // Strings.
      {"abc", "\"abc\""}, {"12abc", "\"12abc\""}, {"0x", "\"0x\""}, {".", "\".\""}, {"1e400", "\"1e400\""},
      {"2001-12-14", "\"2001-12-14\""}, {"2001-12-14T21:59:43Z", "\"2001-12-14T21:59:43Z\""},
      {"1:20", "\"1:20\""}, {"<<", "\"<<\""},
      // Quoted scalars are strings; tags are honoured.
      {"'123'", "\"123\""}, {"\"true\"", "\"true\""}, {"''", "\"\""}, {"'null'", "\"null\""},
      {"!!str 123", "\"123\""}, {"!!str yes", "\"yes\""}, {"!!int \"12\"", "12"}, {"!!float 3", "3"},
      {"!!bool yes", "true"}, {"!!null ~", "null"}, {"!!binary aGVsbG8=", "\"hello\""},
      {"!custom 12", "\"12\""},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(ValueOf(yaml), want);
  }
}

TEST(YamlToJson, RefusesValuesJsonCannotHold) {
  const std::pair<const char*, const char*> cases[] = {
      {".inf", "ERROR: json: unsupported value: +Inf"},
      {"+.Inf", "ERROR: json: unsupported value: +Inf"},
      {"-.INF", "ERROR: json: unsupported value: -Inf"},
      {".nan", "ERROR: json: unsupported value: NaN"},
      {"!!int abc", "ERROR: yaml: cannot decode !!str `abc` as a !!int"},
      {"!!bool 1", "ERROR: yaml: cannot decode !!int `1` as a !!bool"},
      {"!!binary abc", "ERROR: yaml: !!binary value contains invalid base64 data"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(ValueOf(yaml), want);
  }
}

TEST(YamlToJson, MapKeysBecomeText) {
  auto doc = YamlToJson("1: a\ntrue: b\nyes: c\n1.5: d\n0x10: e\n'quoted': f\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(EncodeJson(*doc, JsonMode::kHttp), R"({"1":"a","1.5":"d","16":"e","quoted":"f","true":"c"})");
  auto null_key = YamlToJson("~: a\n");
  ASSERT_FALSE(null_key.has_value());
  EXPECT_EQ(null_key.error().message(), "unsupported map key of type: null");
  auto seq_key = YamlToJson("? [a]\n: b\n");
  ASSERT_FALSE(seq_key.has_value());
  EXPECT_EQ(seq_key.error().message(), "unsupported map key of type: sequence");
  // Of duplicate keys the last wins.
  EXPECT_EQ(EncodeJson(*YamlToJson("a: 1\na: 2\n")), R"({"a":2})");
}

TEST(YamlToJson, ExpandsAliasesAndMerges) {
  auto doc = YamlToJson(
      "base: &b {a: 1, b: 2}\n"
      "extra: &e {c: 3, a: 9}\n"
      "list: &l [1, 2]\n"
      "copy: *l\n"
      "merged:\n"
      "  <<: *b\n"
      "  b: 3\n"
      "many:\n"
      "  <<: [*b, *e]\n"
      "quoted:\n"
      "  '<<': not a merge\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const auto& o = doc->as_object();
  EXPECT_EQ(EncodeJson(o.at("copy")), "[1,2]");
  EXPECT_EQ(EncodeJson(o.at("merged")), R"({"a":1,"b":3})");
  EXPECT_EQ(EncodeJson(o.at("many")), R"({"a":1,"b":2,"c":3})");  // earlier maps win
  EXPECT_EQ(EncodeJson(o.at("quoted"), JsonMode::kChannel), R"({"<<":"not a merge"})");
  auto bad = YamlToJson("a: &x 1\nb:\n  <<: *x\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "yaml: map merge requires map or sequence of maps as the value");
}

// A merge chain of `links` maps, each merging the one before it.
std::string MergeChain(int links) {
  std::string text = "m0: &m0 {k0: 0}\n";
  for (int i = 1; i < links; ++i) text += fmt::format("m{0}: &m{0} {{<<: *m{1}, k{0}: {0}}}\n", i, i - 1);
  return text;
}

TEST(YamlToJson, RefusesMergesThatNeverEnd) {
  constexpr std::string_view kCycle = "yaml: map merge refers to a map that contains it";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: either of the two limits below
    size_t max_nodes = 0;
  };
  const Case cases[] = {
      {"self-merge", "cluster: &a\n  server: x\n  <<: *a\n", std::string(kCycle)},
      {"self-merge in flow style", "a: &a {<<: *a}\n", std::string(kCycle)},
      {"merge of the enclosing map", "outer: &o\n  inner:\n    <<: *o\n", std::string(kCycle)},
      {"mutual merge", "a: &a\n  b: &b\n    <<: *a\n  <<: *b\n", std::string(kCycle)},
      {"merge list holding its own map", "a: &a\n  x: 1\n  <<: [{y: 2}, *a]\n", std::string(kCycle)},
      {"self-merge deep in a list", "items:\n- name: n\n  cfg: &c\n    - k: &k {<<: *k}\n", std::string(kCycle)},
      {"long merge chain", MergeChain(1000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YamlReadOptions options;
    options.max_nodes = c.max_nodes;
    auto doc = YamlToJson(c.text, options);
    ASSERT_FALSE(doc.has_value());
    if (c.error.empty()) {
      EXPECT_THAT(doc.error().message(), ::testing::AnyOf("yaml: document contains excessive aliasing",
                                                          "yaml: exceeded max depth of 2000"));
    } else {
      EXPECT_EQ(doc.error().message(), c.error);
    }
    EXPECT_EQ(doc.error().kind(), ErrorKind::kInvalid);
    auto docs = YamlDocumentsToJson("first: 1\n---\n" + c.text, options);
    ASSERT_FALSE(docs.has_value());
  }

  // Merges that do end: the same map merged twice side by side, and a short
  // chain, whose last map holds every key.
  auto twice = YamlToJson("b: &b {x: 1}\nc: {<<: [*b, *b], z: 2}\nd: {e: {<<: *b}, f: {<<: *b}}\n");
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(EncodeJson(twice->at("c")), R"({"x":1,"z":2})");
  EXPECT_EQ(EncodeJson(twice->at("d")), R"({"e":{"x":1},"f":{"x":1}})");
  auto chain = YamlToJson(MergeChain(50));
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(chain->at("m49").as_object().size(), 50u);
}

// A chain of merges built in memory, so that only the map asked for is
// decoded: chain[i] merges chain[i - 1] and adds the key "k<i>".
std::vector<YAML::Node> BuiltMergeChain(int links) {
  std::vector<YAML::Node> chain;
  chain.emplace_back(YAML::NodeType::Map);
  chain.back()["k0"] = 0;
  for (int i = 1; i < links; ++i) {
    YAML::Node next(YAML::NodeType::Map);
    YAML::Node merge_key("<<");
    merge_key.SetTag("?");
    next.force_insert(merge_key, chain.back());
    next[fmt::format("k{}", i)] = i;
    chain.push_back(next);
  }
  return chain;
}

TEST(YamlNodeToJson, MergesCountAgainstTheDepthLimit) {
  const std::vector<YAML::Node> chain = BuiltMergeChain(2100);
  auto within = YamlNodeToJson(chain[1989], 100'000'000);
  ASSERT_TRUE(within.has_value()) << within.error().message();
  EXPECT_EQ(within->as_object().size(), 1990u);
  auto past = YamlNodeToJson(chain.back(), 100'000'000);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "yaml: exceeded max depth of 2000");
}

TEST(YamlToJson, RefusesAliasBombsQuickly) {
  // Nine levels of nine aliases: 9^9 (about 387 million) nodes when expanded.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    char prev = static_cast<char>(level - 1);
    bomb += fmt::format("{0}: &{0} [*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1}]\n", level, prev);
  }
  auto started = std::chrono::steady_clock::now();
  auto doc = YamlToJson(bomb);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "yaml: document contains excessive aliasing");
  // Far below the time an expansion would take; not a benchmark.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // A modest use of aliases passes by default and is refused by a small budget.
  std::string modest = "x: &x {a: 1, b: [1, 2, 3]}\ny: [*x, *x, *x]\n";
  EXPECT_TRUE(YamlToJson(modest).has_value());
  YamlReadOptions tight;
  tight.max_nodes = 10;
  auto refused = YamlToJson(modest, tight);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "yaml: document contains excessive aliasing");
}

TEST(YamlToJson, ReportsSyntaxErrorsWithTheLine) {
  auto doc = YamlToJson("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().message().starts_with("yaml: line ")) << doc.error().message();
  auto nested = YamlToJson("a: b: c\n");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message().rfind("yaml: line 1: ", 0), 0u) << nested.error().message();
  EXPECT_EQ(EncodeJson(*YamlToJson("")), "null");
  EXPECT_EQ(EncodeJson(*YamlToJson("# only a comment\n")), "null");
}

// A plain line with no ':' inside a block mapping is no key (yaml-cpp alone
// would read it as one with a null value): refused as Go's reader refuses it.
TEST(YamlToJson, RefusesALineWithoutColonInABlockMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nb: [x]\ninvalid\n", "ERROR: yaml: line 4: could not find expected ':'"},
      {"a:\n  b: 1\n  junk\n", "ERROR: yaml: line 4: could not find expected ':'"},
      {"list:\n- a: 1\n  junk\n", "ERROR: yaml: line 4: could not find expected ':'"},
      // Keys all the same: an empty value, quoted keys, an explicit key, a
      // flow mapping's keys; and a plain scalar that goes on over two lines.
      {"a: 1\nb:\n", R"({"a":1,"b":null})"},
      {"'q':\n\"x:y\": 2\n", R"({"q":null,"x:y":2})"},
      {"? k\n: v\n", R"({"k":"v"})"},
      {"{a, b: 1}\n", R"({"a":null,"b":1})"},
      {"a: 1\n  b\n", R"({"a":"1 b"})"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    auto doc = YamlToJson(yaml);
    EXPECT_EQ(doc ? EncodeJson(*doc) : "ERROR: " + doc.error().message(), want);
  }
  auto docs = YamlDocumentsToJson("a: 1\n---\nb: 2\nc\n");
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().message(), "yaml: line 5: could not find expected ':'");
}

// yaml-cpp ends a document where its root node ends and reads whatever
// follows as a further document; text after a document must instead be
// refused (a reader of the first document would drop it without a word).
// Go's texts where Go fails; Go silently drops text after a flow
// collection, a scalar or "...": refused here too.
TEST(YamlToJson, RefusesTextLeftAfterTheDocument) {
  struct Case {
    const char* yaml;
    const char* first;  // YamlToJson
    const char* all;    // YamlDocumentsToJson, as a list
  };
  auto colon = [](int line) { return fmt::format("ERROR: yaml: line {}: could not find expected ':'", line); };
  auto start = [](int line) { return fmt::format("ERROR: yaml: line {}: did not find expected <document start>", line); };
  const std::string l2 = start(2), l3 = start(3), l4 = start(4), c3 = colon(3), c4 = colon(4), c5 = colon(5);
  const Case cases[] = {
      // A plain line after a block list in its column: Go's error and line
      // (the line where its scanner stood: after blank lines, at a comment,
      // after the end of the text).
      {"- a\nb\n", c3.c_str(), c3.c_str()},
      {"- a\nb", c3.c_str(), c3.c_str()},
      {"- a\n\n\nb\n", c5.c_str(), c5.c_str()},
      {"- a\n  - b\nc\n", c4.c_str(), c4.c_str()},
      {"- a\nb\nc\n", c3.c_str(), c3.c_str()},
      {"- a\nnull\n", c3.c_str(), c3.c_str()},
      {"a: 1\nb\n\n", c4.c_str(), c4.c_str()},
      {"a: 1\nb\n  c\n", c4.c_str(), c4.c_str()},
      {"- a\nb\n\n# c\n", c4.c_str(), c4.c_str()},
      {"- a\nb # x\n\n# y\nc\n", c5.c_str(), c5.c_str()},
      {"- a\nb # x\n\n  c\n", c4.c_str(), c4.c_str()},
      {"- a\n\n# c\nb\n", c5.c_str(), c5.c_str()},
      // Anything else after a document that no "---" opens.
      {"- a\n- b\nc: 1\n", l3.c_str(), l3.c_str()},
      {"[a, b]\ntext\n", l2.c_str(), l2.c_str()},
      {"{a: 1}\nb: 2\n", l2.c_str(), l2.c_str()},
      {"\"x\"\ny\n", l2.c_str(), l2.c_str()},
      {"- a\n\"q\"\n", l2.c_str(), l2.c_str()},
      {"- a\n...\nb\n", l3.c_str(), l3.c_str()},
      {"--- [a]\nb\n", l2.c_str(), l2.c_str()},
      {"a: 1\n---\n[b]\nc: 1\n", l4.c_str(), l4.c_str()},
      // Tabs where indentation is read.
      {"- a\n\tb\n", "ERROR: yaml: line 2: illegal tab when looking for indentation",
       "ERROR: yaml: line 2: illegal tab when looking for indentation"},
      // Documents that "---" opens, with comments, blank lines, CRLF, a tag
      // or an anchor between; "..." before a marker.
      {"- a\n---\nb\n", R"(["a"])", R"([["a"],"b"])"},
      {"--- # c\n# d\n\nx\n---\n", R"("x")", R"(["x"])"},
      {"a: 1\r\n---\r\nb: 2\r\n", R"({"a":1})", R"([{"a":1},{"b":2}])"},
      {"--- !!str 1\n--- &a z\n", R"("1")", R"(["1","z"])"},
      {"---\n---\n- b\n", "null", R"([["b"]])"},
      {"- a\n...\n---\nb\n", R"(["a"])", R"([["a"],"b"])"},
      {"- a\n# c\n", R"(["a"])", R"([["a"]])"},
      {"- a\n  b\n", R"(["a b"])", R"([["a b"]])"},
      // A UTF-8 byte order mark is no part of the text the checks read.
      {"\xEF\xBB\xBF- a\n---\nb\n", R"(["a"])", R"([["a"],"b"])"},
      {"\xEF\xBB\xBF" "a: 1\nb:\n", R"({"a":1,"b":null})", R"([{"a":1,"b":null}])"},
      {"\xEF\xBB\xBF- a\nb\n", c3.c_str(), c3.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto first = YamlToJson(c.yaml);
    EXPECT_EQ(first ? EncodeJson(*first) : "ERROR: " + first.error().message(), c.first);
    auto all = YamlDocumentsToJson(c.yaml);
    EXPECT_EQ(all ? EncodeJson(boost::json::value_from(*all)) : "ERROR: " + all.error().message(), c.all);
  }
}

TEST(YamlDocumentsToJson, SplitsAndSkipsEmptyDocuments) {
  auto docs = YamlDocumentsToJson("a: 1\n---\nb: 2\n---\n---\n# nothing\n---\nc: [x]\n...\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ(EncodeJson((*docs)[0]), R"({"a":1})");
  EXPECT_EQ(EncodeJson((*docs)[1]), R"({"b":2})");
  EXPECT_EQ(EncodeJson((*docs)[2]), R"({"c":["x"]})");
  // The first document only, for the single-document reader.
  EXPECT_EQ(EncodeJson(*YamlToJson("a: 1\n---\nb: 2\n")), R"({"a":1})");
  auto bad = YamlDocumentsToJson("a: 1\n---\nb: [\n");
  EXPECT_FALSE(bad.has_value());
}

TEST(JsonToYaml, QuotesWhatWouldReadBackAsAnotherType) {
  boost::json::value v = boost::json::parse(R"({
    "b": "true", "a": 1, "n": "123", "octal": "0777", "empty": "", "nul": null, "s": "null",
    "colon": "1:20", "yes": "yes", "plain": "hello world", "f": 1.5, "big": 1e21,
    "multi": "line one\nline two\n", "list": [1, "2", {"k": "v"}, []], "obj": {}, "t": true,
    "a10": 1, "a9": 2, "A": 0, "spaces": " padded ", "merge": "<<", "unicode": "héllo"
  })");
  std::string yaml = JsonToYaml(v);
  auto back = YamlToJson(yaml);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << yaml;
  EXPECT_EQ(EncodeJson(*back), EncodeJson(v)) << yaml;
  EXPECT_EQ(yaml.back(), '\n');
  // Keys in the natural order of the Kubernetes tools' YAML writer.
  EXPECT_LT(yaml.find("a9:"), yaml.find("a10:"));
  EXPECT_LT(yaml.find("A:"), yaml.find("a:"));
  EXPECT_EQ(JsonToYaml(boost::json::parse(R"({"b":"true","a":1})")), "a: 1\nb: \"true\"\n");
}

TEST(EmitYaml, KeepsTypesOfALoadedDocument) {
  YAML::Node doc = YAML::Load("x: \"true\"\nb: true\nz: '007'\nw: 007\nq: !!str 12\nlist: [a, 'yes']\n");
  std::string text = EmitYaml(doc);
  auto back = YamlToJson(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(EncodeJson(*back), R"({"b":true,"list":["a","yes"],"q":"12","w":7,"x":"true","z":"007"})") << text;
}

}  // namespace
}  // namespace halcyra::kube
