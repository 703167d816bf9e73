// The Go template language as charts use it: actions, trim markers,
// comments, variables and their scopes, if/with/range with else and their
// chains, break/continue, define/template/block, and/or short-circuits,
// Go's comparison and truth rules, fmt's texts for print and printf, and
// the parse and execution errors with Go's texts. Expected outputs are what
// Go's text/template gives for the same template and data.
#include "helm/template/exec.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helm/template/gofmt.h"

namespace halcyra::helm::tmpl {
namespace {

// The table is filled on the first call and then shared by the template sets of these tests. A
// static local is initialised once, even with several threads, and the const in the return type
// keeps callers from adding functions for everyone.
std::shared_ptr<const FuncMap> Builtins() {
  static auto funcs = [] {
    auto f = std::make_shared<FuncMap>();
    AddBuiltins(*f);
    return f;
  }();
  return funcs;
}

// Parses `text` as "t" (plus optional extra files) and runs it with the JSON
// data (whole numbers as int, the rest as float64).
Result<std::string> Run(std::string_view text, std::string_view data = "{}") {
  // The names show up in expected texts: "t" in parse and execution errors, and "gotpl", the name
  // of the set, when an unknown template is executed.
  Templates set("gotpl", Builtins());
  // A parse error returns here, before the JSON is read, so cases about parsing do not depend on
  // their data.
  auto st = set.Parse("t", text);
  if (!st) return std::unexpected(st.error());
  return set.Execute("t", FromJson(boost::json::parse(data), true));
}

// One row of a table. Unused data is given as "{}", since the text still has to be valid JSON for
// a template that parses.
struct Case {
  const char* text;
  const char* data;
  const char* want;  // output, or the error text when it starts with "template:"
};

// Output and error text are folded into one string and compared the same way, so a template that
// fails unexpectedly shows its error as the mismatch. EXPECT lets the remaining rows run.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = Run(c.text, c.data);
    std::string got = r ? *r : r.error().message();
    EXPECT_EQ(got, c.want) << "template: " << c.text << "\ndata: " << c.data;
  }
}

// Trim markers remove whitespace from the neighbouring text but not from a quoted string, so " b "
// keeps its spaces and gives "a b c". A missing key prints as "<no value>", while a null inside a
// map prints as "<nil>". Maps print with sorted keys, and a character constant prints as its
// number: 'a' is 97.
TEST(GoTemplate, TextActionsTrimAndComments) {
  Check({
      {"plain", "{}", "plain"},
      {"a {{- \" b \" -}} c", "{}", "a b c"},
      {"a\n  {{- 1 }}\n", "{}", "a1\n"},
      {"x {{- /* gone */ -}}\n y", "{}", "xy"},
      {"{{/* c */}}z", "{}", "z"},
      {"{{ .a }}-{{ .b.c }}", R"({"a":"A","b":{"c":3}})", "A-3"},
      {"{{ .missing }}|{{ .b.missing }}", R"({"b":{}})", "<no value>|<no value>"},
      {"{{ . }}", R"({"k":[1,"x",null],"a":true})", "map[a:true k:[1 x <nil>]]"},
      {"{{ 3 }} {{ 1.5 }} {{ 1e3 }} {{ 0x10 }} {{ 'a' }} {{ \"q\\tx\" }} {{ `r\\n` }}", "{}",
       "3 1.5 1000 16 97 q\tx r\\n"},
      {"{{ true }} {{ false }}", "{}", "true false"},
  });
}

