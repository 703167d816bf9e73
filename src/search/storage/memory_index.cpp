#include "search/storage/memory_index.h"

#include <algorithm>
#include <bit>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include "common/strings.h"
#include "search/storage/tokens.h"
#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

constexpr std::string_view kKindDefinitionKey = "kinddefinition";
constexpr size_t kMaxKindDefinitionHits = 5;
constexpr size_t kCompactionRemovals = 20000;
constexpr size_t kCompactionTermSlack = 10000;
constexpr size_t kParallelPrepareFrom = 128;
constexpr size_t kPrepareTasks = 4;
// The shortest text whose name candidates come from a walk of the sorted
// names (SortedNames).
constexpr size_t kWalkFrom = 7;
// A name walk's task reads the shared floor again every so many blocks.
constexpr size_t kWalkBlocks = 8;
// The states of a scanned near kind (MemoryIndex::SetScanKindFrom) in a
// search.
constexpr uint8_t kNearKindScores = 1, kNearKindNothing = 2;

int64_t NowUnix() { return Time::NowUTC().Unix(); }

double KindFactor(std::string_view kindLower) {
  if (kindLower == "pod" || kindLower == "service" || kindLower == "deployment") return 1.3;
  if (kindLower == "secret" || kindLower == "ingress" || kindLower == "configmap") return 1.2;
  if (kindLower == "job" || kindLower == "cronjob" || kindLower == "daemonset" || kindLower == "statefulset")
    return 1.1;
  return 1.0;
}

// Ages in seconds below which an update counts as recent.
constexpr int64_t kRecentDay = 86400, kRecentWeek = 604800;

double RecencyFactor(int64_t updatedAt, int64_t now) {
  int64_t age = now - updatedAt;
  return age < kRecentDay ? 1.1 : age < kRecentWeek ? 1.05 : 1.0;
}

// A document's kind factor and update time in 32 bits, from which its boost
// is bounded without its record: the factor's place in kKindFactors in the
// top 2 bits, and the update time in whole minutes, rounded up (clamped to
// 0 and to the 30 bits), so that it is never earlier than the update.
constexpr double kKindFactors[4] = {1.3, 1.2, 1.1, 1.0};
uint32_t BoostKey(double kindFactor, int64_t updatedAt) {
  uint32_t k = 3;
  while (k > 0 && kKindFactors[k] != kindFactor) --k;
  constexpr int64_t kMaxMinutes = (int64_t{1} << 30) - 1;
  const int64_t minutes = updatedAt <= 0 ? 0 : std::min(kMaxMinutes, (updatedAt + 59) / 60);
  return k << 30 | static_cast<uint32_t>(minutes);
}
// The update time a boost key holds, never earlier than the document's.
int64_t BoostKeyTime(uint32_t key) { return static_cast<int64_t>(key & 0x3FFFFFFFu) * 60; }

void EnsureDocSlot(IndexData& d, uint32_t n) {
  if (n >= d.accessTimes.size()) {
    d.accessTimes.grow(n + 1);
    d.compactDocs.grow(n + 1);
    d.docTerms.grow(n + 1);
    d.nameBriefs.grow(n + 1);
    d.nameLengths.grow(n + 1);
    d.boostKeys.grow(n + 1);
  }
}

template <class T>
void EnsureIndex(std::vector<T>& v, uint32_t n, T fill) {
  if (n >= v.size()) v.resize(std::max<size_t>(n + 1, v.size() + v.size() / 2), fill);
}

// The nameTerms / kindTerms number of the pool string's lower-cased form,
// interning it when new; `isNew` tells whether the term was first seen now.
uint32_t LowerTerm(std::vector<uint32_t>& map, StringTable& terms, std::vector<DocSet>& sets,
                   const StringInternPool& pool, uint32_t poolNumber, bool& isNew) {
  EnsureIndex(map, poolNumber, kNoEntry);
  isNew = false;
  if (map[poolNumber] != kNoEntry) return map[poolNumber];
  std::string_view stored = pool.GetUnlocked(poolNumber);
  std::string lower = UnicodeLower(stored);
  size_t before = terms.Size();
  // A string already in lower case (most object names) keeps the pool's
  // bytes: both tables belong to the same data.
  uint32_t t = lower == stored ? terms.InternShared(stored) : terms.Intern(lower);
  isNew = terms.Size() > before;
  if (t >= sets.size()) sets.resize(t + 1);
  map[poolNumber] = t;
  return t;
}

void PrepareLowerNamespace(IndexData& d, const CompactResource& c) {
  EnsureIndex(d.nsLower, c.Namespace, kNoEntry);
  if (d.nsLower[c.Namespace] == kNoEntry)
    d.nsLower[c.Namespace] = d.nsLowerTable.Intern(UnicodeLower(d.pools.Namespaces.GetUnlocked(c.Namespace)));
}

void addFieldMaps(IndexData& d, uint32_t n, const CompactResource& c, bool withTrees) {
  PrepareLowerNamespace(d, c);
  bool isNew;
  if (c.Name != 0) {
    uint32_t t = LowerTerm(d.nameLower, d.nameTerms, d.nameDocs, d.pools.Names, c.Name, isNew);
    d.nameDocs[t].Insert(n);
    if (isNew && withTrees) d.bktName.Insert(d.nameTerms.View(t));
  }
  if (c.Kind != 0) {
    uint32_t t = LowerTerm(d.kindLower, d.kindTerms, d.kindDocs, d.pools.Kinds, c.Kind, isNew);
    d.kindDocs[t].Insert(n);
    if (isNew && withTrees) d.bktKind.Insert(d.kindTerms.View(t));
  }
}

void removeFieldMaps(IndexData& d, uint32_t n, const CompactResource& c) {
  if (c.Name != 0 && c.Name < d.nameLower.size() && d.nameLower[c.Name] != kNoEntry)
    d.nameDocs[d.nameLower[c.Name]].Erase(n);
  if (c.Kind != 0 && c.Kind < d.kindLower.size() && d.kindLower[c.Kind] != kNoEntry)
    d.kindDocs[d.kindLower[c.Kind]].Erase(n);
}

const std::string& KindPlural(IndexData& d, uint32_t kind) {
  if (kind >= d.kindPlural.size()) d.kindPlural.resize(kind + 1);
  std::string& p = d.kindPlural[kind];
  if (p.empty()) p = utils::PluralizeKind(d.pools.Kinds.GetUnlocked(kind));
  return p;
}

typeKey typeKeyFor(IndexData& d, const CompactResource& c) {
  return typeKey{c.Cluster, c.Group, c.Version, KindPlural(d, c.Kind)};
}

void addTypeDoc(IndexData& d, uint32_t n, const CompactResource& c) { d.typeDocs[typeKeyFor(d, c)].Insert(n); }

void removeTypeDoc(IndexData& d, uint32_t n, const CompactResource& c) {
  auto it = d.typeDocs.find(typeKeyFor(d, c));
  if (it == d.typeDocs.end()) return;
  it->second.Erase(n);
  if (it->second.Empty()) d.typeDocs.erase(it);
}

void DecreaseCluster(IndexData& d, uint32_t cluster) {
  auto it = d.clusterDocs.find(cluster);
  if (it == d.clusterDocs.end()) return;
  if (--it->second <= 0) d.clusterDocs.erase(it);
}

// Steps shared by live and bulk indexing: the compact record, the replaced
// document's withdrawal, postings, name/kind/type entries and generation.
template <class ForEachTerm>
void IndexOne(IndexData& d, const SearchableResource& r, ForEachTerm&& forEachTerm, bool bulk) {
  CompactResource c = CompactFromSearchable(d.pools, r);
  uint32_t n = c.ID;
  EnsureDocSlot(d, n);
  // A replacement sets the weights of the terms both versions hold in
  // place (one lookup each) and withdraws the old version's other terms
  // afterwards: the lists end as after a removal and a fresh insert.
  const bool replacing = d.Holds(n);
  thread_local std::vector<uint32_t> oldTerms;
  oldTerms.clear();
  if (replacing) {
    const CompactResource old = d.compactDocs[n];
    d.docTerms[n].ForEach([&](uint32_t t) { oldTerms.push_back(t); });
    d.docTerms[n].Clear();
    removeFieldMaps(d, n, old);
    DecreaseCluster(d, old.Cluster);
  } else {
    ++d.docCount;
  }
  d.compactDocs[n] = c;
  EnsureIndex(d.clusterSpan, c.Cluster, std::pair<uint32_t, uint32_t>(kNoEntry, 0));
  auto& span = d.clusterSpan[c.Cluster];
  span = {std::min(span.first, n), std::max(span.second, n)};
  addTypeDoc(d, n, c);
  ++d.clusterDocs[c.Cluster];
  addFieldMaps(d, n, c, !bulk);
  // The identifier holds the cluster and the name, so a replacement keeps
  // both: only a new document can bring a name to its cluster's list.
  if (!replacing && c.Name != 0) {
    if (c.Cluster >= d.clusterNames.size()) d.clusterNames.resize(c.Cluster + 1);
    SortedNames& names = d.clusterNames[c.Cluster];
    names.Add(d.nameLower[c.Name]);
    if (!bulk) names.MaybeSort(d.nameTerms);
  }
  // The whole lower-cased name is a term as well: it keeps the bytes of the
  // name table.
  const std::string_view nameL = c.Name != 0 ? d.NameLower(c) : std::string_view();
  thread_local std::vector<uint32_t> terms;
  terms.clear();
  forEachTerm([&](std::string_view term, float w) {
    const bool shared = !nameL.empty() && term == nameL;
    if (shared) term = nameL;
    terms.push_back(replacing ? d.invertedIdx.SetAndGetIndex(term, n, w, shared)
                    : bulk    ? d.invertedIdx.AddUnsorted(term, n, w, shared)
                              : d.invertedIdx.AddAndGetIndex(term, n, w, shared));
  });
  d.docTerms[n].Assign(terms);
  if (replacing) {
    // Both lists are ascending (Assign sorted the new one).
    thread_local std::vector<uint32_t> gone;
    gone.clear();
    std::set_difference(oldTerms.begin(), oldTerms.end(), terms.begin(), terms.end(), std::back_inserter(gone));
    if (!gone.empty()) d.invertedIdx.RemoveDoc(n, gone);
  }
  auto clamp = [](size_t len) { return static_cast<uint16_t>(std::min<size_t>(len, 0xFFFF)); };
  std::string_view lower = c.Name < d.nameLower.size() ? d.nameTerms.View(d.nameLower[c.Name]) : std::string_view();
  IndexData::NameBrief& brief = d.nameBriefs[n];
  brief = {clamp(d.pools.Names.GetUnlocked(c.Name).size()), clamp(lower.size())};
  if (!lower.empty()) std::memcpy(brief.head, lower.data(), std::min(lower.size(), sizeof(brief.head)));
  brief.pairs = IndexData::NameBrief::Pairs(lower);
  std::tie(brief.chars, brief.chars2) = IndexData::NameBrief::Chars(lower);
  d.nameLengths[n] = static_cast<uint8_t>(c.Name == 0 ? 0 : std::min<size_t>(lower.size(), 255));
  d.boostKeys[n] = BoostKey(KindFactor(c.Kind != 0 ? d.KindLower(c) : std::string_view()), c.UpdatedAt);
  d.accessTimes[n] = ++d.accessGen;
}

// A candidate of a search: its record, the weight of the posting that found
// it and its name; kind and namespace strings come from the search's tables
// of the pools (few distinct values, scored once each).
struct Candidate {
  CompactResource c;
  float posting = 0;
  std::string_view name, nameL;
};

// A pool string as stored and lower-cased.
struct PoolText {
  std::string_view stored, lower;
};

// The three scored fields of one candidate.
struct Fields {
  std::string_view name, nameL, kind, kindL, ns, nsL;
};

constexpr double kNameWeights[4] = {100, 70, 30, 20};
constexpr double kKindWeights[4] = {120, 80, 45, 30};
constexpr double kNamespaceWeights[4] = {60, 30, 20, 10};

// One field's exact, prefix, substring and fuzzy scores for one term, each
// as the score adds it (0 when it does not match).
struct FieldParts {
  double part[4] = {0, 0, 0, 0};
};

// `similarity`, when given, is fuzzySimilarity(term, lower) worked out by
// the caller; `mayHold` false: the caller knows that `lower` does not
// contain the term.
FieldParts PartsOf(const DistanceMatcher& term, std::string_view stored, std::string_view lower, const double (&w)[4],
                   bool skipEmptyFuzzy, const double* similarity = nullptr, bool mayHold = true) {
  FieldParts p;
  std::string_view t = term.Text();
  auto ratio = [&] { return static_cast<double>(t.size()) / static_cast<double>(stored.size()); };
  if (mayHold && lower == t) p.part[0] = w[0];
  if (mayHold && t.size() >= 2) {
    if (lower.starts_with(t)) p.part[1] = w[1] * ratio();
    if (lower.find(t) != std::string_view::npos) p.part[2] = w[2] * ratio();
  }
  if (t.size() > 2 && !(skipEmptyFuzzy && stored.empty())) {
    double s = similarity ? *similarity : term.Similarity(lower);
    if (s > 0.6) p.part[3] = w[3] * s;
  }
  return p;
}

// The matches of a hit: for each term, the exact, prefix, substring and
// fuzzy matches, each over name, kind and namespace (a part scores above 0
// exactly when it matches).
void CollectMatches(const Fields& f, const std::vector<DistanceMatcher>& terms, std::vector<SearchMatch>& matches) {
  for (const auto& term : terms) {
    const FieldParts parts[3] = {PartsOf(term, f.name, f.nameL, kNameWeights, false),
                                 PartsOf(term, f.kind, f.kindL, kKindWeights, false),
                                 PartsOf(term, f.ns, f.nsL, kNamespaceWeights, true)};
    const std::pair<const char*, std::string_view> fields[3] = {{"name", f.name}, {"kind", f.kind}, {"namespace", f.ns}};
    for (int part = 0; part < 4; ++part)
      for (int i = 0; i < 3; ++i)
        if (parts[i].part[part] != 0) matches.push_back(SearchMatch{fields[i].first, std::string(fields[i].second)});
  }
}

// fuzzySimilarity's bound on the distance for texts of these lengths.
int64_t SimilarityBound(size_t a, size_t b) { return static_cast<int64_t>((2 * std::max(a, b) - 1) / 5); }

