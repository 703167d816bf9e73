// Action routes: node taints, cordon and drain; workload scale, restart,
// bulk restart, CronJob trigger and rollout progress. After a change that
// succeeded, the cached answers showing the old state are deleted and the
// affected items topics announced on the invalidation bus; a failure
// touches neither. Node routes run the cluster calls under the request's
// context; workload routes under a background one, so a client that goes
// away does not cancel a change that has begun.
#include <cstdint>
#include <limits>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/binding.h"
#include "api/cache_keys.h"
#include "api/handler.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "http/request_context.h"
#include "topics/topics.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

ReplyBody Message(const std::string& text) { return ReplyBody(json::object{{"message", text}}); }

ReplyBody SuccessMessage(const std::string& text) {
  return ReplyBody(json::object{{"success", true}, {"message", text}});
}

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

// The request records of these routes.

struct TaintBody {
  std::string key;  // required
  std::string value;
  std::string effect;  // required

  static Result<TaintBody> Decode(std::string_view body, bool key_only) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    TaintBody b;
    const char* record = key_only ? "RemoveTaintRequest" : "TaintRequest";
    RecordReader reader(*v, record);
    reader.String("key", b.key);
    if (!key_only) reader.String("value", b.value).String("effect", b.effect);
    if (auto st = reader.Done(); !st) return Fail(st.error());
    Validator validator(record);
    validator.Required("Key", !b.key.empty());
    if (!key_only) validator.Required("Effect", !b.effect.empty());
    if (auto st = validator.Done(); !st) return Fail(st.error());
    return b;
  }
};

struct DrainBody {
  bool ignore_daemonsets = false;
  bool delete_empty_dir = false;
  int64_t grace_period = 0;

  static Result<DrainBody> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    DrainBody b;
    if (auto st = RecordReader(*v, "DrainRequest")
                      .Bool("ignoreDaemonsets", b.ignore_daemonsets)
                      .Bool("deleteEmptyDir", b.delete_empty_dir)
                      .Int("gracePeriod", b.grace_period)
                      .Done();
        !st) {
      return Fail(st.error());
    }
    return b;
  }
};

struct CordonBody {
  bool unschedulable = false;

  static Result<CordonBody> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    CordonBody b;
    if (auto st = RecordReader(*v, "CordonRequest").Bool("unschedulable", b.unschedulable).Done(); !st) {
      return Fail(st.error());
    }
    return b;
  }
};

// `replicas` is required and at least 0 (0 is a valid count).
Result<int32_t> DecodeReplicas(std::string_view body) {
  auto v = DecodeJsonBody(body);
  if (!v) return Fail(v.error());
  int64_t replicas = 0;
  if (auto st = RecordReader(*v, "ScaleRequest").Int("replicas", replicas).Done(); !st) return Fail(st.error());
  const json::value* field = v->is_object() ? v->as_object().if_contains("replicas") : nullptr;
  if (auto st = Validator("ScaleRequest").Required("Replicas", field && !field->is_null()).Done(); !st) {
    return Fail(st.error());
  }
  if (replicas > std::numeric_limits<int32_t>::max() || replicas < std::numeric_limits<int32_t>::min()) {
    return Fail(Invalid(fmt::format("json: cannot unmarshal number {} into field ScaleRequest.replicas "
                                    "of type int32",
                                    replicas)));
  }
  if (replicas < 0) {
    return Fail(Invalid("Key: 'ScaleRequest.Replicas' Error:Field validation for 'Replicas' failed on the 'min' tag"));
  }
  return static_cast<int32_t>(replicas);
}

void ReadRef(RecordReader& r, k8s::RolloutStatusRequest& t) {
  r.String("group", t.group)
      .String("version", t.version)
      .String("kind", t.kind)
      .String("namespace", t.namespace_)
      .String("name", t.name);
}

}  // namespace

std::string DetailCacheKey(k8s::Interface& k8s, const std::string& cluster, const std::string& group,
                           const std::string& version, const std::string& kind, const std::string& ns,
                           const std::string& name) {
  return cache::BuildKey("detail", cluster, group, version, k8s.GetResourceName(cluster, group, version, kind), ns,
                         name);
}

void Handler::DeleteCached(const std::string& key) const {
  if (cache_) cache_->Delete(key);
}

void Handler::Announce(const std::string& topic) const {
  if (invalidation_bus_) invalidation_bus_->Invalidate(topic);
}

// ----- node routes

bool Handler::NodeOperationStarts(http::RequestContext& rc, std::string& cluster, std::string& node) const {
  cluster = rc.Query("cluster");
  node = rc.Param("name");
  if (cluster.empty() || node.empty()) {
    respond(rc, 400, Invalid("cluster and node name are required"));
    return false;
  }
  return true;
}

