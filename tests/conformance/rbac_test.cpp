// Authentication and authorization failures as our client reads them: the
// 403 texts of the RBAC authorizer for a user without bindings (resources,
// subresources, watches, non-resource paths), discovery open to that user,
// and 401 for a token nobody issued.
#include <fstream>

#include "conformance.h"
#include "kube/rest/discovery.h"
#include "kube/apimachinery/errors.h"
#include "kube/rest/watch.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;

using RbacTest = ConformanceTest;

TEST_P(RbacTest, RestrictedUserGetsTheAuthorizersTexts) {
  std::string ns = Namespace("rbac");
  kube::Client& restricted = *target().restricted;
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string message;
    std::string details;  // JSON
  };
  const std::string who = "User \"restricted\"";
  const std::vector<Case> cases = {
      {"GET", "/api/v1/namespaces/" + ns + "/pods", {},
       fmt::format("pods is forbidden: {} cannot list resource \"pods\" in API group \"\" in the namespace \"{}\"", who, ns),
       R"({"kind":"pods"})"},
      {"GET", "/api/v1/pods", {},
       fmt::format("pods is forbidden: {} cannot list resource \"pods\" in API group \"\" at the cluster scope", who),
       R"({"kind":"pods"})"},
      {"GET", "/api/v1/namespaces", {},
       fmt::format("namespaces is forbidden: {} cannot list resource \"namespaces\" in API group \"\" at the cluster "
                   "scope",
                   who),
       R"({"kind":"namespaces"})"},
      {"GET", "/apis/apps/v1/namespaces/" + ns + "/deployments/web", {},
       fmt::format("deployments.apps \"web\" is forbidden: {} cannot get resource \"deployments\" in API group \"apps\" "
                   "in the namespace \"{}\"",
                   who, ns),
       R"({"name":"web","group":"apps","kind":"deployments"})"},
      {"GET", "/api/v1/namespaces/" + ns + "/configmaps", {{"watch", "1"}},
       fmt::format("configmaps is forbidden: {} cannot watch resource \"configmaps\" in API group \"\" in the namespace "
                   "\"{}\"",
                   who, ns),
       R"({"kind":"configmaps"})"},
      {"GET", "/api/v1/namespaces/" + ns + "/pods/x/log", {},
       fmt::format("pods \"x\" is forbidden: {} cannot get resource \"pods/log\" in API group \"\" in the namespace "
                   "\"{}\"",
                   who, ns),
       R"({"name":"x","kind":"pods"})"},
      {"GET", "/api/v1/nodes/n1", {},
       fmt::format("nodes \"n1\" is forbidden: {} cannot get resource \"nodes\" in API group \"\" at the cluster scope", who),
       R"({"name":"n1","kind":"nodes"})"},
      {"POST", "/api/v1/namespaces", {},
       fmt::format("namespaces is forbidden: {} cannot create resource \"namespaces\" in API group \"\" at the cluster "
                   "scope",
                   who),
       R"({"kind":"namespaces"})"},
      {"DELETE", "/api/v1/namespaces/" + ns + "/configmaps/p1", {},
       fmt::format("configmaps \"p1\" is forbidden: {} cannot delete resource \"configmaps\" in API group \"\" in the "
                   "namespace \"{}\"",
                   who, ns),
       R"({"name":"p1","kind":"configmaps"})"},
      {"PATCH", "/apis/apps/v1/namespaces/" + ns + "/deployments/web/scale", {},
       fmt::format("deployments.apps \"web\" is forbidden: {} cannot patch resource \"deployments/scale\" in API group "
                   "\"apps\" in the namespace \"{}\"",
                   who, ns),
       R"({"name":"web","group":"apps","kind":"deployments"})"},
      {"GET", "/metrics", {}, fmt::format("forbidden: {} cannot get path \"/metrics\"", who), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = Raw({.method = c.method,
                     .path = c.path,
                     .query = c.query,
                     .body = c.method == "GET" || c.method == "DELETE" ? "" : R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"no"}})",
                     .content_type = c.method == "PATCH" ? "application/merge-patch+json" : "application/json"},
                    &restricted);
    json::value status = ParseJson(resp.body);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(PartsOfStatus(status), (StatusParts{403, "Forbidden", c.message}));
    EXPECT_EQ(json::serialize(At(status, "details")), c.details);
  }

  // Through the façades: classified as Forbidden, with the server's text.
  auto list = restricted.Resource(resources::kPods).Namespace(ns).List(ctx());
  ASSERT_FALSE(list);
  EXPECT_TRUE(kube::IsForbidden(list.error()));
  EXPECT_EQ(list.error().message(),
            fmt::format("pods is forbidden: {} cannot list resource \"pods\" in API group \"\" in the namespace \"{}\"", who, ns));
  auto watch = restricted.Resource(resources::kConfigMaps).Namespace(ns).Watch(ctx(), {});
  ASSERT_FALSE(watch);
  EXPECT_TRUE(kube::IsForbidden(watch.error()));

  // Discovery stays open to every authenticated user.
  auto discovery = kube::DiscoveryClient(target().restricted).ServerGroupsAndResources(ctx());
  ASSERT_TRUE(discovery) << discovery.error().message();
  EXPECT_FALSE(discovery->PartialError()) << discovery->PartialError()->message();
  EXPECT_FALSE(discovery->resources.empty());
  auto openapi = Raw({.path = "/openapi/v3"}, &restricted);
  EXPECT_EQ(openapi.status, 200);
}

