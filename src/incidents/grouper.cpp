/*
 * Builds the timeline in one pass over the events and writes it as JSON. BuildTimeline classifies
 * each event, counts it in the summary, drops it if it is routine or filtered out, and otherwise
 * merges it into the entry of its group. A hash map leads from group key to position in the
 * entries vector, so entries keep the order of first appearance until the final sort. The limit is
 * applied last.
 */
#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "common/strings.h"
#include "incidents/service.h"

namespace halcyra::incidents {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// All set filters must hold, and an empty or zero one is skipped. Both time bounds are inclusive.
// The filter sees single events before grouping, so an entry's count and timestamps cover only the
// events that passed.
bool matchFilters(const db::K8sEvent& event, const Severity& severity, const TimelineFilter& filter) {
  const Time t = eventTime(event);
  if (!filter.since.IsZero() && t.UnixNanos() < filter.since.UnixNanos()) return false;
  if (!filter.until.IsZero() && t.UnixNanos() > filter.until.UnixNanos()) return false;
  if (!filter.namespaces.empty() && !contains(filter.namespaces, event.involved_object_namespace)) return false;
  if (!filter.kinds.empty() && !contains(filter.kinds, event.involved_object_kind)) return false;
  if (!filter.severities.empty() && !contains(filter.severities, severity)) return false;
  // The search must stay the last test, since a hit returns true at once. It ignores case and
  // needs the text in just one of the four fields.
  if (!filter.search.empty()) {
    const std::string needle = ToLower(filter.search);
    for (const std::string* field : {&event.message, &event.involved_object_name, &event.reason,
                                     &event.involved_object_kind}) {
      if (ToLower(*field).find(needle) != std::string::npos) return true;
    }
    return false;
  }
  return true;
}

std::string entryID(const Severity& severity, const db::K8sEvent& e) {
  return severity + ":" + e.involved_object_kind + ":" + e.involved_object_namespace + ":" +
         e.involved_object_name + ":" + e.reason;
}

}  // namespace

void TimelineEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("severity", severity);
  w.Field("reason", reason);
  w.Field("message", message);
  w.Field("kind", kind);
  w.Field("apiVersion", api_version);
  w.Field("namespace", namespace_);
  w.Field("name", name);
  w.Field("count", static_cast<int64_t>(count));
  w.Field("firstTimestamp", first_timestamp.FormatRFC3339Nano());
  w.Field("lastTimestamp", last_timestamp.FormatRFC3339Nano());
  w.Field("sourceComponent", source_component);
  w.Field("routine", routine);
  w.Key("eventIds");
  w.BeginArray();
  for (uint64_t id : event_ids) w.Uint(id);
  w.EndArray();
  w.EndObject();
}

void TimelineSummary::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("total", total);
  w.Field("critical", critical);
  w.Field("warning", warning);
  w.Field("info", info);
  w.Field("routine", routine);
  w.EndObject();
}

void TimelineResponse::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("entries");
  // With no entries this still writes an empty array rather than leaving the key out.
  w.BeginArray();
  for (const auto& e : entries) e.ToJson(w);
  w.EndArray();
  w.Key("summary");
  summary.ToJson(w);
  w.EndObject();
}

TimelineResponse BuildTimeline(const std::vector<db::K8sEvent>& events, const TimelineFilter& filter) {
  TimelineResponse out;
  // The group key (kind, namespace, name, reason, severity) is the entry id
  // without its order: the id joins the same five texts.
  using GroupKey = std::tuple<std::string, std::string, std::string, std::string, Severity>;
  struct KeyHash {
    size_t operator()(const GroupKey& k) const {
      size_t h = 0;
      // Multiplying before the xor makes the position of a text matter, so swapping namespace and
      // name normally changes the hash.
      auto mix = [&](const std::string& s) { h = h * 1000003u ^ std::hash<std::string>()(s); };
      mix(std::get<0>(k)), mix(std::get<1>(k)), mix(std::get<2>(k)), mix(std::get<3>(k)), mix(std::get<4>(k));
      return h;
    }
  };
  std::unordered_map<GroupKey, size_t, KeyHash> groups;
  for (const auto& event : events) {
    const Classification c = Classify(event.type, event.reason);
    ++out.summary.total;
    // Routine is tested before severity because routine events also carry "info". Each event lands
    // in exactly one bucket, so the four buckets add up to total.
    if (c.routine) {
      ++out.summary.routine;
    } else if (c.severity == "critical") {
      ++out.summary.critical;
    } else if (c.severity == "warning") {
      ++out.summary.warning;
    } else {
      ++out.summary.info;
    }
    if (c.routine && !filter.include_routine) continue;
    if (!matchFilters(event, c.severity, filter)) continue;

    const Time t = eventTime(event);
    GroupKey key{event.involved_object_kind, event.involved_object_namespace, event.involved_object_name,
                 event.reason, c.severity};
    // The map holds an index, not a pointer, because push_back may move the entries. The size
    // before the push is the index of the entry appended just below.
    auto [it, added] = groups.try_emplace(std::move(key), out.entries.size());
    if (added) {
      // The count starts at 0 so that the first event runs through the same merge as later ones.
      // API version and source component stay those of the first event; the routine flag fits the
      // whole group, as severity and reason determine it.
      out.entries.push_back(TimelineEntry{entryID(c.severity, event), c.severity, event.reason, event.message,
                                          event.involved_object_kind, event.involved_object_api_version,
                                          event.involved_object_namespace, event.involved_object_name, 0, t, t,
                                          event.source_component, c.routine, {}});
    }
    TimelineEntry& entry = out.entries[it->second];
    // A stored count that is not positive still stands for one occurrence: events with counts 3
    // and 0 give 4.
    entry.count += event.count > 0 ? event.count : 1;
    if (event.id != 0) entry.event_ids.push_back(event.id);
    if (t.UnixNanos() > entry.last_timestamp.UnixNanos()) entry.last_timestamp = t;
    if (t.UnixNanos() < entry.first_timestamp.UnixNanos()) entry.first_timestamp = t;
    // Only a strictly longer message replaces the current one, so on equal length the earlier
    // event's text stays.
    if (event.message.size() > entry.message.size()) entry.message = event.message;
  }
  // Entries with the same last timestamp go by severity, critical first; if that ties too, the
  // stable sort keeps their order of first appearance.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
    if (a.last_timestamp.UnixNanos() != b.last_timestamp.UnixNanos()) {
      return a.last_timestamp.UnixNanos() > b.last_timestamp.UnixNanos();
    }
    return severityRank(a.severity) > severityRank(b.severity);
  });
  // Cutting after the sort drops the oldest entries: limit 2 on five entries keeps the two newest.
  // The summary is unaffected.
  if (filter.limit > 0 && static_cast<size_t>(filter.limit) < out.entries.size()) out.entries.resize(filter.limit);
  return out;
}

}  // namespace halcyra::incidents
