// The item cache: row keys, replacement, deletion by key, and which topics
// it lists.
#include "k8s/watcher/item_cache.h"

#include <algorithm>
#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace halcyra::watcher {
namespace {

// The row is const once wrapped, and the shared pointer gives it an identity that tests compare to
// see which row the cache holds.
ItemRef Row(boost::json::object o) { return std::make_shared<const SimplifiedItem>(std::move(o)); }

// The key is "namespace/name", or the name alone when the namespace is missing, empty or not a
// text. A missing name counts as empty but keeps the slash after a namespace, giving "a/", and a
// row with neither part has the empty key.
TEST(ItemKey, FromNamespaceAndName) {
  struct Case {
    const char* name;
    boost::json::object row;
    std::string key;
  } cases[] = {
      {"namespaced", {{"name", "x"}, {"namespace", "a"}}, "a/x"},
      {"cluster-scoped without namespace", {{"name", "node-1"}}, "node-1"},
      {"empty namespace", {{"name", "node-1"}, {"namespace", ""}}, "node-1"},
      {"namespace not a text", {{"name", "x"}, {"namespace", 5}}, "x"},
      {"no name", {{"namespace", "a"}}, "a/"},
      {"name not a text", {{"name", 7}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetItemKey(c.row), c.key);
  }
}

TEST(ResourceCache, KeepsSameNameInTwoNamespacesAndReplacesByKey) {
  ResourceCache cache;
  cache.Set("t", Row({{"name", "x"}, {"namespace", "a"}, {"v", 1}}));
  cache.Set("t", Row({{"name", "x"}, {"namespace", "b"}}));
  EXPECT_EQ(cache.Count("t"), 2u);

  // Kept in a variable so that the search below can compare pointers, not contents.
  auto replacement = Row({{"name", "x"}, {"namespace", "a"}, {"v", 2}});
  cache.Set("t", replacement);
  EXPECT_EQ(cache.Count("t"), 2u);
  auto all = cache.GetAll("t");
  EXPECT_NE(std::find(all.begin(), all.end(), replacement), all.end()) << "the stored row is the one set, not a copy";

  // Only the key matters for a delete.
  cache.Delete("t", *Row({{"name", "x"}, {"namespace", "a"}, {"other", true}}));
  ASSERT_EQ(cache.Count("t"), 1u);
  // The row in namespace "b" is left, so the delete did not go by the name "x" alone.
  EXPECT_EQ(cache.GetAll("t")[0]->at("namespace").as_string(), "b");
}

// Example of two different rows that share a key: name "b/c" in namespace "a" and name "c" in
// namespace "a/b" both give "a/b/c", so the second takes the place of the first.
TEST(ResourceCache, RowsMatchByTheTextOfTheirKeys) {
  // Each case sets `first`, then `second`: the same key text replaces the
  // first row, whatever namespace and name made it.
  struct Case {
    const char* name;
    boost::json::object first, second;
    bool replaces;
  } cases[] = {
      {"same namespace and name", {{"name", "x"}, {"namespace", "a"}}, {{"name", "x"}, {"namespace", "a"}}, true},
      {"the slash moved between the parts", {{"name", "b/c"}, {"namespace", "a"}},
       {{"name", "c"}, {"namespace", "a/b"}}, true},
      {"a cluster-scoped name that reads like a key", {{"name", "a/x"}}, {{"name", "x"}, {"namespace", "a"}}, true},
      {"empty namespace is the name alone", {{"name", "x"}, {"namespace", ""}}, {{"name", "x"}}, true},
      {"other name", {{"name", "x"}, {"namespace", "a"}}, {{"name", "y"}, {"namespace", "a"}}, false},
      {"namespace and name swapped", {{"name", "x"}, {"namespace", "a"}}, {{"name", "a"}, {"namespace", "x"}}, false},
      {"a prefix of the key", {{"name", "x"}, {"namespace", "a"}}, {{"name", "a/"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceCache cache;
    cache.Set("t", Row(c.first));
    auto second = Row(c.second);
    cache.Set("t", second);
    // One row left means the second replaced the first; two means their keys differ.
    EXPECT_EQ(cache.Count("t"), c.replaces ? 1u : 2u);
    auto all = cache.GetAll("t");
    // Checked by pointer in both outcomes, since a count of one alone would not show which row
    // survived.
    EXPECT_NE(std::find(all.begin(), all.end(), second), all.end()) << "the last row set is kept";
  }
}

TEST(ResourceCache, KeysOfTheRowsAndDeletionByKey) {
  ResourceCache cache;
  cache.Set("t", Row({{"name", "x"}, {"namespace", "a"}}));
  // The caller supplies the key here. It matches what GetItemKey gives for the row, which the loop
  // below relies on.
  cache.SetWithKey("t", "node-1", Row({{"name", "node-1"}}));
  auto with_keys = cache.GetAllWithKeys("t");
  std::vector<std::string> keys;
  for (const auto& [key, row] : with_keys) {
    EXPECT_EQ(key, GetItemKey(*row));
    keys.push_back(key);
  }
  // Sorted because the test does not rely on the order in which the cache returns its rows.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/x", "node-1"}));

  // "a/" is the start of the stored key "a/x" and "x" is its end; neither may match.
  cache.DeleteKey("t", "a/");
  cache.DeleteKey("t", "x");
  EXPECT_EQ(cache.Count("t"), 2u) << "only a whole key deletes";
  cache.DeleteKey("t", "a/x");
  // An unknown topic is ignored, and the row with the same key under "t" stays.
  cache.DeleteKey("absent", "node-1");
  ASSERT_EQ(cache.Count("t"), 1u);
  EXPECT_EQ(cache.GetAll("t")[0]->at("name").as_string(), "node-1");
}

// A topic appears with its first row and remains listed after its last row is deleted; only Clear
// removes it. Callers therefore cannot take a listed topic to mean that it has rows.
TEST(ResourceCache, TopicsListEmptiedTopicsUntilCleared) {
  ResourceCache cache;
  cache.Delete("absent", *Row({{"name", "x"}}));
  EXPECT_TRUE(cache.Topics().empty()) << "a delete does not create the topic";

  cache.Set("t", Row({{"name", "x"}}));
  cache.Delete("t", *Row({{"name", "x"}}));
  EXPECT_EQ(cache.Count("t"), 0u);
  EXPECT_TRUE(cache.GetAll("t").empty());
  // The topic has no rows left but is still listed.
  EXPECT_EQ(cache.Topics(), std::vector<std::string>{"t"});

  cache.Clear("t");
  EXPECT_TRUE(cache.Topics().empty());
  // Counting a topic that is gone gives zero, the same answer as for an emptied one, so Count
  // cannot tell the two apart.
  EXPECT_EQ(cache.Count("t"), 0u);
}

}  // namespace
}  // namespace halcyra::watcher
