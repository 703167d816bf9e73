// The Azure provider against our fake of ARM and Azure AD over TLS (its wire
// shapes checked first with Azure's own Python SDK) and the `az` stand-in:
//   - resource groups from resource IDs, path segments of names;
//   - the credential chain: the environment's client secret, refused or
//     answered badly, the Azure CLI (standard input /dev/null), the managed
//     identity only when opted in, the token kept between calls;
//   - subscriptions and clusters over pages: a failing second page, a
//     nextLink to another host, a refused token, the authentication test;
//   - the cluster records (no FQDN, no tags, a tag without a value,
//     nodeCount 0, the configured version);
//   - imports: admin, admin refused then user, both refused, answers that do
//     not decode, names checked before any call, merging into a missing, an
//     existing and an unparsable application kubeconfig, imports at once;
//     an imported entry used by the real kubectl against the fake API server;
//   - `az login`: its output in the process log, a fresh credential after
//     it, the old one kept when it fails.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/app_kubeconfig.h"
#include "cloud/azure_arm.h"
#include "cloud/azure_provider.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "fake_apiserver.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/transport/transport.h"
#include "logger/logger.h"
#include "support/aws_peers.h"
#include "support/azure_peers.h"

namespace halcyra::cloud {
namespace {

using halcyra::testing::AzStandIn;
using halcyra::testing::AzureVariablesCleared;
using halcyra::testing::FakeArm;
using halcyra::testing::RunTool;
using halcyra::testing::ScopedHome;
namespace json = boost::json;

// The subscription the tests share: Request() fills it in by default, AzSignedIn() reports it as
// the signed-in one, and the fake's clusters are filed under it. A test that asks for another id
// therefore finds no clusters.
constexpr const char* kSub = "00000000-0000-0000-0000-000000000001";

// Records are compared as encoded text, so a check covers the order of the keys and whether a key
// is left out, as well as the values.
std::string Json(const json::value& v) { return EncodeJson(v, JsonMode::kChannel); }

// An AKS-style kubeconfig: cluster NAME, context CONTEXT, user USER.
std::string AksKubeconfig(const std::string& name, const std::string& context, const std::string& user,
                          const std::string& server = "https://aks.example:443", const std::string& ca_pem = "",
                          const std::string& token = "aks-token") {
  // This piece ends inside the cluster's mapping, so the certificate line that may follow has to
  // be appended next, with its four-space indent, to belong to the same cluster.
  std::string out = fmt::format("apiVersion: v1\nkind: Config\nclusters:\n- name: {}\n  cluster:\n    server: {}\n",
                                name, server);
  // With no CA given the key is left out altogether, not written empty. A PEM text spans lines,
  // and base64 turns it into one YAML scalar.
  if (!ca_pem.empty()) out += fmt::format("    certificate-authority-data: {}\n", EncodeBase64(ca_pem));
  // Numbered arguments let the context name serve twice, as the entry's name and as
  // current-context. Every document made here thus has a current context, which lets the import
  // tests show that it is not carried over into the application's file.
  out += fmt::format("contexts:\n- name: {0}\n  context:\n    cluster: {1}\n    user: {2}\ncurrent-context: {0}\n",
                     context, name, user);
  // The doubled braces are fmt's escape: the text written is "preferences: {}".
  out += fmt::format("users:\n- name: {}\n  user:\n    token: {}\npreferences: {{}}\n", user, token);
  return out;
}

// Holds the least a test must give. The expected record for aks1 in DiscoverClusters also has an
// id, an endpoint and a status, which the fake fills in, so a test that wants a field absent sets
// it to null instead of leaving it out.
json::object Cluster(const std::string& name, const std::string& group) {
  return {{"name", name}, {"resourceGroup", group}, {"location", "westeurope"}};
}

// The group is the segment right after the first one spelled exactly "resourceGroups"; other
// spellings give an empty group. Empty segments are skipped, so doubled slashes still give "rg1".
// In "/resourceGroups/resourceGroups/x" the first match wins and the second segment is taken as
// the group's name, not "x".
TEST(AzureArm, ResourceGroupFromID) {
  struct Case {
    const char* id;
    const char* group;
  } cases[] = {
      {"/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.ContainerService/managedClusters/c1", "rg1"},
      {"/subscriptions/s1/resourcegroups/rg1/providers/Microsoft.ContainerService/managedClusters/c1", ""},
      {"/subscriptions/s1/RESOURCEGROUPS/rg1/providers/x", ""},
      {"/subscriptions/s1/resourceGroups", ""},
      {"/subscriptions/s1/resourceGroups/", ""},
      {"//subscriptions//s1//resourceGroups//rg1//providers", "rg1"},
      {"resourceGroups/rg2", "rg2"},
      {"/resourceGroups/resourceGroups/x", "resourceGroups"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(azure::ResourceGroupFromID(c.id), c.group) << c.id;
}

// A value has to stay one segment of the URL whatever it holds. Percent-encoding does that for
// slashes, "?" and "#", but it leaves dots alone, so "." and ".." are refused: URL handling would
// drop the segment or climb out of it. "../providers" passes because its slash becomes %2F.
TEST(AzureArm, PathSegmentsAreEscapedWhole) {
  struct Case {
    const char* value;
    const char* segment;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {"rg-1_(x).y", "rg-1_%28x%29.y", nullptr},
      {"a/b", "a%2Fb", nullptr},
      {"a?b#c%d", "a%3Fb%23c%25d", nullptr},
      {"x y", "x%20y", nullptr},
      {"../providers", "..%2Fproviders", nullptr},
      {"", nullptr, "parameter resourceGroupName cannot be empty"},
      {".", nullptr, "invalid resourceGroupName \".\""},
      {"..", nullptr, "invalid resourceGroupName \"..\""},
  };
  for (const auto& c : cases) {
    auto got = azure::PathSegment("resourceGroupName", c.value);
    // A null segment marks a refused value, for which the exact message is compared. The message
    // carries the parameter's name, so callers can tell which of several names was wrong.
    if (c.segment) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.segment) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The empty name still appears as a key, so a reader of the JSON can count on all four keys being
// there.
TEST(AzureRecords, SubscriptionJsonKeepsEveryKeyInOrder) {
  AzureSubscription s{"s1", "", "t1", "Disabled"};
  EXPECT_EQ(Json(s.ToJson()), R"({"id":"s1","name":"","tenantId":"t1","state":"Disabled"})");
}

class AzureProviderTest : public ::testing::Test {
 protected:
  AzureVariablesCleared variables_;  // first made, last put back
  // The fake has to be running before a test calls Options(), which reads its address and CA. A
  // skip or a failed assertion here keeps the test body from running, while TearDown still runs.
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(arm.Start());
    engine = kube::CurlEngine::New();
    // The sink holds a pointer to this fixture and may be called from several threads at once, as
    // in ParallelImportsKeepEveryEntry, hence the lock.
    logger::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu);
      log.emplace_back(line);
    });
  }
  // Takes the sink out while log and log_mu still exist. Left in place, the next line logged after
  // this test would write into a destroyed fixture.
  void TearDown() override { logger::SetSink(nullptr); }

