// Starting texts for new objects: the nineteen built-in templates letter for
// letter (data/templates) and as valid YAML, the generic skeleton, the
// kind-to-plural table and rules, the skeleton generated from a CRD schema
// (every line form, both CRD layouts), and the schema route against the
// fake API server (core group, CRD found, the v1beta1 fallback, not found).
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api/templates.h"
#include "api_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "kube/apimachinery/yaml_json.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testing::Json;
using testing::Reply;
using testing::Serve;

// A file that cannot be opened fails the test under its name and yields an empty string, so the
// comparison in the caller fails as well. The bytes are returned unchanged, including any newline
// at the end.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(HALCYRA_SOURCE_DIR) + "/tests/api/data/templates/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BuiltInTemplates, EachTextLetterForLetter) {
  // The api_version and namespaced columns are checked against the parsed text, apart from the
  // comparison with the fixture. The two cluster-wide kinds, ClusterRole and ClusterRoleBinding,
  // must carry no namespace in their metadata.
  struct Case {
    std::string kind;
    std::string api_version;
    bool namespaced;
  };
  for (const auto& k : std::vector<Case>{
           {"Pod", "v1", true},
           {"Service", "v1", true},
           {"ConfigMap", "v1", true},
           {"Secret", "v1", true},
           {"Deployment", "apps/v1", true},
           {"StatefulSet", "apps/v1", true},
           {"DaemonSet", "apps/v1", true},
           {"Job", "batch/v1", true},
           {"CronJob", "batch/v1", true},
           {"Ingress", "networking.k8s.io/v1", true},
           {"PersistentVolumeClaim", "v1", true},
           {"ServiceAccount", "v1", true},
           {"Role", "rbac.authorization.k8s.io/v1", true},
           {"RoleBinding", "rbac.authorization.k8s.io/v1", true},
           {"ClusterRole", "rbac.authorization.k8s.io/v1", false},
           {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1", false},
           {"NetworkPolicy", "networking.k8s.io/v1", true},
           {"HorizontalPodAutoscaler", "autoscaling/v2", true},
           {"PodDisruptionBudget", "policy/v1", true},
       }) {
    SCOPED_TRACE(k.kind);
    std::string text = getBuiltInResourceTemplate(k.kind);
    EXPECT_EQ(text, ReadFixture(k.kind + ".yaml"));
    // The fixtures must end without a newline too. An editor that adds one while saving breaks the
    // comparison above.
    EXPECT_NE(text.back(), '\n');
    // A user can start from it as it is: it reads as the object it names.
    auto parsed = kube::YamlToJson(text);
    // An ASSERT, because the lines below dereference the result. It ends the whole test, so the
    // kinds after a text that does not parse are not tried.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->at("apiVersion"), k.api_version.c_str());
    EXPECT_EQ(parsed->at("kind"), k.kind.c_str());
    EXPECT_EQ(parsed->at("metadata").at("name"), "<Fill here>");
    EXPECT_EQ(parsed->at("metadata").as_object().contains("namespace"), k.namespaced);
  }
}

