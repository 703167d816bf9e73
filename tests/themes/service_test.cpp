// The theme service's rules: ids from display names, the built-ins that
// shadow stored files, apply and delete, the search limit, and installing
// from a package of the (fake, TLS) registry, including the install that
// needs no request at all.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/fake_theme_registry.h"
#include "themes/service.h"

namespace halcyra::themes {
namespace {

using testing::BuildVsix;
using testing::FakeThemeRegistry;

// "My Theme_2 (Dark)" shows the steps: letters are lowered, blanks and "_" turn into "-", and the
// brackets are dropped, which gives "my-theme-2-dark".
TEST(GenerateThemeID, NamesToIds) {
  struct Case {
    std::string name, id;
  };
  // Dashes are neither trimmed nor merged, so three blanks give "---", and that counts as a usable
  // id. Long names are cut at 50 characters. "Night Owl" and "night_owl" share one id, which the
  // install test below relies on. The empty name takes the hash path too, with the MD5 of no
  // input.
  const std::vector<Case> cases = {
      // "_" becomes "-" here, where the package conversion drops it.
      {"My Theme_2 (Dark)", "my-theme-2-dark"},
      {"Night Owl", "night-owl"},
      {"night_owl", "night-owl"},
      {"   ", "---"},
      {std::string(60, 'A'), std::string(50, 'a')},
      // Nothing left: "theme-" and the first 8 hex digits of MD5("日本語").
      {"日本語", "theme-00110af8"},
      {"", "theme-d41d8cd9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generateThemeID(c.name), c.id);
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  // Storage and client come first because the service is built from both. The test keeps its own
  // pointers to them, so it can plant themes and look at files without going through the service's
  // rules.
  void SetUp() override {
    storage_ = *NewFileStorage(home_.path() + "/themes");
    client_ = std::make_shared<MarketplaceClient>(registry_.url(), MarketplaceOptions{.ca_pem = registry_.ca_pem()});
    service_ = std::make_unique<Service>(storage_, client_);
  }
  // Saves through the storage, which accepts the built-in ids that the service protects. The check
  // is an EXPECT because a fatal assertion needs a function returning void.
  Theme Stored(const std::string& id, const std::string& name) {
    Theme t{.id = id, .name = name, .type = "custom"};
    t.colors = {{"a", "#1"}};
    EXPECT_TRUE(storage_->SaveTheme(t));
    return t;
  }
  // Name, namespace and version stay fixed, so the tests vary just the display name, which decides
  // the id, and the path on the registry.
  MarketplaceTheme Listing(const std::string& display, const std::string& path) {
    return MarketplaceTheme{.name = "pkg", .displayName = display, .ns = "acme", .version = "1.0.0",
                            .downloadUrl = registry_.url() + path};
  }

  // Declared first and so destroyed last: the temporary home outlives the storage and the service
  // that work inside it.
  testing::TempHome home_;
  FakeThemeRegistry registry_;
  std::shared_ptr<FileStorage> storage_;
  std::shared_ptr<MarketplaceClient> client_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

// Shadowing works on lookups by id, not on the list. GetTheme, ApplyTheme and DeleteTheme treat
// "dark" as the built-in, while the list shows both themes with that id, the built-ins in front.
TEST_F(ServiceTest, BuiltInsShadowStoredFilesOfTheirIds) {
  Stored("dark", "Stored Dark");
  Stored("zeta", "Zeta");
  auto all = service_->ListAllThemes();
  ASSERT_TRUE(all);
  std::vector<std::string> listed;
  for (const auto& t : *all) listed.push_back(t.id + ":" + t.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"dark:Default (Dark)", "light:Default (Light)", "dark:Stored Dark",
                                              "zeta:Zeta"}));
  auto dark = service_->GetTheme("dark");
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->name, "Default (Dark)");
  auto del = service_->DeleteTheme("dark");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "cannot delete built-in theme");
  // The delete was refused because of the id alone, so the stored file of the same id must still
  // be there.
  EXPECT_TRUE(std::filesystem::exists(storage_->dir() + "/themes/dark.json"));
  ASSERT_TRUE(service_->ApplyTheme("dark"));
  auto settings = service_->GetSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->currentMode, "dark") << "applying dark applies the built-in";
  // A built-in is recorded by its mode and leaves the custom id empty; a stored theme is recorded
  // as mode "custom" plus its id.
  EXPECT_TRUE(settings->currentCustomTheme.empty());
}

TEST_F(ServiceTest, ApplyStoresTheChoiceAndDeleteLeavesIt) {
  Stored("zeta", "Zeta");
  struct Case {
    std::string id;
    bool ok;
    std::string mode, custom, error;
  };
  // The cases build on each other. "light" empties the custom id, "zeta" sets it, and the two
  // failures must leave the settings as "zeta" left them. An id with a path in it is answered like
  // an unknown one. The error text is doubled because the apply wraps a lookup error that says the
  // same.
  const std::vector<Case> cases = {
      {"light", true, "light", "", ""},
      {"zeta", true, "custom", "zeta", ""},
      {"missing", false, "custom", "zeta", "theme not found: theme not found: missing"},
      {"../settings", false, "custom", "zeta", "theme not found: theme not found: ../settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = service_->ApplyTheme(c.id);
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    auto settings = service_->GetSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->currentMode, c.mode);
    EXPECT_EQ(settings->currentCustomTheme, c.custom);
  }
  // The choice now names a theme that no longer exists, so whoever reads the settings must be
  // ready for a lookup that fails.
  ASSERT_TRUE(service_->DeleteTheme("zeta"));
  EXPECT_EQ(service_->GetSettings()->currentCustomTheme, "zeta") << "the setting is not touched by a delete";
}

