// The Crossplane routes under /api/v1/cluster/crossplane: whether a type is
// Crossplane's (cached 300 s) and the trace of one object.
#include <chrono>

#include "api/handler.h"
#include "cache/cache.h"
#include "common/strings.h"
#include "crossplane/trace.h"
#include "http/request_context.h"
#include "logger/logger.h"

namespace halcyra::api {

namespace {

constexpr std::chrono::seconds kCheckTTL{300};
// Bounds the whole trace, including the lookups of referenced objects that run under its context.
constexpr std::chrono::seconds kTraceTimeout{30};

}  // namespace

void Handler::CheckCrossplaneResource(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string group = PathSegment(rc, "group");
  std::string version = rc.Param("version");
  std::string kind = rc.Param("kind");
  // The key carries all four parts, so the same kind in another version or cluster has its own
  // entry. A "false" is a successful result and is kept like a "true": a type that becomes
  // Crossplane's later can be answered with the old value until the entry expires.
  auto is = cache_->GetOrSet(cache::BuildKey("crossplane-check", *cluster, group, version, kind), kCheckTTL,
                             [&]() -> Result<bool> { return k8s_->IsCrossplaneResource(*cluster, group, version, kind); });
  if (!is) return respond(rc, 500, is.error());
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Field("isCrossplane", **is);
            w.EndObject();
          }));
}

void Handler::TraceCrossplaneResource(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string group = PathSegment(rc, "group");
  std::string version = rc.Param("version");
  std::string kind = rc.Param("kind");
  std::string ns = PathSegment(rc, "namespace");
  std::string name = PathSegment(rc, "name");
  std::string resource;
  if (auto r = k8s_->ResolveKindToResource(*cluster, group, version, kind)) {
    resource = *r;
  } else {
    std::string lower = ToLower(kind);
    // A name that is all lower case and ends in "s" is taken as the plural already: "buckets"
    // stays as it is, while "Bucket" becomes "buckets". This is a guess, so the trace goes on with
    // it instead of failing here.
    resource = (kind == lower && lower.ends_with('s')) ? kind : lower + "s";
    logger::Logf("Failed to resolve kind {} to resource, using {}: {}", kind, resource, r.error().message());
  }
  auto dynamic = k8s_->GetDynamicClient(*cluster);
  if (!dynamic) return respond(rc, 500, dynamic.error());
  // References lead to other kinds: each is resolved through discovery first.
  std::shared_ptr<k8s::Interface> k8s = k8s_;
  // The resolver captures copies of the cluster name and the shared pointer, so it depends neither
  // on this object nor on `cluster`.
  std::string c = *cluster;
  crossplane::Tracer tracer(*dynamic, [k8s, c](const std::string& g, const std::string& v, const std::string& k) {
    return k8s->ResolveKindToResource(c, g, v, k);
  });
  // The context starts from the background one, not the request's, so the timeout is what ends a
  // long trace, not the client leaving.
  auto root = tracer.Trace(Context::WithTimeout(Context::Background(), kTraceTimeout), group, version, resource, ns,
                           name);
  if (!root) return respond(rc, 500, root.error());
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("trace");
            root->ToJson(w);
            w.EndObject();
          }));
}

}  // namespace halcyra::api
