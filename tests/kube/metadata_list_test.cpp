// The metadata list parser: what it keeps of odd pages (escapes, numbers
// where strings belong, nested fields of the same names, duplicate keys,
// items that are no objects, absent tokens), the same outcome however the
// body is cut into buffers, and the stream parser's own errors.
#include "kube/rest/metadata_list.h"

#include <algorithm>
#include <variant>

#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace halcyra::kube {
namespace {

namespace json = boost::json;
using Table = std::map<std::string, std::string>;

// Both readers fill this: Parse from the MetadataListParser under test, FromTree from a whole JSON
// tree. Each field here has to be printed by Show as well, or a difference in it would go
// unnoticed.
struct Page {
  std::vector<ListedMeta> items;
  std::string resource_version;
  std::string continue_token;
};
// The page, or the error text.
using Outcome = std::variant<Page, std::string>;

// The outcome as text, so that a mismatch shows what differs.
std::string Show(const Outcome& o) {
  // The prefix keeps an error from ever comparing equal to a page, whose text starts with "rv=".
  if (const auto* e = std::get_if<std::string>(&o)) return "error: " + *e;
  const Page& p = std::get<Page>(o);
  std::string s = "rv=" + p.resource_version + " continue=" + p.continue_token + " items:";
  // An absent table prints as "-" and an empty one as "{}", so that labels of a wrong type and
  // labels that are an empty object stay distinct. Table is a sorted map, so the order of keys in
  // the body has no effect on the text.
  auto table = [&](const std::optional<Table>& t) {
    if (!t) return std::string("-");
    std::string out = "{";
    for (const auto& [k, v] : *t) out += k + "=" + v + ";";
    return out + "}";
  };
  for (const auto& i : p.items) {
    s += " [" + i.namespace_ + "/" + i.name + " labels " + table(i.labels) + " annotations " + table(i.annotations) + "]";
  }
  return s;
}

// The body written in the pieces between `cuts`, then finished.
Outcome Parse(std::string_view body, const std::vector<size_t>& cuts, bool annotations = true) {
  // Each call makes its own parser, so no state is carried from one cut to the next.
  MetadataListParser parser(annotations);
  boost::system::error_code ec;
  size_t at = 0;
  // Cuts must rise and stay within the body: `cut - at` is unsigned, so a cut below the one before
  // would wrap to a huge length. A cut at 0 or at the body's size is allowed and gives an empty
  // write on one side.
  for (size_t cut : cuts) {
    parser.write(body.data() + at, cut - at, ec);
    if (ec) return ec.message();
    at = cut;
  }
  // The rest after the last cut, or the whole body when there are no cuts.
  parser.write(body.data() + at, body.size() - at, ec);
  if (ec) return ec.message();
  // Only finish can tell that the body stopped too early, since every write of a cut-short body
  // may succeed. Its error and those of write are returned as bare messages, which lets the syntax
  // test compare them directly with TreeError.
  parser.finish(ec);
  if (ec) return ec.message();
  // Bodies that are valid JSON but have the wrong shape, such as items that are a string, are
  // reported here at the latest, with a text of the parser's own.
  auto out = parser.release();
  if (!out) return out.error().message();
  return Page{std::move(out->items), std::move(out->resource_version), std::move(out->continue_token)};
}

// The stream parser's error for the same body, with the client's options.
std::string TreeError(std::string_view body) {
  json::parse_options opts;
  // The nesting limit decides the outcome of the body of 10001 brackets below, which is one level
  // too deep.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  json::stream_parser parser({}, opts);
  boost::system::error_code ec;
  parser.write(body.data(), body.size(), ec);
  // Finishing after a failed write is avoided so that the first error is the one reported. Without
  // an error this returns the text of a zero error code, which the caller has to recognise.
  if (!ec) parser.finish(ec);
  return ec.message();
}

// What the page's JSON tree gives, read as a listing by metadata reads it.
Outcome FromTree(std::string_view body, bool annotations) {
  json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  // This overload throws on bad syntax, so FromTree is only for well-formed bodies. For duplicate
  // keys Boost.JSON keeps the last value, which is where the "last one wins" rule of the cases
  // comes from.
  const json::value v = json::parse(body, {}, opts);
  if (!v.is_object()) return std::string("failed to decode response body: the list is not a JSON object");
  // An absent field and one that is no string both read as empty, so `"resourceVersion":7` gives
  // "".
  auto str = [](const json::object& o, std::string_view k) {
    const auto* f = o.if_contains(k);
    return f && f->is_string() ? std::string(f->get_string()) : std::string();
  };
  // No table at all is told apart from a table without usable entries: `"labels":[]` gives
  // nullopt, while `"annotations":{"n":1}` gives an empty Table.
  auto table = [](const json::object& o, std::string_view k) -> std::optional<Table> {
    const auto* f = o.if_contains(k);
    if (!f || !f->is_object()) return std::nullopt;
    Table t;
    for (const auto& [key, value] : f->get_object()) {
      // Entries that are no strings are dropped one by one and don't spoil the rest:
      // {"a":1,"b":"x"} becomes {b=x}.
      if (value.is_string()) t.emplace(key, value.get_string());
    }
    return t;
  };
  Page p;
  const json::object& list = v.get_object();
  if (const auto* m = list.if_contains("metadata"); m && m->is_object()) {
    p.resource_version = str(m->get_object(), "resourceVersion");
    p.continue_token = str(m->get_object(), "continue");
  }
  const auto* items = list.if_contains("items");
  // This wording differs from the parser's, which names the kind found. It is never compared for
  // the cases that expect an error, and shows up only if a case that expects a page is wrong.
  if (items && !items->is_array() && !items->is_null()) return std::string("items is no array");
  if (!items || items->is_null()) return p;
  for (const auto& item : items->get_array()) {
    // An item is skipped if it is no object or its metadata is missing or no object. An empty
    // metadata object is enough to keep it, with empty name and namespace.
    const auto* m = item.is_object() ? item.get_object().if_contains("metadata") : nullptr;
    if (!m || !m->is_object()) continue;
    const json::object& meta = m->get_object();
    p.items.push_back(ListedMeta{str(meta, "name"), str(meta, "namespace"), table(meta, "labels"),
                                 annotations ? table(meta, "annotations") : std::nullopt});
  }
  return p;
}

// The namespace comes first here, but ListedMeta is filled with the name first, hence the swapped
// moves. Leaving out a table means it is absent, which is not the same as passing Table{}.
ListedMeta Meta(std::string ns, std::string name, std::optional<Table> labels = std::nullopt,
                std::optional<Table> annotations = std::nullopt) {
  return ListedMeta{std::move(name), std::move(ns), std::move(labels), std::move(annotations)};
}

// One body with the outcome expected for every way of cutting it. The annotations flag comes last
// with a default so that only the case that turns them off has to name it.
struct Case {
  const char* what;
  std::string body;
  Outcome want;
  bool annotations = true;
};

// The duplicate keys case shows that a later value replaces the earlier one whole, with no
// merging. Its second labels object drops k=1; in it j ends as "3", and i disappears because its
// last value is the number 5. Likewise the namespace "x" is lost to the later 7, and the last item
// keeps only "second" because its first metadata, name and labels included, is discarded. The
// list's later metadata has no continue, so the earlier "c" is gone too.
std::vector<Case> Cases() {
  return {
      {"a plain page",
       R"({"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1","metadata":{"resourceVersion":"41","continue":"eyJ2IjoxfQ","remainingItemCount":3},"items":[{"kind":"PartialObjectMetadata","metadata":{"name":"a","namespace":"ns","uid":"u-1","labels":{"app":"web","tier":"x"},"annotations":{"note":"n"}}}]})",
       Page{{Meta("ns", "a", Table{{"app", "web"}, {"tier", "x"}}, Table{{"note", "n"}})}, "41", "eyJ2IjoxfQ"}},
      {"escaped strings",
       R"({"metadata":{"resourceVersion":"\u0034\u0032"},"items":[{"metadata":{"name":"a\"b\\c\/d\u00e9\ud83d\ude00","namespace":"n\ts","labels":{"k\u0065y":"line\nbreak","\"q\"":"\\"}}}]})",
       Page{{Meta("n\ts", "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80", Table{{"key", "line\nbreak"}, {"\"q\"", "\\"}})}, "42", ""}},
      {"numbers, bools and nulls where strings and tables belong",
       R"({"metadata":{"resourceVersion":7,"continue":null},"items":[{"metadata":{"name":5,"namespace":-1.5e3,"labels":{"a":1,"b":"x","c":true,"d":null,"e":{"x":"y"},"f":["z"],"g":18446744073709551615},"annotations":12}}]})",
       Page{{Meta("", "", Table{{"b", "x"}})}, "", ""}},
      {"tables that are no objects, and empty ones",
       R"({"items":[{"metadata":{"name":"a","labels":[],"annotations":"x"}},{"metadata":{"name":"b","labels":{},"annotations":{"n":1}}}]})",
       Page{{Meta("", "a"), Meta("", "b", Table{}, Table{})}, "", ""}},
      {"fields of the same names deeper down change nothing",
       R"({"items":[{"spec":{"metadata":{"name":"inner"},"items":[{"metadata":{"name":"deep"}}]},"metadata":{"name":"a","managedFields":[{"manager":"m","fieldsV1":{"f:metadata":{"f:labels":{"name":"x","labels":{}}}}}],"ownerReferences":[{"name":"owner","namespace":"o"}],"labels":{"app":"web"},"extra":{"labels":{"no":"no"},"name":"no"}},"status":{"metadata":{"name":"no"}}}],"spec":{"metadata":{"resourceVersion":"no","continue":"no"}}})",
       Page{{Meta("", "a", Table{{"app", "web"}})}, "", ""}},
      {"no continue token and no list metadata",
       R"({"kind":"List","items":[{"metadata":{"name":"a"}}]})", Page{{Meta("", "a")}, "", ""}},
      {"the last of duplicate keys wins",
       R"({"metadata":{"resourceVersion":"1","continue":"c"},"items":[{"metadata":{"name":"old"}}],"items":[{"metadata":{"name":"a","name":"b","namespace":"x","namespace":7,"labels":{"k":"1"},"labels":{"j":"2","j":"3","i":"4","i":5}}},{"metadata":{"name":"gone"},"metadata":"no"},{"metadata":5,"metadata":{"name":"back"}},{"metadata":{"name":"first","labels":{"x":"y"}},"metadata":{"namespace":"second"}}],"metadata":{"resourceVersion":"2"}})",
       Page{{Meta("", "b", Table{{"j", "3"}}), Meta("", "back"), Meta("second", "")}, "2", ""}},
      {"list metadata given up for a later one that is no object",
       R"({"metadata":{"resourceVersion":"1","continue":"c"},"metadata":[]})", Page{{}, "", ""}},
      {"items that are no objects or have no object metadata are left out",
       R"({"items":[1,"x",null,true,[{"metadata":{"name":"no"}}],{"metadata":5},{"metadata":[]},{"kind":"A"},{"metadata":{}},{"metadata":{"name":"z"}}]})",
       Page{{Meta("", ""), Meta("", "z")}, "", ""}},
      {"annotations not asked for",
       R"({"items":[{"metadata":{"name":"s","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{}}"},"labels":{"a":"b"}}}]})",
       Page{{Meta("", "s", Table{{"a", "b"}})}, "", ""}, false},
      {"null items are an empty list", R"({"items":null,"metadata":{"continue":"c"}})", Page{{}, "", "c"}},
      {"absent items are an empty list", R"({"kind":"List"} )", Page{{}, "", ""}},
      {"items given up for a later null", R"({"items":[{"metadata":{"name":"a"}}],"items":null})", Page{{}, "", ""}},
      {"a body that is no object", R"([{"metadata":{"name":"a"}}])",
       std::string("failed to decode response body: the list is not a JSON object")},
      {"a string body", R"("items")", std::string("failed to decode response body: the list is not a JSON object")},
      {"items that are an object", R"({"items":{"metadata":{"name":"a"}}})",
       std::string("failed to decode response body: the list's items is an object, not an array")},
      {"items that are a string", R"({"items":"a"})",
       std::string("failed to decode response body: the list's items is a string, not an array")},
      {"items that are a bool", R"({"items":false})",
       std::string("failed to decode response body: the list's items is a bool, not an array")},
      {"items that are a number", R"({"items":[],"items":-2.5})",
       std::string("failed to decode response body: the list's items is a number, not an array")},
  };
}