  // Points a provider at the fake: its address, the CA that signed its certificate, and the
  // fixture's HTTP engine. The engine is passed as a bare pointer, so a provider must not outlive
  // the fixture; the tests keep theirs as locals.
  AzureProviderOptions Options() {
    AzureProviderOptions o;
    o.arm_endpoint = arm.endpoint();
    o.ca_pem = arm.ca_pem();
    o.engine = engine.get();
    return o;
  }
  // Sets the variables the environment credential reads, with the authority host turned to the
  // fake so that token requests go there too. The fake takes "secret-1" and answers 401 to
  // "wrong", as CredentialChain shows.
  void UseClientSecret(const std::string& secret = "secret-1") {
    setenv("AZURE_TENANT_ID", "tenant-1", 1);
    setenv("AZURE_CLIENT_ID", "client-1", 1);
    setenv("AZURE_CLIENT_SECRET", secret.c_str(), 1);
    setenv("AZURE_AUTHORITY_HOST", arm.endpoint().c_str(), 1);
  }
  void AzSignedIn(const std::string& token = "arm-token") {
    az.Write("token.json", fmt::format(R"({{"accessToken": "{}", "expiresOn": "2099-01-01 00:00:00.000000",
        "expires_on": 4070908800, "subscription": "{}", "tenant": "tenant-1", "tokenType": "Bearer"}})",
                                       token, kSub));
  }
  // Returns a copy made under the lock, so a test can go through the lines while other threads may
  // still log.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu);
    return log;
  }
  // Counts the entries that contain the given part anywhere, so one short part can cover several
  // endpoints: "/oauth2/" matches both the client secret's token path and the managed identity's.
  size_t Count(const std::vector<std::string>& paths, std::string_view part) {
    return std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(part) != std::string::npos; });
  }
  // The application's own kubeconfig, below the test's temporary home, so that no import touches
  // the file of the user who runs the tests.
  std::string KubeconfigPath() const { return home.path() + "/.kube/halcyra-clusters"; }
  // Flattens a kubeconfig to one line: clusters, then users, then contexts. Each entry is followed
  // by a space, so an expected text ends in a space as well.
  std::string Names(const kube::Kubeconfig& k) {
    std::string out;
    for (const auto& [n, _] : k.clusters) out += "cluster:" + n + " ";
    for (const auto& [n, _] : k.users) out += "user:" + n + " ";
    for (const auto& [n, _] : k.contexts) out += "context:" + n + " ";
    return out;
  }
  ImportRequest Request(const std::string& name, const std::string& group, const std::string& sub = kSub) {
    ImportRequest r;
    r.provider = "azure";
    r.name = name;
    r.resourceGroup = group;
    r.accountId = sub;
    return r;
  }

  ScopedHome home;
  FakeArm arm;
  AzStandIn az;
  // Declared after the fake, so it is destroyed before the fake is. Providers borrow it through
  // Options().
  std::unique_ptr<kube::CurlEngine> engine;
  // Guards log. It is not recursive: a test that holds it while the provider logs would deadlock
  // in the sink.
  std::mutex log_mu;
  std::vector<std::string> log;
};