void Handler::NodeChanged(const std::string& cluster, const std::string& node, bool pods_too) const {
  DeleteCached(DetailCacheKey(*k8s_, cluster, "", "v1", "Node", "", node));
  if (invalidation_bus_) {
    invalidation_bus_->Invalidate(topics::BuildItemsTopic(cluster, "", "v1", "nodes", ""));
    if (pods_too) invalidation_bus_->InvalidatePattern(topics::BuildItemsTopic(cluster, "", "v1", "pods", "*"));
  }
  DeleteCached(cache::BuildKey("dashboard", cluster));
}

void Handler::TaintNode(http::RequestContext& rc) {
  std::string cluster, node;
  if (!NodeOperationStarts(rc, cluster, node)) return;
  auto body = TaintBody::Decode(rc.body(), false);
  if (!body) return respond(rc, 400, Invalid("invalid request payload: " + body.error().message()));
  if (auto st = k8s_->TaintNode(rc.ctx(), cluster, node, body->key, body->value, body->effect); !st) {
    return respond(rc, 500, Error::Wrap("failed to taint node", st.error()));
  }
  NodeChanged(cluster, node, false);
  respond(rc, 200, SuccessMessage(fmt::format("Successfully tainted node {}", node)));
}

void Handler::RemoveTaint(http::RequestContext& rc) {
  std::string cluster, node;
  if (!NodeOperationStarts(rc, cluster, node)) return;
  auto body = TaintBody::Decode(rc.body(), true);
  if (!body) return respond(rc, 400, Invalid("invalid request payload: " + body.error().message()));
  if (auto st = k8s_->RemoveTaint(rc.ctx(), cluster, node, body->key); !st) {
    return respond(rc, 500, Error::Wrap("failed to remove taint", st.error()));
  }
  NodeChanged(cluster, node, false);
  respond(rc, 200, SuccessMessage(fmt::format("Successfully removed taint from node {}", node)));
}

void Handler::DrainNode(http::RequestContext& rc) {
  std::string cluster, node;
  if (!NodeOperationStarts(rc, cluster, node)) return;
  auto body = DrainBody::Decode(rc.body());
  if (!body) return respond(rc, 400, Invalid("invalid request payload: " + body.error().message()));
  int64_t grace = body->grace_period == 0 ? 30 : body->grace_period;  // a negative one passes as sent
  auto result = k8s_->DrainNode(rc.ctx(), cluster, node, body->ignore_daemonsets, body->delete_empty_dir, grace);
  if (!result) return respond(rc, 500, Error::Wrap("failed to drain node", result.error()));
  NodeChanged(cluster, node, true);
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Field("message", fmt::format("Successfully drained node {}", node));
            w.Key("result");
            result->ToJson(w);
            w.Field("success", true);
            w.EndObject();
          }));
}

void Handler::CordonNode(http::RequestContext& rc) {
  std::string cluster, node;
  if (!NodeOperationStarts(rc, cluster, node)) return;
  auto body = CordonBody::Decode(rc.body());
  if (!body) return respond(rc, 400, Invalid("invalid request payload: " + body.error().message()));
  if (auto st = k8s_->CordonNode(rc.ctx(), cluster, node, body->unschedulable); !st) {
    return respond(rc, 500, Error::Wrap("failed to cordon/uncordon node", st.error()));
  }
  NodeChanged(cluster, node, false);
  respond(rc, 200, SuccessMessage(fmt::format("Successfully {} node {}",
                                              body->unschedulable ? "cordoned" : "uncordoned", node)));
}

// ----- workload routes

void Handler::WorkloadChanged(const std::string& cluster, const std::string& group, const std::string& version,
                              const std::string& kind, const std::string& ns, const std::string& name) const {
  DeleteCached(DetailCacheKey(*k8s_, cluster, group, version, kind, ns, name));
  std::string resource = k8s_->GetResourceName(cluster, group, version, kind);
  Announce(topics::BuildItemsTopic(cluster, group, version, resource, ns));
  DeleteCached(cache::BuildKey("dashboard", cluster));
}

void Handler::ScaleResource(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string group = Handler::PathSegment(rc, "group"), version = rc.Param("version"), kind = rc.Param("kind");
  std::string ns = Handler::PathSegment(rc, "namespace"), name = rc.Param("name");
  auto replicas = DecodeReplicas(rc.body());
  if (!replicas) return respond(rc, 400, Invalid("invalid request body: " + replicas.error().message()));
  if (auto st = k8s_->ScaleResource(Context::Background(), *cluster, group, version, kind, ns, name, *replicas);
      !st) {
    return respond(rc, 500, Error::Wrap("failed to scale resource", st.error()));
  }
  WorkloadChanged(*cluster, group, version, kind, ns, name);
  respond(rc, 200, Message(fmt::format("Successfully scaled {}/{} to {} replicas", ns, name, *replicas)));
}

