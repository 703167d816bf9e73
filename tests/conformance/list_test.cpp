// Lists through our client: paging with limit/continue/remainingItemCount,
// resourceVersion=0 and quorum lists, the resourceVersion errors, label and
// field selectors (those the server refuses, with its exact texts), the
// metadata-only form and Table output.
#include <set>

#include "conformance.h"
#include "kube/apimachinery/errors.h"

namespace halcyra::conformance {
namespace {

using kube::ListOptions;
namespace resources = kube::resources;

class ListTest : public ConformanceTest {
 protected:
  // A namespace with configmaps p1..p5 (labels app=a1, a0, a1, a0, a1, tier
  // front for p1 and p2, back for the rest, n=1..5; p1 and p2 with one data
  // key); returns its name.
  std::string FiveConfigMaps() {
    std::string ns = Namespace("list");
    auto cms = Resource(resources::kConfigMaps, ns);
    for (int i = 1; i <= 5; ++i) {
      json::object obj{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", json::object{{"name", fmt::format("p{}", i)},
                                                 {"labels", json::object{{"app", fmt::format("a{}", i % 2)},
                                                                         {"tier", i <= 2 ? "front" : "back"},
                                                                         {"n", std::to_string(i)}}}}}};
      if (i <= 2) obj["data"] = json::object{{"k", "v"}};
      auto created = cms.Create(ctx(), obj);
      EXPECT_TRUE(created) << created.error().message();
    }
    return ns;
  }

  static std::vector<std::string> Names(const kube::ObjectList& list) {
    std::vector<std::string> out;
    for (const auto& item : list.items()) out.push_back(Str(item, "metadata.name"));
    return out;
  }
};

TEST_P(ListTest, PagesWithContinueAndRemainingItemCount) {
  std::string ns = FiveConfigMaps();
  auto cms = Resource(resources::kConfigMaps, ns);
  auto first = cms.List(ctx(), {.limit = 2});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Str(first->list, "kind"), "ConfigMapList");
  EXPECT_EQ(Str(first->list, "apiVersion"), "v1");
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"p1", "p2"}));
  // Items of built-in lists carry no kind of their own.
  EXPECT_FALSE(first->items()[0].as_object().contains("kind"));
  EXPECT_FALSE(first->items()[0].as_object().contains("apiVersion"));
  EXPECT_FALSE(first->continue_token.empty());
  EXPECT_EQ(first->remaining_item_count, 3);
  EXPECT_FALSE(first->resource_version.empty());

  std::vector<std::string> names = Names(*first);
  std::string token = first->continue_token;
  std::vector<std::optional<int64_t>> remaining;
  while (!token.empty()) {
    auto page = cms.List(ctx(), {.limit = 2, .continue_token = token});
    ASSERT_TRUE(page) << page.error().message();
    // Every page is of the first page's snapshot.
    EXPECT_EQ(page->resource_version, first->resource_version);
    for (auto& n : Names(*page)) names.push_back(n);
    remaining.push_back(page->remaining_item_count);
    token = page->continue_token;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(remaining, (std::vector<std::optional<int64_t>>{1, std::nullopt}));

  // With a selector the server cannot count what remains.
  auto selected = cms.List(ctx(), {.label_selector = "app=a1", .limit = 2});
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(Names(*selected), (std::vector<std::string>{"p1", "p3"}));
  EXPECT_FALSE(selected->continue_token.empty());
  EXPECT_EQ(selected->remaining_item_count, std::nullopt);
  auto rest = cms.List(ctx(), {.label_selector = "app=a1", .limit = 2, .continue_token = selected->continue_token});
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(Names(*rest), (std::vector<std::string>{"p5"}));
  EXPECT_TRUE(rest->continue_token.empty());

  // A limit that fits everything: no continue.
  auto all = cms.List(ctx(), {.limit = 5});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->items().size(), 5u);
  EXPECT_TRUE(all->continue_token.empty());
  EXPECT_FALSE(all->remaining_item_count);
}