TEST(MetadataListParserTest, KeepsWhatTheTreeWouldGiveHoweverTheBodyIsCut) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string want = Show(c.want);
    // The table's reading is the tree's.
    if (std::holds_alternative<Page>(c.want)) {
      // Cases that expect an error are left out, because FromTree words some of them differently.
      EXPECT_EQ(Show(FromTree(c.body, c.annotations)), want);
    }
    EXPECT_EQ(Show(Parse(c.body, {}, c.annotations)), want);
    // Every cut into two buffers (inside escapes, keys, numbers and
    // literals among them), and one byte at a time.
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      // Both ends are included, so a body of n bytes is parsed n + 1 times, the first and last
      // time with an empty buffer. The assertion stops at the first bad cut instead of repeating
      // the same mismatch for each later one.
      ASSERT_EQ(Show(Parse(c.body, {cut}, c.annotations)), want) << "cut at " << cut;
    }
    std::vector<size_t> bytes;
    // Cuts 1 to n - 1 make n writes of one byte each, the last of them being the write of the rest
    // in Parse.
    for (size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(Show(Parse(c.body, bytes, c.annotations)), want);
  }
}

// The expected texts are taken from TreeError at run time and not spelled out, so the test holds
// whatever wording the library uses. What it pins is that the metadata parser reports the same
// error as a plain stream parser, wherever the body is cut.
TEST(MetadataListParserTest, SyntaxErrorsAreTheStreamParsers) {
  const std::string bodies[] = {
      R"({"items":[{"metadata":{"name":"a")",    // cut short
      R"({"items":[{"metadata":{"name":"a"}},]})",  // a stray comma
      R"({"items":[]} {})",                         // a second value
      R"({"items":[{"metadata":{"name":"\x"}}]})",  // a bad escape
      R"({"items":[{"metadata":{"name":"\ud800"}}]})",
      R"({"items":[{"metadata":{"labels":{"a":01}}}]})",
      R"({"items":[{"metadata":{"labels":{"a":tru}}}]})",
      "{\"items\":[{\"metadata\":{\"name\":\"a\nb\"}}]}",  // a raw line break in a string
      "{\"items\":[{\"metadata\":{\"name\":\"\xff\xfe\"}}]}",  // not UTF-8: taken, as Go takes it
      std::string(10001, '[') + std::string(10001, ']'),     // too deep
  };
  for (const std::string& body : bodies) {
    // The deep body is 20002 bytes long, too much for a trace.
    SCOPED_TRACE(body.substr(0, 60));
    const std::string want = TreeError(body);
    auto got = Parse(body, {});
    // A body the stream parser accepts, as the one with invalid UTF-8 under these options, must
    // give a page here too. The text for "no error" comes from the error category, so both forms
    // are taken.
    if (want.empty() || want == "Success") {
      EXPECT_TRUE(std::holds_alternative<Page>(got));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), want);
    // The step keeps long bodies affordable: bodies under 80 bytes are cut at every position,
    // while the deep one moves by 20002 / 40 = 500 bytes and gets 41 cuts.
    for (size_t cut = 0; cut <= body.size(); cut += std::max<size_t>(1, body.size() / 40)) {
      auto split = Parse(body, {cut});
      ASSERT_TRUE(std::holds_alternative<std::string>(split)) << "cut at " << cut;
      EXPECT_EQ(std::get<std::string>(split), want) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace halcyra::kube
