// The patches of an update (the three-way strategic merge patch over a small
// OpenAPI v3 schema with merge keys, a merged list of scalars, a replaced
// list and a retainKeys map; the two-way JSON merge patch), the manifest
// split and Helm's kind orders, and Helm's ownership check.
#include "helm/apply_patch.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helm/apply.h"
#include "helm/manifest.h"

namespace halcyra::helm {
namespace {

namespace json = boost::json;

// A Deployment-like kind: labels (a map), finalizers (a merged list of
// scalars), containers merged by name with ports merged by containerPort,
// args replaced whole, strategy with retainKeys.
constexpr std::string_view kSchema = R"({"components": {"schemas": {
  "io.example.Thing": {
    "x-kubernetes-group-version-kind": [{"group": "apps", "version": "v1", "kind": "Thing"}],
    "properties": {
      "metadata": {"allOf": [{"$ref": "#/components/schemas/meta"}]},
      "spec": {"allOf": [{"$ref": "#/components/schemas/spec"}], "default": {}}}},
  "meta": {"properties": {
    "labels": {"type": "object", "additionalProperties": {"type": "string"}},
    "finalizers": {"type": "array", "items": {"type": "string"}, "x-kubernetes-patch-strategy": "merge"}}},
  "spec": {"properties": {
    "replicas": {"type": "integer"},
    "args": {"type": "array", "items": {"type": "string"}},
    "strategy": {"allOf": [{"$ref": "#/components/schemas/strategy"}], "x-kubernetes-patch-strategy": "retainKeys"},
    "containers": {"type": "array", "items": {"allOf": [{"$ref": "#/components/schemas/container"}]},
                   "x-kubernetes-patch-merge-key": "name", "x-kubernetes-patch-strategy": "merge"}}},
  "strategy": {"properties": {"type": {"type": "string"}, "rollingUpdate": {"type": "object"}}},
  "container": {"properties": {
    "name": {"type": "string"}, "image": {"type": "string"},
    "ports": {"type": "array", "items": {"allOf": [{"$ref": "#/components/schemas/port"}]},
              "x-kubernetes-patch-merge-key": "containerPort", "x-kubernetes-patch-strategy": "merge"}}},
  "port": {"properties": {"containerPort": {"type": "integer"}, "name": {"type": "string"}}}
}}})";

