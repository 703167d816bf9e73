// Searches on every shard racing indexing, removal, eviction and compaction.
// Run under ThreadSanitizer by the race build (make test builds it); under
// the other builds it still checks that the racing operations leave the
// index consistent. Loops are bounded by count.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "search/fixtures.h"
#include "search/storage/sharded_index.h"
#include "search/storage/tokens.h"

namespace halcyra::search {
namespace {

using testing::Doc;
using testing::KindDoc;

// The three writing threads are joined first, and only then does the flag release the compactor.
// The counts at the end are compared once all six threads are done, so any disagreement there was
// left behind by the race.
TEST(SearchRaces, SearchesRaceEveryChange) {
  ShardedIndex index(8);
  const std::vector<std::string> clusters = {"arn:aws:eks:eu-west-1:123456789012:cluster/prod", "docker-desktop",
                                             "kind-kind", "minikube", "vcluster:prod:team:one"};
  // One shard starts full, so that racing indexing evicts from it.
  const std::string big = "minikube";
  {
    auto data = newIndexDataWithCapacity(101000);
    std::vector<PreparedResource> prepared;
    for (int i = 0; i < 101000; ++i)
      prepared.push_back(prepareResource(Doc(big, "Lease", "ns" + std::to_string(i % 30),
                                             "lease-" + std::to_string(i), "coordination.k8s.io")));
    BatchIndexToDataFast(*data, prepared);
    FinalizeBulkLoad(*data);
    index.Shard(index.ShardFor(big)).SwapData(data);
  }
  std::atomic<int> evictions = 0;
  // An atomic count is needed because either indexer may be the one whose insert evicts.
  index.SetEvictionCallback([&](const std::vector<SearchableResource>& docs) { evictions += static_cast<int>(docs.size()); });
  std::atomic<bool> writersDone = false;

  auto indexer = [&](int seed) {
    for (int i = 0; i < 800; ++i) {
      const std::string& c = clusters[static_cast<size_t>(i + seed) % clusters.size()];
      // As 200 is a multiple of the five clusters, each name goes to the same cluster on each of
      // its four passes. The last three passes therefore index identifiers already given once,
      // racing their removal.
      ASSERT_TRUE(index.Index(Doc(c, "Pod", "default", "web-" + std::to_string(seed) + "-" + std::to_string(i % 200))));
      if (i % 50 == 0) {
        ASSERT_TRUE(index.Index(KindDoc(c, "Widget" + std::to_string(i % 7), "example.com")));
      }
      if (i % 10 == 0) {
        ASSERT_TRUE(index.Index(Doc(c, "ClusterRole", "", "pod", "rbac.authorization.k8s.io")));
      }
      if (i % 10 == 5) {
        ASSERT_TRUE(index.Index(Doc(c, "Namespace", "", "pod")));
      }
    }
  };
  auto remover = [&] {
    for (int i = 0; i < 800; ++i) {
      // The same cluster choice as the indexer with seed 0, so these removals hit the very Pods it
      // is adding. The result is ignored, as the Pod may not be indexed yet.
      const std::string& c = clusters[static_cast<size_t>(i) % clusters.size()];
      (void)index.Remove(Doc(c, "Pod", "default", "web-0-" + std::to_string(i % 200)).ID);
      index.RemoveByCoordinates(c, "", "pod", "ClusterRole");
      // A multiple of 100 is also one of five, so this reconciles the first cluster each time,
      // eight times in all.
      if (i % 100 == 0) index.ReconcileType(c, "", "v1", "Pod", {"default/web-1-1"});
      if (i % 400 == 0) index.RemoveCluster("vcluster:prod:team:one");
    }
  };
  auto compactor = [&] {
    for (int round = 0; !writersDone && round < 5; ++round) {
      // The loaded shard is passed over here, along with any other cluster that maps to it.
      for (size_t s = 0; s < index.ShardCount(); ++s)
        if (s != index.ShardFor(big)) index.Shard(s).CompactNow();
      index.MaybeCompactAll();
      std::this_thread::yield();
    }
  };
  auto searcher = [&](int seed) {
    const std::vector<std::string> texts = {"web", "pod", "web-1-1", "wdget", "widget", "role", "podd"};
    for (int i = 0; i < 150; ++i) {
      SearchQuery q;
      q.Text = texts[static_cast<size_t>(i + seed) % texts.size()];
      q.Limit = 20;
      if (i % 3 == 1) q.Cluster = clusters[static_cast<size_t>(i) % clusters.size()];
      auto hits = index.Search(q);
      // A failed assertion in a lambda returns from that thread's work only. The other threads run
      // on and are still joined.
      ASSERT_TRUE(hits);
      ASSERT_LE(hits->size(), 20u);
      // Scores must not rise down the list, but a pair with a KindDefinition on either side is
      // exempt.
      for (size_t k = 1; k < hits->size(); ++k)
        if ((*hits)[k].Resource.Kind != "KindDefinition" && (*hits)[k - 1].Resource.Kind != "KindDefinition") {
          ASSERT_GE((*hits)[k - 1].Score, (*hits)[k].Score);
        }
      if (i % 25 == 0) {
        // The answers are dropped: these calls are here to read shared state while the writers
        // change it.
        index.FindKindsLike("wid", {}, 10);
        index.Shard(static_cast<size_t>(i) % index.ShardCount()).Suggestions("pa", 5);
        index.HasDocument(Doc(clusters[0], "Pod", "default", "web-0-1").ID);
        index.Stats();
        index.AtCapacity();
      }
    }
  };

  std::vector<std::thread> writers;
  writers.emplace_back(indexer, 0);
  writers.emplace_back(indexer, 1);
  writers.emplace_back(remover);
  std::vector<std::thread> others;
  others.emplace_back(compactor);
  others.emplace_back(searcher, 0);
  others.emplace_back(searcher, 3);
  for (auto& t : writers) t.join();
  writersDone = true;
  for (auto& t : others) t.join();

  EXPECT_GT(evictions.load(), 0);
  EXPECT_TRUE(index.AtCapacity());
  // Every count agrees with what a full listing of each shard holds.
  int listed = 0;
  for (size_t s = 0; s < index.ShardCount(); ++s) {
    auto docs = index.Shard(s).GetAllDocuments();
    listed += static_cast<int>(docs.size());
    for (const auto& d : docs) {
      // A document must sit in the shard its cluster maps to, or operations that go by cluster
      // would miss it.
      ASSERT_EQ(index.ShardFor(d.Cluster), s);
      ASSERT_TRUE(index.HasDocument(d.ID)) << d.ID;
    }
  }
  EXPECT_EQ(listed, index.DocumentCount());
  EXPECT_EQ(index.Stats().TotalDocuments, index.DocumentCount());
}

}  // namespace
}  // namespace halcyra::search