// What a query term's lower bounds of edit distances need: its byte pairs as
// a name brief holds them, and the classes of its bytes that it holds at
// least 1, 2, 3 and 4 times.
struct TermShape {
  explicit TermShape(std::string_view t)
      : size(static_cast<int64_t>(t.size())), pairs(IndexData::NameBrief::Pairs(t)) {
    // The term's first bytes (up to 4) as a name brief's head holds them.
    const size_t n = std::min<size_t>(t.size(), 4);
    char head[4] = {};
    std::memcpy(head, t.data(), n);
    std::memcpy(&headWord, head, 4);
    char mask[4] = {};
    std::memset(mask, 0xFF, n);
    std::memcpy(&headMask, mask, 4);
    uint8_t count[64] = {};
    for (char ch : t) {
      unsigned k = IndexData::NameBrief::Class(static_cast<unsigned char>(ch));
      if (count[k] < 4) ++count[k];
      for (int level = 1; level <= count[k]; ++level) chars[level - 1] |= uint64_t{1} << k;
    }
  }
  // False when the name of `brief` cannot hold the term (nor equal it).
  bool MayBeIn(const IndexData::NameBrief& brief) const {
    return (pairs & ~brief.pairs) == 0 && (chars[0] & ~brief.chars) == 0;
  }
  // Whether the name of `brief` starts with the term's first bytes.
  bool HeadMatches(const IndexData::NameBrief& brief) const {
    uint32_t h;
    std::memcpy(&h, brief.head, 4);
    return (h & headMask) == headWord;
  }
  int64_t size;
  uint64_t pairs;
  uint64_t chars[4] = {};
  uint32_t headWord = 0, headMask = 0;
};

// At most the edit distance between the term and the name of `brief`
// (lower-cased, `lower` bytes): at least the difference of the lengths; each
// edit loses at most two of the term's pairs; and each byte of the term that
// the name cannot match by class (the name holds its class less often than
// the term does, as far as the brief tells: never, once or at least twice)
// takes an edit of its own, as does each such byte of the name.
[[gnu::always_inline]] inline int64_t EditFloorOf(const TermShape& t, const IndexData::NameBrief& brief,
                                                  int64_t lower) {
  auto bits = [](uint64_t x) { return static_cast<int64_t>(__builtin_popcountll(x)); };
  const uint64_t x1 = brief.chars, x2 = brief.chars2;
  int64_t fromTerm = bits(t.chars[0] & ~x1) + bits(t.chars[1] & ~x2) + bits(t.chars[2] & ~x2) + bits(t.chars[3] & ~x2);
  int64_t fromName = bits(x1 & ~t.chars[0]) + bits(x2 & ~t.chars[1]);
  int64_t fromPairs = (bits(t.pairs & ~brief.pairs) + 1) / 2;
  return std::max({std::abs(t.size - lower), fromPairs, fromTerm, fromName});
}
// The same counted by the popcnt instruction, for CPUs that have it (chosen
// at run time: the build assumes no particular CPU).
[[gnu::target("popcnt")]] int64_t EditFloorPopcnt(const TermShape& t, const IndexData::NameBrief& brief,
                                                 int64_t lower) {
  return EditFloorOf(t, brief, lower);
}
int64_t EditFloorPlain(const TermShape& t, const IndexData::NameBrief& brief, int64_t lower) {
  return EditFloorOf(t, brief, lower);
}
bool HasPopcnt() {
  static const bool popcnt = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return popcnt;
}
int64_t EditFloor(const TermShape& t, const IndexData::NameBrief& brief, int64_t lower) {
  return HasPopcnt() ? EditFloorPopcnt(t, brief, lower) : EditFloorPlain(t, brief, lower);
}

// The raw scores of many candidates: the posting weight plus, per term, the
// exact, prefix, substring and fuzzy parts of name, kind and namespace added
// in that order; the kind and namespace parts of each pool string are worked
// out once per term.
class Scorer {
 public:
  Scorer(const std::vector<DistanceMatcher>& terms, const std::vector<PoolText>& kinds,
         const std::vector<PoolText>& namespaces)
      : terms_(terms), kinds_(kinds), namespaces_(namespaces), kindParts_(terms.size()), nsParts_(terms.size()),
        kindTotals_(kinds.size() + 1, -1.0),
        nsTotals_(namespaces.size() + 1, -1.0) {
    if (terms.size() > 1) {
      termsDistance_ = terms[0].Distance(terms[1].Text());
      std::string_view a = terms[0].Text(), b = terms[1].Text();
      extends_ = !a.empty() && b.size() > a.size() && b.starts_with(a);
    }
    for (const auto& t : terms) shapes_.emplace_back(t.Text());
  }

  // Whether a name, kind or namespace earns any part for some term: a
  // candidate with no posting weight scores above 0 exactly when one does.
  bool NameScores(std::string_view lower) const {
    for (const DistanceMatcher& term : terms_) {
      std::string_view t = term.Text();
      if (lower == t || (t.size() >= 2 && lower.find(t) != std::string_view::npos)) return true;
      if (t.size() > 2 && !lower.empty() && term.Similarity(lower) > 0.6) return true;
    }
    return false;
  }
  bool KindScores(uint32_t kind) {
    for (size_t i = 0; i < terms_.size(); ++i)
      if (Total(Memo(kindParts_[i], kinds_, kind, terms_[i], kKindWeights, false)) > 0) return true;
    return false;
  }
  bool NamespaceScores(uint32_t ns) {
    for (size_t i = 0; i < terms_.size(); ++i)
      if (Total(Memo(nsParts_[i], namespaces_, ns, terms_[i], kNamespaceWeights, true)) > 0) return true;
    return false;
  }

  // `brief`: the candidate's name brief, whose lower bounds spare the
  // distance programme and the containment tests where they cannot succeed.
  double Raw(const Candidate& cand, const IndexData::NameBrief& brief) {
    double raw = cand.posting;
    // The name's distance to the first term, when worked out: the second
    // term (the plural) lies within termsDistance_ of the first, so a name
    // far enough from the first is out of the second's bound as well.
    int64_t firstDistance = -1;
    // The name's distance to the second term, when worked out with the
    // first's (one pass where the second extends the first).
    int64_t secondDistance = -1;
    for (size_t i = 0; i < terms_.size(); ++i) {
      const DistanceMatcher& term = terms_[i];
      double sim = 0;
      std::string_view t = term.Text(), x = cand.nameL;
      int64_t bound = x.empty() && t.empty() ? 0 : SimilarityBound(t.size(), x.size());
      const TermShape& shape = shapes_[i];
      if (t.size() > 2 && !x.empty() && EditFloor(shape, brief, static_cast<int64_t>(x.size())) <= bound) {
        if (t == x) {
          sim = 1.0;
          if (i == 0) firstDistance = 0;
        } else if (i == 1 && secondDistance >= 0) {
          int64_t d = secondDistance;
          sim = d > bound ? 0 : 1.0 - static_cast<double>(d) / static_cast<double>(std::max(t.size(), x.size()));
        } else if (i == 1 && firstDistance >= 0 && firstDistance - termsDistance_ > bound) {
          sim = 0;
        } else {
          int64_t d;
          if (i == 0 && extends_ && x != terms_[1].Text() &&
              EditFloor(shapes_[1], brief, static_cast<int64_t>(x.size())) <=
                  SimilarityBound(terms_[1].Text().size(), x.size())) {
            auto [first, second] = terms_[1].DistancesThrough(x, t.size());
            d = first;
            secondDistance = second;
          } else {
            d = term.Distance(x);
          }
          if (i == 0) firstDistance = d;
          sim = d > bound ? 0 : 1.0 - static_cast<double>(d) / static_cast<double>(std::max(t.size(), x.size()));
        }
      }
      raw += Sum(PartsOf(term, cand.name, cand.nameL, kNameWeights, false, &sim, shape.MayBeIn(brief)), i, cand.c);
    }
    return raw;
  }

  // An upper bound of Raw from the candidate's name brief, from parts that
  // are each at least the name's own. A name can equal a term only at the
  // term's length, start with it only when at least as long and starting
  // with the term's first bytes, contain it only when longer or equal to it
  // and holding its pairs and bytes, and come within the fuzzy bound only
  // when EditFloor does. When the name can earn nothing, the
  // bound is Raw itself, added up as Raw does (so a candidate that ties the
  // worst kept hit is dropped here); otherwise the sum is raised by far more
  // than its rounding can lose, so it is never below Raw.
  // `nameless` is set when the name can earn nothing, so that the bound is
  // Raw itself. `names`: NamesBound(brief) when already worked out, else
  // below 0.
  double Bound(const CompactResource& c, float posting, const IndexData::NameBrief& brief, double names,
               bool& nameless) {
    return popcnt_ ? BoundPopcnt(c, posting, brief, names, nameless) : BoundPlain(c, posting, brief, names, nameless);
  }

 private:
  // Bound compiled for CPUs with and without the popcnt instruction (chosen
  // at run time, as EditFloor is), so that the floors are counted inline.
  [[gnu::target("popcnt")]] double BoundPopcnt(const CompactResource& c, float posting,
                                               const IndexData::NameBrief& brief, double names, bool& nameless) {
    return BoundOf(c, posting, brief, names, nameless);
  }
  double BoundPlain(const CompactResource& c, float posting, const IndexData::NameBrief& brief, double names,
                    bool& nameless) {
    return BoundOf(c, posting, brief, names, nameless);
  }
  [[gnu::always_inline]] double BoundOf(const CompactResource& c, float posting, const IndexData::NameBrief& brief,
                                        double knownNames, bool& nameless) {
    const double names = knownNames >= 0 ? knownNames : NamesBoundOf(brief);
    const double fields = KindTotal(c.Kind) + NamespaceTotal(c.Namespace);
    nameless = names == 0;
    if (names == 0) {
      double raw = posting;
      if (fields > 0)
        for (size_t i = 0; i < terms_.size(); ++i) raw += Sum(FieldParts{}, i, c);
      return raw;
    }
    return (posting + names + fields) * (1 + 1e-9);
  }
  [[gnu::target("popcnt")]] double NamesBoundPopcnt(const IndexData::NameBrief& brief) {
    return NamesBoundOf(brief);
  }
  double NamesBoundPlain(const IndexData::NameBrief& brief) { return NamesBoundOf(brief); }
  [[gnu::target("popcnt")]] bool NameEarnsNothingPopcnt(const IndexData::NameBrief& brief) {
    return !NameMayEarnOf(brief);
  }
  bool NameEarnsNothingPlain(const IndexData::NameBrief& brief) { return !NameMayEarnOf(brief); }
  // False only when NamesBoundOf(brief) is 0: the same tests, each ending
  // the search for a part at the first one that may earn.
  [[gnu::always_inline]] bool NameMayEarnOf(const IndexData::NameBrief& brief) {
    const int64_t lower = brief.lower;
    // A lower bound of the name's distance to the second term, from the
    // parts of the first's floor counted (ExtendedFloor); below 0 when none.
    int64_t secondFloor = -1;
    for (size_t i = 0; i < terms_.size(); ++i) {
      const TermShape& shape = shapes_[i];
      const int64_t m = shape.size;
      // Equal to, starting with or holding the term.
      if (lower >= m && (lower > m ? m >= 2 : true) && shape.MayBeIn(brief) &&
          (lower > m || shape.HeadMatches(brief)))
        return true;
      if (m > 2 && lower > 0) {
        const int64_t bound = SimilarityBound(static_cast<size_t>(lower), static_cast<size_t>(m));
        if (i == 1 && secondFloor > bound) continue;
        const int64_t edits = EditFloorAbove(shape, brief, lower, bound, i == 0 ? &secondFloor : nullptr);
        if (edits <= bound) return true;
      }
    }
    return false;
  }
  // By how many bytes the second term (the plural) extends the first; 0
  // when it does not.
  int64_t Extension() const { return extends_ ? shapes_[1].size - shapes_[0].size : 0; }
  // EditFloorOf's parts one after the other: the first above `bound`, or
  // their greatest. The byte classes come first, as they rule out most
  // names. `extended`, when given, is set to ExtendedFloor of the parts
  // counted (or left below 0 where the second term does not extend).
  [[gnu::always_inline]] int64_t EditFloorAbove(const TermShape& t, const IndexData::NameBrief& brief, int64_t lower,
                                                int64_t bound, int64_t* extended) const {
    auto bits = [](uint64_t x) { return static_cast<int64_t>(__builtin_popcountll(x)); };
    const int64_t extra = Extension();
    int64_t floor = 0, termSide = 0, nameSide = 0;
    auto done = [&] {
      if (extended && extra > 0) *extended = ExtendedFloor(termSide, nameSide, extra);
      return floor;
    };
    nameSide = std::abs(t.size - lower);
    floor = nameSide;
    if (floor > bound) return done();
    const uint64_t x1 = brief.chars, x2 = brief.chars2;
    termSide = bits(t.chars[0] & ~x1) + bits(t.chars[1] & ~x2) + bits(t.chars[2] & ~x2) + bits(t.chars[3] & ~x2);
    floor = std::max(floor, termSide);
    if (floor > bound) return done();
    const int64_t fromName = bits(x1 & ~t.chars[0]) + bits(x2 & ~t.chars[1]);
    nameSide = std::max(nameSide, fromName);
    floor = std::max(floor, fromName);
    if (floor > bound) return done();
    const int64_t fromPairs = (bits(t.pairs & ~brief.pairs) + 1) / 2;
    termSide = std::max(termSide, fromPairs);
    floor = std::max(floor, fromPairs);
    return done();
  }
  // A lower bound of the name's distance to a term that extends another by
  // `extra` bytes, from parts of the other's floor: the extended term holds
  // every byte and pair of the other, so the bytes and pairs the name lacks
  // (`termSide`) stay lacking; the name's own bytes the other lacks and the
  // difference of the lengths (`nameSide`) fall by at most `extra`.
  static int64_t ExtendedFloor(int64_t termSide, int64_t nameSide, int64_t extra) {
    return std::max(termSide, nameSide - extra);
  }
  // The sum of upper bounds of the name's parts over every term: 0 exactly
  // when the brief rules out every part.
  [[gnu::always_inline]] double NamesBoundOf(const IndexData::NameBrief& brief) {
    double names = 0;
    const size_t stored = brief.stored, lower = brief.lower;
    // A lower bound of the name's distance to the second term, from the
    // first's floor (ExtendedFloor); below 0 when none.
    int64_t secondFloor = -1;
    for (size_t i = 0; i < terms_.size(); ++i) {
      const TermShape& shape = shapes_[i];
      const auto m = static_cast<size_t>(shape.size);
      const bool mayHold = shape.MayBeIn(brief);
      // Whether the name can start with the term, by its first bytes.
      const bool head = mayHold && lower >= m && shape.HeadMatches(brief);
      if (lower == m && head) names += kNameWeights[0];
      if (m >= 2 && mayHold && (lower > m || (lower == m && head))) {
        double ratio = static_cast<double>(m) / static_cast<double>(stored);
        if (head) names += kNameWeights[1] * ratio;
        names += kNameWeights[2] * ratio;
      }
      if (m > 2 && lower > 0) {
        const int64_t bound = SimilarityBound(lower, m);
        if (i == 1 && secondFloor > bound) continue;
        // Every part counted: EditFloorOf.
        const int64_t edits = EditFloorAbove(shape, brief, static_cast<int64_t>(lower),
                                             std::numeric_limits<int64_t>::max(), i == 0 ? &secondFloor : nullptr);
        if (edits <= bound) {
          double sim = 1.0 - static_cast<double>(edits) / static_cast<double>(std::max(lower, m));
          if (sim > 0.6) names += kNameWeights[3] * sim;
        }
      }
    }
    return names;
  }

