// bench_search_index: the sharded search index on a generated corpus of
// Kubernetes objects, beside SQLite FTS5 and Xapian holding the same
// documents and answering the same queries in the same run.
//
// Corpus: 20 clusters (half of them named like EKS ARNs), 30 namespaces each,
// applications with a deployment, two replica sets, three pods
// ("payments-api-7f9c8d5b6-x2x4z"), a service, a config map, a secret and now
// and then a certificate or a service monitor; nodes and kind definitions per
// cluster; labels app, team, tier and pod-template-hash. Eviction is off so
// that every engine holds every document.
//
// Printed per size: build time (live: Index one by one; bulk: prepare, load,
// publish), heap bytes per document (the index's own count and the malloc
// growth while building), compaction of the largest shard, and p50/p99 over
// the queries of each type (exact whole names; prefixes of 2 to 6 leading
// bytes of a name part; whole names and kinds with 1 or 2 edits), over all
// clusters and over one, limit 20. The anchors get the same lookup terms
// OR-ed and rank by their own scoring; ratios are anchor / ours.
//
// Usage: bench_search_index [sizes, default 100000,800000] [queries per type and scope, default 1000] [ours]
//        [exact|prefix|fuzzy: only that type, for profiles]
// PARTSIZE in the environment sets the index's search part size (numbers);
// SLOWEST=n prints the n slowest queries of each group.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sqlite3.h>
#ifdef HALCYRA_BENCH_XAPIAN
#include <xapian.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_set>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "search/storage/bk_tree.h"
#include "search/storage/memory_index.h"
#include "search/storage/sharded_index.h"
#include "search/storage/tokens.h"
#include "utils/pluralize.h"

namespace fs = std::filesystem;
using namespace halcyra;
using namespace halcyra::search;
using Steady = std::chrono::steady_clock;

namespace {

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Ends the process through std::exit, which does not unwind the stack: destructors of local
// objects are not run.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "search_index: {}\n", what);
  std::exit(1);
}

// glibc counts blocks obtained straight from mmap apart from the arenas, so both figures are
// added; otherwise the large arrays of an index would be missing from its growth.
size_t MallocInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// ---------------------------------------------------------------- corpus

const std::vector<std::string> kNamespaces = {
    "payments",   "checkout",  "orders",    "inventory", "shipping",  "billing",   "identity",   "search",
    "catalog",    "pricing",   "reviews",   "messaging", "analytics", "reporting", "platform",   "monitoring",
    "logging",    "ingress",   "cert-mgr",  "data",      "ml-serving", "batch",    "notifications", "gateway",
    "accounts",   "fraud",     "ledger",    "media",     "storage",   "tooling"};
// Words and roles combine to 40 x 12 = 480 application names per namespace before AddApp has to
// add a number.
const std::vector<std::string> kAppWords = {
    "payments", "checkout", "cart",     "orders",  "stock",    "ship",   "invoice", "auth",    "login",   "profile",
    "search",   "catalog",  "price",    "review",  "mail",     "events", "metrics", "report",  "config",  "proxy",
    "worker",   "cron",     "notifier", "gateway", "ledger",   "fraud",  "media",   "upload",  "thumbs",  "cache",
    "session",  "queue",    "stream",   "export",  "import",   "sync",   "audit",   "billing", "tax",     "quote"};
const std::vector<std::string> kAppRoles = {"api", "web", "worker", "db", "cache", "consumer", "scheduler",
                                            "frontend", "backend", "grpc", "admin", "sidecar"};
const std::vector<std::string> kTeams = {"core", "growth", "infra", "data", "sre", "commerce", "risk"};
const std::vector<std::string> kTiers = {"frontend", "backend", "cache", "database"};
// Holds 27 characters, the number Hash passes to Pick; change both together.
constexpr const char* kHashChars = "bcdfghjklmnpqrstvwxz2456789";

struct KindEntry {
  const char* kind;
  const char* group;
  const char* version;
};
// Each cluster gets a definition document for each of these 13 kinds. StatefulSet, Ingress and
// CronJob have no objects in the corpus, so they are found through their definitions only.
const std::vector<KindEntry> kKinds = {
    {"Pod", "", "v1"},           {"Service", "", "v1"},          {"ConfigMap", "", "v1"},
    {"Secret", "", "v1"},        {"Node", "", "v1"},             {"Namespace", "", "v1"},
    {"Deployment", "apps", "v1"}, {"ReplicaSet", "apps", "v1"},  {"StatefulSet", "apps", "v1"},
    {"Certificate", "cert-manager.io", "v1"}, {"ServiceMonitor", "monitoring.coreos.com", "v1"},
    {"Ingress", "networking.k8s.io", "v1"},   {"CronJob", "batch", "v1"}};

// The documents of one cluster lie next to each other, in the order of the clusters vector. The
// position of a name in that vector is the cluster number used by the queries and by the anchors'
// filter terms.
struct Corpus {
  std::vector<SearchableResource> docs;
  std::vector<std::string> clusters;
};

// The fixed seed makes the corpus depend on the size alone. All draws come from one generator in
// sequence, so an added or removed Pick changes every random value after it.
class Generator {
 public:
  explicit Generator(size_t n) : target_(n), rng_(20260101) {}