// The other tests prove something about Azure only as far as the fake answers as Azure does. Here
// a Python script gets the fake's port and CA file and talks to it; its output is shown when it
// exits with another code than 0.
TEST_F(AzureProviderTest, FakeSpeaksWhatTheAzureSdkExpects) {
  auto check = RunTool({halcyra::testing::PythonProgram(),
                        std::string(HALCYRA_SOURCE_DIR) + "/tests/support/azure/check_fake_arm.py",
                        std::to_string(arm.port()), arm.ca_file()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST_F(AzureProviderTest, CredentialChain) {
  // Each row arranges the credential sources and states how the chain ends. A source that cannot
  // be made or has nothing to offer lets the chain go on, as the plain http row shows by its one
  // az run. A source that was asked for a token and failed ends it: a wrong secret gives 0 az runs
  // although az is signed in.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // The rows with true stand last. Nothing in the loop empties the fake's list of requests, and
    // the last check expects no managed identity request at all for a row with false.
    bool managed_identity;
    std::string error;  // empty: the list is read; else a part of the error
    // Covers both listings of a row that succeeds: 1 for the Azure CLI means the second listing
    // reused the token. For rows that end before the CLI, 0 shows that it was not even started.
    size_t az_runs;     // `az account get-access-token` runs
  } cases[] = {
      {"client secret", [&] { UseClientSecret(); }, false, "", 0},
      {"refused secret ends the chain", [&] { UseClientSecret("wrong"); AzSignedIn(); }, false,
       "ClientSecretCredential authentication failed: POST " + arm.endpoint() +
           "/tenant-1/oauth2/v2.0/token: RESPONSE 401: invalid_client: AADSTS7000215: Invalid client secret provided.",
       0},
      {"token answer not JSON",
       [&] { UseClientSecret(); arm.SetState(json::object{{"token_answer", "<html>busy</html>"}}); }, false,
       "ClientSecretCredential authentication failed: the token answer is not a JSON object", 0},
      {"token answer without a token",
       [&] { UseClientSecret(); arm.SetState(json::object{{"token_answer", R"({"token_type":"Bearer"})"}}); }, false,
       "the token answer holds no access_token", 0},
      {"secret over plain http is never sent",
       [&] { UseClientSecret(); setenv("AZURE_AUTHORITY_HOST", "http://127.0.0.1:1/", 1); }, false,
       "EnvironmentCredential: invalid AZURE_AUTHORITY_HOST \"http://127.0.0.1:1/\": an https address is required", 1},
      {"azure cli", [&] { AzSignedIn(); }, false, "", 1},
      {"azure cli not signed in", [] {}, false,
       "DefaultAzureCredential: failed to acquire a token; attempted credentials: EnvironmentCredential: missing "
       "environment variable AZURE_TENANT_ID; AzureCLICredential: ERROR: Please run 'az login' to setup account.",
       1},
      {"azure cli prints no JSON", [&] { az.Write("token.json", "not json"); }, false,
       "AzureCLICredential: unexpected output of az account get-access-token: not a JSON object", 1},
      {"managed identity opted in",
       [&] { arm.SetState(json::object{{"managed_identity_token", "arm-token"}}); }, true, "", 1},
      {"managed identity without an identity", [] {}, true, "ManagedIdentityCredential: no managed identity", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AzureVariablesCleared::Clear();
    az.Remove("token.json");
    az.Remove("calls");
    arm.SetState(json::object{{"token_answer", nullptr}, {"managed_identity_token", ""},
                              {"subscriptions", json::array{json::object{{"subscriptionId", kSub},
                                                                         {"displayName", "Dev"},
                                                                         {"tenantId", "tenant-1"},
                                                                         {"state", "Enabled"}}}}});
    c.arrange();
    AzureProviderOptions o = Options();
    o.managed_identity = c.managed_identity;
    // Set for every row, so only the opt-in flag decides whether the endpoint is asked. Were the
    // endpoint left out for the others, the check on its requests would prove nothing.
    o.managed_identity_endpoint = arm.endpoint() + "/metadata/identity/oauth2/token";
    // A new provider per row, because a provider keeps its token and a later row would otherwise
    // succeed with an earlier row's.
    AzureProvider provider(o);
    auto subs = provider.ListSubscriptions(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(subs) << subs.error().message();
      ASSERT_EQ(subs->size(), 1u);
      // The token is kept: a second listing asks for none.
      auto before = arm.Paths();
      ASSERT_TRUE(provider.ListSubscriptions(Context::Background()));
      auto after = arm.Paths();
      // Token requests are counted before and after, not compared with a fixed number, since the
      // list also holds those of earlier rows.
      EXPECT_EQ(Count(after, "/oauth2/"), Count(before, "/oauth2/"));
    } else {
      ASSERT_FALSE(subs);
      EXPECT_NE(subs.error().message().find(c.error), std::string::npos) << subs.error().message();
    }
    auto calls = az.Calls();
    EXPECT_EQ(calls.size(), c.az_runs);
    for (const auto& call : calls) {
      EXPECT_EQ(call, "account get-access-token --output json --resource https://management.core.windows.net/"
                      "|stdin=/dev/null");
    }
    // The managed identity endpoint is asked only when opted in.
    EXPECT_EQ(Count(arm.Paths(), "/metadata/identity/") > 0, c.managed_identity);
  }
}

TEST_F(AzureProviderTest, SubscriptionPages) {
  // A second running fake plays the foreign host. Because it would answer and record a request, an
  // empty list at the end shows that nothing was sent, which a dead address could not.
  FakeArm other;
  ASSERT_TRUE(other.Start());
  json::array subs;
  for (int i = 1; i <= 3; ++i) {
    subs.push_back(json::object{{"subscriptionId", fmt::format("sub-{}", i)},
                                {"displayName", fmt::format("Sub {}", i)},
                                {"tenantId", "tenant-1"},
                                {"state", i == 2 ? "Disabled" : "Enabled"}});
  }
  // A subscription that leaves out its display name and state.
  subs.push_back(json::object{{"subscriptionId", "sub-4"}, {"tenantId", "tenant-1"}, {"displayName", nullptr}});
  // A row gives only the fake settings it changes. A failure on a later page fails the whole
  // listing: with two per page and page 2 broken, the first two subscriptions are not returned.
  // DiscoverClusters behaves differently and keeps what it has. A nextLink must match the ARM
  // address in scheme as well as host, so http on the fake's own port is refused too.
  struct Case {
    const char* what;
    json::object state;
    std::string error;  // empty: all four, in order
  } cases[] = {
      {"one per page", {{"page_size", 1}}, ""},
      {"two per page", {{"page_size", 2}}, ""},
      {"second page fails", {{"page_size", 2}, {"fail_pages", {{"subscriptions", 2}}}},
       "GET " + arm.endpoint() + "/subscriptions?api-version=2022-12-01&$skiptoken=2: RESPONSE 500: "
       "InternalServerError: page 2 of subscriptions failed"},
      {"nextLink to another host", {{"page_size", 2}, {"next_link_origin", other.endpoint()}},
       "refusing to follow nextLink \"" + other.endpoint() + "/subscriptions?api-version=2022-12-01&$skiptoken=2\": "
       "not on the ARM address " + arm.endpoint()},
      {"nextLink over another scheme",
       {{"page_size", 2}, {"next_link_origin", fmt::format("http://127.0.0.1:{}", arm.port())}},
       "refusing to follow nextLink"},
      {"token refused", {{"arm_tokens", json::array{"other"}}},
       "GET " + arm.endpoint() + "/subscriptions?api-version=2022-12-01: RESPONSE 401: InvalidAuthenticationToken: "
       "The access token is invalid."},
  };
  AzSignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::object state = c.state;
    state["subscriptions"] = subs;
    // The fake keeps its settings between rows, so those a row leaves out are set back explicitly.
    // Without this, the failing page of one row would also fail the next one.
    for (const char* key : {"page_size", "fail_pages", "next_link_origin", "arm_tokens"}) {
      if (!state.contains(key)) {
        // The key is wrapped in a string_view because comparing two char pointers with == would
        // compare addresses. Every branch is a json::value, since the conditional operator needs
        // one common type.
        state[key] = std::string_view(key) == "page_size"    ? json::value(1000)
                     : std::string_view(key) == "fail_pages" ? json::value(json::object{})
                     : std::string_view(key) == "arm_tokens" ? json::value(json::array{"arm-token"})
                                                             : json::value(nullptr);
      }
    }
    ASSERT_TRUE(arm.SetState(state));
    AzureProvider provider(Options());
    auto got = provider.ListSubscriptions(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      json::array a;
      for (const auto& s : *got) a.push_back(s.ToJson());
      // Compares all four in the order the fake holds them, which shows that the pages were joined
      // in order. The last one, which has a null display name and no state, comes out with empty
      // strings.
      EXPECT_EQ(Json(a), R"([{"id":"sub-1","name":"Sub 1","tenantId":"tenant-1","state":"Enabled"},)"
                         R"({"id":"sub-2","name":"Sub 2","tenantId":"tenant-1","state":"Disabled"},)"
                         R"({"id":"sub-3","name":"Sub 3","tenantId":"tenant-1","state":"Enabled"},)"
                         R"({"id":"sub-4","name":"","tenantId":"tenant-1","state":""}])");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  // The foreign host never saw a request, so never the token.
  EXPECT_TRUE(other.Requests().empty());
}

// The answer is true when the first page can be read, even when it lists nothing. With one
// subscription per page and page 2 set to fail, true is possible only if the second page is not
// needed.
TEST_F(AzureProviderTest, IsAuthenticatedReadsTheFirstPageOnly) {
  struct Case {
    const char* what;
    json::object state;
    bool signed_in;
    bool authenticated;
  } cases[] = {
      {"no subscription at all", {{"subscriptions", json::array{}}}, true, true},
      {"second page fails",
       {{"page_size", 1},
        {"fail_pages", {{"subscriptions", 2}}},
        {"subscriptions", json::array{json::object{{"subscriptionId", "a"}}, json::object{{"subscriptionId", "b"}}}}},
       true, true},
      {"first page fails", {{"fail_pages", {{"subscriptions", 1}}}}, true, false},
      {"token refused", {{"arm_tokens", json::array{}}}, true, false},
      {"no credential gives a token", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two steps: the first restores the common settings, the second lays the row's own over them.
    // SetState changes only the keys it is given, so a row with an empty state runs with the
    // common ones.
    ASSERT_TRUE(arm.SetState(json::object{{"page_size", 1000}, {"fail_pages", json::object{}},
                                          {"arm_tokens", json::array{"arm-token"}}, {"subscriptions", json::array{}}}));
    ASSERT_TRUE(arm.SetState(c.state));
    if (c.signed_in) {
      AzSignedIn();
    } else {
      // An earlier row has signed in, and its token file would still be there.
      az.Remove("token.json");
    }
    AzureProvider provider(Options());
    EXPECT_EQ(provider.IsAuthenticated(Context::Background()), c.authenticated);
    // Later pages carry "skiptoken" in their address, so a count of zero shows that none was asked
    // for.
    EXPECT_EQ(Count(arm.Paths(), "skiptoken"), 0u);
  }
}

TEST_F(AzureProviderTest, DiscoverClusters) {
  FakeArm other;
  ASSERT_TRUE(other.Start());
  json::array clusters;
  // Covers what the record chooses or drops: the configured version 1.30 is shown, not the running
  // 1.30.7; a tag with an empty value stays, while one with null goes. The tags come out sorted by
  // name, "empty" before "team".
  json::object full = Cluster("aks1", "rg1");
  full["kubernetesVersion"] = "1.30";
  full["currentKubernetesVersion"] = "1.30.7";
  full["tags"] = json::object{{"team", "core"}, {"empty", ""}, {"unset", nullptr}};
  clusters.push_back(full);
  // The cluster with everything optional missing. Endpoint and status remain as empty strings, but
  // version and tags disappear from the record; tags do so because the only one has no value.
  json::object bare = Cluster("aks2", "rg2");
  for (const char* key : {"fqdn", "kubernetesVersion", "currentKubernetesVersion", "provisioningState"}) {
    bare[key] = nullptr;
  }
  bare["tags"] = json::object{{"unset", nullptr}};
  clusters.push_back(bare);
  // Its id spells "resourcegroups" in lower case, so the record's group is empty although the
  // fake's entry says rg3: the group is taken from the id, not from the resourceGroup field. See
  // ResourceGroupFromID for the match.
  json::object odd = Cluster("aks3", "rg3");
  odd["id"] = "/subscriptions/" + std::string(kSub) + "/resourcegroups/rg3/providers/x/managedClusters/aks3";
  odd["provisioningState"] = "Creating";
  clusters.push_back(odd);
  const std::string first = Json(json::object{
      {"id", "/subscriptions/" + std::string(kSub) + "/resourceGroups/rg1/providers/Microsoft.ContainerService/"
             "managedClusters/aks1"},
      {"name", "aks1"}, {"provider", "azure"}, {"region", "westeurope"}, {"accountId", kSub},
      {"resourceGroup", "rg1"}, {"endpoint", "https://aks1-dns-abc.hcp.westeurope.azmk8s.io"}, {"version", "1.30"},
      {"status", "Succeeded"}, {"isImported", false}, {"hasAccess", false},
      {"accessChecked", false}, {"tags", {{"empty", ""}, {"team", "core"}}}});
  const std::string second = Json(json::object{
      {"id", "/subscriptions/" + std::string(kSub) + "/resourceGroups/rg2/providers/Microsoft.ContainerService/"
             "managedClusters/aks2"},
      {"name", "aks2"}, {"provider", "azure"}, {"region", "westeurope"}, {"accountId", kSub},
      {"resourceGroup", "rg2"}, {"endpoint", ""}, {"status", ""}, {"isImported", false}, {"hasAccess", false},
      {"accessChecked", false}});
  struct Case {
    const char* what;
    std::string subscription;
    json::object state;
    std::vector<std::string> names;
    // Discovery reports its failures only through the log, so this text is the one sign that a
    // list is shorter than it should be.
    std::string logged;  // a part of the one log line, or empty for none
  } cases[] = {
      {"all pages", kSub, {{"page_size", 1}}, {"aks1", "aks2", "aks3"}, ""},
      {"second page fails", kSub, {{"page_size", 2}, {"fail_pages", {{"clusters", 2}}}}, {"aks1", "aks2"},
       "Error listing AKS clusters: GET " + arm.endpoint() + "/subscriptions/" + kSub +
           "/providers/Microsoft.ContainerService/managedClusters?api-version=2024-05-01&$skiptoken=2: RESPONSE 500"},
      {"first page fails", kSub, {{"fail_pages", {{"clusters", 1}}}}, {}, "Error listing AKS clusters: GET"},
      {"nextLink to another host", kSub, {{"page_size", 1}, {"next_link_origin", other.endpoint()}}, {"aks1"},
       "Error listing AKS clusters: refusing to follow nextLink"},
      {"subscription without clusters", "00000000-0000-0000-0000-000000000009", {}, {}, ""},
      {"empty subscription", "", {}, {}, "Error listing AKS clusters: parameter subscriptionID cannot be empty"},
  };
  AzSignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::object state = c.state;
    state["clusters"] = json::object{{kSub, clusters}};
    if (!state.contains("page_size")) state["page_size"] = 1000;
    if (!state.contains("fail_pages")) state["fail_pages"] = json::object{};
    if (!state.contains("next_link_origin")) state["next_link_origin"] = nullptr;
    ASSERT_TRUE(arm.SetState(state));
    {
      // The braces end the lock before the provider runs; its log line goes through the sink,
      // which takes the same mutex. Clearing lets the check below count the lines of this row
      // alone.
      std::lock_guard lock(log_mu);
      log.clear();
    }
    AzureProvider provider(Options());
    auto got = provider.DiscoverClusters(Context::Background(), c.subscription);
    // Discovery succeeds even when a page fails or the subscription is empty, and returns the
    // clusters read so far. With two per page and page 2 failing, that is aks1 and aks2.
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& d : *got) names.push_back(d.name);
    EXPECT_EQ(names, c.names);
    if (!got->empty()) {
      EXPECT_EQ(Json((*got)[0].ToJson()), first);
    }
    if (got->size() > 1) {
      EXPECT_EQ(Json((*got)[1].ToJson()), second);
    }
    if (got->size() > 2) {
      EXPECT_EQ((*got)[2].resourceGroup, "");
      EXPECT_EQ((*got)[2].status, "Creating");
    }
    auto lines = Log();
    if (c.logged.empty()) {
      // The streamed text is evaluated only when the check fails, that is, when there is a line,
      // so front() is not called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
  }
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(AzureProviderTest, SubscriptionIdIsOnePathSegment) {
  AzSignedIn();
  AzureProvider provider(Options());
  // Holds slashes, dots, "?" and "#", each of which could redirect or cut the request if pasted in
  // raw. Success alone says little, since DiscoverClusters also succeeds after a failed call; the
  // path the fake received is what counts.
  auto got = provider.DiscoverClusters(Context::Background(), "x/../../subscriptions?api-version=1#");
  ASSERT_TRUE(got);
  auto paths = arm.Paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/subscriptions/x%2F..%2F..%2Fsubscriptions%3Fapi-version=1%23/providers/"
                          "Microsoft.ContainerService/managedClusters?api-version=2024-05-01");
}

// The user credentials are asked for only when the admin call fails or its answer cannot be
// decoded. An admin answer that decodes but holds no kubeconfig, or one that does not parse, is
// final: the import fails although user credentials are there.
TEST_F(AzureProviderTest, ImportAdminThenUser) {
  const std::string admin = AksKubeconfig("aks1", "aks1-admin", "clusterAdmin_rg1_aks1");
  const std::string user = AksKubeconfig("aks1", "aks1", "clusterUser_rg1_aks1");
  struct Case {
    const char* what;
    // What the fake hands out for aks1. A kind that is missing here is refused with 403, so an
    // object with only "user" makes the admin call fail.
    json::object configs;
    std::string error;    // empty: imported
    std::string entries;  // the file's entries after the import
    std::vector<std::string> asked;  // credential calls made
  } cases[] = {
      {"admin granted", {{"admin", admin}, {"user", user}}, "",
       "cluster:aks1 user:clusterAdmin_rg1_aks1 context:aks1-admin ", {"listClusterAdminCredential"}},
      {"admin refused, user granted", {{"user", user}}, "", "cluster:aks1 user:clusterUser_rg1_aks1 context:aks1 ",
       {"listClusterAdminCredential", "listClusterUserCredential"}},
      {"admin answer not base64, user granted", {{"raw_admin", "%%%"}, {"user", user}}, "",
       "cluster:aks1 user:clusterUser_rg1_aks1 context:aks1 ",
       {"listClusterAdminCredential", "listClusterUserCredential"}},
      {"both refused", {},
       "failed to get cluster credentials: POST " + arm.endpoint() + "/subscriptions/" + kSub +
           "/resourceGroups/rg1/providers/Microsoft.ContainerService/managedClusters/aks1/listClusterUserCredential"
           "?api-version=2024-05-01: RESPONSE 403: AuthorizationFailed: The client does not have authorization to "
           "perform action 'Microsoft.ContainerService/managedClusters/listClusterUserCredential/action'.",
       "", {"listClusterAdminCredential", "listClusterUserCredential"}},
      {"admin answer holds no kubeconfig", {{"empty_admin", true}, {"user", user}}, "no kubeconfig returned", "",
       {"listClusterAdminCredential"}},
      {"admin kubeconfig does not parse", {{"admin", "clusters: [\n"}, {"user", user}}, "failed to parse kubeconfig: ",
       "", {"listClusterAdminCredential"}},
  };
  AzSignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row must start without a file, or entries left by an earlier row would appear in the
    // list and a failed import could not be shown to create none.
    std::filesystem::remove(KubeconfigPath());
    ASSERT_TRUE(arm.SetState(json::object{{"clusters", {{kSub, json::array{Cluster("aks1", "rg1")}}}},
                                          {"kubeconfigs", {{"aks1", c.configs}}}}));
    // The fake's list runs on over the rows, so only requests from this index on belong to the
    // import being checked. The loop below keeps their order, which proves that admin came first.
    size_t before = arm.Paths().size();
    AzureProvider provider(Options());
    auto ok = provider.ImportCluster(Context::Background(), Request("aks1", "rg1"));
    std::vector<std::string> asked;
    auto paths = arm.Paths();
    for (size_t i = before; i < paths.size(); ++i) {
      for (const char* action : {"listClusterAdminCredential", "listClusterUserCredential"}) {
        if (paths[i].find(action) != std::string::npos) asked.push_back(action);
      }
    }
    EXPECT_EQ(asked, c.asked);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().message();
      auto file = kube::LoadKubeconfigFile(KubeconfigPath());
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(Names(*file), c.entries);
      // The imported document names a current context, yet the new file has none: an import adds
      // entries and selects nothing.
      EXPECT_EQ(file->current_context, "");
    } else {
      ASSERT_FALSE(ok);
      // Compares the start only, because a parse failure goes on with the parser's own text after
      // the colon.
      EXPECT_EQ(ok.error().message().substr(0, c.error.size()), c.error) << ok.error().message();
      EXPECT_FALSE(std::filesystem::exists(KubeconfigPath()));
    }
  }
}

TEST_F(AzureProviderTest, ImportChecksNamesBeforeAnyCall) {
  AzSignedIn();
  struct Case {
    ImportRequest request;
    std::string error;
  } cases[] = {
      {Request("aks1", ""), "failed to get cluster credentials: parameter resourceGroupName cannot be empty"},
      {Request("", "rg1"), "failed to get cluster credentials: parameter resourceName cannot be empty"},
      {Request("aks1", "rg1", ""), "failed to get cluster credentials: parameter subscriptionID cannot be empty"},
      {Request("..", "rg1"), "failed to get cluster credentials: invalid resourceName \"..\""},
  };
  // One provider can serve all the rows, since a refused name leaves nothing behind that the next
  // row depends on.
  AzureProvider provider(Options());
  for (const auto& c : cases) {
    auto ok = provider.ImportCluster(Context::Background(), c.request);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.error);
  }
  // "Credential" is part of both the admin and the user action, so zero covers the two. The names
  // must be refused before either request is built.
  EXPECT_EQ(Count(arm.Paths(), "Credential"), 0u);
}

// Calls the merge directly, with no sign-in and no cluster on the fake, since merging works on
// documents and the file alone. Only the first document of a list is used, so the entries called
// "ignored" must not show up.
TEST_F(AzureProviderTest, MergeIntoTheApplicationKubeconfig) {
  AzureProvider provider(Options());
  EXPECT_EQ(provider.mergeKubeconfig({}).error().message(), "no kubeconfig returned");
  // Into a file with other entries and a current context: both kept; the
  // document's own current context is not taken.
  home.Write(".kube/halcyra-clusters", AksKubeconfig("eks", "eks-ctx", "eks-user", "https://eks.example"));
  ASSERT_TRUE(provider.mergeKubeconfig({AksKubeconfig("aks1", "aks1-admin", "clusterAdmin_rg1_aks1"),
                                        AksKubeconfig("ignored", "ignored", "ignored")}));
  // The same names again with another server address: the entries are replaced, not doubled or
  // kept, so importing a cluster once more refreshes its address.
  ASSERT_TRUE(provider.mergeKubeconfig({AksKubeconfig("aks1", "aks1-admin", "clusterAdmin_rg1_aks1",
                                                      "https://aks-new.example")}));
  auto file = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(Names(*file),
            "cluster:aks1 cluster:eks user:clusterAdmin_rg1_aks1 user:eks-user context:aks1-admin context:eks-ctx ");
  EXPECT_EQ(file->current_context, "eks-ctx");
  EXPECT_EQ(file->clusters.at("aks1").server, "https://aks-new.example");
  EXPECT_EQ(file->users.at("clusterAdmin_rg1_aks1").token, "aks-token");
  // An application kubeconfig that does not parse is left as it is.
  home.Write(".kube/halcyra-clusters", "clusters: [\n");
  auto ok = provider.mergeKubeconfig({AksKubeconfig("aks2", "aks2", "u2")});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message().rfind("failed to load existing kubeconfig: ", 0), 0u) << ok.error().message();
  // The merge must give up before it writes anything. Starting over with an empty file would lose
  // whatever entries the user could still repair by hand.
  EXPECT_EQ(home.Read(".kube/halcyra-clusters"), "clusters: [\n");
}