 public:
  // The sum of upper bounds of the name's parts over every term (0 when
  // the name can earn nothing). REQUIRES: both lengths of the brief below
  // 0xFFFF.
  double NamesBound(const IndexData::NameBrief& brief) {
    return popcnt_ ? NamesBoundPopcnt(brief) : NamesBoundPlain(brief);
  }
  // Whether the name of `brief` can earn no part for any term (its raw
  // score is then its posting weight and its kind's and namespace's parts).
  // REQUIRES: both lengths of the brief below 0xFFFF.
  bool NameEarnsNothing(const IndexData::NameBrief& brief) {
    return popcnt_ ? NameEarnsNothingPopcnt(brief) : NameEarnsNothingPlain(brief);
  }
  // False when the name of `brief` holds no term of 2 bytes or more past
  // its start: shorter than or as long as each, or lacking a byte class or
  // a pair of it.
  [[gnu::always_inline]] bool MayHoldPastStart(const IndexData::NameBrief& brief) const {
    if (brief.lower >= 0xFFFF) return true;
    for (const TermShape& shape : shapes_)
      if (shape.size >= 2 && brief.lower > shape.size && shape.MayBeIn(brief)) return true;
    return false;
  }
  // False only when the name of that length (nameLengths) and brief earns
  // no part for any term; the brief's floors spare the distances.
  [[gnu::always_inline]] bool NameMayEarn(uint8_t length, const IndexData::NameBrief& brief) {
    if (length > 0 && length < 255 && LengthEarnsNothing(length)) return false;
    return brief.stored >= 0xFFFF || brief.lower >= 0xFFFF || !NameEarnsNothing(brief);
  }
  // Whether a name of this lower-cased length (1 to 254) earns no part for
  // any term whatever its bytes: too short to hold a term and too far from
  // each term's length for the fuzzy part.
  bool LengthEarnsNothing(uint8_t length) {
    if (lengthTable_.empty()) {
      lengthTable_.assign(256, 0);
      for (int64_t len = 1; len < 255; ++len) {
        bool may = false;
        for (const TermShape& shape : shapes_) {
          const int64_t m = shape.size;
          if (len >= m) may = true;
          if (m > 2 && std::abs(m - len) <= SimilarityBound(static_cast<size_t>(len), static_cast<size_t>(m)))
            may = true;
        }
        lengthTable_[static_cast<size_t>(len)] = !may;
      }
    }
    return lengthTable_[length] != 0;
  }
  // For each term, the kind's and the namespace's parts added up as Raw adds
  // them, from each part's greatest value over every kind and namespace of
  // the pools (the empty string included): with the name earning nothing, a
  // raw score is at most the posting weight plus these.
  std::vector<double> FieldCeilings() {
    std::vector<double> out;
    for (size_t i = 0; i < terms_.size(); ++i) {
      FieldParts k, s;
      for (uint32_t n = 0; n <= kinds_.size(); ++n) {
        const FieldParts& p = Memo(kindParts_[i], kinds_, n, terms_[i], kKindWeights, false);
        for (int part = 0; part < 4; ++part) k.part[part] = std::max(k.part[part], p.part[part]);
      }
      for (uint32_t n = 0; n <= namespaces_.size(); ++n) {
        const FieldParts& p = Memo(nsParts_[i], namespaces_, n, terms_[i], kNamespaceWeights, true);
        for (int part = 0; part < 4; ++part) s.part[part] = std::max(s.part[part], p.part[part]);
      }
      double total = 0;
      for (int part = 0; part < 4; ++part) {
        total += 0.0;
        total += k.part[part];
        total += s.part[part];
      }
      out.push_back(total);
    }
    return out;
  }

 private:
  static double Total(const FieldParts& p) { return p.part[0] + p.part[1] + p.part[2] + p.part[3]; }
  // The name's parts with the kind's and the namespace's for term i, added
  // part by part.
  double Sum(const FieldParts& n, size_t i, const CompactResource& c) {
    const FieldParts& k = Memo(kindParts_[i], kinds_, c.Kind, terms_[i], kKindWeights, false);
    const FieldParts& s = Memo(nsParts_[i], namespaces_, c.Namespace, terms_[i], kNamespaceWeights, true);
    double total = 0;
    for (int part = 0; part < 4; ++part) {
      total += n.part[part];
      total += k.part[part];
      total += s.part[part];
    }
    return total;
  }
  struct Slot {
    bool done = false;
    FieldParts parts;
  };
  static const FieldParts& Memo(std::vector<Slot>& slots, const std::vector<PoolText>& texts, uint32_t n,
                                const DistanceMatcher& term, const double (&w)[4], bool skipEmptyFuzzy) {
    if (n >= slots.size()) slots.resize(std::max<size_t>(n + 1, texts.size()));
    Slot& slot = slots[n];
    if (!slot.done) {
      PoolText text = n < texts.size() ? texts[n] : PoolText{};
      slot.parts = PartsOf(term, text.stored, text.lower, w, skipEmptyFuzzy);
      slot.done = true;
    }
    return slot.parts;
  }

  // The sum of one kind's or namespace's parts over every term, by pool
  // number; a number past the pool reads as the empty string.
  double KindTotal(uint32_t kind) { return FieldTotal(kindTotals_, kindParts_, kinds_, kind, kKindWeights, false); }
  double NamespaceTotal(uint32_t ns) {
    return FieldTotal(nsTotals_, nsParts_, namespaces_, ns, kNamespaceWeights, true);
  }
  double FieldTotal(std::vector<double>& totals, std::vector<std::vector<Slot>>& parts,
                    const std::vector<PoolText>& texts, uint32_t n, const double (&w)[4], bool skipEmptyFuzzy) {
    double& total = totals[std::min<size_t>(n, texts.size())];
    if (total < 0) {
      total = 0;
      for (size_t i = 0; i < terms_.size(); ++i) total += Total(Memo(parts[i], texts, n, terms_[i], w, skipEmptyFuzzy));
    }
    return total;
  }

  const std::vector<DistanceMatcher>& terms_;
  const std::vector<PoolText>& kinds_;
  const std::vector<PoolText>& namespaces_;
  std::vector<std::vector<Slot>> kindParts_, nsParts_;
  std::vector<double> kindTotals_, nsTotals_;
  std::vector<TermShape> shapes_;
  int64_t termsDistance_ = 0;
  // The second term (the plural) is the first with more bytes after it.
  bool extends_ = false;
  const bool popcnt_ = HasPopcnt();
  std::vector<uint8_t> lengthTable_;
};

// Which of 64 name lengths (nameLengths, in a row) lie within a distance of
// a text's length, or read 255 (the length of a name of 255 bytes or more
// is not known), as one bit each.
class LengthSieve {
 public:
  LengthSieve(int64_t length, int64_t distance) {
    lo_ = static_cast<uint8_t>(std::clamp<int64_t>(length - distance, 1, 255));
    const int64_t hi = std::clamp<int64_t>(length + distance, 0, 254);
    // An empty range leaves only 255.
    width_ = hi >= lo_ ? static_cast<uint8_t>(hi - lo_) : 0;
    if (hi < lo_) lo_ = 255;
  }
  uint64_t Mask(const uint8_t* lengths) const {
    uint64_t mask = 0;
#ifdef __SSE2__
    const __m128i lo = _mm_set1_epi8(static_cast<char>(lo_)), width = _mm_set1_epi8(static_cast<char>(width_)),
                  top = _mm_set1_epi8(static_cast<char>(0xFF));
    for (int i = 0; i < 4; ++i) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths + 16 * i));
      // b - lo at most the width (as unsigned bytes), or 255.
      const __m128i x = _mm_sub_epi8(b, lo);
      const __m128i in = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, width), width), _mm_cmpeq_epi8(b, top));
      mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in))) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
      const uint8_t b = lengths[i];
      if (static_cast<uint8_t>(b - lo_) <= width_ || b == 255) mask |= uint64_t{1} << i;
    }
#endif
    return mask;
  }

 private:
  uint8_t lo_, width_;
};

struct Scored {
  uint32_t cand;
  double score;
};

// The best `cap` hits of one group (every hit when cap is 0), best first.
// While full, a hit must beat the worst kept one; equal scores are ties,
// whose order is left open.
class TopHits {
 public:
  explicit TopHits(size_t cap) : cap_(cap) {}
  bool Full() const { return cap_ > 0 && heap_.size() == cap_; }
  // The score a hit must beat; only meaningful while Full.
  double Threshold() const { return heap_.front().score; }
  void Offer(Scored s) {
    if (cap_ == 0 || heap_.size() < cap_) {
      heap_.push_back(s);
      if (cap_ > 0) std::push_heap(heap_.begin(), heap_.end(), Worse);
    } else if (s.score > heap_.front().score) {
      std::pop_heap(heap_.begin(), heap_.end(), Worse);
      heap_.back() = s;
      std::push_heap(heap_.begin(), heap_.end(), Worse);
    }
  }
  std::vector<Scored> Take() {
    std::sort(heap_.begin(), heap_.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    return std::move(heap_);
  }

 private:
  // Heap order: the lowest score on top.
  static bool Worse(const Scored& a, const Scored& b) { return a.score > b.score; }
  size_t cap_;
  std::vector<Scored> heap_;
};

// Ranks a search's candidates as they are gathered, into the 5 best kind
// definitions and the `needOthers` best other hits (all of them when 0).
// Once a group is full, a candidate whose bound (Scorer::Bound from its name
// lengths, times its boost) cannot beat the worst hit the group keeps is
// dropped before its name is read: it could at most tie that hit, and the
// order of ties is open. Hits and scores are those of scoring every
// candidate.
class Ranker {
 public:
  Ranker(const std::vector<DistanceMatcher>& terms, const std::vector<PoolText>& kindTexts,
         const std::vector<PoolText>& nsTexts, int64_t now, size_t needOthers, MemoryIndex::SearchFloor* floor)
      : scorer_(terms, kindTexts, nsTexts),
        now_(now),
        kindDefs_(kMaxKindDefinitionHits),
        others_(needOthers),
        floor_(floor),
        needOthers_(needOthers) {
    // The boost's kind factor once per pool kind; a number past the pool
    // (never held) reads as the empty kind.
    kindFactors_.reserve(kindTexts.size() + 1);
    isKindDef_.reserve(kindTexts.size() + 1);
    for (const PoolText& k : kindTexts) {
      kindFactors_.push_back(KindFactor(k.lower));
      isKindDef_.push_back(k.stored == kKindDefinition);
    }
    kindFactors_.push_back(KindFactor(""));
    isKindDef_.push_back(false);
    // The greatest boost: the greatest kind factor, recent.
    maxBoost_ = *std::max_element(kindFactors_.begin(), kindFactors_.end()) * RecencyFactor(now, now);
    // By kind factor and by age (a week or more, under a week, under a
    // day): the factors multiplied as Offer multiplies them.
    const double recency[3] = {RecencyFactor(weekAgo_, now), RecencyFactor(dayAgo_, now), RecencyFactor(now, now)};
    for (size_t k = 0; k < 4; ++k)
      for (size_t age = 0; age < 3; ++age) boostBounds_[k][age] = std::min(maxBoost_, kKindFactors[k] * recency[age]);
  }

  // At least the boost of the document of that key, and at most the
  // greatest: the key's kind factor times the recency of its time.
  double BoostBound(uint32_t key) const {
    const int64_t at = BoostKeyTime(key);
    return boostBounds_[key >> 30][static_cast<size_t>(at > weekAgo_) + static_cast<size_t>(at > dayAgo_)];
  }

  // The ceilings of the kind's and namespace's parts per term
  // (Scorer::FieldCeilings), for CannotBeat.
  void SetFieldCeilings(std::vector<double> ceilings) { ceilings_ = std::move(ceilings); }

  // True when a candidate found with this posting weight certainly could
  // not beat the worst hit its group keeps, whatever its kind and namespace:
  // the weight plus the field ceilings plus the bound of its name (0 when
  // its length or brief shows that it earns nothing), times the greatest
  // boost or the ceiling of its boost key, does not beat that hit. Reads the
  // per-document length and brief, and the key (`boostKey()`) only where
  // the greatest boost does not settle it; never the record.
  // `mayBeKindDefinition`: the candidate may belong to either group.
  // `names` is set to the bound of the name when worked out (for Offer).
  // The score a hit outside the kind definitions must beat now (minus
  // infinity while its group is open); floors only rise, so a value read
  // earlier is at most the current one.
  double OthersFloor() const { return Floor(false); }
  // The greatest boost.
  double MaxBoost() const { return maxBoost_; }
  // The same for a candidate whose name is known to earn nothing.
  template <class BoostKeyOf>
  bool CannotBeatNameless(bool mayBeKindDefinition, float posting, BoostKeyOf&& boostKey) {
    double floor = Floor(false);
    if (mayBeKindDefinition) floor = std::min(floor, Floor(true));
    if (floor == -std::numeric_limits<double>::infinity()) return false;
    double raw = posting;
    for (double c : ceilings_) raw += c;
    return raw * maxBoost_ <= floor || raw * BoostBound(boostKey()) <= floor;
  }
  template <class BoostKeyOf>
  bool CannotBeat(bool mayBeKindDefinition, float posting, BoostKeyOf&& boostKey, uint8_t nameLength,
                  const IndexData::NameBrief& brief, double& names) {
    double floor = Floor(false);
    if (mayBeKindDefinition) floor = std::min(floor, Floor(true));
    if (floor == -std::numeric_limits<double>::infinity()) return false;
    double raw = posting;
    for (double c : ceilings_) raw += c;
    // The document's own boost ceiling only where the greatest does not do.
    double boost = maxBoost_;
    if (raw * boost > floor) {
      boost = BoostBound(boostKey());
      if (raw * boost > floor) return false;
    }
    if (!scorer_.NameMayEarn(nameLength, brief)) return true;
    // The name may earn a part: its bound from the brief, raised as
    // Scorer::Bound raises it.
    if (brief.stored >= 0xFFFF || brief.lower >= 0xFFFF) return false;
    names = scorer_.NamesBound(brief);
    const double bound = (raw + names) * (1 + 1e-9);
    if (bound * boost <= floor) return true;
    return boost == maxBoost_ && bound * BoostBound(boostKey()) <= floor;
  }

