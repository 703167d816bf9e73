/*
 * Translates HTTP requests on the release routes into calls of the Service and its results into
 * JSON. A route method reads and checks its input, calls the service, and then sends either an
 * error reply or a body that was built completely in a JsonWriter, so a failure never follows a
 * half-written answer. The helpers at the top parse input and send the short replies. Requests
 * share nothing here but the service pointer.
 */
#include "helm/handler.h"

#include <charconv>
#include <climits>

#include <boost/json/parse.hpp>

#include <boost/json.hpp>

#include "common/json_writer.h"
#include "logger/logger.h"

namespace halcyra::helm {
namespace {

// Returns void, so a route can write "return ReplyError(...)" to answer and stop in one statement.
void ReplyError(http::RequestContext& rc, int status, std::string_view text) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("error", text);
  w.EndObject();
  rc.RawJSON(status, w.Take());
}

// The `cluster` query key, or the 400 reply and none.
std::optional<std::string> RequireCluster(http::RequestContext& rc) {
  std::string cluster = rc.Query("cluster");
  if (cluster.empty()) {
    ReplyError(rc, 400, "cluster parameter is required");
    return std::nullopt;
  }
  return cluster;
}

bool Flag(const http::RequestContext& rc, std::string_view key) { return rc.Query(key) == "true"; }

// The history limit: a decimal integer (optional sign) above 0, else 10.
int64_t HistoryLimit(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed first: "+5" gives
  // 5, while "++5" still fails and gives 10.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check demands that the whole text was consumed: "20x" parses as 20 but stops before
  // the "x", so it yields 10. So do "0", "-3" and a number too large for int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return 10;
  return v;
}

// The rollback body {"revision": integer}: an object (or null) whose
// revision, when there, is null or a whole number that fits; none reads 0.
std::optional<int64_t> RollbackRevision(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  // A literal null counts as no revision given. An empty body is different: it is not valid JSON,
  // so it has already failed above.
  if (v.is_null()) return 0;
  if (!v.is_object()) return std::nullopt;
  const auto* revision = v.get_object().if_contains("revision");
  if (!revision || revision->is_null()) return 0;
  // Negative numbers pass through here unchanged; this function checks the type and not the range.
  if (revision->is_int64()) return revision->get_int64();
  if (revision->is_uint64() && revision->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(revision->get_uint64());
  }
  // Strings, booleans and numbers written with a fraction or exponent end here. For example 2.0 is
  // parsed as a double and is refused, though 2 is accepted.
  return std::nullopt;
}

void ReplyMessage(http::RequestContext& rc, std::string_view message) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("message", message);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

}  // namespace

void Handler::RegisterRoutes(const http::RouteGroup& api) {
  // The returned callback keeps its own copy of the member pointer but holds this Handler by raw
  // pointer, so the Handler must stay alive at the same address for as long as the routes can be
  // called.
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/helm/releases", bind(&Handler::ListReleases));
  // The names after the colons are the keys the route methods pass to rc.Param, so renaming one
  // here means changing those calls as well.
  api.GET("/helm/releases/:namespace/:name", bind(&Handler::GetRelease));
  api.GET("/helm/releases/:namespace/:name/values", bind(&Handler::GetReleaseValues));
  api.GET("/helm/releases/:namespace/:name/manifest", bind(&Handler::GetReleaseManifest));
  api.GET("/helm/releases/:namespace/:name/history", bind(&Handler::GetReleaseHistory));
  api.POST("/helm/releases/:namespace/:name/rollback", bind(&Handler::RollbackRelease));
  api.POST("/helm/releases/:namespace/:name/upgrade", bind(&Handler::UpgradeRelease));
  api.DELETE("/helm/releases/:namespace/:name", bind(&Handler::UninstallRelease));
}

void Handler::ListReleases(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  std::string ns = rc.Query("namespace");
  // The flag wins over a given namespace: "namespace=dev&allNamespaces=true" passes an empty
  // namespace and true. Leaving the namespace empty has the same effect as setting the flag.
  bool all = Flag(rc, "allNamespaces") || ns.empty();
  auto releases = service_->ListReleases(rc.ctx(), *cluster, all ? "" : ns, all);
  if (!releases) return ReplyError(rc, 500, releases.error().message());
  JsonWriter w(JsonMode::kHttp);
  WriteList(w, *releases);
  rc.RawJSON(200, w.Take());
}