// Merging is a read, a change and a write of one file. Were two imports to interleave, the later
// write would drop the other's entry, so fewer than 8 clusters, users or contexts means a lost
// update.
TEST_F(AzureProviderTest, ParallelImportsKeepEveryEntry) {
  AzSignedIn();
  json::array clusters;
  json::object configs;
  for (int i = 0; i < 8; ++i) {
    std::string name = fmt::format("aks{}", i);
    clusters.push_back(Cluster(name, "rg"));
    configs[name] = json::object{{"admin", AksKubeconfig(name, name + "-admin", "clusterAdmin_rg_" + name)}};
  }
  ASSERT_TRUE(arm.SetState(json::object{{"clusters", {{kSub, clusters}}}, {"kubeconfigs", configs}}));
  AzureProvider provider(Options());
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates. No lock is needed for that.
  std::vector<Status> results(8);
  {
    // The inner block exists for its end: the jthreads join when the vector is destroyed, so all
    // results are written before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value, since the loop changes it while the threads run. The rest
      // is shared by reference and outlives the block.
      threads.emplace_back([&, i] {
        results[i] = provider.ImportCluster(Context::Background(), Request(fmt::format("aks{}", i), "rg"));
      });
    }
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  auto file = kube::LoadKubeconfigFile(KubeconfigPath());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->clusters.size(), 8u);
  EXPECT_EQ(file->users.size(), 8u);
  EXPECT_EQ(file->contexts.size(), 8u);
  // One `az` run served all eight.
  EXPECT_EQ(az.Calls().size(), 1u);
}

