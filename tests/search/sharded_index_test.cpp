// The sharded index: shard numbers, routing by the document's cluster (ARN
// clusters, kind-definition identifiers), merged paging, kind definitions
// across shards, warm-tier set-up, and the redistribution of a loaded data.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "search/fixtures.h"
#include "search/storage/sharded_index.h"
#include "search/storage/tokens.h"

namespace halcyra::search {
namespace {

using testing::Doc;
using testing::KindDoc;

// A document is placed by its cluster, but lookups and removals get only an identifier and must
// work the same cluster out of it, or they would ask the wrong shard. A search that names a
// cluster is answered by one shard; others are merged from all shards, with offset, limit and the
// cap on kind definitions applied to the merged list. Each test builds its own index, and the
// shard numbers pinned in the first one are relied on by the swap test.
TEST(ShardedIndex, ShardNumbers) {
  ShardedIndex idx(8);
  struct Case {
    const char* cluster;
    size_t shard;
  };
  for (const Case c : {Case{"docker-desktop", 0}, Case{"kind-kind", 4}, Case{"minikube", 7}, Case{"", 5}}) {
    SCOPED_TRACE(c.cluster);
    EXPECT_EQ(idx.ShardFor(c.cluster), c.shard);
  }
  ShardedIndex one(0);
  EXPECT_EQ(one.ShardCount(), 1u);
  EXPECT_EQ(one.ShardFor("kind-kind"), 0u);
  ASSERT_TRUE(one.Index(Doc("kind-kind", "Pod", "default", "web")));
  EXPECT_TRUE(one.HasDocument("kind-kind//v1/pods/default/web"));
}

TEST(ShardedIndex, RoutesByTheDocumentsCluster) {
  ShardedIndex idx(8);
  // This cluster name holds a slash itself, so cutting an identifier at its first slash would
  // yield only the part up to ":cluster".
  const std::string arn = "arn:aws:eks:eu-west-1:123456789012:cluster/prod";
  const std::vector<SearchableResource> docs = {
      Doc(arn, "Pod", "default", "web"), Doc(arn, "Node", "", "ip-10-0-0-1"), KindDoc(arn, "Pod"),
      KindDoc("vcluster:host:ns:name", "Widget", "example.com"), Doc("vcluster:host:ns:name", "Pod", "default", "web"),
      Doc("minikube", "Pod", "default", "web")};
  for (const auto& d : docs) ASSERT_TRUE(idx.Index(d));
  // The full name and the wrongly cut one must land on different shards, otherwise a bad cut would
  // still find the document by chance.
  ASSERT_NE(idx.ShardFor(arn), idx.ShardFor("arn:aws:eks:eu-west-1:123456789012:cluster"));
  for (const auto& d : docs) {
    SCOPED_TRACE(d.ID);
    EXPECT_TRUE(idx.HasDocument(d.ID));
    auto got = idx.GetDocumentWithWarmTier(d.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Cluster, d.Cluster);
  }
  for (const auto& d : docs) {
    SCOPED_TRACE(d.ID);
    EXPECT_TRUE(idx.Remove(d.ID));
    EXPECT_FALSE(idx.HasDocument(d.ID));
    auto again = idx.Remove(d.ID);
    ASSERT_FALSE(again);
    // Removing twice is an error that names the document, not a silent success.
    EXPECT_EQ(again.error().message(), "document " + d.ID + " not found");
  }
  EXPECT_EQ(idx.DocumentCount(), 0);
  // An identifier from which no cluster can be cut is simply not found.
  EXPECT_FALSE(idx.HasDocument("no-slash-at-all"));
}

TEST(ShardedIndex, MergedPagingAndKindDefinitions) {
  ShardedIndex idx(8);
  std::vector<std::string> clusters;
  // Collects eight names that cover all eight shards: a candidate is kept only if its shard
  // differs from that of each name kept so far. clusters[n] is therefore not necessarily on shard
  // n.
  for (int i = 0; clusters.size() < 8; ++i) {
    std::string c = "c" + std::to_string(i);
    bool fresh = true;
    for (const auto& have : clusters) fresh = fresh && idx.ShardFor(have) != idx.ShardFor(c);
    if (fresh) clusters.push_back(c);
  }
  // 60 documents spread over every shard, scored by name length.
  for (int i = 0; i < 60; ++i) {
    std::string name = "web" + std::string(static_cast<size_t>(i % 20), 'x') + "-" + std::to_string(i);
    ASSERT_TRUE(idx.Index(Doc(clusters[i % 8], "ConfigMap", "default", name)));
  }
  SearchQuery all;
  all.Text = "web";
  auto everything = idx.Search(all);
  ASSERT_TRUE(everything);
  ASSERT_EQ(everything->size(), 60u);
  for (size_t i = 1; i < everything->size(); ++i) EXPECT_GE((*everything)[i - 1].Score, (*everything)[i].Score);
  SearchQuery page = all;
  // 60 documents over eight shards leave at most eight on each. A shard that applied offset 20
  // itself would return nothing, so the page has to be cut after the merge.
  page.Offset = 20;
  page.Limit = 20;
  auto paged = idx.Search(page);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), 20u);
  // Scores are compared, not names, because names of equal length such as "web-20" and "web-40"
  // can tie and change places.
  for (size_t i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ((*paged)[i].Score, (*everything)[20 + i].Score) << i;

  // One cluster: that shard answers with its own paging.
  SearchQuery one = page;
  one.Cluster = clusters[0];
  // Back to 0, since this cluster holds only eight documents.
  one.Offset = 0;
  one.Limit = 3;
  auto single = idx.Search(one);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 3u);
  for (const auto& h : *single) EXPECT_EQ(h.Resource.Cluster, clusters[0]);

