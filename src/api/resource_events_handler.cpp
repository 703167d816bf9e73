// The events about one object: from the local store while the cluster's
// event recorder runs, else listed from the API server (and the recorder
// started, so that later requests read the store). Only the namespace and
// the name select the events; answers are cached 5 s per object.
#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "cache/cache.h"
#include "common/json_reader.h"
#include "events/listener.h"
#include "http/request_context.h"
#include "logger/logger.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

constexpr auto kResourceEventsTTL = std::chrono::seconds(5);
constexpr auto kResourceEventsDeadline = std::chrono::seconds(5);
constexpr int64_t kDirectListLimit = 50;
constexpr int64_t kDirectListServerTimeout = 2;
constexpr size_t kDirectEvents = 20;

// One reply entry; times only when set, "source" only when not empty.
json::object Entry(const std::string& type, const std::string& reason, const std::string& message, int32_t count,
                   const Time& first, const Time& last, const Time& event_time, const std::string& source) {
  json::object e{{"type", type}, {"reason", reason}, {"message", message}, {"count", count}};
  if (!first.IsZero()) e["firstTimestamp"] = first.FormatRFC3339Nano();
  if (!last.IsZero()) e["lastTimestamp"] = last.FormatRFC3339Nano();
  if (!event_time.IsZero()) e["eventTime"] = event_time.FormatRFC3339Nano();
  if (!source.empty()) e["source"] = source;
  return e;
}

// A field selector value with its operators escaped, so that a name or
// namespace from the path cannot add terms of its own (a backslash before
// each backslash, comma and equals sign).
std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void Handler::GetResourceEventsQuery(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  const std::string ns = PathSegment(rc, "namespace");
  const std::string name = rc.Param("name");
  auto load = [&]() -> Result<json::array> {
    Context ctx = Context::WithTimeout(rc.ctx(), kResourceEventsDeadline);
    return fetchResourceEvents(ctx, *cluster, ns, name, "");
  };
  json::array events;
  if (cache_) {
    auto cached = cache_->GetOrSet<json::array>(cache::BuildKey("resource-events", *cluster, ns, name),
                                                kResourceEventsTTL, load);
    if (cached) events = **cached;
  } else if (auto loaded = load()) {
    events = std::move(*loaded);
  }
  respond(rc, 200, ReplyBody(events));
}

json::array Handler::fetchResourceEvents(const Context& ctx, const std::string& cluster, const std::string& ns,
                                         const std::string& name, const std::string& uid) const {
  if (event_listener_->IsListening(cluster)) {
    if (!db_) return buildEventsDirect(ctx, cluster, ns, name);
    auto stored = db_->GetEventsForResource(cluster, ns, name, uid);
    if (!stored) {
      logger::Logf("Failed to get events from database for {}/{}: {}", ns, name, stored.error().message());
      return buildEventsDirect(ctx, cluster, ns, name);
    }
    if (stored->empty()) return buildEventsDirect(ctx, cluster, ns, name);
    json::array out;
    for (const auto& e : *stored) {
      out.push_back(Entry(e.type, e.reason, e.message, e.count, e.first_timestamp, e.last_timestamp, e.event_time,
                          e.source_component));
    }
    return out;
  }
  logger::Logf("Starting event listener for cluster {} on first resource events request", cluster);
  if (auto st = event_listener_->StartListening(cluster); !st) {
    logger::Logf("Failed to start event listener for cluster {}: {}", cluster, st.error().message());
  }
  return buildEventsDirect(ctx, cluster, ns, name);
}

json::array Handler::buildEventsDirect(const Context& ctx, const std::string& cluster, const std::string& ns,
                                       const std::string& name) const {
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) return {};
  kube::ListOptions opts;
  opts.field_selector =
      ns.empty() ? fmt::format("involvedObject.name={}", EscapeFieldValue(name))
                 : fmt::format("involvedObject.name={},involvedObject.namespace={}", EscapeFieldValue(name),
                               EscapeFieldValue(ns));
  opts.timeout_seconds = kDirectListServerTimeout;
  opts.limit = kDirectListLimit;
  auto list = client->Events(ns).List(ctx, opts);
  if (!list || list->items().empty()) return {};

  struct Listed {
    db::K8sEvent row;  // the fields an entry takes
    Time order;        // the event time, else the last timestamp
  };
  std::vector<Listed> listed;
  const Time now = Time::NowUTC();
  for (const auto& item : list->items()) {
    db::K8sEvent row = events::convertToDBEvent(item, now);
    // The stored form falls back for a missing event time; the reply does not.
    const json::object* obj = item.if_object();
    const json::value* et = obj ? obj->if_contains("eventTime") : nullptr;
    const bool has_event_time =
        et && et->is_string() && Time::ParseRFC3339(et->get_string()) && !Time::ParseRFC3339(et->get_string())->IsZero();
    if (!has_event_time) row.event_time = Time();
    Time order = has_event_time ? row.event_time : row.last_timestamp;
    listed.push_back({std::move(row), order});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.order.UnixNanos() > b.order.UnixNanos(); });
  json::array out;
  for (size_t i = 0; i < listed.size() && i < kDirectEvents; ++i) {
    const auto& e = listed[i].row;
    out.push_back(Entry(e.type, e.reason, e.message, e.count, e.first_timestamp, e.last_timestamp, e.event_time,
                        e.source_component));
  }
  return out;
}

}  // namespace halcyra::api
