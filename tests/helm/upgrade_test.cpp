// The upgrade with new values on a release's stored chart, against the fake
// API server: the dry run renders the next revision with the cluster's
// version as .Capabilities and stores nothing; empty values keep the
// current user-supplied ones; whole numbers from a request stay integers
// (1000000, not 1e+06) while stored values render as Helm renders them;
// the refusals (no release, no chart, dependencies, a template that calls an
// unknown function, a revision still pending) keep their texts; lookup
// reads the cluster in a real upgrade only; and the route's body rules.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/api_fixtures.h"
#include "common/base64.h"
#include "helm/handler.h"
#include "helm/service.h"
#include "helm_fixtures.h"
#include "http/engine.h"
#include "k8s/cluster_client_util.h"

namespace halcyra::helm {
namespace {

namespace json = boost::json;
using testing::Revision;

// Builds one entry of a chart's template list the way a release record holds it. File contents sit
// there as base64, so the template is written in plain text by the caller and encoded here.
json::object Template(const std::string& name, const std::string& text) {
  return json::object{{"name", name}, {"data", EncodeBase64(text)}};
}

// Runs the service against a fake cluster that already has the namespaces `default` and `apps`.
// Tests store a release with `StoreWeb` or by hand, call the service, and then read the returned
// release, the history or the stored objects.
class HelmUpgradeTest : public ::testing::Test {
 protected:
  HelmUpgradeTest() : service(std::make_shared<Service>(c.access)) {
    for (const char* ns : {"default", "apps"}) Put(testing::Namespace(ns));
  }
  // A failed `ASSERT_TRUE` leaves only this helper: the test is marked as failed, but the caller's
  // next lines still run.
  void Put(json::object obj) { ASSERT_TRUE(c.server.store().Put(std::move(obj))); }
  // Stores revision `version` of "web" in apps with a chart of `templates`.
  void StoreWeb(int64_t version, json::array templates, json::value config = nullptr,
                json::object chart_extra = {}) {
    // `config` holds the user-supplied values of the stored revision. The default is null, which
    // stands for a release installed without any values of its own.
    Revision r{.name = "web", .ns = "apps", .version = version, .config = config};
    // The chart's own defaults. Tests pass other values for the same keys, so the rendered text
    // shows which source won: `nginx` is the default, while `busybox` or `kept` comes from the
    // stored config.
    r.chart_values = json::object{{"replicas", 2}, {"image", "nginx"}};
    // The record is changed in place through references, so the templates and metadata must be set
    // before `Secret` is given the record below.
    json::object record = testing::Record(r);
    auto& chart = record["chart"].as_object();
    chart["templates"] = std::move(templates);
    // Extra keys go into the chart's metadata and replace a key of the same name.
    for (auto& kv : chart_extra) chart["metadata"].as_object()[kv.key()] = kv.value();
    Put(testing::Secret(r, &record));
  }
  // Counts the revisions of `web` in `apps`, or gives 0 when the history cannot be read. Comparing
  // the count before and after a call shows whether the call stored a revision.
  size_t StoredRevisions() {
    auto history = service->GetReleaseHistory(Context::Background(), "fake", "apps", "web", 0);
    return history ? history->size() : 0;
  }