  // Seven shards with two kind definitions each: the five best come first.
  ShardedIndex kinds(8);
  for (int s = 0; s < 7; ++s)
    for (const char* k : {"Webhook", "WebhookConfigurationWithALongName"})
      ASSERT_TRUE(kinds.Index(KindDoc(clusters[s], k, "example.com")));
  ASSERT_TRUE(kinds.Index(Doc(clusters[0], "Service", "default", "web")));
  auto hits = kinds.Search(all);
  ASSERT_TRUE(hits);
  // Fourteen definitions are stored, but only five survive the merge; with the one Service that
  // makes six.
  ASSERT_EQ(hits->size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*hits)[i].Resource.Name, "Webhook") << i;
  // Its name equals the text, yet it comes after the kind definitions.
  EXPECT_EQ((*hits)[5].Resource.Kind, "Service");

  EXPECT_EQ(kinds.FindKindsLike("webhook", {}, 100).size(), 0u);  // kind definitions are no kinds
  ShardedIndex typed(8);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(typed.Index(Doc(clusters[i % 8], "Widget", "default", "w", "g" + std::to_string(i) + ".io")));
  // The 200 types differ only in their group and lie 25 to a shard, so the limit of 100 has to
  // hold across shards.
  EXPECT_EQ(typed.FindKindsLike("widg", {}, 100).size(), 100u);
  // A limit of 0 means no limit.
  EXPECT_EQ(typed.FindKindsLike("widg", {}, 0).size(), 200u);
}

TEST(ShardedIndex, SwapDataRedistributes) {
  auto data = newIndexDataWithCapacity(10);
  std::vector<PreparedResource> prepared;
  auto labelled = Doc("docker-desktop", "Pod", "default", "api");
  labelled.Labels = std::map<std::string, std::string>{{"team", "payments"}};
  for (const auto& d : {labelled, Doc("minikube", "Pod", "default", "api"), Doc("kind-kind", "Pod", "default", "db")})
    prepared.push_back(prepareResource(d));
  BatchIndexToDataFast(*data, prepared);
  // The loaded data is finished here, before it is handed to the index.
  FinalizeBulkLoad(*data);
  ShardedIndex idx(8);
  idx.SwapData(data);
  // docker-desktop, minikube and kind-kind belong to shards 0, 7 and 4, as pinned in ShardNumbers.
  EXPECT_EQ(idx.Shard(0).DocumentCount(), 1);
  EXPECT_EQ(idx.Shard(7).DocumentCount(), 1);
  EXPECT_EQ(idx.Shard(4).DocumentCount(), 1);
  SearchQuery q;
  q.Text = "payments";  // labels are not in the compact records
  EXPECT_TRUE(idx.Search(q)->empty());
  q.Text = "api";
  EXPECT_EQ(idx.Search(q)->size(), 2u);
  auto stats = idx.Stats();
  EXPECT_EQ(stats.TotalDocuments, 3);
  EXPECT_EQ(stats.Clusters.size(), 3u);
}

TEST(ShardedIndex, WarmTierSetupStopsAtTheFirstFailure) {
  auto dir = std::filesystem::temp_directory_path() / ("warm-setup-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A plain file under the name of the fourth shard's folder makes its set-up fail.
  std::ofstream(dir / "shard3") << "a file where a folder should be";
  ShardedIndex idx(8);
  auto s = idx.SetupWarmTiers(dir.string());
  EXPECT_FALSE(s);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Shards 0 to 2 were set up before the failure and keep their files; 4 to 7 are not tried any
    // more.
    EXPECT_EQ(std::filesystem::exists(dir / fmt::format("shard{}", i) / "warm_tier.dat"), i < 3);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halcyra::search