  // Fills cluster by cluster: kind definitions, namespaces and nodes first, then applications
  // until the share is used up.
  Corpus Make() {
    Corpus c;
    for (int i = 0; i < 20; ++i) {
      static const char* envs[] = {"prod", "staging", "dev", "qa", "perf"};
      // The index yields distinct names: 0 gives prod-us-east-1, 1 gives staging-eu-west-1 and 2
      // gives dev-us-east-2. Odd ones are then wrapped in an ARN.
      std::string base = fmt::format("{}-{}-{}", envs[i % 5], i % 2 ? "eu-west" : "us-east", i / 2 + 1);
      c.clusters.push_back(i % 2 ? fmt::format("arn:aws:eks:us-east-1:1234567890{:02}:cluster/{}", i, base) : base);
    }
    // For 100000 documents this is 5000 per cluster. The fixed part takes 13 + 30 + 20 = 63 of
    // them, so the corpus has exactly the requested size when that is a multiple of 20 and at
    // least 1260. Application 65 goes to namespace 65 % 30 = 5 (billing) as its number 65 / 30 =
    // 2, named cart-api.
    size_t perCluster = target_ / c.clusters.size();
    for (const auto& cluster : c.clusters) {
      size_t start = c.docs.size();
      for (const auto& k : kKinds) c.docs.push_back(KindDef(cluster, k));
      for (const auto& ns : kNamespaces) c.docs.push_back(Object(cluster, "Namespace", "", "v1", "", ns, {}));
      for (int i = 0; i < 20; ++i)
        c.docs.push_back(Object(cluster, "Node", "", "v1", "",
                                fmt::format("ip-10-{}-{}-{}.ec2.internal", i % 4, Pick(256), Pick(256)), {}));
      // Applications round-robin over the namespaces until the cluster's
      // share is reached.
      for (size_t app = 0; c.docs.size() - start < perCluster; ++app)
        AddApp(c.docs, cluster, kNamespaces[app % kNamespaces.size()], app / kNamespaces.size(),
               start + perCluster - c.docs.size());
    }
    return c;
  }

 private:
  // Uniform over 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size_t.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string Hash(int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += kHashChars[Pick(27)];
    return s;
  }

  // Fills in one object the way a cluster would report it. The update time is counted back from a
  // fixed Unix time instead of the clock, so it is the same in each run.
  SearchableResource Object(const std::string& cluster, const std::string& kind, const std::string& group,
                            const std::string& version, const std::string& ns, const std::string& name,
                            std::map<std::string, std::string> labels) {
    SearchableResource r;
    r.Cluster = cluster;
    r.Kind = kind;
    r.Group = group;
    r.Version = version;
    r.APIVersion = group.empty() ? version : group + "/" + version;
    r.Namespace = ns;
    r.Name = name;
    // Labels stay unset when there are none; the anchors' loaders test for that before they
    // iterate.
    if (!labels.empty()) r.Labels = std::move(labels);
    // The core group is empty and leaves two slashes in a row, as in prod-us-east-1//v1/, followed
    // by the plural, the namespace and the name. Objects without a namespace leave that segment
    // out.
    r.ID = cluster + "/" + group + "/" + version + "/" + utils::PluralizeKind(kind) + "/" + (ns.empty() ? "" : ns + "/") +
           name;
    // Changed within the last 60 days: some get the recency boost.
    r.UpdatedAt = Time::FromUnix(1765000000 - static_cast<int64_t>(Pick(60 * 86400)));
    r.CreatedAt = r.UpdatedAt;
    return r;
  }

  // Here the fields change roles: Kind holds the marker kKindDefinition and Name holds the kind
  // itself, such as Deployment. MakeQueries depends on this when it picks a kind as query text.
  SearchableResource KindDef(const std::string& cluster, const KindEntry& k) {
    SearchableResource r;
    r.Cluster = cluster;
    r.Kind = std::string(kKindDefinition);
    r.Name = k.kind;
    r.Group = k.group;
    r.Version = k.version;
    r.Category = "Kind";
    r.ID = fmt::format("kind:{}:{}:{}:{}", cluster, k.group, k.version, k.kind);
    r.UpdatedAt = Time::FromUnix(1700000000);
    return r;
  }

  // One application: about ten documents, at most `room`.
  void AddApp(std::vector<SearchableResource>& out, const std::string& cluster, const std::string& ns, size_t n,
              size_t room) {
    // The word changes fastest, then the role: n = 45 gives word 5 and role 1, ship-web. From n =
    // 480 on the pairs repeat and a number keeps the names apart, so 480 becomes payments-api-2.
    std::string app = kAppWords[n % kAppWords.size()] + "-" + kAppRoles[(n / kAppWords.size()) % kAppRoles.size()];
    if (size_t round = n / (kAppWords.size() * kAppRoles.size()); round > 0) app += fmt::format("-{}", round + 1);
    std::map<std::string, std::string> labels = {
        {"app", app}, {"team", kTeams[n % kTeams.size()]}, {"tier", kTiers[n % kTiers.size()]}};
    // Documents are gathered here first so that the cut to `room` can be made in one place at the
    // end.
    std::vector<SearchableResource> docs;
    docs.push_back(Object(cluster, "Deployment", "apps", "v1", ns, app, labels));
    std::string current;
    for (int rs = 0; rs < 2; ++rs) {
      std::string hash = Hash(rs ? 9 : 10);
      auto l = labels;
      l["pod-template-hash"] = hash;
      docs.push_back(Object(cluster, "ReplicaSet", "apps", "v1", ns, app + "-" + hash, l));
      // The second replica set is the current one. The pods below carry its hash in name and
      // label, while the first remains without pods, like one left over from an earlier rollout.
      if (rs == 1) current = hash;
    }
    for (int p = 0; p < 3; ++p) {
      auto l = labels;
      l["pod-template-hash"] = current;
      docs.push_back(Object(cluster, "Pod", "", "v1", ns, app + "-" + current + "-" + Hash(5), l));
    }
    docs.push_back(Object(cluster, "Service", "", "v1", ns, app, labels));
    docs.push_back(Object(cluster, "ConfigMap", "", "v1", ns, app + "-config", labels));
    docs.push_back(Object(cluster, "Secret", "", "v1", ns, app + "-tls", labels));
    if (n % 4 == 0) docs.push_back(Object(cluster, "Certificate", "cert-manager.io", "v1", ns, app + "-cert", labels));
    if (n % 5 == 0)
      docs.push_back(Object(cluster, "ServiceMonitor", "monitoring.coreos.com", "v1", ns, app + "-metrics", labels));
    // Only the last application of a cluster can be cut. The order above decides what goes: with
    // room for 4, the deployment, both replica sets and one pod remain.
    for (size_t i = 0; i < docs.size() && i < room; ++i) out.push_back(std::move(docs[i]));
  }

  size_t target_;
  std::mt19937_64 rng_;
};

