// API-resource discovery and kind resolution against the fake API server.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_client_util.h"
#include "k8s/cluster_client.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testutil::FakeCluster;

// The rows call ResolveKindToResource directly, which answers from discovery and not from the
// names GetResourceName remembers. A result may therefore be a subresource path such as
// "deployments/scale" when no plain resource declares the kind.
TEST(ResolveKindToResource, MatchRulesInOrder) {
  fake::FakeOptions opts;
  opts.fixtures_dir = fake::DefaultFixturesDir();
  FakeCluster c(opts);
  struct Case {
    std::string group, version, kind, want;
  };
  for (const auto& k : std::vector<Case>{
           {"apps", "v1", "Deployment", "deployments"},
           {"apps", "v1", "deployment", "deployments"},
           {"apps", "v1", "DEPLOYMENT", "deployments"},
           {"apps", "v1", "deployments", "deployments"},
           {"apps", "v1", "Deployments", "deployments"},
           // Names compared without "s", lengths within 2.
           {"apps", "v1", "deploymentss", "deployments"},
           {"apps", "v1", "statefulsetss", "statefulsets"},
           // Only a subresource declares the kind.
           {"apps", "v1", "Scale", "deployments/scale"},
           // The core group asks for "v1" alone.
           {"", "v1", "Pod", "pods"},
           {"", "v1", "configmap", "configmaps"},
           {"", "v1", "Endpoints", "endpoints"},
           {"demo.example.com", "v1", "Gadget", "gadgets"},
       }) {
    // Sharing one access object means a row may find discovery data left by an earlier one. No row
    // may depend on being the first to ask.
    auto got = c.access->ResolveKindToResource(c.context, k.group, k.version, k.kind);
    ASSERT_TRUE(got) << k.kind << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << k.kind;
  }
  // The core group lives under /api/v1, not under /apis/<group>/<version>, so this count shows
  // that the rows with an empty group reached the right path.
  EXPECT_GT(c.server.RequestsTo("/api/v1"), 0u);

  // Folded names that differ in length by more than 2 do not match.
  auto far = c.access->ResolveKindToResource(c.context, "apps", "v1", "deploymentssss");
  // "deploymentssss" has 14 letters and "deployments" 11, a difference of 3. The accepted
  // "deploymentss" above has 12, a difference of 1.
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "resource not found for kind deploymentssss in apps/v1");
  auto missing = c.access->ResolveKindToResource(c.context, "", "v1", "Gizmo");
  ASSERT_FALSE(missing);
  // With an empty group the message names the version alone, without a leading slash: "in v1"
  // against "in apps/v1" above.
  EXPECT_EQ(missing.error().message(), "resource not found for kind Gizmo in v1");
  // A group-version the server does not serve fails with the server's error.
  auto unserved = c.access->ResolveKindToResource(c.context, "nope.example.com", "v1", "Thing");
  ASSERT_FALSE(unserved);
  EXPECT_TRUE(kube::IsNotFound(unserved.error())) << unserved.error().message();
}

// Listing must come before the lookups: it stores each resource under three exact spellings, and
// the request counts below show which lookups were answered from that store.
TEST(GetResourceName, ListAPIResourcesPrefillsKindLowerKindAndName) {
  FakeCluster c;
  auto list = c.access->ListAPIResources(c.context);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(list->is_array());
  const json::object* deployments = nullptr;
  for (const auto& r : list->as_array()) {
    // Names with a slash are subresources. Resolution can return them, but the list must leave
    // them out.
    EXPECT_EQ(std::string_view(r.at("name").as_string()).find('/'), std::string_view::npos) << r;
    // This points into the list's own array, so the list must stay alive and unchanged until the
    // last check on it.
    if (r.at("name") == "deployments") deployments = &r.as_object();
  }
  ASSERT_NE(deployments, nullptr);
  EXPECT_EQ(deployments->at("group"), "apps");
  EXPECT_EQ(deployments->at("version"), "v1");
  EXPECT_EQ(deployments->at("kind"), "Deployment");
  EXPECT_EQ(deployments->at("namespaced"), true);
  EXPECT_EQ(deployments->at("singularName"), "deployment");
  EXPECT_TRUE(deployments->at("verbs").is_array());
  EXPECT_EQ(deployments->at("shortNames"), (json::array{"deploy"}));

  // The checks compare against this reading and not against zero, so they hold however many
  // requests the listing itself made.
  uint64_t before = c.server.RequestsTo("/apis/apps/v1");
  for (const char* kind : {"Deployment", "deployment", "deployments"}) {
    EXPECT_EQ(c.access->GetResourceName(c.context, "apps", "v1", kind), "deployments") << kind;
  }
  EXPECT_EQ(c.access->GetResourceName(c.context, "", "v1", "Pod"), "pods");
  EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1"), before) << "pre-filled keys asked the server";

  // Another letter case is resolved once, then cached.
  EXPECT_EQ(c.access->GetResourceName(c.context, "apps", "v1", "DEPLOYMENT"), "deployments");
  // "DEPLOYMENT" equals none of the three stored spellings, so it costs one request. The answer is
  // then kept under that spelling, and the repeat below leaves the count at before + 1.
  EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1"), before + 1);
  EXPECT_EQ(c.access->GetResourceName(c.context, "apps", "v1", "DEPLOYMENT"), "deployments");
  EXPECT_EQ(c.server.RequestsTo("/apis/apps/v1"), before + 1);
}

