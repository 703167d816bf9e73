// One shard of the search index: indexing and replacement, the removals,
// eviction, the filter test, search and ranking, kinds and suggestions, bulk
// load and compaction.
#include <atomic>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "search/fixtures.h"
#include "search/storage/memory_index.h"
#include "search/storage/sharded_index.h"
#include "search/storage/tokens.h"
#include "utils/pluralize.h"

namespace halcyra::search {
namespace {

using testing::Doc;
using testing::KindDoc;

std::vector<std::string> Names(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.Resource.Name);
  return out;
}

SearchQuery Text(std::string text) {
  SearchQuery q;
  q.Text = std::move(text);
  return q;
}

TEST(DocSet, AgreesWithASetThroughEverySize) {
  // Sets that pass through none, one and two numbers (held inline), a block
  // and a hashed set, and back, with numbers up to the largest, while the
  // sets move in their vector.
  std::mt19937 rng(3);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  std::vector<DocSet> sets;
  std::vector<std::set<uint32_t>> want;
  for (int round = 0; round < 30000; ++round) {
    if (sets.empty() || pick(100) == 0) {
      sets.emplace_back();
      want.emplace_back();
    }
    size_t at = pick(static_cast<uint32_t>(sets.size()));
    uint32_t range = at % 4 == 0 ? 3 : at % 4 == 1 ? 40 : 400;
    uint32_t doc = at % 4 == 3 ? 0xFFFFFFFEu - pick(range) : pick(range);
    if (pick(3) == 0) {
      sets[at].Erase(doc);
      want[at].erase(doc);
    } else {
      sets[at].Insert(doc);
      want[at].insert(doc);
    }
    std::set<uint32_t> got;
    sets[at].ForEach([&](uint32_t d) { ASSERT_TRUE(got.insert(d).second) << d; });
    ASSERT_EQ(got, want[at]);
    ASSERT_EQ(sets[at].Size(), want[at].size());
    ASSERT_EQ(sets[at].Empty(), want[at].empty());
  }
}

TEST(MemoryIndexMaintenance, NamesInAnyCaseFindTheirDocumentsAfterRemovals) {
  // Lower-case names share their bytes with the name pool and the name
  // term; upper-case ones are copied: both keep matching after the
  // documents holding them are removed and others are indexed.
  MemoryIndex idx;
  const char* names[] = {"web", "Web", "WEB-api", "payments-api-7f9c8d-x2x4z", "Ärger", "x"};
  for (const char* n : names) ASSERT_TRUE(idx.Index(Doc("prod", "Pod", "default", n)));
  ASSERT_TRUE(idx.Remove(Doc("prod", "Pod", "default", "web").ID));
  ASSERT_TRUE(idx.Index(Doc("prod", "Service", "default", "web")));
  for (const char* n : names) {
    SCOPED_TRACE(n);
    SearchQuery q;
    q.Text = n;
    auto hits = idx.Search(q);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(UnicodeLower(hits[0].Resource.Name), UnicodeLower(n));
    EXPECT_TRUE(idx.HasDocument(Doc("prod", std::string(n) == "web" ? "Service" : "Pod", "default", n).ID));
  }
}

TEST(MemoryIndexMaintenance, ReplacementKeepsOneDocument) {
  MemoryIndex idx;
  auto v1 = Doc("prod", "Pod", "default", "web");
  v1.Labels = std::map<std::string, std::string>{{"team", "alpha"}};
  ASSERT_TRUE(idx.Index(v1));
  ASSERT_TRUE(idx.Index(Doc("prod", "Pod", "default", "other")));
  auto v2 = v1;
  v2.Labels = std::map<std::string, std::string>{{"team", "beta"}};
  ASSERT_TRUE(idx.Index(v2));
  EXPECT_EQ(idx.DocumentCount(), 2);
  EXPECT_TRUE(idx.Search(Text("alpha")).empty());
  EXPECT_EQ(Names(idx.Search(Text("beta"))), std::vector<std::string>{"web"});
  idx.RLock();
  const IndexData& d = idx.DataLocked();
  uint32_t n;
  ASSERT_TRUE(d.pools.IDs.LookupUnlocked(v1.ID, n));
  EXPECT_EQ(d.accessTimes[n], 3);  // the newest generation
  EXPECT_EQ(d.clusterDocs.at(d.compactDocs[n].Cluster), 2);
  idx.RUnlock();
  // A removed identifier indexed again gets its old number back.
  ASSERT_TRUE(idx.Remove(v1.ID));
  ASSERT_TRUE(idx.Index(v1));
  idx.RLock();
  uint32_t again;
  ASSERT_TRUE(idx.DataLocked().pools.IDs.LookupUnlocked(v1.ID, again));
  EXPECT_EQ(again, n);
  idx.RUnlock();
}

TEST(MemoryIndexMaintenance, Removals) {
  MemoryIndex idx;
  const std::vector<SearchableResource> docs = {
      Doc("prod", "Deployment", "default", "web", "apps"), Doc("prod", "Service", "default", "web"),
      Doc("prod", "Service", "default", "WEB-admin"),      Doc("prod", "Service", "other", "web"),
      Doc("dev", "Service", "default", "web"),             Doc("prod", "ClusterRole", "", "pod", "rbac.authorization.k8s.io"),
      Doc("prod", "Namespace", "", "pod"),                 KindDoc("prod", "Pod"),
      Doc("prod", "Pod", "default", "web")};
  for (const auto& d : docs) ASSERT_TRUE(idx.Index(d));

  auto missing = idx.Remove("prod//v1/pods/default/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "document prod//v1/pods/default/nope not found");

  struct Case {
    const char* what;
    const char *cluster, *ns, *name, *kind;
    int removed;
  };
  const Case cases[] = {
      {"only the kind asked for", "prod", "default", "WEB", "Service", 1},
      {"again: nothing left of that kind", "prod", "default", "web", "services", 0},
      {"ClusterRole pod leaves the Namespace and the kind document", "prod", "", "pod", "ClusterRole", 1},
      {"Namespace pod", "prod", "", "Pod", "Namespace", 1},
      {"never a kind definition", "prod", "", "pod", "KindDefinition", 0},
      {"empty name", "prod", "default", "", "Pod", 0},
      {"cluster matches exactly", "Prod", "default", "web", "Pod", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(idx.RemoveByCoordinates(c.cluster, c.ns, c.name, c.kind), c.removed);
  }
  EXPECT_TRUE(idx.HasDocument(docs[0].ID));   // the Deployment web
  EXPECT_TRUE(idx.HasDocument(docs[2].ID));   // WEB-admin is another name
  EXPECT_TRUE(idx.HasDocument(docs[3].ID));   // another namespace
  EXPECT_TRUE(idx.HasDocument(docs[7].ID));   // the kind document "Pod"
  EXPECT_FALSE(idx.HasDocument(docs[1].ID));
  EXPECT_EQ(idx.RemoveCluster("dev"), 1);
  EXPECT_EQ(idx.RemoveCluster("dev"), 0);
  EXPECT_EQ(idx.DocumentCount(), 5);
}

TEST(MemoryIndexMaintenance, ReconcileType) {
  MemoryIndex idx;
  for (const auto& d : {Doc("prod", "ConfigMap", "default", "web"), Doc("prod", "ConfigMap", "default", "db"),
                        Doc("prod", "ConfigMap", "kube-system", "web"), Doc("prod", "ConfigMap", "", "web"),
                        Doc("prod", "Secret", "default", "db"), Doc("prod", "ConfigMap", "default", "db", "", "v2")})
    ASSERT_TRUE(idx.Index(d));
  struct Case {
    const char* what;
    const char* group;
    std::unordered_set<std::string> live;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"unknown group removes nothing", "nope", {}, {}},
      {"keeps default/web only",
       "",
       {"default/web"},
       {"prod//v1/configmaps/default/db", "prod//v1/configmaps/kube-system/web", "prod//v1/configmaps/web"}},
      {"empty live set removes the rest of the type", "", {}, {"prod//v1/configmaps/default/web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = idx.ReconcileType("prod", c.group, "v1", "ConfigMap", c.live);
    std::sort(got.begin(), got.end());
    auto want = c.removed;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(idx.DocumentCount(), 2);  // the Secret and the v2 ConfigMap
}

TEST(MemoryIndexMaintenance, Filters) {
  MemoryIndex idx;
  ASSERT_TRUE(idx.Index(Doc("prod", "Deployment", "default", "web", "apps")));
  struct Case {
    const char* what;
    SearchQuery q;
    bool passes;
  };
  auto with = [](auto f) {
    SearchQuery q;
    f(q);
    return q;
  };
  const Case cases[] = {
      {"no filter", {}, true},
      {"cluster", with([](auto& q) { q.Cluster = "prod"; }), true},
      {"cluster exactly", with([](auto& q) { q.Cluster = "Prod"; }), false},
      {"clusters", with([](auto& q) { q.Clusters = {"dev", "prod"}; }), true},
      {"namespaces exactly", with([](auto& q) { q.Namespaces = {"Default"}; }), false},
      {"kinds ignore case", with([](auto& q) { q.Kinds = {"deployment"}; }), true},
      {"other kind", with([](auto& q) { q.Kinds = {"Pod"}; }), false},
  };
  idx.RLock();
  const IndexData& d = idx.DataLocked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool any = false;
    for (uint32_t n = 0; n < d.accessTimes.size(); ++n)
      if (d.Holds(n)) any = matchesFiltersCompact(d, d.compactDocs[n], c.q);
    EXPECT_EQ(any, c.passes);
  }
  idx.RUnlock();
}

TEST(MemoryIndexMaintenance, RemovedNamesStayInTheTree) {
  MemoryIndex idx;
  auto doc = Doc("prod", "Pod", "default", "Payments");
  ASSERT_TRUE(idx.Index(doc));
  ASSERT_TRUE(idx.Remove(doc.ID));
  ASSERT_TRUE(idx.Index(Doc("prod", "Service", "default", "payments")));
  idx.RLock();
  EXPECT_EQ(idx.DataLocked().bktName.Size(), 1u);  // not inserted twice
  uint32_t t;
  EXPECT_TRUE(idx.DataLocked().nameTerms.Find("payments", t));
  idx.RUnlock();
  EXPECT_EQ(idx.Suggestions("pay", 0), std::vector<std::string>{"payments"});
}

TEST(MemoryIndexEviction, OldestGoNeverKindDefinitions) {
  MemoryIndex idx;
  std::atomic<int> calls = 0;
  std::vector<SearchableResource> evicted;
  idx.SetEvictionCallback([&](const std::vector<SearchableResource>& docs) {
    ++calls;
    evicted = docs;
    EXPECT_EQ(idx.DocumentCount(), 99000);  // outside the lock
  });
  std::vector<SearchableResource> batch;
  batch.push_back(KindDoc("prod", "Pod"));  // the oldest of all, kept
  for (int i = 0; i < 101000; ++i) batch.push_back(Doc("prod", "Pod", "default", "p" + std::to_string(i)));
  // With eviction off the shard grows past the limit.
  idx.SetEvictionDisabled(true);
  ASSERT_TRUE(idx.BatchIndex(batch));
  EXPECT_EQ(idx.DocumentCount(), 101001);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(idx.HasEvicted());
  idx.SetEvictionDisabled(false);
  auto newest = Doc("prod", "Pod", "default", "newest");
  ASSERT_TRUE(idx.Index(newest));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(evicted.size(), 2002u);
  std::set<std::string> names;
  for (const auto& d : evicted) names.insert(d.Name);
  for (int i = 0; i < 2002; ++i) EXPECT_TRUE(names.count("p" + std::to_string(i))) << i;
  EXPECT_TRUE(idx.HasDocument(batch[0].ID));
  EXPECT_TRUE(idx.HasDocument(newest.ID));
  EXPECT_FALSE(idx.HasDocument(batch[2002].ID));
  EXPECT_TRUE(idx.HasDocument(batch[2003].ID));
  EXPECT_TRUE(idx.HasEvicted());
}

TEST(MemoryIndexSearch, ScoresAndOrder) {
  MemoryIndex idx;
  auto redis = Doc("prod", "Pod", "default", "redis");
  redis.UpdatedAt = Time::FromUnix(Time::NowUTC().Unix() - 3600);
  auto nginx = Doc("prod", "Pod", "default", "nginx");
  nginx.UpdatedAt = redis.UpdatedAt;
  ASSERT_TRUE(idx.Index(redis));
  ASSERT_TRUE(idx.Index(nginx));
  auto hits = idx.Search(Text("redis"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].Score, (220 + 6) * 1.3 * 1.1, 1e-9);
  EXPECT_EQ(hits[0].Matches, (std::vector<SearchMatch>{{"name", "redis"}}));
  hits = idx.Search(Text("nginx"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].Score, (220 + 6 + 20 * (1 - 2.0 / 7)) * 1.3 * 1.1, 1e-9);

  struct Case {
    const char* what;
    SearchQuery q;
    std::vector<std::string> names;
  };
  MemoryIndex shop;
  for (const auto& d : {Doc("prod", "Deployment", "shop", "checkout", "apps"), Doc("prod", "Service", "shop", "checkout"),
                        Doc("prod", "ConfigMap", "shop", "checkout-config"), Doc("prod", "Pod", "shop", "cart-5d9f"),
                        Doc("prod", "Secret", "shop", "tls")})
    ASSERT_TRUE(shop.Index(d));
  auto with = [](std::string text, auto f) {
    SearchQuery q;
    q.Text = std::move(text);
    f(q);
    return q;
  };
  auto none = [](auto&) {};
  const Case cases[] = {
      {"empty text and no filters", with("", [](auto& q) { q.Cluster = "prod"; }), {}},
      {"empty text with a filter lists by the table",
       with("", [](auto& q) { q.Filters = std::map<std::string, std::string>{{"x", "y"}}; q.Kinds = {"secret"}; }),
       {"tls"}},
      // checkout-config is 8 edits away: no candidate.
      {"prefix and fuzzy", with("checkot", none), {"checkout", "checkout"}},
      {"typo of two edits", with("chekcout", none), {"checkout", "checkout"}},
      {"short query: postings only", with("ca", none), {"cart-5d9f"}},
      {"offset past the end", with("checkout", [](auto& q) { q.Offset = 3; }), {}},
      {"negative offset and limit ignored", with("tls", [](auto& q) { q.Offset = -1; q.Limit = -2; }), {"tls"}},
      {"namespace filter", with("checkout", [](auto& q) { q.Namespaces = {"other"}; }), {}},
      {"full scan when nothing was found", with("hop", [](auto& q) { q.Kinds = {"Secret"}; }), {"tls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Names(shop.Search(c.q));
    if (std::string(c.what) != "prefix and fuzzy" && std::string(c.what) != "typo of two edits") {
      EXPECT_EQ(got, c.names);
    } else {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.names);
    }
  }
  // Nothing holds the term "hop": the full scan finds the namespace "shop"
  // by a substring, and a text no field holds finds nothing.
  EXPECT_EQ(shop.Search(Text("hop")).size(), 5u);
  EXPECT_EQ(shop.Search(Text("sho")).size(), 5u);
  EXPECT_TRUE(shop.Search(Text("zzzz")).empty());
}

TEST(MemoryIndexSearch, KindDefinitionsComeFirstAtMostFive) {
  MemoryIndex idx;
  for (const char* k : {"Widget", "WidgetA", "WidgetB", "WidgetC", "WidgetD", "WidgetE"})
    ASSERT_TRUE(idx.Index(KindDoc("prod", k, "example.com")));
  auto exact = Doc("prod", "Widget", "default", "widget", "example.com");
  exact.UpdatedAt = Time::NowUTC();
  ASSERT_TRUE(idx.Index(exact));
  auto hits = idx.Search(Text("widget"));
  ASSERT_EQ(hits.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hits[i].Resource.Kind, "KindDefinition") << i;
  EXPECT_EQ(hits[5].Resource.Kind, "Widget");
  EXPECT_GT(hits[5].Score, hits[0].Score);
}

TEST(MemoryIndexSearch, PostingOnlyHitKeepsItsWeight) {
  MemoryIndex idx;
  auto d = Doc("prod", "Deployment", "shop", "api", "apps");
  d.Labels = std::map<std::string, std::string>{{"team", "payments"}};
  ASSERT_TRUE(idx.Index(d));
  auto hits = idx.Search(Text("payments"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].Score, 1.2f * 1.3, 1e-6);
  ASSERT_TRUE(hits[0].Matches.has_value());
  EXPECT_TRUE(hits[0].Matches->empty());
}

// "abxyes" is three edits from the text "abcde", too many for its length,
// but two from the plural "abcdes", which earns a fuzzy name score: a page of
// one must not drop it behind a hit that has only the same posting weight.
TEST(MemoryIndexSearch, APageKeepsAHitThatOnlyThePluralComesNear) {
  MemoryIndex idx;
  for (const char* name : {"zzz", "abxyes"}) {
    auto d = Doc("prod", "ConfigMap", "shop", name);
    d.Labels = std::map<std::string, std::string>{{"app", "abcde"}};
    ASSERT_TRUE(idx.Index(d));
  }
  SearchQuery q = Text("abcde");
  q.Limit = 1;
  auto page = idx.Search(q);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Resource.Name, "abxyes");
  EXPECT_NEAR(page[0].Score, (1.2f + 20 * (1 - 2.0 / 6)) * 1.2, 1e-5);
}

// Names within three edits of a long text that hold none of its parts
// whole (so no lookup term finds them) are near names all the same. With
// four parts, each such name keeps the start of one part of the text as the
// start of a part of its own; with three, three edits can spoil every part
// start. A name four edits off is no candidate. A hit scores the fuzzy parts
// of the text and of its plural.
TEST(MemoryIndexSearch, NearNamesOfALongTextNeedNoPartOfIt) {
  struct Case {
    std::string text, name;
    bool hit;
  };
  const std::string four = "abcdefgh-ijklmnop-qrstuvwx-yz123456", three = "abcdefgh-ijklmnop-qrstuvwx";
  // 253 bytes; a name 3 bytes longer has its length kept as 255 ("or more").
  const std::string longest = std::string(100, 'a') + "-" + std::string(100, 'b') + "-" + std::string(51, 'c');
  std::string longer = longest;
  for (size_t at : {202u, 101u, 1u}) longer.insert(at, 1, 'x');
  const Case cases[] = {
      {four, "abcdefgx-ijklmnopxqrstuvwx-yz12345x", true},     // the first part's start kept
      {four, "abxdefgh-ijklmnopxqrstuvwx-yz12345x", true},     // the second's and the fourth's
      {four, "abxdefgh-ijklmnopxqrstuvwx-xz123456", true},     // the second's
      {four, "abxdefgh-ijklmnopqrstuvwx-yz12345x", true},      // a deleted separator
      {four, "xabcdefgh-ijkxlmnopxqrstuvwx-yz12345x", false},  // four edits
      {four, "abxdefgh-ijkxmnopxqrstuvwx-yz12345x", false},    // four edits
      {three, "abxdefgh-ijxlmnop-qrxtuvwx", true},             // no part start kept
      {three, "abxdefgh-ijxlmnopxqrstuvwx", true},
      {three, "abxcdefgh-ijxklmnop-qrxstuvwx", true},        // the longest near name
      {three, "abdefgh-ijlmnop-qrtuvwx", true},              // the shortest
      {three, "abxcdefgh-ijxklmnop-qrxstuvwxy", false},
      {longest, longer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryIndex idx;
    ASSERT_TRUE(idx.Index(Doc("prod", "ConfigMap", "shop", c.name)));
    // Enough documents for the scan to sift whole words of 64; some that a
    // lookup term finds, so that no full scan stands in for the near names.
    for (int i = 0; i < 200; ++i) {
      std::string name = i < 3 ? "abcdefgh-filler-" : i < 6 ? std::string(51, 'c') + "-filler-" : "other-";
      ASSERT_TRUE(idx.Index(Doc("prod", "ConfigMap", "shop", name + std::to_string(i))));
    }
    SearchQuery q = Text(c.text);
    for (bool oneCluster : {false, true}) {
      if (oneCluster) q.Cluster = "prod";
      auto hits = idx.Search(q);
      auto it = std::find_if(hits.begin(), hits.end(), [&](const SearchResult& r) { return r.Resource.Name == c.name; });
      ASSERT_EQ(it != hits.end(), c.hit) << oneCluster;
      if (!c.hit) continue;
      double raw = 0;
      for (const std::string& t : {c.text, utils::PluralizeKind(c.text)}) {
        double d = static_cast<double>(levenshteinDistance(t, c.name));
        double sim = 1 - d / static_cast<double>(std::max(t.size(), c.name.size()));
        if (sim > 0.6) raw += 20 * sim;
      }
      EXPECT_NEAR(it->Score, raw * 1.2, 1e-6);
    }
  }
}

// Once a page is full, a candidate is dropped unread only when its name can
// earn nothing; a name of one or two bytes can still equal the text, so it
// must be read. The longer names come first, fill the page of one and carry
// far more weight for the text (in their labels) than the equal name does.
TEST(MemoryIndexSearch, APageKeepsAShortNameEqualToTheText) {
  for (const char* text : {"db", "q"}) {
    SCOPED_TRACE(text);
    MemoryIndex idx;
    for (std::string name : {std::string("orders-") + text, std::string(text) + "-backup", std::string(text)}) {
      auto d = Doc("prod", "ConfigMap", "shop", name);
      if (name != text) {
        d.Labels.emplace();
        for (const char* key : {"role", "tier", "team", "part", "unit", "kind", "zone", "pool"})
          (*d.Labels)[key] = text;
      }
      ASSERT_TRUE(idx.Index(d));
    }
    SearchQuery q = Text(text);
    q.Limit = 1;
    auto page = idx.Search(q);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].Resource.Name, text);
  }
}

// A page is the best of the whole answer: the search drops candidates that
// cannot beat the worst hit a page keeps before reading their names, so each
// page must hold the scores of the unpaged answer at the same places. The
// corpus crowds the page boundary: names that start with a query, contain
// it, share only its first bytes, tie on their weights or are one edit off;
// a name whose lower-cased form is longer than it is stored, one too long
// for its lengths to be kept, more kind definitions than an answer takes.
TEST(MemoryIndexSearch, APageHoldsTheBestScoresOfTheWholeAnswer) {
  uint32_t seed = 12345;
  auto hash = [&](int len) {
    std::string out;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      out += "bcdfghjklmnpqrstvwxz2456789"[(seed >> 16) % 27];
    }
    return out;
  };
  std::vector<SearchableResource> docs;
  const char* apps[] = {"payments-api", "checkout-api", "cart-web", "api", "apis-gateway", "api-payments", "paym-other"};
  for (const char* cluster : {"prod", "arn:aws:eks:us-east-1:123456789012:cluster/prod", "dev"}) {
    for (const char* ns : {"payments", "shop", "api"}) {
      for (const char* app : apps) {
        docs.push_back(Doc(cluster, "Deployment", ns, app, "apps"));
        docs.push_back(Doc(cluster, "Service", ns, app));
        docs.push_back(Doc(cluster, "ConfigMap", ns, std::string(app) + "-config"));
        std::string rs = std::string(app) + "-" + hash(9);
        docs.push_back(Doc(cluster, "ReplicaSet", ns, rs, "apps"));
        for (int p = 0; p < 3; ++p) {
          auto pod = Doc(cluster, "Pod", ns, rs + "-" + hash(5));
          pod.Labels = std::map<std::string, std::string>{{"app", app}};
          if (p == 0) pod.UpdatedAt = Time::NowUTC();
          docs.push_back(pod);
        }
      }
    }
    docs.push_back(Doc(cluster, "Pod", "shop", "İstanbul-api"));
    docs.push_back(Doc(cluster, "Pod", "shop", "api-" + std::string(70000, 'x')));
    for (const char* kind : {"Api", "ApiService", "Payment", "Apis", "ApiGateway", "Paym", "PaymentsApi"})
      docs.push_back(KindDoc(cluster, kind, "example.com"));
  }
  MemoryIndex shard, splitShard;
  ShardedIndex sharded(8), splitSharded(8);
  // Searches cut into parts of a few document numbers, merged.
  splitShard.SetSearchPartSize(16);
  splitSharded.SetSearchPartSize(8);
  for (const auto& d : docs) {
    ASSERT_TRUE(shard.Index(d));
    ASSERT_TRUE(splitShard.Index(d));
    ASSERT_TRUE(sharded.Index(d));
    ASSERT_TRUE(splitSharded.Index(d));
  }
  const std::string pod = docs[4].Name;  // a pod of payments-api
  std::string typo = pod;
  typo[2] = 'z';
  const std::string queries[] = {"ap", "api", "apis", "pay", "paym", "payments-api", "paymnts-api", pod, typo,
                                 pod.substr(0, 16), "istanbul-api", "i̇stanbul", "shop", "zzzz", "hop", "service",
                                 "pods", "x"};
  struct Page {
    int offset, limit;
  };
  const Page pages[] = {{0, 1}, {0, 3}, {0, 6}, {0, 20}, {5, 7}, {2, 40}};
  auto check = [](const std::vector<SearchResult>& whole, const std::vector<SearchResult>& got, Page page) {
    std::vector<SearchResult> want = whole;
    ApplyPage(want, page.offset, page.limit);
    ASSERT_EQ(got.size(), want.size());
    std::map<std::string, double> scoreOf;
    for (const auto& h : whole) scoreOf[h.Resource.ID] = h.Score;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].Score, want[i].Score, 1e-9) << "#" << i;
      // The unpaged answer keeps 5 kind definitions too, so one that ties
      // with its fifth may stand in the page instead: its place's score is
      // what can be checked.
      if (got[i].Resource.Kind == kKindDefinition) continue;
      auto it = scoreOf.find(got[i].Resource.ID);
      ASSERT_NE(it, scoreOf.end()) << got[i].Resource.ID;
      EXPECT_NEAR(got[i].Score, it->second, 1e-9) << got[i].Resource.ID;
    }
  };
  auto scores = [](const std::vector<SearchResult>& hits) {
    std::vector<double> out;
    for (const auto& h : hits) out.push_back(h.Score);
    return out;
  };
  auto expectSameScores = [&](const std::vector<SearchResult>& want, const std::vector<SearchResult>& got) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(scores(got)[i], scores(want)[i], 1e-9) << "#" << i;
  };
  for (const auto& text : queries) {
    SCOPED_TRACE(text);
    const auto whole = shard.Search(Text(text));
    const auto wholeSplit = splitShard.Search(Text(text));
    auto wholeSharded = sharded.Search(Text(text));
    auto wholeSplitSharded = splitSharded.Search(Text(text));
    ASSERT_TRUE(wholeSharded);
    ASSERT_TRUE(wholeSplitSharded);
    EXPECT_EQ(wholeSharded->size(), whole.size());
    expectSameScores(whole, wholeSplit);
    expectSameScores(*wholeSharded, *wholeSplitSharded);
    for (Page page : pages) {
      SCOPED_TRACE(::testing::Message() << "offset " << page.offset << ", limit " << page.limit);
      SearchQuery q = Text(text);
      q.Offset = page.offset;
      q.Limit = page.limit;
      check(whole, shard.Search(q), page);
      check(wholeSplit, splitShard.Search(q), page);
      for (auto [index, all] : {std::pair{&sharded, &*wholeSharded}, std::pair{&splitSharded, &*wholeSplitSharded}}) {
        auto got = index->Search(q);
        ASSERT_TRUE(got);
        check(*all, *got, page);
      }
    }
  }
}

