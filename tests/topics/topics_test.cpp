/*
 * Checks the text form of topics and the string helpers for cutting them. A cluster id may itself
 * contain ":", so an items topic can only be read from its end, and the cases centre on that.
 * Building and parsing are tested apart and then as a round trip, which is not fully symmetric:
 * "_" becomes empty when a topic is built but is kept as written when one is parsed.
 */
#include "topics/topics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::topics {
namespace {

// The cluster, version and resource keep a "_", and only the exact text "_" counts: "__" and "_x"
// pass through.
TEST(BuildItemsTopic, UnderscoreMeansEmptyOnlyForGroupAndNamespace) {
  EXPECT_EQ(BuildItemsTopic("c1", "_", "v1", "pods", "_"), "items:c1::v1:pods:");
  EXPECT_EQ(BuildItemsTopic("c1", "apps", "v1", "deployments", "default"), "items:c1:apps:v1:deployments:default");
  EXPECT_EQ(BuildItemsTopic("_", "", "_", "_", ""), "items:_::_:_:");
  EXPECT_EQ(BuildItemsTopic("c1", "__", "v1", "pods", "_x"), "items:c1:__:v1:pods:_x");
}

// Behind the prefix, the last four ":" cut off group, version, resource and namespace, and what
// remains is the cluster. In the first case default, pods, v1 and an empty group come off, leaving
// vcluster:host:ns:vc.
TEST(ParseItemsTopic, SplitsFromTheEnd) {
  struct Case {
    const char* topic;
    std::optional<ItemsTopic> want;
  };
  const Case cases[] = {
      {"items:vcluster:host:ns:vc::v1:pods:default", ItemsTopic{"vcluster:host:ns:vc", "", "v1", "pods", "default"}},
      {"items:c1::v1:pods:", ItemsTopic{"c1", "", "v1", "pods", ""}},
      {"items:c1:_:v1:pods:_", ItemsTopic{"c1", "_", "v1", "pods", "_"}},  // parts come back as written
      {"items:c1:apps:v1:deployments:default", ItemsTopic{"c1", "apps", "v1", "deployments", "default"}},
      {"items:::::", ItemsTopic{"", "", "", "", ""}},
      {"items:c1:apps:v1", std::nullopt},         // three ":" after the prefix
      {"items:c1:apps:v1:pods", std::nullopt},    // three ":" after the prefix
      {"counts:c1:a:b:c:d:e", std::nullopt},      // enough ":" but not an items topic
      {"Items:c1::v1:pods:", std::nullopt},
      {"items", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(ParseItemsTopic(c.topic), c.want);
  }
}

TEST(ParseItemsTopic, ReadsBackWhatBuildMade) {
  struct Case {
    const char *cluster, *group, *version, *resource, *ns;
  };
  const Case cases[] = {
      {"c1", "_", "v1", "pods", "_"},
      {"vcluster:h:ns:vc", "apps", "v1", "deployments", "kube-system"},
      {"arn:aws:eks:eu-west-1:1234:cluster/prod", "networking.k8s.io", "v1", "ingresses", ""},
      {"c1", "", "v1", "Pod", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cluster);
    auto parsed = ParseItemsTopic(BuildItemsTopic(c.cluster, c.group, c.version, c.resource, c.ns));
    ASSERT_TRUE(parsed.has_value());
    // Build has already emptied a "_" group or namespace, so the expected value needs the same
    // change.
    auto empty_if_underscore = [](std::string s) { return s == "_" ? std::string() : s; };
    EXPECT_EQ(*parsed, (ItemsTopic{c.cluster, empty_if_underscore(c.group), c.version, c.resource,
                                   empty_if_underscore(c.ns)}));
  }
}

TEST(OtherTopics, HoldTheClusterUnchanged) {
  EXPECT_EQ(BuildCountsTopic("c1"), "counts:c1");
  EXPECT_EQ(BuildDashboardTopic("vcluster:h:ns:vc"), "dashboard:vcluster:h:ns:vc");
  EXPECT_EQ(BuildHelmReleasesTopic("a:b"), "helm:releases:a:b");
}

using Parts = std::vector<std::string_view>;

// The number limits the parts, not the cuts: with 2, "a:b:c" is cut once and the last part keeps
// its ":".
TEST(SplitN, CutsFromTheLeft) {
  EXPECT_EQ(SplitN("a:b:", ":", 5), (Parts{"a", "b"}));  // no empty last part
  EXPECT_EQ(SplitN("", ":", 5), Parts{});
  EXPECT_EQ(SplitN("a:b:c", ":", 2), (Parts{"a", "b:c"}));
  EXPECT_EQ(SplitN("a::b", ":", 5), (Parts{"a", "", "b"}));
  EXPECT_EQ(SplitN("abc", ":", 5), (Parts{"abc"}));
  EXPECT_EQ(SplitN("a:b", ":", 1), (Parts{"a:b"}));
}

// A limit of n means n - 1 cuts from the right, so 5 leaves "a:b" whole in front. An empty last
// part is kept here, but lost when too few separators force the fallback.
TEST(SplitNFromEnd, CutsAtTheLastOccurrences) {
  EXPECT_EQ(SplitNFromEnd("a:b:c:d:e:f", ":", 5), (Parts{"a:b", "c", "d", "e", "f"}));
  EXPECT_EQ(SplitNFromEnd("a::b:", ":", 4), (Parts{"a", "", "b", ""}));
  EXPECT_EQ(SplitNFromEnd("a:b", ":", 1), (Parts{"a:b"}));
  EXPECT_EQ(SplitNFromEnd("", ":", 0), (Parts{""}));
  // Too few occurrences: SplitN's answer.
  EXPECT_EQ(SplitNFromEnd("a:b:", ":", 5), (Parts{"a", "b"}));
  // Separators longer than one character.
  EXPECT_EQ(SplitNFromEnd("a--b--c", "--", 2), (Parts{"a--b", "c"}));
}

TEST(IndexOf, FirstPositionOrMinusOne) {
  EXPECT_EQ(IndexOf("a:b:c", ":"), 1);
  EXPECT_EQ(IndexOf("abc", ":"), -1);
  EXPECT_EQ(IndexOf("", ":"), -1);
}

}  // namespace
}  // namespace halcyra::topics