  // `names` gives the stored and lower-cased name, read only when the
  // candidate is scored; `namesBound`: Scorer::NamesBound of the brief when
  // already worked out, else below 0.
  template <class Names>
  void Offer(const CompactResource& c, float posting, const IndexData::NameBrief& brief, double namesBound,
             Names&& names) {
    size_t k = std::min<size_t>(c.Kind, kindFactors_.size() - 1);
    double boost = kindFactors_[k] * RecencyFactor(c.UpdatedAt, now_);
    const bool kindDef = isKindDef_[k];
    TopHits& group = kindDef ? kindDefs_ : others_;
    const double floor = Floor(kindDef);
    // A name that can earn nothing makes the bound the raw score itself.
    bool nameless = false;
    double raw = 0;
    if (brief.stored < 0xFFFF && brief.lower < 0xFFFF) {
      raw = scorer_.Bound(c, posting, brief, namesBound, nameless);
      if (raw * boost <= floor) return;
    }
    auto [name, nameL] = names();
    Candidate cand{c, posting, name, nameL};
    if (!nameless) raw = scorer_.Raw(cand, brief);
    if (raw <= 0) return;
    double score = raw * boost;
    if (score <= floor) return;
    group.Offer({static_cast<uint32_t>(cands_.size()), score});
    cands_.push_back(cand);
    if (floor_) floor_->Offer(kindDef, score, kindDef ? kMaxKindDefinitionHits : needOthers_);
  }

  Scorer& Fields() { return scorer_; }
  const std::vector<Candidate>& Candidates() const { return cands_; }
  // Both groups, best first.
  std::vector<Scored> TakeKindDefinitions() { return kindDefs_.Take(); }
  std::vector<Scored> TakeOthers() { return others_.Take(); }

 private:
  // The score a hit must beat: the worst the group keeps once full, or
  // the search's shared floor when higher.
  double Floor(bool kindDef) const {
    const TopHits& group = kindDef ? kindDefs_ : others_;
    double floor = group.Full() ? group.Threshold() : -std::numeric_limits<double>::infinity();
    if (floor_) floor = std::max(floor, kindDef ? floor_->KindDefinitions() : floor_->Others());
    return floor;
  }

  Scorer scorer_;
  int64_t now_;
  std::vector<double> kindFactors_;
  std::vector<uint8_t> isKindDef_;
  double maxBoost_ = 1;
  // Documents updated after these times are under a day and a week old.
  int64_t dayAgo_ = now_ - kRecentDay, weekAgo_ = now_ - kRecentWeek;
  double boostBounds_[4][3];
  std::vector<double> ceilings_;
  TopHits kindDefs_, others_;
  MemoryIndex::SearchFloor* floor_;
  size_t needOthers_;
  std::vector<Candidate> cands_;
};

std::vector<SearchMatch> Dedupe(std::vector<SearchMatch> in) {
  std::vector<SearchMatch> out;
  out.reserve(in.size());
  for (auto& m : in)
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  return out;
}

}  // namespace

// ---- TermList ----

void TermList::Assign(std::vector<uint32_t>& terms) {
  if (terms.empty()) {
    bytes_.reset();
    return;
  }
  std::sort(terms.begin(), terms.end());
  uint8_t buf[5 * 1024];
  std::vector<uint8_t> big;
  size_t worst = 5 * (terms.size() + 1);
  uint8_t* out = worst <= sizeof(buf) ? buf : (big.resize(worst), big.data());
  uint8_t* p = out;
  auto put = [&](uint32_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
  };
  put(static_cast<uint32_t>(terms.size()));
  uint32_t prev = 0;
  for (uint32_t t : terms) {
    put(t - prev);
    prev = t;
  }
  auto size = static_cast<size_t>(p - out);
  bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(bytes_.get(), out, size);
}

size_t TermList::HeapBytes() const {
  if (!bytes_) return 0;
  size_t size = 0;
  const uint8_t* p = bytes_.get();
  uint32_t count = Next(p);
  for (uint32_t i = 0; i < count; ++i) Next(p);
  size = static_cast<size_t>(p - bytes_.get());
  return size;
}

// ---- DocSet ----

void DocSet::Release() {
  if (word_ == 0 || (word_ & kInline)) {
  } else if (word_ & kHashed) {
    delete AsHashed();
  } else {
    std::free(AsBlock());
  }
  word_ = 0;
}

void DocSet::Insert(uint32_t d) {
  if (word_ == 0 && d < 0x7FFFFFFFu) {
    SetInline(d + 1, 0);
    return;
  }
  if (word_ != 0 && !(word_ & kInline) && (word_ & kHashed)) {
    AsHashed()->insert(d);
    return;
  }
  bool present = false;
  ForEach([&](uint32_t x) { present = present || x == d; });
  if (present) return;
  if (word_ & kInline) {
    if (InlineB() == 0 && d < 0xFFFFFFFFu) {
      SetInline(InlineA(), d + 1);
      return;
    }
  }
  // Into a block: the inline numbers first, in their order.
  if (word_ == 0 || (word_ & kInline)) {
    uint32_t keep[2];
    uint32_t n = 0;
    ForEach([&](uint32_t x) { keep[n++] = x; });
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + 4 * sizeof(uint32_t)));
    if (!b) throw std::bad_alloc();
    b->size = n;
    b->cap = 4;
    std::copy(keep, keep + n, b->docs());
    word_ = reinterpret_cast<uint64_t>(b);
  }
  Block* b = AsBlock();
  if (b->size == kBlockMax) {
    auto* h = new Hashed(b->docs(), b->docs() + b->size);
    h->insert(d);
    std::free(b);
    word_ = reinterpret_cast<uint64_t>(h) | kHashed;
    return;
  }
  if (b->size == b->cap) {
    uint32_t cap = std::min(kBlockMax, 2 * b->cap);
    auto* grown = static_cast<Block*>(std::realloc(b, sizeof(Block) + cap * sizeof(uint32_t)));
    if (!grown) throw std::bad_alloc();
    b = grown;
    b->cap = cap;
    word_ = reinterpret_cast<uint64_t>(b);
  }
  b->docs()[b->size++] = d;
}

void DocSet::Erase(uint32_t d) {
  if (word_ == 0) return;
  if (word_ & kInline) {
    uint32_t a = InlineA(), b = InlineB();
    if (a == d + 1) {
      SetInline(b, 0);
    } else if (b == d + 1) {
      SetInline(a, 0);
    }
    return;
  }
  if (word_ & kHashed) {
    Hashed* h = AsHashed();
    h->erase(d);
    if (h->empty()) Release();
    return;
  }
  Block* b = AsBlock();
  uint32_t* docs = b->docs();
  auto* it = std::find(docs, docs + b->size, d);
  if (it == docs + b->size) return;
  *it = docs[b->size - 1];
  --b->size;
  if (b->size == 0 || (b->size <= 2 && docs[0] < 0x7FFFFFFFu && (b->size < 2 || docs[1] < 0xFFFFFFFFu))) {
    uint32_t a = b->size > 0 ? docs[0] + 1 : 0, second = b->size > 1 ? docs[1] + 1 : 0;
    std::free(b);
    word_ = 0;
    SetInline(a, second);
  }
}

size_t DocSet::Size() const {
  if (word_ == 0) return 0;
  if (word_ & kInline) return InlineB() != 0 ? 2 : 1;
  if (word_ & kHashed) return AsHashed()->size();
  return AsBlock()->size;
}

size_t DocSet::HeapBytes() const {
  if (word_ == 0 || (word_ & kInline)) return 0;
  if (word_ & kHashed) return sizeof(Hashed) + AsHashed()->bucket_count() * (sizeof(uint32_t) + 1);
  return sizeof(Block) + AsBlock()->cap * sizeof(uint32_t);
}

size_t typeKeyHash::operator()(const typeKey& k) const {
  size_t h = std::hash<std::string>()(k.kind);
  for (uint32_t v : {k.cluster, k.group, k.version}) h = h * 1099511628211ull ^ v;
  return h;
}

// ---- IndexData ----

IndexData::IndexData(size_t expected) : invertedIdx(10000), nameTerms(expected), kindTerms(500) {
  clusterDocs.reserve(50);
  typeDocs.reserve(256);
}

size_t IndexData::HeapBytes() const {
  size_t bytes = compactDocs.capacity() * sizeof(CompactResource) + accessTimes.capacity() * sizeof(int64_t) +
                 docTerms.capacity() * sizeof(docTerms[0]) + nameBriefs.capacity() * sizeof(NameBrief) +
                 nameLengths.capacity() + boostKeys.capacity() * sizeof(uint32_t) +
                 clusterSpan.capacity() * sizeof(clusterSpan[0]);
  for (size_t n = 0; n < docTerms.size(); ++n) bytes += docTerms[n].HeapBytes();
  for (const StringInternPool* p : {&pools.Clusters, &pools.Kinds, &pools.Namespaces, &pools.Groups,
                                    &pools.Versions, &pools.Names})
    bytes += p->HeapBytes();
  bytes += pools.IDs.HeapBytes();
  bytes += invertedIdx.HeapBytes() + bktName.HeapBytes() + bktKind.HeapBytes() + nameTerms.HeapBytes() +
           kindTerms.HeapBytes() + nsLowerTable.HeapBytes();
  bytes += (nameDocs.capacity() + kindDocs.capacity()) * sizeof(DocSet);
  for (const auto& s : nameDocs) bytes += s.HeapBytes();
  for (const auto& s : kindDocs) bytes += s.HeapBytes();
  for (const auto& [k, s] : typeDocs) bytes += sizeof(k) + sizeof(s) + s.HeapBytes();
  bytes += (nameLower.capacity() + kindLower.capacity() + nsLower.capacity()) * sizeof(uint32_t);
  bytes += clusterNames.capacity() * sizeof(SortedNames);
  for (const auto& names : clusterNames) bytes += names.HeapBytes();
  return bytes;
}

std::shared_ptr<IndexData> newIndexDataWithCapacity(int n) {
  return std::make_shared<IndexData>(n < 1 ? 1000 : static_cast<size_t>(n));
}

void BatchIndexToDataFast(IndexData& data, const std::vector<PreparedResource>& docs) {
  for (const auto& p : docs) {
    IndexOne(data, p.Resource, [&](auto&& add) {
      for (const auto& [term, w] : p.Tokens) add(term, static_cast<float>(w));
    }, /*bulk=*/true);
  }
}

void FinalizeBulkLoad(IndexData& data) {
  data.invertedIdx.FinalizeAll();
  auto build = [](const StringTable& terms) {
    std::vector<std::string_view> list;
    list.reserve(terms.Size());
    terms.ForEach([&](uint32_t, std::string_view s) { list.push_back(s); });
    return buildBKTreeBalanced(list);
  };
  data.bktName = build(data.nameTerms);
  data.bktKind = build(data.kindTerms);
  for (auto& names : data.clusterNames) names.Sort(data.nameTerms);
}

bool matchesFiltersCompact(const IndexData& d, const CompactResource& c, const SearchQuery& q) {
  std::string_view cluster = d.pools.Clusters.GetUnlocked(c.Cluster);
  if (!q.Cluster.empty() && cluster != q.Cluster) return false;
  if (!q.Clusters.empty() && std::find(q.Clusters.begin(), q.Clusters.end(), cluster) == q.Clusters.end())
    return false;
  if (!q.Namespaces.empty()) {
    std::string_view ns = d.pools.Namespaces.GetUnlocked(c.Namespace);
    if (std::find(q.Namespaces.begin(), q.Namespaces.end(), ns) == q.Namespaces.end()) return false;
  }
  if (!q.Kinds.empty()) {
    std::string_view kind = d.pools.Kinds.GetUnlocked(c.Kind);
    if (std::none_of(q.Kinds.begin(), q.Kinds.end(), [&](const std::string& k) {
          return UnicodeLower(k) == d.KindLower(c) || EqualFold(k, kind);
        }))
      return false;
  }
  return true;
}