TEST(BuiltInTemplates, OtherKindsGetTheGenericSkeleton) {
  // The lookup is case-sensitive, so "pod" and "DEPLOYMENT" miss the built-in texts. The kind is
  // inserted as given, and an empty one leaves "kind: " with nothing after it. The skeleton has a
  // namespace line whatever the kind, and no newline at the end.
  for (const std::string kind : {"pod", "Gateway", "", "DEPLOYMENT"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(getBuiltInResourceTemplate(kind),
              "apiVersion: <Fill here - required>\nkind: " + kind +
                  "\nmetadata:\n  name: <Fill here>\n  namespace: default\nspec:\n  <Fill here - required>");
  }
}

TEST(ResourceNames, ExactTableThenEnglishEndings) {
  struct Case {
    std::string kind;
    std::string plural;
  };
  // The table matches the exact spelling: "Endpoints" is found there, while "endpoints" goes
  // through the rules and gains "es". A y after a consonant becomes "ies" (Policy, policies), but
  // after a vowel it just gains "s" (Key, keys). Endings in s, x, sh and ch gain "es", yet
  // "Conditions" and "ions" stay as they are. The result is lower case throughout, as "POLICY"
  // shows.
  for (const auto& k : std::vector<Case>{
           {"Endpoints", "endpoints"},  // the one row the rules would get wrong
           {"endpoints", "endpointses"},
           {"Ingress", "ingresses"},
           {"NetworkPolicy", "networkpolicies"},
           {"CSIStorageCapacity", "csistoragecapacities"},
           {"IngressClass", "ingressclasses"},
           {"APIService", "apiservices"},
           {"Gateway", "gateways"},
           {"GatewayClass", "gatewayclasses"},
           {"Policy", "policies"},
           {"Key", "keys"},
           {"Toy", "toys"},
           {"Guy", "guys"},
           {"Y", "ies"},
           {"POLICY", "policies"},
           {"Mesh", "meshes"},
           {"Match", "matches"},
           {"Box", "boxes"},
           {"Status", "statuses"},
           {"Conditions", "conditions"},
           {"ions", "ions"},
           {"Widget", "widgets"},
       }) {
    SCOPED_TRACE(k.kind);
    EXPECT_EQ(getResourceName(k.kind), k.plural);
  }
}

// A versioned CRD whose v1 spec schema is `spec`.
json::value Crd(const std::string& spec_schema, const std::string& extra_properties = "") {
  // Doubled braces print as one. The two single pairs inside "properties" take the spec schema and
  // extra_properties, with no comma put between them, so a caller that passes both must begin the
  // extra text with one. Version v0 stands first and has no schema, so code that took the first
  // entry instead of the one named v1 would generate no fields.
  return Json(fmt::format(R"({{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
      "metadata":{{"name":"widgets.example.com"}},
      "spec":{{"group":"example.com","names":{{"kind":"Widget","plural":"widgets"}},"scope":"Namespaced",
        "versions":[{{"name":"v0","served":true,"storage":false}},
                    {{"name":"v1","served":true,"storage":true,
                      "schema":{{"openAPIV3Schema":{{"type":"object","properties":{{{}{}}}}}}}}}]}}}})",
                          spec_schema.empty() ? "" : R"("spec":)" + spec_schema, extra_properties));
}

// The head every generated text starts with. It has no namespace line, although Crd declares the
// scope as Namespaced. It ends in a newline, so the expected fields can be appended directly.
constexpr std::string_view kHead = "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: <Fill here>\n";

