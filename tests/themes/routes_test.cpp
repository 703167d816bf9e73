// The seven theme routes through the real binary, with the session secret:
// statuses route by route, static segments before :id, the search limit,
// and installs (one needing no request, one refused address).
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_fixture.h"
#include "support/fake_theme_registry.h"

namespace halcyra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each test starts its own backend process with its own fake registry, so stored themes, settings
// and logged requests do not leak from one test to the next.
class ThemeRoutes : public ::testing::Test {
 protected:
  // The registry is a member and already exists here, which is why its address can go into the
  // environment before the process starts. If the start fails, the fatal assertion also keeps the
  // test body from running, and the process's stderr is printed.
  void SetUp() override {
    backend_ = std::make_unique<Backend>(Backend::Options{
        .env = {{"HALCYRA_SESSION_SECRET", "s3cret"}, {"HALCYRA_THEME_REGISTRY_URL", registry_.url()}}});
    ASSERT_TRUE(backend_->Start()) << backend_->process().Stderr();
    themes_dir_ = backend_->home() + "/.halcyra/themes";
  }
  // Sends the session secret with the request. The test of the secret itself goes round this
  // helper and uses the backend's client directly.
  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return backend_->Client().Request(method, target, {{"X-Session-Secret", "s3cret"}}, body);
  }
  // Throws if the body is not JSON or not an object, which GoogleTest reports as a failure of the
  // running test.
  static boost::json::object Json(const HttpReply& reply) { return boost::json::parse(reply.body).as_object(); }
  // Writes straight to disk behind the service's back, so a test can plant ids such as "dark" or
  // "current". The directory must exist by then, since a stream that fails to open reports nothing
  // here. The temporary stream closes at the end of the statement, so the file is complete before
  // the next request.
  void Store(const std::string& file, const std::string& json) {
    std::ofstream(themes_dir_ + "/themes/" + file, std::ios::binary) << json;
  }

  FakeThemeRegistry registry_{false};  // plain http: searches only
  // Declared after registry_ and therefore destroyed before it: the backend goes away while the
  // registry it points to still exists.
  std::unique_ptr<Backend> backend_;
  std::string themes_dir_;
};

// The requests carry no secret and no body, and theme "x" does not exist. A 403 in each case shows
// that the secret is checked before the body is read or the theme looked up; otherwise a 400 would
// come back for some of them.
TEST_F(ThemeRoutes, EveryRouteNeedsTheSessionSecret) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/themes"},          {"GET", "/api/v1/themes/dark"},
      {"DELETE", "/api/v1/themes/x"},     {"POST", "/api/v1/themes/apply"},
      {"GET", "/api/v1/themes/current"},  {"GET", "/api/v1/themes/marketplace"},
      {"POST", "/api/v1/themes/download"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(backend_->Client().Request(method, path).status, 403);
  }
}

