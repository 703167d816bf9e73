// The per-cluster configuration and client tables: sharing, forgetting,
// retrying after failures, connection pools and virtual-cluster ids.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_client_util.h"
#include "k8s/cluster_client.h"

namespace halcyra::k8s {
namespace {

using ::testing::StartsWith;
using testutil::FakeCluster;

// Drives the cluster access object against an in-process fake API server and checks what its
// getters share, let go of and refuse. Sharing is judged by identity: configuration pointers and
// client addresses are compared before and after a refresh or a file edit, while the older results
// stay in scope so that a freed address cannot come back and blur the comparison. Pools are judged
// by name, by the server's connection count and by the engine's count of open pools. The later
// tests cover files that cannot be loaded, virtual-cluster ids and getters racing refreshes.
TEST(ClientTables, SharedUntilRefreshedAndOldClientsKeepWorking) {
  FakeCluster c;
  auto a = c.access->GetClientAndConfig(c.context);
  auto b = c.access->GetClientAndConfig(c.context);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(a->config, b->config);  // the stored configuration itself
  EXPECT_EQ(&a->client.client(), &b->client.client());
  EXPECT_EQ(a->config->qps, 50);
  EXPECT_EQ(a->config->burst, 100);

  c.access->RefreshClusterCache(c.context);
  auto fresh = c.access->GetClientAndConfig(c.context);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->config, a->config);
  EXPECT_NE(&fresh->client.client(), &a->client.client());
  // The refresh only drops the table's own hold; `a` still holds its client, so work already under
  // way is not cut off.
  auto list = a->client.Namespaces().List(Context::Background());
  EXPECT_TRUE(list) << "a client handed out before the refresh stopped working";

  c.access->RefreshClusterCache("");
  auto after_all = c.access->GetDynamicClient(c.context);
  ASSERT_TRUE(after_all);
  EXPECT_NE(&after_all->client(), &fresh->client.client());
}

TEST(ClientTables, InteractiveAndBulkClientsHavePoolsOfTheirOwn) {
  FakeCluster c;
  auto typed = c.access->GetClientForCluster(c.context);
  auto dynamic = c.access->GetDynamicClient(c.context);
  auto metadata = c.access->GetMetadataClient(c.context);
  auto discovery = c.access->GetDiscoveryClient(c.context);
  auto interactive = c.access->GetInteractiveDynamicClient(c.context);
  auto bulk = c.access->GetBulkMetadataClient(c.context);
  ASSERT_TRUE(typed && dynamic && metadata && discovery && interactive && bulk);
  EXPECT_EQ(typed->client().transport().pool(), "default");
  EXPECT_EQ(dynamic->client().transport().pool(), "default");
  EXPECT_EQ(metadata->client().transport().pool(), "default");
  EXPECT_EQ(interactive->client().transport().pool(), "interactive");
  EXPECT_EQ(bulk->client().transport().pool(), "bulk-metadata");

  // Connections: the shared pool's is reused, each separate pool opens one.
  ASSERT_TRUE(typed->Namespaces().List(Context::Background()));
  ASSERT_TRUE(dynamic->Resource(kube::resources::kNamespaces).List(Context::Background()));
  // Taken after the default pool has served two requests, so what it opened is already counted.
  // With a count of 1 here, the interactive and bulk requests bring it to 3, and the metadata
  // request, which goes back to the default pool, leaves it at 3.
  uint64_t shared = c.server.counters().connections;
  ASSERT_TRUE(interactive->Resource(kube::resources::kNamespaces).Get(Context::Background(), "default"));
  ASSERT_TRUE(bulk->Resource(kube::resources::kNamespaces).List(Context::Background()));
  EXPECT_EQ(c.server.counters().connections, shared + 2);
  ASSERT_TRUE(metadata->Resource(kube::resources::kNamespaces).List(Context::Background()));
  EXPECT_EQ(c.server.counters().connections, shared + 2);
}

TEST(ClientTables, AChangedOrRemovedContextLetsGoOfItsClientsAndPools) {
  fake::FakeApiServer server;
  ASSERT_TRUE(server.Start({}));
  halcyra::testing::TempHome home;
  const std::string a = home.path() + "/.kube/a", b = home.path() + "/.kube/b";
  std::string localhost_url = server.url();
  localhost_url.replace(localhost_url.find("127.0.0.1"), 9, "localhost");
  testutil::WriteFile(a, testutil::KubeconfigText({"a"}, server.url()));
  testutil::WriteFile(b, testutil::KubeconfigText({"b"}, localhost_url));  // another identity, another pool
  auto engine = kube::CurlEngine::New();
  ClusterClient::Options opts;
  opts.home = home.path();
  opts.kubeconfig_env = "";
  opts.engine = engine.get();
  auto access = ClusterClient::NewClient(std::move(opts));
  ASSERT_EQ(testutil::Names(*access->ListClusters()), (std::vector<std::string>{"a", "b"}));
  auto first_a = access->GetClientForCluster("a");
  auto first_b = access->GetClientForCluster("b");
  ASSERT_TRUE(first_a && first_b);
  ASSERT_TRUE(first_a->Namespaces().List(Context::Background()));
  ASSERT_TRUE(first_b->Namespaces().List(Context::Background()));
  EXPECT_EQ(engine->pools_open(), 2u);

  // An edit of a's file: a is built anew, b is kept.
  testutil::WriteFile(a, testutil::KubeconfigText({"a"}, server.url()) + "# edited\n");
  // The added text is a YAML comment and changes no setting, so it is the touched file, not a
  // different configuration, that makes a be built anew.
  testutil::ShiftMtime(a, 5);
  ASSERT_TRUE(access->ListClusters());
  auto second_a = access->GetClientForCluster("a");
  auto second_b = access->GetClientForCluster("b");
  ASSERT_TRUE(second_a && second_b);
  EXPECT_NE(second_a->shared(), first_a->shared());
  EXPECT_EQ(second_b->shared(), first_b->shared());
  EXPECT_TRUE(first_a->Namespaces().List(Context::Background())) << "a client handed out before stopped working";

  // b leaves the files: once its last holder lets go, its pool closes.
  std::filesystem::remove(b);
  ASSERT_EQ(testutil::Names(*access->ListClusters()), (std::vector<std::string>{"a"}));
  // Assigning a failure releases the client a result holds while the variable stays in scope. Both
  // b results share one client, so both have to go before the pool can close; afterwards second_a
  // is the only client result left.
  first_b = Fail("dropped");
  second_b = Fail("dropped");
  first_a = Fail("dropped");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (engine->pools_open() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine->pools_open(), 1u);
}

TEST(ClientTables, ErrorsAreNotCached) {
  fake::FakeApiServer server;
  ASSERT_TRUE(server.Start({}));
  halcyra::testing::TempHome home;
  std::string listed = home.path() + "/.kube/a";
  testutil::WriteFile(listed, server.KubeconfigText("first"));
  auto access = testutil::AccessFor(home.path());

  auto missing = access->GetClientForCluster("second");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "context second not found in any kubeconfig");

