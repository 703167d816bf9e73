// The metrics routes: the provider names, every provider's detection, the
// installation of a source, one pod's series through the metrics service,
// the per-cluster Mimir settings, and the Mimir tenants and Services.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/binding.h"
#include "api/handler.h"
#include "db/database.h"
#include "http/request_context.h"
#include "http/engine.h"
#include "metrics/service.h"

namespace halcyra::api {

namespace {

// Body of a pod metrics query. Decode works in two passes, first reading the fields and then
// checking the required ones, and either failure comes back as an error that QueryPodMetrics turns
// into a 400. Container and provider may stay empty and are passed on that way.
struct PodMetricsRequest {
  std::string container_name;
  std::string metric_type;
  std::string time_range;
  std::string provider;

  static Result<PodMetricsRequest> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    PodMetricsRequest r;
    if (auto st = RecordReader(*v, "MetricsQueryRequest")
                      .String("containerName", r.container_name)
                      .String("metricType", r.metric_type)
                      .String("timeRange", r.time_range)
                      .String("provider", r.provider)
                      .Done();
        !st) {
      return Fail(st.error());
    }
    // The test is for emptiness, so a key sent as "" counts as missing, just like one left out.
    if (auto st = Validator("MetricsQueryRequest")
                      .Required("MetricType", !r.metric_type.empty())
                      .Required("TimeRange", !r.time_range.empty())
                      .Done();
        !st) {
      return Fail(st.error());
    }
    return r;
  }
};

// Body of an install request. Only the provider is required; an empty namespace passes here and
// InstallMetricsProvider puts the default in its place.
struct InstallRequest {
  std::string provider;
  std::string namespace_;

  static Result<InstallRequest> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    InstallRequest r;
    if (auto st = RecordReader(*v, "InstallRequest").String("provider", r.provider).String("namespace", r.namespace_).Done();
        !st) {
      return Fail(st.error());
    }
    if (auto st = Validator("InstallRequest").Required("Provider", !r.provider.empty()).Done(); !st) {
      return Fail(st.error());
    }
    return r;
  }
};

// The settings update: a key is given when the object holds it with a text
// (the empty text too); absent or null is not given.
struct SettingsUpdate {
  std::optional<std::string> tenant;
  std::optional<std::string> service;
  std::optional<std::string> namespace_;

  static Result<SettingsUpdate> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    // Plain strings cannot tell an absent key from an empty text, so they serve only to check and
    // read the fields; whether each was given is decided below from the parsed JSON.
    std::string tenant, service, ns;
    if (auto st = RecordReader(*v, "MetricsSettingsRequest")
                      .String("mimirTenant", tenant)
                      .String("mimirService", service)
                      .String("mimirNamespace", ns)
                      .Done();
        !st) {
      return Fail(st.error());
    }
    SettingsUpdate u;
    const boost::json::object* obj = v->if_object();
    // Moves the text into the optional only when the raw object holds the key with a non-null
    // value. {"mimirTenant": "", "mimirService": null} sets tenant to "" and leaves service and
    // namespace_ unset, so PutMetricsSettings writes the tenant and skips the service call.
    auto given = [&](std::string_view key, std::string& value, std::optional<std::string>& out) {
      const boost::json::value* field = obj ? obj->if_contains(key) : nullptr;
      if (field && !field->is_null()) out = std::move(value);
    };
    given("mimirTenant", tenant, u.tenant);
    given("mimirService", service, u.service);
    given("mimirNamespace", ns, u.namespace_);
    return u;
  }
};

Error MetricsUnavailable() { return Error("metrics service not initialized"); }

}  // namespace

void Handler::RegisterMetricsRoutes(const http::RouteGroup& api) {
  // Wraps a member function as a route callback. The callback keeps the raw this pointer, so the
  // Handler must outlive the routes registered here.
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/metrics/providers", bind(&Handler::GetAvailableMetricProviders));
  api.GET("/metrics/detect", bind(&Handler::DetectMetricsProvider));
  api.POST("/metrics/install", bind(&Handler::InstallMetricsProvider));
  // The names after the colons are the keys QueryPodMetrics passes to rc.Param, so they have to
  // change together.
  api.POST("/metrics/pods/:namespace/:pod", bind(&Handler::QueryPodMetrics));
  api.GET("/metrics/settings", bind(&Handler::GetMetricsSettings));
  api.PUT("/metrics/settings", bind(&Handler::PutMetricsSettings));
  api.GET("/metrics/tenants", bind(&Handler::DiscoverMetricsTenants));
  api.GET("/metrics/mimir-services", bind(&Handler::ListMimirServices));
}

void Handler::GetAvailableMetricProviders(http::RequestContext& rc) {
  // Without a metrics service the reply is still 200, with an empty list. This route asks for no
  // cluster.
  std::vector<std::string> names = metrics_ ? metrics_->GetAvailableProviders() : std::vector<std::string>{};
  // The writer lambda captures locals by reference, here and in the other handlers, so it has to
  // run before the handler returns.
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("providers");
            w.BeginArray();
            for (const auto& n : names) w.String(n);
            w.EndArray();
            w.EndObject();
          }));
}

void Handler::DetectMetricsProvider(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  // No reply is written on this path, here or in the other handlers that need a cluster; the
  // request simply ends after requireCluster.
  if (!cluster) return;
  if (!metrics_) return respond(rc, 500, MetricsUnavailable());
  auto providers = metrics_->DetectAllProviders(*cluster);
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("providers");
            w.BeginObject();
            // Providers go out as one object keyed by name, not as the array of names that
            // GetAvailableMetricProviders sends.
            for (const auto& [name, info] : providers) {
              w.Key(name);
              info.ToJson(w);
            }
            w.EndObject();
            w.EndObject();
          }));
}