namespace {

// The filter test of one search with the query's strings looked up once in
// the data's pools: numbers are compared per document, not strings. Passes
// exactly the documents matchesFiltersCompact passes.
class CompiledFilter {
 public:
  CompiledFilter(const IndexData& d, const SearchQuery& q) {
    auto numbers = [&](const StringInternPool& pool, const std::vector<std::string>& values) {
      std::vector<uint32_t> out;
      for (const auto& v : values) {
        uint32_t n;
        if (pool.LookupUnlocked(v, n)) out.push_back(n);
      }
      return out;
    };
    if (!q.Cluster.empty()) {
      uint32_t n;
      cluster_ = d.pools.Clusters.LookupUnlocked(q.Cluster, n) ? std::optional<uint32_t>(n) : std::nullopt;
      none_ = !cluster_;
    }
    if (!q.Clusters.empty()) {
      clusters_ = numbers(d.pools.Clusters, q.Clusters);
      none_ = none_ || clusters_.empty();
    }
    if (!q.Namespaces.empty()) {
      namespaces_ = numbers(d.pools.Namespaces, q.Namespaces);
      none_ = none_ || namespaces_.empty();
    }
    if (!q.Kinds.empty()) {
      // Every kind of the pool that one of the query's kinds names.
      byKinds_ = true;
      std::vector<std::string> lower;
      for (const auto& k : q.Kinds) lower.push_back(UnicodeLower(k));
      d.pools.Kinds.ForEachUnlocked([&](uint32_t n, std::string_view kind) {
        std::string_view kindL = n < d.kindLower.size() ? d.kindTerms.View(d.kindLower[n]) : std::string_view();
        for (size_t i = 0; i < q.Kinds.size(); ++i)
          if (lower[i] == kindL || EqualFold(q.Kinds[i], kind)) {
            kinds_.push_back(n);
            break;
          }
      });
      none_ = none_ || kinds_.empty();
    }
  }
  bool Pass(const CompactResource& c) const {
    if (none_) return false;
    if (cluster_ && c.Cluster != *cluster_) return false;
    if (!clusters_.empty() && std::find(clusters_.begin(), clusters_.end(), c.Cluster) == clusters_.end()) return false;
    if (!namespaces_.empty() && std::find(namespaces_.begin(), namespaces_.end(), c.Namespace) == namespaces_.end())
      return false;
    if (byKinds_ && std::find(kinds_.begin(), kinds_.end(), c.Kind) == kinds_.end()) return false;
    return true;
  }
  // The document numbers within which every document that passes lies
  // (first > second: none).
  std::pair<uint32_t, uint32_t> Span(const IndexData& d) const {
    constexpr std::pair<uint32_t, uint32_t> kNone{1, 0};
    if (none_) return kNone;
    auto spanOf = [&](uint32_t cluster) { return cluster < d.clusterSpan.size() ? d.clusterSpan[cluster] : kNone; };
    if (cluster_) return spanOf(*cluster_);
    if (clusters_.empty()) return {0, 0xFFFFFFFFu};
    std::pair<uint32_t, uint32_t> span{0xFFFFFFFFu, 0};
    for (uint32_t cluster : clusters_) {
      auto s = spanOf(cluster);
      if (s.first > s.second) continue;
      span = {std::min(span.first, s.first), std::max(span.second, s.second)};
    }
    return span.first > span.second ? kNone : span;
  }
  // The pool numbers of the clusters whose documents may pass, among the
  // first `count`.
  std::vector<uint32_t> Clusters(uint32_t count) const {
    std::vector<uint32_t> out;
    if (none_) return out;
    auto allowed = [&](uint32_t n) {
      return n < count && (clusters_.empty() || std::find(clusters_.begin(), clusters_.end(), n) != clusters_.end());
    };
    if (cluster_) {
      if (allowed(*cluster_)) out.push_back(*cluster_);
    } else if (!clusters_.empty()) {
      for (uint32_t n : clusters_)
        if (allowed(n) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    } else {
      for (uint32_t n = 0; n < count; ++n) out.push_back(n);
    }
    return out;
  }

 private:
  bool none_ = false;  // a filter names nothing the data holds
  std::optional<uint32_t> cluster_;
  std::vector<uint32_t> clusters_, namespaces_, kinds_;
  bool byKinds_ = false;
};

}  // namespace

// ---- MemoryIndex: maintenance ----

MemoryIndex::MemoryIndex() : data_(newIndexDataWithCapacity(1000)) { stats_.LastUpdated = Time::NowLocal(); }

void MemoryIndex::SetEvictionCallback(EvictionCallback cb) {
  std::unique_lock lock(mu_);
  onEvict_ = std::move(cb);
}

void MemoryIndex::SetEvictionDisabled(bool disabled) {
  std::unique_lock lock(mu_);
  evictionDisabled_ = disabled;
}

void MemoryIndex::SetWarmTier(std::shared_ptr<WarmTier> tier) {
  std::unique_lock lock(mu_);
  warmTier_ = std::move(tier);
}

Status MemoryIndex::Index(const SearchableResource& r) {
  auto tokens = buildTokens(r);
  std::vector<SearchableResource> evicted;
  EvictionCallback cb;
  {
    std::unique_lock lock(mu_);
    IndexData& d = *data_;
    IndexOne(d, r, [&](auto&& add) {
      for (const auto& [term, w] : *tokens) add(term, w);
    }, /*bulk=*/false);
    if (!evictionDisabled_ && d.docCount > kEvictAbove) evicted = evictLRULocked(d, d.docCount - kEvictTo);
    updateStatsIncrementalLocked();
    cb = onEvict_;
  }
  putTokens(std::move(tokens));
  if (!evicted.empty() && cb) cb(evicted);
  return {};
}

void MemoryIndex::BatchIndexPrepared(const std::vector<PreparedResource>& docs) {
  std::vector<const PreparedResource*> views;
  views.reserve(docs.size());
  for (const auto& p : docs) views.push_back(&p);
  BatchIndexPrepared(views);
}

void MemoryIndex::BatchIndexPrepared(const std::vector<const PreparedResource*>& docs) {
  if (docs.empty()) return;
  std::vector<SearchableResource> evicted;
  EvictionCallback cb;
  {
    std::unique_lock lock(mu_);
    IndexData& d = *data_;
    for (const PreparedResource* p : docs) {
      IndexOne(d, p->Resource, [&](auto&& add) {
        for (const auto& [term, w] : p->Tokens) add(term, static_cast<float>(w));
      }, /*bulk=*/false);
    }
    if (!evictionDisabled_ && d.docCount > kEvictAbove) evicted = evictLRULocked(d, d.docCount - kEvictTo);
    updateStatsLocked();
    cb = onEvict_;
  }
  if (!evicted.empty() && cb) cb(evicted);
}

Status MemoryIndex::BatchIndex(const std::vector<SearchableResource>& docs) {
  std::vector<PreparedResource> prepared;
  prepared.reserve(docs.size());
  for (const auto& r : docs) prepared.push_back(prepareResource(r));
  BatchIndexPrepared(prepared);
  return {};
}

bool MemoryIndex::removeDocLocked(IndexData& d, uint32_t n, bool evicting) {
  if (!d.Holds(n)) return false;
  const CompactResource c = d.compactDocs[n];
  if (mergeTracking_ && !evicting && &d == data_.get()) removedSinceMark_.emplace(d.pools.IDs.GetUnlocked(c.ID));
  auto& terms = d.docTerms[n];
  if (!terms.Empty()) d.invertedIdx.RemoveDoc(n, terms.Numbers());
  terms.Clear();
  removeFieldMaps(d, n, c);
  DecreaseCluster(d, c.Cluster);
  removeTypeDoc(d, n, c);
  d.accessTimes[n] = 0;
  --d.docCount;
  ++removedSinceRebuild_;
  return true;
}

std::vector<SearchableResource> MemoryIndex::evictLRULocked(IndexData& d, size_t n) {
  std::vector<SearchableResource> out;
  if (n == 0 || d.docCount == 0) return out;
  // A bounded max-heap on the generation keeps the n oldest.
  using Entry = std::pair<int64_t, uint32_t>;
  std::vector<Entry> heap;
  heap.reserve(n);
  uint32_t kindDef = kNoEntry;
  if (!d.pools.Kinds.LookupUnlocked(kKindDefinition, kindDef)) kindDef = kNoEntry;
  for (uint32_t i = 0; i < d.accessTimes.size(); ++i) {
    int64_t gen = d.accessTimes[i];
    if (gen == 0 || d.compactDocs[i].Kind == kindDef) continue;
    if (heap.size() < n) {
      heap.emplace_back(gen, i);
      std::push_heap(heap.begin(), heap.end());
    } else if (gen < heap.front().first) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {gen, i};
      std::push_heap(heap.begin(), heap.end());
    }
  }
  out.reserve(heap.size());
  for (const auto& [gen, doc] : heap) {
    if (!d.Holds(doc)) continue;
    if (warmTier_) (void)warmTier_->Store(d.compactDocs[doc]);
    out.push_back(d.compactDocs[doc].ToSearchable(d.pools));
    removeDocLocked(d, doc, /*evicting=*/true);
  }
  if (!out.empty()) evicted_ = true;
  return out;
}

Status MemoryIndex::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  IndexData& d = *data_;
  uint32_t n;
  if (!d.pools.IDs.LookupUnlocked(id, n) || !removeDocLocked(d, n)) {
    // A document still to be loaded stays removed as well.
    if (mergeTracking_) removedSinceMark_.emplace(id);
    return Failf("document {} not found", id);
  }
  updateStatsIncrementalLocked();
  return {};
}

int MemoryIndex::RemoveByCoordinates(std::string_view cluster, std::string_view ns, std::string_view name,
                                     std::string_view kind) {
  if (name.empty()) return 0;
  std::unique_lock lock(mu_);
  IndexData& d = *data_;
  uint32_t t;
  if (!d.nameTerms.Find(UnicodeLower(name), t) || t >= d.nameDocs.size()) return 0;
  std::string plural = utils::PluralizeKind(kind);
  std::vector<uint32_t> doomed;
  d.nameDocs[t].ForEach([&](uint32_t n) {
    if (!d.Holds(n)) return;
    const CompactResource& c = d.compactDocs[n];
    std::string_view docKind = d.pools.Kinds.GetUnlocked(c.Kind);
    if (d.pools.Clusters.GetUnlocked(c.Cluster) != cluster || d.pools.Namespaces.GetUnlocked(c.Namespace) != ns ||
        docKind == kKindDefinition || KindPlural(d, c.Kind) != plural)
      return;
    doomed.push_back(n);
  });
  int removed = 0;
  for (uint32_t n : doomed) removed += removeDocLocked(d, n) ? 1 : 0;
  if (removed > 0) updateStatsIncrementalLocked();
  return removed;
}

std::vector<std::string> MemoryIndex::ReconcileType(std::string_view cluster, std::string_view group,
                                                    std::string_view version, std::string_view kind,
                                                    const std::unordered_set<std::string>& live) {
  std::unique_lock lock(mu_);
  IndexData& d = *data_;
  std::vector<std::string> removed;
  typeKey key;
  if (!d.pools.Clusters.LookupUnlocked(cluster, key.cluster) || !d.pools.Groups.LookupUnlocked(group, key.group) ||
      !d.pools.Versions.LookupUnlocked(version, key.version))
    return removed;
  key.kind = utils::PluralizeKind(kind);
  auto it = d.typeDocs.find(key);
  if (it == d.typeDocs.end()) return removed;
  std::vector<uint32_t> doomed;
  std::string liveKey;
  it->second.ForEach([&](uint32_t n) {
    if (!d.Holds(n)) return;
    const CompactResource& c = d.compactDocs[n];
    std::string_view ns = d.pools.Namespaces.GetUnlocked(c.Namespace);
    std::string_view name = d.pools.Names.GetUnlocked(c.Name);
    liveKey.assign(ns);
    if (!ns.empty()) liveKey.push_back('/');
    liveKey.append(name);
    if (!live.count(liveKey)) doomed.push_back(n);
  });
  for (uint32_t n : doomed) {
    if (!d.Holds(n)) continue;
    removed.emplace_back(d.pools.IDs.GetUnlocked(d.compactDocs[n].ID));
    removeDocLocked(d, n);
  }
  if (!removed.empty()) updateStatsIncrementalLocked();
  return removed;
}

int MemoryIndex::RemoveCluster(std::string_view cluster) {
  std::unique_lock lock(mu_);
  IndexData& d = *data_;
  uint32_t cn;
  if (!d.pools.Clusters.LookupUnlocked(cluster, cn)) return 0;
  int removed = 0;
  for (uint32_t n = 0; n < d.accessTimes.size(); ++n)
    if (d.Holds(n) && d.compactDocs[n].Cluster == cn) removed += removeDocLocked(d, n) ? 1 : 0;
  if (removed > 0) updateStatsLocked();
  return removed;
}

Status MemoryIndex::BatchRemove(const std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  IndexData& d = *data_;
  for (const auto& id : ids) {
    uint32_t n;
    if (d.pools.IDs.LookupUnlocked(id, n)) removeDocLocked(d, n);
  }
  updateStatsLocked();
  return {};
}

bool MemoryIndex::HasDocument(std::string_view id) const {
  std::shared_lock lock(mu_);
  uint32_t n;
  return data_->pools.IDs.LookupUnlocked(id, n) && data_->Holds(n);
}

std::optional<std::string> MemoryIndex::DocumentCluster(std::string_view id) const {
  std::shared_lock lock(mu_);
  uint32_t n;
  if (!data_->pools.IDs.LookupUnlocked(id, n) || !data_->Holds(n)) return std::nullopt;
  return std::string(data_->pools.Clusters.GetUnlocked(data_->compactDocs[n].Cluster));
}

std::optional<SearchableResource> MemoryIndex::GetDocument(std::string_view id) const {
  std::shared_lock lock(mu_);
  uint32_t n;
  if (!data_->pools.IDs.LookupUnlocked(id, n) || !data_->Holds(n)) return std::nullopt;
  return data_->compactDocs[n].ToSearchable(data_->pools);
}

std::optional<SearchableResource> MemoryIndex::GetDocumentWithWarmTier(std::string_view id) const {
  std::shared_ptr<IndexData> snap;
  std::shared_ptr<WarmTier> tier;
  uint32_t n;
  {
    std::shared_lock lock(mu_);
    snap = data_;
    if (!snap->pools.IDs.LookupUnlocked(id, n)) return std::nullopt;
    if (snap->Holds(n)) return snap->compactDocs[n].ToSearchable(snap->pools);
    tier = warmTier_;
  }
  if (!tier) return std::nullopt;
  auto [c, found] = tier->Get(n);
  if (!found) return std::nullopt;
  return c.ToSearchable(snap->pools);
}

int MemoryIndex::DocumentCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(data_->docCount);
}

size_t MemoryIndex::DocumentCountHint() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  return lock.owns_lock() ? data_->docCount : 0;
}

std::vector<SearchableResource> MemoryIndex::GetAllDocuments() const {
  std::shared_lock lock(mu_);
  std::vector<SearchableResource> out;
  out.reserve(data_->docCount);
  for (uint32_t n = 0; n < data_->accessTimes.size(); ++n)
    if (data_->Holds(n)) out.push_back(data_->compactDocs[n].ToSearchable(data_->pools));
  return out;
}

IndexStats MemoryIndex::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

size_t MemoryIndex::RemovedSinceRebuild() const {
  std::shared_lock lock(mu_);
  return removedSinceRebuild_;
}

size_t MemoryIndex::HeapBytes() const {
  std::shared_lock lock(mu_);
  return data_->HeapBytes();
}

void MemoryIndex::updateStatsIncrementalLocked() {
  stats_.TotalDocuments = static_cast<int>(data_->docCount);
  stats_.IndexSize = static_cast<int64_t>(data_->invertedIdx.TermCount());
  stats_.LastUpdated = Time::NowLocal();
}

void MemoryIndex::updateStatsLocked() {
  updateStatsIncrementalLocked();
  stats_.Clusters.clear();
  for (const auto& [cluster, count] : data_->clusterDocs)
    stats_.Clusters.emplace_back(data_->pools.Clusters.GetUnlocked(cluster));
}

// ---- MemoryIndex: whole-data operations ----

void MemoryIndex::SwapData(std::shared_ptr<IndexData> data) {
  std::unique_lock lock(mu_);
  data_ = std::move(data);
  evicted_ = false;
  updateStatsLocked();
}

void MemoryIndex::BeginLoadMerge() {
  std::unique_lock lock(mu_);
  mergeTracking_ = true;
  removedSinceMark_.clear();
}