// The two kinds of AKS kubeconfig, imported into one file: a user one with
// a token (its admin credentials refused) and an admin one with a client
// certificate, each used by kubectl against a fake API server that checks
// that credential.
TEST_F(AzureProviderTest, ImportedEntriesServeKubectl) {
  if (!LookPath("kubectl")) GTEST_SKIP() << "kubectl is not installed";
  // The kind of credential checked is set per server, so two are needed. The options object is
  // reused, with only its auth field changed before the second start.
  fake::FakeApiServer token_api, cert_api;
  fake::FakeOptions fo;
  fo.tls = true;
  fo.auth = fake::AuthMode::kToken;
  auto token_url = token_api.Start(fo);
  ASSERT_TRUE(token_url) << token_url.error().message();
  fo.auth = fake::AuthMode::kCert;
  auto cert_url = cert_api.Start(fo);
  ASSERT_TRUE(cert_url) << cert_url.error().message();
  // Written out here because AksKubeconfig knows only token users. Certificate and key come from
  // the API server that will check them, encoded so that each fits on one line.
  std::string admin = fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: aks2\n  cluster:\n    server: {}\n"
      "    certificate-authority-data: {}\ncontexts:\n- name: aks2-admin\n  context:\n    cluster: aks2\n"
      "    user: clusterAdmin_rg2_aks2\ncurrent-context: aks2-admin\nusers:\n- name: clusterAdmin_rg2_aks2\n"
      "  user:\n    client-certificate-data: {}\n    client-key-data: {}\n",
      *cert_url, EncodeBase64(cert_api.ca_pem()), EncodeBase64(cert_api.client_cert_pem()),
      EncodeBase64(cert_api.client_key_pem()));
  AzSignedIn();
  // aks1 has only a user kubeconfig, so its import goes through the refused admin call first; aks2
  // has an admin one and needs no second call.
  ASSERT_TRUE(arm.SetState(json::object{
      {"clusters", {{kSub, json::array{Cluster("aks1", "rg1"), Cluster("aks2", "rg2")}}}},
      {"kubeconfigs",
       {{"aks1",
         {{"user", AksKubeconfig("aks1", "aks1", "clusterUser_rg1_aks1", *token_url, token_api.ca_pem(),
                                 token_api.token())}}},
        {"aks2", {{"admin", admin}}}}}}));
  AzureProvider provider(Options());
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), Request("aks1", "rg1")));
  ASSERT_TRUE(provider.ImportCluster(Context::Background(), Request("aks2", "rg2")));
  for (const char* context : {"aks1", "aks2-admin"}) {
    SCOPED_TRACE(context);
    // The context has to be named, because importing into a new file sets no current context.
    // Using both from one file also shows that the second import left the first entry usable.
    auto r = RunTool({"kubectl", "--kubeconfig", KubeconfigPath(), "--context", context, "get", "ns", "-o", "name"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("namespace/default"), std::string::npos) << r.out;
  }
}