TEST_F(ThemeRoutes, ListReadApplyDeleteAndCurrent) {
  auto fresh = Call("GET", "/api/v1/themes");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // With nothing stored the list holds just the two built-ins, dark before light.
  auto list = Json(fresh).at("themes").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "dark");
  EXPECT_EQ(list[1].at("id"), "light");

  Store("dark.json", R"({"id":"dark","name":"Stored Dark","type":"custom","colors":{"a":"#1"}})");
  Store("zeta.json", R"({"id":"zeta","name":"Zeta","type":"custom","colors":{"a":"#1"}})");
  // This id collides with the static path segment "current", which the cases below use to tell the
  // settings route from the theme route.
  Store("current.json", R"({"id":"current","name":"Named Current","type":"custom","colors":{"a":"#1"}})");
  auto listed = Json(Call("GET", "/api/v1/themes")).at("themes").as_array();
  // Two built-ins plus three stored files; the stored "dark" is listed beside the built-in one and
  // not merged with it. The stored themes come out sorted, not in the order they were written.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[2].at("name"), "Named Current");
  EXPECT_EQ(listed[3].at("name"), "Stored Dark");

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string key, text;  // reply key and, for texts, its value
  };
  // The order matters, as the cases share one backend. "zeta" must be applied before it is
  // deleted, and the failed applies in between must leave it chosen, because the settings are
  // checked after the loop. GET on "current" answers with settings, whereas DELETE has no such
  // static route and removes the theme of that id.
  const std::vector<Case> cases = {
      {"built-in wins over a stored dark", "GET", "/api/v1/themes/dark", "", 200, "theme", ""},
      {"stored theme", "GET", "/api/v1/themes/zeta", "", 200, "theme", ""},
      {"missing theme", "GET", "/api/v1/themes/nope", "", 404, "error", "theme not found: nope"},
      {"current is the settings route", "GET", "/api/v1/themes/current", "", 200, "settings", ""},
      {"apply light", "POST", "/api/v1/themes/apply", R"({"themeId":"light"})", 200, "message",
       "theme applied successfully"},
      {"apply stored", "POST", "/api/v1/themes/apply", R"({"themeId":"zeta"})", 200, "message",
       "theme applied successfully"},
      {"apply unknown", "POST", "/api/v1/themes/apply", R"({"themeId":"nope"})", 400, "error",
       "theme not found: theme not found: nope"},
      {"apply without id", "POST", "/api/v1/themes/apply", R"({})", 400, "error",
       "Key: 'ApplyThemeRequest.ThemeID' Error:Field validation for 'ThemeID' failed on the 'required' tag"},
      {"apply empty body", "POST", "/api/v1/themes/apply", "", 400, "error", "EOF"},
      {"delete built-in", "DELETE", "/api/v1/themes/dark", "", 400, "error", "cannot delete built-in theme"},
      {"delete missing", "DELETE", "/api/v1/themes/nope", "", 400, "error", "theme not found: nope"},
      {"delete reaches a theme named current", "DELETE", "/api/v1/themes/current", "", 200, "message",
       "theme deleted successfully"},
      {"delete the applied theme", "DELETE", "/api/v1/themes/zeta", "", 200, "message", "theme deleted successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto body = Json(reply);
    // A reply holds exactly one key, so an error never comes with a theme and a success never with
    // an error.
    ASSERT_EQ(body.size(), 1u) << reply.body;
    ASSERT_TRUE(body.contains(c.key)) << reply.body;
    // Theme and settings replies are objects, so their cases leave the text empty and just the key
    // is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(body.at(c.key), c.text.c_str());
    }
  }
  // Read after the refused delete: the id still gives the built-in, although a stored file with
  // another name exists.
  EXPECT_EQ(Json(Call("GET", "/api/v1/themes/dark")).at("theme").at("name"), "Default (Dark)");
  // The deleted theme stays applied.
  EXPECT_EQ(boost::json::value(Json(Call("GET", "/api/v1/themes/current")).at("settings")),
            boost::json::parse(R"({"currentMode":"custom","currentCustomTheme":"zeta"})"));
  EXPECT_TRUE(std::filesystem::exists(themes_dir_ + "/themes/dark.json")) << "a stored dark is never deleted";
}

// The limit is parsed first and then clamped. Text that is no number ends in a 400, while numbers
// out of range are corrected without an error: 0 and -5 become 50, and 101 becomes 100.
TEST_F(ThemeRoutes, MarketplaceLimitAndQuery) {
  registry_.SetSearchReply(200, R"({"extensions":[{"name":"night","namespace":"acme","version":"1.0.0"}]})");
  struct Case {
    std::string query;
    int status;
    std::string size;  // sent to the registry, or empty when nothing is sent
    std::string sort;
  };
  // A non-blank q switches the sort to relevance. Three encoded blanks decode to spaces and count
  // as no query, so that case sorts by downloads again; it has to stay last for the check after
  // the loop.
  const std::vector<Case> cases = {
      {"", 200, "50", "downloadCount"},
      {"?limit=abc", 400, "", ""},
      {"?limit=0", 200, "50", "downloadCount"},
      {"?limit=-5", 200, "50", "downloadCount"},
      {"?limit=101", 200, "100", "downloadCount"},
      {"?limit=7&q=night+owl", 200, "7", "relevance"},
      {"?q=%20%20%20", 200, "50", "downloadCount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The log grows over the whole loop, so each case compares against the count taken just before
    // its own call.
    size_t before = registry_.requests().size();
    auto reply = Call("GET", "/api/v1/themes/marketplace" + c.query);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto requests = registry_.requests();
    // An empty size marks the rejected limit: the error is returned and the registry must not have
    // been asked.
    if (c.size.empty()) {
      EXPECT_EQ(Json(reply).at("error"), "invalid limit parameter");
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Query("size"), c.size);
    EXPECT_EQ(requests.back().Query("sortBy"), c.sort);
    EXPECT_EQ(Json(reply).at("themes").as_array().size(), 1u);
  }
  EXPECT_EQ(registry_.requests().back().HasQuery("query"), false) << "a blank query searches without one";

  // The registry's 503 is not passed on as the reply's status. The caller gets a 500, and the
  // original number survives in the error text.
  registry_.SetSearchReply(503, "");
  auto failed = Call("GET", "/api/v1/themes/marketplace");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json(failed).at("error"), "search request failed with status: 503");
}

TEST_F(ThemeRoutes, DownloadInstallsWithoutARequestOrRefusesTheAddress) {
  // Both parts have to fit for the shortcut: the id must be the one derived from "Night Owl", and
  // the stored name must equal the display name.
  Store("night-owl.json", R"({"id":"night-owl","name":"Night Owl","type":"custom","colors":{"a":"#1"}})");
  // The .invalid domain is reserved and never resolves, so a download attempt could not succeed.
  // The 200 can therefore only come from the stored theme.
  auto present = Call("POST", "/api/v1/themes/download",
                      R"({"marketplaceTheme":{"displayName":"Night Owl","downloadUrl":"https://open-vsx.invalid/x.vsix"}})");
  EXPECT_EQ(present.status, 200) << present.body;
  EXPECT_EQ(Json(present).at("theme").at("id"), "night-owl");
  EXPECT_TRUE(registry_.requests().empty());

  struct Case {
    std::string name, body;
    int status;
    std::string error_prefix;
  };
  // The http address belongs to the configured registry and is refused all the same, so matching
  // the registry does not make up for a missing https. "{}" is accepted as a body but leaves the
  // address empty, which fails in the install with a 500; a body that cannot be decoded gives a
  // 400. The prefix is doubled because the service wraps a client error that already starts with
  // it.
  const std::vector<Case> cases = {
      {"http address of the registry", R"({"marketplaceTheme":{"displayName":"New","downloadUrl":")" + registry_.url() +
                                           R"(/x.vsix"}})",
       500, "failed to download theme: failed to download theme: refusing"},
      {"no marketplace theme", "{}", 500, "failed to download theme: failed to download theme: refusing"},
      {"wrong type", R"({"marketplaceTheme":{"downloads":"many"}})", 400, "json: cannot unmarshal string"},
      {"empty body", "", 400, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", "/api/v1/themes/download", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(std::string(Json(reply).at("error").as_string()).rfind(c.error_prefix, 0), 0u) << reply.body;
  }
  EXPECT_TRUE(registry_.requests().empty()) << "a refused address is never fetched";
}

}  // namespace
}  // namespace halcyra::testing
