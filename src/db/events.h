// Records of the recorded Kubernetes events (`k8s_events`) and of the event
// recorders' bookkeeping rows (`event_listeners`), and the trim gate that
// lets each cluster's event table be trimmed at most once a minute.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "db/record_table.h"

namespace halcyra::db {

// One Kubernetes Event object of one cluster.
struct K8sEvent {
  uint64_t id = 0;
  std::string cluster;
  std::string uid;
  std::string name;
  std::string namespace_;
  std::string involved_object_uid;
  std::string involved_object_name;
  std::string involved_object_namespace;
  std::string involved_object_kind;
  std::string involved_object_api_version;
  std::string type;
  std::string reason;
  std::string message;
  int32_t count = 0;
  Time first_timestamp;
  Time last_timestamp;
  Time event_time;
  std::string source_component;
  std::string source_host;
  Time created_at;  // when the row was first stored

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const K8sEvent&, const K8sEvent&) = default;
};

// The store's row for one cluster's event recorder.
struct EventListener {
  uint64_t id = 0;
  std::string cluster;
  bool is_active = false;
  Time last_event_time;  // time of the last stored batch
  int64_t event_count = 0;  // rows inserted for the cluster since the row was made
  Time created_at;
  Time updated_at;

  void ToJson(JsonWriter& w) const;
  friend bool operator==(const EventListener&, const EventListener&) = default;
};

const RecordTable<K8sEvent>& K8sEventsTable();
const RecordTable<EventListener>& EventListenersTable();

// Decides, per cluster, whether the event table may be trimmed now: at most
// once every 60 seconds. Thread-safe; the lock is held only for one look-up.
// REQUIRES: `clock` outlives the gate.
class TrimGate {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  explicit TrimGate(Clock& clock = SystemClock()) : clock_(clock) {}
  TrimGate(const TrimGate&) = delete;
  TrimGate& operator=(const TrimGate&) = delete;

  // True, and the present time recorded as the cluster's last trim, when the
  // cluster was never trimmed or its last trim is 60 seconds old or more.
  bool Due(const std::string& cluster);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::SteadyTime> last_trim_;
};

// The process-wide gate (created empty at first use, never destroyed).
TrimGate& ProcessTrimGate();
// ProcessTrimGate().Due(cluster).
bool TrimDue(const std::string& cluster);

}  // namespace halcyra::db
