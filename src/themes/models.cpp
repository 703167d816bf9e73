/*
 * Turns the theme records into JSON and back. A Decode call hands its text and a field-reading
 * lambda to DecodeRecordText, which parses it through ParseDocument and gives the lambda a field
 * reader and an empty record. The helpers return a Status and the first failure ends the decoding,
 * so the caller gets a whole record or one error. In the other direction, ToJson emits keys into
 * the caller's writer in a fixed order.
 */
#include "themes/models.h"

#include <fmt/format.h>

#include "common/json_reader.h"

namespace halcyra::themes {
namespace {


constexpr std::string_view kMapType = "map[string]interface {}";

// An absent key leaves `out` as it was. A text that does not parse fails with Go's reference
// layout in the message; `out` is set only after a good parse.
Status ReadTime(const JsonFieldReader& fields, std::string_view key, Time& out) {
  const boost::json::value* v = fields.Get(key);
  if (!v) return {};
  if (!v->is_string()) return fields.TypeError(*v, fields.Where(key), "time.Time");
  auto t = Time::ParseRFC3339(v->get_string());
  if (!t) {
    return Failf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(v->get_string()));
  }
  out = *t;
  return {};
}

}  // namespace

Result<boost::json::value> ParseDocument(std::string_view text) {
  boost::json::value v;
  std::string error;
  if (!ParseJson(text, v, &error)) {
    // Blank text gets its own message: a lone newline counts as input that ended early, while a
    // cut-off `{"id":` is reported as invalid JSON with the parser's cause.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("invalid JSON: {}", error));
  }
  return v;
}

// A missing key (null pointer) and a JSON null both succeed without touching `out`, so it is empty
// afterwards only if it was empty before.
Status ReadObject(const boost::json::value* v, std::string_view where, boost::json::object& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return JsonFieldReader::TypeError(kGoStructStyle, *v, where, kMapType);
  out = v->get_object();
  return {};
}

Status ReadTokenColors(const boost::json::value& v, std::string_view where, std::vector<TokenColor>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return JsonFieldReader::TypeError(kGoStructStyle, v, where, "[]themes.TokenColor");
  // Collected aside so that a bad element leaves `out` unchanged. A null element still yields an
  // empty colour, so [null] gives a list of one.
  std::vector<TokenColor> colors;
  for (const auto& item : v.get_array()) {
    TokenColor color;
    if (item.is_null()) {
      colors.push_back(std::move(color));
      continue;
    }
    if (!item.is_object()) return JsonFieldReader::TypeError(kGoStructStyle, item, where, "themes.TokenColor");
    JsonFieldReader fields(item.get_object(), "TokenColor", kGoStructStyle);
    if (auto st = fields.String("name", color.name); !st) return st;
    // Any kind of value is accepted; without the key, scope stays JSON null, and ToJson still
    // writes it.
    if (const auto* scope = fields.Get("scope")) color.scope = *scope;
    if (auto st = ReadObject(fields.Get("settings"), fields.Where("settings"), color.settings); !st) return st;
    colors.push_back(std::move(color));
  }
  out = std::move(colors);
  return {};
}

void TokenColor::ToJson(JsonWriter& w) const {
  w.BeginObject();
  if (!name.empty()) w.Field("name", name);
  w.Field("scope", scope);
  w.Field("settings", settings);
  w.EndObject();
}

void Theme::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("name", name);
  w.Field("type", type);
  w.Field("colors", colors);
  if (!tokenColors.empty()) {
    w.Key("tokenColors");
    w.BeginArray();
    for (const auto& color : tokenColors) color.ToJson(w);
    w.EndArray();
  }
  if (!semantic.empty()) w.Field("semantic", semantic);
  w.Field("createdAt", createdAt.FormatRFC3339Nano());
  w.Field("updatedAt", updatedAt.FormatRFC3339Nano());
  w.EndObject();
}

Status ReadPalette(const JsonFieldReader& fields, boost::json::object& colors, std::vector<TokenColor>& tokenColors,
                   boost::json::object& semantic) {
  // On a failure further down, `colors` may already be filled, so the caller must drop its record,
  // as Theme::Decode does.
  if (auto st = ReadObject(fields.Get("colors"), fields.Where("colors"), colors); !st) return st;
  if (const auto* v = fields.Get("tokenColors")) {
    if (auto st = ReadTokenColors(*v, fields.Where("tokenColors"), tokenColors); !st) return st;
  }
  return ReadObject(fields.Get("semantic"), fields.Where("semantic"), semantic);
}

Result<Theme> Theme::Decode(std::string_view text) {
  return DecodeRecordText<Theme>(text, "Theme", [](const JsonFieldReader& fields, Theme& theme) -> Status {
    // Each read runs only while `st` is good, so with several bad fields this order, not the
    // text's, picks the reported error.
    Status st = fields.String("id", theme.id);
    if (st) st = fields.String("name", theme.name);
    if (st) st = fields.String("type", theme.type);
    if (st) st = ReadPalette(fields, theme.colors, theme.tokenColors, theme.semantic);
    if (st) st = ReadTime(fields, "createdAt", theme.createdAt);
    if (st) st = ReadTime(fields, "updatedAt", theme.updatedAt);
    return st;
  });
}

void ThemeSettings::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("currentMode", currentMode);
  if (!currentCustomTheme.empty()) w.Field("currentCustomTheme", currentCustomTheme);
  w.EndObject();
}

Result<ThemeSettings> ThemeSettings::Decode(std::string_view text) {
  return DecodeRecordText<ThemeSettings>(text, "ThemeSettings",
                                         [](const JsonFieldReader& fields, ThemeSettings& settings) -> Status {
                                           // The mode's text is taken as it is, without a check
                                           // against the known modes.
                                           Status st = fields.String("currentMode", settings.currentMode);
                                           if (st) st = fields.String("currentCustomTheme", settings.currentCustomTheme);
                                           return st;
                                         });
}

}  // namespace halcyra::themes
