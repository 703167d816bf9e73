// Reading colour themes out of an extension package (VSIX, a ZIP archive)
// held in memory, and turning one into our `Theme`.
//
// A package comes from the network, so the reading is bounded: an archive
// of more than kMaxVsixEntries entries is refused, only the manifest
// (extension/package.json) and the theme files it declares are inflated,
// each at most kMaxVsixEntryBytes (counted while inflating, whatever the
// entry's header claims), and a declared path that leaves "extension/" once
// cleaned is skipped.
//
// Pure functions over the caller's bytes; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "themes/models.h"

namespace halcyra::themes {

inline constexpr size_t kMaxVsixEntries = 10000;
inline constexpr size_t kMaxVsixEntryBytes = size_t{5} << 20;

// One colour-theme file of a package as read.
struct VSCodeTheme {
  std::string name;
  std::string type;  // read, not used
  boost::json::object colors;
  std::vector<TokenColor> tokenColors;
  boost::json::object semantic;

  static Result<VSCodeTheme> Decode(std::string_view text);
};

// The themes the manifest declares that could be read, in manifest order.
// Errors: "failed to open VSIX archive: %w", "invalid VSIX: no package.json
// found", "failed to open package.json: %w", "failed to read package.json:
// %w", "failed to parse package.json: %w", "no themes found in VSIX".
Result<std::vector<VSCodeTheme>> ExtractThemesFromVSIX(std::string_view bytes);

// Makes an editor theme file decodable: drops a "//" comment on the last
// line (when no line break follows), every block comment, and a comma before
// a closing brace or bracket. Knows nothing of JSON strings.
std::string cleanJSONContent(std::string_view text);

// Usable: a non-empty name and at least one colour.
bool ValidateTheme(const VSCodeTheme* theme);

// A custom `Theme` from `theme`: id from the name (spaces to "-", lower
// case, only a-z 0-9 "-" kept), colours and token colours as they are, times
// left zero.
Theme ConvertVSCodeTheme(const VSCodeTheme& theme);

// "extension/" + `path` ("./" dropped once), cleaned; empty when the result
// leaves "extension/".
std::string ThemeEntryName(std::string_view path);

}  // namespace halcyra::themes