  // A new file is seen after a full refresh.
  testutil::WriteFile(home.path() + "/.kube/b", server.KubeconfigText("second"));
  // Still unknown: a failed lookup does not search the folder again for files it has not listed.
  EXPECT_FALSE(access->GetClientForCluster("second"));
  access->RefreshClusterCache("");
  EXPECT_TRUE(access->GetClientForCluster("second"));

  // A listed file that is edited needs no refresh.
  testutil::WriteFile(listed, server.KubeconfigText("third"));
  testutil::ShiftMtime(listed, 3);
  EXPECT_TRUE(access->GetClientForCluster("third"));

  // An entry without a server fails to build, and builds once it is mended.
  testutil::WriteFile(home.path() + "/.kube/c", testutil::KubeconfigText({"mended"}, ""));
  access->RefreshClusterCache("");
  // The context is found here and only its empty server stops the build, hence a different message
  // from the lookup failure above.
  auto bad = access->GetClientForCluster("mended");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to create config for cluster mended: "));
  testutil::WriteFile(home.path() + "/.kube/c", testutil::KubeconfigText({"mended"}, server.url()));
  testutil::ShiftMtime(home.path() + "/.kube/c", 3);
  EXPECT_TRUE(access->GetClientForCluster("mended"));
}

TEST(ClientTables, UnparsableDefiningFile) {
  halcyra::testing::TempHome home;
  std::string path = home.path() + "/.kube/config";
  testutil::WriteFile(path, testutil::KubeconfigText({"ctx"}));
  auto access = testutil::AccessFor(home.path());
  ASSERT_EQ(access->FindKubeconfigForContext("ctx"), path);
  // The index still holds the context; loading the file now fails.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  testutil::WriteFile(path, "clusters: [\n");
  // The saved times are put back so that the file looks untouched. With a newer modification time
  // the index could be rebuilt from the broken text, and the getter would then fail at finding the
  // context rather than at loading the file.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto config = access->GetDynamicClient("ctx");
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().message(), StartsWith("failed to load raw config for cluster ctx: "));
}

TEST(ClientTables, VirtualClusterIds) {
  FakeCluster c;
  // Past the prefix an id needs at least two colons. a:b has one and is refused, while :: in the
  // next list has two and passes this check even with its three parts empty; the further colons of
  // the ARN do no harm.
  for (const std::string id : {"vcluster:", "vcluster:a", "vcluster:a:b", "vcluster::"}) {
    auto r = c.access->GetClientForCluster(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "invalid vcluster id " + id);
  }
  for (const std::string id : {"vcluster:host:ns:name", "vcluster:arn:aws:eks:us-east-1:1:cluster/x:ns:name",
                               "vcluster:::"}) {
    // The getters return different result types, so each lambda reduces its call to the error. The
    // unary plus turns the lambdas, which each have a type of their own, into one function pointer
    // type, as the braced list requires.
    for (auto get : {+[](ClusterClient& a, const std::string& i) { return a.GetDynamicClient(i).error(); },
                     +[](ClusterClient& a, const std::string& i) { return a.GetBulkMetadataClient(i).error(); },
                     +[](ClusterClient& a, const std::string& i) { return a.GetClientAndConfig(i).error(); },
                     +[](ClusterClient& a, const std::string& i) { return a.GetDiscoveryClient(i).error(); }}) {
      EXPECT_THAT(get(*c.access, id).message(), StartsWith("vcluster_not_ready: ")) << id;
    }
  }
  EXPECT_EQ(c.server.counters().requests, 0u);
}

TEST(ClientTables, ConcurrentGettersAndRefreshes) {
  FakeCluster c;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Only thread 0 refreshes: at i = 0, 20 and 40 with the empty name, at 10 and 30 for this
        // context alone. Getters on the other threads may be in the middle of a build then and
        // must still succeed.
        if (t == 0 && i % 10 == 0) c.access->RefreshClusterCache(i % 20 == 0 ? "" : c.context);
        if (!c.access->GetMetadataClient(c.context)) ++failures;
        if (!c.access->GetClientAndConfig(c.context)) ++failures;
        (void)c.access->ListClusters();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace halcyra::k8s
