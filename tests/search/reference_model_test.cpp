// The index against a reference model written straight from the ranking
// rules: every document scanned, candidates by the rules with direct edit
// distances in place of BK trees, scores from the score tables. Random
// sequences of index, replace, remove, remove by coordinates, reconcile,
// remove cluster, compaction, bulk load and swap run over a few hundred
// documents in 1 and 8 shards, with random queries and filters; the answers
// must hold the same hits with the same scores in the same order, up to ties.
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "search/fixtures.h"
#include "search/storage/bk_tree.h"
#include "search/storage/sharded_index.h"
#include "search/storage/tokens.h"

namespace halcyra::search {
namespace {

struct ModelDoc {
  SearchableResource doc;  // what the terms come from
};

// The search document as a compact record keeps it.
SearchableResource Projection(const SearchableResource& r) {
  SearchableResource p;
  p.ID = r.ID;
  p.Cluster = r.Cluster;
  p.Kind = r.Kind;
  p.Namespace = r.Namespace;
  p.Name = r.Name;
  p.Group = r.Group;
  p.Version = r.Version;
  p.Category = std::string(String(CategoryFromName(r.Category)));
  p.UpdatedAt = Time::FromUnix(r.UpdatedAt.Unix());
  return p;
}

class Model {
 public:
  std::map<std::string, ModelDoc> docs;

  void Index(const SearchableResource& r) { docs[r.ID] = {r}; }
  bool Remove(const std::string& id) { return docs.erase(id) > 0; }
  int RemoveByCoordinates(const std::string& cluster, const std::string& ns, const std::string& name,
                          const std::string& kind) {
    if (name.empty()) return 0;
    return EraseIf([&](const SearchableResource& d) {
      return d.Cluster == cluster && d.Namespace == ns && UnicodeLower(d.Name) == UnicodeLower(name) &&
             d.Kind != "KindDefinition" && utils::PluralizeKind(d.Kind) == utils::PluralizeKind(kind);
    });
  }
  int Reconcile(const std::string& cluster, const std::string& group, const std::string& version,
                const std::string& kind, const std::unordered_set<std::string>& live) {
    return EraseIf([&](const SearchableResource& d) {
      std::string key = d.Namespace.empty() ? d.Name : d.Namespace + "/" + d.Name;
      return d.Cluster == cluster && d.Group == group && d.Version == version &&
             utils::PluralizeKind(d.Kind) == utils::PluralizeKind(kind) && !live.count(key);
    });
  }
  int RemoveCluster(const std::string& cluster) {
    return EraseIf([&](const SearchableResource& d) { return d.Cluster == cluster; });
  }
  // A rebuild from compact records: only the compact fields give terms.
  void Compact(const std::function<bool(const SearchableResource&)>& inShard) {
    for (auto& [id, m] : docs)
      if (inShard(m.doc)) m.doc = Projection(m.doc);
  }