TEST_P(RbacTest, UnknownTokenIsUnauthorized) {
  std::string path = home() + "/" + target().name + "-bad-token-kubeconfig";
  {
    std::ifstream in(target().restricted_kubeconfig);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pos = text.find("token: ");
    ASSERT_NE(pos, std::string::npos);
    text = text.substr(0, pos) + "token: not-a-token-anyone-issued\n" + text.substr(text.find('\n', pos) + 1);
    std::ofstream(path) << text;
  }
  auto client = ClientFor(path);
  ASSERT_TRUE(client) << client.error().message();
  auto list = (*client)->Resource(resources::kNamespaces).List(ctx());
  ASSERT_FALSE(list);
  EXPECT_EQ(PartsOfError(list.error()), (StatusParts{401, "Unauthorized", "Unauthorized"}));
  EXPECT_TRUE(kube::IsUnauthorized(list.error()));
  EXPECT_EQ(list.error().message(), "Unauthorized");
  // Even /version: a bad token is refused before anything is authorized.
  auto version = Raw({.path = "/version"}, client->get());
  EXPECT_EQ(version.status, 401);

  // No token at all: the real server takes the request as system:anonymous
  // (its --anonymous-auth default) and RBAC refuses it.
  std::string anonymous = home() + "/" + target().name + "-anonymous-kubeconfig";
  {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pos = text.find("    token: ");
    text = text.substr(0, pos) + text.substr(text.find('\n', pos) + 1);
    std::ofstream(anonymous) << text;
  }
  auto nobody = ClientFor(anonymous);
  ASSERT_TRUE(nobody) << nobody.error().message();
  auto anon = (*nobody)->Resource(resources::kNamespaces).List(ctx());
  ASSERT_FALSE(anon);
  EXPECT_EQ(PartsOfError(anon.error()),
            (StatusParts{403, "Forbidden",
                         "namespaces is forbidden: User \"system:anonymous\" cannot list resource \"namespaces\" in "
                         "API group \"\" at the cluster scope"}));
  EXPECT_TRUE(kube::IsForbidden(anon.error()));
  // Only the public-info paths are open to anonymous requests; discovery is
  // for authenticated users.
  for (const char* path : {"/version", "/healthz", "/livez", "/readyz"}) {
    EXPECT_EQ(Raw({.path = path}, nobody->get()).status, 200) << path;
  }
  for (const char* path : {"/api", "/apis", "/apis/apps/v1", "/openapi/v3"}) {
    SCOPED_TRACE(path);
    auto resp = Raw({.path = path}, nobody->get());
    EXPECT_EQ(resp.status, 403);
    json::value status = ParseJson(resp.body);
    EXPECT_EQ(PartsOfStatus(status),
              (StatusParts{403, "Forbidden", fmt::format("forbidden: User \"system:anonymous\" cannot get path \"{}\"", path)}));
    EXPECT_EQ(json::serialize(At(status, "details")), "{}");
  }
}

CONFORMANCE_TARGETS(RbacTest);

}  // namespace
}  // namespace halcyra::conformance