  // Declared before `service` because members are constructed in this order and the service is
  // built from `c.access`. Destruction runs the other way, so the service goes before the cluster.
  k8s::testutil::FakeCluster c;
  std::shared_ptr<Service> service;
};

// Each line puts one render input into the text, so a test can search for it. The fields are not
// laid out as a real Deployment needs them, which does no harm because the tests using this
// template make dry runs only.
const char* kDeployment =
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\nspec:\n"
    "  replicas: {{ .Values.replicas }}\n  image: {{ .Values.image }}\n  rev: {{ .Release.Revision }}\n"
    "  upgrade: {{ .Release.IsUpgrade }}\n  kube: {{ .Capabilities.KubeVersion.Major }}\n";

// The stored config sets only `image`. With new values `image` falls back to `nginx`, and with
// empty values it stays `busybox`, so the two halves of the test can be told apart by one line.
TEST_F(HelmUpgradeTest, DryRunRendersTheNextRevisionAndStoresNothing) {
  StoreWeb(1, json::array{Template("templates/deploy.yaml", kDeployment),
                          Template("templates/NOTES.txt", "upgraded {{ .Release.Name }}")},
           json::object{{"image", "busybox"}});
  size_t before = StoredRevisions();
  json::object values{{"replicas", 1000000}};
  // The last argument selects the dry run. The values go in as a pointer, so a caller can also
  // pass null, as other tests here do.
  auto r = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", &values, true);
  ASSERT_TRUE(r) << r.error().message();
  // Stored revision 1 plus one. The dry run reports the number the real upgrade would use.
  EXPECT_EQ(r->release.revision, 2);
  EXPECT_EQ(r->release.status, "pending-upgrade");
  EXPECT_EQ(r->release.description, "Dry run complete");
  EXPECT_EQ(r->release.chart, "web");
  // The request's whole number stays an integer; the new values replace
  // the stored ones (image from the chart's defaults again).
  EXPECT_NE(r->manifest.find("replicas: 1000000\n"), std::string::npos) << r->manifest;
  EXPECT_NE(r->manifest.find("image: nginx\n"), std::string::npos) << r->manifest;
  // The search text spans two lines of the template, so it proves the revision and the upgrade
  // flag together.
  EXPECT_NE(r->manifest.find("rev: 2\n  upgrade: true\n"), std::string::npos) << r->manifest;
  EXPECT_TRUE(r->manifest.starts_with("---\n# Source: web/templates/deploy.yaml\n")) << r->manifest;
  EXPECT_EQ(StoredRevisions(), before);

  // Empty values keep the current user-supplied ones.
  json::object none;
  // A pointer to an empty object behaves like no values at all: `image` comes from the stored
  // config, and `replicas`, which the config lacks, from the chart's default of 2.
  auto kept = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", &none, true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_NE(kept->manifest.find("image: busybox\n"), std::string::npos) << kept->manifest;
  EXPECT_NE(kept->manifest.find("replicas: 2\n"), std::string::npos) << kept->manifest;
}

TEST_F(HelmUpgradeTest, StoredNumbersRenderAsHelmRendersThem) {
  // The same number as in the dry run test above, but here it comes from the stored record. Helm
  // reads stored JSON numbers as floating point, and Go templates print 1000000 as 1e+06. Starting
  // from revision 3 also shows that the next number follows the stored one and is not fixed at 2.
  StoreWeb(3, json::array{Template("templates/deploy.yaml", kDeployment)}, json::object{{"replicas", 1000000}});
  auto r = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", nullptr, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->release.revision, 4);
  EXPECT_NE(r->manifest.find("replicas: 1e+06\n"), std::string::npos) << r->manifest;
}

// Each row stores a release, or none, and names the error that must come back. The row `missing`
// has to stay first: the later rows leave a release in the shared store, and then there would be
// one to find.
TEST_F(HelmUpgradeTest, Refusals) {
  const std::string kPending = "failed to upgrade release: another operation (install/upgrade/rollback) is in progress";
  struct Case {
    std::string name;
    json::array templates;
    json::object chart_extra;
    bool store_chart = true;
    std::string want;  // prefix of the error
    std::string status = "deployed";  // of the newest revision
  } cases[] = {
      {"missing", {}, {}, true, "failed to get existing release: "},
      {"deps", {}, {{"dependencies", json::array{json::object{{"name", "db"}}}}}, true,
       "failed to upgrade release: chart web has dependencies, which a release does not store"},
      {"unknown", json::array{Template("templates/a.yaml", "a: {{ nosuch . }}")}, {}, true,
       "failed to upgrade release: parse error at (web/templates/a.yaml:1): function \"nosuch\" not defined"},
      {"required", json::array{Template("templates/a.yaml", "a: {{ required \"need a\" .Values.a }}")}, {}, true,
       "failed to upgrade release: execution error at (web/templates/a.yaml:1:6): need a"},
      {"nochart", {}, {}, false, "existing release has no chart"},
      // Another operation left its revision pending: Helm refuses before it
      // renders anything.
      {"pending-install", {}, {}, true, kPending, "pending-install"},
      {"pending-upgrade", {}, {}, true, kPending, "pending-upgrade"},
      {"pending-rollback", {}, {}, true, kPending, "pending-rollback"},
  };
  // Inside the loop `c` is the table row and hides the fixture's fake cluster of the same name.
  // `Put` is a member function and still reaches the cluster.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "missing") {
      // Name and version are the same for every stored row, so its record takes the place of the
      // previous row's and is the newest revision when the upgrade looks for it.
      Revision r{.name = "web", .ns = "apps", .version = 1, .status = c.status};
      json::object record = testing::Record(r);
      if (c.store_chart) {
        auto& chart = record["chart"].as_object();
        chart["templates"] = c.templates;
        for (auto& kv : c.chart_extra) chart["metadata"].as_object()[kv.key()] = kv.value();
      } else {
        record.erase("chart");
      }
      Put(testing::Secret(r, &record));
    }
    auto got = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", nullptr, true);
    // An assertion and not an expectation, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST_F(HelmUpgradeTest, UpgradeAppliesTheNewRevisionAndSupersedesTheOld) {
  // A real upgrade uses these settings, so the test sets a short poll interval of 20 ms and a
  // limit of 10 s.
  service->SetChangeSettings({.timeout = std::chrono::seconds(10), .poll = std::chrono::milliseconds(20)});
  // ConfigMap data must be strings, hence `quote` on both values. The default greeting shows only
  // while no value is given, as in revision 1.
  const char* cm =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-cm\ndata:\n"
      "  greeting: {{ .Values.greeting | default \"hello\" | quote }}\n  count: {{ .Values.count | quote }}\n";
  // Revision 1 as helm would have left it: its object and its record.
  std::string first = "---\n# Source: web/templates/cm.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n"
                      "  name: web-cm\ndata:\n  greeting: \"hello\"\n  count: \"\"\n";
  Put(json::object{{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", json::object{{"name", "web-cm"}, {"namespace", "apps"}}},
                   {"data", json::object{{"greeting", "hello"}, {"count", ""}}}});
  Revision r{.name = "web", .ns = "apps", .version = 1, .manifest = first};
  json::object record = testing::Record(r);
  record["chart"].as_object()["templates"] = json::array{Template("templates/cm.yaml", cm)};
  Put(testing::Secret(r, &record));

  // The count arrives as an integer and must reach the template as one. As a floating-point number
  // it would be quoted as 1e+06.
  json::object values{{"greeting", "again"}, {"count", 1000000}};
  auto up = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", &values, false);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->release.revision, 2);
  EXPECT_EQ(up->release.status, "deployed");
  EXPECT_EQ(up->release.description, "Upgrade complete");
  EXPECT_NE(up->manifest.find("count: \"1000000\""), std::string::npos) << up->manifest;

  auto history = service->GetReleaseHistory(Context::Background(), "fake", "apps", "web", 0);
  ASSERT_TRUE(history) << history.error().message();
  // Asserted because the next lines index both entries. The history lists the newest first: entry
  // 0 is revision 2 and entry 1 the replaced revision 1.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].status, "deployed");
  EXPECT_EQ((*history)[1].status, "superseded");
  auto values_now = service->GetReleaseValues(Context::Background(), "fake", "apps", "web", false);
  // Both the call and the value inside its result must be present before the double dereference
  // below.
  ASSERT_TRUE(values_now && *values_now);
  EXPECT_EQ(json::serialize(**values_now), R"({"greeting":"again","count":1000000})");

  // Reads the object from the cluster's store, since the returned manifest alone would not show
  // that it was applied.
  auto live = c.server.store().Get(*c.server.store().Find("", "v1", "configmaps"), "apps", "web-cm");
  ASSERT_TRUE(live) << "the ConfigMap is gone";
  EXPECT_EQ(live->at("data").at("greeting"), "again");
  EXPECT_EQ(live->at("data").at("count"), "1000000");
}

// lookup reads the cluster in a real upgrade: a named object, a missing
// one, a list whose items name their kind, a cluster-scoped kind and a kind
// the group-version does not serve. A dry run renders every lookup empty.
TEST_F(HelmUpgradeTest, LookupReadsTheClusterInARealUpgradeOnly) {
  service->SetChangeSettings({.timeout = std::chrono::seconds(10), .poll = std::chrono::milliseconds(20)});
  Put(json::object{{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", json::object{{"name", "existing"}, {"namespace", "apps"}}},
                   {"data", json::object{{"k", "from-the-cluster"}}}});
  // One data line for each kind of lookup. `with` prints nothing for an empty result, and `len`
  // turns an empty result into 0, so a lookup that finds nothing still renders valid text.
  const char* cm =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-lk\ndata:\n"
      "  found: {{ with lookup \"v1\" \"ConfigMap\" \"apps\" \"existing\" }}{{ .data.k }}{{ end }}\n"
      "  missing: {{ lookup \"v1\" \"ConfigMap\" \"apps\" \"nope\" | len | quote }}\n"
      "  listed: \"{{ range (lookup \"v1\" \"ConfigMap\" \"apps\" \"\").items }}{{ .kind }}/{{ .metadata.name }};{{ end }}\"\n"
      "  namespace: \"{{ with lookup \"v1\" \"Namespace\" \"\" \"apps\" }}{{ .metadata.name }}{{ end }}\"\n"
      "  unknown: {{ lookup \"v1\" \"NoSuchKind\" \"apps\" \"x\" | len | quote }}\n";
  StoreWeb(1, json::array{Template("templates/cm.yaml", cm)});

  // The dry run goes first and stores nothing, so the real upgrade below starts from the same
  // revision 1.
  auto dry = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", nullptr, true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_NE(dry->manifest.find("  found: \n  missing: \"0\"\n  listed: \"\"\n  namespace: \"\"\n  unknown: \"0\"\n"),
            std::string::npos)
      << dry->manifest;