// Inside a block, := makes a new variable that ends with the block, so the outer $x is "out" again
// afterwards, whereas = changes the outer one. $ stays the root data even where with has moved the
// dot.
TEST(GoTemplate, VariablesAndScopes) {
  Check({
      {"{{ $x := 1 }}{{ $x }}{{ $x = 2 }}{{ $x }}", "{}", "12"},
      {"{{ $x := \"out\" }}{{ if true }}{{ $x := \"in\" }}{{ $x }}{{ end }}{{ $x }}", "{}", "inout"},
      {"{{ $x := \"out\" }}{{ if true }}{{ $x = \"set\" }}{{ end }}{{ $x }}", "{}", "set"},
      {"{{ with .a }}{{ $.top }}{{ . }}{{ end }}", R"({"a":"A","top":"T"})", "TA"},
      {"{{ if $v := .a }}{{ $v }}{{ end }}", R"({"a":"yes"})", "yes"},
  });
}

// Zero, empty lists, maps and strings, and missing keys count as false, but 0.5 is true. With an
// else chain the dot moves to the value that was chosen, so the with on .b prints B.
TEST(GoTemplate, ConditionalsAndTruth) {
  Check({
      {"{{ if .a }}y{{ else }}n{{ end }}", R"({"a":0})", "n"},
      {"{{ if .a }}y{{ else }}n{{ end }}", R"({"a":0.5})", "y"},
      {"{{ if .a }}y{{ else }}n{{ end }}", R"({"a":[]})", "n"},
      {"{{ if .a }}y{{ else }}n{{ end }}", R"({"a":{}})", "n"},
      {"{{ if .a }}y{{ else }}n{{ end }}", R"({"a":""})", "n"},
      {"{{ if .a }}y{{ else }}n{{ end }}", R"({})", "n"},
      {"{{ if eq .a 1 }}one{{ else if eq .a 2 }}two{{ else }}many{{ end }}", R"({"a":2})", "two"},
      {"{{ with .a }}{{ . }}{{ else with .b }}b={{ . }}{{ else }}none{{ end }}", R"({"b":"B"})", "b=B"},
      {"{{ with .a }}{{ . }}{{ else }}none{{ end }}", R"({"a":false})", "none"},
  });
}

// Maps are walked in key order whatever order the JSON has. A single variable receives the value,
// not the key, hence "12". In the break case 0 is printed, 1 is skipped by continue, 2 is printed
// and 3 ends the loop, giving "02".
TEST(GoTemplate, RangeOverListsMapsAndIntegers) {
  Check({
      {"{{ range .l }}[{{ . }}]{{ end }}", R"({"l":[1,"b",2.5]})", "[1][b][2.5]"},
      {"{{ range $i, $e := .l }}{{ $i }}={{ $e }} {{ end }}", R"({"l":["a","b"]})", "0=a 1=b "},
      {"{{ range $k, $v := .m }}{{ $k }}:{{ $v }},{{ end }}", R"({"m":{"b":2,"a":1,"c":3}})", "a:1,b:2,c:3,"},
      {"{{ range $v := .m }}{{ $v }}{{ end }}", R"({"m":{"b":2,"a":1}})", "12"},
      {"{{ range .l }}x{{ else }}empty{{ end }}", R"({"l":[]})", "empty"},
      {"{{ range .missing }}x{{ else }}none{{ end }}", R"({})", "none"},
      {"{{ range 3 }}{{ . }}{{ end }}", "{}", "012"},
      {"{{ range .l }}{{ if eq . 3 }}{{ break }}{{ end }}{{ if eq . 1 }}{{ continue }}{{ end }}{{ . }}{{ end }}",
       R"({"l":[0,1,2,3,4]})", "02"},
      {"{{ range .l }}{{ $.p }}{{ . }}{{ end }}", R"({"l":[1,2],"p":"-"})", "-1-2"},
  });
}

// A template called without an argument runs with no data, so its dot prints as "<no value>".
// block both defines the template and runs it in place.
TEST(GoTemplate, DefineTemplateAndBlock) {
  // The recursive row counts down by slicing: with dot 3, characters 1 to 3 have length 2, then 1
  // to 2 have length 1, then 1 to 1 have length 0, where gt stops the recursion after "321".
  Check({
      {"{{ define \"x\" }}<{{ . }}>{{ end }}{{ template \"x\" .a }}{{ template \"x\" }}", R"({"a":"A"})",
       "<A><<no value>>"},
      {"{{ block \"b\" . }}default {{ .a }}{{ end }}", R"({"a":1})", "default 1"},
      {"{{ define \"r\" }}{{ if gt . 0 }}{{ . }}{{ template \"r\" (len (slice \"xxxxxxxx\" 1 .)) }}{{ end }}{{ end }}"
       "{{ template \"r\" 3 }}",
       "{}", "321"},
  });
}

