// Theme storage: the files under the data folder (names, modes, compact
// JSON in field order), the listing's filters, the ids that never reach the
// file system, the settings' default, and the two built-in themes.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "themes/service.h"
#include "themes/storage.h"

namespace halcyra::themes {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison in the caller. Binary mode keeps the bytes as they are on disk, which the
// exact text checks need.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the content is on its way to the
// file before the caller lists or reads it. Opening truncates an existing file in place instead of
// making a new one. A failed write is not reported.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class StorageTest : public ::testing::Test {
 protected:
  // googletest does not run the body of a test whose SetUp failed fatally, so tests may use
  // storage_ without a null check.
  void SetUp() override {
    auto made = NewFileStorage(home_.path() + "/data/themes");
    ASSERT_TRUE(made) << made.error().message();
    storage_ = *made;
    dir_ = storage_->dir();
  }
  // Leaves createdAt and updatedAt unset, so SaveTheme has to fill them. The id is taken as given,
  // which lets tests pass ids that storage must refuse.
  Theme Custom(const std::string& id, const std::string& name) {
    Theme t;
    t.id = id;
    t.name = name;
    t.type = "custom";
    t.colors = {{"editor.background", "#000000"}};
    return t;
  }

  // Declared first so that it is destroyed last: storage_ works on a folder below it.
  testing::TempHome home_;
  std::shared_ptr<FileStorage> storage_;
  std::string dir_;
};

TEST_F(StorageTest, FreshFolderListsNothingAndReadsDarkSettings) {
  auto list = storage_->ListThemes();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto settings = storage_->GetSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->currentMode, "dark");
  EXPECT_TRUE(settings->currentCustomTheme.empty());
  EXPECT_FALSE(fs::exists(dir_ + "/settings.json")) << "reading the default writes nothing";
}

TEST_F(StorageTest, SavedThemeFileIsCompactInFieldOrderWithMode0644) {
  // The name holds <, > and & because the file must carry them as plain characters, not as
  // escapes.
  Theme t = Custom("night-owl", "Night <Owl> & co");
  TokenColor token;
  token.scope = "comment";
  token.settings = {{"foreground", "#637777"}};
  t.tokenColors.push_back(token);
  ASSERT_TRUE(storage_->SaveTheme(t));
  std::string path = dir_ + "/themes/night-owl.json";
  std::string text = ReadFile(path);
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
  // expected text stops at the opening quote of createdAt because the time differs on each run.
  EXPECT_EQ(text.rfind(R"({"id":"night-owl","name":"Night <Owl> & co","type":"custom","colors":{"editor.background":"#000000"},"tokenColors":[{"scope":"comment","settings":{"foreground":"#637777"}}],"createdAt":")", 0), 0u)
      << text;
  EXPECT_EQ(text.find("semantic"), std::string::npos) << "an empty semantic map is left out";
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto back = storage_->GetTheme("night-owl");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, t.name);
  // SaveTheme writes the times into the theme passed to it. Custom left t.createdAt unset, so this
  // compares the moment chosen during the save.
  EXPECT_EQ(back->createdAt, t.createdAt);
  EXPECT_EQ(back->tokenColors.size(), 1u);
  // The zone offset and nanoseconds survive the round trip.
  auto doc = boost::json::parse(text).as_object();
  EXPECT_EQ(doc.at("createdAt").as_string(), t.createdAt.FormatRFC3339Nano());
}

TEST_F(StorageTest, SaveKeepsCreatedAtAndRenewsUpdatedAt) {
  Theme fresh = Custom("a", "A");
  ASSERT_TRUE(storage_->SaveTheme(fresh));
  EXPECT_FALSE(fresh.createdAt.IsZero());
  EXPECT_EQ(fresh.createdAt, fresh.updatedAt) << "a new theme gets one moment for both";

  Theme old = Custom("b", "B");
  // Nine fractional digits and an offset other than UTC make a lost digit or a dropped zone
  // visible in the text compared at the end.
  old.createdAt = *Time::ParseRFC3339("2020-05-06T07:08:09.123456789+02:00");
  ASSERT_TRUE(storage_->SaveTheme(old));
  EXPECT_EQ(old.createdAt, *Time::ParseRFC3339("2020-05-06T07:08:09.123456789+02:00"));
  EXPECT_GT(old.updatedAt, old.createdAt);
  auto back = storage_->GetTheme("b");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->createdAt.FormatRFC3339Nano(), "2020-05-06T07:08:09.123456789+02:00");
}