  struct Hit {
    std::string id;
    double score;
  };
  // The whole ranked answer, kind definitions first (at most 5), unpaged.
  // `scores` receives the score of every hit, the kind definitions past the
  // first five included (ties at the cut may go either way).
  // Each shard gathers its own candidates (and scans all of its documents
  // when it found none); `shardOf` names a cluster's shard.
  std::vector<Hit> Search(const SearchQuery& q, int64_t now, std::map<std::string, double>& scores,
                          const std::function<size_t(const std::string&)>& shardOf) const {
    std::vector<Hit> out;
    if (q.Text.empty()) return out;  // the model covers text queries
    std::string text = UnicodeLower(q.Text);
    std::vector<std::string> terms{text};
    std::string plural = utils::PluralizeKind(text);
    if (plural != text) terms.push_back(plural);
    std::vector<std::string> lookup = terms;
    for (auto& t : tokenize(text))
      if (std::find(lookup.begin(), lookup.end(), t) == lookup.end()) lookup.push_back(t);
    struct Cand {
      const SearchableResource* doc;
      double posting;
    };
    std::vector<Cand> cands;
    std::set<size_t> shards;
    for (const auto& [id, m] : docs) shards.insert(shardOf(m.doc.Cluster));
    for (size_t shard : shards) {
      std::vector<Cand> found;
      for (const auto& [id, m] : docs) {
        const auto& d = m.doc;
        if (shardOf(d.Cluster) != shard || !Passes(d, q)) continue;
        auto tokens = buildTokens(d);
        std::optional<double> posting;
        for (const auto& t : lookup) {
          auto it = tokens->find(t);
          if (it != tokens->end()) {
            posting = it->second;
            break;
          }
        }
        putTokens(std::move(tokens));
        if (!posting && text.size() > 2) {
          int bound = text.size() <= 4 ? 1 : text.size() <= 8 ? 2 : 3;
          std::string name = UnicodeLower(d.Name), kind = UnicodeLower(d.Kind);
          if ((!name.empty() && levenshteinDistance(text, name) <= bound) ||
              (!kind.empty() && levenshteinDistance(text, kind) <= bound) ||
              (kind == "kinddefinition" && name.find(text) != std::string::npos))
            posting = 0;
        }
        if (posting) found.push_back({&d, *posting});
      }
      if (found.empty())
        for (const auto& [id, m] : docs)
          if (shardOf(m.doc.Cluster) == shard && Passes(m.doc, q)) found.push_back({&m.doc, 0});
      cands.insert(cands.end(), found.begin(), found.end());
    }
    std::vector<Hit> kindDefs, others;
    for (const auto& c : cands) {
      double raw = c.posting;
      for (const auto& t : terms) raw += FieldScores(*c.doc, t);
      if (raw <= 0) continue;
      Hit h{c.doc->ID, raw * Boost(*c.doc, now)};
      scores[h.id] = h.score;
      (c.doc->Kind == "KindDefinition" ? kindDefs : others).push_back(h);
    }
    auto byScore = [](const Hit& a, const Hit& b) { return a.score > b.score; };
    std::stable_sort(kindDefs.begin(), kindDefs.end(), byScore);
    std::stable_sort(others.begin(), others.end(), byScore);
    if (kindDefs.size() > 5) kindDefs.resize(5);
    out = kindDefs;
    out.insert(out.end(), others.begin(), others.end());
    return out;
  }

