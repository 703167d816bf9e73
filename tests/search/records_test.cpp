// The search index's records, string pools, terms and weights, posting lists
// and edit distances: each table holds the edge cases of one building block.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "search/fixtures.h"

#include "search/storage/bk_tree.h"
#include "search/storage/compact_types.h"
#include "search/storage/posting_list.h"
#include "search/storage/string_table.h"
#include "search/storage/tokens.h"

namespace halcyra::search {
namespace {

using Terms = std::vector<std::string>;

// Number 0 belongs to the empty string from the start, so a new pool has size 1 and the first new
// string gets 1. After "prod" and "Prod" the size is 3, however often either is interned again.
TEST(InternPool, NumbersAreDenseAndNeverReused) {
  StringInternPool pool;
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Intern(""), 0u);
  EXPECT_EQ(pool.Lookup(""), std::make_pair(0u, true));
  EXPECT_EQ(pool.Intern("prod"), 1u);
  EXPECT_EQ(pool.Intern("Prod"), 2u);  // no case change
  EXPECT_EQ(pool.Intern("prod"), 1u);
  // A miss also answers 0, the empty string's number, so only the flag tells the two apart.
  // Looking up must not add the string: the size is still 3 below.
  EXPECT_EQ(pool.Lookup("dev"), std::make_pair(0u, false));
  EXPECT_EQ(pool.Get(2), "Prod");
  EXPECT_EQ(pool.Get(99), "");
  EXPECT_EQ(pool.Size(), 3u);
}

// The views are taken while the table is still small and compared after the last string is in. A
// table that moved its bytes as it grew would leave the early ones dangling.
TEST(StringTable, ViewsStayValidAcrossChunks) {
  // Lengths around the arena's chunk sizes (256 bytes doubling to 64 KiB,
  // strings above 16 KiB in a chunk of their own), each interned among many
  // small strings so that chunks fill and new ones start.
  StringTable table;
  std::vector<std::string> kept;
  std::vector<std::string_view> views;
  uint32_t i = 0;
  for (size_t len : {0ul, 1ul, 255ul, 256ul, 257ul, 4096ul, 16384ul, 16385ul, 65534ul, 65535ul, 65536ul, 100000ul, 3ul}) {
    for (int k = 0; k < 300; ++k) {
      // The leading number differs for each string, so no small string repeats and the numbers
      // below stay dense.
      std::string s = std::to_string(i) + std::string(k % 40, 'x');
      // Unlike the pool, this table reserves nothing for the empty string: the first string gets
      // 0, and the empty one gets 300, after the first 300 small ones. Each length adds 301
      // strings, 3913 in all.
      ASSERT_EQ(table.Intern(s), kept.size());
      kept.push_back(s);
      views.push_back(table.View(i++));
    }
    std::string big(len, static_cast<char>('a' + len % 26));
    if (!big.empty()) big[0] = '#';  // unlike any small string
    SCOPED_TRACE(len);
    ASSERT_EQ(table.Intern(big), kept.size());
    kept.push_back(big);
    views.push_back(table.View(i++));
  }
  ASSERT_EQ(table.Size(), kept.size());
  for (uint32_t n = 0; n < kept.size(); ++n) {
    EXPECT_EQ(views[n], kept[n]) << n;  // the early views still show their bytes
    EXPECT_EQ(table.Length(n), kept[n].size());
    // This start value is above the 3913 numbers in use, so a Find that reports success without
    // setting the number is caught.
    uint32_t found = 99999;
    ASSERT_TRUE(table.Find(kept[n], found));
    EXPECT_EQ(found, n);
    EXPECT_EQ(table.Intern(kept[n]), n);
  }
  uint32_t none;
  EXPECT_FALSE(table.Find("#absent", none));
  EXPECT_EQ(table.View(static_cast<uint32_t>(kept.size())), "");

  // A second table viewing the first one's strings: shorter ones keep the
  // first table's bytes, the longest are copied; all read back the same.
  StringTable shared(4);
  // The second table may point into the first one's bytes, so the first has to outlive it. Here it
  // does, as locals are destroyed in reverse order.
  for (uint32_t n = 0; n < kept.size(); ++n) {
    uint32_t m = shared.InternShared(table.View(n));
    ASSERT_EQ(shared.View(m), kept[n]) << n;
    // Comparing the data pointers shows whether bytes were shared or copied. The limit lies
    // between two of the lengths above: 65534 bytes are shared, 65535 are copied.
    EXPECT_EQ(shared.View(m).data() == table.View(n).data(), kept[n].size() < 65535) << n;
    // The same text at another address must find the entry already there, since strings match by
    // content and not by pointer.
    ASSERT_EQ(shared.InternShared(kept[n]), m);
    ASSERT_EQ(shared.Intern(kept[n]), m);
  }
  EXPECT_EQ(shared.Size(), kept.size());
}

// Eight threads intern the same 2000 names at once. Each name must still get one number: 2000
// names, "shared" and the empty string make 2002.
TEST(InternPool, ConcurrentInternsAgree) {
  StringInternPool pool;
  // Each thread writes its own slot, and the slots are read after the joins, so the vector needs
  // no lock.
  std::vector<uint32_t> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) pool.Intern("name-" + std::to_string(i));
      seen[t] = pool.Intern("shared");
    });
  for (auto& th : threads) th.join();
  for (uint32_t n : seen) EXPECT_EQ(n, seen[0]);
  EXPECT_EQ(pool.Size(), 2002u);
}

