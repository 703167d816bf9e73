// The search routes: GET /api/v1/search, GET and POST
// /api/v1/search/recent, POST /api/v1/search/index/cluster and GET
// /api/v1/search/index/status, over the search service the handler holds
// (and, for indexing, its watcher bridge).
#include <charconv>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/binding.h"
#include "api/handler.h"
#include "http/request_context.h"
#include "http/engine.h"
#include "http/url.h"
#include "logger/logger.h"
#include "search/service.h"
#include "search/watcher_bridge.h"

namespace halcyra::api {

namespace {

// A decimal integer as Go's strconv.Atoi reads it (an optional sign, then
// digits only), or none.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars reads a leading minus but not a plus, so one plus is dropped first: "+5" gives
  // 5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters, so "12x" is no number; the error code covers text
  // without digits and values beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value when it is a decimal integer within [lo, hi], else `fallback`.
int IntInRange(const std::optional<std::string>& raw, int64_t lo, int64_t hi, int fallback) {
  if (!raw) return fallback;
  auto v = ParseDecimal(*raw);
  // A value out of range is replaced, not clamped: with bounds 1 to 100 and fallback 20, "500"
  // gives 20.
  if (!v || *v < lo || *v > hi) return fallback;
  // The cast loses nothing as long as callers pass bounds that fit an int, as those below do.
  return static_cast<int>(*v);
}

// Every value of a repeated parameter, in order, not split at commas.
std::vector<std::string> QueryValues(const std::vector<std::pair<std::string, std::string>>& query,
                                     std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    // For "kinds=Pod&kinds=Job,Node" the result is "Pod" and "Job,Node".
    if (k == name) out.push_back(v);
  }
  return out;
}

}  // namespace

void Handler::RegisterSearchRoutes(const http::RouteGroup& api) {
  // Turns a member function into a route callback. The closure keeps the bare handler pointer, so
  // the handler must outlive the routes registered here.
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/search", bind(&Handler::Search));
  api.GET("/search/recent", bind(&Handler::SearchRecentQueries));
  api.POST("/search/recent", bind(&Handler::SaveSearchHistory));
  api.POST("/search/index/cluster", bind(&Handler::IndexCluster));
  api.GET("/search/index/status", bind(&Handler::GetSearchIndexingStatus));
}

void Handler::Search(http::RequestContext& rc) {
  const std::string q = rc.Query("q");
  if (q.empty()) return respond(rc, 400, Error("query parameter 'q' is required"));
  // Searching without a service is an error, whereas the recent and status routes below answer 200
  // with a substitute.
  if (!search_) return respond(rc, 500, Error("search failed: search service not initialized"));
  // The three filters may be repeated, so the raw query is parsed into pairs; rc.Query yields a
  // single text per name.
  const auto query = http::ParseQuery(rc.raw_query());
  search::SearchOptions options;
  options.Limit = IntInRange(rc.QueryOpt("limit"), 1, 100, 20);
  options.Offset = IntInRange(rc.QueryOpt("offset"), 0, std::numeric_limits<int>::max(), 0);
  options.Clusters = QueryValues(query, "clusters");
  options.Namespaces = QueryValues(query, "namespaces");
  options.Kinds = QueryValues(query, "kinds");
  auto results = search_->Search(q, options);
  if (!results) return respond(rc, 500, results.error());
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            // Counts the results in this reply, after limit and offset, not all matches.
            w.Field("count", static_cast<int64_t>(results->size()));
            w.Field("query", q);
            w.Key("results");
            w.BeginArray();
            for (const auto& r : *results) search::WriteJson(w, r);
            w.EndArray();
            w.EndObject();
          }));
}

void Handler::SearchRecentQueries(http::RequestContext& rc) {
  const int limit = IntInRange(rc.QueryOpt("limit"), 1, 50, 10);
  // Stays empty when there is no search service, so the client still gets a well-formed empty
  // list.
  std::vector<search::RecentResource> recent;
  if (search_) {
    auto got = search_->GetRecentSearches(limit);
    if (!got) return respond(rc, 500, got.error());
    recent = std::move(*got);
  }
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("resources");
            w.BeginArray();
            for (const auto& r : recent) search::WriteJson(w, r);
            w.EndArray();
            w.EndObject();
          }));
}

void Handler::SaveSearchHistory(http::RequestContext& rc) {
  // One text serves every refused body, including malformed JSON and a field of the wrong type.
  static const Error kRequired("name, kind, and cluster are required");
  auto body = DecodeJsonBody(rc.body());
  if (!body || !body->is_object()) return respond(rc, 400, kRequired);
  search::RecentResource entry;
  const boost::json::object& o = body->get_object();
  // The lambda below cannot leave the route itself, so it records a wrong type here and the check
  // after the last read refuses the body. An absent or null field just stays empty.
  bool typed = true;
  auto read = [&](std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return;
    if (!it->value().is_string()) {
      typed = false;
      return;
    }
    out = std::string(it->value().get_string());
  };
  read("name", entry.Name);
  read("kind", entry.Kind);
  read("namespace", entry.Namespace);
  read("cluster", entry.Cluster);
  read("apiVersion", entry.APIVersion);
  read("category", entry.Category);
  // The type check covers the optional fields as well: a numeric "namespace" is refused although a
  // missing one is accepted.
  if (!typed || entry.Name.empty() || entry.Kind.empty() || entry.Cluster.empty()) {
    return respond(rc, 400, kRequired);
  }
  // The outcome is discarded, so "saved" tells that the entry was accepted, not that it was
  // stored.
  if (search_) (void)search_->SaveSearchHistory(entry);
  respond(rc, 200, ReplyBody(boost::json::object{{"saved", true}}));
}

// Answers 202 at once and leaves indexing and watching to a background task.
void Handler::IndexCluster(http::RequestContext& rc) {
  auto required = requireCluster(rc);
  if (!required) return;
  const std::string cluster = std::move(*required);
  // The body is not read. Neither failure reaches the caller: the status
  // route shows the progress.
  background_->Start([search = search_, bridge = watcherBridge_, cluster](const Context&) {
    // The task may run after this request has ended, so it works on its own copies of the service,
    // the bridge and the cluster name and touches neither rc nor the handler. Indexing comes
    // first; its failure is logged and does not keep the watch from starting.
    if (search) {
      if (auto st = search->IndexCluster(cluster); !st) {
        logger::Logf("Failed to index cluster {}: {}", cluster, st.error().message());
      }
    }
    if (bridge) {
      if (auto st = bridge->StartWatchingCluster(cluster); !st) {
        logger::Logf("Failed to start watching cluster {}: {}", cluster, st.error().message());
      }
    }
  });
  respond(rc, 202, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Field("cluster", cluster);
            w.Field("message", fmt::format("Indexing and watching started for cluster {}", cluster));
            w.EndObject();
          }));
}

void Handler::GetSearchIndexingStatus(http::RequestContext& rc) {
  auto required = requireCluster(rc);
  if (!required) return;
  const std::string cluster = std::move(*required);
  search::IndexerStatus status;
  if (search_) {
    auto got = search_->GetIndexingStatus(cluster);
    if (!got) return respond(rc, 500, got.error());
    status = std::move(*got);
  } else {
    // Without a service only these two fields are set; the rest keep their defaults, and the
    // client gets a normal status instead of an error.
    status.LastUpdateTime = Time::NowUTC();
    status.CurrentStatus = "Not indexed";
  }
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { search::WriteJson(w, status); }));
}

}  // namespace halcyra::api