  // The expected list names only `existing`. The release's own `web-lk` is missing from it because
  // the templates are rendered before the new object is applied.
  auto up = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", nullptr, false);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_NE(up->manifest.find("  found: from-the-cluster\n  missing: \"0\"\n  listed: \"ConfigMap/existing;\"\n"
                              "  namespace: \"apps\"\n  unknown: \"0\"\n"),
            std::string::npos)
      << up->manifest;
  auto live = c.server.store().Get(*c.server.store().Find("", "v1", "configmaps"), "apps", "web-lk");
  ASSERT_TRUE(live) << "the ConfigMap is not there";
  EXPECT_EQ(live->at("data").at("found"), "from-the-cluster");

  // A group-version the server does not serve fails the upgrade with
  // Helm's words.
  StoreWeb(3, json::array{Template("templates/cm.yaml", "a: {{ lookup \"nosuch.example/v1\" \"X\" \"\" \"\" }}")});
  // The real upgrade above stored revision 2, so revision 3 is the newest and its template is the
  // one rendered. The call must not be a dry run, which would not ask the cluster.
  auto bad = service->UpgradeReleaseValues(Context::Background(), "fake", "apps", "web", nullptr, false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(
                "error calling lookup: unable to get apiresource from unstructured: nosuch.example/v1, Kind=X: "),
            std::string::npos)
      << bad.error().message();
}