TEST_F(AzureProviderTest, LoginRunsAzAndRenewsTheCredential) {
  // The fake accepts just one token at a time in this test, so whether a listing succeeds tells
  // which token the provider sent.
  ASSERT_TRUE(arm.SetState(json::object{{"arm_tokens", json::array{"before"}}}));
  AzSignedIn("before");
  AzureProvider provider(Options());
  // Fills the provider's token, so that the steps below can tell a kept credential from a fresh
  // one.
  ASSERT_TRUE(provider.ListSubscriptions(Context::Background()));
  // A failed sign-in keeps the credential (and its token) as it was.
  az.Write("login-fails", "");
  // Not a JSON answer on purpose: if the failed login put it into use and the provider asked az
  // again, the next listing would fail.
  az.Write("token-after-login.json", "not used");
  auto failed = provider.Login(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "az login failed: exit status 1");
  // Read after the failed login, so it includes that run. The listing that follows must not add
  // one, which shows that the old token is still in use.
  size_t runs = az.Calls().size();
  ASSERT_TRUE(provider.ListSubscriptions(Context::Background()));
  EXPECT_EQ(az.Calls().size(), runs);
  // A successful one: the next call uses a fresh credential, which asks az
  // for the new sign-in's token.
  az.Remove("login-fails");
  az.Write("token-after-login.json",
           R"({"accessToken": "after", "expires_on": 4070908800, "tokenType": "Bearer"})");
  // From here on the old token is refused, so the listing after the login can succeed only with a
  // newly fetched one.
  ASSERT_TRUE(arm.SetState(json::object{{"arm_tokens", json::array{"after"}}}));
  {
    std::lock_guard lock(log_mu);
    log.clear();
  }
  ASSERT_TRUE(provider.Login(Context::Background()));
  auto subs = provider.ListSubscriptions(Context::Background());
  EXPECT_TRUE(subs) << subs.error().message();
  auto calls = az.Calls();
  // The number of earlier runs is also the index of the next one, so this is the successful login.
  // It must not read our standard input either.
  EXPECT_EQ(calls[runs], "login|stdin=/dev/null");
  EXPECT_EQ(calls.back(),
            "account get-access-token --output json --resource https://management.core.windows.net/|stdin=/dev/null");
  // What az printed went to the process log, never to our standard output.
  auto lines = Log();
  // Looks for whole lines: each line az prints gets the prefix, whether it came from its standard
  // output or, as checked next, from its standard error.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Azure] az login: az login: a browser has been opened (stand-in)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Azure] az login: az login: notice on standard error (stand-in)"),
            lines.end());
}