TEST_P(ListTest, ResourceVersionZeroAndQuorumLists) {
  std::string ns = FiveConfigMaps();
  auto cms = Resource(resources::kConfigMaps, ns);
  // resourceVersion=0 is served from the cache, which ignores the limit.
  for (std::string match : {"", "NotOlderThan"}) {
    SCOPED_TRACE("resourceVersionMatch=" + match);
    auto cached = cms.List(ctx(), {.resource_version = "0", .resource_version_match = match, .limit = 2});
    ASSERT_TRUE(cached) << cached.error().message();
    EXPECT_EQ(cached->items().size(), 5u);
    EXPECT_TRUE(cached->continue_token.empty());
  }
  // A quorum list (no resourceVersion) sees a write made just before.
  auto created = cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"p6"}})"));
  ASSERT_TRUE(created) << created.error().message();
  auto quorum = cms.List(ctx());
  ASSERT_TRUE(quorum) << quorum.error().message();
  EXPECT_EQ(quorum->items().size(), 6u);
  EXPECT_GE(std::stoll(quorum->resource_version), std::stoll(Str(*created, "metadata.resourceVersion")));
  // An exact list at the current version is the same list.
  auto exact = cms.List(ctx(), {.resource_version = quorum->resource_version, .resource_version_match = "Exact"});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(Names(*exact), Names(*quorum));
}