TEST_F(StorageTest, ListingKeepsOnlyReadableJsonFilesInNameOrder) {
  WriteFile(dir_ + "/themes/a.json", R"({"id":"b","name":"Listed as b","type":"custom","colors":{"x":"#fff"}})");
  WriteFile(dir_ + "/themes/c.json", R"({"id":"c","name":"C","type":"custom","colors":{"x":"#fff"}})");
  WriteFile(dir_ + "/themes/x.txt", R"({"id":"x","name":"X"})");
  // The ending is matched with its case, so x.JSON stays out just as x.txt does.
  WriteFile(dir_ + "/themes/x.JSON", R"({"id":"x","name":"X"})");
  WriteFile(dir_ + "/themes/broken.json", R"({"id":"broken",)");
  // A folder can carry the right ending too. Neither it nor the broken file may make the whole
  // listing fail.
  fs::create_directory(dir_ + "/themes/y.json");

  auto list = storage_->ListThemes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The listed id comes from the content, so a.json appears as b. Sorting by the name field would
  // put "C" before "Listed as b", so that is not the order used.
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].id, "c");

  // The listing drops an unparsable file silently, while asking for it by id reports the parse
  // error.
  auto broken = storage_->GetTheme("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("failed to parse theme: ", 0), 0u) << broken.error().message();
  auto b = storage_->GetTheme("b");
  ASSERT_FALSE(b) << "reading id b looks for b.json";
  EXPECT_EQ(b.error().message(), "theme not found: b");
}

// A listing reuses what it read of files that have not changed; each change
// made on disk after a listing must show in the next one, including a
// rewrite in place to the same length right after the file was listed.
TEST_F(StorageTest, ListingSeesEveryChangeOnDiskAfterTheFilesSettled) {
  const std::string themes = dir_ + "/themes/";
  // For one-letter names the text has the same length, so file("a") and file("A") differ in
  // content but not in size.
  auto file = [](const std::string& name) {
    return R"({"id":")" + name + R"(","name":")" + name + R"(","type":"custom","colors":{"x":"#fff"}})";
  };
  for (const char* name : {"a", "b", "c"}) WriteFile(themes + name + ".json", file(name));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // older than a clock tick's doubt

  auto names = [&] {
    auto list = storage_->ListThemes();
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& t : *list) out.push_back(t.name);
    return out;
  };
  ASSERT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(names(), (std::vector<std::string>{"a", "b", "c"})) << "listed again from what was kept";

  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> listed;
  };
  // The steps build on each other, so their order matters and each list is the state after all
  // steps so far. Once a and b have become A and B, removing c leaves A, B; adding d gives A, B,
  // d; cutting a short makes it unparsable and leaves B, d.
  const Step steps[] = {
      {"a rewritten in place to the same length", [&] { WriteFile(themes + "a.json", file("A")); }, {"A", "b", "c"}},
      {"b replaced by a rename",
       [&] {
         // The name tmp lacks the .json ending, and the rename then puts a different file under
         // the old name, unlike the rewrite in place of the first step.
         WriteFile(themes + "tmp", file("B"));
         fs::rename(themes + "tmp", themes + "b.json");
       },
       {"A", "B", "c"}},
      {"c removed", [&] { fs::remove(themes + "c.json"); }, {"A", "B"}},
      {"d added", [&] { WriteFile(themes + "d.json", file("d")); }, {"A", "B", "d"}},
      {"a cut short", [&] { WriteFile(themes + "a.json", R"({"id":"a",)"); }, {"B", "d"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    EXPECT_EQ(names(), step.listed);
  }
}

TEST_F(StorageTest, IdsThatAreNotPlainFileNamesNeverReachTheFileSystem) {
  // Both files lie one level above the themes folder, exactly where "../settings" and "../x" would
  // lead once .json is added. They are real targets, so an id that got through would delete, read
  // or overwrite something.
  WriteFile(dir_ + "/settings.json", R"({"currentMode":"light"})");
  WriteFile(dir_ + "/x.json", R"({"id":"x","name":"outside"})");
  const std::vector<std::string> ids = {"../settings", "a/b", "..", ".", "", "../x"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto del = storage_->DeleteTheme(id);
    ASSERT_FALSE(del);
    // A refused id gives the same message as a theme that does not exist, as the last check of
    // this test shows for a plain id.
    EXPECT_EQ(del.error().message(), "theme not found: " + id);
    auto get = storage_->GetTheme(id);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message(), "theme not found: " + id);
    Theme t = Custom(id, "evil");
    EXPECT_FALSE(storage_->SaveTheme(t));
  }
  EXPECT_TRUE(fs::exists(dir_ + "/settings.json"));
  EXPECT_TRUE(fs::exists(dir_ + "/x.json"));
  // Existence alone would not reveal a save through "../x", which would replace the content and
  // leave the file in place.
  EXPECT_EQ(ReadFile(dir_ + "/x.json"), R"({"id":"x","name":"outside"})");

  auto missing = storage_->DeleteTheme("nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "theme not found: nothing-here");
}

TEST_F(StorageTest, SettingsRoundTripAndBrokenSettingsFail) {
  ASSERT_TRUE(storage_->SaveSettings(ThemeSettings{.currentMode = "custom", .currentCustomTheme = "night-owl"}));
  EXPECT_EQ(ReadFile(dir_ + "/settings.json"), R"({"currentMode":"custom","currentCustomTheme":"night-owl"})");
  // The second save must replace the whole file: night-owl disappears, and an empty custom theme
  // is left out instead of written as "".
  ASSERT_TRUE(storage_->SaveSettings(ThemeSettings{.currentMode = "light"}));
  EXPECT_EQ(ReadFile(dir_ + "/settings.json"), R"({"currentMode":"light"})");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The number 5 is valid JSON but the wrong type. The dark default stands in for an absent file,
  // not for a present one that cannot be read as settings.
  WriteFile(dir_ + "/settings.json", R"({"currentMode":5})");
  auto bad = storage_->GetSettings();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to parse settings: ", 0), 0u) << bad.error().message();
}

// Two stages can fail, each with its own message. First the path runs through a regular file, so
// the base folder cannot be made; then the base folder exists, but a file already occupies the
// name of its themes subfolder.
TEST(StorageSetup, FolderThatCannotBeMadeFails) {
  testing::TempHome home;
  WriteFile(home.path() + "/file", "x");
  auto made = NewFileStorage(home.path() + "/file/themes");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message().rfind("failed to create themes directory: ", 0), 0u) << made.error().message();
  fs::create_directories(home.path() + "/d");
  WriteFile(home.path() + "/d/themes", "x");
  auto sub = NewFileStorage(home.path() + "/d");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message().rfind("failed to create themes subdirectory: ", 0), 0u) << sub.error().message();
}