// A piped value becomes the last argument, so "x" lands in the second %s. and/or return the
// deciding operand itself, not a boolean: or 0 "" gives an empty string, which leaves two spaces
// in the output. len counts bytes, so "héllo" is 6.
TEST(GoTemplate, PipelinesAndBuiltins) {
  // eq with several operands is true if the first equals one of the others. print puts a space
  // between two operands when neither is a string, so 1 2 "a" 3 gives "1 2a3"; println puts one
  // between them regardless.
  Check({
      {"{{ \"x\" | printf \"%s-%s\" \"y\" }}", "{}", "y-x"},
      {"{{ and 1 0 2 }} {{ and 1 2 }} {{ or 0 \"\" }} {{ or 0 \"a\" 1 }}", "{}", "0 2  a"},
      // and/or stop at the deciding operand: the failing call is never made.
      {"{{ or 1 (index .missing 0) }} {{ and 0 (index .missing 0) }}", "{}", "1 0"},
      {"{{ not 0 }} {{ not \"a\" }}", "{}", "true false"},
      {"{{ len .s }} {{ len .l }} {{ len .m }}", R"({"s":"héllo","l":[1,2],"m":{"a":1}})", "6 2 1"},
      {"{{ index .l 1 }} {{ index .m \"a\" }} {{ index .m \"zz\" }} {{ index .n \"a\" \"b\" }}",
       R"({"l":[5,6],"m":{"a":"A"},"n":{"a":{"b":"deep"}}})", "6 A <no value> deep"},
      {"{{ slice \"abcdef\" 1 3 }} {{ slice .l 1 }}", R"({"l":[1,2,3]})", "bc [2 3]"},
      {"{{ eq .a \"x\" \"y\" }} {{ ne 1 2 }} {{ lt 1 2 }} {{ le 2 2 }} {{ gt \"b\" \"a\" }} {{ ge 1.5 2.5 }}",
       R"({"a":"y"})", "true true true true true false"},
      {"{{ eq .missing \"x\" }}", "{}", "false"},
      {"{{ html \"<a href='x'>&\" }} {{ urlquery \"a b&c\" }} {{ js \"it's\" }}", "{}",
       "&lt;a href=&#39;x&#39;&gt;&amp; a+b%26c it\\'s"},
      {"{{ print 1 2 \"a\" 3 \"b\" \"c\" }}|{{ println 1 \"a\" }}", "{}", "1 2a3bc|1 a\n"},
  });
}