TEST_P(ListTest, ResourceVersionAndContinueErrors) {
  std::string ns = Namespace("listerr");
  auto cms = Resource(resources::kConfigMaps, ns);
  auto current = cms.List(ctx());
  ASSERT_TRUE(current);
  int64_t rv = std::stoll(current->resource_version);

  struct Case {
    std::string name;
    ListOptions opts;
    StatusParts want;
  };
  const std::vector<Case> cases = {
      {"resourceVersionMatch without resourceVersion",
       {.resource_version_match = "Exact"},
       {422, "Invalid",
        "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden "
        "unless resourceVersion is provided"}},
      {"resourceVersion not a number",
       {.resource_version = "abc"},
       {400, "BadRequest",
        "invalid resource version: resourceVersion: Invalid value: \"abc\": strconv.ParseUint: parsing \"abc\": "
        "invalid syntax"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = cms.List(ctx(), c.opts);
    ASSERT_FALSE(list);
    EXPECT_EQ(PartsOfError(list.error()), c.want);
    EXPECT_EQ(list.error().message(), c.want.message);
  }

  // A version from the future: the server waits a little for it, then times out.
  auto future = cms.List(ctx(), {.resource_version = std::to_string(rv + 1000000), .limit = 1});
  ASSERT_FALSE(future);
  auto parts = PartsOfError(future.error());
  EXPECT_EQ(parts.code, 504);
  EXPECT_EQ(parts.reason, "Timeout");
  EXPECT_TRUE(parts.message.starts_with(fmt::format("Timeout: Too large resource version: {}, current: ", rv + 1000000)))
      << parts.message;
  EXPECT_TRUE(kube::IsTimeout(future.error()));

  // A continue token that is not one.
  auto garbage = cms.List(ctx(), {.limit = 1, .continue_token = "garbage"});
  ASSERT_FALSE(garbage);
  parts = PartsOfError(garbage.error());
  EXPECT_EQ(parts.code, 400);
  EXPECT_EQ(parts.reason, "BadRequest");
  EXPECT_TRUE(parts.message.starts_with("invalid continue token: continue key is not valid: ")) << parts.message;
}

TEST_P(ListTest, LabelAndFieldSelectors) {
  std::string ns = FiveConfigMaps();
  auto cms = Resource(resources::kConfigMaps, ns);
  struct Accepted {
    std::string label, field;
    std::vector<std::string> names;
  };
  const std::vector<Accepted> accepted = {
      {"app=a1", "", {"p1", "p3", "p5"}},
      {"app==a1", "", {"p1", "p3", "p5"}},
      {"app!=a1", "", {"p2", "p4"}},
      {"app in (a0,zz)", "", {"p2", "p4"}},
      {"app notin (a0)", "", {"p1", "p3", "p5"}},
      {"app=a1,tier=front", "", {"p1"}},
      {"tier", "", {"p1", "p2", "p3", "p4", "p5"}},
      {"!tier", "", {}},
      {"", "metadata.name=p2", {"p2"}},
      {"", "metadata.name!=p2", {"p1", "p3", "p4", "p5"}},
      {"", "metadata.name==p3,metadata.namespace=" + ns, {"p3"}},
      {"app=a1", "metadata.name!=p1", {"p3", "p5"}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE("labels '" + c.label + "' fields '" + c.field + "'");
    auto list = cms.List(ctx(), {.label_selector = c.label, .field_selector = c.field});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Names(*list), c.names);
  }
  // Gt and Lt compare integers (a label that is none never matches).
  for (const auto& [label, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"n>3", {"p4", "p5"}}, {"n<2", {"p1"}}, {"app>0", {}}}) {
    SCOPED_TRACE("labels '" + label + "'");
    auto list = cms.List(ctx(), {.label_selector = label});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Names(*list), names);
  }

  // Refused, with the server's texts, all 400 BadRequest.
  struct Refused {
    kube::GroupVersionResource gvr;
    std::string label, field;
    std::string message;
  };
  constexpr std::string_view kNamePart =
      "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
      "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  constexpr std::string_view kLabelValue =
      "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
      "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
      "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
  const std::vector<Refused> refused = {
      {resources::kPods, "", "spec.foo=bar", "field label not supported: spec.foo"},
      {resources::kPods, "", "spec.nodeName", "invalid selector: 'spec.nodeName'; can't understand 'spec.nodeName'"},
      {resources::kConfigMaps, "", "data.a=b",
       "\"data.a\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\""},
      {resources::kConfigMaps, "app===x", "", "unable to parse requirement: found '=', expected: identifier"},
      {resources::kConfigMaps, "a in b", "", "unable to parse requirement: found 'b' expected: '('"},
      {resources::kConfigMaps, "a notin", "", "unable to parse requirement: found '' expected: '('"},
      {resources::kConfigMaps, "a in (b", "", "unable to parse requirement: found '', expected: ',' or ')'"},
      {resources::kConfigMaps, "a,", "", "found '', expected: identifier after ','"},
      {resources::kConfigMaps, "a=b=c", "", "found '=', expected: ',' or 'end of string'"},
      {resources::kConfigMaps, "a b", "", "unable to parse requirement: found 'b', expected: in, notin, =, ==, !=, gt, lt"},
      {resources::kConfigMaps, "x>a", "",
       "unable to parse requirement: values[0]: Invalid value: \"a\": for 'Gt', 'Lt' operators, the value must be an "
       "integer"},
      // Every failure of a requirement, in brackets.
      {resources::kConfigMaps, "x>-a", "",
       fmt::format("unable to parse requirement: [values[0]: Invalid value: \"-a\": for 'Gt', 'Lt' operators, the "
                   "value must be an integer, values[0][x]: Invalid value: \"-a\": {}]",
                   kLabelValue)},
      {resources::kConfigMaps, "-bad", "", fmt::format("unable to parse requirement: <nil>: Invalid value: \"-bad\": {}", kNamePart)},
      {resources::kConfigMaps, "app=-x", "",
       fmt::format("unable to parse requirement: values[0][app]: Invalid value: \"-x\": {}", kLabelValue)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.gvr.resource + " labels '" + c.label + "' fields '" + c.field + "'");
    auto list = Resource(c.gvr, ns).List(ctx(), {.label_selector = c.label, .field_selector = c.field});
    ASSERT_FALSE(list);
    EXPECT_EQ(PartsOfError(list.error()), (StatusParts{400, "BadRequest", c.message}));
  }

  // Fields the server knows for its kinds.
  for (const auto& [gvr, field] : std::vector<std::pair<kube::GroupVersionResource, std::string>>{
           {resources::kPods, "spec.nodeName=node-0"},
           {resources::kPods, "status.phase==Running"},
           {resources::kPods, "spec.host=node-0"},
           {resources::kEvents, "involvedObject.kind=Pod,involvedObject.name=web"},
           {resources::kSecrets, "type=Opaque"},
           {resources::kNamespaces, "status.phase=Active"},
       }) {
    SCOPED_TRACE(gvr.resource + " " + field);
    auto list = (gvr == resources::kNamespaces ? Resource(gvr) : Resource(gvr, ns)).List(ctx(), {.field_selector = field});
    EXPECT_TRUE(list) << list.error().message();
  }
}

TEST_P(ListTest, MetadataOnlyLists) {
  std::string ns = FiveConfigMaps();
  auto meta = admin().MetadataResource(resources::kConfigMaps).Namespace(ns);
  auto page = meta.List(ctx(), {.limit = 2});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(Str(page->list, "kind"), "PartialObjectMetadataList");
  EXPECT_EQ(Str(page->list, "apiVersion"), "meta.k8s.io/v1");
  ASSERT_EQ(page->items().size(), 2u);
  const auto& item = page->items()[0];
  EXPECT_EQ(Str(item, "kind"), "PartialObjectMetadata");
  EXPECT_EQ(Str(item, "apiVersion"), "meta.k8s.io/v1");
  EXPECT_EQ(Str(item, "metadata.name"), "p1");
  EXPECT_EQ(Str(item, "metadata.labels.app"), "a1");
  EXPECT_FALSE(item.as_object().contains("data"));
  EXPECT_EQ(page->remaining_item_count, 3);
  EXPECT_FALSE(page->continue_token.empty());

  auto one = meta.Get(ctx(), "p2");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(Str(*one, "kind"), "PartialObjectMetadata");
  EXPECT_FALSE(one->as_object().contains("data"));

  // Both forms go out labelled plain application/json.
  for (const auto& [path, accept] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/namespaces/" + ns + "/configmaps",
            "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json"},
           {"/api/v1/namespaces/" + ns + "/configmaps/p2",
            "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json"}}) {
    auto resp = Raw({.path = path, .accept = accept});
    EXPECT_EQ(resp.status, 200) << path;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << path;
  }
}

