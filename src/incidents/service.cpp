/*
 * Answers a timeline request: checks the cluster, starts its event recorder if needed, reads the
 * stored events and hands them to BuildTimeline.
 */
#include "incidents/service.h"

#include "events/listener.h"
#include "logger/logger.h"

namespace halcyra::incidents {

// Caps the rows read before any filter runs, so a filter cannot reach events older than these
// rows, and the summary total never exceeds what was read.
constexpr int kTimelineRows = 5000;

Service::Service(std::shared_ptr<db::DB> db, std::shared_ptr<events::EventListener> listener)
    : db_(std::move(db)), listener_(std::move(listener)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<db::DB> db, std::shared_ptr<events::EventListener> listener) {
  return std::make_shared<Service>(std::move(db), std::move(listener));
}

Result<TimelineResponse> Service::GetTimeline(const Context& ctx, const TimelineFilter& filter) const {
  (void)ctx;
  if (filter.cluster.empty()) return Fail("cluster is required", ErrorKind::kInvalid);
  if (listener_ && !listener_->IsListening(filter.cluster)) {
    // A failed start is only logged, because rows already stored can still give a timeline.
    if (auto st = listener_->StartListening(filter.cluster); !st) {
      logger::Logf("incidents: failed to start event listener for {}: {}", filter.cluster, st.error().message());
    }
  }
  if (!db_) return Fail("database not initialized");
  auto events = db_->GetClusterEvents(filter.cluster, kTimelineRows);
  if (!events) return std::unexpected(std::move(events.error()));
  return BuildTimeline(*events, filter);
}

}  // namespace halcyra::incidents
