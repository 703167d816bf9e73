// The release record codec (both base64 layers, gzip or plain JSON, the
// whole record kept through a round trip, each broken layer named), the
// summary read from a Secret's labels, Helm's coalescing of chart defaults
// with user values, the manifest line scan with its quirks, and the
// release-name and namespace checks.
#include "helm/release_record.h"

#include <gtest/gtest.h>

#include "common/gzip.h"
#include "helm/service.h"
#include "helm_fixtures.h"

namespace halcyra::helm {
namespace {

using testing::Revision;
namespace json = boost::json;

TEST(ReleaseRecord, DecodesWhatHelmStoresAndKeepsEveryKey) {
  Revision r{.name = "web", .version = 3, .config = json::object{{"replicas", 2}}};
  json::object record = testing::Record(r);
  record["unknown_future_key"] = json::object{{"kept", true}};
  std::string data = testing::Secret(r, &record).at("data").at("release").as_string().c_str();

  auto decoded = DecodeReleaseData(data);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->json(), record);
  EXPECT_EQ(decoded->Name(), "web");
  EXPECT_EQ(decoded->Version(), 3);
  EXPECT_EQ(decoded->Status(), "deployed");
  EXPECT_EQ(decoded->LastDeployed().FormatRFC3339Nano(), "2026-01-02T03:03:05.5+01:00");
  EXPECT_EQ(decoded->Notes(), "hello from web");

  // Written back, the record reads the same: nothing is lost.
  auto again = DecodeReleaseData(EncodeBase64(EncodeRelease(decoded->json())));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json(), record);

  // Older records were stored without gzip.
  auto plain = DecodeReleaseData(EncodeBase64(EncodeBase64(R"({"name":"old","version":1})")));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Name(), "old");
}

TEST(ReleaseRecord, BrokenLayersFailWithTheirStep) {
  std::string gz = Gzip(R"({"name":"x"})");
  struct Case {
    std::string name, data, prefix;
  } cases[] = {
      {"outer base64", "!!!", "release data: illegal base64 data at input byte 0"},
      {"inner base64", EncodeBase64("%%%"), "release record: illegal base64 data at input byte 0"},
      {"cut gzip", EncodeBase64(EncodeBase64(gz.substr(0, gz.size() - 6))), "release record: "},
      {"not JSON", EncodeBase64(EncodeBase64(Gzip("{nope"))), "release record: "},
      {"not an object", EncodeBase64(EncodeBase64(Gzip("[1]"))), "release record: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeReleaseData(c.data);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message().rfind(c.prefix, 0), 0u) << decoded.error().message();
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kInvalid);
  }
}