TEST(CompactRecord, KeepsOnlyWhatTheShardNeeds) {
  InternPools pools;
  SearchableResource r;
  r.ID = "prod//v1/pods/default/web";
  r.Cluster = "prod";
  r.Kind = "Pod";
  r.Name = "web";
  r.Namespace = "default";
  r.Version = "v1";
  r.APIVersion = "v1";
  r.Description = "front end";
  r.Category = "Workloads";
  r.Labels = std::map<std::string, std::string>{{"app", "web"}};
  r.Annotations = std::map<std::string, std::string>{{"a", "b"}};
  r.Keywords = std::vector<std::string>{"k"};
  r.CreatedAt = Time::FromUnix(1700000000);
  // The fraction and the zone offset are set so that their loss shows. The record keeps whole
  // seconds, cut and not rounded: 1700000123 in spite of the .999.
  r.UpdatedAt = Time::FromUnix(1700000123, 999000000, 3600);
  // The record holds numbers in place of its strings, so it can only be read back through the same
  // pools.
  CompactResource c = CompactFromSearchable(pools, r);
  EXPECT_EQ(c.Group, 0u);  // empty group
  EXPECT_EQ(c.Category, CategoryType::Workloads);
  EXPECT_EQ(c.UpdatedAt, 1700000123);
  SearchableResource back = c.ToSearchable(pools);
  EXPECT_EQ(back.ID, r.ID);
  EXPECT_EQ(back.Cluster, "prod");
  EXPECT_EQ(back.Category, "Workloads");
  // The fields from here on were all filled in above; a record read back from the shard has them
  // empty.
  EXPECT_EQ(back.APIVersion, "");
  EXPECT_EQ(back.Description, "");
  EXPECT_FALSE(back.Labels || back.Annotations || back.Keywords);
  EXPECT_TRUE(back.CreatedAt.IsZero());
  EXPECT_EQ(back.UpdatedAt, Time::FromUnix(1700000123));
  // The offset that comes back is the local zone's for that moment, not the 3600 seconds given.
  EXPECT_EQ(back.UpdatedAt.OffsetSeconds(), Time::FromUnix(1700000123).Local().OffsetSeconds());

  SearchableResource empty;
  empty.Category = "workloads";  // case matters
  CompactResource e = CompactFromSearchable(pools, empty);
  EXPECT_EQ(e.ID, 0u);
  EXPECT_EQ(e.Category, CategoryType::Other);
  SearchableResource eb = e.ToSearchable(pools);
  EXPECT_EQ(eb.Category, "Other");
  // An unset time must come back unset, not as the first second of 1970.
  EXPECT_TRUE(eb.UpdatedAt.IsZero());
  EXPECT_EQ(String(static_cast<CategoryType>(12)), "Other");
  EXPECT_EQ(String(CategoryType::Kind), "Kind");
}