// Floats switch to exponent form when the exponent is below -4 or at least 6: 123456.0 stays plain
// and 1000000.0 becomes 1e+06. Misused verbs are not errors; the complaint is written into the
// output, as in "%!d(string=x)", "%!s(MISSING)" and "%!(EXTRA ...)". Verbs apply to the elements
// of a list or map.
TEST(GoTemplate, GoFmtTexts) {
  Check({
      {"{{ .a }} {{ .b }} {{ .c }} {{ .d }} {{ .e }} {{ .f }}",
       R"({"a":1000000.0,"b":123456.0,"c":0.0001,"d":0.00001,"e":1.5e300,"f":-2.5})",
       "1e+06 123456 0.0001 1e-05 1.5e+300 -2.5"},
      {"{{ printf \"%d|%5d|%-4d|%04d|%x|%X|%o|%b|%+d\" 42 42 42 42 255 255 8 5 3 }}", "{}",
       "42|   42|42  |0042|ff|FF|10|101|+3"},
      {"{{ printf \"%s|%q|%v|%10s|%-4s|%.2s\" \"ab\" \"a\\\"b\" \"v\" \"r\" \"l\" \"xyz\" }}", "{}",
       "ab|\"a\\\"b\"|v|         r|l   |xy"},
      {"{{ printf \"%f|%.2f|%e|%g|%8.3f|%v\" 1.5 3.14159 1234.5 0.000012 2.0 2.0 }}", "{}",
       "1.500000|3.14|1.234500e+03|1.2e-05|   2.000|2"},
      {"{{ printf \"%t|%T|%T|%T|%T\" true 1 1.5 \"s\" .l }}", R"({"l":[]})", "true|int|float64|string|[]interface {}"},
      {"{{ printf \"%d %s\" \"x\" 5 }}", "{}", "%!d(string=x) %!s(int=5)"},
      {"{{ printf \"%s %s\" \"a\" }}|{{ printf \"%s\" \"a\" 1 \"b\" }}", "{}",
       "a %!s(MISSING)|a%!(EXTRA int=1, string=b)"},
      {"{{ printf \"%v %s %d\" .m .l .n }}", R"({"m":{"b":[1,2],"a":"x"},"l":["p","q"],"n":[1,2]})",
       "map[a:x b:[1 2]] [p q] [1 2]"},
      {"{{ printf \"%s\" .missing }}|{{ printf \"%v\" nil }}|{{ printf \"%5.1f%%\" 99.44 }}", "{}",
       "%!s(<nil>)|<nil>| 99.4%"},
  });
}

// These texts carry the template name and the line but no column or action, because nothing has
// run yet. The first row puts the bad action after a newline to show that the line is counted.
TEST(GoTemplate, RefusedWhenParsed) {
  Check({
      {"line\n{{ nosuch 1 }}", "{}", "template: t:2: function \"nosuch\" not defined"},
      {"{{ $y }}", "{}", "template: t:1: undefined variable \"$y\""},
      {"{{ if true }}x", "{}", "template: t:1: unexpected EOF"},
      {"{{ end }}", "{}", "template: t:1: unexpected {{end}}"},
      {"{{ break }}", "{}", "template: t:1: {{break}} outside {{range}}"},
      {"{{ .a ", "{}", "template: t:1: unclosed action"},
      {"{{ \"abc }}", "{}", "template: t:1: unterminated quoted string"},
      {"{{ 3x }}", "{}", "template: t:1: bad number syntax: \"3x\""},
      {"{{ ( 1 }}", "{}", "template: t:1: unclosed left paren"},
      {"{{/* open }}", "{}", "template: t:1: unclosed comment"},
      {"{{ if }}{{ end }}", "{}", "template: t:1: missing value for if"},
      {"{{ template .x }}", "{}", "template: t:1: unexpected \".x\" in template clause"},
      {"{{ | 1 }}", "{}", "template: t:1: unexpected \"|\" in command"},
  });
}