// ---------------------------------------------------------------- queries

enum class QueryType { kExact, kPrefix, kFuzzy };
// These words are also what the fourth command-line argument is compared with, so renaming one
// changes the command line.
const char* TypeName(QueryType t) {
  return t == QueryType::kExact ? "exact" : t == QueryType::kPrefix ? "prefix" : "fuzzy";
}

// The cluster is an index into Corpus::clusters, which each engine turns into its own kind of
// filter.
struct Query {
  QueryType type;
  std::string text;     // as the user typed it
  int cluster = -1;     // -1: all clusters
};

// A query's group: its type, and 0 for all clusters or 1 for one.
std::pair<int, int> GroupKey(const Query& q) { return {static_cast<int>(q.type), q.cluster < 0 ? 0 : 1}; }

// Splits at every byte that is not an ASCII letter or digit, after lower-casing:
// payments-api-7f9c8d5b6-x2x4z gives four parts. Prefix queries and the Xapian terms both come
// from here, so a drawn prefix meets terms cut the same way.
std::vector<std::string> NameParts(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : name) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur += c;
    } else if (!cur.empty()) {
      parts.push_back(std::move(cur));
      // Brings the moved-from string back to a known empty state before the next part is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Applies random single-letter edits. The count is an upper bound on the distance, since a
// deletion may be skipped and a later edit may undo an earlier one. The text must not be empty, or
// pick would get 0.
std::string Edit(std::string s, int edits, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int e = 0; e < edits; ++e) {
    char letter = static_cast<char>('a' + pick(26));
    size_t at = pick(s.size());
    switch (pick(3)) {
      case 0:
        // A replacement has to change something: e over e becomes f, and z over z becomes a.
        if (s[at] == letter) letter = letter == 'z' ? 'a' : letter + 1;
        s[at] = letter;
        break;
      case 1:
        // Inserts before an existing byte, so the text never grows at its end.
        s.insert(s.begin() + static_cast<ptrdiff_t>(at), letter);
        break;
      default:
        // Texts of three bytes or fewer are not shortened, which keeps something to search for.
        if (s.size() > 3) s.erase(s.begin() + static_cast<ptrdiff_t>(at));
        break;
    }
  }
  return s;
}

// When set, only queries of this type are measured.
std::string g_onlyType;

// Draws the query texts from documents of the corpus with a seed of its own, so the same corpus
// and count give the same queries. There are 2 scopes x 3 types: 1000 per type and scope makes
// 6000.
std::vector<Query> MakeQueries(const Corpus& c, int perTypeAndScope) {
  std::mt19937_64 rng(7);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Finds the cluster's number by a linear search over the 20 names.
  auto clusterOf = [&](const SearchableResource& r) {
    return static_cast<int>(std::find(c.clusters.begin(), c.clusters.end(), r.Cluster) - c.clusters.begin());
  };
  std::vector<Query> out;
  // Scope 0 searches all clusters. Scope 1 takes the cluster of the document the text came from,
  // so that the filter leaves at least this document in reach.
  for (int scope = 0; scope < 2; ++scope) {
    for (int i = 0; i < perTypeAndScope; ++i) {
      const auto& r = c.docs[pick(c.docs.size())];
      out.push_back({QueryType::kExact, r.Name, scope ? clusterOf(r) : -1});
    }
    for (int i = 0; i < perTypeAndScope; ++i) {
      const auto& r = c.docs[pick(c.docs.size())];
      auto parts = NameParts(r.Name);
      std::string part = parts[pick(parts.size())];
      if (part.size() < 2) {
        // Parts of a single byte, such as the 1 of a cluster or node number, are too short for a
        // prefix; stepping back repeats the draw so that the requested count is still reached.
        --i;
        continue;
      }
      // For a part of 5 bytes, pick(4) gives 0 to 3 and so a length of 2 to 5. Longer parts stop
      // at 6, the longest prefix the anchors have indexed.
      size_t len = 2 + pick(std::min<size_t>(6, part.size()) - 1);
      out.push_back({QueryType::kPrefix, part.substr(0, len), scope ? clusterOf(r) : -1});
    }
    for (int i = 0; i < perTypeAndScope; ++i) {
      const auto& r = c.docs[pick(c.docs.size())];
      // Names mostly; one in five a kind.
      std::string text = pick(5) == 0 ? r.Kind : r.Name;
      // The marker is shared by all kind definitions and is not something a user would type, so
      // the name, which is the kind, is used instead.
      if (text == kKindDefinition) text = r.Name;
      out.push_back({QueryType::kFuzzy, Edit(text, 1 + static_cast<int>(pick(2)), rng), scope ? clusterOf(r) : -1});
    }
  }
  // Filters after all draws are made, so a run restricted to one type measures the same queries as
  // a full run does.
  if (!g_onlyType.empty())
    std::erase_if(out, [](const Query& q) { return g_onlyType != TypeName(q.type); });
  return out;
}

