/*
 * Checks how a URL is cut into scheme, host, port, rest, user and password, and how a host and
 * port are joined again. Splitting takes the brackets off an IPv6 host and joining puts them back,
 * so the two undo each other.
 */
#include "kube/transport/url_parts.h"

#include <gtest/gtest.h>

namespace halcyra::kube {
namespace {

TEST(SplitUrl, TakesTheAuthorityApart) {
  const struct {
    const char* url;
    UrlParts want;
  } cases[] = {
      {"https://kube.internal:6443/api/v1?watch=1", {"https", "kube.internal", "6443", "/api/v1?watch=1", "", ""}},
      {"HTTP://Kube.Internal", {"http", "Kube.Internal", "", "", "", ""}},
      {"https://[::1]:8443/x", {"https", "::1", "8443", "/x", "", ""}},
      {"https://[fe80::1%25eth0]", {"https", "fe80::1%25eth0", "", "", "", ""}},
      {"http://proxy:3128?q#f", {"http", "proxy", "3128", "?q#f", "", ""}},
      {"http://h#frag", {"http", "h", "", "#frag", "", ""}},
      {"socks5://us%40er:p%3Ass@[::1]:1080", {"socks5", "::1", "1080", "", "us@er", "p:ss"}},
      {"http://user@proxy", {"http", "proxy", "", "", "user", ""}},
      {"http://a@b:c@host:1", {"http", "host", "1", "", "a@b", "c"}},  // the last '@' ends the userinfo
      {"http://host:/p", {"http", "host", "", "/p", "", ""}},
      {"http:///p", {"http", "", "", "/p", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = SplitUrl(c.url);
    // Stops the test at the first URL that fails to parse, since got is dereferenced below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->rest, c.want.rest);
    // User and password come back percent-decoded, "us%40er" as "us@er", whereas "%25" in a host
    // stays as written.
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
  }
  EXPECT_FALSE(SplitUrl("kube.internal:6443").has_value());
  // The '[' is never closed.
  EXPECT_FALSE(SplitUrl("https://[::1:6443/").has_value());
}

TEST(JoinHostPort, BracketsIPv6HostsOnce) {
  EXPECT_EQ(JoinHostPort("kube.internal", "443"), "kube.internal:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "6443"), "[::1]:6443");
  EXPECT_EQ(JoinHostPort("[::1]", "6443"), "[::1]:6443");
  EXPECT_EQ(UrlHost("::1"), "[::1]");
  EXPECT_EQ(UrlHost("kube.internal"), "kube.internal");
}

}  // namespace
}  // namespace halcyra::kube
