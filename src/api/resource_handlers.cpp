// Resource routes: the resource types of a category (counted and cached, or
// uncounted), one object's content, the cluster's API-resource list and its
// invalidation, and the batch routes that delete objects, strip their
// finalizers or stamp them with the force-refresh annotation.
//
// Cache values: "resources:CLUSTER:CATEGORY" holds std::vector<Resource>,
// "api-resources:CLUSTER" the boost::json::value of ListAPIResources (shared
// with search, which must store the same type), a detail key the cleaned
// object as a boost::json::value.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/binding.h"
#include "api/cache_keys.h"
#include "api/handler.h"
#include "cache/cache.h"
#include "cache/invalidation.h"
#include "common/time.h"
#include "http/request_context.h"
#include "topics/topics.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

constexpr std::chrono::seconds kResourcesTTL{120};
// Both the custom category without counts and the API-resource route fill the same "api-resources"
// key, so they share this lifetime and it does not matter which of them loads the entry first.
constexpr std::chrono::seconds kAPIResourcesTTL{300};
// Kept short because an opened object should follow its changes closely; a delete through the
// batch route drops the entry sooner.
constexpr std::chrono::seconds kDetailTTL{10};
// Bounds the single read inside the detail loader; it is unrelated to how long the result stays
// cached.
constexpr std::chrono::seconds kDetailTimeout{15};

// The key of the force-refresh stamp; its value is the local time of the
// change (RFC 3339, whole seconds).
constexpr std::string_view kForceRefreshAnnotation = "halcyra.dev/force-refreshed-at";
// kubectl apply stores the whole applied manifest in this annotation as one JSON text, which would
// repeat most of the object in the detail view.
constexpr std::string_view kLastAppliedAnnotation = "kubectl.kubernetes.io/last-applied-configuration";

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

ReplyBody ResourceList(const std::vector<Resource>& rows) {
  return ReplyBody::Write([&](JsonWriter& w) { WriteResourceList(w, rows); });
}

// Decides by the error's text, case-sensitively. The first phrase matches a missing object, such
// as: pods "web-0" not found; the second is the API server's answer for a resource type it does
// not serve. If the wording of these errors changes, the detail route answers 500 instead of 404.
bool IsMissing(const Error& err) {
  const std::string& text = err.message();
  return text.find("not found") != std::string::npos ||
         text.find("the server could not find the requested resource") != std::string::npos;
}

// An item's "namespace" lands in ns; when that is empty, In later addresses the object as
// cluster-scoped.
Result<std::vector<BatchItem>> DecodeItems(std::string_view body) {
  return DecodeRecordList<BatchItem>(body, "BatchResourceRequest", "items", "ResourceItem",
                                   [](RecordReader& r, BatchItem& item) {
                                     r.String("name", item.name).String("namespace", item.ns);
                                   });
}

// Null when the value is no object, when metadata is absent and when it has another shape. The
// pointer leads into obj, so it holds only while obj is neither replaced nor destroyed. Callers
// differ on null: Finalizers takes it as an empty list, ForceRefreshResources as a failure.
json::object* MetadataOf(json::value& obj) {
  if (!obj.is_object()) return nullptr;
  json::value* meta = obj.as_object().if_contains("metadata");
  return meta && meta->is_object() ? &meta->as_object() : nullptr;
}

// metadata.finalizers as texts; a value of another shape is a failure.
Result<std::vector<std::string>> Finalizers(json::value& obj) {
  std::vector<std::string> out;
  json::object* meta = MetadataOf(obj);
  const json::value* list = meta ? meta->if_contains("finalizers") : nullptr;
  // Absent metadata, an absent list and a null list all mean "no finalizers", which
  // RemoveFinalizers counts as a success.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) {
    return Failf(".metadata.finalizers accessor error: {} is not a list of strings", JsonKindText(*list));
  }
  for (const json::value& f : list->as_array()) {
    // One odd element fails the whole read, so RemoveFinalizers never overwrites a list it could
    // not understand.
    if (!f.is_string()) {
      return Failf(".metadata.finalizers accessor error: contains non-string value {}", JsonKindText(f));
    }
    out.emplace_back(f.as_string());
  }
  return out;
}

}  // namespace

