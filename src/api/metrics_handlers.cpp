// The metrics routes: the provider names, every provider's detection, and
// one pod's series through the metrics service.
#include <fmt/format.h>

#include "api/binding.h"
#include "api/handler.h"
#include "http/request_context.h"
#include "http/engine.h"
#include "metrics/service.h"

namespace halcyra::api {

namespace {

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

Error MetricsUnavailable() { return Error("metrics service not initialized"); }

}  // namespace

void Handler::RegisterMetricsRoutes(const http::RouteGroup& api) {
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/metrics/providers", bind(&Handler::GetAvailableMetricProviders));
  api.GET("/metrics/detect", bind(&Handler::DetectMetricsProvider));
  api.POST("/metrics/pods/:namespace/:pod", bind(&Handler::QueryPodMetrics));
}

void Handler::GetAvailableMetricProviders(http::RequestContext& rc) {
  std::vector<std::string> names = metrics_ ? metrics_->GetAvailableProviders() : std::vector<std::string>{};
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
  if (!cluster) return;
  if (!metrics_) return respond(rc, 500, MetricsUnavailable());
  auto providers = metrics_->DetectAllProviders(*cluster);
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("providers");
            w.BeginObject();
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
  if (ns == "_") ns = "default";
  auto body = PodMetricsRequest::Decode(rc.body());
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

}  // namespace halcyra::api