// The lookup terms of a query text as the index forms them: the query terms
// (the lower-cased text and its plural), then its tokens; repeats dropped.
struct Lookup {
  std::vector<std::string> whole, tokens;
};
// Gives every anchor the same terms. whole[0] is the lower-cased text itself; the anchors rely on
// that position when they turn the text into a prefix term. A token already present in whole is
// left out, so no term enters a query twice.
Lookup LookupTerms(std::string_view text) {
  Lookup l;
  std::string q = UnicodeLower(text);
  l.whole = {q};
  std::string p = utils::PluralizeKind(q);
  if (!p.empty() && p != q) l.whole.push_back(p);
  for (auto& t : tokenize(q))
    if (std::find(l.whole.begin(), l.whole.end(), t) == l.whole.end() &&
        std::find(l.tokens.begin(), l.tokens.end(), t) == l.tokens.end())
      l.tokens.push_back(std::move(t));
  return l;
}

// The edit distance allowed for a word of this many bytes: 1 up to 4, 2 for 5 to 8 and 3 above, so
// payments (8) may differ by 2. Both anchors use it for their fuzzy terms.
int Bound(size_t len) { return len <= 4 ? 1 : len <= 8 ? 2 : 3; }

// ---------------------------------------------------------------- timing

struct Latency {
  // Wall-clock milliseconds, whereas cpu adds up the threads and can exceed them for a query that
  // runs in parallel. hits is the mean per query, rounded down; count is the number of queries
  // really measured.
  double p50 = 0, p99 = 0;
  size_t hits = 0, count = 0;
  double cpu = 0;  // ms of the process's CPU time per query, every thread's
};

// Sums user and system time of the whole process, so work done on other threads during a query is
// included.
double CpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

using Runner = std::function<size_t(const Query&)>;  // returns the number of hits

// p50/p99 per (type, scope), in the order exact/prefix/fuzzy x all/one.
// A group stops once its queries took `budgetMs` (the slow anchors at the
// large size); the count measured is printed.
std::map<std::pair<int, int>, Latency> Measure(const std::vector<Query>& qs, const Runner& run,
                                               double budgetMs = 60000) {
  // Times are kept per group in the order of the queries; the listing of slow queries below
  // depends on that order.
  std::map<std::pair<int, int>, std::vector<double>> ms;
  std::map<std::pair<int, int>, size_t> hits;
  std::map<std::pair<int, int>, double> spent, cpu;
  // Runs up to 50 queries without recording them, so that the first measured ones do not carry the
  // cost of cold caches.
  for (size_t i = 0; i < std::min<size_t>(50, qs.size()); ++i) run(qs[i]);  // warm caches
  for (const auto& q : qs) {
    auto key = GroupKey(q);
    // The budget is checked before a query, so a group may exceed it by its last one. The loop
    // continues instead of stopping because the list may hold other groups that still have time
    // left.
    if (spent[key] > budgetMs) continue;
    // The CPU readings lie outside the wall-clock interval, so the cost of getrusage does not
    // enter the latency.
    const double cpuStart = CpuMs();
    auto start = Steady::now();
    hits[key] += run(q);
    ms[key].push_back(Ms(Steady::now() - start));
    cpu[key] += CpuMs() - cpuStart;
    spent[key] += ms[key].back();
  }
  // SLOWEST=n in the environment prints each group's n slowest queries.
  if (const char* slowest = getenv("SLOWEST")) {
    // Text that is no number gives 0, and nothing is listed.
    const size_t n = std::strtoul(slowest, nullptr, 10);
    std::map<std::pair<int, int>, std::vector<std::pair<double, const Query*>>> byGroup;
    std::map<std::pair<int, int>, size_t> seen;
    // Matches times to queries by position. This works because a group over its budget stays over
    // it: what is missing is the tail, and the i-th time belongs to the i-th query. It has to
    // happen before the times are sorted below.
    for (const auto& q : qs) {
      auto key = GroupKey(q);
      size_t i = seen[key]++;
      if (i < ms[key].size()) byGroup[key].emplace_back(ms[key][i], &q);
    }
    for (auto& [key, v] : byGroup) {
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < v.size() && i < n; ++i)
        fmt::print("  slow {} {} {:.3f} ms '{}'\n", TypeName(static_cast<QueryType>(key.first)), key.second ? "one" : "all",
                   v[i].first, v[i].second->text);
    }
  }
  std::map<std::pair<int, int>, Latency> out;
  for (auto& [key, v] : ms) {
    // After sorting, 1000 values give element 500 as p50 and element 990 as p99. With a single
    // value both are element 0. A group has an entry here only if at least one query ran, so the
    // divisions are by at least 1.
    std::sort(v.begin(), v.end());
    out[key] = {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], hits[key] / v.size(), v.size(),
                cpu[key] / static_cast<double>(v.size())};
  }
  return out;
}

// ---------------------------------------------------------------- SQLite FTS5