TEST(CompactRecord, IdentifiersOfEveryFormReadBackAndKeepTheirNumbers) {
  // Identifiers that spell their document's fields are kept as the fields'
  // numbers, every other one as its bytes; each reads back as given, is
  // found again, and keeps its number when re-indexed with other fields.
  struct Case {
    const char* name;
    SearchableResource doc;
    // True when the identifier adds nothing to ExplicitCount, because it can be rebuilt from the
    // numbers of its fields.
    bool asFields;
  };
  auto doc = [](std::string id, std::string cluster, std::string kind, std::string ns, std::string name,
                std::string group = "") {
    SearchableResource r = testing::Doc(std::move(cluster), std::move(kind), std::move(ns), std::move(name),
                                        std::move(group));
    r.ID = std::move(id);
    return r;
  };
  // The fields' form is cluster/group/version/plural/namespace/name. An empty group leaves two
  // slashes in a row, as in "prod//v1/pods/default/web", while an empty namespace is left out with
  // its slash. That is why "prod//v1/nodes/ip-10-0-0-1" fits the form and "prod//v1/nodes//n1" is
  // kept as bytes.
  const Case cases[] = {
      {"namespaced", doc("prod/apps/v1/deployments/default/web", "prod", "Deployment", "default", "web", "apps"), true},
      {"cluster-scoped", doc("prod//v1/nodes/ip-10-0-0-1", "prod", "Node", "", "ip-10-0-0-1"), true},
      {"ARN cluster", doc("arn:aws:eks:us-east-1:1:cluster/prod//v1/pods/default/api-1",
                          "arn:aws:eks:us-east-1:1:cluster/prod", "Pod", "default", "api-1"), true},
      {"irregular plural", doc("prod/networking.k8s.io/v1/ingresses/default/web", "prod", "Ingress", "default", "web",
                               "networking.k8s.io"), true},
      {"upper-case name", doc("prod//v1/configmaps/default/Web", "prod", "ConfigMap", "default", "Web"), true},
      {"kind definition", doc("kind:prod::v1:Pod", "prod", "KindDefinition", "", "Pod"), false},
      {"empty namespace segment", doc("prod//v1/nodes//n1", "prod", "Node", "", "n1"), false},
      {"resource name unlike the plural", doc("prod//v1/pod/default/web", "prod", "Pod", "default", "web"), false},
      {"another namespace", doc("prod//v1/pods/other/web", "prod", "Pod", "default", "web"), false},
      {"fields run into the next", doc("prod//v1/pods/default/web/x", "prod", "Pod", "default", "web"), false},
      {"shorter than its fields", doc("prod//v1/pods/default/we", "prod", "Pod", "default", "web"), false},
      {"no fields", doc("some-id", "", "", "", ""), false},
  };
  InternPools pools;
  std::vector<std::pair<std::string, uint32_t>> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each insert, as the empty string and earlier cases are already in
    // it; only the difference belongs to this case.
    size_t explicitBefore = pools.IDs.ExplicitCount();
    CompactResource r = CompactFromSearchable(pools, c.doc);
    EXPECT_EQ(pools.IDs.ExplicitCount() - explicitBefore, c.asFields ? 0u : 1u);
    EXPECT_EQ(r.ToSearchable(pools).ID, c.doc.ID);
    // The lookup is given the whole text, so an identifier kept as fields must compare equal to
    // its joined spelling.
    EXPECT_EQ(pools.IDs.Lookup(c.doc.ID), std::make_pair(r.ID, true));
    seen.emplace_back(c.doc.ID, r.ID);
  }
  // Twelve cases and the empty string make 13, so no two cases share a number.
  EXPECT_EQ(pools.IDs.Size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchableResource moved = c.doc;
    // These fields no longer spell the identifier. The number must still lead to the fields it was
    // first stored with, or the identifier would read back as a different one.
    moved.Namespace = "elsewhere";
    moved.Name = "renamed";
    moved.Cluster = "other";
    CompactResource r = CompactFromSearchable(pools, moved);
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == c.doc.ID; });
    EXPECT_EQ(r.ID, it->second);
    EXPECT_EQ(pools.IDs.Get(r.ID), c.doc.ID);
  }
  // Still 13: indexing known identifiers with changed fields added nothing.
  EXPECT_EQ(pools.IDs.Size(), std::size(cases) + 1);
  // One byte short of a stored identifier, then one slash too many. Matching piece by piece must
  // also check that both end together.
  EXPECT_EQ(pools.IDs.Lookup("prod/apps/v1/deployments/default/we"), std::make_pair(0u, false));
  EXPECT_EQ(pools.IDs.Lookup("prod/apps/v1/deployments/default/web/"), std::make_pair(0u, false));
  EXPECT_EQ(pools.IDs.Get(999), "");
}

TEST(CompactRecord, ManyIdentifiersSurviveTheirTablesGrowing) {
  // Enough identifiers of both forms that the lookup table rehashes them
  // several times (the fields' form hashed from its pieces).
  InternPools pools;
  std::vector<std::string> ids;
  // The number in each name makes each identifier new, so round i gets number i + 1, after the
  // empty string's 0.
  for (int i = 0; i < 5000; ++i) {
    SearchableResource r;
    r.Cluster = "c" + std::to_string(i % 7);
    r.Kind = i % 3 ? "Pod" : "Service";
    r.Version = "v1";
    r.Namespace = "ns" + std::to_string(i % 11);
    r.Name = "n" + std::to_string(i);
    r.ID = r.Cluster + "//v1/" + (i % 3 ? "pods/" : "services/") + r.Namespace + "/" + r.Name;
    if (i % 5 == 0) r.ID += "~";  // not the fields' form
    ASSERT_EQ(CompactFromSearchable(pools, r).ID, static_cast<uint32_t>(i + 1));
    ids.push_back(r.ID);
  }
  // Every fifth of the 5000 identifiers ends in "~" and is kept as bytes, which makes 1000; the
  // other one is the empty string.
  EXPECT_EQ(pools.IDs.ExplicitCount(), 1u + 1000u);
  // This second pass starts after the last growth, so an entry put in the wrong place by a rehash
  // shows up here.
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(pools.IDs.Lookup(ids[i]), std::make_pair(static_cast<uint32_t>(i + 1), true)) << ids[i];
    ASSERT_EQ(pools.IDs.Get(static_cast<uint32_t>(i + 1)), ids[i]);
  }
}