// Execution errors add a column, counted in bytes from 0, and the failing part. A field chain is
// placed at its second field: in "{{ .s.x }}" the .s starts at 3 and .x at 5, so the text says
// 1:5. A whole number from the data is named int64 here, while a literal is int.
TEST(GoTemplate, ExecutionErrors) {
  Check({
      {"a\n  {{ .a.b.c }}", R"({"a":{}})",
       "template: t:2:7: executing \"t\" at <.a.b.c>: nil pointer evaluating interface {}.c"},
      {"{{ .s.x }}", R"({"s":"str"})", "template: t:1:5: executing \"t\" at <.s.x>: can't evaluate field x in type interface {}"},
      {"{{ eq .f 1 }}", R"({"f":1.5})",
       "template: t:1:3: executing \"t\" at <eq .f 1>: error calling eq: incompatible types for comparison: float64 and int"},
      {"{{ lt .l 1 }}", R"({"l":[]})",
       "template: t:1:3: executing \"t\" at <lt .l 1>: error calling lt: invalid type for comparison"},
      {"{{ index .l 5 }}", R"({"l":[1]})",
       "template: t:1:3: executing \"t\" at <index .l 5>: error calling index: index out of range: 5"},
      {"{{ printf .n }}", R"({"n":2})",
       "template: t:1:10: executing \"t\" at <.n>: wrong type for value; expected string; got int64"},
      {"{{ not }}", "{}", "template: t:1:3: executing \"t\" at <not>: wrong number of args for not: want 1 got 0"},
      {"{{ template \"nope\" }}", "{}",
       "template: t:1:12: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not defined"},
      {"{{ range .s }}{{ end }}", R"({"s":"abc"})",
       "template: t:1:9: executing \"t\" at <.s>: range can't iterate over abc"},
      {"{{ nil }}", "{}", "template: t:1:3: executing \"t\" at <nil>: nil is not a command"},
      {"{{ 1 2 }}", "{}", "template: t:1:3: executing \"t\" at <1>: can't give argument to non-function 1"},
      {"{{ define \"loop\" }}{{ template \"loop\" }}{{ end }}{{ template \"loop\" }}", "{}",
       // Go allows 100000 nested calls; we stop at 200.
       "template: t:1:31: executing \"loop\" at <{{template \"loop\"}}>: exceeded maximum template depth (200)"},
  });
}

// The files share one set of names, so a define in a later file wins for calls from any of them.
TEST(GoTemplate, LaterDefinesReplaceEarlierOnesButEmptyOnesDoNot) {
  Templates set("gotpl", Builtins());
  ASSERT_TRUE(set.Parse("a", "{{ define \"x\" }}first{{ end }}"));
  ASSERT_TRUE(set.Parse("b", "{{ define \"x\" }}second{{ end }}{{ template \"x\" }}"));
  // An empty body under the name of file "b" must not wipe out that file; executing "b" below
  // still has to print "second".
  ASSERT_TRUE(set.Parse("c", "{{ define \"b\" }}{{ end }}"));
  auto r = set.Execute("b", Value());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "second");
  // Looking up an unknown name fails on execution and has its own text, without line or column,
  // since no template was entered.
  auto missing = set.Execute("zz", Value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "template: no template \"zz\" associated with template \"gotpl\"");
}

// Calls the number formatter directly, so precisions and formats can be checked that the template
// rows do not reach.
TEST(GoFmt, FloatsAsGoWritesThem) {
  struct F {
    double v;
    char fmt;
    int prec;
    const char* want;
  };
  // Precision -1 asks for the fewest digits that read back as the same double, so 1/3 needs
  // sixteen. With 'g' a precision counts significant digits: 1234.5678 at 3 gives 1.23e+03. With
  // 'f' it counts decimals, and exact ties go to the even digit, so 0.5 becomes 0 and 1.5 becomes
  // 2. Negative zero keeps its sign.
  for (const F& f : std::vector<F>{{1e6, 'g', -1, "1e+06"},
                                   {999999, 'g', -1, "999999"},
                                   {1e21, 'g', -1, "1e+21"},
                                   {0.1, 'g', -1, "0.1"},
                                   {1.0 / 3, 'g', -1, "0.3333333333333333"},
                                   {123456789, 'g', -1, "1.23456789e+08"},
                                   {0, 'g', -1, "0"},
                                   {-0.0, 'g', -1, "-0"},
                                   {2.5, 'e', -1, "2.5e+00"},
                                   {1e-7, 'f', -1, "0.0000001"},
                                   {1234.5678, 'g', 3, "1.23e+03"},
                                   {0.5, 'f', 0, "0"},
                                   {1.5, 'f', 0, "2"}}) {
    EXPECT_EQ(FormatFloat(f.v, f.fmt, f.prec), f.want) << f.v << " " << f.fmt << f.prec;
  }
}

}  // namespace
}  // namespace halcyra::helm::tmpl
