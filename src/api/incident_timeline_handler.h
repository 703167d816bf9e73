// IncidentTimelineHandler: GET /api/v1/incidents/timeline, the incident
// timeline of one cluster (incidents/service.h) read from the query
// parameters. It writes its replies itself: 400 without "cluster", 500 with
// the service's error (not captured as a fault), else 200 with the timeline.
//
// Thread-safe (it holds only the service, which is); one per process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "incidents/service.h"

namespace halcyra::http {
class RequestContext;
}

namespace halcyra::api {

// "" gives no pieces; otherwise the pieces between commas, trimmed of white
// space, empty ones left out.
std::vector<std::string> splitCSVParam(const std::string& text);
// The decimal integer of `text` (a sign allowed) when it reads whole and is
// above 0; otherwise `fallback`.
int parseIntDefault(const std::string& text, int fallback);

class IncidentTimelineHandler {
 public:
  explicit IncidentTimelineHandler(std::shared_ptr<incidents::Service> service) : service_(std::move(service)) {}

  void GetTimeline(http::RequestContext& rc) const;

 private:
  std::shared_ptr<incidents::Service> service_;
};

std::shared_ptr<IncidentTimelineHandler> NewIncidentTimelineHandler(std::shared_ptr<incidents::Service> service);

}  // namespace halcyra::api