TEST(BuiltInThemes, DarkThenLightWithFreshTimes) {
  auto first = Service::GetBuiltInThemes();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "dark");
  EXPECT_EQ(first[0].name, "Default (Dark)");
  EXPECT_EQ(first[1].id, "light");
  EXPECT_EQ(first[1].name, "Default (Light)");
  // The raw string needs the delimiter j because the name ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(EncodeRecord(first[0]).rfind(
                R"j({"id":"dark","name":"Default (Dark)","type":"built-in","colors":{"primary":"#1e1e1e","secondary":"#252526","text":"#cccccc","accent":"#007acc"},"createdAt":")j",
                0),
            0u)
      << EncodeRecord(first[0]);
  // Boost.JSON compares objects without regard to key order, so only the dark theme's check above
  // fixes the order of the colors.
  EXPECT_EQ(boost::json::value(first[1].colors),
            boost::json::parse(R"({"primary":"#ffffff","secondary":"#f3f3f3","text":"#333333","accent":"#0066cc"})"));
  auto second = Service::GetBuiltInThemes();
  // Not strictly greater, because two quick calls may read the same clock value.
  EXPECT_GE(second[0].createdAt, first[0].createdAt) << "times are taken on every call";
  EXPECT_FALSE(second[1].updatedAt.IsZero());
}

}  // namespace
}  // namespace halcyra::themes
