// A CustomResourceDefinition created through our client becomes Established
// and served: discovery, objects, patches (not strategic), status and scale,
// printer columns in Table output; deleting it stops the serving.
#include "conformance.h"
#include "kube/rest/discovery.h"
#include "kube/apimachinery/errors.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;
using kube::PatchType;

// Builds the manifest with fmt::format, so each literal JSON brace is doubled and {0} is the
// group. The API server accepts a CRD only when its name is the plural, a dot and the group, so
// metadata.name, spec.group and names.plural must change together. listKind is left out on purpose
// for the callers: the test expects the server to fill in WidgetList. The column, status and scale
// paths below are what the later steps read back.
json::value WidgetCrd(const std::string& group) {
  return Obj(fmt::format(R"({{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{{"name":"widgets.{0}"}},
    "spec":{{"group":"{0}","scope":"Namespaced",
      "names":{{"plural":"widgets","singular":"widget","kind":"Widget","shortNames":["wd"]}},
      "versions":[{{"name":"v1","served":true,"storage":true,
        "schema":{{"openAPIV3Schema":{{"type":"object","properties":{{
          "spec":{{"type":"object","properties":{{"replicas":{{"type":"integer"}},"size":{{"type":"string"}}}}}},
          "status":{{"type":"object","properties":{{"replicas":{{"type":"integer"}},"selector":{{"type":"string"}}}}}}}}}}}},
        "subresources":{{"status":{{}},"scale":{{"specReplicasPath":".spec.replicas","statusReplicasPath":".status.replicas",
          "labelSelectorPath":".status.selector"}}}},
        "additionalPrinterColumns":[{{"name":"Size","type":"string","jsonPath":".spec.size"}},
          {{"name":"Age","type":"date","jsonPath":".metadata.creationTimestamp"}}]}}]}}}})",
                         group));
}

class CrdTest : public ConformanceTest {
 protected:
  // Waits (bounded) until the CRD is Established and its resource answers.
  void WaitServed(const std::string& crd_name, const kube::ResourceClient& widgets) {
    auto crds = Resource(resources::kCustomResourceDefinitions);
    // 200 rounds with a 50 ms sleep give 10 s of waiting, plus whatever time the requests take.
    for (int i = 0; i < 200; ++i) {
      auto crd = crds.Get(ctx(), crd_name);
      // A failed read ends the wait at once instead of being retried, since the caller has already
      // created the CRD. The assertion returns from this helper only, so the caller has to check
      // for a fatal failure itself.
      ASSERT_TRUE(crd) << crd.error().message();
      bool established = false;
      // A CRD may have no conditions yet just after its creation. At then gives null, and the
      // array check keeps as_array from throwing.
      if (const auto& conds = At(*crd, "status.conditions"); conds.is_array()) {
        for (const auto& c : conds.as_array()) {
          if (Str(c, "type") == "Established" && Str(c, "status") == "True") established = true;
        }
      }
      // Established alone does not prove that requests are routed to the new resource, so a list
      // must succeed as well. The list is sent only once the condition is True, and an empty list
      // is good enough.
      if (established && widgets.List(ctx())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << crd_name << " was not served within 10 s";
  }
};

// One widget, w1, is carried through all the steps, so their order matters. Its size goes from big
// to small to huge and its replicas from 2 to 5, and later checks rely on what earlier patches
// left behind.
TEST_P(CrdTest, CreatedEstablishedServedAndRemoved) {
  std::string ns = Namespace("crd");
  // CRDs are cluster-scoped, so the test's namespace does not keep them apart on a shared server.
  // Building the group from the unique namespace name does, and crd_name must match the
  // metadata.name that WidgetCrd derives from the same group.
  std::string group = ns + ".example.com";  // a group of this test's own
  std::string crd_name = "widgets." + group;
  auto crds = Resource(resources::kCustomResourceDefinitions);
  auto created = crds.Create(ctx(), WidgetCrd(group));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(At(*created, "metadata.generation"), json::value(1));
  EXPECT_EQ(json::serialize(At(*created, "status.storedVersions")), R"(["v1"])");
  auto widgets = Resource({group, "v1", "widgets"}, ns);
  // Without this wrapper a fatal failure inside WaitServed would end only the helper, and the test
  // would go on against a resource that is not served.
  ASSERT_NO_FATAL_FAILURE(WaitServed(crd_name, widgets));

  // Read again, because the object returned by the create call may predate the conditions and
  // accepted names.
  auto crd = crds.Get(ctx(), crd_name);
  ASSERT_TRUE(crd);
  std::vector<std::string> conditions;
  for (const auto& c : At(*crd, "status.conditions").as_array()) {
    conditions.push_back(fmt::format("{}={} {}", Str(c, "type"), Str(c, "status"), Str(c, "reason")));
  }
  // Compared as a vector, so the order counts too: NamesAccepted comes before Established.
  EXPECT_EQ(conditions, (std::vector<std::string>{"NamesAccepted=True NoConflicts", "Established=True InitialNamesAccepted"}));
  EXPECT_EQ(Str(*crd, "status.acceptedNames.kind"), "Widget");
  EXPECT_EQ(Str(*crd, "status.acceptedNames.listKind"), "WidgetList");
  EXPECT_EQ(Str(*crd, "spec.names.listKind"), "WidgetList");

  // Discovery shows the resource and its subresources.
  auto list = kube::DiscoveryClient(admin_shared()).ServerResourcesForGroupVersion(ctx(), group + "/v1");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& r : At(*list, "resources").as_array()) names.push_back(Str(r, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"widgets", "widgets/status", "widgets/scale"}));
  EXPECT_EQ(json::serialize(At(*list, "resources.0.shortNames")), R"(["wd"])");
  // Index 2 is widgets/scale, as the names compared above show. Its group differs from the
  // widget's own because it is served as a Scale of autoscaling.
  EXPECT_EQ(Str(*list, "resources.2.group"), "autoscaling");