// ----- lists

// Where WarmResourceList leaves the cached answer for the route.
constexpr std::string_view kWarmAnswer = "resources.cached-answer";

// Answers true only after leaving a finished reply body in the request's values for
// ListResourcesQuery to send. It reads the cache and never loads, so false just means that the
// route has to do the work itself.
bool Handler::WarmResourceList(http::RequestContext& rc) const {
  // Lists without counts are not kept under the "resources" key, so a cached counted list would be
  // the wrong answer for them.
  if (!cache_ || rc.Query("skipCounts") == "true") return false;
  std::string cluster = rc.Query("cluster");
  if (cluster.empty()) return false;
  // Key and value type must stay equal to those of the GetOrSet call in ListResourcesQuery;
  // otherwise no entry is found or the stored type does not fit.
  auto rows = cache_->Get<std::vector<Resource>>(cache::BuildKey("resources", cluster, rc.Query("category")));
  if (!rows) return false;
  // The answer itself, so that an entry expiring meanwhile cannot make the
  // route load on this thread.
  rc.values()[std::string(kWarmAnswer)] = ResourceList(**rows).json();
  return true;
}

// Tries three sources in turn: the answer left by WarmResourceList, the uncounted lists when
// skipCounts is "true", and the counted rows, which are loaded through the cache.
void Handler::ListResourcesQuery(http::RequestContext& rc) {
  // The text is moved out, so it serves one reply. The cluster check can wait until after this,
  // since an answer is stored only for a request that names a cluster.
  if (auto warm = rc.values().find(std::string(kWarmAnswer)); warm != rc.values().end()) {
    return rc.RawJSON(200, std::move(warm->second));
  }
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string category = rc.Query("category");

  if (rc.Query("skipCounts") == "true") {
    // This route puts neither of these two lists in the cache; a failure here is a 500, unlike in
    // the counted branch below.
    if (category == "argocd" || category == "crossplane") {
      auto rows = category == "argocd" ? getArgoResources(*cluster, false)
                                       : getCrossplaneResourcesWithoutCounts(*cluster);
      if (!rows) return respond(rc, 500, rows.error());
      return respond(rc, 200, ResourceList(*rows));
    }
    if (category == "custom") {
      // The entry holds the complete API-resource list, as ListAPIResources and search expect it.
      // The filter runs on each request and its result must not be stored under this key.
      auto list = cache_->GetOrSet(cache::BuildKey("api-resources", *cluster), kAPIResourcesTTL,
                                   [&] { return k8s_->ListAPIResources(*cluster); });
      if (!list) return respond(rc, 500, list.error());
      return respond(rc, 200, ResourceList(filterCustomResources(**list)));
    }
    // A null pointer stands for a category without predefined rows; the client then gets an empty
    // list under 200, not an error.
    const std::vector<Resource>* rows = PredefinedRows(category);
    return respond(rc, 200, ResourceList(rows ? *rows : std::vector<Resource>{}));
  }

  // The category is part of the key, so each one expires on its own, for example
  // "resources:prod:custom". The loader captures by reference and therefore must run within this
  // call.
  auto rows = cache_->GetOrSet(
      cache::BuildKey("resources", *cluster, category), kResourcesTTL, [&]() -> Result<std::vector<Resource>> {
        if (category == "argocd") return getArgoResources(*cluster, true);
        if (category == "crossplane") return getCrossplaneResources(*cluster);
        if (category == "custom") {
          // Only the filtered rows are kept, under this category's own key; the "api-resources"
          // entry is neither read nor filled here.
          auto list = k8s_->ListAPIResources(*cluster);
          if (!list) return Fail(list.error());
          return filterCustomResources(*list);
        }
        return getPredefinedResources(*cluster, category);
      });
  // A failure keeps the 200: the client reads the "error" key.
  if (!rows) return respond(rc, 200, rows.error());
  // The first star opens the result, the second the handle to the cached rows, which are only
  // read.
  respond(rc, 200, ResourceList(**rows));
}