// The json::parse call throws on malformed text, so a typo in a test literal ends the test with an
// exception instead of comparing against a half-read object.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// Each row gives the old manifest, the new manifest and the live object, and states the exact
// patch expected from them. Deletions come from comparing old with new, additions and changes from
// comparing live with new. With old labels a and b, new label a, and live labels a, b and live,
// the patch is only b set to null: b was in the old manifest and is gone from the new one, while
// the label live was in neither and is left alone.
TEST(ApplyPatch, ThreeWayStrategicMergePatchFollowsTheSchema) {
  // The schema built next takes the address of this document, so the document is declared first
  // and outlives it to the end of the test.
  SchemaDocument doc(json::parse(kSchema));
  PatchSchema schema(&doc, doc.KindSchema("apps", "v1", "Thing"));
  // The lookup has to match the group, version and kind listed in kSchema. The rows on containers,
  // finalizers and strategy expect merge rules that come only from the schema, so a failed lookup
  // stops the test here instead of showing up as a run of confusing patch mismatches.
  ASSERT_NE(doc.KindSchema("apps", "v1", "Thing"), nullptr);
  // The list rows pin down the patch directives. For finalizers, old [a,b], new [a] and live
  // [a,b,c] give a delete list of b and an order list of a; c is named in neither, because no
  // manifest mentions it. For containers, an element is identified by its name, so a changed image
  // sends that name along with the new image, and the order list names the containers of the new
  // manifest even when no container changes.
  struct Case {
    const char* what;
    const char* original;  // old manifest
    const char* modified;  // new manifest
    const char* current;   // live object
    // The whole expected patch, so an extra directive or a needless field fails the row just as a
    // missing one does. An empty object means that there is nothing to send.
    const char* patch;
  } cases[] = {
      {"nothing changed", R"({"spec":{"replicas":1}})", R"({"spec":{"replicas":1}})",
       R"({"spec":{"replicas":1},"status":{"ready":1}})", "{}"},
      {"a manifest change", R"({"spec":{"replicas":1}})", R"({"spec":{"replicas":2}})", R"({"spec":{"replicas":1}})",
       R"({"spec":{"replicas":2}})"},
      {"a live field the manifests do not name stays", R"({"spec":{}})", R"({"spec":{}})",
       R"({"spec":{"replicas":5}})", "{}"},
      {"a live edit of a manifest field is overwritten", R"({"spec":{"replicas":1}})", R"({"spec":{"replicas":1}})",
       R"({"spec":{"replicas":3}})", R"({"spec":{"replicas":1}})"},
      {"numbers compare by value", R"({"spec":{"replicas":1}})", R"({"spec":{"replicas":1.0}})",
       R"({"spec":{"replicas":1}})", "{}"},
      {"a key the new manifest drops is deleted", R"({"metadata":{"labels":{"a":"1","b":"2"}}})",
       R"({"metadata":{"labels":{"a":"1"}}})", R"({"metadata":{"labels":{"a":"1","b":"2","live":"x"}}})",
       R"({"metadata":{"labels":{"b":null}}})"},
      {"a container added live stays", R"({"spec":{"containers":[{"name":"app","image":"v1"}]}})",
       R"({"spec":{"containers":[{"name":"app","image":"v1"}]}})",
       R"({"spec":{"containers":[{"name":"app","image":"v1"},{"name":"side","image":"s"}]}})",
       R"({"spec":{"$setElementOrder/containers":[{"name":"app"}]}})"},
      {"a container the new manifest drops is deleted by its key",
       R"({"spec":{"containers":[{"name":"app"},{"name":"old"}]}})", R"({"spec":{"containers":[{"name":"app"}]}})",
       R"({"spec":{"containers":[{"name":"app"},{"name":"old"}]}})",
       R"({"spec":{"$setElementOrder/containers":[{"name":"app"}],"containers":[{"name":"old","$patch":"delete"}]}})"},
      {"a changed container carries its key and the order",
       R"({"spec":{"containers":[{"name":"app","image":"v1"},{"name":"b","image":"b"}]}})",
       R"({"spec":{"containers":[{"name":"app","image":"v2"},{"name":"b","image":"b"}]}})",
       R"({"spec":{"containers":[{"name":"app","image":"v1"},{"name":"b","image":"b"}]}})",
       R"({"spec":{"$setElementOrder/containers":[{"name":"app"},{"name":"b"}],"containers":[{"image":"v2","name":"app"}]}})"},
      {"nested merge keys: a port added",
       R"({"spec":{"containers":[{"name":"app","ports":[{"containerPort":80}]}]}})",
       R"({"spec":{"containers":[{"name":"app","ports":[{"containerPort":80},{"containerPort":443}]}]}})",
       R"({"spec":{"containers":[{"name":"app","ports":[{"containerPort":80}]}]}})",
       R"({"spec":{"$setElementOrder/containers":[{"name":"app"}],"containers":[{"name":"app",)"
       R"("$setElementOrder/ports":[{"containerPort":80},{"containerPort":443}],"ports":[{"containerPort":443}]}]}})"},
      {"a merged list of scalars loses what the manifest dropped",
       R"({"metadata":{"finalizers":["a","b"]}})", R"({"metadata":{"finalizers":["a"]}})",
       R"({"metadata":{"finalizers":["a","b","c"]}})",
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["b"],"$setElementOrder/finalizers":["a"]}})"},
      {"a list without a strategy is replaced whole", R"({"spec":{"args":["x"]}})", R"({"spec":{"args":["x"]}})",
       R"({"spec":{"args":["x","y"]}})", R"({"spec":{"args":["x"]}})"},
      {"retainKeys names the keys the new map keeps",
       R"({"spec":{"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1}}}})",
       R"({"spec":{"strategy":{"type":"Recreate"}}})",
       R"({"spec":{"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1}}}})",
       R"({"spec":{"strategy":{"type":"Recreate","rollingUpdate":null,"$retainKeys":["type"]}}})"},
      {"an object new to the release is patched against its live state", R"({"metadata":{"labels":{"x":"1"}}})",
       R"({"metadata":{"labels":{"x":"1","owner":"me"}}})", R"({"metadata":{"labels":{"x":"1"}}})",
       R"({"metadata":{"labels":{"owner":"me"}}})"},
  };
  // The rows are independent of each other, since every call parses its own three objects. The
  // trace adds the row's description to a failure, which the shared assertion lines alone could
  // not tell apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto patch = ThreeWayStrategicMergePatch(Obj(c.original), Obj(c.modified), Obj(c.current), schema);
    // A failed ASSERT leaves the whole test, so the remaining rows and the two checks after the
    // loop do not run; a mismatch in the EXPECT below lets the loop go on.
    ASSERT_TRUE(patch) << patch.error().message();
    EXPECT_TRUE(SameJson(*patch, json::parse(c.patch))) << json::serialize(*patch);
  }

  // Without a schema every list is replaced.
  auto plain = ThreeWayStrategicMergePatch(Obj(R"({"spec":{"containers":[{"name":"a"}]}})"),
                                           Obj(R"({"spec":{"containers":[{"name":"a"}]}})"),
                                           Obj(R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})"), {});
  // The default schema carries no merge key, so the container list is treated as one value. Live
  // [a,b] differs from new [a], and the patch sends [a] whole, without an order directive;
  // applying it drops b, although b was added live. With the schema, the row about a container
  // added live keeps such an element.
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::value(*plain), json::parse(R"({"spec":{"containers":[{"name":"a"}]}})"));

  // A merged element without its merge key is refused.
  auto bad = ThreeWayStrategicMergePatch(Obj(R"({"spec":{"containers":[{"name":"a"}]}})"),
                                         Obj(R"({"spec":{"containers":[{"image":"x"}]}})"),
                                         Obj(R"({"spec":{"containers":[{"name":"a"}]}})"), schema);
  // The new container has only an image, so it cannot be matched by name to an element of the
  // other lists. The call has to return an error here rather than a patch, and this check must
  // come before error() is read.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("does not contain declared merge key: name"), std::string::npos);
}

