// The records of the theme feature: a theme (built-in or custom), its token
// colours, and the current-theme setting. One description per record gives
// both its JSON form (files and HTTP replies: keys in field order, optional
// keys left out when empty) and its reading from JSON (keys matched exactly,
// unknown keys ignored, a value of the wrong type fails as Go's decoder
// does: "json: cannot unmarshal string into Go struct field Theme.colors of
// type map[string]interface {}").
//
// Plain values; thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/time.h"

namespace halcyra::themes {

// "built-in" or "custom".
using ThemeType = std::string;
inline constexpr std::string_view kThemeTypeBuiltIn = "built-in";
inline constexpr std::string_view kThemeTypeCustom = "custom";

// "dark", "light" or "custom".
using ThemeMode = std::string;

struct TokenColor {
  std::string name;               // omitted when empty
  boost::json::value scope;       // kept as read (a text or a list of texts)
  boost::json::object settings;   // kept as read

  void ToJson(JsonWriter& w) const;
};

struct Theme {
  std::string id;
  std::string name;
  ThemeType type;
  boost::json::object colors;
  std::vector<TokenColor> tokenColors;  // omitted when empty
  boost::json::object semantic;         // omitted when empty
  Time createdAt;
  Time updatedAt;

  void ToJson(JsonWriter& w) const;
  // Reads a theme from JSON text; `text` failures read as Go's decoder's.
  static Result<Theme> Decode(std::string_view text);
};

struct ThemeSettings {
  ThemeMode currentMode;
  std::string currentCustomTheme;  // omitted when empty

  void ToJson(JsonWriter& w) const;
  static Result<ThemeSettings> Decode(std::string_view text);
};

// The file form of a record: compact, keys in field order, no HTML escaping.
template <typename Record>
std::string EncodeRecord(const Record& record) {
  JsonWriter w(JsonMode::kChannel);
  record.ToJson(w);
  return w.Take();
}

// Reads a list of token colours (Go: []TokenColor) from `v` found at
// `where` ("Theme.tokenColors"); null leaves `out` empty.
Status ReadTokenColors(const boost::json::value& v, std::string_view where, std::vector<TokenColor>& out);
// Reads a string-keyed map (Go: map[string]interface{}); null leaves it empty.
Status ReadObject(const boost::json::value* v, std::string_view where, boost::json::object& out);
// Parses JSON text as Go's json.Unmarshal does, with its syntax texts.
Result<boost::json::value> ParseDocument(std::string_view text);
// Reads the colour keys shared by our theme and a package's theme file:
// "colors", "tokenColors" and "semantic".
Status ReadPalette(const JsonFieldReader& fields, boost::json::object& colors, std::vector<TokenColor>& tokenColors,
                   boost::json::object& semantic);

// Field errors name Go struct fields ("Go struct field Theme.name").
inline const JsonFieldReader::Style kGoStructStyle{.into = "Go struct field"};

// Decodes JSON text as one record named `type` ("Theme"): `read(fields,
// record)` fills it from the object's fields. JSON null leaves the record
// empty; another kind than an object fails as Go's decoder does.
template <typename Record, typename Read>
Result<Record> DecodeRecordText(std::string_view text, std::string_view type, Read&& read) {
  auto doc = ParseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  Record record;
  if (doc->is_null()) return record;
  if (!doc->is_object()) return JsonFieldReader::TypeError(kGoStructStyle, *doc, "", "themes." + std::string(type));
  JsonFieldReader fields(doc->get_object(), std::string(type), kGoStructStyle);
  if (Status st = read(fields, record); !st) return std::unexpected(st.error());
  return record;
}

}  // namespace halcyra::themes