// Sends the cached list unfiltered. A failure is a 500 here, while the counted resource list
// reports it under 200.
void Handler::ListAPIResources(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto list = cache_->GetOrSet(cache::BuildKey("api-resources", *cluster), kAPIResourcesTTL,
                               [&] { return k8s_->ListAPIResources(*cluster); });
  if (!list) return respond(rc, 500, list.error());
  respond(rc, 200, ReplyBody(**list));
}

// The cluster is optional here, so requireCluster is not used: without one, the lists of all
// clusters are dropped.
void Handler::InvalidateAPIResourcesCache(http::RequestContext& rc) {
  std::string cluster = rc.Query("cluster");
  if (!cluster.empty()) {
    DeleteCached(cache::BuildKey("api-resources", cluster));
    return respond(rc, 200,
                   ReplyBody(json::object{
                       {"message", fmt::format("API resources cache invalidated for cluster {}", cluster)}}));
  }
  // The colon belongs to the prefix: it limits the deletion to keys of this family, such as
  // "api-resources:prod".
  if (cache_) cache_->DeleteByPrefix("api-resources:");
  respond(rc, 200, ReplyBody(json::object{{"message", "API resources cache invalidated for all clusters"}}));
}

// ----- details

void Handler::cleanMetadataFields(json::object& object) {
  // Depth first without recursion: objects may nest deeply.
  std::vector<json::object*> pending{&object};
  // Each object is trimmed first and its children are pushed afterwards. The order matters,
  // because erasing a key can move the remaining entries and would leave pointers pushed earlier
  // aimed at the wrong values.
  while (!pending.empty()) {
    json::object* o = pending.back();
    pending.pop_back();
    // The check runs at every visited level, so embedded metadata is trimmed too, for example
    // spec.template.metadata of a Deployment.
    if (json::value* meta = o->if_contains("metadata"); meta && meta->is_object()) {
      json::object& m = meta->as_object();
      m.erase("managedFields");
      if (json::value* ann = m.if_contains("annotations"); ann && ann->is_object()) {
        ann->as_object().erase(kLastAppliedAnnotation);
        // An annotations map left empty is removed altogether; ann must not be used after this
        // erase.
        if (ann->as_object().empty()) m.erase("annotations");
      }
    }
    for (auto& [key, value] : *o) {
      if (value.is_object()) {
        pending.push_back(&value.as_object());
      } else if (value.is_array()) {
        // Objects held directly by the array are visited; an array inside an array is not entered.
        for (json::value& element : value.as_array()) {
          if (element.is_object()) pending.push_back(&element.as_object());
        }
      }
    }
  }
}

// Serves one object from a short-lived cache entry. The client and the resource name are resolved
// before the lookup, so a cluster without a client answers 500 even while the object is still
// cached.
void Handler::GetResourceDetailsQuery(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string group = PathSegment(rc, "group"), version = rc.Param("version"), kind = rc.Param("kind");
  std::string ns = PathSegment(rc, "namespace"), name = rc.Param("name");
  auto client = k8s_->GetInteractiveDynamicClient(*cluster);
  if (!client) return respond(rc, 500, client.error());
  std::string resource = k8s_->GetResourceName(*cluster, group, version, kind);
  auto object = cache_->GetOrSet(
      DetailCacheKey(*k8s_, *cluster, group, version, kind, ns, name), kDetailTTL, [&]() -> Result<json::value> {
        // Derived from the request's context, so the read stops at 15 seconds or when the request
        // is cancelled, whichever comes first.
        Context ctx = Context::WithTimeout(rc.ctx(), kDetailTimeout);
        kube::ResourceClient rcl = client->Resource({group, version, resource});
        auto got = ns.empty() ? rcl.Get(ctx, name) : rcl.Namespace(ns).Get(ctx, name);
        ctx.Cancel();
        if (!got) return Fail(got.error());
        // Trimming happens inside the loader, before the value is stored, so the shared cached
        // object is never altered by a later request.
        if (got->is_object()) cleanMetadataFields(got->as_object());
        return got;
      });
  if (!object) return respond(rc, IsMissing(object.error()) ? 404 : 500, object.error());
  respond(rc, 200, ReplyBody(**object));
}