class Fts5 {
 public:
  // Starts from an empty file and creates the schema. The order matters: the vocabulary table
  // refers to docs, and the function within must be registered before Load prepares the statement
  // that calls it.
  Fts5(const std::string& path) : path_(path) {
    fs::remove(path);
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite open");
    // The file is thrown away afterwards, so neither rollback nor durability is paid for. A
    // negative cache size is in KiB: 1048576 KiB is 1 GiB.
    Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1048576; PRAGMA temp_store=MEMORY;");
    // The prefix lengths 2 to 6 are those MakeQueries draws, so a prefix query can use a prefix
    // index instead of a range scan over the terms.
    Exec("CREATE VIRTUAL TABLE docs USING fts5(name, namespace, kind, grp, version, labels, cl, "
         "tokenize='unicode61', prefix='2 3 4 5 6')");
    // The row variant of fts5vocab has one row per distinct term over all columns, which serves as
    // the word list for fuzzy queries.
    Exec("CREATE VIRTUAL TABLE vocab USING fts5vocab(docs, 'row')");
    sqlite3_create_function(db_, "within", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Within, nullptr, nullptr);
  }
  ~Fts5() {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has any. They are null when Load was never called.
    for (auto* s : {insert_, search_, vocab_})
      if (s) sqlite3_finalize(s);
    sqlite3_close(db_);
    fs::remove(path_);
  }

  // This text is printed with the results; keep it in step with the schema, Load and Search.
  static const char* Setup() {
    return "SQLite FTS5: one file, journal off, 1 GiB page cache, columns name, namespace, kind, group, version, "
           "labels and a cluster token, tokenize unicode61, prefix='2 3 4 5 6', optimized after the load; "
           "query: the lookup terms quoted and OR-ed (the text as a prefix query for prefixes; fuzzy: each token "
           "replaced by the fts5vocab terms within the index's distance bound), AND cl:<token> for one cluster, "
           "ORDER BY bm25 with the index's field weights, LIMIT 20, name/kind/namespace read back; "
           "no trigram table: every query is a whole name, a name part's prefix or whole terms, which "
           "unicode61 tokens already hold";
  }