void Handler::QueryPodMetrics(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = rc.Param("namespace");
  // A path segment cannot be left empty, so "_" stands for the default namespace:
  // /metrics/pods/_/web-0 queries pod web-0 in "default".
  if (ns == "_") ns = "default";
  auto body = PodMetricsRequest::Decode(rc.body());
  // The body is decoded before the service is checked, so a malformed request gets 400 even when
  // no metrics service is set.
  if (!body) return respond(rc, 400, Error("invalid request body: " + body.error().message(), ErrorKind::kInvalid));
  if (!metrics_) return respond(rc, 500, MetricsUnavailable());
  metrics::MetricQuery query;
  query.pod_name = rc.Param("pod");
  query.namespace_ = ns;
  query.container_name = body->container_name;
  query.metric_type = body->metric_type;
  query.time_range = body->time_range;
  auto series = metrics_->QueryMetrics(rc.ctx(), *cluster, body->provider, query);
  if (!series) return respond(rc, 500, Error::Wrap("failed to query metrics", series.error()));
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { series->ToJson(w); }));
}

void Handler::InstallMetricsProvider(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto body = InstallRequest::Decode(rc.body());
  if (!body) return respond(rc, 400, Error("invalid request body: " + body.error().message(), ErrorKind::kInvalid));
  if (!metrics_) return respond(rc, 500, MetricsUnavailable());
  // Resolved once so that the install call and the success message name the same namespace.
  std::string ns = body->namespace_.empty() ? std::string(metrics::kDefaultInstallNamespace) : body->namespace_;
  if (auto st = metrics_->InstallProvider(*cluster, body->provider, ns); !st) {
    return respond(rc, 500, Error::Wrap("failed to install metrics provider", st.error()));
  }
  respond(rc, 200,
          boost::json::object{{"success", true},
                              {"message", fmt::format("Successfully installed {} in namespace {}", body->provider, ns)}});
}

void Handler::GetMetricsSettings(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  // With no database, or no settings row returned, control falls through to a 200 holding the
  // cluster name and an empty tenant, so a client can read mimirTenant on that path too.
  if (db_) {
    if (auto row = db_->GetClusterMetricsSettings(*cluster)) {
      return respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { row->ToJson(w); }));
    }
  }
  respond(rc, 200, boost::json::object{{"clusterName", *cluster}, {"mimirTenant", ""}});
}

void Handler::PutMetricsSettings(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto body = SettingsUpdate::Decode(rc.body());
  if (!body) return respond(rc, 400, Error("invalid request body: " + body.error().message(), ErrorKind::kInvalid));
  if (!db_) return respond(rc, 500, Error("database not initialized"));
  // An absent or null tenant skips this write, while an empty text is passed on to the database as
  // the new value.
  if (body->tenant) {
    if (auto st = db_->SetClusterMimirTenant(*cluster, *body->tenant); !st) return respond(rc, 500, st.error());
  }
  if (body->service || body->namespace_) {
    // Both are written: sending one clears the other.
    if (auto st = db_->SetClusterMimirService(*cluster, body->namespace_.value_or(""), body->service.value_or(""));
        !st) {
      return respond(rc, 500, st.error());
    }
  }
  // Entries under these prefixes may rest on the old settings. They are dropped after the writes,
  // since clearing first would let a concurrent request fill the cache again from the old values.
  // The prefixes must match the keys used where the entries are stored.
  if (cache_) {
    cache_->DeleteByPrefix("metrics:");
    cache_->DeleteByPrefix("mimir-info:");
  }
  // The row is read back so that the reply shows what is stored, including fields this request did
  // not send. If none comes back, the reply carries the cluster name alone.
  if (auto row = db_->GetClusterMetricsSettings(*cluster)) {
    return respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { row->ToJson(w); }));
  }
  respond(rc, 200, boost::json::object{{"clusterName", *cluster}});
}

void Handler::DiscoverMetricsTenants(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  // Null when there is no metrics service or it offers no Mimir provider; both give 200 with an
  // empty list, not an error.
  auto mimir = metrics_ ? metrics_->MimirProviderForDiscovery() : nullptr;
  if (!mimir) return respond(rc, 200, boost::json::object{{"tenants", boost::json::array()}});
  auto tenants = mimir->DiscoverTenants(rc.ctx(), *cluster, rc.QueryArray("hint"));
  // A failed discovery is also a 200, with an empty list and the message under "error". Clients
  // must look at that key to tell a failure from a cluster without tenants.
  if (!tenants) {
    return respond(rc, 200,
                   boost::json::object{{"tenants", boost::json::array()}, {"error", tenants.error().message()}});
  }
  boost::json::array list;
  for (const auto& t : *tenants) list.emplace_back(t);
  respond(rc, 200, boost::json::object{{"tenants", std::move(list)}});
}

void Handler::ListMimirServices(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto mimir = metrics_ ? metrics_->MimirProviderForDiscovery() : nullptr;
  if (!mimir) return respond(rc, 200, boost::json::object{{"services", boost::json::array()}});
  auto services = mimir->DetectAllMimirServices(*cluster);
  // Follows the same convention as DiscoverMetricsTenants: status 200, an empty list and an
  // "error" text, so the status alone does not show that detection failed.
  if (!services) {
    return respond(rc, 200,
                   boost::json::object{{"services", boost::json::array()}, {"error", services.error().message()}});
  }
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("services");
            w.BeginArray();
            for (const auto& info : *services) info.ToJson(w);
            w.EndArray();
            w.EndObject();
          }));
}

}  // namespace halcyra::api