// ----- batch changes

std::optional<Handler::BatchStart> Handler::StartBatch(http::RequestContext& rc, std::string_view empty_text) {
  // An empty result means that the reply has already been sent, so callers must return without
  // answering again. The body is checked before a client is asked for, which keeps a malformed
  // request from reaching the cluster.
  auto cluster = requireCluster(rc);
  if (!cluster) return std::nullopt;
  BatchStart b;
  b.cluster = *cluster;
  b.group = PathSegment(rc, "group");
  b.version = rc.Param("version");
  b.kind = rc.Param("kind");
  auto items = DecodeItems(rc.body());
  if (!items) {
    respond(rc, 400, Invalid("invalid request body: " + items.error().message()));
    return std::nullopt;
  }
  // Past this point a batch holds at least one item; the text comes from the caller because it
  // names the action.
  if (items->empty()) {
    respond(rc, 400, Invalid(std::string(empty_text)));
    return std::nullopt;
  }
  b.items = std::move(*items);
  auto client = k8s_->GetDynamicClient(b.cluster);
  if (!client) {
    respond(rc, 500, client.error());
    return std::nullopt;
  }
  b.client = std::move(*client);
  // Discovery's name, not a guessed plural: "gateways", not "gatewaies".
  b.resource = k8s_->GetResourceName(b.cluster, b.group, b.version, b.kind);
  return b;
}

// Tells open lists and the dashboard about a batch. The "*" makes the pattern cover the item
// topics of every namespace, since one batch may touch several. The topic takes the resource name,
// not the kind. Callers run this only when at least one item went through.
void Handler::BatchChanged(const BatchStart& b) const {
  if (invalidation_bus_) {
    invalidation_bus_->InvalidatePattern(topics::BuildItemsTopic(b.cluster, b.group, b.version, b.resource, "*"));
  }
  DeleteCached(cache::BuildKey("dashboard", b.cluster));
}