  // Objects: the kind on every item of a custom resource list.
  auto w1 = widgets.Create(ctx(), Obj(fmt::format(
                                      R"({{"apiVersion":"{}/v1","kind":"Widget","metadata":{{"name":"w1"}},"spec":{{"replicas":2,"size":"big"}}}})",
                                      group)));
  ASSERT_TRUE(w1) << w1.error().message();
  EXPECT_EQ(At(*w1, "metadata.generation"), json::value(1));
  auto listed = widgets.List(ctx());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Str(listed->list, "kind"), "WidgetList");
  // Fatal on purpose, as the next checks index the first item.
  ASSERT_EQ(listed->items().size(), 1u);
  EXPECT_EQ(Str(listed->items()[0], "kind"), "Widget");
  EXPECT_EQ(Str(listed->items()[0], "apiVersion"), group + "/v1");

  // Merge and JSON patches work; strategic merge does not exist for them.
  auto merged = widgets.Patch(ctx(), "w1", PatchType::kMerge, R"({"spec":{"size":"small"}})");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(Str(*merged, "spec.size"), "small");
  // The patch changed the spec, so the generation moves from 1 to 2.
  EXPECT_EQ(At(*merged, "metadata.generation"), json::value(2));
  // Strategic merge relies on patch rules compiled into the built-in types, which a custom
  // resource lacks. The refusal is a 415 that names the formats accepted instead.
  auto strategic = widgets.Patch(ctx(), "w1", PatchType::kStrategicMerge, R"({"spec":{"size":"x"}})");
  ASSERT_FALSE(strategic);
  EXPECT_EQ(PartsOfError(strategic.error()),
            (StatusParts{415, "UnsupportedMediaType",
                         "the body of the request was in an unknown format - accepted media types include: "
                         "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"}));
  auto applied = widgets.Patch(ctx(), "w1", PatchType::kApply,
                               fmt::format("apiVersion: {}/v1\nkind: Widget\nmetadata:\n  name: w1\nspec:\n  size: huge\n", group),
                               {.field_manager = "ssa", .force = true});
  // Force is needed because the merge patch above left size owned by another field manager, and
  // changing small to huge would otherwise be a conflict. Replicas is not in the applied text, yet
  // it stays 2, since apply drops only fields its own manager had set before.
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Str(*applied, "spec.size"), "huge");
  EXPECT_EQ(At(*applied, "spec.replicas"), json::value(2));

  // Field selectors: only the metadata fields.
  auto by_field = widgets.List(ctx(), {.field_selector = "spec.size=big"});
  // An unsupported field is an error, not a list without matches. The manifest declares no
  // selectable fields, so spec.size cannot be used.
  ASSERT_FALSE(by_field);
  EXPECT_EQ(PartsOfError(by_field.error()), (StatusParts{400, "BadRequest", "field label not supported: spec.size"}));

  // Status and scale, at the paths the CRD names.
  auto status = widgets.Patch(ctx(), "w1", PatchType::kMerge, R"({"status":{"replicas":2,"selector":"app=w1"},"spec":{"size":"ignored"}})",
                              {}, "status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(At(*status, "status.replicas"), json::value(2));
  // The status subresource drops changes outside status, so the size sent along with the patch has
  // no effect and huge remains.
  EXPECT_EQ(Str(*status, "spec.size"), "huge");
  // The Scale is assembled from the paths in the CRD: spec.replicas is the 2 from the creation,
  // while status.replicas and the selector come from the status patch just above, which therefore
  // has to run first.
  auto scale = widgets.Get(ctx(), "w1", "scale");
  ASSERT_TRUE(scale) << scale.error().message();
  EXPECT_EQ(Str(*scale, "kind"), "Scale");
  EXPECT_EQ(At(*scale, "spec.replicas"), json::value(2));
  EXPECT_EQ(At(*scale, "status.replicas"), json::value(2));
  EXPECT_EQ(Str(*scale, "status.selector"), "app=w1");
  auto scaled = widgets.Patch(ctx(), "w1", PatchType::kMerge, R"({"spec":{"replicas":5}})", {}, "scale");
  ASSERT_TRUE(scaled) << scaled.error().message();
  // Reads the widget itself rather than the Scale, to show that the patch was written through to
  // .spec.replicas.
  EXPECT_EQ(At(*widgets.Get(ctx(), "w1"), "spec.replicas"), json::value(5));

  // Printer columns in Table output; dates as ages.
  auto table = GetJson(fmt::format("/apis/{}/v1/namespaces/{}/widgets", group, ns), {{"includeObject", "None"}}, 200,
                       "application/json;as=Table;v=v1;g=meta.k8s.io,application/json");
  std::vector<std::string> columns;
  for (const auto& c : At(table, "columnDefinitions").as_array()) {
    columns.push_back(fmt::format("{}:{}", Str(c, "name"), Str(c, "type")));
  }
  // Name is supplied by the server, while Size and Age come from additionalPrinterColumns in the
  // manifest.
  EXPECT_EQ(columns, (std::vector<std::string>{"Name:string", "Size:string", "Age:date"}));
  EXPECT_EQ(Str(table, "rows.0.cells.0"), "w1");
  EXPECT_EQ(Str(table, "rows.0.cells.1"), "huge");
  // The exact age depends on how fast the test ran, so only the unit is checked: a widget three
  // seconds old shows as "3s".
  std::string age = Str(table, "rows.0.cells.2");
  EXPECT_TRUE(!age.empty() && age.back() == 's') << age;

  // Deleted: the CRD goes (no objects hold it... the server's own finalizer
  // removes them first) and the resource stops being served.
  auto deleted = crds.Delete(ctx(), crd_name);
  ASSERT_TRUE(deleted) << deleted.error().message();
  bool gone = false;
  // Deletion finishes in the background after the call returns, hence the polling, again with 10 s
  // of sleeps at most.
  for (int i = 0; i < 200 && !gone; ++i) {
    auto r = widgets.List(ctx());
    // Only NotFound counts as gone. Any other error, which may be passing while the server tears
    // the resource down, keeps the loop going.
    gone = !r && kube::IsNotFound(r.error());
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the resource is still served 10 s after its CRD was deleted";
}

CONFORMANCE_TARGETS(CrdTest);

}  // namespace
}  // namespace halcyra::conformance