TEST_F(HelmUpgradeTest, Route) {
  http::Engine engine;
  Handler handler(service);
  handler.RegisterRoutes(engine.Group("/api/v1"));
  StoreWeb(1, json::array{Template("templates/deploy.yaml", kDeployment)}, json::object{{"image", "kept"}});
  using api::testing::Json;
  using api::testing::Serve;
  const std::string target = "/api/v1/helm/releases/apps/web/upgrade?cluster=fake";
  // Covers a body that is no object, fields of the wrong type and JSON that breaks off. All get
  // the same 400 and the same text.
  for (const char* bad : {"", "[]", "{\"values\": 3}", "{\"dryRun\": \"yes\"}", "{"}) {
    auto reply = Serve(engine, "POST", target, bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, R"({"error":"invalid request body"})") << bad;
  }
  // No `values` key is sent, so the stored config stays in force and the manifest must show `kept`
  // and not the chart's `nginx`.
  auto reply = Serve(engine, "POST", target, R"({"dryRun": true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = Json(reply.body).as_object();
  EXPECT_TRUE(body.at("dryRun").as_bool());
  EXPECT_EQ(body.at("release").at("revision").as_int64(), 2);
  EXPECT_NE(std::string(body.at("manifest").as_string()).find("image: kept"), std::string::npos);
  // The URL lacks the `cluster` parameter, which is answered with 400.
  auto missing = Serve(engine, "POST", "/api/v1/helm/releases/apps/web/upgrade", "{}");
  EXPECT_EQ(missing.status, 400);
}

}  // namespace
}  // namespace halcyra::helm