// GetResourceName hands back a plain name even when discovery fails, so a guess looks the same as
// a real answer. Only the request counts and a refresh tell them apart.
TEST(GetResourceName, FallbackPluralIsCachedUntilTheClusterIsRefreshed) {
  FakeCluster c;
  // Not served: the English plural, remembered.
  EXPECT_EQ(c.access->GetResourceName(c.context, "widgets.example.com", "v1", "Policy"), "policies");
  uint64_t asked = c.server.RequestsTo("/apis/widgets.example.com/v1");
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(c.access->GetResourceName(c.context, "widgets.example.com", "v1", "Policy"), "policies");
  EXPECT_EQ(c.server.RequestsTo("/apis/widgets.example.com/v1"), asked);

  // The refresh drops the remembered guess, so the same lookup has to ask the server again and the
  // count goes from 1 to 2.
  c.access->RefreshClusterCache(c.context);
  EXPECT_EQ(c.access->GetResourceName(c.context, "widgets.example.com", "v1", "Policy"), "policies");
  EXPECT_EQ(c.server.RequestsTo("/apis/widgets.example.com/v1"), asked + 1);

  // A guess made while the cluster did not answer is cached too: this kind
  // resolves to deployments by discovery, but its plural is remembered.
  fake::Fault reset;
  reset.path_prefix = "/apis/apps/v1";
  reset.action = fake::Fault::Action::kReset;
  c.server.InjectFault(reset);
  // The exact guess is not fixed here. It only has to differ from "deployments", or the checks
  // below could not tell a remembered guess from a fresh answer.
  std::string guess = c.access->GetResourceName(c.context, "apps", "v1", "deploymentss");
  EXPECT_NE(guess, "deployments");
  c.server.ClearFaults();
  // The fault must be cleared first. Discovery now gives the right name, which proves that the old
  // guess returned next comes from the cache and not from the server.
  EXPECT_EQ(c.access->ResolveKindToResource(c.context, "apps", "v1", "deploymentss"), "deployments");
  EXPECT_EQ(c.access->GetResourceName(c.context, "apps", "v1", "deploymentss"), guess);
  c.access->RefreshClusterCache(c.context);
  EXPECT_EQ(c.access->GetResourceName(c.context, "apps", "v1", "deploymentss"), "deployments");
}

// "dev" is the start of "dev-2", so a refresh that matched cached entries by bare name prefix
// would wipe both clusters.
TEST(GetResourceName, RefreshOfOneClusterKeepsClustersWithALongerName) {
  // Two contexts over one server: "dev" and "dev-2".
  fake::FakeApiServer server;
  ASSERT_TRUE(server.Start({}));
  halcyra::testing::TempHome home;
  std::string text = server.KubeconfigText("dev");
  testutil::WriteFile(home.path() + "/.kube/a", text);
  testutil::WriteFile(home.path() + "/.kube/b", server.KubeconfigText("dev-2"));
  auto access = testutil::AccessFor(home.path());
  for (const char* cluster : {"dev", "dev-2"}) {
    EXPECT_EQ(access->GetResourceName(cluster, "apps", "v1", "DaemonSet"), "daemonsets");
  }
  // Both contexts share this server, so the counter cannot say which one asked. The order below
  // makes it clear: dev-2 must add nothing, then dev must add one.
  uint64_t before = server.RequestsTo("/apis/apps/v1");
  access->RefreshClusterCache("dev");
  EXPECT_EQ(access->GetResourceName("dev-2", "apps", "v1", "DaemonSet"), "daemonsets");
  EXPECT_EQ(server.RequestsTo("/apis/apps/v1"), before) << "dev-2 lost its answer";
  EXPECT_EQ(access->GetResourceName("dev", "apps", "v1", "DaemonSet"), "daemonsets");
  EXPECT_EQ(server.RequestsTo("/apis/apps/v1"), before + 1);

  // An empty name drops dev-2's answer too. The total is before + 2: one request for dev after its
  // own refresh and one for dev-2 now.
  access->RefreshClusterCache("");
  EXPECT_EQ(access->GetResourceName("dev-2", "apps", "v1", "DaemonSet"), "daemonsets");
  EXPECT_EQ(server.RequestsTo("/apis/apps/v1"), before + 2);
}

