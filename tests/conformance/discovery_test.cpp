// /version and discovery, legacy and aggregated, as our discovery client and
// raw requests see them.
#include <algorithm>
#include <cstdlib>

#include "conformance.h"
#include "kube/rest/discovery.h"
#include "kube/apimachinery/errors.h"
#include "support/real_apiserver.h"

namespace halcyra::conformance {
namespace {

// Asks for the aggregated form first and plain JSON second, so a server without the aggregated
// form can still answer with the legacy document. The tests must therefore check which form came
// back.
constexpr const char* kAggregated = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json";

// Returns the first element whose field at the dotted path `key` equals `value`, such as
// "metadata.name" and "apps". The result points into `array`, so the document must outlive it,
// which is why callers keep the parsed JSON in a local variable. A missing list arrives here as
// null and gives nullptr, just like a list without a match.
const json::value* FindBy(const json::value& array, std::string_view key, std::string_view value) {
  if (!array.is_array()) return nullptr;
  for (const auto& e : array.as_array()) {
    if (Str(e, key) == value) return &e;
  }
  return nullptr;
}

using DiscoveryTest = ConformanceTest;

TEST_P(DiscoveryTest, VersionHasTheFieldsClientsRead) {
  auto version = kube::DiscoveryClient(admin_shared()).ServerVersion(ctx());
  ASSERT_TRUE(version) << version.error().message();
  for (const char* field : {"major", "minor", "gitVersion", "gitCommit", "gitTreeState", "buildDate", "goVersion",
                            "compiler", "platform"}) {
    EXPECT_TRUE(At(*version, field).is_string()) << field << " in " << json::serialize(*version);
  }
  std::string git_version = Str(*version, "gitVersion");
  // The closing dot makes the minor version match as a whole: with major 1 and minor 3 the prefix
  // is "v1.3.", which "v1.33.0" does not start with.
  EXPECT_TRUE(git_version.starts_with("v" + Str(*version, "major") + "." + Str(*version, "minor") + "."))
      << git_version;
  EXPECT_EQ(Str(*version, "platform"), "linux/amd64");
  // Only the real target has a real_server to ask; on the fake that pointer is null.
  if (real()) { EXPECT_EQ(git_version, target().real_server->kube_version()); }
  // From 1.33 on the server also names the version it emulates and the
  // oldest it stays compatible with; before, those keys are absent.
  int minor = std::atoi(Str(*version, "minor").c_str());
  // atoi reads the leading digits and ignores a suffix such as "+". A minor version without
  // leading digits becomes 0 and takes the branch for older servers.
  if (minor >= 33) {
    EXPECT_EQ(Str(*version, "emulationMajor"), Str(*version, "major"));
    EXPECT_EQ(Str(*version, "emulationMinor"), std::to_string(minor));
    EXPECT_EQ(Str(*version, "minCompatibilityMajor"), Str(*version, "major"));
    // The oldest compatible version is one minor back, so minor 33 expects "32".
    EXPECT_EQ(Str(*version, "minCompatibilityMinor"), std::to_string(minor - 1));
  } else {
    // Looks for the key itself, because the fields must be absent and not merely empty.
    for (const char* field : {"emulationMajor", "emulationMinor", "minCompatibilityMajor", "minCompatibilityMinor"}) {
      EXPECT_FALSE(version->as_object().contains(field)) << field;
    }
  }

  // Open to every authenticated user.
  auto restricted = kube::DiscoveryClient(target().restricted).ServerVersion(ctx());
  EXPECT_TRUE(restricted) << restricted.error().message();
}

TEST_P(DiscoveryTest, LegacyDocuments) {
  json::value api = GetJson("/api");
  EXPECT_EQ(Str(api, "kind"), "APIVersions");
  // Comparing serialized text pins the order of elements and keys as well as their values, here
  // and in the similar checks below.
  EXPECT_EQ(json::serialize(At(api, "versions")), R"(["v1"])");
  EXPECT_EQ(Str(api, "serverAddressByClientCIDRs.0.clientCIDR"), "0.0.0.0/0");
  // The server reports the address it listens on, and the port differs between targets, so it is
  // taken from the target.
  EXPECT_EQ(Str(api, "serverAddressByClientCIDRs.0.serverAddress"), fmt::format("127.0.0.1:{}", target().port));

  json::value apis = GetJson("/apis");
  EXPECT_EQ(Str(apis, "kind"), "APIGroupList");
  EXPECT_EQ(Str(apis, "apiVersion"), "v1");
  const json::value* apps = FindBy(At(apis, "groups"), "name", "apps");
  // Fatal, because the pointer is dereferenced next. The same holds for the other lookups in this
  // file that are followed by a dereference.
  ASSERT_NE(apps, nullptr) << json::serialize(apis);
  EXPECT_EQ(json::serialize(At(*apps, "preferredVersion")), R"({"groupVersion":"apps/v1","version":"v1"})");

  json::value core = GetJson("/api/v1");
  EXPECT_EQ(Str(core, "kind"), "APIResourceList");
  EXPECT_EQ(Str(core, "groupVersion"), "v1");
  const json::value* pods = FindBy(At(core, "resources"), "name", "pods");
  ASSERT_NE(pods, nullptr);
  EXPECT_EQ(At(*pods, "namespaced"), json::value(true));
  EXPECT_EQ(Str(*pods, "kind"), "Pod");
  EXPECT_EQ(Str(*pods, "singularName"), "pod");
  EXPECT_EQ(json::serialize(At(*pods, "verbs")),
            R"(["create","delete","deletecollection","get","list","patch","update","watch"])");
  EXPECT_EQ(json::serialize(At(*pods, "shortNames")), R"(["po"])");
  EXPECT_EQ(json::serialize(At(*pods, "categories")), R"(["all"])");
  // The legacy list is flat: a subresource is an entry of its own, named parent/child. The
  // aggregated form nests it under its parent instead.
  for (const char* sub : {"pods/status", "pods/log", "pods/exec", "pods/portforward", "pods/eviction"}) {
    EXPECT_NE(FindBy(At(core, "resources"), "name", sub), nullptr) << sub;
  }
  const json::value* ns = FindBy(At(core, "resources"), "name", "namespaces");
  ASSERT_NE(ns, nullptr);
  // Namespaces serve as the cluster-scoped counterpart to pods, so a server that marked everything
  // as namespaced would fail here.
  EXPECT_EQ(At(*ns, "namespaced"), json::value(false));

  json::value apps_v1 = GetJson("/apis/apps/v1");
  EXPECT_EQ(Str(apps_v1, "groupVersion"), "apps/v1");
  const json::value* scale = FindBy(At(apps_v1, "resources"), "name", "deployments/scale");
  ASSERT_NE(scale, nullptr);
  // The entry carries its own group and version because a Scale belongs to autoscaling/v1, not to
  // the apps/v1 of the list around it.
  EXPECT_EQ(Str(*scale, "group"), "autoscaling");
  EXPECT_EQ(Str(*scale, "version"), "v1");
  EXPECT_EQ(Str(*scale, "kind"), "Scale");
}

// Checks the raw documents, without the discovery client, so that the wire format itself is
// pinned. /api holds only the core group and /apis the named groups, hence a branch for each path.
TEST_P(DiscoveryTest, AggregatedDocuments) {
  for (const char* path : {"/api", "/apis"}) {
    SCOPED_TRACE(path);
    auto resp = Raw({.path = path, .accept = kAggregated});
    ASSERT_EQ(resp.status, 200);
    // The exact Content-Type proves that the aggregated form was chosen, since the Accept header
    // would also have allowed plain JSON.
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
    json::value doc = ParseJson(resp.body);
    EXPECT_EQ(Str(doc, "kind"), "APIGroupDiscoveryList");
    EXPECT_EQ(Str(doc, "apiVersion"), "apidiscovery.k8s.io/v2");
    ASSERT_TRUE(At(doc, "items").is_array());
    // Wrapped in a string_view so that the text is compared and not the addresses of two literals.
    if (std::string_view(path) == "/api") {
      ASSERT_EQ(At(doc, "items").as_array().size(), 1u);
      // The core group: empty metadata.
      EXPECT_EQ(json::serialize(At(doc, "items.0.metadata")), "{}");
      const json::value* pods = FindBy(At(doc, "items.0.versions.0.resources"), "resource", "pods");
      ASSERT_NE(pods, nullptr);
      // Group and version are empty when the kind belongs to the group-version around it. This is
      // not just the core group's empty name: deployments below show the same inside apps/v1. A
      // kind from elsewhere, such as Eviction of policy/v1, names both.
      EXPECT_EQ(json::serialize(At(*pods, "responseKind")), R"({"group":"","version":"","kind":"Pod"})");
      EXPECT_EQ(Str(*pods, "scope"), "Namespaced");
      EXPECT_EQ(Str(*pods, "singularResource"), "pod");
      // Nested subresources go by their bare name, so the lookup is for "eviction" and not
      // "pods/eviction".
      const json::value* eviction = FindBy(At(*pods, "subresources"), "subresource", "eviction");
      ASSERT_NE(eviction, nullptr);
      EXPECT_EQ(json::serialize(At(*eviction, "responseKind")), R"({"group":"policy","version":"v1","kind":"Eviction"})");
      const json::value* status = FindBy(At(*pods, "subresources"), "subresource", "status");
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(json::serialize(At(*status, "responseKind")), R"({"group":"","version":"","kind":"Pod"})");
    } else {
      const json::value* apps = FindBy(At(doc, "items"), "metadata.name", "apps");
      ASSERT_NE(apps, nullptr);
      // The whole metadata object is compared, so an extra field such as a null creationTimestamp
      // would fail.
      EXPECT_EQ(json::serialize(At(*apps, "metadata")), R"({"name":"apps"})");
      EXPECT_EQ(Str(*apps, "versions.0.version"), "v1");
      EXPECT_EQ(Str(*apps, "versions.0.freshness"), "Current");
      const json::value* deployments = FindBy(At(*apps, "versions.0.resources"), "resource", "deployments");
      ASSERT_NE(deployments, nullptr);
      EXPECT_EQ(json::serialize(At(*deployments, "responseKind")), R"({"group":"","version":"","kind":"Deployment"})");
      EXPECT_EQ(json::serialize(At(*deployments, "shortNames")), R"(["deploy"])");
      const json::value* scale = FindBy(At(*deployments, "subresources"), "subresource", "scale");
      ASSERT_NE(scale, nullptr);
      EXPECT_EQ(json::serialize(At(*scale, "responseKind")), R"({"group":"autoscaling","version":"v1","kind":"Scale"})");
      EXPECT_EQ(json::serialize(At(*scale, "verbs")), R"(["get","patch","update"])");
      // The core group is not part of /apis.
      EXPECT_EQ(FindBy(At(doc, "items"), "metadata.name", ""), nullptr);
    }
  }
  // Without the aggregated form in Accept: the legacy document.
  auto legacy = Raw({.path = "/apis", .accept = "application/json"});
  EXPECT_EQ(Str(ParseJson(legacy.body), "kind"), "APIGroupList");
}

TEST_P(DiscoveryTest, DiscoveryClientWalksEveryGroupVersion) {
  // Built without a mode, so the client uses the aggregated documents of /api and /apis. The
  // request for each group-version happens only with DiscoveryMode::kLegacy.
  auto all = kube::DiscoveryClient(admin_shared()).ServerGroupsAndResources(ctx());
  ASSERT_TRUE(all) << all.error().message();
  // The streamed message is evaluated only if the expectation fails, so PartialError is not
  // dereferenced when there is none.
  EXPECT_FALSE(all->PartialError()) << all->PartialError()->message();
  std::vector<std::string> gvs;
  for (const auto& r : all->resources) gvs.push_back(r.group_version);
  // Only the presence of these group-versions is required. A target may serve more, and their
  // order is not checked here.
  for (const char* gv : {"v1", "apps/v1", "batch/v1", "networking.k8s.io/v1", "rbac.authorization.k8s.io/v1",
                         "apiextensions.k8s.io/v1", "coordination.k8s.io/v1", "storage.k8s.io/v1"}) {
    EXPECT_NE(std::find(gvs.begin(), gvs.end(), gv), gvs.end()) << gv;
  }
  EXPECT_EQ(Str(all->groups, "kind"), "APIGroupList");
  EXPECT_EQ(Str(all->groups, "groups.0.name"), "") << "the core group first";
}

// A 404 comes in two forms, depending on how far the path gets: an unknown group gets plain text,
// while an unknown version or resource of a served group gets a JSON Status. Each path is
// requested raw for the exact answer, then through DoJson for the error that callers see.
TEST_P(DiscoveryTest, UnknownPathsAnswerNotFound) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;  // exact, or a Status message
  };
  const std::vector<Case> cases = {
      // Unknown groups are the plain mux's 404.
      {"/apis/nothing.example.com/v1/things", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/apis/nothing.example.com", "text/plain; charset=utf-8", "404 page not found\n"},
      // A version a served group does not have: its handler's Status.
      {"/apis/apps/v9/deployments", "application/json", "the server could not find the requested resource"},
      {"/apis/apps/v9", "application/json", "the server could not find the requested resource"},
      // An unknown resource of a served group-version: a Status.
      {"/api/v1/nothings", "application/json", "the server could not find the requested resource"},
      {"/apis/apps/v1/namespaces/default/nothings/x", "application/json",
       "the server could not find the requested resource"},
  };
  // content_type also decides how `body` is read: for application/json it is the message inside
  // the Status, otherwise the complete response text, including its final newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = Raw({.path = c.path});
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.content_type);
    if (c.content_type == "application/json") {
      json::value status = ParseJson(resp.body);
      EXPECT_EQ(PartsOfStatus(status), (StatusParts{404, "NotFound", c.body}));
      // The details are present but empty, as no handler got far enough to name an object or its
      // kind.
      EXPECT_EQ(json::serialize(At(status, "details")), "{}");
    } else {
      EXPECT_EQ(resp.body, c.body);
    }
    // Our classifier reads both as NotFound, with client-go's generic text
    // where the body is no Status.
    auto err = admin().DoJson(ctx(), {.path = c.path});
    ASSERT_FALSE(err);
    EXPECT_TRUE(kube::IsNotFound(err.error())) << err.error().message();
    // One text fits all the cases: the Status bodies already carry it, and for the plain ones the
    // client puts it in place of "404 page not found".
    EXPECT_EQ(err.error().message(), "the server could not find the requested resource");
  }
}

CONFORMANCE_TARGETS(DiscoveryTest);

}  // namespace
}  // namespace halcyra::conformance