void Handler::RestartResource(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string group = Handler::PathSegment(rc, "group"), version = rc.Param("version"), kind = rc.Param("kind");
  std::string ns = Handler::PathSegment(rc, "namespace"), name = rc.Param("name");
  if (auto st = k8s_->RestartResource(Context::Background(), *cluster, group, version, kind, ns, name); !st) {
    return respond(rc, 500, Error::Wrap("failed to restart resource", st.error()));
  }
  WorkloadChanged(*cluster, group, version, kind, ns, name);
  respond(rc, 200, Message(fmt::format("Successfully initiated restart for {}/{}", ns, name)));
}

void Handler::TriggerCronJob(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = Handler::PathSegment(rc, "namespace"), name = rc.Param("name");
  auto job = k8s_->TriggerCronJob(Context::Background(), *cluster, ns, name);
  if (!job) return respond(rc, 500, Error::Wrap("failed to trigger cronjob", job.error()));
  Announce(topics::BuildItemsTopic(*cluster, "batch", "v1", "jobs", ns));
  respond(rc, 200, ReplyBody(json::object{
                       {"message", fmt::format("Successfully created job {} from cronjob {}/{}", *job, ns, name)},
                       {"jobName", *job}}));
}

void Handler::BulkRestartResources(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto refs = DecodeRecordList<k8s::RolloutStatusRequest>(rc.body(), "BulkRestartRequest", "resources", "ResourceRef",
                                                    ReadRef);
  if (!refs) return respond(rc, 400, Invalid("invalid request body: " + refs.error().message()));
  for (auto& r : *refs) {
    if (r.group == "_") r.group.clear();
    if (r.namespace_ == "_") r.namespace_.clear();
  }
  std::vector<std::string> errors;
  for (const auto& r : *refs) {
    if (auto st = k8s_->RestartResource(Context::Background(), *cluster, r.group, r.version, r.kind, r.namespace_,
                                        r.name);
        !st) {
      errors.push_back(fmt::format("{}/{}: {}", r.namespace_, r.name, st.error().message()));
    }
  }
  DeleteCached(cache::BuildKey("dashboard", *cluster));
  if (invalidation_bus_) {
    std::set<std::string> announced;
    for (const auto& r : *refs) {
      std::string resource = k8s_->GetResourceName(*cluster, r.group, r.version, r.kind);
      std::string topic = topics::BuildItemsTopic(*cluster, r.group, r.version, resource, r.namespace_);
      if (announced.insert(topic).second) invalidation_bus_->Invalidate(topic);
    }
  }
  if (!errors.empty()) {
    json::array list;
    for (auto& e : errors) list.emplace_back(e);
    return respond(rc, 206, ReplyBody(json::object{
                                {"message", fmt::format("Restarted {} resources with {} errors",
                                                        refs->size() - errors.size(), errors.size())},
                                {"errors", std::move(list)}}));
  }
  respond(rc, 200, Message(fmt::format("Successfully restarted {} resources", refs->size())));
}

void Handler::GetRolloutStatus(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto status = k8s_->GetRolloutStatus(Context::Background(), *cluster, Handler::PathSegment(rc, "group"), rc.Param("version"),
                                       rc.Param("kind"), Handler::PathSegment(rc, "namespace"), rc.Param("name"));
  if (!status) return respond(rc, 500, Error::Wrap("failed to get rollout status", status.error()));
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) { status->ToJson(w); }));
}

void Handler::GetBatchRolloutStatus(http::RequestContext& rc) {
  std::string cluster = rc.Query("cluster");
  if (cluster.empty()) return respond(rc, 400, Invalid("cluster parameter is required"));
  auto items = DecodeRecordList<k8s::RolloutStatusRequest>(rc.body(), "BatchRolloutStatusRequest", "items",
                                                     "RolloutStatusRequest", ReadRef);
  if (!items) return respond(rc, 400, Invalid("invalid request body: " + items.error().message()));
  std::vector<k8s::BatchRolloutStatus> results;
  if (!items->empty()) results = k8s_->GetBatchRolloutStatus(Context::Background(), cluster, *items);
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("results");
            w.BeginArray();
            for (const auto& r : results) r.ToJson(w);
            w.EndArray();
            w.EndObject();
          }));
}

}  // namespace halcyra::api