TEST(MemoryIndexSearch, KindsAndSuggestions) {
  MemoryIndex idx;
  for (const auto& d : {Doc("prod", "Deployment", "default", "web", "apps"), Doc("prod", "Deployment", "", "odd", "apps", "v2"),
                        Doc("dev", "Deployment", "default", "web", "apps"), Doc("prod", "Pod", "default", "deployer"),
                        KindDoc("prod", "Deployment", "apps")})
    ASSERT_TRUE(idx.Index(d));
  auto kinds = idx.FindKindsLike(" DEP ", {}, 0);
  ASSERT_EQ(kinds.size(), 3u);
  std::sort(kinds.begin(), kinds.end(), [](auto& a, auto& b) { return a.Cluster + a.Version < b.Cluster + b.Version; });
  EXPECT_EQ(kinds[0], (KindInfo{"dev", "Deployment", "apps", "v1", true}));
  EXPECT_EQ(kinds[1], (KindInfo{"prod", "Deployment", "apps", "v1", true}));
  EXPECT_EQ(kinds[2], (KindInfo{"prod", "Deployment", "apps", "v2", false}));
  EXPECT_EQ(idx.FindKindsLike("ment", {"prod"}, 0).size(), 2u);
  EXPECT_EQ(idx.FindKindsLike("ment", {"prod"}, 1).size(), 1u);
  EXPECT_TRUE(idx.FindKindsLike("kinddef", {}, 0).empty());
  EXPECT_TRUE(idx.FindKindsLike("  ", {}, 0).empty());
  EXPECT_EQ(idx.Suggestions("Dep", 0), (std::vector<std::string>{"deployer", "deployment"}));
  EXPECT_EQ(idx.Suggestions("dep", 1), (std::vector<std::string>{"deployer"}));
  EXPECT_EQ(idx.ListResourceIDsByType("prod", "apps", "v1", "deployment"),
            std::vector<std::string>{"prod/apps/v1/deployments/default/web"});
}