// This patch takes no live object, so it describes only what changed between the two manifests,
// and a change made on the cluster cannot influence it.
TEST(ApplyPatch, TwoWayMergePatchGoesFromOldToNewManifest) {
  auto patch = TwoWayMergePatch(Obj(R"({"a":1,"b":{"c":1,"d":2},"l":[1],"same":{"x":1}})"),
                                Obj(R"({"a":1.0,"b":{"c":2},"l":[1,2],"e":3,"same":{"x":1}})"));
  // Key a is absent because 1 and 1.0 compare equal by value, and same is absent because its maps
  // match. Inside b, c changes to 2 and the dropped d becomes null. The list l is sent whole as
  // [1,2] rather than as the added element, and e is new.
  EXPECT_EQ(json::value(patch), json::parse(R"({"b":{"c":2,"d":null},"l":[1,2],"e":3})"));
}

// A separator has to start its line: the dashes inside a---b and the indented marker both stay in
// the text of their document. Spaces after the marker are allowed, and pieces holding nothing but
// whitespace give no document. The expected texts also show that the newline at the end of a
// document is removed.
TEST(Manifest, SplitsAtLineSeparatorsOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> docs;
  } cases[] = {
      {"---\n# Source: a\nkind: A\n---\n# Source: b\nkind: B\n", {"# Source: a\nkind: A", "# Source: b\nkind: B"}},
      {"kind: A\ndata:\n  text: a---b\n", {"kind: A\ndata:\n  text: a---b"}},
      {"  \n---   \n", {}},
      {"a\n---\n\n---\nb", {"a", "---\nb"}},  // the second marker's newline went with the first
      {"a\n  ---\nb", {"a\n  ---\nb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitManifests(c.text), c.docs);
  }
}

TEST(Manifest, KindOrdersOfInstallAndUninstall) {
  // ConfigMap appears twice to show that duplicates are kept and end up side by side. Alpha and
  // Zeta are kinds without a place in either order, listed here in reverse alphabetical order so
  // that their sorting shows.
  std::vector<std::string> kinds{"Deployment", "Zeta", "Service", "ConfigMap", "Alpha", "Namespace", "ConfigMap"};
  auto install = kinds, uninstall = kinds;
  // The lambda takes its element by reference because it returns a view into it; with a parameter
  // taken by value, the view would point into a destroyed string.
  SortByKind(install, KindOrder::kInstall, [](const std::string& k) -> std::string_view { return k; });
  SortByKind(uninstall, KindOrder::kUninstall, [](const std::string& k) -> std::string_view { return k; });
  EXPECT_EQ(install, (std::vector<std::string>{"Namespace", "ConfigMap", "ConfigMap", "Service", "Deployment", "Alpha",
                                               "Zeta"}));
  // The known kinds come out in the reverse of the install order, but the list as a whole does
  // not: the unknown kinds stay last and sorted by name in both directions.
  EXPECT_EQ(uninstall, (std::vector<std::string>{"Service", "Deployment", "ConfigMap", "ConfigMap", "Namespace",
                                                 "Alpha", "Zeta"}));
}

TEST(Apply, OwnershipIsHelmsLabelAndAnnotations) {
  ResourceList list(1);
  list[0].object = Obj(R"({"metadata":{"name":"x","labels":{"app":"a"}}})");
  // The ownership marks are written into the objects of the list itself, which is why the next
  // checks read the same element again.
  SetOwnership(list, "web", "apps");
  EXPECT_TRUE(CheckOwnership(list[0].object, "web", "apps"));
  // The object already had a labels map, so the new label has to be added to it rather than
  // replace it.
  EXPECT_EQ(list[0].object.at("metadata").at("labels").at("app"), "a");

  // Only the release name differs here. The label and the namespace annotation still match, so the
  // message has to name just one problem, with both the wanted and the current value.
  auto other = CheckOwnership(list[0].object, "api", "apps");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "invalid ownership metadata; annotation validation error: key \"meta.helm.sh/release-name\" must equal "
            "\"api\": current value is \"web\"");
  // With no labels and no annotations at all, the missing maps count as missing keys. The check
  // does not stop at the first problem: it collects all three, the label first, then the release
  // name and the release namespace, and joins them with semicolons.
  auto bare = CheckOwnership(Obj(R"({"metadata":{"name":"x"}})"), "web", "apps");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            "invalid ownership metadata; label validation error: missing key \"app.kubernetes.io/managed-by\": must "
            "be set to \"Helm\"; annotation validation error: missing key \"meta.helm.sh/release-name\": must be set "
            "to \"web\"; annotation validation error: missing key \"meta.helm.sh/release-namespace\": must be set to "
            "\"apps\"");
}

}  // namespace
}  // namespace halcyra::helm
