// Detail-tab state and navigation-history routes. Neither needs the
// "cluster" parameter. The tab-state routes reply through `respond`; the
// navigation routes write their replies themselves and capture no fault.
#include <boost/json.hpp>

#include "api/binding.h"
#include "api/detail_tabs.h"
#include "api/handler.h"
#include "api/navigation_service.h"
#include "http/request_context.h"

namespace halcyra::api {
namespace {

const std::string kStatusOK = R"({"status":"ok"})";

// The one-entry reply of a move, or its 404.
void WriteMove(http::RequestContext& rc, const std::optional<NavigationEntry>& entry, const char* none) {
  // An empty optional covers both a tab without history and one with nothing further that way, so
  // both get the same 404 with the caller's text.
  if (!entry) return Handler::WriteErrorReply(rc, 404, none);
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key("entry");
  entry->ToJson(w);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

}  // namespace

void Handler::GetDetailTabState(http::RequestContext& rc) {
  DetailTabState state = detail_tabs_->GetTabState(rc.Query("cluster"), rc.Query("group"), rc.Query("version"),
                                                   rc.Query("kind"), rc.Query("namespace"), rc.Query("name"));
  respond(rc, 200, ReplyBody(boost::json::object{{"activeTab", state.active_tab}}));
}

void Handler::SetDetailTabState(http::RequestContext& rc) {
  std::string cluster, group, version, kind, ns, name, tab;
  auto body = DecodeJsonBody(rc.body());
  if (!body) return respond(rc, 400, body.error());
  // All fields go through one reader and Done is checked once, before anything is stored, so a
  // body that fails to decode leaves the saved tab state as it was.
  if (auto st = RecordReader(*body, "SetDetailTabStateRequest")
                    .String("cluster", cluster)
                    .String("group", group)
                    .String("version", version)
                    .String("kind", kind)
                    .String("namespace", ns)
                    .String("name", name)
                    .String("activeTab", tab)
                    .Done();
      !st) {
    return respond(rc, 400, st.error());
  }
  detail_tabs_->SetTabState(cluster, group, version, kind, ns, name, tab);
  respond(rc, 200, ReplyBody(boost::json::object{{"status", "ok"}}));
}

void Handler::AddNavigationEntry(http::RequestContext& rc) {
  std::string tab = CatchAllParam(rc, "tabId");
  auto body = DecodeJsonBody(rc.body());
  if (!body) return Handler::WriteErrorReply(rc, 400, body.error().message());
  std::string cluster_id;
  // Only the cluster id is read here. The nested entry is decoded separately below, so its
  // failures carry the longer name "AddNavigationEntryRequest.entry".
  if (auto st = RecordReader(*body, "AddNavigationEntryRequest").String("clusterId", cluster_id).Done(); !st) {
    return Handler::WriteErrorReply(rc, 400, st.error().message());
  }
  // The is_object test guards get_object, since a body that decodes need not be an object. A
  // missing entry is then decoded as JSON null, which FromJson turns into a zero entry rather than
  // an error, so {"clusterId":"c1"} alone still appends one.
  const boost::json::value* entry_json = body->is_object() ? body->get_object().if_contains("entry") : nullptr;
  static const boost::json::value kNull;
  auto entry = NavigationEntry::FromJson(entry_json ? *entry_json : kNull, "AddNavigationEntryRequest.entry");
  if (!entry) return Handler::WriteErrorReply(rc, 400, entry.error().message());
  // This comes after every check, so a rejected request neither creates a tab history nor cuts off
  // the entries ahead of the current one.
  navigation_->AddEntry(tab, cluster_id, std::move(*entry));
  rc.RawJSON(200, kStatusOK);
}

void Handler::GetNavigationHistory(http::RequestContext& rc) {
  // The history is a copy, so the reply is written without holding the service's lock and later
  // moves cannot change it midway.
  auto history = navigation_->GetHistory(CatchAllParam(rc, "tabId"));
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key("history");
  w.BeginArray();
  // A tab without history answers 200 with an empty array, unlike the moves, which answer 404. The
  // current position is not part of the reply.
  if (history) {
    for (const auto& e : history->entries) e.ToJson(w);
  }
  w.EndArray();
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

void Handler::NavigateBack(http::RequestContext& rc) {
  WriteMove(rc, navigation_->NavigateBack(CatchAllParam(rc, "tabId")), "No previous navigation entry");
}

void Handler::NavigateForward(http::RequestContext& rc) {
  WriteMove(rc, navigation_->NavigateForward(CatchAllParam(rc, "tabId")), "No forward navigation entry");
}

void Handler::ClearNavigationHistory(http::RequestContext& rc) {
  // Clearing an unknown tab does nothing and still replies ok, so a client may repeat the request.
  navigation_->ClearHistory(CatchAllParam(rc, "tabId"));
  rc.RawJSON(200, kStatusOK);
}

}  // namespace halcyra::api