  void Load(const Corpus& c) {
    // One transaction around the inserts avoids a commit for each document.
    Exec("BEGIN");
    Prepare(&insert_, "INSERT INTO docs(rowid, name, namespace, kind, grp, version, labels, cl) VALUES (?,?,?,?,?,?,?,?)");
    for (size_t i = 0; i < c.docs.size(); ++i) {
      const auto& r = c.docs[i];
      std::string labels;
      if (r.Labels)
        for (const auto& [k, v] : *r.Labels) labels += k + " " + v + " ";
      int cl = static_cast<int>(std::find(c.clusters.begin(), c.clusters.end(), r.Cluster) - c.clusters.begin());
      // A token such as c3 stands for the cluster, since the tokenizer would split an ARN into
      // several words. It is matched as a whole, so c1 does not find c10.
      std::string clt = fmt::format("c{}", cl);
      sqlite3_bind_int64(insert_, 1, static_cast<int64_t>(i) + 1);
      const std::string* cols[] = {&r.Name, &r.Namespace, &r.Kind, &r.Group, &r.Version, &labels, &clt};
      // SQLITE_STATIC means the bytes are not copied, so the strings must stay unchanged until the
      // step below has run. Columns start at parameter 2 because 1 is the row id.
      for (int k = 0; k < 7; ++k) sqlite3_bind_text(insert_, k + 2, cols[k]->data(), static_cast<int>(cols[k]->size()), SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
    }
    Exec("COMMIT");
    // Merges the index into a single segment, so that queries meet it in its fastest state.
    Exec("INSERT INTO docs(docs) VALUES('optimize')");
    // The weights follow the column order; the 0.0 at the end keeps the cluster token out of the
    // score. bm25 gives better matches smaller values, so ascending order puts the best first.
    Prepare(&search_,
            "SELECT name, kind, namespace FROM docs WHERE docs MATCH ? ORDER BY bm25(docs, 3.0, 2.0, 3.4, 0.8, 0.8, "
            "1.2, 0.0) LIMIT 20");
    // Calls within for each term of the vocabulary, so every token of a fuzzy query costs one full
    // scan of it.
    Prepare(&vocab_, "SELECT term FROM vocab WHERE within(term, ?1, ?2)");
  }

  size_t FileBytes() const { return fs::file_size(path_); }

  // Builds one match expression from the lookup terms and runs it; needs Load to have prepared the
  // statements. Whole terms go in as they are, while the tokens of a fuzzy query are widened
  // through the vocabulary.
  size_t Search(const Query& q) {
    std::string expr;
    // Quoting makes FTS5 take the term as text and not as query syntax, so a hyphen or dot does no
    // harm; a quote inside is doubled. The star after the closing quote asks for a prefix match,
    // as in "pay"*.
    auto add = [&](const std::string& t, bool prefix) {
      std::string quoted = "\"";
      for (char ch : t) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      quoted += prefix ? "\"*" : "\"";
      expr += expr.empty() ? quoted : " OR " + quoted;
    };
    auto terms = LookupTerms(q.text);
    for (size_t i = 0; i < terms.whole.size(); ++i) add(terms.whole[i], q.type == QueryType::kPrefix && i == 0);
    for (const auto& t : terms.tokens) {
      if (q.type != QueryType::kFuzzy) {
        add(t, false);
        continue;
      }
      // The token and the vocabulary's terms within the distance bound.
      sqlite3_bind_text(vocab_, 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
      sqlite3_bind_int(vocab_, 2, Bound(t.size()));
      while (sqlite3_step(vocab_) == SQLITE_ROW) add(reinterpret_cast<const char*>(sqlite3_column_text(vocab_, 0)), false);
      // Ends the scan so that the statement can be bound to the next token.
      sqlite3_reset(vocab_);
    }
    // AND binds tighter than OR in FTS5, so without the parentheses the cluster would restrict
    // only the first term.
    if (q.cluster >= 0) expr = fmt::format("cl:c{} AND ({})", q.cluster, expr);
    sqlite3_bind_text(search_, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    size_t hits = 0;
    std::string sink;
    while (sqlite3_step(search_) == SQLITE_ROW) {
      ++hits;
      sink = reinterpret_cast<const char*>(sqlite3_column_text(search_, 0));
    }
    sqlite3_reset(search_);
    return hits;
  }

 private:
  // The SQL function within(term, word, bound), called from the vocabulary scan.
  static void Within(sqlite3_context* ctx, int, sqlite3_value** v) {
    std::string_view term(reinterpret_cast<const char*>(sqlite3_value_text(v[0])), static_cast<size_t>(sqlite3_value_bytes(v[0])));
    std::string_view word(reinterpret_cast<const char*>(sqlite3_value_text(v[1])), static_cast<size_t>(sqlite3_value_bytes(v[1])));
    int bound = sqlite3_value_int(v[2]);
    // The distance is at least the difference in length, so this cheap test comes first: for a
    // word of 8 bytes with bound 2, terms outside 6 to 10 bytes are dropped before the costly
    // comparison.
    bool ok = term.size() + bound >= word.size() && word.size() + bound >= term.size() &&
              levenshteinBounded(term, word, bound) <= bound;
    sqlite3_result_int(ctx, ok);
  }
  // Runs one or more statements separated by semicolons and ends the program at the first failure.
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) Die(fmt::format("{}: {}", sql, err ? err : ""));
  }
  void Prepare(sqlite3_stmt** s, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *search_ = nullptr, *vocab_ = nullptr;
};

// ---------------------------------------------------------------- Xapian

#ifdef HALCYRA_BENCH_XAPIAN
class XapianIndex {
 public:
  // Only clears the path; the database is created by Load, which must run before DirBytes or
  // Search.
  explicit XapianIndex(const std::string& path) : path_(path) { fs::remove_all(path); }
  ~XapianIndex() { fs::remove_all(path_); }

  static const char* Setup() {
    return "Xapian 1.4 (glass, one commit after the load): terms of name, namespace, kind, group, version and "
           "labels with the index's weights as wdf, the whole lower-cased name as one term, the 2 to 6 leading "
           "bytes of each name and kind part as prefix terms, the cluster as a boolean filter term, spelling data "
           "of whole names, name parts and kinds; query: the lookup terms OR-ed (the prefix term for "
           "prefixes; fuzzy: get_spelling_suggestion of the whole text and of each token within the index's "
           "distance bound), BM25, top 20, document data read back";
  }

  void Load(const Corpus& c) {
    Xapian::WritableDatabase db(path_, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
    for (size_t i = 0; i < c.docs.size(); ++i) {
      const auto& r = c.docs[i];
      Xapian::Document doc;
      // Adding a word again raises its frequency in the document, so fields add up: for a
      // deployment search-api in the namespace search, the word search gets 3 + 2, and 1 more from
      // its app label.
      auto words = [&](const std::string& text, int wdf) {
        for (const auto& w : NameParts(text)) doc.add_term(w, wdf);
      };
      // The term api yields Pap and Papi. Words are lower-case, so the capital letters P, N and XC
      // keep these terms apart from them.
      auto prefixes = [&](const std::string& text) {
        for (const auto& w : NameParts(text))
          for (size_t n = 2; n <= std::min<size_t>(6, w.size()); ++n) doc.add_term("P" + w.substr(0, n));
      };
      std::string name = UnicodeLower(r.Name), kind = UnicodeLower(r.Kind);
      words(r.Name, 3);
      words(r.Namespace, 2);
      words(r.Kind, 3);
      words(r.Group, 1);
      words(r.Version, 1);
      if (r.Labels)
        for (const auto& [k, v] : *r.Labels) words(k + " " + v, 1);
      // Names and kinds share the prefix N, so one whole-text term in a query can match either.
      doc.add_term("N" + name, 3);
      doc.add_term("N" + kind, 3);
      prefixes(r.Name);
      prefixes(r.Kind);
      int cl = static_cast<int>(std::find(c.clusters.begin(), c.clusters.end(), r.Cluster) - c.clusters.begin());
      // A boolean term has no weight, so the cluster filters without changing the ranking.
      doc.add_boolean_term(fmt::format("XC{}", cl));
      doc.set_data(r.Name + "\t" + r.Kind + "\t" + r.Namespace);
      db.add_document(doc);
      // The set lets each distinct word into the spelling data once, so common words do not gain a
      // higher frequency there.
      if (spelled_.insert(name).second) db.add_spelling(name);
      if (spelled_.insert(kind).second) db.add_spelling(kind);
      for (const auto& w : NameParts(r.Name))
        if (spelled_.insert(w).second) db.add_spelling(w);
    }
    db.commit();
    // The writer is closed before the same path is opened for reading, so searches see the
    // committed state.
    db.close();
    spelled_.clear();
    db_ = Xapian::Database(path_);
  }

  size_t DirBytes() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(path_)) n += e.file_size();
    return n;
  }

  size_t Search(const Query& q) {
    auto terms = LookupTerms(q.text);
    std::vector<Xapian::Query> parts;
    // For fuzzy queries a term is replaced by the suggested spelling, and kept as it is when there
    // is no suggestion. Unlike the FTS5 side, this gives one candidate per term and not all within
    // the bound.
    auto spelled = [&](std::string t) {
      if (q.type == QueryType::kFuzzy) {
        std::string s = db_.get_spelling_suggestion(t, static_cast<unsigned>(Bound(t.size())));
        if (!s.empty()) t = std::move(s);
      }
      return t;
    };
    // The whole text and its plural as whole-name terms and as words.
    for (size_t i = 0; i < terms.whole.size(); ++i) {
      std::string t = spelled(terms.whole[i]);
      parts.emplace_back("N" + t);
      parts.emplace_back(t);
      // The prefix term is added for the typed text only, not for its plural: pay becomes Ppay,
      // which Load stored for each name or kind part beginning with it.
      if (q.type == QueryType::kPrefix && i == 0) parts.emplace_back("P" + t);
    }
    for (const auto& t : terms.tokens) parts.emplace_back(spelled(t));
    Xapian::Query query(Xapian::Query::OP_OR, parts.begin(), parts.end());
    // OP_FILTER limits the matches to the cluster and takes the score from the left side alone.
    if (q.cluster >= 0) query = Xapian::Query(Xapian::Query::OP_FILTER, query, Xapian::Query(fmt::format("XC{}", q.cluster)));
    Xapian::Enquire enquire(db_);
    enquire.set_query(query);
    Xapian::MSet m = enquire.get_mset(0, 20);
    size_t hits = 0;
    std::string sink;
    // Fetching the document data makes the cost of reading a hit part of the time.
    for (auto it = m.begin(); it != m.end(); ++it, ++hits) sink = it.get_document().get_data();
    return hits;
  }

 private:
  std::string path_;
  Xapian::Database db_;
  std::unordered_set<std::string> spelled_;
};
#endif

// ---------------------------------------------------------------- ours

size_t OurSearch(const ShardedIndex& idx, const Corpus& c, const Query& q) {
  SearchQuery sq;
  sq.Text = q.text;
  sq.Limit = 20;
  if (q.cluster >= 0) sq.Cluster = c.clusters[static_cast<size_t>(q.cluster)];
  auto r = idx.Search(sq);
  return r ? r->size() : 0;
}

void PrintLatencies(const std::string& engine, const std::map<std::pair<int, int>, Latency>& lat) {
  for (const auto& [key, l] : lat)
    fmt::print("  {:<7} {:<6} {:<3}  p50 {:8.3f} ms  p99 {:8.3f} ms  CPU {:7.3f} ms/query  ({} queries, {} hits each)\n",
               engine, TypeName(static_cast<QueryType>(key.first)), key.second ? "one" : "all", l.p50, l.p99, l.cpu,
               l.count, l.hits);
}

// Loads an anchor engine with the corpus; returns the time it took.
template <class Engine>
double TimedLoad(Engine& engine, const Corpus& c) {
  const auto start = Steady::now();
  engine.Load(c);
  return Ms(Steady::now() - start);
}

// The queries of one (type, scope) group.
std::vector<Query> GroupOf(const std::vector<Query>& qs, std::pair<int, int> key) {
  // Keeps the order of the queries, so a group is measured in the same sequence on each engine.
  std::vector<Query> out;
  for (const auto& q : qs)
    if (GroupKey(q) == key) out.push_back(q);
  return out;
}

// Runs one corpus size from start to end: live build, anchors, queries, compaction, bulk build,
// ratios. Corpus and queries are made first so that they are outside the heap figures.
void RunSize(size_t n, int perType, const fs::path& dir, bool anchors) {
  fmt::print("--- {} documents\n", n);
  Corpus c = Generator(n).Make();
  auto queries = MakeQueries(c, perType);
  fmt::print("corpus: {} documents in {} clusters; {} queries ({} per type and scope)\n", c.docs.size(),
             c.clusters.size(), queries.size(), perType);

  // Every engine is built first; then each group of queries is measured
  // on each engine in turn, so that an engine and its anchors meet the
  // same state of the machine, whose speed drifts over minutes.
  malloc_trim(0);
  // Taken when corpus and queries already exist, so the growth below is due to the index.
  size_t before = MallocInUse();
  auto idx = std::make_unique<ShardedIndex>(8);
  // Must come before the first Index call, so that no document is dropped while the index fills.
  idx->SetEvictionDisabled(true);
  if (const char* parts = getenv("PARTSIZE")) idx->SetSearchPartSize(std::stoul(parts));
  auto start = Steady::now();
  for (const auto& r : c.docs) idx->Index(r);
  double live = Ms(Steady::now() - start);
  size_t grown = MallocInUse() - before;
  size_t heap = idx->HeapBytes();
  fmt::print("ours: live build {:.0f} ms ({:.2f} us/doc); heap {:.0f} B/doc (the index's count), {:.0f} B/doc "
             "(malloc growth)\n",
             live, live * 1000 / static_cast<double>(n), static_cast<double>(heap) / static_cast<double>(n),
             static_cast<double>(grown) / static_cast<double>(n));
  // Takes the less favourable of the two counts for the comparison with the FTS5 file.
  const double heapPerDoc = static_cast<double>(std::max(heap, grown)) / static_cast<double>(n);

  // Stays null when the run is without anchors; the later uses test for it.
  std::unique_ptr<Fts5> f;
  if (anchors) {
    f = std::make_unique<Fts5>((dir / "fts5.db").string());
    const double build = TimedLoad(*f, c);
    double filePerDoc = static_cast<double>(f->FileBytes()) / static_cast<double>(n);
    fmt::print("fts5: build {:.0f} ms; file {:.0f} B/doc\n", build, filePerDoc);
    fmt::print("heap per document: ours {:.0f} B (the larger of the two counts), FTS5 file {:.0f} B; ratio {:.2f} "
               "(target below 1)\n",
               heapPerDoc, filePerDoc, heapPerDoc / filePerDoc);
  }
#ifdef HALCYRA_BENCH_XAPIAN
  std::unique_ptr<XapianIndex> x;
  if (anchors) {
    x = std::make_unique<XapianIndex>((dir / "xapian").string());
    const double build = TimedLoad(*x, c);
    fmt::print("xapian: build {:.0f} ms; files {:.0f} B/doc\n", build,
               static_cast<double>(x->DirBytes()) / static_cast<double>(n));
  }
#else
  fmt::print("xapian: not built (libxapian-dev missing; bench/search_index.sh installs it)\n");
#endif

  std::map<std::pair<int, int>, Latency> ours, fts, xap;
  std::set<std::pair<int, int>> keys;
  // The set is sorted by type and then scope, which gives the order of measurement: exact all,
  // exact one, prefix all and so on.
  for (const auto& q : queries) keys.insert(GroupKey(q));
  for (const auto& key : keys) {
    const std::vector<Query> group = GroupOf(queries, key);
    // The budget of 1e12 ms is in effect none, so our index answers the whole group, while the
    // anchors stop after the default 60 s. Keys differ between rounds, so merge drops nothing.
    ours.merge(Measure(group, [&](const Query& q) { return OurSearch(*idx, c, q); }, 1e12));
    if (f) fts.merge(Measure(group, [&](const Query& q) { return f->Search(q); }));
#ifdef HALCYRA_BENCH_XAPIAN
    if (x) xap.merge(Measure(group, [&](const Query& q) { return x->Search(q); }));
#endif
  }
  PrintLatencies("ours", ours);
  if (f) PrintLatencies("fts5", fts);
  if (anchors) PrintLatencies("xapian", xap);
  // Releases the anchors and deletes their files before the compaction and the bulk build are
  // timed.
  f.reset();
#ifdef HALCYRA_BENCH_XAPIAN
  x.reset();
#endif

  size_t largest = 0;
  for (size_t s = 0; s < idx->ShardCount(); ++s)
    if (idx->Shard(s).DocumentCount() > idx->Shard(largest).DocumentCount()) largest = s;
  // Read before the compaction, so the printed count is the one it started with.
  int docs = idx->Shard(largest).DocumentCount();
  start = Steady::now();
  idx->Shard(largest).CompactNow();
  fmt::print("ours: compaction of the largest shard ({} documents) {:.0f} ms\n", docs, Ms(Steady::now() - start));
  // The live index is freed, and the memory returned by the trim, before the bulk build begins, so
  // the two are never held at once.
  idx.reset();
  malloc_trim(0);
  {
    start = Steady::now();
    // The bulk path in its three stages, each timed alone: prepare the documents, load and
    // finalize one data set, then swap it into the shards.
    std::vector<PreparedResource> prepared;
    prepared.reserve(c.docs.size());
    for (const auto& r : c.docs) prepared.push_back(prepareResource(r));
    double prep = Ms(Steady::now() - start);
    start = Steady::now();
    auto data = newIndexDataWithCapacity(static_cast<int>(n));
    BatchIndexToDataFast(*data, prepared);
    FinalizeBulkLoad(*data);
    double load = Ms(Steady::now() - start);
    prepared.clear();
    // clear keeps the capacity; this asks for the buffer to be released as well, between two timed
    // stages so that it counts in neither.
    prepared.shrink_to_fit();
    ShardedIndex bulk(8);
    bulk.SetEvictionDisabled(true);
    start = Steady::now();
    bulk.SwapData(data);
    double swap = Ms(Steady::now() - start);
    fmt::print("ours: bulk build {:.0f} ms (prepare {:.0f}, load and finalize {:.0f}, swap into the shards {:.0f})\n",
               prep + load + swap, prep, load, swap);
  }

  fmt::print("ratios (anchor / ours; above 1 means ours is faster):\n");
  for (const auto& [key, o] : ours) {
    std::string line = fmt::format("  {:<6} {:<3}", TypeName(static_cast<QueryType>(key.first)), key.second ? "one" : "all");
    auto add = [&](const char* name, const std::map<std::pair<int, int>, Latency>& a) {
      auto it = a.find(key);
      // An anchor that did not run, or is not built in, has no entry and adds nothing to the line.
      // An anchor p50 of 3 ms against our 0.5 ms prints as 6.00x.
      if (it == a.end()) return;
      line += fmt::format("  {} p50 {:.2f}x p99 {:.2f}x", name, it->second.p50 / o.p50, it->second.p99 / o.p99);
    };
    add("fts5", fts);
    add("xapian", xap);
    fmt::print("{}{}\n", line, o.p99 < 5.0 ? "" : "  (p99 above 5 ms)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows progress at once even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> sizes = {100000, 800000};
  if (argc > 1) {
    sizes.clear();
    std::string s = argv[1];
    // Walks the comma-separated list: in "100000,800000" the comma is at 6, so the second number
    // starts at 7. The last item has no comma, and substr clips the oversized length to the end.
    // std::stoul throws on an item that is no number.
    for (size_t pos = 0; pos < s.size();) {
      size_t comma = s.find(',', pos);
      sizes.push_back(std::stoul(s.substr(pos, comma - pos)));
      pos = comma == std::string::npos ? s.size() : comma + 1;
    }
  }
  int perType = argc > 2 ? std::stoi(argv[2]) : 1000;
  // Any other word in this position keeps the anchors, which allows a type to be given as the
  // fourth argument of a full comparison.
  bool anchors = !(argc > 3 && std::string(argv[3]) == "ours");  // "ours": without the anchors, for profiles
  if (argc > 4) g_onlyType = argv[4];
  fmt::print("setup of the anchors:\n  {}\n", Fts5::Setup());
#ifdef HALCYRA_BENCH_XAPIAN
  fmt::print("  {}\n", XapianIndex::Setup());
#endif
  // The process id keeps runs that overlap in time from sharing files.
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-search-index-{}", getpid());
  fs::create_directories(dir);
  for (size_t n : sizes) RunSize(n, perType, dir, anchors);
  fs::remove_all(dir);
  return 0;
}
