// The theme registry client against a fake registry over TLS: the search's
// query string and reply mapping, the download address rules, and the
// refusals that keep a download to the registry (an http address, another
// host, a redirect to http, a body past the cap).
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_theme_registry.h"
#include "themes/marketplace.h"

namespace halcyra::themes {
namespace {

using testing::FakeThemeRegistry;

// An empty query drops the query key, and an empty sort drops both sortBy and sortOrder, so the
// sort order is never sent alone. What remains stays in alphabetical order of the keys, which lets
// each case compare one exact string.
TEST(SearchQuery, KeysSortedAndValuesFormEscaped) {
  struct Case {
    std::string name, query;
    int size;
    std::string sort, expected;
  };
  // In the last case "&", "=" and "/" become %26, %3D and %2F, because left raw the first two
  // would split the value into further parameters. The "ü" is two bytes in UTF-8 and is escaped
  // byte by byte as %C3%BC. A space turns into "+", not %20.
  const std::vector<Case> cases = {
      {"by relevance", "nord", 20, "relevance", "category=Themes&query=nord&size=20&sortBy=relevance&sortOrder=desc"},
      {"popular", "", 20, "downloadCount", "category=Themes&size=20&sortBy=downloadCount&sortOrder=desc"},
      {"no sort", "nord", 5, "", "category=Themes&query=nord&size=5"},
      {"space as plus", "night owl", 50, "relevance",
       "category=Themes&query=night+owl&size=50&sortBy=relevance&sortOrder=desc"},
      {"reserved bytes escaped", "a&b=c/ü", 1, "", "category=Themes&query=a%26b%3Dc%2F%C3%BC&size=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarketplaceClient::SearchQuery(c.query, c.size, c.sort), c.expected);
  }
}

// The address comes from the "download" entry of files if that is a non-empty string; otherwise it
// is put together from the client's base address and the extension's namespace, name and version.
TEST(DownloadAddress, FilesEntryOrTheRegistryPattern) {
  // The base ends in a slash on purpose: the built address must still have a single slash between
  // "api" and "acme".
  MarketplaceClient client("https://registry.test/api/");
  struct Case {
    std::string name, files, expected;
  };
  // The pattern is base/namespace/name/version/file/namespace.name-version.vsix, so the namespace,
  // the name and the version each appear twice.
  const std::string built = "https://registry.test/api/acme/night/1.2.0/file/acme.night-1.2.0.vsix";
  const std::vector<Case> cases = {
      {"download entry", R"({"download":"https://registry.test/api/x.vsix"})", "https://registry.test/api/x.vsix"},
      {"no entry", R"({"icon":"https://registry.test/i.png"})", built},
      {"empty entry", R"({"download":""})", built},
      {"not a text", R"({"download":42})", built},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenVSXExtension e{.name = "night", .ns = "acme", .version = "1.2.0"};
    e.files = boost::json::parse(c.files).as_object();
    EXPECT_EQ(client.buildDownloadURL(e), c.expected);
  }
}

// GoogleTest makes a new fixture object for each test, so the fake's replies and its request log
// start afresh and the request counts below are exact.
class RegistryTest : public ::testing::Test {
 protected:
  // Builds a new client per call. The fake's own certificate authority replaces whatever ca_pem
  // the caller passed, since the client could not verify the fake's TLS certificate otherwise;
  // other options, such as max_download, are kept.
  MarketplaceClient Client(MarketplaceOptions options = {}) {
    options.ca_pem = registry_.ca_pem();
    return MarketplaceClient(registry_.url(), std::move(options));
  }
  FakeThemeRegistry registry_;
  Context ctx_ = Context::Background();
};

// The first extension has each mapped field plus an unknown "extra", which must not show up in the
// output. The second has the bare minimum and shows the fallbacks: displayName takes the name,
// downloadUrl is built from the pattern, downloads is 0 and description is left out.
TEST_F(RegistryTest, SearchMapsTheReplyInOrder) {
  registry_.SetSearchReply(200, R"({"offset":0,"totalSize":2,"extensions":[
    {"name":"night","displayName":"Night Owl","namespace":"sdras","version":"2.0.1","downloadCount":1234,
     "description":"A theme","files":{"download":"https://elsewhere/x.vsix"},"extra":true},
    {"name":"plain","namespace":"acme","version":"1.0.0"}]})");
  // The blanks around the name are trimmed before the query is built, while the inner one survives
  // as "+" in the query checked below.
  auto themes = Client().SearchThemesByName(ctx_, "  night owl ", 20);
  ASSERT_TRUE(themes) << themes.error().message();
  ASSERT_EQ(themes->size(), 2u);
  JsonWriter w(JsonMode::kHttp);
  w.BeginArray();
  for (const auto& t : *themes) t.ToJson(w);
  w.EndArray();
  // Both sides are compared as parsed JSON, so key order and spacing do not matter, but the order
  // of the themes does. The "elsewhere" address passes through unchanged: a search does not check
  // hosts, that happens at the download.
  EXPECT_EQ(boost::json::parse(w.str()), boost::json::parse(R"([
    {"name":"night","displayName":"Night Owl","namespace":"sdras","version":"2.0.1",
     "downloadUrl":"https://elsewhere/x.vsix","downloads":1234,"description":"A theme","publisher":"sdras"},
    {"name":"plain","displayName":"plain","namespace":"acme","version":"1.0.0",
     "downloadUrl":")" + registry_.url() + R"(/acme/plain/1.0.0/file/acme.plain-1.0.0.vsix","downloads":0,
     "publisher":"acme"}])"));
  auto requests = registry_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/-/search");
  EXPECT_EQ(requests[0].query, "category=Themes&query=night+owl&size=20&sortBy=relevance&sortOrder=desc");
  EXPECT_TRUE(requests[0].Header("User-Agent").empty()) << "no headers of our own";
}

TEST_F(RegistryTest, BlankNameSearchesByDownloadsAndErrorsAreWrapped) {
  // Three blanks trim to an empty name, which drops the query key and switches the sort from
  // relevance to downloadCount. No reply was set here, and the fake then answers with an empty
  // list.
  auto blank = Client().SearchThemesByName(ctx_, "   ", 7);
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(registry_.requests().back().query, "category=Themes&size=7&sortBy=downloadCount&sortOrder=desc");

  // The body is valid JSON, so the error can come from the status alone.
  registry_.SetSearchReply(404, "{}");
  auto missing = Client().GetPopularThemes(ctx_, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "search request failed with status: 404");

  registry_.SetSearchReply(200, "{not json");
  auto garbled = Client().GetPopularThemes(ctx_, 5);
  ASSERT_FALSE(garbled);
  // rfind(prefix, 0) == 0 is a starts-with test. It leaves the parser's own wording after the
  // prefix open.
  EXPECT_EQ(garbled.error().message().rfind("failed to parse search response: ", 0), 0u) << garbled.error().message();

  // Nothing is expected to listen on port 1, so the connection fails before TLS starts and the
  // client needs no certificate authority. The expected prefix stops at "?" to leave the query and
  // the system's error text open.
  MarketplaceClient down("https://127.0.0.1:1", {});
  auto refused = down.GetPopularThemes(ctx_, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("failed to search themes: Get \"https://127.0.0.1:1/-/search?", 0), 0u)
      << refused.error().message();
}

TEST_F(RegistryTest, DownloadFollowsHttpsRedirectsOfTheRegistry) {
  registry_.AddPackage("/files/pkg.vsix", "PKBYTES");
  // This redirect names an absolute address, while "/relative" below sends a bare path that the
  // client has to resolve against the address it just requested.
  registry_.AddRedirect("/api/acme/pkg/1.0.0/file/acme.pkg-1.0.0.vsix", registry_.url() + "/files/pkg.vsix");
  registry_.AddRedirect("/relative", "/files/pkg.vsix", 307);
  auto client = Client();
  auto direct = client.DownloadTheme(ctx_, registry_.url() + "/files/pkg.vsix");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct, "PKBYTES");
  auto redirected = client.DownloadTheme(ctx_, registry_.url() + "/api/acme/pkg/1.0.0/file/acme.pkg-1.0.0.vsix");
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(*redirected, "PKBYTES");
  auto relative = client.DownloadTheme(ctx_, registry_.url() + "/relative");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(*relative, "PKBYTES");
  auto missing = client.DownloadTheme(ctx_, registry_.url() + "/nope.vsix");
  ASSERT_FALSE(missing);
  // At this level a bad status carries no "failed to download theme: " in front; the service adds
  // that prefix when it wraps the error.
  EXPECT_EQ(missing.error().message(), "download failed with status: 404");
}

// Addresses are refused at two points: the one passed in, before any request, and each redirect
// target, before it is followed. The body cap applies later, while the data is read.
TEST_F(RegistryTest, DownloadRefusals) {
  // The false argument makes this second fake serve plain http, so its request log can show
  // whether the client ever went there.
  FakeThemeRegistry plain(false);
  plain.AddPackage("/pkg.vsix", "PK");
  registry_.AddRedirect("/to-http", plain.url() + "/pkg.vsix");
  registry_.AddRedirect("/loop", "/loop");
  // One byte past the cap set below: 3 << 20 is 3145728, and the body has 3145729 bytes.
  registry_.AddLargeBody("/huge.vsix", (size_t{3} << 20) + 1);
  // Takes the digits after the last colon, so the cases can reuse the registry's real port with
  // another scheme or host name.
  const std::string port = registry_.url().substr(registry_.url().rfind(':') + 1);
  struct Case {
    std::string name, url, error_prefix;
  };
  const std::vector<Case> cases = {
      {"http address", plain.url() + "/pkg.vsix", "failed to download theme: refusing \"" + plain.url()},
      {"http address of the registry's host and port", "http://127.0.0.1:" + port + "/pkg.vsix",
       "failed to download theme: refusing"},
      {"another host", "https://localhost:" + port + "/pkg.vsix", "failed to download theme: refusing"},
      {"another port", "https://127.0.0.1:1/pkg.vsix", "failed to download theme: refusing"},
      {"not an address", "file:///etc/passwd", "failed to download theme: refusing"},
      {"empty", "", "failed to download theme: refusing"},
      {"redirect to http", registry_.url() + "/to-http",
       "failed to download theme: Get \"" + plain.url() + "/pkg.vsix\": redirect to a non-https address refused"},
      {"endless redirects", registry_.url() + "/loop", "failed to download theme: Get \"" + registry_.url() +
                                                           "/loop\": stopped after 10 redirects"},
      {"body past the cap", registry_.url() + "/huge.vsix",
       "failed to read download data: body larger than the limit of 3 MiB"},
  };
  // The cap is lowered to 3 MiB to keep the oversized body small, and the limit named in the error
  // text follows this option.
  auto client = Client({.max_download = size_t{3} << 20});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client.DownloadTheme(ctx_, c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << got.error().message();
  }
  // Checked after the loop, so it covers the direct http address and the redirect together: the
  // target was turned down before a connection to it carried a request.
  EXPECT_TRUE(plain.requests().empty()) << "nothing is ever fetched over http";
}

}  // namespace
}  // namespace halcyra::themes
