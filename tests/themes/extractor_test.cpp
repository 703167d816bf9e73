// Reading colour themes out of extension packages: the manifest's paths,
// the text cleaning of theme files, the name fallbacks, the conversion to
// our record, and the bounds on hostile archives (entry count, inflated
// size, paths leaving extension/). One package is made by the real packager
// (@vscode/vsce), so its layout is read too.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/fake_theme_registry.h"
#include "themes/extractor.h"

namespace halcyra::themes {
namespace {

using testing::BuildVsix;

// Builds small extension packages in memory, hands their bytes to the extractor and compares the
// themes or the error text that comes back. Manifest wraps a JSON array of theme declarations into
// a package manifest, and BuildVsix packs it together with the theme files, so a package is
// written as pairs of entry name and content. Text cleaning, entry names, conversion and
// validation are also tested on their own. The last test reads a package made by an installed
// packager and is skipped where that is missing.
std::string Manifest(const std::string& themes_json) {
  return R"({"name":"pkg","contributes":{"themes":)" + themes_json + "}}";
}

TEST(CleanJSONContent, BehavesAsTheThreePatternsDo) {
  struct Case {
    std::string name, in, out;
  };
  const std::vector<Case> cases = {
      {"trailing comma before brace", "{\"a\": 1,\n}", "{\"a\": 1\n}"},
      {"trailing comma before bracket", "[1, 2 ,  ]", "[1, 2   ]"},
      {"block comment across lines", "{/* one\ntwo */\"a\":1}", "{\"a\":1}"},
      {"shortest block comment first", "/*a*/1/*b*/", "1"},
      {"line comment on the last line", "{\"a\":1}\n// end", "{\"a\":1}\n"},
      {"line comment before the last line stays", "{\"a\":1 // note\n}", "{\"a\":1 // note\n}"},
      {"slashes inside a string on an earlier line stay", "{\"$schema\":\"vscode://schemas/x\",\n\"a\":1}",
       "{\"$schema\":\"vscode://schemas/x\",\n\"a\":1}"},
      {"slashes inside a string on the last line go", "{\"u\":\"http://x\"}", "{\"u\":\"http:"},
      {"comma inside a string is dropped too", "{\"a\":\", }\"}", "{\"a\":\" }\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanJSONContent(c.in), c.out);
  }
}

TEST(ExtractThemes, ManifestPathsWithAndWithoutDotSlash) {
  // The third path cleans to `themes/c.json`: the inner `./` disappears and `sub/..` cancels out.
  // There is no entry under `sub`, so it is found only if the path is cleaned first.
  std::string bytes = BuildVsix({
      {"extension/package.json",
       Manifest(R"([{"label":"A","path":"./themes/a.json"},{"label":"B","path":"themes/b.json"},)"
                R"({"label":"C","path":"./themes/./sub/../c.json"}])")},
      {"extension/themes/a.json", R"({"name":"Alpha","colors":{"x":"#111"}})"},
      {"extension/themes/b.json", R"({"name":"Beta","colors":{"x":"#222"}})"},
      {"extension/themes/c.json", R"({"name":"Gamma","colors":{"x":"#333"}})"},
  });
  auto themes = ExtractThemesFromVSIX(bytes);
  ASSERT_TRUE(themes) << themes.error().message();
  // The themes come back in the order in which the manifest declares them, which the index checks
  // below rely on.
  ASSERT_EQ(themes->size(), 3u);
  EXPECT_EQ((*themes)[0].name, "Alpha");
  EXPECT_EQ((*themes)[1].name, "Beta");
  EXPECT_EQ((*themes)[2].name, "Gamma");
}

TEST(ExtractThemes, ThemeFilesThatDecodeAfterCleaningAndOnesSkipped) {
  // Only a line comment on the last line is removed, so the early one stays in the text and that
  // file fails to decode. The schema file ends in a newline, which leaves its last line empty and
  // keeps the `//` in its name and its schema address.
  std::string bytes = BuildVsix({
      {"extension/package.json",
       Manifest(R"([{"path":"t/commas.json"},{"path":"t/early-comment.json"},{"path":"t/schema.json"},)"
                R"({"path":"t/missing.json"},{"path":"t/last-comment.json"},{"path":"t/wrong-type.json"}])")},
      {"extension/t/commas.json", "{\n  /* block\n comment */\n  \"name\": \"Commas\",\n  \"colors\": {\"a\": \"#1\",},\n}"},
      {"extension/t/early-comment.json", "{\n  // a comment on an early line\n  \"name\": \"Early\",\n  \"colors\": {\"a\": \"#1\"}\n}"},
      {"extension/t/schema.json",
       "{\n  \"$schema\": \"vscode://schemas/color-theme\",\n  \"name\": \"Schema // kept\",\n  \"colors\": {\"a\": \"#1\"}\n}\n"},
      {"extension/t/last-comment.json", "{\"name\": \"Last\", \"colors\": {\"a\": \"#1\"}}\n// the end"},
      {"extension/t/wrong-type.json", R"({"name": "Wrong", "colors": "#fff"})"},
  });
  auto themes = ExtractThemesFromVSIX(bytes);
  ASSERT_TRUE(themes) << themes.error().message();
  std::vector<std::string> names;
  for (const auto& t : *themes) names.push_back(t.name);
  // The early comment, the missing entry and the colours of the wrong type each drop just their
  // own theme; the others keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"Commas", "Schema // kept", "Last"}));
}

TEST(ExtractThemes, NameFallsBackToLabelThenIdThenUntitled) {
  // Three declarations share `a.json`, which has no name of its own, so only the manifest decides
  // what they are called. With both a label and an id the label is taken. `named.json` shows that
  // a name in the file comes before the label.
  std::string bytes = BuildVsix({
      {"extension/package.json",
       Manifest(R"([{"label":"From Label","id":"from-id","path":"a.json"},{"id":"from-id","path":"a.json"},)"
                R"({"path":"a.json"},{"label":"Ignored","path":"named.json"}])")},
      {"extension/a.json", R"({"colors":{"x":"#111"}})"},
      {"extension/named.json", R"({"name":"Own Name","colors":{"x":"#111"}})"},
  });
  auto themes = ExtractThemesFromVSIX(bytes);
  ASSERT_TRUE(themes) << themes.error().message();
  ASSERT_EQ(themes->size(), 4u);
  EXPECT_EQ((*themes)[0].name, "From Label");
  EXPECT_EQ((*themes)[1].name, "from-id");
  EXPECT_EQ((*themes)[2].name, "Untitled Theme");
  EXPECT_EQ((*themes)[3].name, "Own Name");
}

TEST(ExtractThemes, PackageErrors) {
  struct Case {
    std::string name, bytes, error_prefix;
  };
  // The first case starts with the signature of a zip entry but holds no archive. In the second, a
  // `package.json` at the root does not count; it has to lie under `extension/`. The third shows
  // that theme files are cleaned of comments while the manifest is not.
  const std::vector<Case> cases = {
      {"not a zip", "PK\x03\x04 not really", "failed to open VSIX archive: "},
      {"no manifest", BuildVsix({{"package.json", "{}"}, {"extension/readme.md", "x"}}),
       "invalid VSIX: no package.json found"},
      {"manifest with comments is not cleaned", BuildVsix({{"extension/package.json", "{/* c */}"}}),
       "failed to parse package.json: "},
      {"no contributes", BuildVsix({{"extension/package.json", R"({"name":"x"})"}}), "no themes found in VSIX"},
      {"empty themes", BuildVsix({{"extension/package.json", Manifest("[]")}}), "no themes found in VSIX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto themes = ExtractThemesFromVSIX(c.bytes);
    ASSERT_FALSE(themes);
    // `rfind` with position 0 can only match at the very start, so this is a prefix test; the text
    // after it may vary.
    EXPECT_EQ(themes.error().message().rfind(c.error_prefix, 0), 0u) << themes.error().message();
  }
  // Every declared theme skipped is an empty result, not an error.
  auto none = ExtractThemesFromVSIX(BuildVsix({{"extension/package.json", Manifest(R"([{"path":"gone.json"}])")}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ExtractThemes, HostileArchivesAreBounded) {
  // A theme file of 6 MiB of spaces deflates to a few KiB; it is refused
  // while inflating, and the small theme beside it is still read.
  std::string bomb = "{\"name\":\"Bomb\",\"colors\":{\"a\":\"#1\"}" + std::string(6 << 20, ' ') + "}";
  std::string packed = BuildVsix({
      {"extension/package.json", Manifest(R"([{"path":"bomb.json"},{"path":"small.json"}])")},
      {"extension/bomb.json", bomb},
      {"extension/small.json", R"({"name":"Small","colors":{"a":"#1"}})"},
  });
  // The archive stays below 1 MiB although one entry inflates to over 6 MiB, so its packed size
  // gives no hint of the real one.
  EXPECT_LT(packed.size(), size_t{1} << 20);
  auto themes = ExtractThemesFromVSIX(packed);
  ASSERT_TRUE(themes) << themes.error().message();
  ASSERT_EQ(themes->size(), 1u);
  EXPECT_EQ((*themes)[0].name, "Small");

  // A manifest that inflates past the cap is an error.
  auto big_manifest = ExtractThemesFromVSIX(BuildVsix({{"extension/package.json", Manifest("[]") + bomb}}));
  // An oversized theme only drops itself, but without a readable manifest there is no list of
  // themes, so the whole call fails.
  ASSERT_FALSE(big_manifest);
  EXPECT_EQ(big_manifest.error().message().rfind("failed to read package.json: ", 0), 0u)
      << big_manifest.error().message();

  // Paths that leave extension/ once cleaned are skipped, even when the
  // archive holds an entry of that name.
  auto escaped = ExtractThemesFromVSIX(BuildVsix({
      {"extension/package.json",
       Manifest(R"([{"path":"../outside.json"},{"path":"./a/../../outside.json"},{"path":"/abs.json"},)"
                R"({"path":"ok.json"}])")},
      {"outside.json", R"({"name":"Outside","colors":{"a":"#1"}})"},
      {"extension/abs.json", R"({"name":"Joined","colors":{"a":"#1"}})"},
      {"extension/ok.json", R"({"name":"Inside","colors":{"a":"#1"}})"},
  }));
  ASSERT_TRUE(escaped) << escaped.error().message();
  std::vector<std::string> names;
  for (const auto& t : *escaped) names.push_back(t.name);
  // `/abs.json` is joined below `extension/` like a relative path, so it is found there. The two
  // paths that climb out are skipped, although `outside.json` is in the archive.
  EXPECT_EQ(names, (std::vector<std::string>{"Joined", "Inside"}));

  // More entries than the cap: refused before anything is read.
  std::vector<std::pair<std::string, std::string>> many{{"extension/package.json", Manifest(R"([{"path":"a"}])")}};
  // The manifest is already in the list, so adding kMaxVsixEntries files gives one entry more than
  // allowed.
  for (size_t i = 0; i < kMaxVsixEntries; ++i) many.emplace_back("extension/f" + std::to_string(i), "");
  auto crowded = ExtractThemesFromVSIX(BuildVsix(many));
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().message().rfind("failed to open VSIX archive: ", 0), 0u) << crowded.error().message();
}

TEST(ExtractThemes, EntryNamesOfDeclaredPaths) {
  struct Case {
    std::string path, entry;
  };
  // An empty entry name means that the path is refused. In `a/../../x.json` the first `..` cancels
  // `a` and the second leaves `extension/`. An empty path and `..` name no file inside it and are
  // refused as well.
  const std::vector<Case> cases = {
      {"./themes/a.json", "extension/themes/a.json"}, {"themes/b.json", "extension/themes/b.json"},
      {"themes//c.json", "extension/themes/c.json"},  {"././d.json", "extension/d.json"},
      {"../x.json", ""},                              {"a/../../x.json", ""},
      {"", ""},                                       {"..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ThemeEntryName(c.path), c.entry);
  }
}

TEST(ConvertAndValidate, IdsAndUsability) {
  struct IdCase {
    std::string name, id;
  };
  // Letters become lower case, spaces become hyphens, and other characters such as `_`, brackets
  // and accented letters are dropped: "My Theme_2 (Dark)" gives "my-theme2-dark". Three spaces
  // give "---", and an empty name gives an empty id.
  const std::vector<IdCase> ids = {
      {"My Theme_2 (Dark)", "my-theme2-dark"}, {"Night Owl", "night-owl"}, {"Ünïcode Théme", "ncode-thme"},
      {"   ", "---"},                          {"", ""},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.name);
    VSCodeTheme t;
    t.name = c.name;
    t.colors = {{"a", "#1"}};
    // Set to a value other than the expected "custom", so the check below would notice if it were
    // copied.
    t.type = "dark";
    Theme converted = ConvertVSCodeTheme(t);
    EXPECT_EQ(converted.id, c.id);
    EXPECT_EQ(converted.name, c.name);
    EXPECT_EQ(converted.type, "custom") << "the package's dark/light type is not carried over";
    EXPECT_TRUE(converted.createdAt.IsZero());
  }

  // A usable theme needs both a name and colours. Each of the next two lacks one of them, and
  // token colours do not make up for missing editor colours.
  VSCodeTheme usable;
  usable.name = "X";
  usable.colors = {{"a", "#1"}};
  VSCodeTheme tokens_only;
  tokens_only.name = "X";
  tokens_only.tokenColors.push_back(TokenColor{.scope = "comment"});
  VSCodeTheme unnamed;
  unnamed.colors = {{"a", "#1"}};
  EXPECT_TRUE(ValidateTheme(&usable));
  EXPECT_FALSE(ValidateTheme(&tokens_only));
  EXPECT_FALSE(ValidateTheme(&unnamed));
  EXPECT_FALSE(ValidateTheme(nullptr));
}

// Binary mode keeps the bytes as they are, which an archive needs. A file that cannot be opened
// gives an empty string, which is why the caller checks for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExtractThemes, PackageMadeByTheRealPackager) {
  const std::string vsce = std::string(HALCYRA_BUILD_DIR) + "/vsce/node_modules/.bin/vsce";
  if (!std::filesystem::exists(vsce)) {
    GTEST_SKIP() << "@vscode/vsce is not installed (npm was unreachable when tests/support/vsce/install.sh ran)";
  }
  testing::TempHome work;
  // The packager works on a copy in the temporary directory, so the source tree stays untouched.
  std::filesystem::copy(std::string(HALCYRA_SOURCE_DIR) + "/tests/themes/data/vsce-theme", work.path() + "/pkg",
                        std::filesystem::copy_options::recursive);
  std::string out = work.path() + "/ocean.vsix";
  // HOME points into the temporary directory, so the packager does not depend on the user's own
  // settings. Its output goes to a log that is shown only if the command fails, and the quotes
  // keep paths with spaces in one piece.
  std::string command = "cd '" + work.path() + "/pkg' && HOME='" + work.path() + "' '" + vsce +
                        "' package --no-dependencies --allow-missing-repository --skip-license -o '" + out +
                        "' > '" + work.path() + "/vsce.log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(work.path() + "/vsce.log");
  std::string bytes = ReadFile(out);
  ASSERT_FALSE(bytes.empty());
  // The packager's own layout is there.
  EXPECT_NE(bytes.find("[Content_Types].xml"), std::string::npos);
  // A zip archive stores entry names uncompressed, so they can be searched for in the raw bytes.
  EXPECT_NE(bytes.find("extension.vsixmanifest"), std::string::npos);

  auto themes = ExtractThemesFromVSIX(bytes);
  ASSERT_TRUE(themes) << themes.error().message();
  ASSERT_EQ(themes->size(), 2u);
  EXPECT_EQ((*themes)[0].name, "Ocean Deep");
  EXPECT_EQ((*themes)[0].colors.at("editor.background"), "#0b1a2b");
  ASSERT_EQ((*themes)[0].tokenColors.size(), 1u);
  // The scope is kept as a JSON value, so a list of scopes stays a list and is compared in order,
  // while the conversion test uses a plain string.
  EXPECT_EQ((*themes)[0].tokenColors[0].scope, boost::json::parse(R"(["comment","punctuation.definition.comment"])"));
  EXPECT_EQ((*themes)[1].name, "Ocean Light");
}

}  // namespace
}  // namespace halcyra::themes