TEST(ReleaseRecord, SummaryFromSecretLabels) {
  auto secret = [](json::object labels) {
    return json::value{{"kind", "Secret"},
                       {"metadata", json::object{{"name", "s"},
                                                 {"namespace", "apps"},
                                                 {"creationTimestamp", "2026-03-04T05:06:07Z"},
                                                 {"labels", std::move(labels)}}}};
  };
  json::object base{{"owner", "helm"}, {"name", "web"}, {"status", "deployed"}, {"version", "3"}};
  auto parsed = Service::ParseReleaseFromSecret(secret(base));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->name, "web");
  EXPECT_EQ(parsed->namespace_, "apps");
  EXPECT_EQ(parsed->revision, 3);
  EXPECT_EQ(parsed->status, "deployed");
  EXPECT_EQ(parsed->updated.FormatRFC3339Nano(), "2026-03-04T05:06:07Z");
  EXPECT_TRUE(parsed->chart.empty());

  struct Case {
    std::string version;
    int64_t revision;
  } versions[] = {{"x", 0}, {"12b", 12}, {"  -4", -4}, {"+7", 7}, {"", 0}};
  for (const auto& c : versions) {
    SCOPED_TRACE(c.version);
    json::object labels = base;
    labels["version"] = c.version;
    auto r = Service::ParseReleaseFromSecret(secret(labels));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->revision, c.revision);
  }

  json::object wrong_owner = base;
  wrong_owner["owner"] = "Helm";
  json::object mixed = base;
  mixed["extra"] = 5;  // labels that are not all strings count as none
  for (const auto& bad : {secret(wrong_owner), secret(mixed)}) {
    auto r = Service::ParseReleaseFromSecret(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a helm release secret");
  }
  auto not_object = Service::ParseReleaseFromSecret(json::value("text"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message(), "object is not a secret");
}

TEST(ReleaseRecord, CoalescesChartDefaultsWithUserValues) {
  struct Case {
    std::string name, defaults, user, want;
  } cases[] = {
      {"defaults alone", R"({"a":1,"b":{"c":2}})", "null", R"({"a":1,"b":{"c":2}})"},
      {"user wins", R"({"a":1})", R"({"a":5,"z":true})", R"({"a":5,"z":true})"},
      {"maps merge", R"({"b":{"c":2,"d":3}})", R"({"b":{"c":9}})", R"({"b":{"c":9,"d":3}})"},
      {"null deletes", R"({"a":1,"b":{"c":2,"d":3}})", R"({"a":null,"b":{"d":null}})", R"({"b":{"c":2}})"},
      {"user scalar over map", R"({"b":{"c":2}})", R"({"b":"flat"})", R"({"b":"flat"})"},
      {"no defaults", "null", R"({"x":[1,2]})", R"({"x":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value defaults = json::parse(c.defaults), user = json::parse(c.user);
    auto got = CoalesceValues(defaults.is_object() ? &defaults.get_object() : nullptr,
                              user.is_object() ? &user.get_object() : nullptr);
    EXPECT_EQ(json::value(got), json::parse(c.want));
  }
}

TEST(ReleaseRecord, ManifestLineScan) {
  using R = std::vector<ManagedResource>;
  struct Case {
    std::string name, manifest;
    R want;
  } cases[] = {
      {"plain", "---\n# Source: x\nkind: Deployment\nmetadata:\n  name: web\n  namespace: apps\nspec:\n  a: 1\n",
       R{{"Deployment", "web", "apps"}}},
      {"no metadata line", "kind: ConfigMap\nname: x\n", R{}},
      {"later kind wins", "kind: RoleBinding\nmetadata:\n  name: rb\nroleRef:\n  kind: ClusterRole\n  name: admin\n",
       R{{"ClusterRole", "rb", ""}}},
      {"label named name", "kind: Service\nmetadata:\n  name: svc\n  labels:\n    name: lbl\nspec: {}\n",
       R{{"Service", "lbl", ""}}},
      {"blank line keeps metadata open", "kind: Pod\nmetadata:\n\n  name: p\n", R{{"Pod", "p", ""}}},
      {"dashes inside a value split", "kind: ConfigMap\nmetadata:\n  name: a\ndata:\n  x: a---b\nkind: Secret\n",
       R{{"ConfigMap", "a", ""}}},
      {"two documents", "kind: A\nmetadata:\n  name: one\n---\nkind: B\nmetadata:\n  name: two\n",
       R{{"A", "one", ""}, {"B", "two", ""}}},
      {"list items never match", "kind: A\nmetadata:\n  - name: x\n", R{}},
      {"empty", "", R{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Service::parseManifestResources(c.manifest), c.want);
  }
}

TEST(ReleaseRecord, ReleaseNamesAndNamespaces) {
  for (std::string ok : std::vector<std::string>{"web", "a", "my-app.v2", "x1", std::string(53, 'a')}) {
    EXPECT_TRUE(IsValidReleaseName(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", "Web", "-a", "a-", "a..b", "a,owner=x", "a=b", "a b", ".a", std::string(54, 'a'),
                          "a/b"}) {
    EXPECT_FALSE(IsValidReleaseName(bad)) << bad;
  }
  for (std::string ok : std::vector<std::string>{"default", "kube-system", std::string(63, 'n')}) EXPECT_TRUE(IsValidNamespace(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "a.b", "A", "a,b", "../x", std::string(64, 'n')}) {
    EXPECT_FALSE(IsValidNamespace(bad)) << bad;
  }
}

}  // namespace
}  // namespace halcyra::helm