TEST(ListAPIResources, PartialDiscoveryKeepsTheGroupsThatAnswered) {
  // A server without aggregated discovery: the group-versions are walked,
  // and one of them fails.
  fake::FakeOptions legacy;
  legacy.aggregated_discovery = false;
  FakeCluster c(legacy);
  fake::Fault fault;
  // The trailing slash limits the fault to the versions below this group. The group list at /apis
  // still answers, so the walk learns of the group and then fails on it.
  fault.path_prefix = "/apis/metrics.k8s.io/";
  fault.status = 503;
  c.server.InjectFault(fault);
  auto list = c.access->ListAPIResources(c.context);
  ASSERT_TRUE(list) << list.error().message();
  bool pods = false, metrics = false;
  for (const auto& r : list->as_array()) {
    // Core resources carry no "group" key at all, and at() throws on a missing key, so contains()
    // has to be asked first.
    if (r.at("name") == "pods" && !r.as_object().contains("group")) pods = true;
    if (r.as_object().contains("group") && r.at("group") == "metrics.k8s.io") metrics = true;
  }
  EXPECT_TRUE(pods);
  EXPECT_FALSE(metrics);
}

TEST(ListAPIResources, AggregatedDiscoveryAnswersInTwoRequestsWhatTheWalkFinds) {
  fake::FakeOptions legacy_options;
  legacy_options.aggregated_discovery = false;
  FakeCluster aggregated, legacy(legacy_options);
  auto from_aggregated = aggregated.access->ListAPIResources(aggregated.context);
  auto from_legacy = legacy.access->ListAPIResources(legacy.context);
  ASSERT_TRUE(from_aggregated) << from_aggregated.error().message();
  ASSERT_TRUE(from_legacy) << from_legacy.error().message();
  // The trailing slashes matter: the two aggregated documents are fetched from /api and /apis
  // themselves, so zero here means that no single group-version was requested.
  EXPECT_EQ(aggregated.server.RequestsTo("/api/") + aggregated.server.RequestsTo("/apis/"), 0u);
  EXPECT_GT(legacy.server.RequestsTo("/apis/"), 5u);
  // The same records in the same order; only the walk's lists carry the
  // storage version hash.
  json::array without_hash = from_legacy->as_array();
  // The hash is erased from a copy, and erase does nothing where the key is absent. The comparison
  // after it depends on the order of the array but not on the order of keys inside a record.
  for (auto& r : without_hash) r.as_object().erase("storageVersionHash");
  EXPECT_EQ(*from_aggregated, json::value(without_hash));
  EXPECT_EQ(aggregated.access->GetResourceName(aggregated.context, "apps", "v1", "Deployment"), "deployments");
  EXPECT_EQ(aggregated.server.RequestsTo("/apis/"), 0u) << "a listed kind was resolved again";
}

TEST(ListAPIResources, NothingAnsweredFails) {
  FakeCluster c;
  // Unlike the single failing group above, here no group answers, so there is nothing partial to
  // return and the call must fail.
  ASSERT_TRUE(c.server.SetRefuseConnections(true));
  auto list = c.access->ListAPIResources(c.context);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), ::testing::StartsWith("failed to get server resources: "));
  EXPECT_THAT(list.error().message(), HasSubstr("connect: connection refused"));

  auto unknown = c.access->ListAPIResources("no-such-context");
  ASSERT_FALSE(unknown);
  // An unknown context fails without the "failed to get server resources: " prefix that a failed
  // discovery gets.
  EXPECT_EQ(unknown.error().message(), "context no-such-context not found in any kubeconfig");
}

}  // namespace
}  // namespace halcyra::k8s
