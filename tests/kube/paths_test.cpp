/*
 * Pins how request URLs are put together: which names may stand as one path segment, how text is
 * escaped for a query or a path, and how the parts of an API path are joined. The segment checks
 * are tested alone first, and their messages then turn up again as the errors of BuildApiPath.
 * Path escaping likewise shows in a built path, where the name "w 1" becomes "w%201". The tests
 * share no state and can run in any order.
 */
#include "kube/apimachinery/paths.h"

#include <gtest/gtest.h>

namespace halcyra::kube {
namespace {

// The dot rules apply to the segment as a whole, so "..a" passes, while a slash or percent is
// refused anywhere in it. Reasons are collected and not cut off at the first: "/%" yields two, in
// a fixed order.
TEST(PathSegments, RefuseDotsSlashesAndPercents) {
  using Reasons = std::vector<std::string>;
  EXPECT_EQ(IsValidPathSegmentName("."), Reasons{"may not be '.'"});
  EXPECT_EQ(IsValidPathSegmentName(".."), Reasons{"may not be '..'"});
  EXPECT_EQ(IsValidPathSegmentName("a/b"), Reasons{"may not contain '/'"});
  EXPECT_EQ(IsValidPathSegmentName("a%2F"), Reasons{"may not contain '%'"});
  EXPECT_EQ(IsValidPathSegmentName("/%"), (Reasons{"may not contain '/'", "may not contain '%'"}));
  EXPECT_TRUE(IsValidPathSegmentName("..a").empty());
  EXPECT_TRUE(IsValidPathSegmentName("web:8080").empty());

  // The first argument only labels the message. Several reasons are joined by a space within one
  // pair of brackets, as the namespace check below shows.
  auto s = ValidatePathSegment("resource name", "a/b");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid resource name \"a/b\": [may not contain '/']");
  EXPECT_EQ(s.error().kind(), ErrorKind::kInvalid);
  s = ValidatePathSegment("namespace", "x/%");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid namespace \"x/%\": [may not contain '/' may not contain '%']");
  EXPECT_TRUE(ValidatePathSegment("resource", "pods").has_value());
}

// In a query a space becomes "+", so a real plus has to become %2B. In a path a space is %20, and
// plus, ampersand and equals sign stay as they are. Escaping works on UTF-8 bytes, which is why é
// gives %C3%A9.
TEST(Escaping, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b&c=d/é?#+"), "a+b%26c%3Dd%2F%C3%A9%3F%23%2B");
  EXPECT_EQ(QueryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(QueryEscape("a b/c?d=é"), "a+b%2Fc%3Fd%3D%C3%A9");
  EXPECT_EQ(QueryEscape("app in (a,b)"), "app+in+%28a%2Cb%29");
  EXPECT_EQ(PathEscape("a b:c@d?e/f$&+,;="), "a%20b:c@d%3Fe%2Ff$&+,;=");
  // Keys are sorted, but values of one key keep the order they were given in: a=2 stays before
  // a=1.
  EXPECT_EQ(EncodeQuery({{"limit", "500"}, {"labelSelector", "a=b,c in (d)"}, {"continue", "x y"}, {"a", "2"}, {"a", "1"}}),
            "a=2&a=1&continue=x+y&labelSelector=a%3Db%2Cc+in+%28d%29&limit=500");
  EXPECT_EQ(EncodeQuery({}), "");
}

// The parts are group, version, resource, namespace, name, subresource and path suffix. An empty
// group selects /api, any other /apis/<group>. Empty parts add no segment, and the suffix loses
// its outer slashes and doubled inner ones.
TEST(BuildApiPath, CoreAndNamedGroups) {
  struct Case {
    ApiPath parts;
    const char* want;
  };
  const Case cases[] = {
      {{"", "v1", "", "", "", "", ""}, "/api/v1"},
      {{"apps", "v1", "", "", "", "", ""}, "/apis/apps/v1"},
      {{"", "v1", "pods", "", "", "", ""}, "/api/v1/pods"},
      {{"", "v1", "pods", "default", "", "", ""}, "/api/v1/namespaces/default/pods"},
      {{"", "v1", "pods", "default", "p1", "log", ""}, "/api/v1/namespaces/default/pods/p1/log"},
      {{"", "v1", "nodes", "", "n1", "", ""}, "/api/v1/nodes/n1"},
      {{"", "v1", "namespaces", "", "kube-system", "", ""}, "/api/v1/namespaces/kube-system"},
      {{"apps", "v1", "deployments", "ns", "d", "scale", ""}, "/apis/apps/v1/namespaces/ns/deployments/d/scale"},
      {{"example.com", "v1alpha1", "widgets", "", "w 1", "status", ""}, "/apis/example.com/v1alpha1/widgets/w%201/status"},
      {{"", "v1", "services", "ns", "web:80", "proxy", "/metrics/x/"}, "/api/v1/namespaces/ns/services/web:80/proxy/metrics/x"},
      {{"", "v1", "services", "ns", "https:web:443", "proxy", "a//b"}, "/api/v1/namespaces/ns/services/https:web:443/proxy/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto path = BuildApiPath(c.parts);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, c.want);
  }
}

// A part is refused when the one it hangs on is missing, such as a subresource without a name. A
// subresource is checked piece by piece, so "log/.." is reported as "..". A suffix may not hold
// ".." because a/../../secrets would climb out of the proxy path.
TEST(BuildApiPath, RefusesBadSegments) {
  const std::pair<ApiPath, const char*> cases[] = {
      {{"", "v1", "pods", "default", "a/b", "", ""}, "invalid resource name \"a/b\": [may not contain '/']"},
      {{"", "v1", "pods", "..", "p", "", ""}, "invalid namespace \"..\": [may not be '..']"},
      {{"", "v1", "po%64s", "", "", "", ""}, "invalid resource \"po%64s\": [may not contain '%']"},
      {{"", "v1", "pods", "ns", "p", "log/..", ""}, "invalid subresource \"..\": [may not be '..']"},
      {{"", "v1", "pods", "ns", "", "log", ""}, "subresource needs a resource name"},
      {{"", "v1", "", "", "p", "", ""}, "resource name needs a resource"},
      {{"", "", "pods", "", "", "", ""}, "API path needs a version"},
      {{"a/b", "v1", "x", "", "", "", ""}, "invalid group \"a/b\": [may not contain '/']"},
      {{"", "v1", "services", "ns", "web", "proxy", "a/../../secrets"},
       "invalid path suffix \"a/../../secrets\": may not hold '..'"},
  };
  for (const auto& [parts, want] : cases) {
    SCOPED_TRACE(want);
    auto path = BuildApiPath(parts);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), want);
  }
}

}  // namespace
}  // namespace halcyra::kube
