// A cluster's sorted names: the walk finds exactly the names that equal or
// start with a text or lie within the fuzzy bound of it or of its plural,
// with their distances, and the prefix lookup exactly those that start with
// it, through sorting, merging and the unsorted tail.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "search/storage/bk_tree.h"
#include "search/storage/sorted_names.h"
#include "search/storage/string_table.h"

namespace halcyra::search {
namespace {

// Names shaped like object names: application words, roles and hashes
// joined by "-", and now and then a byte above 0x7F, a name of more than
// 255 bytes or one of a single byte.
class NameMaker {
 public:
  explicit NameMaker(uint32_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string Hash(size_t len) {
    static constexpr std::string_view kChars = "bcdfghjklmnpqrstvwxz2456789";
    std::string s;
    for (size_t i = 0; i < len; ++i) s += kChars[Pick(kChars.size())];
    return s;
  }
  std::string Name() {
    static const char* kWords[] = {"payments", "checkout", "cart", "pay", "payment", "orders", "auth"};
    static const char* kRoles[] = {"api", "web", "worker", "db"};
    switch (Pick(12)) {
      case 0:
        return std::string(1, static_cast<char>('a' + Pick(3)));
      case 1:
        return std::string(256 + Pick(40), 'p') + Hash(3);
      case 2:
        return std::string(kWords[Pick(7)]) + "-\xc3\xa9t\xc3\xa9-" + Hash(4);
      default: {
        std::string s = std::string(kWords[Pick(7)]) + "-" + kRoles[Pick(4)];
        if (Pick(3) > 0) s += "-" + Hash(9 + Pick(2));
        if (Pick(2) > 0) s += "-" + Hash(5);
        return s;
      }
    }
  }
  // A text near a name: the name cut or with a few edits.
  std::string Near(std::string s) {
    if (s.empty()) return "x";
    if (Pick(4) == 0) s.resize(1 + Pick(s.size()));
    for (size_t e = Pick(4); e > 0 && !s.empty(); --e) {
      size_t at = Pick(s.size());
      switch (Pick(3)) {
        case 0: s[at] = static_cast<char>('a' + Pick(26)); break;
        case 1: s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<char>('a' + Pick(26))); break;
        default: s.erase(s.begin() + static_cast<ptrdiff_t>(at)); break;
      }
    }
    return s.empty() ? "q" : s;
  }