TEST_F(ServiceTest, SearchLimitIsClamped) {
  struct Case {
    int64_t limit;
    std::string size;
  };
  // Zero and negative limits take the default of 50, larger ones stop at 100. 1 and 100 are the
  // edges that pass unchanged, and 101 is the first value that gets cut.
  const std::vector<Case> cases = {{0, "50"}, {-5, "50"}, {1, "1"}, {100, "100"}, {101, "100"}, {500, "100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ASSERT_TRUE(service_->SearchMarketplaceThemes(ctx_, "", c.limit));
    EXPECT_EQ(registry_.requests().back().Query("size"), c.size);
  }
}

TEST_F(ServiceTest, InstallTakesTheFirstReadableThemeUnderTheDisplayName) {
  // Paths in the manifest are relative to the "extension" folder. "missing.json" has no entry in
  // the archive and is skipped, "a.json" is the first one found, and "b.json" is not used.
  registry_.AddPackage("/three.vsix", BuildVsix({
      {"extension/package.json", R"({"contributes":{"themes":[{"path":"missing.json"},{"path":"a.json"},{"path":"b.json"}]}})"},
      {"extension/a.json", R"({"name":"Package Name A","type":"dark","colors":{"editor.background":"#101010"}})"},
      {"extension/b.json", R"({"name":"Package Name B","colors":{"editor.background":"#202020"}})"},
  }));
  auto installed = service_->DownloadAndInstallTheme(ctx_, Listing("Night Owl", "/three.vsix"));
  ASSERT_TRUE(installed) << installed.error().message();
  // Id and name come from the listing's display name, not from the "Package Name A" in the file,
  // and the file's type "dark" is replaced by "custom". The colors do come from the file: #101010
  // belongs to "a.json".
  EXPECT_EQ(installed->id, "night-owl");
  EXPECT_EQ(installed->name, "Night Owl");
  EXPECT_EQ(installed->type, "custom");
  EXPECT_EQ(installed->colors.at("editor.background"), "#101010");
  EXPECT_FALSE(installed->createdAt.IsZero());
  EXPECT_TRUE(std::filesystem::exists(storage_->dir() + "/themes/night-owl.json"));
  size_t requests = registry_.requests().size();

  // The same display name again: the stored theme, with no request.
  auto again = service_->DownloadAndInstallTheme(ctx_, Listing("Night Owl", "/three.vsix"));
  ASSERT_TRUE(again);
  // An equal creation time shows that the stored theme was returned and not written anew.
  EXPECT_EQ(again->createdAt, installed->createdAt);
  EXPECT_EQ(registry_.requests().size(), requests);

  // Another display name of the same slug replaces the file.
  auto other = service_->DownloadAndInstallTheme(ctx_, Listing("night_owl", "/three.vsix"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, "night-owl");
  // "night_owl" gives the same id, but the stored name is "Night Owl", so the shortcut does not
  // apply. The package is installed again and the old theme is overwritten.
  EXPECT_EQ(storage_->GetTheme("night-owl")->name, "night_owl");
}

TEST_F(ServiceTest, InstallFailures) {
  // "a.json" has token colors but no "colors", so it is found but cannot be used. The install
  // fails there and does not go on to "b.json", though that one is fine: missing files are
  // skipped, unusable ones are not.
  registry_.AddPackage("/unusable.vsix", BuildVsix({
      {"extension/package.json", R"({"contributes":{"themes":[{"path":"a.json"},{"path":"b.json"}]}})"},
      {"extension/a.json", R"({"name":"Tokens Only","tokenColors":[{"scope":"comment","settings":{}}]})"},
      {"extension/b.json", R"({"name":"Good","colors":{"a":"#1"}})"},
  }));
  registry_.AddPackage("/empty.vsix", BuildVsix({
      {"extension/package.json", R"({"contributes":{"themes":[{"path":"gone.json"}]}})"},
  }));
  registry_.AddPackage("/garbage.vsix", "not a zip at all");
  struct Case {
    std::string name;
    MarketplaceTheme listing;
    std::string error_prefix;
  };
  // The prefix tells which step failed: download, opening the archive, finding a theme or checking
  // it. The 404 has the download prefix once, from the service. The empty address has it twice, as
  // the client's refusal already begins with it.
  const std::vector<Case> cases = {
      {"first theme unusable", Listing("U", "/unusable.vsix"), "invalid theme format"},
      {"nothing readable", Listing("E", "/empty.vsix"), "no themes found in VSIX file"},
      {"not an archive", Listing("G", "/garbage.vsix"), "failed to extract theme from VSIX: failed to open VSIX archive: "},
      {"registry refuses", Listing("R", "/nope.vsix"),
       "failed to download theme: download failed with status: 404"},
      {"empty address", MarketplaceTheme{.displayName = "X"}, "failed to download theme: failed to download theme: refusing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->DownloadAndInstallTheme(ctx_, c.listing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << got.error().message();
  }
  // The cases share one storage, so a single check after the loop covers them together, including
  // the package whose second theme would have been usable.
  EXPECT_TRUE(storage_->ListThemes()->empty()) << "a failed install writes nothing";
}

}  // namespace
}  // namespace halcyra::themes
