/*
 * Translates HTTP requests into calls on the theme service and its results into JSON replies.
 * RegisterRoutes binds each route to a method, which checks its input, calls the service once and
 * answers through Reply, ReplyText or ReplyError; ListThemes instead joins JSON that is already
 * rendered. Bodies go through BindBody and are then decoded field by field, and input that cannot
 * be decoded is answered with 400 before the service is reached. Failures are logged with their
 * cause, apart from a missing theme ID in the path.
 */
#include "themes/handler.h"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "logger/logger.h"
#include "themes/models.h"

namespace halcyra::themes {
namespace {

// `fill` must write exactly one JSON value, since it runs between the key and the end of the
// object.
template <typename Fill>
void Reply(http::RequestContext& rc, int status, std::string_view key, Fill&& fill) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key(key);
  fill(w);
  w.EndObject();
  rc.RawJSON(status, w.Take());
}

void ReplyText(http::RequestContext& rc, int status, std::string_view key, std::string_view text) {
  Reply(rc, status, key, [&](JsonWriter& w) { w.String(text); });
}

// Only the message reaches the client; the status is picked by the calling route and not derived
// from the error's kind.
void ReplyError(http::RequestContext& rc, int status, const Error& e) { ReplyText(rc, status, "error", e.message()); }

// The request body as one JSON value, as the request binder reads it.
Result<boost::json::value> BindBody(std::string_view body) {
  // A body that is empty or holds only JSON whitespace is answered with "EOF" here, before the
  // parser sees it, so both cases give the same text.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  boost::json::value v;
  std::string error;
  if (!ParseJson(body, v, &error)) return Fail(error);
  return v;
}


// Whether `text` is a decimal integer (optional sign, digits) that fits.
std::optional<int64_t> ParseLimit(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off first: "+20"
  // gives 20.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end pointer must reach the last character, otherwise "20x" would pass as 20. A number too
  // large for 64 bits, such as 99999999999999999999, fails through `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

void Handler::RegisterRoutes(const http::RouteGroup& api) {
  // Wraps a method pointer in a callable that the router can keep. It captures `this` as a plain
  // pointer, so the handler must live as long as the routes.
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/themes", bind(&Handler::ListThemes));
  api.GET("/themes/:id", bind(&Handler::GetTheme));
  api.DELETE("/themes/:id", bind(&Handler::DeleteTheme));
  api.POST("/themes/apply", bind(&Handler::ApplyTheme));
  api.GET("/themes/current", bind(&Handler::GetCurrentSettings));
  api.GET("/themes/marketplace", bind(&Handler::SearchMarketplaceThemes));
  api.POST("/themes/download", bind(&Handler::DownloadTheme));
}

void Handler::ListThemes(http::RequestContext& rc) {
  auto themes = service_->ListAllThemesForReply();
  if (!themes) {
    logger::Logf("Failed to list themes: {}", themes.error().message());
    return ReplyError(rc, 500, themes.error());
  }
  // {"themes":[...]} from the kept JSON of each theme, in one allocation.
  static constexpr std::string_view kOpen = R"({"themes":[)", kClose = "]}";
  // Adding themes->size() leaves room for one comma per theme, one more than is written. Two
  // themes of 100 bytes reserve 11 + 2 + 2 + 200 = 215 bytes and fill 214.
  size_t size = kOpen.size() + kClose.size() + themes->size();
  for (const auto& t : *themes) size += t->replyJson.size();
  std::string body;
  body.reserve(size);
  body.append(kOpen);
  for (size_t i = 0; i < themes->size(); ++i) {
    if (i > 0) body.push_back(',');
    // Copied in without escaping or checking, so each replyJson must already be one complete JSON
    // value.
    body.append((*themes)[i]->replyJson);
  }
  body.append(kClose);
  rc.RawJSON(200, std::move(body));
}

void Handler::GetTheme(http::RequestContext& rc) {
  std::string id = rc.Param("id");
  if (id.empty()) return ReplyText(rc, 400, "error", "theme ID is required");
  auto theme = service_->GetTheme(id);
  if (!theme) {
    logger::Logf("Failed to get theme {}: {}", id, theme.error().message());
    // Every failure of the lookup is answered with 404, whatever its cause; the log line above
    // keeps the detail.
    return ReplyError(rc, 404, theme.error());
  }
  Reply(rc, 200, "theme", [&](JsonWriter& w) { theme->ToJson(w); });
}

void Handler::DeleteTheme(http::RequestContext& rc) {
  std::string id = rc.Param("id");
  if (id.empty()) return ReplyText(rc, 400, "error", "theme ID is required");
  // A refused deletion and one that failed for another reason both give 400, with the service's
  // own text.
  if (auto st = service_->DeleteTheme(id); !st) {
    logger::Logf("Failed to delete theme {}: {}", id, st.error().message());
    return ReplyError(rc, 400, st.error());
  }
  ReplyText(rc, 200, "message", "theme deleted successfully");
}

void Handler::ApplyTheme(http::RequestContext& rc) {
  std::string theme_id;
  // Decoding runs in a lambda so that each way it can fail returns to the single place below that
  // logs and answers 400.
  Status bound = [&]() -> Status {
    auto body = BindBody(rc.body());
    if (!body) return Fail(body.error());
    if (body->is_object()) {
      JsonFieldReader f(body->get_object(), "ApplyThemeRequest", kGoStructStyle);
      if (auto st = f.String("themeId", theme_id); !st) return st;
    } else if (!body->is_null()) {
      return JsonFieldReader::TypeError(kGoStructStyle, *body, "", "themes.ApplyThemeRequest");
    }
    // Catches all the ways of giving no theme: a null body, which skips both branches above, an
    // object without "themeId", and an empty string.
    if (theme_id.empty()) {
      return Fail("Key: 'ApplyThemeRequest.ThemeID' Error:Field validation for 'ThemeID' failed on the 'required' tag");
    }
    return {};
  }();
  if (!bound) {
    logger::Logf("Invalid apply theme request: {}", bound.error().message());
    return ReplyError(rc, 400, bound.error());
  }
  // Reached only with a non-empty ID; whether such a theme exists is for the service to decide,
  // and its refusal is also a 400.
  if (auto st = service_->ApplyTheme(theme_id); !st) {
    logger::Logf("Failed to apply theme {}: {}", theme_id, st.error().message());
    return ReplyError(rc, 400, st.error());
  }
  ReplyText(rc, 200, "message", "theme applied successfully");
}

void Handler::GetCurrentSettings(http::RequestContext& rc) {
  // There is no input to check, so the only failure is the service's own, answered with 500.
  auto settings = service_->GetSettings();
  if (!settings) {
    logger::Logf("Failed to get theme settings: {}", settings.error().message());
    return ReplyError(rc, 500, settings.error());
  }
  Reply(rc, 200, "settings", [&](JsonWriter& w) { settings->ToJson(w); });
}

void Handler::SearchMarketplaceThemes(http::RequestContext& rc) {
  std::string query = rc.Query("q");
  // The default of 50 applies only when the parameter is absent. One that is present but empty
  // goes to ParseLimit, which rejects it.
  std::string limit_text = rc.QueryOpt("limit").value_or("50");
  auto limit = ParseLimit(limit_text);
  if (!limit) {
    logger::Logf("Invalid limit parameter: {}", limit_text);
    return ReplyText(rc, 400, "error", "invalid limit parameter");
  }
  // ParseLimit checks the form and not the range, so zero and negative numbers are handed on as
  // parsed. The request's context goes along with the call.
  auto themes = service_->SearchMarketplaceThemes(rc.ctx(), query, *limit);
  if (!themes) {
    logger::Logf("Failed to search marketplace themes (query={}, limit={}): {}", query, *limit,
                 themes.error().message());
    return ReplyError(rc, 500, themes.error());
  }
  // The array is written even when nothing matched, so clients get "themes":[] and not a missing
  // key.
  Reply(rc, 200, "themes", [&](JsonWriter& w) {
    w.BeginArray();
    for (const auto& t : *themes) t.ToJson(w);
    w.EndArray();
  });
}

void Handler::DownloadTheme(http::RequestContext& rc) {
  auto request = [&]() -> Result<MarketplaceTheme> {
    auto body = BindBody(rc.body());
    if (!body) return Fail(body.error());
    // A null body gives an empty record and no error, the same result as an object without
    // "marketplaceTheme", for which FromJson receives a null value. Judging such a record is left
    // to the service.
    if (body->is_null()) return MarketplaceTheme{};
    if (!body->is_object()) return JsonFieldReader::TypeError(kGoStructStyle, *body, "", "themes.DownloadThemeRequest");
    const auto* nested = body->get_object().if_contains("marketplaceTheme");
    return MarketplaceTheme::FromJson(nested ? *nested : boost::json::value());
  }();
  if (!request) {
    logger::Logf("Invalid download theme request: {}", request.error().message());
    return ReplyError(rc, 400, request.error());
  }
  logger::Logf("Downloading theme: {} from {}", request->displayName, request->downloadUrl);
  // Once the body has decoded, every failure is a 500, including one caused by the address the
  // client sent.
  auto theme = service_->DownloadAndInstallTheme(rc.ctx(), *request);
  if (!theme) {
    logger::Logf("Failed to download and install theme {}: {}", request->displayName, theme.error().message());
    return ReplyError(rc, 500, theme.error());
  }
  logger::Logf("Successfully downloaded and installed theme: {}", theme->name);
  Reply(rc, 200, "theme", [&](JsonWriter& w) { theme->ToJson(w); });
}

}  // namespace halcyra::themes