TEST_F(AzureProviderTest, EndingTheContextKillsAzLogin) {
  az.Write("login-waits", "");
  AzureProvider provider(Options());
  auto started = std::chrono::steady_clock::now();
  auto ok = provider.Login(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "az login failed: context deadline exceeded");
  // A wide limit, since a busy machine may take long to start and stop a process. It only has to
  // tell an ended login from one that was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(AzureProviderTest, EndingTheContextEndsTheArmCalls) {
  AzSignedIn();
  // Every answer of the fake is held back for 20 seconds. The whole test has to finish in 15, less
  // than a single answer takes, so no call can have waited for one.
  ASSERT_TRUE(arm.SetState(json::object{{"clusters", {{kSub, json::array{Cluster("aks1", "rg1")}}}},
                                        {"delay_ms", 20000}}));
  AzureProvider provider(Options());
  auto started = std::chrono::steady_clock::now();
  // A new deadline for each call. With one shared context, the first call would use up the time
  // and the others would fail before reaching the network.
  auto ctx = [] { return Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300)); };
  auto clusters = provider.DiscoverClusters(ctx(), kSub);
  // Even an ended context is no error for discovery: the list is empty and the reason goes to the
  // log, which is checked at the end. The other calls report the deadline to their caller, or
  // false.
  ASSERT_TRUE(clusters);
  EXPECT_TRUE(clusters->empty());
  auto subs = provider.ListSubscriptions(ctx());
  ASSERT_FALSE(subs);
  EXPECT_NE(subs.error().message().find("context deadline exceeded"), std::string::npos) << subs.error().message();
  EXPECT_FALSE(provider.IsAuthenticated(ctx()));
  auto imported = provider.ImportCluster(ctx(), Request("aks1", "rg1"));
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().message().find("context deadline exceeded"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  auto lines = Log();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Error listing AKS clusters: "), std::string::npos);
  EXPECT_NE(lines[0].find("context deadline exceeded"), std::string::npos) << lines[0];
  ASSERT_TRUE(arm.SetState(json::object{{"delay_ms", 0}}));
}

