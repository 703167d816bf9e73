// Crossplane counts as the desktop shell receives them from the real binary:
// a channel client subscribed to the cluster's counts topic asks for the
// uncounted Crossplane list over HTTP and then hears one count message per
// row, after the reply.
#include <filesystem>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "support/backend_fixture.h"
#include "support/channel_client.h"

namespace halcyra::testing {
namespace {

using namespace std::chrono_literals;

TEST(CrossplaneCountsEndToEnd, FollowTheUncountedListOnTheChannel) {
  fake::FakeApiServer server;
  fake::FakeOptions opts;
  opts.fixtures_dir = std::string(HALCYRA_SOURCE_DIR) + "/tests/api/data/resources";
  ASSERT_TRUE(server.Start(opts));
  TempHome files;
  std::string kubeconfig = files.path() + "/fake.yaml";
  ASSERT_TRUE(server.WriteKubeconfig(kubeconfig, "fake"));
  Backend backend(Backend::Options{.env = {{"KUBECONFIG", kubeconfig}}});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();

  // A subscription has no answer of its own: ask again until the counts of
  // one list arrive (a list asked before the subscription took sends to
  // nobody). A read that times out leaves its socket unusable, so each try
  // has a connection of its own.
  std::multiset<std::string> counts;
  for (int attempt = 0; attempt < 10 && counts.empty(); ++attempt) {
    TestClient channel(backend.port());
    ASSERT_EQ(channel.Connect(), 101);
    ASSERT_TRUE(channel.Write(R"({"type":"subscribe","payload":{"topic":"counts:fake"}})"));
    auto reply = backend.Client().Get("/api/v1/resources/list?cluster=fake&category=crossplane&skipCounts=true");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body,
              R"({"resources":[{"name":"xbuckets","group":"acme.io","version":"v1","kind":"XBucket","namespaced":true},)"
              R"({"name":"xdatabases","group":"example.org","version":"v1","kind":"XDatabase","namespaced":true},)"
              R"({"name":"xdatabases","group":"example.org","version":"v2","kind":"XDatabase","namespaced":true}]})");
    auto first = channel.ReadNonHeartbeat(3s);
    if (!first) continue;
    for (int i = 0; i < 3; ++i) {
      auto text = i == 0 ? first : channel.ReadNonHeartbeat(10s);
      ASSERT_TRUE(text) << text.error().message();
      auto m = boost::json::parse(*text);
      EXPECT_EQ(m.at("type"), "count") << *text;
      EXPECT_EQ(m.at("channel"), "counts");
      EXPECT_EQ(m.at("topic"), "counts:fake");
      counts.insert(fmt::format("{}/{} {}", m.at("group").as_string(), m.at("resource").as_string(),
                                m.at("count").as_int64()));
    }
  }
  EXPECT_EQ(counts, (std::multiset<std::string>{"acme.io/xbuckets 1", "example.org/xdatabases 2",
                                                "example.org/xdatabases 2"}));
}

}  // namespace
}  // namespace halcyra::testing
