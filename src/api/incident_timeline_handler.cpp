/*
 * Turns query parameters into a filter, hands it to the incident service and serializes the
 * answer. Only a missing cluster is refused before the service call; a limit or time that does not
 * parse is passed over and the filter's default stands. The two free functions hold no state and
 * do the list and number parsing for GetTimeline.
 */
#include "api/incident_timeline_handler.h"

#include <charconv>

#include "api/handler.h"
#include "common/strings.h"
#include "http/request_context.h"

namespace halcyra::api {

constexpr int kDefaultTimelineLimit = 500;

std::vector<std::string> splitCSVParam(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  // The bound includes size() so that text ending in a comma takes one last, empty piece, which is
  // dropped: "a, ,b," gives "a" and "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece = TrimSpace(std::string_view(text).substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

int parseIntDefault(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  std::string_view digits = text;
  // std::from_chars takes a minus but no plus, so a plus is stripped first. "+20" gives 20; "+",
  // "12x", "-5", "0" and an overflowing number give the fallback.
  if (digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return fallback;
  return value > 0 ? value : fallback;
}

std::shared_ptr<IncidentTimelineHandler> NewIncidentTimelineHandler(std::shared_ptr<incidents::Service> service) {
  return std::make_shared<IncidentTimelineHandler>(std::move(service));
}

void IncidentTimelineHandler::GetTimeline(http::RequestContext& rc) const {
  incidents::TimelineFilter filter;
  filter.cluster = rc.Query("cluster");
  if (filter.cluster.empty()) return Handler::WriteErrorReply(rc, 400, "cluster parameter is required");
  filter.namespaces = splitCSVParam(rc.Query("namespaces"));
  filter.kinds = splitCSVParam(rc.Query("kinds"));
  filter.severities = splitCSVParam(rc.Query("severities"));
  filter.search = rc.Query("search");
  filter.include_routine = rc.Query("includeRoutine") == "true";
  filter.limit = parseIntDefault(rc.Query("limit"), kDefaultTimelineLimit);
  // An absent or unreadable time leaves that bound as the filter was constructed, with no 400.
  if (auto since = Time::ParseRFC3339(rc.Query("since"))) filter.since = *since;
  if (auto until = Time::ParseRFC3339(rc.Query("until"))) filter.until = *until;

  auto timeline = service_->GetTimeline(rc.ctx(), filter);
  if (!timeline) return Handler::WriteErrorReply(rc, 500, timeline.error().message());
  JsonWriter w(JsonMode::kHttp);
  timeline->ToJson(w);
  rc.RawJSON(200, w.Take());
}

}  // namespace halcyra::api