// Whole texts are compared, so order, indentation and comment marks all count. A required leaf
// without a default is a live line with a placeholder, and an optional one is commented out. A
// default is written live whether the field is required or not. The key of an object or array
// stays live even when it is optional.
TEST(CrdTemplates, EveryLineForm) {
  struct Case {
    std::string name;
    std::string spec;
    std::string want;  // after the head
  };
  // Shared by the required and the optional array case, so their expected texts differ just in how
  // the item is written. It holds a required leaf, an optional leaf and a nested object, which
  // puts each of these forms inside an array item.
  const std::string item = R"({"type":"object","required":["name"],
      "properties":{"name":{"type":"string"},"port":{"type":"integer"},
                    "tls":{"type":"object","properties":{"mode":{"type":"string"}}}}})";
  // In the numbers case f, n and u are required and get placeholders, while on, ratio and replicas
  // are commented out with false or 0. An optional enum shows its first value, a required one
  // lists its options. In an optional array the whole item is commented out at the dash, so port
  // gets two marks, "#   # port: 0": removing the outer one still leaves port optional. Array
  // items keep the type name integer, whereas a required integer property is described as a
  // number.
  for (const auto& k : std::vector<Case>{
           {"required and optional strings, sorted",
            R"({"type":"object","required":["b"],"properties":{"b":{"type":"string"},"a":{"type":"string"}}})",
            "spec:\n  # a: <Fill here - string>\n  b: <Fill here - required string>\n"},
           {"numbers, booleans, untyped",
            R"({"type":"object","required":["n","f","u"],"properties":{"replicas":{"type":"integer"},
               "ratio":{"type":"number"},"n":{"type":"number"},"on":{"type":"boolean"},"f":{"type":"boolean"},
               "u":{},"x":{"type":"weird"}}})",
            "spec:\n  f: <Fill here - required boolean>\n  n: <Fill here - required number>\n  # on: false\n"
            "  # ratio: 0\n  # replicas: 0\n  u: <Fill here - required>\n  # x: <Fill here>\n"},
           {"enums of texts; an enum of numbers is ignored",
            R"({"type":"object","required":["req"],"properties":{"mode":{"type":"string","enum":["A","B"]},
               "req":{"type":"string","enum":["A","B"]},"level":{"type":"integer","enum":[1,2]}}})",
            "spec:\n  # level: 0\n  # mode: A  # Options: A, B\n  req: <Fill here - required - Options: A, B>\n"},
           {"defaults, required or not",
            R"({"type":"object","required":["count"],"properties":{"count":{"type":"integer","default":3},
               "ratio":{"type":"number","default":0.25},"big":{"type":"number","default":2.5e6},
               "name":{"type":"string","default":"web"},"on":{"type":"boolean","default":true},
               "tags":{"type":"array","default":["a","b"]},"none":{"type":"array","default":[]},
               "labels":{"type":"object","default":{"z":"1","a":2}},"empty":{"type":"object","default":{}}}})",
            "spec:\n  big: 2.5e+06\n  count: 3\n  empty: {}\n  labels:\n    a: 2\n    z: 1\n  name: web\n"
            "  none: []\n  on: true\n  ratio: 0.25\n  tags:\n    - a\n    - b\n"},
           {"required array of objects",
            R"({"type":"object","required":["ports"],"properties":{"ports":{"type":"array","items":)" + item + "}}}",
            "spec:\n  ports:\n    - # Required array item\n      name: <Fill here - required string>\n"
            "      # port: 0\n      tls:\n        # mode: <Fill here - string>\n"},
           {"optional array of objects",
            R"({"type":"object","properties":{"ports":{"type":"array","items":)" + item + "}}}",
            "spec:\n  ports:\n    # - # Array item\n    #   name: <Fill here - required string>\n"
            "    #   # port: 0\n    #   tls:\n    #     # mode: <Fill here - string>\n"},
           {"arrays of scalars and without items",
            R"({"type":"object","required":["names","ids","any"],"properties":{
               "names":{"type":"array","items":{"type":"string"}},"ids":{"type":"array","items":{"type":"integer"}},
               "any":{"type":"array"},"opt":{"type":"array","items":{"type":"string"}},
               "optids":{"type":"array","items":{"type":"integer"}},"optany":{"type":"array"},
               "untyped":{"type":"array","items":{}}}})",
            "spec:\n  any:\n    - <Fill here - required>\n  ids:\n    - <Fill here - required integer>\n"
            "  names:\n    - <Fill here - required string>\n  opt:\n    # - <Fill here - string>\n"
            "  optany:\n    # - <Fill here>\n  optids:\n    # - <Fill here - integer>\n"
            "  untyped:\n    # - <Fill here - >\n"},
           {"open objects and preserved fields",
            R"({"type":"object","properties":{
               "labels":{"type":"object","additionalProperties":{"type":"string"}},
               "extra":{"type":"object","additionalProperties":true},
               "untypedValues":{"type":"object","additionalProperties":{}},
               "closed":{"type":"object","additionalProperties":false},
               "raw":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}})",
            "spec:\n  closed:\n  extra:\n    # <key>: <value>  # Additional properties allowed\n"
            "  labels:\n    # <key>: <value - string>  # Additional properties\n"
            "  raw:\n    # Additional fields are preserved\n"
            "  untypedValues:\n    # <key>: <value - >  # Additional properties\n"},
           {"nested objects; required from each level's own list; non-map properties skipped",
            R"({"type":"object","required":["outer"],"properties":{"skip":"nope","outer":{"type":"object",
               "required":["inner"],"properties":{"inner":{"type":"string"},"other":{"type":"string"},
               "deep":{"properties":{"leaf":{"type":"boolean"}}}}}}})",
            "spec:\n  outer:\n    deep:\n      # leaf: false\n    inner: <Fill here - required string>\n"
            "    # other: <Fill here - string>\n"},
           {"a required list that is not all texts counts as none",
            R"({"type":"object","required":["a",1],"properties":{"a":{"type":"string"}}})",
            "spec:\n  # a: <Fill here - string>\n"},
       }) {
    SCOPED_TRACE(k.name);
    // Crd holds both v0 and v1, so passing "v1" also checks that the version is found by its name.
    EXPECT_EQ(generateTemplateFromCRD(Crd(k.spec), "example.com", "v1", "Widget"), std::string(kHead) + k.want);
  }
}

