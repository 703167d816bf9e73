// The incident timeline: a cluster's stored Kubernetes events turned into
// incidents. Events are classified by severity (two fixed reason tables),
// routine noise is set apart, the rest is filtered, grouped per object,
// reason and severity, and sorted newest first; a summary counts every event
// loaded, before any filter.
//
// BuildTimeline and the classification are pure functions. Service reads
// the store on every call and starts the cluster's event recorder when it is
// not running; it keeps no state of its own and is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "db/database.h"

namespace halcyra::events {
class EventListener;
}

namespace halcyra::incidents {

// "critical", "warning" or "info" (any other text ranks 0).
using Severity = std::string;
int severityRank(const Severity& severity);

struct Classification {
  Severity severity;
  bool routine = false;
};
// "Warning": critical for a critical reason, else warning, never routine.
// Any other type: info, routine for a routine reason. Reasons match exactly.
Classification Classify(const std::string& type, const std::string& reason);

// The last timestamp, else the event time, else the row's creation time.
Time eventTime(const db::K8sEvent& event);

struct TimelineFilter {
  std::string cluster;
  Time since;  // zero: no bound
  Time until;  // zero: no bound
  std::vector<std::string> namespaces;
  std::vector<std::string> kinds;
  std::vector<Severity> severities;
  std::string search;
  bool include_routine = false;
  int limit = 0;  // 0 or less: no cut
};

struct TimelineEntry {
  std::string id;  // severity:kind:namespace:name:reason
  Severity severity;
  std::string reason;
  std::string message;  // the longest of the group
  std::string kind;
  std::string api_version;
  std::string namespace_;
  std::string name;
  int32_t count = 0;
  Time first_timestamp;
  Time last_timestamp;
  std::string source_component;
  bool routine = false;
  std::vector<uint64_t> event_ids;
  void ToJson(JsonWriter& w) const;
};

struct TimelineSummary {
  int64_t total = 0;
  int64_t critical = 0;
  int64_t warning = 0;
  int64_t info = 0;
  int64_t routine = 0;
  void ToJson(JsonWriter& w) const;
  friend bool operator==(const TimelineSummary&, const TimelineSummary&) = default;
};

struct TimelineResponse {
  std::vector<TimelineEntry> entries;
  TimelineSummary summary;
  void ToJson(JsonWriter& w) const;
};

// The timeline of `events` (newest first, as the store reads them).
TimelineResponse BuildTimeline(const std::vector<db::K8sEvent>& events, const TimelineFilter& filter);

class Service {
 public:
  // Either may be null: without a recorder none is started; without a
  // store every call fails.
  Service(std::shared_ptr<db::DB> db, std::shared_ptr<events::EventListener> listener);

  // Fails with "cluster is required" for an empty cluster, or with the
  // store's error. Reads the 5000 newest stored events of the cluster.
  Result<TimelineResponse> GetTimeline(const Context& ctx, const TimelineFilter& filter) const;

 private:
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<events::EventListener> listener_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<db::DB> db, std::shared_ptr<events::EventListener> listener);

}  // namespace halcyra::incidents