void Handler::GetRelease(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  std::string ns = rc.Param("namespace"), name = rc.Param("name");
  if (ns.empty() || name.empty()) return ReplyError(rc, 400, "namespace and name are required");
  auto detail = service_->GetRelease(rc.ctx(), *cluster, ns, name);
  if (!detail) return ReplyError(rc, 500, detail.error().message());
  JsonWriter w(JsonMode::kHttp);
  detail->ToJson(w);
  rc.RawJSON(200, w.Take());
}

void Handler::GetReleaseValues(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  auto values =
      service_->GetReleaseValues(rc.ctx(), *cluster, rc.Param("namespace"), rc.Param("name"), Flag(rc, "all"));
  if (!values) return ReplyError(rc, 500, values.error().message());
  JsonWriter w(JsonMode::kHttp);
  // The result has two layers: the outer one tells whether the call succeeded, the inner one
  // whether there are values. Absent values are sent as JSON null, which a client can tell from an
  // empty object.
  if (*values) {
    w.Value(boost::json::value(**values));
  } else {
    w.Null();
  }
  rc.RawJSON(200, w.Take());
}

void Handler::GetReleaseManifest(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  auto manifest = service_->GetReleaseManifest(rc.ctx(), *cluster, rc.Param("namespace"), rc.Param("name"));
  if (!manifest) return ReplyError(rc, 500, manifest.error().message());
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("manifest", *manifest);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

void Handler::GetReleaseHistory(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  int64_t limit = HistoryLimit(rc.Query("limit"));
  auto history =
      service_->GetReleaseHistory(rc.ctx(), *cluster, rc.Param("namespace"), rc.Param("name"), limit + 1);
  if (!history) return ReplyError(rc, 500, history.error().message());
  bool has_more = static_cast<int64_t>(history->size()) > limit;
  // Drops entries from the tail, so the order the service returns decides which ones remain.
  // has_more must be computed before this, because afterwards the size no longer exceeds the
  // limit.
  if (has_more) history->resize(static_cast<size_t>(limit));
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key("entries");
  WriteList(w, *history);
  w.Field("hasMore", has_more);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

void Handler::RollbackRelease(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  std::string ns = rc.Param("namespace"), name = rc.Param("name");
  auto revision = RollbackRevision(rc.body());
  // Tests whether a revision could be read, not its value: 0 is a valid result and goes on to the
  // service.
  if (!revision) return ReplyError(rc, 400, "revision is required");
  auto done = service_->RollbackRelease(rc.ctx(), *cluster, ns, name, *revision);
  if (!done) return ReplyError(rc, 500, done.error().message());
  ReplyMessage(rc, "rollback successful");
}

void Handler::UninstallRelease(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  auto done =
      service_->UninstallRelease(rc.ctx(), *cluster, rc.Param("namespace"), rc.Param("name"), Flag(rc, "keepHistory"));
  if (!done) return ReplyError(rc, 500, done.error().message());
  ReplyMessage(rc, "uninstall successful");
}

void Handler::UpgradeRelease(http::RequestContext& rc) {
  auto cluster = RequireCluster(rc);
  if (!cluster) return;
  // {"values": object, "dryRun": boolean}, keys matched exactly; a null
  // leaves the key absent.
  boost::json::value body;
  // The object test runs only after a successful parse. Unlike the rollback body, a literal null
  // is refused here.
  if (!ParseJson(rc.body(), body) || !body.is_object()) return ReplyError(rc, 400, "invalid request body");
  const boost::json::object* values = nullptr;
  bool dry_run = false;
  if (const auto* v = body.get_object().if_contains("values"); v && !v->is_null()) {
    if (!v->is_object()) return ReplyError(rc, 400, "invalid request body");
    // Points into body, which therefore has to outlive the service call. The pointer stays null
    // when the key is absent or null, whereas an empty object gives a non-null pointer, so the
    // service can tell the two apart.
    values = &v->get_object();
  }
  if (const auto* d = body.get_object().if_contains("dryRun"); d && !d->is_null()) {
    // Nothing is coerced: "true" as a string or 1 is answered with 400. This matters because an
    // absent or null key means false, which is a real upgrade. Both keys are checked before the
    // service is called, so a malformed body changes nothing.
    if (!d->is_bool()) return ReplyError(rc, 400, "invalid request body");
    dry_run = d->get_bool();
  }
  auto result = service_->UpgradeReleaseValues(rc.ctx(), *cluster, rc.Param("namespace"), rc.Param("name"), values,
                                               dry_run);
  if (!result) return ReplyError(rc, 500, result.error().message());
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key("release");
  result->release.ToJson(w);
  w.Field("manifest", result->manifest);
  // Repeats the flag as read from the request; it is not taken from the service's result.
  w.Field("dryRun", dry_run);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

}  // namespace halcyra::helm