void MemoryIndex::EndLoadMerge() {
  std::unique_lock lock(mu_);
  mergeTracking_ = false;
  removedSinceMark_ = {};
}

void MemoryIndex::SwapDataMerging(std::shared_ptr<IndexData> loaded) {
  std::unique_lock lock(mu_);
  IndexData& d = *loaded;
  for (const auto& id : removedSinceMark_) {
    uint32_t n;
    if (d.pools.IDs.LookupUnlocked(id, n)) removeDocLocked(d, n);
  }
  const IndexData& cur = *data_;
  for (uint32_t n = 0; n < cur.accessTimes.size(); ++n) {
    if (!cur.Holds(n)) continue;
    const SearchableResource r = cur.compactDocs[n].ToSearchable(cur.pools);
    IndexOne(d, r, [&](auto&& add) {
      cur.docTerms[n].ForEach([&](uint32_t t) {
        auto [weight, live] = cur.invertedIdx.ListAt(t).Get(n);
        if (live) add(cur.invertedIdx.GetTerm(t), weight);
      });
    }, /*bulk=*/false);
  }
  data_ = std::move(loaded);
  mergeTracking_ = false;
  removedSinceMark_ = {};
  evicted_ = false;
  updateStatsLocked();
}

Status MemoryIndex::Clear() {
  std::unique_lock lock(mu_);
  data_ = newIndexDataWithCapacity(1000);
  evicted_ = false;
  stats_ = IndexStats{};
  stats_.LastUpdated = Time::NowLocal();
  return {};
}

bool MemoryIndex::needsCompaction() const {
  std::shared_lock lock(mu_);
  if (removedSinceRebuild_ > kCompactionRemovals) return true;
  return data_->invertedIdx.TermCount() > 4 * data_->docCount + kCompactionTermSlack;
}

bool MemoryIndex::MaybeCompact() {
  if (!needsCompaction()) return false;
  CompactNow();
  return true;
}

void MemoryIndex::CompactNow() {
  std::unique_lock lock(mu_);
  IndexData& d = *data_;
  std::vector<std::pair<int64_t, uint32_t>> order;
  order.reserve(d.docCount);
  for (uint32_t n = 0; n < d.accessTimes.size(); ++n)
    if (d.Holds(n)) order.emplace_back(d.accessTimes[n], n);
  std::sort(order.begin(), order.end());
  std::vector<PreparedResource> prepared(order.size());
  auto prepareRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) prepared[i] = prepareResource(d.compactDocs[order[i].second].ToSearchable(d.pools));
  };
  if (order.size() < kParallelPrepareFrom) {
    prepareRange(0, order.size());
  } else {
    size_t chunk = (order.size() + kPrepareTasks - 1) / kPrepareTasks;
    std::vector<std::jthread> tasks;
    for (size_t from = 0; from < order.size(); from += chunk)
      tasks.emplace_back(prepareRange, from, std::min(order.size(), from + chunk));
  }
  auto fresh = newIndexDataWithCapacity(static_cast<int>(order.size()));
  BatchIndexToDataFast(*fresh, prepared);
  FinalizeBulkLoad(*fresh);
  data_ = std::move(fresh);
  if (warmTier_) warmTier_->Clear();
  removedSinceRebuild_ = 0;
  updateStatsLocked();
}

// ---- MemoryIndex: search ----

