// The search service's query path: the cache key and its versions (the 2 s
// rule on an injected clock), cached answers, derived kind results, the
// store fallback, recent searches, the store-row conversion, categories and
// fingerprints.
#include <gtest/gtest.h>

#include "search/service.h"
#include "search/storage/tokens.h"
#include "service_fixture.h"

namespace halcyra::search::testing {
namespace {

using std::chrono::seconds;

// The expected keys read, in order: the global version and one version per cluster, the clusters,
// the trimmed lower-case text, the namespaces, the kinds, then limit and offset.
TEST_F(SearchServiceTest, CacheKeyParts) {
  Service& s = Start();
  struct Case {
    std::string text;
    SearchOptions options;
    std::string key;
  };
  // Lists are sorted so that the order a caller gives does not split the cache: {"Pod",
  // "Deployment"} becomes "Deployment,Pod" with its case kept. A limit of 0 becomes 20. Without
  // clusters their part stays empty, but the version part still reads "0.0".
  const Case cases[] = {
      {" Nginx ", {{"prod"}, {}, {"Pod", "Deployment"}, 20, 0}, "search:v0.0:prod:nginx::Deployment,Pod:20.0"},
      {"nginx", {{}, {}, {}, 0, 0}, "search:v0.0::nginx:::20.0"},
      {"web", {{}, {"shop", "default"}, {}, 5, 10}, "search:v0.0::web:default,shop::5.10"},
      // Several clusters: sorted, without repeats, each with its version.
      {"web", {{"b", "a", "b"}, {}, {}, 0, 0}, "search:v0.0,0:a,b:web:::20.0"},
      {"web", {{"a", "a"}, {}, {}, 0, 0}, "search:v0.0:a:web:::20.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(s.CacheKeyFor(c.text, c.options), c.key);
  }
}

// The two numbers after "v" are the global version and prod's. The fake clock stands still between
// steps, so each step's distance from the last rise is exact.
TEST_F(SearchServiceTest, VersionsRiseAtMostOnceEveryTwoSeconds) {
  Service& s = Start();
  const SearchOptions prod{{"prod"}, {}, {"Pod", "Deployment"}, 20, 0};
  // An indexed change of prod raises the global and prod's version.
  s.OnResourceEvent("prod", "", "v1", "pods", "shop", "added", MakeRow("Pod", "v1", "shop", "nginx-1"));
  // The event is handled in the background, so the test polls until both versions have risen. The
  // time of that rise is what the steps below count from.
  ASSERT_TRUE(Eventually([&] { return s.CacheKeyFor("nginx", prod).starts_with("search:v1.1:"); }, seconds(10)));

  // A step publishes its key first, then moves the clock, then builds the cache key. A rise asked
  // for too early must therefore survive until the clock has moved far enough.
  struct Step {
    std::string invalidate;  // key published on the bus ("" none)
    int advance_ms;          // before building the key
    std::string key_prefix;
  };
  // Traced from the rise to v1.1: "search" arrives at 0 ms and waits, 1999 ms is still too early,
  // and 1999 + 1 = 2000 ms is enough, so the boundary itself counts. These keys raise the global
  // version and leave prod's at 1, even the items key that names prod. The last step shows that 5
  // s alone raise nothing when no rise is waiting.
  const Step steps[] = {
      {"search", 0, "search:v1.1:"},        // within 2 s of the last rise: held back
      {"", 1999, "search:v1.1:"},           // still within
      {"", 1, "search:v2.1:"},              // the held-back rise at the first key 2 s on
      {"items:prod::v1:pods:", 2000, "search:v3.1:"},
      {"dashboard:prod", 5000, "search:v3.1:"},  // not a search or items key
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.invalidate + " +" + std::to_string(step.advance_ms));
    if (!step.invalidate.empty()) bus_->Invalidate(step.invalidate);
    clock_.Advance(std::chrono::milliseconds(step.advance_ms));
    // No search runs in this loop: building the key is enough to apply a waiting rise. The second
    // call, for the failure message, finds the clock unmoved and so reports the same key.
    EXPECT_TRUE(s.CacheKeyFor(" Nginx ", prod).starts_with(step.key_prefix)) << s.CacheKeyFor(" Nginx ", prod);
  }
  EXPECT_EQ(s.CacheKeyFor(" Nginx ", prod), "search:v3.1:prod:nginx::Deployment,Pod:20.0");
}

// Documents go straight into the index here, past the event path that would raise a version. A
// stale count therefore means that the cache answered.
TEST_F(SearchServiceTest, CachedAnswersUntilAVersionRises) {
  Service& s = Start({}, /*with_store=*/false);
  ASSERT_TRUE(s.index().Index(Doc("prod", "Pod", "shop", "nginx-a")));
  auto first = s.Search(" Nginx ", {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  // An index change that raises no version: the same key answers from the
  // cache, whatever the case and blanks of the text.
  ASSERT_TRUE(s.index().Index(Doc("prod", "Pod", "shop", "nginx-b")));
  EXPECT_EQ(s.Search("nginx", {})->size(), 1u);
  // This service has had no rise yet, so the first one takes effect at once, without moving the
  // clock. The new key misses the cache and the search finds nginx-b too.
  s.OnInvalidate("search");
  EXPECT_EQ(s.Search("nginx", {})->size(), 2u);
  // Within 2 s the next rise waits; 2 s after the last one it shows.
  ASSERT_TRUE(s.index().Index(Doc("prod", "Pod", "shop", "nginx-c")));
  s.OnInvalidate("items:prod::v1:pods:shop");
  // The index holds three matches by now, but the rise is held back, so the old key still gives
  // the cached two.
  EXPECT_EQ(s.Search("nginx", {})->size(), 2u);
  clock_.Advance(seconds(2));
  EXPECT_EQ(s.Search("nginx", {})->size(), 3u);
}

TEST_F(SearchServiceTest, TheIndexGetsTheTrimmedText) {
  Service& s = Start({}, /*with_store=*/false);
  ASSERT_TRUE(s.index().Index(Doc("prod", "Deployment", "shop", "nginx", "apps")));
  ASSERT_TRUE(s.index().Index(Doc("prod", "Service", "shop", "nginx-frontend")));
  auto padded = s.Search(" nginx ", {});
  // Both texts share one cache key. Without clearing the cache the second search would return the
  // first one's answer, and the comparison would prove nothing about the index.
  cache_->Clear();
  auto plain = s.Search("nginx", {});
  ASSERT_TRUE(padded && plain);
  // Equal sizes are required before the loop, which reads both results by the same position.
  ASSERT_EQ(padded->size(), plain->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ((*padded)[i].Resource.ID, (*plain)[i].Resource.ID);
    EXPECT_DOUBLE_EQ((*padded)[i].Score, (*plain)[i].Score);
  }
}

TEST_F(SearchServiceTest, SeveralClustersAreAllSearched) {
  Service& s = Start({}, /*with_store=*/false);
  for (const char* cluster : {"a", "b", "c"}) {
    ASSERT_TRUE(s.index().Index(Doc(cluster, "ConfigMap", "default", "settings")));
  }
  auto got = s.Search("settings", {{"b", "a"}, {}, {"ConfigMap"}, 0, 0});
  ASSERT_TRUE(got);
  std::vector<std::string> clusters;
  for (const auto& r : *got) clusters.push_back(r.Resource.Cluster);
  // The three documents differ in their cluster alone, so the test sorts the clusters rather than
  // rely on an order among the hits.
  std::sort(clusters.begin(), clusters.end());
  EXPECT_EQ(clusters, (std::vector<std::string>{"a", "b"}));
  // Being named in a search marks a cluster as active. Cluster c had a document indexed as well
  // but was not searched, so indexing directly does not count.
  EXPECT_TRUE(s.ActiveSince("a") && s.ActiveSince("b"));
  EXPECT_FALSE(s.ActiveSince("c"));
}

// With no kind documents in the index, the search makes kind results from the kinds of the indexed
// objects and puts them before the object hits.
TEST_F(SearchServiceTest, KindResultsDerivedFromThePageAndTheKindsOfTheIndex) {
  Service& s = Start({}, /*with_store=*/false);
  ASSERT_TRUE(s.index().Index(Doc("prod", "Pod", "shop", "pod-runner")));
  ASSERT_TRUE(s.index().Index(Doc("prod", "PodTemplate", "shop", "pod-template-a")));
  ASSERT_TRUE(s.index().Index(Doc("prod", "ClusterPodPolicy", "", "podsafe", "policy.example.io")));
  ASSERT_TRUE(s.index().Index(Doc("prod", "ConfigMap", "shop", "pod-settings")));

  struct Case {
    std::string text;
    int limit, offset;
    std::vector<std::pair<std::string, double>> head;  // the first results: name and score
  };
  // The scores follow how the kind's name matches, ignoring case: "Pod" equals the text (100),
  // "PodTemplate" starts with it (80), "ClusterPodPolicy" contains it (60). ConfigMap gets no kind
  // result, although its object pod-settings matches by name. Derived kinds count towards the
  // limit: with limit 2 they fill the whole answer and no object hit is left.
  const Case cases[] = {
      {"pod", 20, 0, {{"Pod", 100}, {"PodTemplate", 80}, {"ClusterPodPolicy", 60}}},
      {"pod", 2, 0, {{"Pod", 100}, {"PodTemplate", 80}}},
      // Offset and filters do not apply to derived kinds.
      {"pod", 20, 3, {{"Pod", 100}, {"PodTemplate", 80}, {"ClusterPodPolicy", 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    auto got = s.Search(c.text, {{}, {}, {}, c.limit, c.offset});
    ASSERT_TRUE(got);
    ASSERT_GE(got->size(), c.head.size());
    EXPECT_LE(got->size(), static_cast<size_t>(c.limit));
    for (size_t i = 0; i < c.head.size(); ++i) {
      const auto& r = (*got)[i];
      EXPECT_EQ(r.Resource.Kind, "KindDefinition");
      EXPECT_EQ(r.Resource.Name, c.head[i].first);
      EXPECT_EQ(r.Score, c.head[i].second);
      EXPECT_EQ(r.Resource.Category, "Kind");
      ASSERT_TRUE(r.Matches);
      EXPECT_EQ((*r.Matches)[0], (SearchMatch{"kind", c.head[i].first}));
    }
    for (size_t i = c.head.size(); i < got->size(); ++i) EXPECT_NE((*got)[i].Resource.Kind, "KindDefinition");
  }
  auto got = s.Search("pod", {});
  ASSERT_TRUE(got);
  const SearchableResource& pod = (*got)[0].Resource;
  EXPECT_EQ(pod.ID, "kind:prod::v1:Pod");
  EXPECT_EQ(pod.APIVersion, "v1");
  EXPECT_EQ(pod.Labels->at("resource-name"), "pods");
  EXPECT_EQ(pod.Labels->at("namespaced"), "true");
  // Third by score, 60. Its one object was indexed without a namespace, hence "namespaced" is
  // "false", and the group goes in front of the version in the API version.
  const SearchableResource& policy = (*got)[2].Resource;
  EXPECT_EQ(policy.APIVersion, "policy.example.io/v1");
  EXPECT_EQ(policy.Labels->at("namespaced"), "false");

  // Kind documents among the hits: nothing is derived.
  SearchableResource kind_doc = Doc("prod", "KindDefinition", "", "Pod");
  // Kind documents have their own form of ID, the same one the derived Pod result carried above.
  // The category "Workloads" tells the indexed document from a derived one, which would say
  // "Kind".
  kind_doc.ID = "kind:prod::v1:Pod";
  kind_doc.Category = "Workloads";
  ASSERT_TRUE(s.index().Index(kind_doc));
  // Indexing directly raises no version, so without this the cached answer with its derived kinds
  // would come back.
  s.OnInvalidate("search");
  clock_.Advance(seconds(2));
  got = s.Search("pod", {});
  ASSERT_TRUE(got);
  size_t kinds = 0;
  for (const auto& r : *got) kinds += r.Resource.Kind == "KindDefinition" ? 1 : 0;
  // One kind document among the hits turns derivation off altogether: PodTemplate and
  // ClusterPodPolicy are gone too, not just the second Pod.
  EXPECT_EQ(kinds, 1u);
  EXPECT_EQ((*got)[0].Resource.Category, "Workloads");
}

TEST_F(SearchServiceTest, StoreFallbackWhileAShardIsFull) {
  Store({StoredRow("prod", "Deployment", "shop", "zeta-api", "apps"),
         StoredRow("prod", "Service", "shop", "zeta-api"), StoredRow("prod", "ConfigMap", "other", "zeta-cfg"),
         StoredRow("prod", "Deployment", "shop", "zeta-worker", "apps")});
  db::SearchableResource kind_row = StoredRow("prod", "KindDefinition", "", "Zeta");
  kind_row.resource_id = "kind:prod::v1:Zeta";
  Store({kind_row});
  Service& s = Start();
  // The loader must have ended before the shard is emptied below, or it could put the stored rows
  // back and the search would not need the store.
  Settle();
  // The index now holds only zeta-worker (as live lists would have sent it)
  // and one shard is full.
  s.index().Shard(s.index().ShardFor("prod")).SwapData(newIndexDataWithCapacity(1000));
  ASSERT_TRUE(s.index().Index(Doc("prod", "Deployment", "shop", "zeta-worker", "apps")));
  // The filler only serves to fill a shard: its cluster, kind and names do not match the search
  // below, so it cannot appear among the hits.
  std::vector<PreparedResource> filler;
  for (int i = 0; i < 100000; ++i) {
    filler.push_back(prepareResource(Doc("filler", "Pod", "ns", "p" + std::to_string(i))));
  }
  s.index().Shard(s.index().ShardFor("filler")).BatchIndexPrepared(filler);
  ASSERT_TRUE(s.index().AtCapacity());

  // The filters apply to rows from the store as well, and kinds match whatever their case:
  // "deployment" finds "Deployment".
  auto got = s.Search("zeta", {{}, {"shop"}, {"deployment", "service"}, 0, 0});
  ASSERT_TRUE(got);
  std::map<std::string, double> scores;
  for (const auto& r : *got) {
    EXPECT_FALSE(scores.contains(r.Resource.ID)) << "repeated " << r.Resource.ID;
    scores[r.Resource.ID] = r.Score;
    // A score of 0.5 marks a hit from the store. Its first match names the fallback and the
    // searched text in place of a field of the document.
    if (r.Score == 0.5) {
      EXPECT_EQ((*r.Matches)[0], (SearchMatch{"db_fallback", "zeta"}));
    }
  }
  // Presence is checked first because reading a missing ID with [] would add it with score 0,
  // which also differs from 0.5. zeta-worker is in both the index and the store: it appears once
  // and keeps its index score.
  EXPECT_TRUE(scores.contains("prod/apps/v1/deployments/shop/zeta-worker"));
  EXPECT_NE(scores["prod/apps/v1/deployments/shop/zeta-worker"], 0.5);
  EXPECT_EQ(scores["prod/apps/v1/deployments/shop/zeta-api"], 0.5);
  EXPECT_EQ(scores["prod//v1/services/shop/zeta-api"], 0.5);
  EXPECT_FALSE(scores.contains("prod//v1/configmaps/other/zeta-cfg"));  // namespace filter
  EXPECT_FALSE(scores.contains("kind:prod::v1:Zeta"));
  // Fallback hits are promoted into the index.
  EXPECT_TRUE(s.index().HasDocument("prod/apps/v1/deployments/shop/zeta-api"));
}

// The matching row is in the database, but the service was started without it. A full index then
// gives an empty answer, not an error.
TEST_F(SearchServiceTest, NoStoreNoFallback) {
  Store({StoredRow("prod", "Deployment", "shop", "zeta-api", "apps")});
  Service& s = Start({}, /*with_store=*/false);
  std::vector<PreparedResource> filler;
  for (int i = 0; i < 100000; ++i) {
    filler.push_back(prepareResource(Doc("filler", "Pod", "ns", "p" + std::to_string(i))));
  }
  s.index().Shard(s.index().ShardFor("filler")).BatchIndexPrepared(filler);
  ASSERT_TRUE(s.index().AtCapacity());
  auto got = s.Search("zeta", {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(SearchServiceTest, RecentSearches) {
  Service& s = Start({}, /*with_store=*/false);
  auto entry = [](std::string name, std::string api = "v1", std::string category = "") {
    return RecentResource{std::move(name), "Pod", "shop", "prod", std::move(api), std::move(category)};
  };
  // Entries come back newest first and 20 are kept: after p0 to p20 the oldest, p0, is gone, which
  // leaves p20 at the front and p1 at the back.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(s.SaveSearchHistory(entry("p" + std::to_string(i))));
  auto all = s.GetRecentSearches(100);
  ASSERT_EQ(all->size(), 20u);  // the 21st distinct entry dropped the oldest
  EXPECT_EQ(all->front().Name, "p20");
  EXPECT_EQ(all->back().Name, "p1");
  // The same object again moves to the front with its new API version and
  // category; an empty name changes nothing.
  ASSERT_TRUE(s.SaveSearchHistory(entry("p5", "v2", "Workloads")));
  ASSERT_TRUE(s.SaveSearchHistory(entry("")));
  all = s.GetRecentSearches(100);
  ASSERT_EQ(all->size(), 20u);
  EXPECT_EQ(all->front(), entry("p5", "v2", "Workloads"));
  // API version and category are not part of an entry's identity, so the second p5 replaces the
  // first instead of standing beside it.
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const auto& e) { return e.Name == "p5"; }), 1);
  EXPECT_EQ(s.GetRecentSearches(3)->size(), 3u);
  // Here a limit of 0 means no entries, unlike in a search, where it means 20.
  EXPECT_TRUE(s.GetRecentSearches(0)->empty());

  JsonWriter w(JsonMode::kHttp);
  // Empty fields are left out of the JSON: namespace, API version and category do not appear.
  WriteJson(w, RecentResource{"web", "Deployment", "", "prod", "", ""});
  EXPECT_EQ(w.Take(), R"({"name":"web","kind":"Deployment","cluster":"prod"})");
}

TEST(SearchStoreRow, ConvertsRowsBack) {
  db::SearchableResource row;
  row.id = 7;
  row.resource_id = "prod/apps/v1/deployments/shop/web";
  row.cluster = "prod";
  row.kind = "Deployment";
  row.api_version = "apps/v1";
  row.name = "web";
  row.namespace_ = "shop";
  row.labels = R"({"app":"web"})";
  row.annotations = R"({"note":"x"})";
  row.keywords = "web  frontend app";
  row.category = "Workloads";
  row.resource_group = "apps";
  row.resource_version = "v1";
  row.created_at = Time::FromUnix(100);
  row.updated_at = Time::FromUnix(200);
  SearchableResource d = Service::convertDBToSearchable(row);
  EXPECT_EQ(d.ID, row.resource_id);
  EXPECT_EQ(d.Group, "apps");
  EXPECT_EQ(d.Version, "v1");
  // Keywords are split at blanks, and the double blank after "web" yields no empty word.
  EXPECT_EQ(d.Keywords, (std::vector<std::string>{"web", "frontend", "app"}));
  // The row's label and annotation JSON is not read back: both maps come out empty although the
  // row has an entry in each.
  EXPECT_EQ(d.Labels, (std::map<std::string, std::string>{}));
  EXPECT_EQ(d.Annotations, (std::map<std::string, std::string>{}));
  EXPECT_EQ(d.UpdatedAt, Time::FromUnix(200));
}

TEST(SearchCategories, KindsAndTheirSingulars) {
  const std::pair<std::string, std::string> categories[] = {
      {"Pod", "Workloads"},           {"deployments", "Workloads"},  {"Ingresses", "Networking"},
      {"endpoints", "Networking"},    {"Secret", "Configuration"},   {"StorageClass", "Storage"},
      {"Node", "Cluster"},            {"componentstatus", "Cluster"}, {"ClusterRoleBinding", "Security"},
      {"HorizontalPodAutoscaler", "Autoscaling"}, {"PodDisruptionBudget", "Policy"}, {"Widget", "Other"},
      {"", "Other"},
  };
  for (const auto& [kind, category] : categories) EXPECT_EQ(getCategoryForKind(kind), category) << kind;
  // "ies" becomes "y", and "es" goes after "ss", "x", "ch" and "sh"; otherwise a final "s" goes.
  // "endpoints" is an exception and stays whole, and "data" has no ending to drop.
  const std::pair<std::string, std::string> singulars[] = {
      {"policies", "policy"}, {"ingresses", "ingress"}, {"pods", "pod"},       {"boxes", "box"},
      {"patches", "patch"},   {"meshes", "mesh"},       {"endpoints", "endpoints"}, {"data", "data"},
  };
  for (const auto& [word, singular] : singulars) EXPECT_EQ(singularize(word), singular) << word;
}

TEST(SearchFingerprint, OnlyWhatTheDocumentKeepsCounts) {
  FakeClock clock;
  ShardedIndex index(8);
  ResourceEventHandler handler(index, nullptr, nullptr, clock);
  auto fp = [&](json::object row) { return fingerprintSearchable(handler.convertToSearchable("prod", row)); };
  json::object base{{"name", "web"}, {"namespace", "shop"}, {"kind", "Deployment"}, {"apiVersion", "apps/v1"},
                    {"labels", json::object{{"app", "web"}}}};
  // Taken before the clock moves. The other fingerprints are computed after the advance of an
  // hour, so every equality below also shows that the update time does not count.
  const uint64_t f = fp(base);

  json::object status = base;
  status["status"] = "Running";
  status["resourceVersion"] = "42";
  json::object odd_label = base;
  odd_label["labels"].as_object()["replicas"] = 3;  // not a string: left out
  json::object later = base;
  clock.Advance(std::chrono::hours(1));  // a later update time
  json::object relabelled = base;
  relabelled["labels"].as_object()["app"] = "api";
  json::object annotated = base;
  annotated["annotations"] = json::object{{"team", "a"}};

  EXPECT_EQ(fp(status), f);
  EXPECT_EQ(fp(odd_label), f);
  EXPECT_EQ(fp(later), f);
  EXPECT_NE(fp(relabelled), f);
  EXPECT_NE(fp(annotated), f);

  SearchableResource doc = handler.convertToSearchable("prod", odd_label);
  EXPECT_EQ(doc.Labels, (std::map<std::string, std::string>{{"app", "web"}}));
  EXPECT_EQ(doc.ID, "prod/apps/v1/deployments/shop/web");
  SearchableResource node = handler.convertToSearchable("prod", {{"name", "n1"}, {"kind", "Node"}, {"apiVersion", "v1"}});
  // An empty group leaves two slashes in a row, while a missing namespace drops its part entirely,
  // so the name follows "nodes" directly.
  EXPECT_EQ(node.ID, "prod//v1/nodes/n1");
  EXPECT_EQ(node.Category, "Cluster");
  // A row without labels leaves them unset, which differs from the empty map that a stored row
  // converts to.
  EXPECT_FALSE(node.Labels);
}

}  // namespace
}  // namespace halcyra::search::testing