namespace {

// An empty namespace selects the cluster-scoped path, which objects such as nodes need.
kube::ResourceClient In(const kube::DynamicClient& client, const kube::GroupVersionResource& gvr,
                        const std::string& ns) {
  return ns.empty() ? client.Resource(gvr) : client.Resource(gvr).Namespace(ns);
}

json::array Texts(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// {"success", "failed", "total"} and, with failures, "errors" under 206.
void ReplyCounts(const Handler& h, http::RequestContext& rc, size_t total, const std::vector<std::string>& errors) {
  // The subtraction relies on at most one error per item, as EditEach guarantees; more would wrap
  // the unsigned result. Five items with two errors give success 3, failed 2, total 5 under 206.
  json::object body{{"success", total - errors.size()}, {"failed", errors.size()}, {"total", total}};
  if (errors.empty()) return h.respond(rc, 200, ReplyBody(body));
  body["errors"] = Texts(errors);
  h.respond(rc, 206, ReplyBody(body));
}

}  // namespace

// Deletes one item after another and goes on after a failure, so the reply can report a partial
// result. Even when every item fails the status is 206, with "deleted" 0.
void Handler::DeleteResources(http::RequestContext& rc) {
  auto b = StartBatch(rc, "no items to delete");
  if (!b) return;
  kube::GroupVersionResource gvr{b->group, b->version, b->resource};
  std::vector<std::string> errors;
  size_t deleted = 0;
  for (const BatchItem& item : b->items) {
    // The background context lets a started batch run to its end even if the client goes away.
    auto done = In(*b->client, gvr, item.ns).Delete(Context::Background(), item.name);
    if (!done) {
      errors.push_back(fmt::format("Failed to delete {}/{}: {}", item.ns, item.name, done.error().message()));
      continue;
    }
    // Without this the detail route could keep serving the deleted object until its entry expires.
    // The key must be built from the same parts as in GetResourceDetailsQuery.
    DeleteCached(DetailCacheKey(*k8s_, b->cluster, b->group, b->version, b->kind, item.ns, item.name));
    ++deleted;
  }
  if (deleted > 0) BatchChanged(*b);
  if (!errors.empty()) {
    return respond(rc, 206, ReplyBody(json::object{{"deleted", deleted}, {"errors", Texts(errors)}}));
  }
  respond(rc, 200, ReplyBody(json::object{
                       {"deleted", deleted},
                       {"message", fmt::format("Successfully deleted {} resource(s)", deleted)}}));
}

namespace {

// Reads each listed object (one after another, background contexts) and
// hands it to edit(object, resource), which writes it back when it must and
// returns the failure text, if any; one "NS/NAME: text" per failure, in list
// order.
template <typename Edit>
std::vector<std::string> EditEach(const kube::DynamicClient& client, const kube::GroupVersionResource& gvr,
                                  const std::vector<BatchItem>& items, Edit&& edit) {
  std::vector<std::string> errors;
  for (const BatchItem& item : items) {
    // The same client is handed to edit, so the write goes to the namespace the object was read
    // from.
    kube::ResourceClient resource = In(client, gvr, item.ns);
    auto obj = resource.Get(Context::Background(), item.name);
    if (!obj) {
      errors.push_back(fmt::format("{}/{}: failed to get resource: {}", item.ns, item.name, obj.error().message()));
      continue;
    }
    // edit changes the object in place and sends it back whole, including the resourceVersion that
    // came with the read. If someone else changed the object in between, the API server refuses
    // the update as a conflict and the item is reported as failed.
    if (std::optional<std::string> failed = edit(*obj, resource)) {
      errors.push_back(fmt::format("{}/{}: {}", item.ns, item.name, *failed));
    }
  }
  return errors;
}

std::optional<std::string> Written(const Result<json::value>& updated, std::string_view prefix = "") {
  if (updated) return std::nullopt;
  return std::string(prefix) + updated.error().message();
}

}  // namespace

// Empties the finalizer list of each item, which lets an object already marked for deletion
// disappear.
void Handler::RemoveFinalizers(http::RequestContext& rc) {
  auto b = StartBatch(rc, "no items to process");
  if (!b) return;
  auto errors = EditEach(*b->client, {b->group, b->version, b->resource}, b->items,
                         [](json::value& obj, const kube::ResourceClient& resource) -> std::optional<std::string> {
                           auto finalizers = Finalizers(obj);
                           if (!finalizers) return finalizers.error().message();
                           if (finalizers->empty()) return std::nullopt;  // a success without a write
                           // The pointer cannot be null here: a non-empty list was just found
                           // inside this metadata.
                           MetadataOf(obj)->insert_or_assign("finalizers", json::array());
                           return Written(resource.Update(Context::Background(), obj));
                         });
  // True when at least one item did not fail, which includes items that had no finalizers and
  // needed no write. With three items and three errors nothing is announced.
  if (errors.size() < b->items.size()) BatchChanged(*b);
  ReplyCounts(*this, rc, b->items.size(), errors);
}

// Stamps each item with the current time, so the object changes and its watchers are notified.
void Handler::ForceRefreshResources(http::RequestContext& rc) {
  auto b = StartBatch(rc, "no items to process");
  if (!b) return;
  auto errors = EditEach(*b->client, {b->group, b->version, b->resource}, b->items,
                         [](json::value& obj, const kube::ResourceClient& resource) -> std::optional<std::string> {
                           json::object* meta = MetadataOf(obj);
                           if (!meta) {
                             return "failed to set annotations: value cannot be set because metadata is not an "
                                    "object";
                           }
                           // The subscript inserts a null value when the key is absent, so the
                           // next check covers absent, null and wrongly shaped annotations alike.
                           // Existing annotations stay.
                           json::value& annotations = (*meta)["annotations"];
                           if (!annotations.is_object()) annotations = json::object();
                           annotations.as_object()[kForceRefreshAnnotation] = Time::NowLocal().FormatRFC3339();
                           return Written(resource.Update(Context::Background(), obj), "failed to update resource: ");
                         });
  // The updates reach open lists as watch events: nothing to delete or announce.
  ReplyCounts(*this, rc, b->items.size(), errors);
}

}  // namespace halcyra::api