TEST(CrdTemplates, LayoutsAndTopLevelFields) {
  // No spec property: the other top-level properties, status and the
  // object's own fields left out; a leaf at the top is written by itself.
  json::value no_spec = Crd("", R"("apiVersion":{"type":"string"},"kind":{"type":"string"},
      "metadata":{"type":"object"},"status":{"type":"object","properties":{"phase":{"type":"string"}}},
      "data":{"type":"object","properties":{"key":{"type":"string"}}},"size":{"type":"integer","required":true},
      "note":{"type":"string","default":"hi"},"bad":7)");
  // The property "bad" is the number 7, not a schema, and is skipped. The enclosing schema has no
  // required list, yet size comes out as required: its own schema carries "required": true. As an
  // integer it is described as a number. The fields come in name order here too: data, note, size.
  EXPECT_EQ(generateTemplateFromCRD(no_spec, "example.com", "v1", "Widget"),
            std::string(kHead) + "data:\n  # key: <Fill here - string>\nnote: hi\nsize: <Fill here - required number>\n");

  // The legacy layout generates status too.
  json::value legacy = Json(R"({"spec":{"group":"example.com","validation":{"openAPIV3Schema":{"type":"object",
      "properties":{"status":{"type":"object","properties":{"phase":{"type":"string"}}},"kind":{"type":"string"}}}}}})");
  // In this layout the schema sits under spec.validation and there is no versions list. The
  // version asked for goes into the head without being matched against anything. The object's own
  // field kind is left out here as well.
  EXPECT_EQ(generateTemplateFromCRD(legacy, "example.com", "v1", "Widget"),
            std::string(kHead) + "status:\n  # phase: <Fill here - string>\n");

  // No matching version, no schema, no properties, not even a spec: the head.
  for (const auto& crd : {Crd(R"({"type":"object"})"), Json(R"({"spec":{"versions":[{"name":"v1"}]}})"),
                          Json(R"({"spec":{"versions":[{"name":"v1","schema":{"openAPIV3Schema":{}}}]}})"),
                          Json(R"({"spec":{}})"), Json("[]")}) {
    SCOPED_TRACE(json::serialize(crd));
    // Asking for v2 matches none of the versions in these definitions. The last input is an array
    // instead of an object, and it must give the head as well instead of throwing.
    std::string text = generateTemplateFromCRD(crd, "example.com", "v2", "Widget");
    // The first "v1" in the head is the one after "example.com/", at index 24. The capital V in
    // "apiVersion" does not match, so exactly the version is replaced.
    EXPECT_EQ(text, std::string(kHead).replace(kHead.find("v1"), 2, "v2"));
  }
  // The first entry of the asked name counts, even when a later one has a schema.
  json::value twice = Json(R"({"spec":{"versions":[{"name":"v1"},{"name":"v1","schema":{"openAPIV3Schema":
      {"properties":{"spec":{"properties":{"a":{"type":"string"}}}}}}}]}})");
  EXPECT_EQ(generateTemplateFromCRD(twice, "example.com", "v1", "Widget"), kHead);
}