 private:
  template <class F>
  int EraseIf(F&& f) {
    int n = 0;
    for (auto it = docs.begin(); it != docs.end();) {
      if (f(it->second.doc)) {
        it = docs.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }
  static bool Passes(const SearchableResource& d, const SearchQuery& q) {
    if (!q.Cluster.empty() && d.Cluster != q.Cluster) return false;
    if (!q.Clusters.empty() && std::find(q.Clusters.begin(), q.Clusters.end(), d.Cluster) == q.Clusters.end())
      return false;
    if (!q.Namespaces.empty() && std::find(q.Namespaces.begin(), q.Namespaces.end(), d.Namespace) == q.Namespaces.end())
      return false;
    if (!q.Kinds.empty() && std::none_of(q.Kinds.begin(), q.Kinds.end(),
                                         [&](const std::string& k) { return UnicodeLower(k) == UnicodeLower(d.Kind); }))
      return false;
    return true;
  }
  static double FieldScores(const SearchableResource& d, const std::string& t) {
    struct F {
      std::string stored;
      double exact, prefix, substring, fuzzy;
      bool isNamespace;
    };
    const F fields[] = {{d.Name, 100, 70, 30, 20, false}, {d.Kind, 120, 80, 45, 30, false},
                        {d.Namespace, 60, 30, 20, 10, true}};
    double s = 0;
    for (const auto& f : fields) {
      std::string lower = UnicodeLower(f.stored);
      double ratio = f.stored.empty() ? 0 : static_cast<double>(t.size()) / static_cast<double>(f.stored.size());
      if (lower == t) s += f.exact;
      if (t.size() >= 2 && lower.starts_with(t)) s += f.prefix * ratio;
      if (t.size() >= 2 && lower.find(t) != std::string::npos) s += f.substring * ratio;
      if (t.size() >= 3 && !(f.isNamespace && f.stored.empty())) {
        size_t L = std::max(t.size(), lower.size());
        double sim = t == lower ? 1.0 : 1.0 - static_cast<double>(levenshteinDistance(t, lower)) / static_cast<double>(L);
        if (sim > 0.6) s += f.fuzzy * sim;
      }
    }
    return s;
  }
  static double Boost(const SearchableResource& d, int64_t now) {
    std::string k = UnicodeLower(d.Kind);
    double kind = (k == "pod" || k == "service" || k == "deployment")            ? 1.3
                  : (k == "secret" || k == "ingress" || k == "configmap")        ? 1.2
                  : (k == "job" || k == "cronjob" || k == "daemonset" || k == "statefulset") ? 1.1
                                                                                  : 1.0;
    int64_t age = now - d.UpdatedAt.Unix();
    return kind * (age < 86400 ? 1.1 : age < 604800 ? 1.05 : 1.0);
  }
};

class RandomWorld {
 public:
  explicit RandomWorld(uint32_t seed) : rng_(seed) {}

  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  SearchableResource Document() {
    static const std::vector<std::string> kinds = {"Pod", "Service", "Deployment", "ConfigMap", "Secret",
                                                   "ClusterRole", "Namespace", "Widget", "KindDefinition"};
    static const std::vector<std::string> names = {"web", "web-1", "payments-api-7f9c8d-x2x4z", "nginx", "redis",
                                                   "pod", "api", "checkout", "Checkout-Config", "kube-dns", "Deployment",
                                                   "ngnix", "podinfo", "cart"};
    static const std::vector<std::string> namespaces = {"", "default", "shop", "kube-system"};
    std::string kind = Pick(kinds);
    std::string name = Pick(names);
    if (Int(0, 2) == 0) name += "-" + std::to_string(Int(0, 9));
    SearchableResource r;
    if (kind == "KindDefinition") {
      r = testing::KindDoc(Pick(clusters), Pick(std::vector<std::string>{"Widget", "Gadget", "Pod", "Webhook"}),
                           Pick(std::vector<std::string>{"", "example.com"}));
    } else {
      std::string ns = (kind == "ClusterRole" || kind == "Namespace") ? "" : Pick(namespaces);
      r = testing::Doc(Pick(clusters), kind, ns, name, kind == "Deployment" ? "apps" : "",
                       Int(0, 4) == 0 ? "v2" : "v1");
    }
    if (Int(0, 1)) r.Labels = std::map<std::string, std::string>{{"team", Pick(names)}, {"app", Pick(names)}};
    if (Int(0, 3) == 0) r.Description = "serves " + Pick(names);
    r.Category = Pick(std::vector<std::string>{"Workloads", "workloads", "Networking", ""});
    static const int64_t ages[] = {3600, 3 * 86400, 30 * 86400};
    r.UpdatedAt = Time::FromUnix(now - ages[Int(0, 2)] + Int(-100, 100), Int(0, 1) * 500000000);
    return r;
  }

  std::string QueryText(const Model& m) {
    static const std::vector<std::string> words = {"web", "pod", "pods", "nginx", "redis", "api", "checkout",
                                                   "deploy", "widget", "gadget", "kube", "payments", "config",
                                                   "policy", "sho", "x2x4z", "7f9c8d", "ab", "a", "Deployment"};
    std::string t = Pick(words);
    if (!m.docs.empty() && Int(0, 2) == 0) {
      auto it = m.docs.begin();
      std::advance(it, Int(0, static_cast<int>(m.docs.size()) - 1));
      const std::string& name = it->second.doc.Name;
      size_t from = static_cast<size_t>(Int(0, static_cast<int>(name.size()) - 1));
      t = name.substr(from, static_cast<size_t>(Int(1, 12)));
    }
    int edits = Int(0, 2);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t at = static_cast<size_t>(Int(0, static_cast<int>(t.size()) - 1));
      switch (Int(0, 2)) {
        case 0: t[at] = static_cast<char>('a' + Int(0, 25)); break;
        case 1: t.erase(at, 1); break;
        default: t.insert(at, 1, static_cast<char>('a' + Int(0, 25)));
      }
    }
    if (t.empty()) t = "x";
    if (t.size() > 12) t.resize(12);
    if (Int(0, 4) == 0) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return t;
  }

  SearchQuery Query(const Model& m) {
    SearchQuery q;
    q.Text = QueryText(m);
    switch (Int(0, 5)) {
      case 0: q.Cluster = Pick(clusters); break;
      case 1: q.Clusters = {Pick(clusters), Pick(clusters)}; break;
      case 2: q.Namespaces = {Pick(std::vector<std::string>{"", "default", "shop"})}; break;
      case 3: q.Kinds = {Pick(std::vector<std::string>{"pod", "Service", "KINDDEFINITION", "widget"})}; break;
      default: break;
    }
    if (Int(0, 2) == 0) {
      q.Limit = Int(1, 20);
      q.Offset = Int(0, 3) == 0 ? Int(0, 10) : 0;
    }
    return q;
  }

  const std::vector<std::string> clusters = {"prod", "dev", "arn:aws:eks:us-east-1:123456789012:cluster/prod",
                                             "kind-kind", "vcluster:prod:team:one"};
  const int64_t now = Time::NowUTC().Unix();

 private:
  std::mt19937 rng_;
};

void ExpectSameAnswer(const Model& model, const ShardedIndex& index, const SearchQuery& q) {
  auto got = index.Search(q);
  ASSERT_TRUE(got);
  std::map<std::string, double> scoreOf;
  auto all = model.Search(q, Time::NowUTC().Unix(), scoreOf,
                          [&](const std::string& cluster) { return index.ShardFor(cluster); });
  // The model's page, by the same paging rules.
  std::vector<Model::Hit> page = all;
  ApplyPage(page, q.Offset, q.Limit);
  ASSERT_EQ(got->size(), page.size()) << "query \"" << q.Text << "\"";
  for (size_t i = 0; i < page.size(); ++i) {
    const auto& hit = (*got)[i];
    SCOPED_TRACE(hit.Resource.ID);
    EXPECT_NEAR(hit.Score, page[i].score, 1e-6 * std::max(1.0, page[i].score)) << "query \"" << q.Text << "\" #" << i;
    auto it = scoreOf.find(hit.Resource.ID);
    ASSERT_NE(it, scoreOf.end()) << "query \"" << q.Text << "\" found " << hit.Resource.ID << " (" << hit.Score
                                 << "), which the model does not; the model has " << all.size() << " hits";
    EXPECT_NEAR(hit.Score, it->second, 1e-6 * std::max(1.0, it->second));
  }
}

TEST(SearchReferenceModel, RandomSequences) {
  // Searches whole, and cut into parts of a few document numbers, where
  // each part also scans its numbers for the documents of near kinds.
  const std::pair<size_t, size_t> configs[] = {{MemoryIndex::kDefaultSearchPartSize, MemoryIndex::kDefaultScanKindFrom},
                                               {24, 1}};
  for (auto [partSize, scanKindFrom] : configs) {
    for (int shards : {1, 8}) {
      for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(::testing::Message() << shards << " shards, seed " << seed << ", search parts of " << partSize
                                   << ", near kinds scanned from " << scanKindFrom);
        RandomWorld w(seed * 7919 + static_cast<uint32_t>(shards));
        Model model;
        ShardedIndex index(shards);
        index.SetSearchPartSize(partSize);
        index.SetScanKindFrom(scanKindFrom);
        for (int i = 0; i < 250; ++i) {
          auto d = w.Document();
          model.Index(d);
          ASSERT_TRUE(index.Index(d));
        }
        for (int step = 0; step < 300; ++step) {
          int op = w.Int(0, 99);
          if (op < 30) {
            auto d = w.Document();
            model.Index(d);
            ASSERT_TRUE(index.Index(d));
          } else if (op < 40 && !model.docs.empty()) {
            auto it = model.docs.begin();
            std::advance(it, w.Int(0, static_cast<int>(model.docs.size()) - 1));
            auto d = it->second.doc;  // replaced with other labels and time
            d.Labels = std::map<std::string, std::string>{{"tier", w.Pick(std::vector<std::string>{"web", "cache"})}};
            d.UpdatedAt = Time::FromUnix(w.now - 60);
            model.Index(d);
            ASSERT_TRUE(index.Index(d));
          } else if (op < 50 && !model.docs.empty()) {
            auto it = model.docs.begin();
            std::advance(it, w.Int(0, static_cast<int>(model.docs.size()) - 1));
            std::string id = it->first;
            EXPECT_TRUE(index.Remove(id));
            model.Remove(id);
            EXPECT_FALSE(index.Remove(id));
          } else if (op < 56) {
            auto d = w.Document();
            EXPECT_EQ(index.RemoveByCoordinates(d.Cluster, d.Namespace, d.Name, d.Kind),
                      model.RemoveByCoordinates(d.Cluster, d.Namespace, d.Name, d.Kind));
          } else if (op < 60) {
            auto d = w.Document();
            std::unordered_set<std::string> live{"default/web", "web", "shop/api"};
            auto removed = index.ReconcileType(d.Cluster, d.Group, d.Version, d.Kind, live);
            EXPECT_EQ(static_cast<int>(removed.size()), model.Reconcile(d.Cluster, d.Group, d.Version, d.Kind, live));
          } else if (op < 61) {
            std::string c = w.Pick(w.clusters);
            EXPECT_EQ(index.RemoveCluster(c), model.RemoveCluster(c));
          } else if (op < 64) {
            size_t s = static_cast<size_t>(w.Int(0, shards - 1));
            index.Shard(s).CompactNow();
            model.Compact([&](const SearchableResource& d) { return index.ShardFor(d.Cluster) == s; });
          } else if (op < 66) {
            // Bulk load of the current documents, swapped in.
            auto data = newIndexDataWithCapacity(static_cast<int>(model.docs.size()));
            std::vector<PreparedResource> prepared;
            for (const auto& [id, m] : model.docs) prepared.push_back(prepareResource(m.doc));
            BatchIndexToDataFast(*data, prepared);
            FinalizeBulkLoad(*data);
            index.SwapData(data);
            if (shards > 1) model.Compact([](const SearchableResource&) { return true; });
          } else {
            ExpectSameAnswer(model, index, w.Query(model));
          }
          ASSERT_EQ(index.DocumentCount(), static_cast<int>(model.docs.size())) << "step " << step;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(SearchReferenceModel, PagesFilledByExactNames) {
  // A name held in every cluster fills a short page with exact hits, after
  // which names only within the fuzzy bound of the text cannot reach it.
  // The page must still hold what the rules give: names that start with
  // the text (near ones too, which no list may hold) or hold it past their
  // start, and the kind definitions (their own group) near it or fuzzy to
  // it.
  const std::vector<std::string> clusters = {"prod", "dev", "qa", "arn:aws:eks:us-east-1:123456789012:cluster/prod",
                                             "kind-kind", "perf", "edge-1", "edge-2"};
  const std::vector<std::string> names = {"checkout-config", "checkout-config",  "checkout-configs",
                                          "checkout-config-2", "old-checkout-config", "checkout-confg",
                                          "checkout-cfg",      "checkout-web",     "Checkout-Config"};
  const std::vector<std::string> kinds = {"Deployment", "ConfigMap", "Secret", "Pod", "Service"};
  for (size_t partSize : {MemoryIndex::kDefaultSearchPartSize, size_t{24}}) {
    for (int shards : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << shards << " shards, search parts of " << partSize);
      Model model;
      ShardedIndex index(shards);
      index.SetSearchPartSize(partSize);
      const int64_t now = Time::NowUTC().Unix();
      int n = 0;
      auto add = [&](const SearchableResource& d) {
        model.Index(d);
        ASSERT_TRUE(index.Index(d));
      };
      // Widgets updated long ago (no recency boost), each its own object.
      auto widgets = [&](const std::string& cluster, std::initializer_list<const char*> names) {
        for (const char* name : names) {
          auto d = testing::Doc(cluster, "Widget", "shop", name, "example.com");
          d.ID += "-" + std::to_string(n++);
          add(d);
        }
      };
      // A pod updated a minute ago.
      auto recentPod = [&](const std::string& cluster, const char* name) {
        auto d = testing::Doc(cluster, "Pod", "shop", name);
        d.UpdatedAt = Time::FromUnix(now - 60);
        add(d);
      };
      for (const auto& cluster : clusters) {
        for (const auto& name : names) {
          const std::string& kind = kinds[static_cast<size_t>(n++) % kinds.size()];
          auto d = testing::Doc(cluster, kind, n % 3 ? "shop" : "default", name);
          d.ID += "-" + std::to_string(n);
          d.UpdatedAt = Time::FromUnix(now - (n % 4) * 3 * 86400);
          if (n % 2) d.Labels = std::map<std::string, std::string>{{"app", "checkout"}};
          add(d);
        }
        // One token: old widgets of the text's name, and a recent pod whose
        // name extends the plural, in no list of the text's terms (a near
        // name), which outscores them.
        widgets(cluster, {"checkoutconfig", "checkoutconfig", "checkoutconfog"});
        if (cluster == "qa") recentPod(cluster, "checkoutconfigsx");
        // Old widgets of another name, and a recent pod that extends its
        // plural and is in the lists of its terms: the pod outscores them.
        widgets(cluster, {"orders-queue", "orders-queue"});
        if (cluster == "dev") recentPod(cluster, "orders-queues-x");
        // Old widgets whose long names start with a third text, held once
        // in the last cluster, where a recent pod's name holds it past its
        // start, too far from it for the fuzzy part: the pod outscores the
        // widgets, which fill the page without it.
        widgets(cluster, {"billing-report-archive-of-the-quarterly-ledger-exports-kept-for-audit-a",
                          "billing-report-archive-of-the-quarterly-ledger-exports-kept-for-audit-b"});
        if (cluster == clusters.back()) {
          widgets(cluster, {"billing-report"});
          recentPod(cluster, "abcdefghi-billing-report");
        }
        // A kind whose name holds that text past its start, far from it:
        // the kind definitions keep a group of their own, which the floor
        // of the others says nothing about.
        add(testing::KindDoc(cluster, "Archived-Billing-Report-Entries", "example.com"));
        for (const char* kind : {"CheckoutConfig", "CheckoutConfigs", "Checkout-Confix", "Widget"})
          add(testing::KindDoc(cluster, kind, "example.com"));
      }
      for (const char* text :
           {"checkout-config", "Checkout-Config", "checkout-confi", "checkoutconfig", "orders-queue", "billing-report"}) {
        for (int limit : {1, 2, 5, 8, 20}) {
          SearchQuery q;
          q.Text = text;
          q.Limit = limit;
          ExpectSameAnswer(model, index, q);
          q.Cluster = "prod";
          ExpectSameAnswer(model, index, q);
          q.Cluster.clear();
          q.Kinds = {"configmap", "KindDefinition"};
          ExpectSameAnswer(model, index, q);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace halcyra::search