TEST_P(ListTest, TableOutput) {
  std::string ns = FiveConfigMaps();
  constexpr const char* kTable = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  auto resp = Raw({.path = "/api/v1/namespaces/" + ns + "/configmaps", .query = {{"limit", "2"}}, .accept = kTable});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
  json::value table = ParseJson(resp.body);
  EXPECT_EQ(Str(table, "kind"), "Table");
  EXPECT_EQ(Str(table, "apiVersion"), "meta.k8s.io/v1");
  std::vector<std::string> columns;
  for (const auto& c : At(table, "columnDefinitions").as_array()) columns.push_back(Str(c, "name"));
  EXPECT_EQ(columns, (std::vector<std::string>{"Name", "Data", "Age"}));
  EXPECT_EQ(Str(table, "columnDefinitions.0.format"), "name");
  EXPECT_FALSE(Str(table, "metadata.continue").empty());
  EXPECT_EQ(At(table, "metadata.remainingItemCount"), json::value(3));
  ASSERT_EQ(At(table, "rows").as_array().size(), 2u);
  EXPECT_EQ(Str(table, "rows.0.cells.0"), "p1");
  EXPECT_EQ(At(table, "rows.0.cells.1"), json::value(1));
  EXPECT_FALSE(Str(table, "rows.0.cells.2").empty());
  EXPECT_EQ(Str(table, "rows.0.object.kind"), "PartialObjectMetadata");
  EXPECT_EQ(Str(table, "rows.0.object.metadata.name"), "p1");

  // includeObject=None: rows without objects (null); Object: whole ones.
  auto bare = Raw({.path = "/api/v1/namespaces/" + ns + "/configmaps", .query = {{"includeObject", "None"}},
                   .accept = kTable});
  ASSERT_EQ(bare.status, 200);
  json::value rows = At(ParseJson(bare.body), "rows");
  ASSERT_EQ(rows.as_array().size(), 5u);
  ASSERT_TRUE(rows.as_array()[0].as_object().contains("object")) << "the key stays, null: " << json::serialize(rows);
  EXPECT_TRUE(At(rows, "0.object").is_null()) << json::serialize(rows);
  auto whole = Raw({.path = "/api/v1/namespaces/" + ns + "/configmaps", .query = {{"includeObject", "Object"}, {"limit", "1"}},
                    .accept = kTable});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(Str(ParseJson(whole.body), "rows.0.object.kind"), "ConfigMap");
  EXPECT_EQ(Str(ParseJson(whole.body), "rows.0.object.data.k"), "v");

  // One object as a table.
  auto single = Raw({.path = "/api/v1/namespaces/" + ns + "/configmaps/p3", .accept = kTable});
  ASSERT_EQ(single.status, 200);
  EXPECT_EQ(single.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(At(ParseJson(single.body), "rows").as_array().size(), 1u);

  // Protobuf only: the fake serves JSON alone, the real server protobuf too.
  auto proto = Raw({.path = "/api/v1/namespaces/" + ns + "/configmaps", .accept = "application/vnd.kubernetes.protobuf"});
  if (real()) {
    EXPECT_EQ(proto.status, 200);
    EXPECT_EQ(proto.headers.Get("Content-Type"), "application/vnd.kubernetes.protobuf");
  } else {
    EXPECT_EQ(proto.status, 406);
    EXPECT_EQ(PartsOfStatus(ParseJson(proto.body)),
              (StatusParts{406, "NotAcceptable",
                           "only the following media types are accepted: application/json, application/yaml, "
                           "application/vnd.kubernetes.protobuf"}));
  }
}

CONFORMANCE_TARGETS(ListTest);

}  // namespace
}  // namespace halcyra::conformance