// With no az command, no managed identity and no variables set, not one source can be made. That
// failure must not be kept: the same provider works as soon as the variables are there, without a
// restart.
TEST_F(AzureProviderTest, CredentialThatCannotBeMadeIsTriedAgain) {
  AzureProviderOptions o = Options();
  o.az_command.clear();
  AzureProvider provider(o);
  auto subs = provider.ListSubscriptions(Context::Background());
  ASSERT_FALSE(subs);
  EXPECT_EQ(subs.error().message(),
            "failed to create Azure credential: no credential source could be made: missing environment variable "
            "AZURE_TENANT_ID");
  // A credential that cannot be made counts as not authenticated; this call has no way to pass the
  // reason on.
  EXPECT_FALSE(provider.IsAuthenticated(Context::Background()));
  UseClientSecret();
  subs = provider.ListSubscriptions(Context::Background());
  EXPECT_TRUE(subs) << subs.error().message();
}

TEST_F(AzureProviderTest, ArmAddressMustBeHttps) {
  // A token is available, so the failures below come from the address alone.
  AzSignedIn();
  // One address has the wrong scheme, the other none at all. Neither is completed or upgraded to
  // https; both are refused when a client is made, before a request could carry the token.
  for (std::string address : {fmt::format("http://127.0.0.1:{}", arm.port()), std::string("management.azure.com")}) {
    SCOPED_TRACE(address);
    AzureProviderOptions o = Options();
    o.arm_endpoint = address;
    AzureProvider provider(o);
    // The reason is the same for both operations, while the words in front of it name the client
    // that could not be made.
    std::string why = "invalid ARM address \"" + address + "\": an https address is required";
    auto subs = provider.ListSubscriptions(Context::Background());
    ASSERT_FALSE(subs);
    EXPECT_EQ(subs.error().message(), "failed to create subscriptions client: " + why);
    auto ok = provider.ImportCluster(Context::Background(), Request("aks1", "rg1"));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "failed to create AKS client: " + why);
    EXPECT_FALSE(provider.IsAuthenticated(Context::Background()));
  }
  // The setting from the environment.
  setenv("HALCYRA_AZURE_ARM_ENDPOINT", (arm.endpoint() + "/").c_str(), 1);
  AzureProviderOptions o = Options();
  // Options() fills in the fake's address, so it is emptied here to let the environment's setting
  // be used.
  o.arm_endpoint.clear();
  AzureProvider provider(o);
  // The variable was set with a trailing slash and is read back without it; otherwise paths added
  // to it would start with two slashes.
  EXPECT_EQ(provider.armEndpoint(), arm.endpoint());
  EXPECT_TRUE(provider.IsAuthenticated(Context::Background()));
}

}  // namespace
}  // namespace halcyra::cloud