// Empty strings are written as "", unset collections as null and unset times as year 1. A reader
// of this JSON finds the same keys for each record.
TEST(CompactRecord, JsonWritesEveryKey) {
  SearchableResource r;
  r.ID = "x";
  JsonWriter w;
  WriteJson(w, r);
  EXPECT_EQ(w.str(),
            R"({"id":"x","cluster":"","kind":"","apiVersion":"","name":"","namespace":"","description":"",)"
            R"("category":"","group":"","version":"","labels":null,"annotations":null,"keywords":null,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(Tokens, Splitters) {
  struct Case {
    const char* text;
    // tokenize gives the lower-cased text first, then the parts at capitals, then the parts at
    // separators, without repeats. prefixTokens gives the first 2 to 6 bytes of each separated
    // part and doesn't split at capitals: "HTTPServer" yields "httpse". Parts of one byte give no
    // terms, so "a" has no prefixes.
    Terms tokenized, prefixes, camel;
  };
  std::string seventy(70, 'a');
  const Case cases[] = {
      {"nginx-deployment", {"nginx-deployment", "nginx", "deployment"},
       {"ng", "ngi", "ngin", "nginx", "de", "dep", "depl", "deplo", "deploy"}, {"nginx-deployment"}},
      {"MyApp", {"myapp", "my", "app"}, {"my", "mya", "myap", "myapp"}, {"my", "app"}},
      {"app.kubernetes.io/name", {"app.kubernetes.io/name", "app", "kubernetes", "io", "name"},
       {"ap", "app", "ku", "kub", "kube", "kuber", "kubern", "io", "na", "nam", "name"},
       {"app.kubernetes.io/name"}},
      {"a", {"a"}, {}, {"a"}},
      {"", {}, {}, {""}},
      {"--", {"--"}, {}, {"--"}},
      {"HTTPServer", {"httpserver", "http", "server"}, {"ht", "htt", "http", "https", "httpse"}, {"http", "server"}},
      {"getHTTPResponse2", {"gethttpresponse2", "get", "http", "response2"},
       {"ge", "get", "geth", "getht", "gethtt"}, {"get", "http", "response2"}},
      {"ConfigMap", {"configmap", "config", "map"}, {"co", "con", "conf", "confi", "config"}, {"config", "map"}},
      {"my-App", {"my-app", "my-", "app", "my"}, {"my", "ap", "app"}, {"my-", "app"}},
      {"nginx-web nginx", {"nginx-web nginx", "nginx", "web"}, {"ng", "ngi", "ngin", "nginx", "we", "web"},
       {"nginx-web nginx"}},
      // Non-ASCII letters are lower-cased in full, then separate parts.
      {"Ünïcode", {"ünïcode", "ün", "ïcode", "code"}, {"co", "cod", "code"}, {"ün", "ïcode"}},
      // UTF-8 lead bytes 0xC0-0xDE count as capitals, 0xD7 does not.
      {"getÉtat", {"getétat", "get", "état", "tat"}, {"ge", "get", "ta", "tat"}, {"get", "état"}},
      {"shalomשלום", {"shalomשלום", "shalom"}, {"sh", "sha", "shal", "shalo", "shalom"}, {"shalomשלום"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.tokenized);
    EXPECT_EQ(prefixTokens(c.text), c.prefixes);
    EXPECT_EQ(splitCamelCaseAdvanced(c.text), c.camel);
  }
  // A single word of 70 letters gives no term at all, not even a shortened one.
  EXPECT_EQ(tokenize(seventy), Terms{});
  // The last capital sigma becomes the ordinary small one, not the form used at the end of a word,
  // so a letter maps the same way wherever it stands.
  EXPECT_EQ(UnicodeLower("ÀÉÎ-ΣΑΣ"), "àéî-σασ");
  // An invalid byte becomes the three bytes of U+FFFD, so the lower-cased text can be longer than
  // its input.
  EXPECT_EQ(UnicodeLower("a\xff"), "a\xef\xbf\xbd");
}

// The text may start or stop inside a word of the name. Its first part is left out unless a
// separator stands before it, and its last part is cut to the 6 bytes that prefix terms reach:
// "payments-deployment" gives just "deploy". A part with separators on both sides is complete, so
// "7f9c8d5b6" stays whole.
TEST(Tokens, HeldPartTermsAreTermsOfEveryNameHoldingTheText) {
  struct Case {
    const char* text;
    std::vector<std::string_view> held;
  };
  const Case cases[] = {
      {"payments-api-7f9c8d5b6-x2x4z", {"api", "7f9c8d5b6", "x2x4z"}},
      {"payments-api", {"api"}},
      {"payments-deployment", {"deploy"}},
      {"nginx", {}},
      {"-abc-", {"abc"}},
      {"a-b-cd", {"cd"}},
      {"x.y", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(heldPartTerms(c.text), c.held) << c.text;

  // Any text a name holds past its first byte: each held term is one of the
  // name's own terms.
  std::mt19937 rng(9);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* kPieces[] = {"payments", "api", "7f9c8d5b6", "x", "ab", "é", "_", "-", ".", "/", "--"};
  const std::string longPart(70, 'q');
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    // Joins one to eight pieces; one draw in twelve is the 70-letter part, which is too long to be
    // a term.
    for (size_t k = 1 + pick(8); k > 0; --k) name += pick(12) == 11 ? longPart : std::string(kPieces[pick(11)]);
    const std::string lower = UnicodeLower(name);
    if (lower.size() < 2) continue;
    // The text starts at byte 1 or later, which needs a name of at least two bytes. The cut goes
    // by bytes and may split the two bytes of "é".
    const size_t at = 1 + pick(lower.size() - 1);
    const std::string text = lower.substr(at, 1 + pick(lower.size() - at));
    // A held term may come from either splitter: a whole part from tokenize, a shortened last part
    // from prefixTokens.
    std::set<std::string> terms;
    for (auto& t : tokenize(name)) terms.insert(t);
    for (auto& t : prefixTokens(name)) terms.insert(t);
    for (std::string_view t : heldPartTerms(text))
      EXPECT_TRUE(terms.count(std::string(t))) << "name '" << name << "' text '" << text << "' term '" << t << "'";
  }
}

TEST(Tokens, FieldWeights) {
  // The terms are copied into a map before putTokens takes the list back; after that move they
  // must not be read.
  auto weights = [](const SearchableResource& r) {
    auto t = buildTokens(r);
    std::map<std::string, float> out(t->begin(), t->end());
    putTokens(std::move(t));
    return out;
  };
  SearchableResource pod;
  pod.Name = "nginx-web";
  pod.Namespace = "default";
  pod.Kind = "Pod";
  pod.Version = "v1";
  // A term's weight is the sum over the ways it arises. "nginx" is a word of the name (3) and one
  // of its prefixes (3), so 6, while "ng" is only a prefix and "nginx-web" only the whole name.
  // "pod" gets 3.4 twice in the same way, and its plural 2.6.
  std::map<std::string, float> want{{"nginx", 6},  {"web", 6},  {"nginx-web", 3}, {"ng", 3},   {"ngi", 3},
                                    {"ngin", 3},   {"we", 3},   {"default", 2},   {"pod", 6.8f}, {"po", 3.4f},
                                    {"pods", 2.6f}, {"v1", 0.8f}};
  EXPECT_EQ(weights(pod), want);

  struct Case {
    const char* what;
    SearchableResource r;
    // Only these terms are checked; the record may produce others.
    std::map<std::string, float> some;  // terms and their weights
    Terms absent;
  };
  auto with = [](auto f) {
    SearchableResource r;
    f(r);
    return r;
  };
  const std::string longValue(257, 'x');
  const Case cases[] = {
      {"ingress kind", with([](auto& r) { r.Kind = "Ingress"; }),
       {{"ingress", 3.4f}, {"in", 3.4f}, {"ingres", 3.4f}, {"ingresses", 2.6f}}, {}},
      {"empty kind adds no plural", with([](auto& r) { r.Name = "x1"; }), {{"x1", 6}}, {"s"}},
      {"label adds to the name's weight",
       with([](auto& r) {
         r.Name = "nginx";
         // The label's value is the same word as the name, so its 1.2 goes on top of the name's 3
         // + 3 and makes 7.2.
         r.Labels = std::map<std::string, std::string>{{"app", "nginx"}};
       }),
       {{"app", 1.2f}, {"nginx", 3 + 3 + 1.2f}}, {}},
      {"excluded annotation keeps only its key",
       with([&](auto& r) {
         // Two ways to lose a value: the checksum key rules its value out, and the 257-letter
         // value of "note" is too long. Both keys stay searchable.
         r.Annotations = std::map<std::string, std::string>{{"checksum/config", "abcdef"}, {"note", longValue}};
       }),
       {{"checksum/config", 1}, {"checksum", 1}, {"config", 1}, {"note", 1}}, {"abcdef", longValue}},
      {"secret annotations give nothing",
       with([](auto& r) {
         r.Kind = "Secret";
         // Annotations of a core Secret give no terms, neither keys nor values. The next case sets
         // a group, and the same annotation counts again.
         r.Annotations = std::map<std::string, std::string>{{"owner", "alice"}};
       }),
       {{"secret", 6.8f}}, {"owner", "alice"}},
      {"a grouped Secret kind is not the core Secret",
       with([](auto& r) {
         r.Kind = "Secret";
         r.Group = "vault.io";
         r.Annotations = std::map<std::string, std::string>{{"owner", "alice"}};
       }),
       {{"owner", 1}, {"alice", 1}, {"vault", 0.8f}}, {}},
      {"repeated word counts once per splitter", with([](auto& r) { r.Description = "db db db"; }),
       {{"db", 1.2f}, {"db db db", 1.2f}}, {}},
      {"keywords", with([](auto& r) { r.Keywords = Terms{"payments"}; }), {{"payments", 1.5f}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = weights(c.r);
    for (const auto& [term, w] : c.some) {
      // The presence check has to come first, as reading got[term] would insert a missing term
      // with weight 0.
      ASSERT_TRUE(got.count(term)) << term;
      EXPECT_FLOAT_EQ(got[term], w) << term;
    }
    for (const auto& term : c.absent) EXPECT_FALSE(got.count(term)) << term;
  }
  EXPECT_TRUE(weights(SearchableResource{}).empty());

  PreparedResource p = prepareResource(pod);
  EXPECT_EQ(p.Tokens.size(), want.size());
  EXPECT_EQ(p.TermList.size(), want.size());
  // The weights are added up as floats and then widened, so the expected value is the double
  // nearest to 6.8f, not 6.8.
  EXPECT_DOUBLE_EQ(p.Tokens["pod"], static_cast<double>(6.8f));
}

TEST(PostingList, AddRemoveAndCompaction) {
  PostingList l;
  // Adding a document twice sums its weights: 3 + 2 gives 5. After a removal the old sum is gone,
  // so the later Add leaves 2, not 7.
  l.Add(5, 3);
  l.Add(5, 2);
  EXPECT_EQ(l.Get(5), std::make_pair(5.0f, true));
  EXPECT_TRUE(l.Remove(5));
  EXPECT_FALSE(l.Remove(5));  // every entry tombstoned: no search
  l.Add(5, 2);                 // revived with the new weight
  EXPECT_EQ(l.Get(5), std::make_pair(2.0f, true));
  EXPECT_EQ(l.Len(), 1u);
  l.Add(1, 1);
  l.Add(9, 1);
  EXPECT_EQ(l.DocIDs(), (std::vector<uint32_t>{1, 5, 9}));
  EXPECT_FALSE(l.Remove(4));

  // Remove compacts once at least 64 entries are tombstones and they make up a quarter of the
  // list. Of 300 entries that is the 75th removal; for 100 entries a quarter is only 25, so the
  // floor of 64 decides.
  struct Case {
    uint32_t size, compactsOn;
  };
  for (const Case c : {Case{300, 75}, Case{100, 64}, Case{64, 64}}) {
    SCOPED_TRACE(c.size);
    PostingList big;
    for (uint32_t d = 0; d < c.size; ++d) big.Add(d, 1);
    // Stops one removal short: for 300 entries, 74 tombstones are still stored. The next removal
    // drops all 75 and leaves 225.
    for (uint32_t d = 0; d + 1 < c.compactsOn; ++d) ASSERT_TRUE(big.Remove(d));
    EXPECT_EQ(big.StoredLen(), c.size);
    EXPECT_EQ(big.Tombstones(), c.compactsOn - 1);
    ASSERT_TRUE(big.Remove(c.compactsOn - 1));
    EXPECT_EQ(big.StoredLen(), c.size - c.compactsOn);
    EXPECT_EQ(big.Tombstones(), 0u);
    EXPECT_EQ(big.Len(), c.size - c.compactsOn);
  }
}

// A seeker answers as Get does for rising documents asked densely (most
// in a row of one block), sparsely (across skip slots) and past the end.
void ExpectSeekersAgree(const PostingList& l, uint32_t range, std::mt19937& rng) {
  // The last two strides grow with the range: for 5000 documents they are 6 and 1667.
  for (uint32_t stride : {1u, 3u, 97u, range / 1000 + 1, range / 3 + 1}) {
    PostingList::Seeker seeker(l);
    uint64_t doc = std::uniform_int_distribution<uint32_t>(0, stride)(rng);
    // Asking goes on to two past the range, where no document can be. The cap on questions keeps
    // small strides over a range of 2^30 from running on.
    for (int asked = 0; asked < 20000 && doc <= uint64_t{range} + 2; ++asked) {
      ASSERT_EQ(seeker.Get(static_cast<uint32_t>(doc)), l.Get(static_cast<uint32_t>(doc)))
          << "stride " << stride << " doc " << doc;
      // At least one is added, since a seeker only moves forward and must be asked for rising
      // documents.
      doc += 1 + std::uniform_int_distribution<uint32_t>(0, stride)(rng);
    }
  }
}

TEST(PostingList, AgreesWithASortedMapThroughEverySize) {
  // Random adds and removes on lists that pass through none, one (held
  // inline) and many entries (a block), with tombstones, compactions and
  // moves of the lists; each must hold exactly the live entries of its map.
  std::mt19937 rng(11);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  std::vector<PostingList> lists;
  std::vector<std::map<uint32_t, float>> maps;
  for (int round = 0; round < 20000; ++round) {
    if (lists.empty() || pick(50) == 0) {
      lists.emplace_back();  // grows the vector: the lists move
      maps.emplace_back();
    }
    size_t at = pick(static_cast<uint32_t>(lists.size()));
    // The reference is taken after the vector may have grown; taken earlier, it could point at a
    // list that has moved.
    PostingList& l = lists[at];
    auto& m = maps[at];
    // The list's position decides how many documents it can hold: 3, 40 or 400. The small ones
    // keep falling back to none or one entry, while the large ones fill a block.
    uint32_t range = at % 3 == 0 ? 3 : at % 3 == 1 ? 40 : 400;
    uint32_t doc = pick(range) * 7;
    if (pick(3) == 0) {
      ASSERT_EQ(l.Remove(doc), m.erase(doc) > 0);
    } else {
      // Small whole numbers add up exactly in a float, so the sums can be compared with ==.
      float w = static_cast<float>(1 + pick(4));
      l.Add(doc, w);
      m[doc] += w;  // a tombstoned entry was erased: revived with w alone
    }
    ASSERT_EQ(l.Len(), m.size());
    // Checked after each step and not just at the end, so that a failure points at the operation
    // that caused it.
    auto [weight, live] = l.Get(doc);
    ASSERT_EQ(live, m.count(doc) > 0);
    if (live) {
      ASSERT_EQ(weight, m[doc]);
    }
    if (pick(500) == 0) l.Finalize();
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    std::vector<std::pair<uint32_t, float>> got;
    lists[i].Iterate([&](uint32_t d, float w) { got.emplace_back(d, w); });
    // The map is in document order, so this checks the order of Iterate as well as its entries.
    ASSERT_EQ(got, (std::vector<std::pair<uint32_t, float>>(maps[i].begin(), maps[i].end()))) << i;
    ExpectSeekersAgree(lists[i], 400 * 7, rng);
    lists[i].Finalize();
    ASSERT_EQ(lists[i].StoredLen(), maps[i].size());
    for (size_t k = 0; k < lists[i].StoredLen(); ++k) ASSERT_FALSE(lists[i].DeletedAt(k));
  }
}

TEST(PostingList, WeightsOutsideTheCodeTableAndInsertsBetweenSkips) {
  // More distinct weights than the one-byte codes hold (the rest are stored
  // whole), entries inserted before earlier ones and revived, summed into or
  // replaced by weights of the other size, in lists long enough for skip
  // slots: every weight and document reads back exact.
  std::mt19937 rng(5);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  struct Case {
    const char* name;
    uint32_t docs;    // document numbers drawn below this
    uint32_t spread;  // distinct weights
  };
  for (const Case c : {Case{"short", 40, 3}, Case{"skips, few weights", 5000, 4},
                       Case{"skips, weights stored whole", 5000, 1000}, Case{"large gaps", 1u << 30, 1000}}) {
    SCOPED_TRACE(c.name);
    PostingList l;
    std::map<uint32_t, float> m;
    for (int round = 0; round < 6000; ++round) {
      uint32_t doc = pick(c.docs);
      if (pick(4) == 0 && !m.empty()) {
        // Takes the first live document at or after the drawn one, or the first of all when there
        // is none. Remove is thus always asked for a live entry and must return true.
        auto it = m.lower_bound(doc);
        if (it == m.end()) it = m.begin();
        ASSERT_TRUE(l.Remove(it->first));
        m.erase(it);
        continue;
      }
      // List and map add the same floats in the same order, so even these inexact sums must agree
      // to the last bit.
      float w = 0.25f + static_cast<float>(pick(c.spread)) * 0.37f;
      if (pick(3) == 0) {
        l.Set(doc, w);  // replaces a live weight, revives a tombstoned one
        m[doc] = w;
      } else {
        l.Add(doc, w);
        m[doc] += w;
      }
      auto [got, live] = l.Get(doc);
      ASSERT_TRUE(live);
      ASSERT_EQ(got, m[doc]);
    }
    std::vector<std::pair<uint32_t, float>> got;
    l.Iterate([&](uint32_t d, float w) { got.emplace_back(d, w); });
    ASSERT_EQ(got, (std::vector<std::pair<uint32_t, float>>(m.begin(), m.end())));
    for (const auto& [d, w] : m) ASSERT_EQ(l.Get(d), std::make_pair(w, true)) << d;
    // Documents are drawn below this number, so it is one past the highest possible and must be
    // absent.
    ASSERT_EQ(l.Get(c.docs), std::make_pair(0.0f, false));
    ExpectSeekersAgree(l, c.docs, rng);
    l.Finalize();
    ASSERT_EQ(l.StoredLen(), m.size());
    ASSERT_EQ(l.DocIDs().size(), m.size());
  }
}

// Entries added unsorted are put in order and merged by Finalize: 7, 3, 7 become two entries, and
// document 7 gets 1 + 4 = 5.
TEST(PostingList, UnsortedThenFinalize) {
  PostingList l;
  l.AddUnsorted(7, 1);
  l.AddUnsorted(3, 2);
  l.AddUnsorted(7, 4);
  l.Finalize();
  ASSERT_EQ(l.StoredLen(), 2u);
  EXPECT_EQ(l.EntryAt(0), (PostingEntry{3, 2}));
  EXPECT_EQ(l.EntryAt(1), (PostingEntry{7, 5}));

  PostingList t;
  t.Add(1, 1);
  t.Add(2, 1);
  // One tombstone is far below the 64 at which Remove compacts, so it is still stored when
  // Finalize runs.
  t.Remove(1);
  t.Finalize();  // tombstones dropped whatever their number
  EXPECT_EQ(t.StoredLen(), 1u);
  EXPECT_EQ(t.Len(), 1u);
}

TEST(InvertedIndex, TermsStayAndRemoveDoc) {
  CompactInvertedIndex idx(16);
  // Terms are numbered in the order they are first added: "web" is 0 and "pod" 1. Adding "pod" for
  // a second document makes no new term.
  uint32_t a = idx.AddAndGetIndex("web", 1, 3);
  uint32_t b = idx.AddAndGetIndex("pod", 1, 6.8f);
  idx.Add("pod", 2, 6.8f);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(idx.GetTerm(1), "pod");
  EXPECT_EQ(idx.GetTerm(7), "");
  // The number 0 is also that of "web", so the flag has to be checked before the number is used.
  EXPECT_EQ(idx.GetTermIndex("nope"), std::make_pair(0u, false));
  idx.Remove("nope", 1);  // unknown term: nothing
  std::vector<uint32_t> none;
  // With no terms given, the document is taken out of each list. With terms given, as further
  // down, only those lists are visited, and a number without a term is passed over.
  idx.RemoveDoc(1, none);  // every list
  // A term whose list has become empty keeps its place, so term numbers held elsewhere stay valid.
  EXPECT_EQ(idx.TermCount(), 2u);
  ASSERT_NE(idx.GetPostingList("web"), nullptr);
  EXPECT_TRUE(idx.GetPostingList("web")->IsEmpty());
  EXPECT_EQ(idx.GetPostingList("pod")->DocIDs(), std::vector<uint32_t>{2});
  std::vector<uint32_t> only{1, 99};
  idx.RemoveDoc(2, only);  // term 99 does not exist
  EXPECT_EQ(idx.GetPostingList("pod")->Len(), 0u);
  EXPECT_EQ(idx.GetPostingList("missing"), nullptr);
}

TEST(EditDistance, Table) {
  struct Case {
    const char* a;
    const char* b;
    int distance;
  };
  // Distances count bytes, not letters: "é" is two bytes, so reaching "e" takes one replacement
  // and one deletion.
  const Case cases[] = {{"", "abc", 3}, {"abc", "", 3}, {"flaw", "lawn", 2}, {"same", "same", 0},
                        {"kitten", "sitting", 3}, {"pod", "pods", 1}, {"é", "e", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + c.b);
    EXPECT_EQ(levenshteinDistance(c.a, c.b), c.distance);
    EXPECT_EQ(levenshteinBounded(c.a, c.b, 10), c.distance);
    // A bound equal to the distance still gives the exact value.
    EXPECT_EQ(levenshteinBounded(c.a, c.b, c.distance), c.distance);
    if (c.distance > 0) {
      // Past its bound the function answers bound + 1, whatever the real distance. With the bound
      // one too low, that happens to be the distance itself.
      EXPECT_EQ(levenshteinBounded(c.a, c.b, c.distance - 1), c.distance);
    }
  }
  // The real distance is 5, but the bound of 2 makes the answer 3.
  EXPECT_EQ(levenshteinBounded("a", "abcdef", 2), 3);
  EXPECT_EQ(levenshteinBounded("abcdef", "uvwxyz", 2), 3);

  struct Sim {
    const char* a;
    const char* b;
    double similarity;
  };
  // Similarity is 1 minus the distance over the longer length, and low values drop to 0.
  // "deploymnt" is one edit from a ten-letter word, so 0.9. "ngnix" is two edits in five, and its
  // 0.6 counts as 0, while two edits in seven, about 0.71, are kept.
  const Sim sims[] = {{"nginx", "ngnix", 0},         {"deploymnt", "deployment", 0.9}, {"pod", "pods", 0.75},
                      {"web", "web", 1},             {"", "", 1},                      {"ab", "ac", 0},
                      {"nginxes", "nginx", 1 - 2.0 / 7}};
  for (const auto& s : sims) {
    SCOPED_TRACE(std::string(s.a) + "|" + s.b);
    EXPECT_DOUBLE_EQ(fuzzySimilarity(s.a, s.b), s.similarity);
  }
  // Strings past the pooled row size still work and are not kept.
  std::string longA(2100, 'a'), longB(2100, 'a');
  longB[100] = 'b';
  EXPECT_EQ(levenshteinDistance(longA, longB), 1);
}

// The matcher of one text against many must give the programme's distance
// and similarity for every pair, and the distance of its leading parts:
// short and long texts (the 64-byte word boundary), empty ones, repeated
// letters and bytes above 0x7F.
TEST(EditDistance, MatcherAgreesWithTheProgramme) {
  std::mt19937 rng(11);
  // Bytes are drawn one at a time, so the two bytes of "é" also turn up apart. The doubled "a"
  // makes repeated letters more likely.
  const std::string alphabet = "aab-0\xc3\xa9z";
  auto random = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  const size_t lengths[] = {0, 1, 2, 3, 5, 9, 28, 63, 64, 65, 90};
  for (size_t la : lengths) {
    for (int round = 0; round < 40; ++round) {
      std::string a = random(la);
      // One matcher serves all eleven lengths of the other text, so anything left over from one
      // call would spoil the next.
      DistanceMatcher m(a);
      for (size_t lb : lengths) {
        // A near copy of `a` as often as an unrelated text.
        std::string b = round % 2 ? random(lb) : a.substr(0, std::min(la, lb)) + random(lb > la ? lb - la : 0);
        // The letter q is not in the alphabet, so this position can match nothing in the first
        // text.
        if (round % 4 == 0 && !b.empty()) b[rng() % b.size()] = 'q';
        SCOPED_TRACE(a + "|" + b);
        ASSERT_EQ(m.Distance(b), levenshteinDistance(a, b));
        ASSERT_EQ(m.Similarity(b), fuzzySimilarity(a, b));
        // The distance of a leading part of `a` read in the same pass.
        for (size_t row : {size_t{1}, la / 2, la - 1, la}) {
          // For an empty text, la - 1 wraps round to a huge number, which the second test skips.
          // Row 0 would be an empty leading part.
          if (row == 0 || row > la) continue;
          auto [part, whole] = m.DistancesThrough(b, row);
          ASSERT_EQ(part, levenshteinDistance(a.substr(0, row), b)) << "row " << row;
          ASSERT_EQ(whole, levenshteinDistance(a, b)) << "row " << row;
        }
      }
    }
  }
}

TEST(BkTree, NearbyAndBalancedBuild) {
  bkTree tree;
  EXPECT_TRUE(tree.Nearby("pod", 1).empty());
  // Inserting the empty string does nothing, so the tree stays empty and "pod" becomes its first
  // term.
  tree.Insert("");
  EXPECT_TRUE(tree.Empty());
  for (const char* t : {"pod", "pods", "node", "nodes"}) tree.Insert(t);
  auto near = tree.Nearby("pod", 1);
  // The matches are sorted because their order depends on the shape of the tree. "node" is two
  // edits from "pod" and stays out.
  std::sort(near.begin(), near.end());
  EXPECT_EQ(near, (std::vector<std::string_view>{"pod", "pods"}));
  // An empty query finds nothing, although "pod" is exactly three edits away from it.
  EXPECT_TRUE(tree.Nearby("", 3).empty());

  std::vector<std::string_view> names{"a", "b", "c", "d", "e"};
  bkTree balanced = buildBKTreeBalanced(names);
  // The middle one of the five names becomes the root, not the first one given.
  EXPECT_EQ(balanced.Root(), "c");
  EXPECT_EQ(balanced.Size(), 5u);
  EXPECT_TRUE(buildBKTreeBalanced({}).Empty());
}

}  // namespace
}  // namespace halcyra::search