TEST(MemoryIndexCompaction, Thresholds) {
  // Removals since the last compaction: one document indexed and removed
  // again and again, so the term table stays small.
  for (auto [removals, compacts] : {std::pair{20000, false}, std::pair{20001, true}}) {
    SCOPED_TRACE(removals);
    MemoryIndex idx;
    auto doc = Doc("c", "X", "", "n");
    for (int i = 0; i < removals; ++i) {
      ASSERT_TRUE(idx.Index(doc));
      ASSERT_TRUE(idx.Remove(doc.ID));
    }
    EXPECT_EQ(idx.RemovedSinceRebuild(), static_cast<size_t>(removals));
    EXPECT_EQ(idx.needsCompaction(), compacts);
    EXPECT_EQ(idx.MaybeCompact(), compacts);
    EXPECT_FALSE(idx.needsCompaction());
  }

  // 1,000 documents: 14,001 terms compact, 14,000 do not.
  for (auto [terms, compacts] : {std::pair{14000, false}, std::pair{14001, true}}) {
    SCOPED_TRACE(terms);
    MemoryIndex idx;
    std::vector<SearchableResource> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(Doc("c", "", "", ""));
    for (int i = 0; i < 1000; ++i) batch[i].ID = "id" + std::to_string(i);
    // Each keyword "kNNNNN" is one term; the documents hold no other terms
    // but their keywords.
    int next = 0;
    for (int i = 0; i < 1000; ++i) {
      batch[i].Version = "";
      batch[i].Keywords = std::vector<std::string>{};
      int mine = terms / 1000 + (i < terms % 1000 ? 1 : 0);
      for (int k = 0; k < mine; ++k) batch[i].Keywords->push_back("k" + std::to_string(next++));
    }
    idx.BatchIndex(batch);
    idx.RLock();
    EXPECT_EQ(idx.DataLocked().invertedIdx.TermCount(), static_cast<size_t>(terms));
    idx.RUnlock();
    EXPECT_EQ(idx.needsCompaction(), compacts);
  }
}