void MemoryIndex::SearchFloor::Offer(bool kindDefinition, double score, size_t cap) {
  std::atomic<double>& floor = kindDefinition ? kindDefs_ : others_;
  if (cap == 0 || score <= floor.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  std::vector<double>& best = best_[kindDefinition ? 1 : 0];
  if (best.size() < cap) {
    best.push_back(score);
    std::push_heap(best.begin(), best.end(), std::greater<>());
  } else if (score > best.front()) {
    std::pop_heap(best.begin(), best.end(), std::greater<>());
    best.back() = score;
    std::push_heap(best.begin(), best.end(), std::greater<>());
  } else {
    return;
  }
  if (best.size() == cap) floor.store(best.front(), std::memory_order_relaxed);
}

std::vector<SearchResult> MemoryIndex::Search(const SearchQuery& q, const PartRunner* run) const {
  return searchImpl(q, 0, true, nullptr, run);
}

std::vector<SearchResult> MemoryIndex::SearchTop(const SearchQuery& q, size_t keep, SearchFloor* floor,
                                                 const PartRunner* run) const {
  return searchImpl(q, keep, false, floor, run);
}

namespace {

// The gathering of one stretch of document numbers [lo, hi]: the documents
// taken there, one bit each, and their ranking.
struct Gathering {
  Gathering(uint32_t from, uint32_t to, Ranker r)
      : lo(from),
        hi(to),
        taken(from > to ? 0 : (static_cast<size_t>(to - from) + 64) / 64, 0),
        kindDefs(taken.size(), 0),
        earns(taken.size(), 0),
        ranker(std::move(r)) {}
  uint32_t lo, hi;
  // One bit a document number of the stretch: taken as a candidate; of the
  // kind "kinddefinition" (any case); whose name may earn a part by a name
  // walk (other than by holding the text past its start).
  std::vector<uint64_t> taken, kindDefs, earns;
  // The documents of the near names' and kinds' sets that lie in the
  // stretch, in the sets' order.
  std::vector<uint32_t> near;
  bool found = false;
  // Candidates dropped by Ranker::CannotBeat, and those it kept, while it is
  // worth trying.
  uint32_t shortcuts = 0, shortcutMisses = 0;
  bool tryShortcut = true;
  // Ranker::OthersFloor, read again every 32 candidates whose names earn
  // nothing, and the ranker's field ceilings (one per query term, at most
  // two; 0 past the last, which adds nothing to a sum).
  uint32_t namelessSeen = 0;
  double othersFloor = -std::numeric_limits<double>::infinity();
  double ceilings[2] = {0, 0};

  Ranker ranker;
};

// A kept hit of one gathering.
struct PartHit {
  uint32_t part, cand;
  double score;
};

}  // namespace

std::vector<SearchResult> MemoryIndex::searchImpl(const SearchQuery& q, size_t keep, bool page, SearchFloor* floor,
                                                  const PartRunner* run) const {
  std::vector<SearchResult> out;
  if (q.Text.empty() && (!q.Filters || q.Filters->empty())) return out;
  std::shared_ptr<IndexData> snap;
  std::vector<PoolText> kindTexts, nsTexts;
  std::vector<std::string> queryTerms;
  std::vector<DistanceMatcher> matchers;
  // Without text: every document that passes the filters, score 1.
  std::vector<CompactResource> plain;
  std::vector<std::unique_ptr<Gathering>> parts;
  size_t needOthers = keep;
  if (page && q.Limit > 0) needOthers = static_cast<size_t>(std::max(0, q.Offset)) + static_cast<size_t>(q.Limit);
  // The parts of one shard search share a floor as the shards of one search
  // do: a part's full group holds hits that the merged group's worst reaches.
  SearchFloor ownFloor;
  {
    std::shared_lock lock(mu_);
    snap = data_;
    const IndexData& d = *snap;
    CompiledFilter filter(d, q);
    if (q.Text.empty()) {
      for (uint32_t n = 0; n < d.accessTimes.size(); ++n)
        if (d.Holds(n) && filter.Pass(d.compactDocs[n])) plain.push_back(d.compactDocs[n]);
    } else {
      // The kinds and namespaces of the pools, for scoring and for the
      // matches of the hits after the lock.
      d.pools.Kinds.ForEachUnlocked([&](uint32_t n, std::string_view k) {
        kindTexts.push_back({k, n < d.kindLower.size() ? d.kindTerms.View(d.kindLower[n]) : std::string_view()});
      });
      d.pools.Namespaces.ForEachUnlocked([&](uint32_t n, std::string_view ns) {
        nsTexts.push_back({ns, n < d.nsLower.size() ? d.nsLowerTable.View(d.nsLower[n]) : std::string_view()});
      });
      std::string text = UnicodeLower(q.Text);
      std::string plural = utils::PluralizeKind(text);
      queryTerms.push_back(text);
      if (!plural.empty() && plural != text) queryTerms.push_back(plural);
      for (const auto& t : queryTerms) matchers.emplace_back(t);
      std::vector<const PostingList*> lists;
      std::vector<std::string> lookup = queryTerms;
      for (auto& t : tokenize(text))
        if (std::find(lookup.begin(), lookup.end(), t) == lookup.end()) lookup.push_back(std::move(t));
      for (const auto& t : lookup)
        if (const PostingList* list = d.invertedIdx.GetPostingList(t)) lists.push_back(list);
      auto nameLower = [&](const CompactResource& c) {
        return c.Name < d.nameLower.size() ? d.nameTerms.View(d.nameLower[c.Name]) : std::string_view();
      };
      // The document sets of the names (for a short text) and kinds near
      // the text and the kind definitions, looked up once for every part.
      std::vector<const DocSet*> nearSets;
      // The near kinds held by many documents (the lower-cased kind terms):
      // each part finds their documents by scanning its own stretch, where
      // handing out the sets' documents to the parts would take one thread
      // through most of the shard.
      std::vector<uint32_t> scanKindTerms;
      const size_t scanKindFrom = scanKindFrom_.load();
      // The kind definitions: marked in every search, and offered when the
      // text is longer than 2 bytes (kindDefs).
      const DocSet* kindDefSet = nullptr;
      if (uint32_t t; d.kindTerms.Find(kKindDefinitionKey, t) && t < d.kindDocs.size()) kindDefSet = &d.kindDocs[t];
      const DocSet* kindDefs = nullptr;
      // The distance within which a name is near the text (0: no lookup).
      int nearBound = 0;
      // A text of kWalkFrom bytes or more (and a plural that extends it)
      // has the names that may earn a name part found by a walk of its
      // clusters' sorted names: those that equal or start with it or come
      // within the fuzzy bound of either term. Its near names are among
      // them (the fuzzy bound of such a text is at least the near distance).
      // A candidate whose name the walk did not find earns a name part
      // only by holding a term past its start, which its brief rules out
      // for most.
      const std::string_view second = queryTerms.size() > 1 ? std::string_view(queryTerms[1]) : std::string_view();
      const bool walk = text.size() >= kWalkFrom && NearText::Usable(text, second);
      int walkNear = 0;
      if (text.size() > 2) {
        int bound = text.size() <= 4 ? 1 : text.size() <= 8 ? 2 : 3;
        uint32_t t;
        // A short text's near names come from the name tree, whose walk
        // stays narrow at distances of 1 and 2; at 3 the walk reaches much
        // of the tree, and each part finds them in its own stretch instead.
        if (walk) {
          walkNear = bound;
        } else if (bound < 3) {
          for (std::string_view name : d.bktName.Nearby(text, bound))
            if (d.nameTerms.Find(name, t) && t < d.nameDocs.size()) nearSets.push_back(&d.nameDocs[t]);
        } else {
          nearBound = bound;
        }
        for (std::string_view kind : d.bktKind.Nearby(text, bound)) {
          if (!d.kindTerms.Find(kind, t) || t >= d.kindDocs.size()) continue;
          if (d.kindDocs[t].Size() >= scanKindFrom) {
            scanKindTerms.push_back(t);
          } else {
            nearSets.push_back(&d.kindDocs[t]);
          }
        }
        kindDefs = kindDefSet;
      }
      // Where the near names of a longer text are found. An edit spoils the
      // start of at most one part of the text (the byte before the part and
      // its first bytes up to the longest prefix term), so a name within
      // nearBound edits of a text of more parts than that keeps one part
      // start whole, as the start of a part of its own: that prefix term is
      // one of the name's, and its list holds the name's document. The
      // lists of lookup terms were walked already (their documents are
      // taken, not held or filtered out), so the other prefix terms' lists
      // hold every near name left, and are walked when shorter than the
      // stretch; otherwise the stretch is scanned.
      std::vector<const PostingList*> nearLists;
      bool nearByLists = false;
      if (nearBound > 0) {
        const std::vector<std::string_view> starts = partStarts(text);
        if (starts.size() > static_cast<size_t>(nearBound)) {
          nearByLists = true;
          std::vector<std::string_view> seen;
          for (std::string_view start : starts) {
            if (std::find(seen.begin(), seen.end(), start) != seen.end() ||
                std::find(lookup.begin(), lookup.end(), start) != lookup.end())
              continue;
            seen.push_back(start);
            if (const PostingList* list = d.invertedIdx.GetPostingList(start)) nearLists.push_back(list);
          }
        }
      }
      // Only the stretch of document numbers that the cluster filter allows,
      // cut into parts; a document belongs to the part of its number, so
      // each part sees its documents' lookups in the order a whole walk does.
      auto [from, to] = filter.Span(d);
      if (d.accessTimes.size() == 0) {
        from = 1;
        to = 0;
      } else {
        to = std::min<uint32_t>(to, static_cast<uint32_t>(d.accessTimes.size() - 1));
      }
      const uint64_t len = from > to ? 0 : uint64_t{to} - from + 1;
      if (nearByLists) {
        uint64_t entries = 0;
        for (const PostingList* list : nearLists) entries += list->Len();
        if (entries > len) nearByLists = false;
      }
      const size_t partSize = searchPartSize_.load();
      // A search of this shard alone (it pages its own answer) takes parts
      // of the same size: cut finer, it waits on more of the runner's
      // threads to wake than the smaller parts save.
      size_t count =
          partSize == 0 || len <= partSize ? 1 : std::min<uint64_t>(kMaxSearchParts, (len + partSize - 1) / partSize);
      // Parts cost before any of them starts (a ranker and tables each, the
      // runner's threads woken): about what a tenth of a millisecond of
      // reading does. A search whose work comes to less than 1/kOnePartShare
      // of a part runs as one. Its work: the entries of its lists and near
      // sets in the stretch (a list's share of it taken as the stretch's
      // share of the shard), the names of its walk, and the stretch itself
      // where a part scans it (near kinds, near names without lists, or
      // nothing found).
      if (count > 1) {
        const double share = static_cast<double>(len) / static_cast<double>(d.accessTimes.size());
        double work = 0;
        for (const PostingList* list : lists) work += static_cast<double>(list->Len()) * share;
        if (nearByLists)
          for (const PostingList* list : nearLists) work += static_cast<double>(list->Len()) * share;
        for (const DocSet* set : nearSets) work += static_cast<double>(set->Size()) * share;
        if (walk)
          for (uint32_t cluster : filter.Clusters(static_cast<uint32_t>(d.clusterNames.size())))
            work += static_cast<double>(d.clusterNames[cluster].SortedCount() + d.clusterNames[cluster].TailCount());
        if (!scanKindTerms.empty() || (nearBound > 0 && !nearByLists) || work == 0) work += static_cast<double>(len);
        if (work < static_cast<double>(partSize / kOnePartShare)) count = 1;
      }
      SearchFloor* shared = floor ? floor : count > 1 ? &ownFloor : nullptr;
      const int64_t now = NowUnix();
      // Every part's ranker starts as a copy of one, whose tables by pool
      // kind and by name length are worked out once.
      Ranker first(matchers, kindTexts, nsTexts, now, needOthers, shared);
      first.Fields().LengthEarnsNothing(1);
      parts.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        uint32_t lo = len == 0 ? 1 : static_cast<uint32_t>(from + len * i / count);
        uint32_t hi = len == 0 ? 0 : static_cast<uint32_t>(from + len * (i + 1) / count - 1);
        parts.push_back(std::make_unique<Gathering>(lo, hi, i + 1 < count ? Ranker(first) : std::move(first)));
      }
      // The part of a document number in the stretch.
      auto partOf = [&](uint32_t n) {
        size_t i = std::min<size_t>(count - 1, static_cast<size_t>((uint64_t{n} - from) * count / len));
        while (i > 0 && n < parts[i]->lo) --i;
        while (i + 1 < count && n > parts[i]->hi) ++i;
        return i;
      };
      auto inStretch = [&](uint32_t n) { return len > 0 && n >= from && n <= to; };
      if (kindDefSet)
        kindDefSet->ForEach([&](uint32_t n) {
          if (!inStretch(n)) return;
          Gathering& g = *parts[partOf(n)];
          g.kindDefs[(n - g.lo) >> 6] |= uint64_t{1} << ((n - g.lo) & 63);
        });
      // Each near set walked once, its documents handed to their parts.
      for (const DocSet* set : nearSets)
        set->ForEach([&](uint32_t n) {
          if (inStretch(n)) parts[partOf(n)]->near.push_back(n);
        });
      // With a walk, the names that hold the text past their start (the
      // only ones that earn a part the walk does not find) are among the
      // documents of the shortest list of the terms such names hold (those
      // of the text's parts past its first): its documents are tested
      // instead of every candidate's brief. It is one of the lookup lists,
      // or the list of a lookup term's first bytes, so it costs about what
      // reading that list does, and it lets the lists be read quickly and
      // left early.
      const PostingList* holdList = nullptr;
      bool holdByList = false;
      if (walk && len > 0) {
        const std::vector<std::string_view> held = heldPartTerms(text);
        for (std::string_view term : held) {
          const PostingList* list = d.invertedIdx.GetPostingList(term);
          if (!list) {
            // No name holds the term, so none holds the text past its start.
            holdByList = true;
            holdList = nullptr;
            break;
          }
          if (!holdList || list->Len() < holdList->Len()) holdList = list;
        }
        if (holdList) holdByList = true;
      }
      const TermShape textShape(text);
      if (!parts.empty()) {
        std::vector<double> ceilings = parts[0]->ranker.Fields().FieldCeilings();
        for (auto& g : parts) {
          g->ranker.SetFieldCeilings(ceilings);
          for (size_t t = 0; t < ceilings.size() && t < 2; ++t) g->ceilings[t] = ceilings[t];
        }
      }
      // A candidate keeps the weight of the first term that found it even
      // when the ranker drops it. Once the part has found a candidate (so
      // that the full scan's rule is settled), one that certainly cannot
      // beat its group's worst kept hit is taken and dropped from its name
      // brief alone.
      auto consider = [&](Gathering& g, uint32_t n, float posting) {
        if (n < g.lo || n > g.hi) return;
        const size_t at = (n - g.lo) >> 6;
        uint64_t& word = g.taken[at];
        const uint64_t bit = uint64_t{1} << ((n - g.lo) & 63);
        if (word & bit) return;
        double namesBound = -1;
        if (walk && !(g.earns[at] & bit) && (holdByList || !g.ranker.Fields().MayHoldPastStart(d.nameBriefs[n]))) {
          // The name earns nothing: the raw score is the posting weight and
          // the kind's and namespace's parts.
          if (g.found) {
            // As CannotBeatNameless, with the floor read a little earlier.
            if ((++g.namelessSeen & 31) == 0) g.othersFloor = g.ranker.OthersFloor();
            const double raw = (posting + g.ceilings[0]) + g.ceilings[1];
            if (!(g.kindDefs[at] & bit) &&
                (raw * g.ranker.MaxBoost() <= g.othersFloor ||
                 raw * g.ranker.BoostBound(d.boostKeys[n]) <= g.othersFloor)) {
              word |= bit;
              return;
            }
            if (g.ranker.CannotBeatNameless((g.kindDefs[at] & bit) != 0, posting, [&] { return d.boostKeys[n]; })) {
              word |= bit;
              return;
            }
          }
          namesBound = 0;
        } else if (g.found && g.tryShortcut) {
          if (g.ranker.CannotBeat((g.kindDefs[at] & bit) != 0, posting, [&] { return d.boostKeys[n]; },
                                  d.nameLengths[n], d.nameBriefs[n], namesBound)) {
            word |= bit;
            ++g.shortcuts;
            return;
          }
          // Where most candidates' names may match the text (a short
          // text), the test only repeats the ranker's own: stop trying it.
          if ((++g.shortcutMisses & 255) == 0 && g.shortcuts < g.shortcutMisses / 4) g.tryShortcut = false;
        }
        if (d.accessTimes[n] == 0) return;
        const CompactResource& c = d.compactDocs[n];
        if (!filter.Pass(c)) return;
        word |= bit;
        g.found = true;
        g.ranker.Offer(c, posting, d.nameBriefs[n], namesBound,
                       [&] { return std::pair(d.pools.Names.GetUnlocked(c.Name), nameLower(c)); });
      };
      // Whether the candidates of the lists whose names earn nothing (by the
      // walk and the list of held terms) may be dropped in the lists' walk.
      const bool quick = walk && holdByList;
      // The most a candidate of the lists can score with `names` as its
      // name's part: the greatest weight of the lists, the field ceilings
      // and the greatest boost, raised past its rounding.
      // REQUIRES: parts is not empty.
      const double listsMost = [&] {
        double most = 0;
        for (const PostingList* list : lists) most = std::max(most, static_cast<double>(list->MostWeight()));
        return most;
      }();
      auto ceilingWith = [&](double names) {
        const Gathering& g = *parts[0];
        return (listsMost + g.ceilings[0] + g.ceilings[1] + names) * g.ranker.MaxBoost() * (1 + 1e-9);
      };
      if (walk && len > 0) {
        // The documents named as a query term are taken first, with the
        // weight of the first list that holds them (as the lists would take
        // them): their scores start the shared floor, which every part and
        // shard of the search reads from then on.
        for (const std::string& t : queryTerms) {
          uint32_t id;
          if (!d.nameTerms.Find(t, id) || id >= d.nameDocs.size()) continue;
          d.nameDocs[id].ForEach([&](uint32_t n) {
            if (!inStretch(n)) return;
            Gathering& g = *parts[partOf(n)];
            g.earns[(n - g.lo) >> 6] |= uint64_t{1} << ((n - g.lo) & 63);
            float posting = 0;
            for (const PostingList* list : lists)
              if (auto [w, held] = list->Get(n); held) {
                posting = w;
                break;
              }
            consider(g, n, posting);
          });
        }
        // The target clusters' blocks of sorted names, walked in as many
        // tasks as the search has parts.
        const NearText near(text, second);
        std::vector<std::pair<const SortedNames*, size_t>> sorted;
        size_t blocks = 0;
        for (uint32_t cluster : filter.Clusters(static_cast<uint32_t>(d.clusterNames.size()))) {
          sorted.emplace_back(&d.clusterNames[cluster], d.clusterNames[cluster].Blocks());
          blocks += sorted.back().second;
        }
        // A candidate whose name the walk would find only within the fuzzy
        // bound (not equal to the text, not starting with it) earns at
        // most both terms' whole fuzzy parts by its name. Once the shared
        // floor of the others reaches that with the greatest list weight,
        // the field ceilings and the greatest boost, no such name matters
        // there: the walk stops, the names that start with the text are
        // found in their sorted stretch, and the kind definitions' names
        // (the other group) are tested one by one. Only a shard that has
        // taken a candidate stops: one that has none yet may have only
        // near names, and must know whether it has them to settle the
        // full scan's rule.
        double stopAt = std::numeric_limits<double>::infinity();
        const bool taken = std::any_of(parts.begin(), parts.end(), [](const auto& g) { return g->found; });
        if (shared && taken) stopAt = ceilingWith(kNameWeights[3] * static_cast<double>(queryTerms.size()));
        std::atomic<bool> stopped{false};
        const size_t tasks = run && count > 1 ? std::max<size_t>(1, std::min(count, blocks)) : 1;
        std::vector<std::vector<NearName>> found(tasks);
        auto walkBlocks = [&](size_t i) {
          const size_t lo = blocks * i / tasks, hi = blocks * (i + 1) / tasks;
          for (size_t from = lo; from < hi; from += kWalkBlocks) {
            if (shared && shared->Others() >= stopAt) {
              stopped.store(true, std::memory_order_relaxed);
              return;
            }
            const size_t until = std::min(hi, from + kWalkBlocks);
            size_t base = 0;
            for (const auto& [names, n] : sorted) {
              const size_t first = std::max(from, base), last = std::min(until, base + n);
              if (first < last) names->FindNear(near, d.nameTerms, found[i], first - base, last - base);
              base += n;
            }
          }
        };
        if (tasks > 1) {
          (*run)(tasks, walkBlocks);
        } else {
          walkBlocks(0);
        }
        if (stopped.load()) {
          for (const auto& [names, n] : sorted) names->FindStarting(text, d.nameTerms, found[0]);
          if (kindDefSet) {
            Scorer& fields = parts[0]->ranker.Fields();
            kindDefSet->ForEach([&](uint32_t n) {
              if (!inStretch(n) || !d.Holds(n)) return;
              Gathering& g = *parts[partOf(n)];
              const std::string_view x = nameLower(d.compactDocs[n]);
              if (fields.NameScores(x)) g.earns[(n - g.lo) >> 6] |= uint64_t{1} << ((n - g.lo) & 63);
              if (matchers[0].Distance(x) <= walkNear) g.near.push_back(n);
            });
          }
        }
        // A name of the unsorted tails comes once for each document that
        // brought it (the same name in many namespaces): each is handed out
        // once.
        std::vector<NearName> names;
        for (auto& part : found) names.insert(names.end(), part.begin(), part.end());
        std::sort(names.begin(), names.end(), [](const NearName& a, const NearName& b) { return a.name < b.name; });
        names.erase(std::unique(names.begin(), names.end(),
                                [](const NearName& a, const NearName& b) { return a.name == b.name; }),
                    names.end());
        for (const NearName& name : names) {
          if (name.name >= d.nameDocs.size()) continue;
          d.nameDocs[name.name].ForEach([&](uint32_t n) {
            if (!inStretch(n)) return;
            Gathering& g = *parts[partOf(n)];
            g.earns[(n - g.lo) >> 6] |= uint64_t{1} << ((n - g.lo) & 63);
            if (name.distance <= walkNear) g.near.push_back(n);
          });
        }
      }
      // By pool kind: 0 when not a scanned near kind, else kNearKindScores
      // or kNearKindNothing as its part for the text.
      std::vector<uint8_t> scanKinds;
      if (!scanKindTerms.empty() && !parts.empty()) {
        scanKinds.assign(kindTexts.size(), 0);
        Scorer& fields = parts[0]->ranker.Fields();
        for (uint32_t k = 0; k < kindTexts.size() && k < d.kindLower.size(); ++k)
          if (std::find(scanKindTerms.begin(), scanKindTerms.end(), d.kindLower[k]) != scanKindTerms.end())
            scanKinds[k] = fields.KindScores(k) ? kNearKindScores : kNearKindNothing;
      }
      // What a candidate of the lists whose name earns nothing can score
      // at most: the greatest weight of the lists and the field ceilings,
      // with the greatest boost.
      double namelessCeiling = std::numeric_limits<double>::infinity();
      if (quick && !parts.empty()) namelessCeiling = ceilingWith(0);
      // What a candidate of the lists whose name neither equals nor starts
      // with a term can score at most: its name holds each term past its
      // start and comes within its fuzzy bound.
      double heldCeiling = std::numeric_limits<double>::infinity();
      if (quick && !parts.empty())
        heldCeiling = ceilingWith((kNameWeights[2] + kNameWeights[3]) * static_cast<double>(queryTerms.size()));
      auto gather = [&](size_t i) {
        Gathering& g = *parts[i];
        if (g.lo > g.hi) return;
        // Once no name that holds the text past its start can beat the
        // shared floor, the lists are left at once (heldCeiling is at least
        // namelessCeiling), and of such names only the kind definitions'
        // (a group of their own, which that floor does not bound) are
        // looked for, by their briefs.
        auto markHeld = [&](uint32_t n) {
          if (d.Holds(n) && g.ranker.Fields().MayHoldPastStart(d.nameBriefs[n]))
            g.earns[(n - g.lo) >> 6] |= uint64_t{1} << ((n - g.lo) & 63);
        };
        if (holdList) {
          if (!(g.found && g.ranker.OthersFloor() >= heldCeiling)) {
            holdList->IterateRange(g.lo, g.hi, [&](uint32_t n, float) { markHeld(n); });
          } else {
            for (size_t w = 0; w < g.kindDefs.size(); ++w)
              for (uint64_t bits = g.kindDefs[w]; bits != 0; bits &= bits - 1)
                markHeld(g.lo + static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(std::countr_zero(bits)));
          }
        }
        // Once a candidate of the lists whose name earns nothing (by the
        // walk and the held terms) cannot beat the shared floor, the rest
        // of the lists is not read: the candidates whose names may earn,
        // and the kind definitions (their own group), are taken with the
        // weight of the first list that holds them, as the lists would
        // take them.
        auto listsOut = [&] { return quick && g.found && g.ranker.OthersFloor() >= namelessCeiling; };
        // The common case of a long list, inline in its walk: a candidate
        // already taken, or whose name earns nothing, that is no kind
        // definition and that cannot beat the part's floor (read every 32
        // such candidates) with its boost key, is taken and dropped as
        // consider would. The part's tables are held here, where a store to
        // its taken bits cannot move them.
        uint64_t* const takenBits = g.taken.data();
        const uint64_t* const earnsBits = g.earns.data();
        const uint64_t* const kindDefBits = g.kindDefs.data();
        const uint32_t lo = g.lo;
        const double ceiling0 = g.ceilings[0], ceiling1 = g.ceilings[1], maxBoost = g.ranker.MaxBoost();
        bool dropping = quick && g.found;
        auto dropsQuickly = [&](uint32_t n, float posting) __attribute__((always_inline)) {
          const size_t at = (n - lo) >> 6;
          const uint64_t bit = uint64_t{1} << ((n - lo) & 63);
          if (takenBits[at] & bit) return true;
          if (!dropping || ((earnsBits[at] | kindDefBits[at]) & bit)) return false;
          if ((++g.namelessSeen & 31) == 0) g.othersFloor = g.ranker.OthersFloor();
          const double raw = (posting + ceiling0) + ceiling1;
          if (raw * maxBoost <= g.othersFloor || raw * g.ranker.BoostBound(d.boostKeys[n]) <= g.othersFloor) {
            takenBits[at] |= bit;
            return true;
          }
          return false;
        };
        bool skipped = false;
        uint32_t seen = 0;
        for (const PostingList* list : lists) {
          if (listsOut()) {
            skipped = true;
            break;
          }
          // Lists differ in how many of their names may match the text:
          // whether dropping candidates unread pays is judged per list.
          g.tryShortcut = true;
          g.shortcuts = g.shortcutMisses = 0;
          skipped = !list->IterateRangeWhile(g.lo, g.hi, [&](uint32_t doc, float weight) {
            if ((++seen & 255) == 0 && listsOut()) return false;
            if (!dropsQuickly(doc, weight)) {
              consider(g, doc, weight);
              dropping = quick && g.found;
            }
            return true;
          });
          if (skipped) break;
        }
        if (skipped) {
          std::vector<PostingList::Seeker> seekers;
          seekers.reserve(lists.size());
          for (const PostingList* list : lists) seekers.emplace_back(*list);
          for (size_t w = 0; w < g.taken.size(); ++w)
            for (uint64_t bits = (g.earns[w] | g.kindDefs[w]) & ~g.taken[w]; bits != 0; bits &= bits - 1) {
              const uint32_t n = g.lo + static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(std::countr_zero(bits));
              for (PostingList::Seeker& list : seekers)
                if (auto [weight, held] = list.Get(n); held) {
                  consider(g, n, weight);
                  break;
                }
            }
        }
        if (nearBound > 0) {
          // The names near the text: every document of the stretch whose
          // lower-cased name lies within the distance (the documents of the
          // names a walk of the name tree finds), sifted by the name lengths,
          // then the name briefs' floors, then the distance itself.
          const auto m = static_cast<int64_t>(text.size());
          // A document not taken whose name length may lie within the
          // distance (255: at least that).
          auto near = [&](uint32_t n) {
            const IndexData::NameBrief& brief = d.nameBriefs[n];
            if (brief.lower < 0xFFFF && EditFloor(textShape, brief, brief.lower) > nearBound) return;
            if (!d.Holds(n)) return;
            const CompactResource& c = d.compactDocs[n];
            if (c.Name != 0 && matchers[0].Distance(nameLower(c)) <= nearBound) consider(g, n, 0);
          };
          auto nearOne = [&](uint32_t n) {
            const int64_t len = d.nameLengths[n];
            if (len == 0 || (len < 255 && std::abs(len - m) > nearBound)) return;
            if (!(g.taken[(n - g.lo) >> 6] & (uint64_t{1} << ((n - g.lo) & 63)))) near(n);
          };
          if (nearByLists) {
            for (const PostingList* list : nearLists)
              list->IterateRange(g.lo, g.hi, [&](uint32_t n, float) { nearOne(n); });
          } else {
            const LengthSieve sieve(m, nearBound);
            for (uint64_t base = g.lo; base <= g.hi; base += 64) {
              const auto n0 = static_cast<uint32_t>(base);
              const uint64_t span = std::min<uint64_t>(64, uint64_t{g.hi} - base + 1);
              // The 64 documents of one word of `taken`, sifted by their
              // name lengths at once where they lie in one run.
              if (span < 64 || n0 / IndexData::kRun != (n0 + 63) / IndexData::kRun) {
                for (uint64_t at = base; at < base + span; ++at) nearOne(static_cast<uint32_t>(at));
                continue;
              }
              uint64_t mask = sieve.Mask(d.nameLengths.Run(n0) + n0 % IndexData::kRun) & ~g.taken[(n0 - g.lo) >> 6];
              for (; mask != 0; mask &= mask - 1) near(n0 + static_cast<uint32_t>(std::countr_zero(mask)));
            }
          }
        }
        for (uint32_t n : g.near) consider(g, n, 0);
        if (!scanKinds.empty()) {
          // The documents of the scanned near kinds. One whose kind,
          // namespace and name all earn nothing scores nothing: it is taken
          // as consider would take it, and not ranked.
          Scorer& fields = g.ranker.Fields();
          // Whether each namespace earns a part (-1: not yet worked out).
          std::vector<int8_t> nsEarns(nsTexts.size(), -1);
          auto nsEarnsNothing = [&](uint32_t ns) {
            if (ns >= nsEarns.size()) return true;
            if (nsEarns[ns] < 0) nsEarns[ns] = fields.NamespaceScores(ns) ? 1 : 0;
            return nsEarns[ns] == 0;
          };
          for (uint32_t n = g.lo; n <= g.hi; ++n) {
            if (!d.Holds(n)) continue;
            const CompactResource& c = d.compactDocs[n];
            if (c.Kind >= scanKinds.size() || scanKinds[c.Kind] == 0) continue;
            const size_t at = (n - g.lo) >> 6;
            const uint64_t bit = uint64_t{1} << ((n - g.lo) & 63);
            if (g.taken[at] & bit) continue;
            if (scanKinds[c.Kind] == kNearKindNothing && nsEarnsNothing(c.Namespace) &&
                !fields.NameMayEarn(d.nameLengths[n], d.nameBriefs[n])) {
              if (filter.Pass(c)) {
                g.taken[at] |= bit;
                g.found = true;
              }
              continue;
            }
            consider(g, n, 0);
          }
        }
        if (kindDefs) {
          kindDefs->ForEach([&](uint32_t n) {
            if (n >= g.lo && n <= g.hi && d.Holds(n) && nameLower(d.compactDocs[n]).find(text) != std::string_view::npos)
              consider(g, n, 0);
          });
        }
      };
      if (count > 1 && run) {
        (*run)(count, gather);
      } else {
        for (size_t i = 0; i < count; ++i) gather(i);
      }
      if (std::none_of(parts.begin(), parts.end(), [](const auto& g) { return g->found; }) && from <= to) {
        // The full scan, in the same parts. Without a posting weight a
        // document scores only through a field that matches, so only the
        // documents of matching names, kinds and namespaces are offered: the
        // same hits as offering every document.
        Scorer& fields = parts[0]->ranker.Fields();
        std::vector<uint8_t> kindScores(d.kindDocs.size(), 0), nsScores(nsTexts.size(), 0);
        for (uint32_t k = 0; k < kindTexts.size(); ++k)
          if (k < d.kindLower.size() && d.kindLower[k] < kindScores.size() && fields.KindScores(k))
            kindScores[d.kindLower[k]] = 1;
        for (uint32_t ns = 0; ns < nsTexts.size(); ++ns) nsScores[ns] = fields.NamespaceScores(ns);
        auto scan = [&](size_t i) {
          Gathering& g = *parts[i];
          Scorer& names = g.ranker.Fields();
          for (uint32_t n = g.lo; n <= g.hi; ++n) {
            if (!d.Holds(n)) continue;
            const CompactResource& c = d.compactDocs[n];
            if (!filter.Pass(c)) continue;
            const bool kind = c.Kind < d.kindLower.size() && d.kindLower[c.Kind] < kindScores.size() &&
                              kindScores[d.kindLower[c.Kind]];
            const bool ns = c.Namespace < nsScores.size() && nsScores[c.Namespace];
            if (kind || ns) {
              consider(g, n, 0);
              continue;
            }
            // After a walk, a name earns a part only if the walk found it or
            // it may hold the text past its start, as for any candidate.
            if (walk && !(g.earns[(n - g.lo) >> 6] & (uint64_t{1} << ((n - g.lo) & 63))) &&
                !names.MayHoldPastStart(d.nameBriefs[n]))
              continue;
            if (names.NameMayEarn(d.nameLengths[n], d.nameBriefs[n]) && names.NameScores(nameLower(c)))
              consider(g, n, 0);
          }
        };
        if (count > 1 && run) {
          (*run)(count, scan);
        } else {
          for (size_t i = 0; i < count; ++i) scan(i);
        }
      }
    }
  }

  // The hits rebuilt with no lock: the candidates' views point into strings
  // of `snap`, which no writer moves or changes.
  std::vector<PartHit> answer;
  if (parts.empty()) {
    answer.reserve(plain.size());
    for (uint32_t i = 0; i < plain.size(); ++i) answer.push_back({0, i, 1.0});
  } else {
    // Each part's groups, merged: the 5 best kind definitions, then the
    // `needOthers` best others (all of them when 0).
    std::vector<PartHit> others;
    for (uint32_t p = 0; p < parts.size(); ++p) {
      for (const Scored& s : parts[p]->ranker.TakeKindDefinitions()) answer.push_back({p, s.cand, s.score});
      for (const Scored& s : parts[p]->ranker.TakeOthers()) others.push_back({p, s.cand, s.score});
    }
    if (parts.size() > 1) {
      auto byScore = [](const PartHit& a, const PartHit& b) { return a.score > b.score; };
      std::sort(answer.begin(), answer.end(), byScore);
      if (answer.size() > kMaxKindDefinitionHits) answer.resize(kMaxKindDefinitionHits);
      std::sort(others.begin(), others.end(), byScore);
      if (needOthers > 0 && others.size() > needOthers) others.resize(needOthers);
    }
    answer.insert(answer.end(), others.begin(), others.end());
  }
  if (page) ApplyPage(answer, q.Offset, q.Limit);
  out.reserve(answer.size());
  for (const auto& s : answer) {
    SearchResult r;
    r.Score = s.score;
    if (parts.empty()) {
      r.Resource = plain[s.cand].ToSearchable(snap->pools);
    } else {
      const Candidate& cand = parts[s.part]->ranker.Candidates()[s.cand];
      r.Resource = cand.c.ToSearchable(snap->pools);
      auto text = [](const std::vector<PoolText>& texts, uint32_t n) { return n < texts.size() ? texts[n] : PoolText{}; };
      PoolText kind = text(kindTexts, cand.c.Kind), ns = text(nsTexts, cand.c.Namespace);
      std::vector<SearchMatch> matches;
      CollectMatches({cand.name, cand.nameL, kind.stored, kind.lower, ns.stored, ns.lower}, matchers, matches);
      r.Matches = Dedupe(std::move(matches));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<KindInfo> MemoryIndex::FindKindsLike(std::string_view text, const std::vector<std::string>& clusters,
                                                 int limit) const {
  std::vector<KindInfo> prefix, contains;
  std::string t = UnicodeLower(TrimSpace(text));
  if (t.empty()) return prefix;
  std::shared_lock lock(mu_);
  const IndexData& d = *data_;
  std::vector<std::pair<std::string_view, uint32_t>> kinds;
  d.kindTerms.ForEach([&](uint32_t n, std::string_view k) {
    if (k != kKindDefinitionKey && k.find(t) != std::string_view::npos) kinds.emplace_back(k, n);
  });
  std::sort(kinds.begin(), kinds.end());
  struct ComboHash {
    size_t operator()(const std::array<uint32_t, 4>& a) const {
      size_t h = 0;
      for (uint32_t v : a) h = h * 1099511628211ull ^ v;
      return h;
    }
  };
  for (const auto& [kind, n] : kinds) {
    if (n >= d.kindDocs.size()) continue;
    bool isPrefix = kind.starts_with(t);
    auto& list = isPrefix ? prefix : contains;
    boost::unordered_flat_map<std::array<uint32_t, 4>, size_t, ComboHash> combos;
    d.kindDocs[n].ForEach([&](uint32_t doc) {
      if (!d.Holds(doc)) return;
      const CompactResource& c = d.compactDocs[doc];
      std::string_view cluster = d.pools.Clusters.GetUnlocked(c.Cluster);
      if (!clusters.empty() && std::find(clusters.begin(), clusters.end(), cluster) == clusters.end()) return;
      std::array<uint32_t, 4> key{c.Cluster, c.Kind, c.Group, c.Version};
      auto [it, fresh] = combos.emplace(key, list.size());
      if (fresh)
        list.push_back(KindInfo{std::string(cluster), std::string(d.pools.Kinds.GetUnlocked(c.Kind)),
                                std::string(d.pools.Groups.GetUnlocked(c.Group)),
                                std::string(d.pools.Versions.GetUnlocked(c.Version)), false});
      if (c.Namespace != 0) list[it->second].Namespaced = true;
    });
  }
  prefix.insert(prefix.end(), contains.begin(), contains.end());
  if (limit > 0 && prefix.size() > static_cast<size_t>(limit)) prefix.resize(static_cast<size_t>(limit));
  return prefix;
}

std::vector<std::string> MemoryIndex::Suggestions(std::string_view prefix, int limit) const {
  std::vector<std::string> words;
  std::string p = UnicodeLower(TrimSpace(prefix));
  if (p.empty()) return words;
  {
    std::shared_lock lock(mu_);
    auto collect = [&](uint32_t, std::string_view w) {
      if (w.starts_with(p)) words.emplace_back(w);
    };
    data_->kindTerms.ForEach(collect);
    data_->nameTerms.ForEach(collect);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (limit > 0 && words.size() > static_cast<size_t>(limit)) words.resize(static_cast<size_t>(limit));
  return words;
}

std::vector<std::string> MemoryIndex::ListResourceIDsByType(std::string_view cluster, std::string_view group,
                                                            std::string_view version, std::string_view kind) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  const IndexData& d = *data_;
  uint32_t t;
  if (!d.kindTerms.Find(UnicodeLower(kind), t) || t >= d.kindDocs.size()) return out;
  d.kindDocs[t].ForEach([&](uint32_t n) {
    if (!d.Holds(n)) return;
    const CompactResource& c = d.compactDocs[n];
    if (d.pools.Clusters.GetUnlocked(c.Cluster) == cluster && d.pools.Groups.GetUnlocked(c.Group) == group &&
        d.pools.Versions.GetUnlocked(c.Version) == version)
      out.emplace_back(d.pools.IDs.GetUnlocked(c.ID));
  });
  return out;
}

}  // namespace halcyra::search