 private:
  std::mt19937 rng_;
};

// What the walk must find, from the scores' own rules.
std::map<uint32_t, int> Expected(const StringTable& names, const std::set<uint32_t>& held, std::string_view text,
                                 std::string_view second) {
  std::map<uint32_t, int> out;
  for (uint32_t id : held) {
    std::string_view x = names.View(id);
    bool found = x.starts_with(text) || (text.size() > 2 && fuzzySimilarity(text, x) > 0.6) ||
                 (second.size() > 2 && fuzzySimilarity(second, x) > 0.6);
    if (found) out[id] = levenshteinDistance(text, x);
  }
  return out;
}

// The names a walk finds, block by block when `split` (as the parts of a
// search walk them).
std::map<uint32_t, int> Found(const SortedNames& sorted, const StringTable& names, std::string_view text,
                              std::string_view second, bool split = false) {
  std::vector<NearName> got;
  if (split) {
    for (size_t b = 0; b < sorted.Blocks(); ++b) sorted.FindNear(NearText(text, second), names, got, b, b + 1);
  } else {
    sorted.FindNear(NearText(text, second), names, got);
  }
  std::map<uint32_t, int> out;
  for (const NearName& n : got) {
    auto [it, fresh] = out.emplace(n.name, n.distance);
    EXPECT_TRUE(fresh || it->second == n.distance) << names.View(n.name);
  }
  return out;
}

// The names that start with a text, each with the bytes it has more.
std::map<uint32_t, int> StartingExpected(const StringTable& names, const std::set<uint32_t>& held,
                                         std::string_view text) {
  std::map<uint32_t, int> out;
  for (uint32_t id : held)
    if (names.View(id).starts_with(text)) out[id] = static_cast<int>(names.View(id).size() - text.size());
  return out;
}
std::map<uint32_t, int> Starting(const SortedNames& sorted, const StringTable& names, std::string_view text) {
  std::vector<NearName> got;
  sorted.FindStarting(text, names, got);
  std::map<uint32_t, int> out;
  for (const NearName& n : got) {
    auto [it, fresh] = out.emplace(n.name, n.distance);
    EXPECT_TRUE(fresh || it->second == n.distance) << names.View(n.name);
  }
  return out;
}

TEST(SortedNames, WalkFindsWhatTheScoresCountThroughSortsAndTheTail) {
  NameMaker make(11);
  StringTable names;
  SortedNames sorted;
  std::set<uint32_t> held;
  // Rounds of names: some sorted in at once, some left in the tail, some
  // given again.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 150; ++i) {
      uint32_t id = names.Intern(make.Name());
      sorted.Add(id);
      held.insert(id);
      if (make.Pick(10) == 0) sorted.Add(id);
    }
    if (round % 3 != 2) sorted.Sort(names);
    std::vector<uint32_t> ids(held.begin(), held.end());
    for (int q = 0; q < 300; ++q) {
      std::string text = make.Near(std::string(names.View(ids[make.Pick(ids.size())])));
      if (text.size() > 60) text.resize(60);
      static const char* kEndings[] = {"", "s", "es", "ies"};
      std::string second = text + kEndings[make.Pick(4)];
      if (second == text) second.clear();
      ASSERT_TRUE(NearText::Usable(text, second));
      const auto expected = Expected(names, held, text, second);
      EXPECT_EQ(Found(sorted, names, text, second), expected)
          << "text '" << text << "' second '" << second << "' round " << round;
      EXPECT_EQ(Found(sorted, names, text, second, true), expected) << "by blocks: text '" << text << "'";
      EXPECT_EQ(Starting(sorted, names, text), StartingExpected(names, held, text))
          << "starting: text '" << text << "'";
    }
  }
  // The last round stayed in the tail.
  EXPECT_GT(sorted.SortedCount(), 400u);
  EXPECT_GT(sorted.TailCount(), 100u);
}

TEST(SortedNames, UsableTermsAndBoundaryTexts) {
  struct Case {
    std::string text, second;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"payments-api", "", true},
      {"payments-api", "payments-apis", true},
      {"policy", "policies", false},  // the plural does not extend the text
      {"", "", false},
      {std::string(64, 'a'), "", true},
      {std::string(65, 'a'), "", false},
      {std::string(63, 'a'), std::string(63, 'a') + "s", true},
      {std::string(64, 'a'), std::string(64, 'a') + "s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NearText::Usable(c.text, c.second), c.usable) << c.text << " " << c.second;

  // Texts of 1 and 2 bytes find only the names that start with them; a
  // text of 64 bytes, its equal and its near names; "abcde" is out of
  // reach of "xazzz" two bytes in, but "xbcde" after it parts from it
  // sooner and is one edit away.
  StringTable names;
  SortedNames sorted;
  std::set<uint32_t> held;
  for (std::string s : std::vector<std::string>{"a", "ab", "abc", "b", std::string(64, 'z'), std::string(63, 'z') + "y",
                        std::string(60, 'z'), std::string(300, 'z'), "xazzz", "xbcde"}) {
    uint32_t id = names.Intern(s);
    sorted.Add(id);
    held.insert(id);
  }
  sorted.Sort(names);
  for (std::string text : std::vector<std::string>{"a", "ab", "b", std::string(64, 'z'), std::string(40, 'z'), "abcde"})
    EXPECT_EQ(Found(sorted, names, text, ""), Expected(names, held, text, "")) << text;
}

}  // namespace
}  // namespace halcyra::search