TEST(MemoryIndexCompaction, RebuildsFromCompactFields) {
  MemoryIndex idx;
  auto api = Doc("prod", "Deployment", "shop", "api", "apps");
  api.Labels = std::map<std::string, std::string>{{"team", "payments"}};
  std::vector<SearchableResource> docs;
  for (int i = 0; i < 130; ++i) docs.push_back(Doc("prod", "Pod", "shop", "pod-" + std::to_string(i)));
  ASSERT_TRUE(idx.Index(docs[5]));  // oldest
  ASSERT_TRUE(idx.Index(api));
  for (int i = 0; i < 130; ++i)
    if (i != 5) {
      ASSERT_TRUE(idx.Index(docs[i]));
    }
  ASSERT_TRUE(idx.Index(docs[5]));  // now the newest
  ASSERT_TRUE(idx.Remove(docs[7].ID));
  EXPECT_EQ(idx.Search(Text("payments")).size(), 1u);
  idx.CompactNow();
  EXPECT_EQ(idx.DocumentCount(), 130);
  EXPECT_EQ(idx.RemovedSinceRebuild(), 0u);
  EXPECT_TRUE(idx.Search(Text("payments")).empty());
  auto got = idx.GetDocument(api.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "api");
  idx.RLock();
  const IndexData& d = idx.DataLocked();
  uint32_t n;
  ASSERT_TRUE(d.pools.IDs.LookupUnlocked(api.ID, n));
  EXPECT_EQ(d.accessTimes[n], 1);  // the least recently indexed comes first
  EXPECT_EQ(n, 1u);                // and gets the first number after ""
  uint32_t removed;
  EXPECT_FALSE(d.pools.Names.LookupUnlocked("pod-7", removed));
  ASSERT_TRUE(d.pools.IDs.LookupUnlocked(docs[5].ID, n));
  EXPECT_EQ(d.accessTimes[n], 130);
  idx.RUnlock();
  ASSERT_TRUE(idx.Index(api));
  EXPECT_EQ(idx.Search(Text("payments")).size(), 1u);

  MemoryIndex empty;
  empty.CompactNow();
  EXPECT_EQ(empty.DocumentCount(), 0);
}

TEST(MemoryIndexBulk, LoadThenSwap) {
  auto data = newIndexDataWithCapacity(0);
  std::vector<PreparedResource> prepared;
  for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo"})
    prepared.push_back(prepareResource(Doc("prod", "Pod", "default", name)));
  BatchIndexToDataFast(*data, prepared);
  FinalizeBulkLoad(*data);
  EXPECT_EQ(data->bktName.Root(), "charlie");
  EXPECT_EQ(data->accessGen, 5);
  MemoryIndex idx;
  idx.SwapData(data);
  EXPECT_EQ(idx.DocumentCount(), 5);
  EXPECT_EQ(idx.Stats().TotalDocuments, 5);
  EXPECT_EQ(idx.Stats().Clusters, std::vector<std::string>{"prod"});
  EXPECT_EQ(Names(idx.Search(Text("charlei"))), std::vector<std::string>{"charlie"});
  ASSERT_TRUE(idx.Clear());
  EXPECT_EQ(idx.DocumentCount(), 0);
  EXPECT_EQ(idx.Stats().TotalDocuments, 0);
}

}  // namespace
}  // namespace halcyra::search