// Runs the route in process against a fake API server that holds one definition,
// widgets.example.com. The fixture is built anew for each test, so request counts and injected
// faults do not carry over.
class SchemaRoute : public ::testing::Test {
 protected:
  SchemaRoute() {
    auto crd = Crd(R"({"type":"object","required":["size"],"properties":{"size":{"type":"integer"}}})");
    // The definition must be in the server before a test calls the route, because the handler
    // looks it up there. Gadget and Deployment have none in this store, which the tests below rely
    // on.
    EXPECT_TRUE(c.server.store().Put(crd.as_object()));
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  Reply Call(const std::string& target) { return Serve(engine, "GET", "/api/v1" + target); }

  // The order of these members matters: the handler is built from c.access, so c must come first.
  // Destruction runs the other way, and the engine with its routes goes before the handler and the
  // server.
  k8s::testutil::FakeCluster c;
  std::shared_ptr<Handler> handler = Handler::FromParts({.k8s = c.access});
  http::Engine engine;
};

TEST_F(SchemaRoute, CoreGroupCrdAndNotFound) {
  // The underscore in the path stands for the core group, whose name is empty and could not be a
  // path segment.
  Reply pod = Call("/cluster/resource-schema/_/v1/Pod?cluster=fake");
  ASSERT_EQ(pod.status, 200);
  // The exact body shows that a built-in kind is answered with the template alone, without the
  // "schema" key that a definition adds.
  EXPECT_EQ(pod.body, EncodeJson(json::object{{"template", getBuiltInResourceTemplate("Pod")}}));
  // The version is not used, and kinds of other groups are found this way.
  EXPECT_EQ(Json(Call("/cluster/resource-schema/_/v9/Deployment?cluster=fake").body).at("template"),
            getBuiltInResourceTemplate("Deployment").c_str());

  Reply widget = Call("/cluster/resource-schema/example.com/v1/Widget?cluster=fake");
  ASSERT_EQ(widget.status, 200) << widget.body;
  json::value reply = Json(widget.body);
  // Here size is required through the list in the spec schema, so its line is live. Its type
  // integer is again written as number.
  EXPECT_EQ(reply.at("template"), (std::string(kHead) + "spec:\n  size: <Fill here - required number>\n").c_str());
  // The reply also carries the definition itself, next to the text generated from it.
  EXPECT_EQ(reply.at("schema").at("metadata").at("name"), "widgets.example.com");

  // With the group written out, the built-in Deployment text is not used. The route looks for a
  // definition instead and finds none.
  Reply deployment = Call("/cluster/resource-schema/apps/v1/Deployment?cluster=fake");
  EXPECT_EQ(deployment.status, 404);
  // The second lookup's failure: servers no longer offer the older version.
  EXPECT_EQ(Json(deployment.body).at("error"), "CRD not found: the server could not find the requested resource");
  // The name of the definition is the plural and the group joined by a dot. Deployment becomes
  // deployments, which gives deployments.apps, and this path is asked once, without a retry.
  EXPECT_EQ(c.server.RequestsTo("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/deployments.apps"), 1u);

  // The cluster parameter is required, even for a core kind whose text needs no lookup.
  EXPECT_EQ(Call("/cluster/resource-schema/_/v1/Pod").status, 400);
  testing::LogCapture log;  // this route replies through respond: its 500 is captured
  Reply unknown = Call("/cluster/resource-schema/example.com/v1/Widget?cluster=nope");
  // A cluster that is not known is a 500, set apart from the 404 for a missing definition, and the
  // message names the cluster. The failure is logged once.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_THAT(std::string(Json(unknown.body).at("error").as_string()), HasSubstr("nope"));
  EXPECT_EQ(log.Faults().size(), 1u);
}

TEST_F(SchemaRoute, FallsBackToTheOlderVersion) {
  // A server that serves the definition only in its older form.
  const std::string legacy = R"({"apiVersion":"apiextensions.k8s.io/v1beta1","kind":"CustomResourceDefinition",
      "metadata":{"name":"gadgets.example.com"},"spec":{"group":"example.com","version":"v1",
      "validation":{"openAPIV3Schema":{"properties":{"spec":{"properties":{"color":{"type":"string"}}}}}}}})";
  // The fault mechanism serves here to give a successful answer: status 200 with a body of its
  // own. The prefix covers just the v1beta1 path, so the request for v1 still reaches the store,
  // which has no gadgets definition, and fails as not found. That failure is what sends the
  // handler on to the older version.
  fake::Fault old_form;
  old_form.path_prefix = "/apis/apiextensions.k8s.io/v1beta1/customresourcedefinitions/gadgets.example.com";
  old_form.status = 200;
  old_form.raw_body = legacy;
  old_form.content_type = "application/json";
  c.server.InjectFault(old_form);
  Reply gadget = Call("/cluster/resource-schema/example.com/v1/Gadget?cluster=fake");
  ASSERT_EQ(gadget.status, 200) << gadget.body;
  // The schema has no required list, so color is optional and its line is commented out.
  EXPECT_EQ(Json(gadget.body).at("template"),
            "apiVersion: example.com/v1\nkind: Gadget\nmetadata:\n  name: <Fill here>\nspec:\n"
            "  # color: <Fill here - string>\n");
  // The definition is passed on as the server sent it, still in its v1beta1 form and not converted
  // to the v1 layout.
  EXPECT_EQ(Json(gadget.body).at("schema"), Json(legacy));
  // Shows that the newer version was asked first, and once, before the older one was used.
  EXPECT_EQ(c.server.RequestsTo("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.example.com"), 1u);
}

}  // namespace
}  // namespace halcyra::api
