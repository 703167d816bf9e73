/*
 * Turns manifest text into Kubernetes objects, then creates, patches, deletes or waits for them on
 * the server. Build has to come first: it asks discovery for each kind's resource name and scope,
 * and every later request is addressed through ClientFor from those fields. Update sends a patch
 * computed by PatchFor, which picks the patch type by API group and, for built-in groups, loads
 * the OpenAPI schema through SchemaFor. The waiting functions share the Poll loop, with IsReady as
 * the readiness rule for one object. Discovery mappings, the OpenAPI index and the per-version
 * schemas are kept in the Applier without a lock, while the schema cache it may share with others
 * has its own.
 */
#include "helm/apply.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "helm/manifest.h"
#include "kube/apimachinery/errors.h"
#include "kube/apimachinery/yaml_json.h"
#include "kube/rest/discovery.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::helm {
namespace json = boost::json;

namespace {

// Bounds the parallel requests within one run of same-kind objects, for creation as well as
// deletion.
constexpr size_t kDeleteConcurrency = 20;
// Retryable errors in a row that Wait tolerates for one resource; the 31st is returned to the
// caller.
constexpr int kWaitRetries = 30;

// Gives null for a null parent, a missing key or a value of another type, so lookups can be nested
// without a check at each level.
const json::object* Obj(const json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_object() ? &v->get_object() : nullptr;
}
const json::object* Obj(const json::object& o, std::string_view key) { return Obj(&o, key); }

// A missing key and a value that is not a string both give "", so callers cannot tell them from an
// empty string.
std::string Str(const json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// Keeps "absent" apart from zero, which matters for fields such as a Job's completions. Doubles
// are cut toward zero, and other types count as absent.
std::optional<int64_t> Int(const json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}
int64_t IntOr(const json::object* o, std::string_view key, int64_t fallback) { return Int(o, key).value_or(fallback); }

bool Bool(const json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

// A condition counts only when its type and its status text both match. With no conditions listed
// the answer is false, so a fresh object is not yet ready.
bool HasCondition(const json::object* status, std::string_view type, std::string_view value) {
  const auto* conds = status ? status->if_contains("conditions") : nullptr;
  if (!conds || !conds->is_array()) return false;
  for (const auto& c : conds->get_array()) {
    if (c.is_object() && Str(&c.get_object(), "type") == type && Str(&c.get_object(), "status") == value) return true;
  }
  return false;
}

std::string ConditionReason(const json::object* status, std::string_view type) {
  const auto* conds = status ? status->if_contains("conditions") : nullptr;
  if (!conds || !conds->is_array()) return "";
  for (const auto& c : conds->get_array()) {
    if (c.is_object() && Str(&c.get_object(), "type") == type) return Str(&c.get_object(), "reason");
  }
  return "";
}

// An int-or-percent ("25%") scaled to `total`.
Result<int64_t> Scaled(const json::value* v, int64_t total, bool round_up) {
  // An absent value is 0, not an error. A plain number is returned unscaled, whatever `total` is.
  if (!v) return 0;
  if (v->is_int64() || v->is_uint64()) return v->to_number<int64_t>();
  if (v->is_string()) {
    std::string_view s = v->get_string();
    if (s.ends_with('%')) {
      // std::stod throws when the text before '%' is no number; the exception is dropped so that
      // control reaches the common failure below.
      try {
        double pct = std::stod(std::string(s.substr(0, s.size() - 1)));
        double scaled = pct * static_cast<double>(total) / 100.0;
        // The direction matters for small counts: "25%" of 10 is 2.5, giving 3 rounded up and 2
        // rounded down.
        return static_cast<int64_t>(round_up ? std::ceil(scaled) : std::floor(scaled));
      } catch (...) {
      }
    }
  }
  return Fail("invalid value for IntOrString: invalid type: string is not a percentage", ErrorKind::kInvalid);
}

// The deployment controller's bound of unavailable pods.
int64_t MaxUnavailable(const json::object& deployment) {
  const auto* spec = Obj(deployment, "spec");
  const auto* strategy = Obj(spec, "strategy");
  int64_t replicas = IntOr(spec, "replicas", 1);
  // Without a rolling update, or with zero replicas, no shortfall is allowed, so the caller
  // demands every replica ready.
  if (Str(strategy, "type") != "RollingUpdate" || replicas == 0) return 0;
  const auto* rolling = Obj(strategy, "rollingUpdate");
  const auto* surge_v = rolling ? rolling->if_contains("maxSurge") : nullptr;
  const auto* unavailable_v = rolling ? rolling->if_contains("maxUnavailable") : nullptr;
  // Surge rounds up and unavailable rounds down. With 4 replicas and "25%" for both, each is 1, so
  // 3 ready pods are enough. A malformed value counts as 0.
  int64_t surge = Scaled(surge_v, replicas, true).value_or(0);
  int64_t unavailable = Scaled(unavailable_v, replicas, false).value_or(0);
  // With both bounds at zero a rolling update could neither add nor remove a pod, so one pod is
  // allowed to be missing. For example, 2 replicas with maxSurge 0 and maxUnavailable "25%" (0.5,
  // rounded down to 0) give 1.
  if (surge == 0 && unavailable == 0) unavailable = 1;
  // Capped so that the ready count derived from it cannot fall below zero.
  return std::min(unavailable, replicas);
}

// A label selector ({matchLabels, matchExpressions}) in its text form.
std::string SelectorText(const json::object& selector) {
  // Labels app=web with an In expression on tier over [b, a] become "app=web,tier in (a,b)". A
  // selector with neither labels nor expressions gives an empty string.
  std::vector<std::string> parts;
  if (const auto* labels = Obj(selector, "matchLabels")) {
    for (const auto& [k, v] : *labels) parts.push_back(fmt::format("{}={}", std::string(k), v.is_string() ? std::string(v.get_string()) : ""));
  }
  if (const auto* exprs = selector.if_contains("matchExpressions"); exprs && exprs->is_array()) {
    for (const auto& e : exprs->get_array()) {
      if (!e.is_object()) continue;
      const auto& eo = e.get_object();
      std::string key = Str(&eo, "key"), op = Str(&eo, "operator");
      std::vector<std::string> values;
      if (const auto* vs = eo.if_contains("values"); vs && vs->is_array()) {
        for (const auto& v : vs->get_array()) {
          if (v.is_string()) values.emplace_back(v.get_string());
        }
      }
      // Values, and later the parts, are sorted so that equal selectors give the same text
      // whatever their order in the object.
      std::sort(values.begin(), values.end());
      if (op == "In") parts.push_back(fmt::format("{} in ({})", key, fmt::join(values, ",")));
      if (op == "NotIn") parts.push_back(fmt::format("{} notin ({})", key, fmt::join(values, ",")));
      if (op == "Exists") parts.push_back(key);
      if (op == "DoesNotExist") parts.push_back("!" + key);
    }
  }
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, ","));
}

// The deployment controller adds the pod-template-hash label to the pod template of each
// ReplicaSet, so a comparison with the Deployment's own template would fail unless it is removed.
// Works on a copy; a null template gives an empty object.
json::object WithoutHash(const json::object* tmpl) {
  json::object t = tmpl ? *tmpl : json::object();
  if (auto* meta = t.if_contains("metadata"); meta && meta->is_object()) {
    if (auto* labels = meta->get_object().if_contains("labels"); labels && labels->is_object()) {
      labels->get_object().erase("pod-template-hash");
      // If the hash was the only label, the empty map goes too, so the result equals a template
      // that had no labels at all.
      if (labels->get_object().empty()) meta->get_object().erase("labels");
    }
  }
  return t;
}

// An error without an API status, such as a broken connection, may pass, as may 429 and server
// errors like 503. 501 means the server does not support the request, and client errors such as
// 403 or 404 will not change by repeating it, so those end a wait at once.
bool Retryable(const Error& e) {
  if (!e.status()) return true;
  int code = e.status()->code;
  return code == 0 || code == 429 || (code >= 500 && code != 501);
}

Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

// Polls `check` at once and then every `poll` until it answers true, fails,
// or `timeout` passes (then `timed_out`).
Status Poll(std::chrono::milliseconds poll, std::chrono::milliseconds timeout, const Error& timed_out,
            const std::function<Result<bool>(const Context&)>& check) {
  // The deadline starts here from the background context, so the waiting functions are bounded by
  // their time-out alone. `check` gets this context for its requests, and one cut off by the
  // deadline should answer false rather than fail, so that `timed_out` is what gets reported.
  auto ctx = Context::WithTimeout(Context::Background(), timeout);
  for (;;) {
    auto done = check(ctx);
    if (!done) return Fail(done.error());
    if (*done) return {};
    if (ctx.WaitFor(poll)) return Fail(timed_out);
  }
}

}  // namespace

std::string Resource::Describe() const {
  return fmt::format("{} \"{}\" in namespace \"{}\"", kind, name, namespace_);
}

// Hands out shared ownership, so a document stays valid for its reader after the lock is released,
// even if Store replaces the entry.
std::shared_ptr<const SchemaDocument> SchemaCache::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(key);
  return it == docs_.end() ? nullptr : it->second;
}

// Fetching happens outside the lock, so two appliers may read the same document at once; the later
// Store replaces the earlier entry.
void SchemaCache::Store(const std::string& key, std::shared_ptr<const SchemaDocument> doc) {
  std::lock_guard lock(mu_);
  docs_[key] = std::move(doc);
}

// Decides two things: whether an object can take a strategic merge patch, which Kubernetes does
// not support for custom resources, and whether IsReady examines it at all. The empty string is
// the core group, and matches are exact.
bool IsBuiltInGroup(std::string_view group) {
  static constexpr std::string_view kGroups[] = {
      "",
      "admissionregistration.k8s.io",
      "apiextensions.k8s.io",
      "apps",
      "authentication.k8s.io",
      "authorization.k8s.io",
      "autoscaling",
      "batch",
      "certificates.k8s.io",
      "coordination.k8s.io",
      "discovery.k8s.io",
      "events.k8s.io",
      "extensions",
      "flowcontrol.apiserver.k8s.io",
      "internal.apiserver.k8s.io",
      "networking.k8s.io",
      "node.k8s.io",
      "policy",
      "rbac.authorization.k8s.io",
      "resource.k8s.io",
      "scheduling.k8s.io",
      "storage.k8s.io",
      "storagemigration.k8s.io",
  };
  return std::find(std::begin(kGroups), std::end(kGroups), group) != std::end(kGroups);
}

// Changes the resources in place. Other labels and annotations are kept, but a metadata, labels or
// annotations value that is not an object is replaced by an empty one.
void SetOwnership(ResourceList& resources, const std::string& release, const std::string& ns) {
  for (auto& r : resources) {
    auto& meta = r.object["metadata"];
    if (!meta.is_object()) meta = json::object();
    auto& labels = meta.get_object()["labels"];
    if (!labels.is_object()) labels = json::object();
    labels.get_object()[kManagedByLabel] = "Helm";
    // The labels must be filled before this lookup: adding a key to the metadata object may move
    // its elements and leave the `labels` reference dangling.
    auto& annotations = meta.get_object()["annotations"];
    if (!annotations.is_object()) annotations = json::object();
    annotations.get_object()[kReleaseNameAnnotation] = release;
    annotations.get_object()[kReleaseNamespaceAnnotation] = ns;
  }
}

// Checks the label and both annotations before answering, so one error names every mismatch. An
// object without metadata yields three "missing key" entries.
Status CheckOwnership(const json::object& live, const std::string& release, const std::string& ns) {
  const auto* meta = Obj(live, "metadata");
  std::vector<std::string> errs;
  auto require = [&](const json::object* map, std::string_view what, std::string_view key, std::string_view want) {
    const auto* v = map ? map->if_contains(key) : nullptr;
    // A value that is not a string is reported as missing, since there is no text to compare.
    if (!v || !v->is_string()) {
      errs.push_back(fmt::format("{} validation error: missing key \"{}\": must be set to \"{}\"", what, key, want));
    } else if (v->get_string() != want) {
      errs.push_back(fmt::format("{} validation error: key \"{}\" must equal \"{}\": current value is \"{}\"", what,
                                 key, want, std::string_view(v->get_string())));
    }
  };
  require(Obj(meta, "labels"), "label", kManagedByLabel, "Helm");
  require(Obj(meta, "annotations"), "annotation", kReleaseNameAnnotation, release);
  require(Obj(meta, "annotations"), "annotation", kReleaseNamespaceAnnotation, ns);
  if (errs.empty()) return {};
  return Fail(fmt::format("invalid ownership metadata; {}", fmt::join(errs, "; ")));
}

// A null `schemas` gives this applier a cache of its own, so schemas_ can be used without a null
// check.
Applier::Applier(kube::TypedClient client, std::string release_namespace, std::shared_ptr<SchemaCache> schemas,
                 ApplierOptions options)
    : client_(std::move(client)),
      release_namespace_(std::move(release_namespace)),
      schemas_(schemas ? std::move(schemas) : std::make_shared<SchemaCache>()),
      options_(options) {}

// Expects a resource completed by Build. Cluster-scoped resources must be addressed without a
// namespace in the path, so theirs is ignored.
kube::ResourceClient Applier::ClientFor(const Resource& r) const {
  auto rc = client_.shared()->Resource(r.Gvr());
  return r.namespaced ? rc.Namespace(r.namespace_) : rc;
}

Status Applier::LoadDiscovery(const Context& ctx) {
  kube::DiscoveryClient discovery(client_.shared());
  auto found = discovery.ServerGroupsAndResources(ctx);
  if (!found) return Fail(found.error());
  // Cleared only after a successful read, so a failed refresh leaves the earlier mappings usable.
  mappings_.clear();
  for (const auto& list : found->resources) {
    const auto* resources = list.list.is_object() ? list.list.get_object().if_contains("resources") : nullptr;
    if (!resources || !resources->is_array()) continue;
    for (const auto& r : resources->get_array()) {
      if (!r.is_object()) continue;
      std::string name = Str(&r.get_object(), "name");
      // Names with a slash are subresources, such as "deployments/scale", and cannot stand for the
      // object of a manifest.
      if (name.empty() || name.find('/') != std::string::npos) continue;
      // Keys look like "apps/v1|Deployment". If a version lists a kind more than once, the first
      // entry stays.
      mappings_.try_emplace(list.group_version + "|" + Str(&r.get_object(), "kind"),
                            Mapping{name, Bool(&r.get_object(), "namespaced")});
    }
  }
  discovered_ = true;
  return {};
}

Result<Applier::Mapping> Applier::MapKind(const Context& ctx, const std::string& group_version,
                                          const std::string& kind) {
  // A kind the server did not offer when discovery was read may have come
  // since (a definition created by this very action): read it once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first pass reads discovery only if that has not succeeded before; the second always
    // reads it. An unknown kind thus costs one read on a primed applier and two on a new one.
    if (!discovered_ || attempt == 1) {
      if (auto st = LoadDiscovery(ctx); !st) return Fail(st.error());
    }
    if (auto it = mappings_.find(group_version + "|" + kind); it != mappings_.end()) return it->second;
  }
  return Failf("no matches for kind \"{}\" in version \"{}\"", kind, group_version);
}

// Keeps the order of the documents that SplitManifests yields. The first bad document or unknown
// kind fails the whole build, before anything has been changed on the server.
Result<ResourceList> Applier::Build(const Context& ctx, std::string_view manifest) {
  ResourceList out;
  for (const auto& doc : SplitManifests(manifest)) {
    auto parsed = kube::YamlToJson(doc);
    if (!parsed) return Fail(Error::Wrap("error parsing manifest", parsed.error()));
    if (parsed->is_null()) continue;  // comments only
    if (!parsed->is_object()) return Fail("error parsing manifest: not an object", ErrorKind::kInvalid);
    Resource r;
    r.object = std::move(parsed->get_object());
    std::string api_version = Str(&r.object, "apiVersion");
    r.kind = Str(&r.object, "kind");
    const auto* meta = Obj(r.object, "metadata");
    r.name = Str(meta, "name");
    if (r.kind.empty()) {
      return Failf("unable to decode manifest: Object 'Kind' is missing in '{}'", json::serialize(r.object));
    }
    size_t slash = api_version.find('/');
    // "apps/v1" splits into group "apps" and version "v1"; a core "v1" has no slash, so its group
    // is empty and the whole text is the version.
    r.group = slash == std::string::npos ? "" : api_version.substr(0, slash);
    r.version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
    auto mapping = MapKind(ctx, api_version, r.kind);
    if (!mapping) {
      return Failf("resource mapping not found for name: \"{}\" namespace: \"{}\" from \"\": {}\nensure CRDs are "
                   "installed first",
                   r.name, Str(meta, "namespace"), mapping.error().message());
    }
    r.resource = mapping->resource;
    r.namespaced = mapping->namespaced;
    // Makes the object body agree with the request path: a namespaced object without a namespace
    // gets the release's, written into its metadata as well, and a cluster-scoped one loses any
    // namespace the manifest gave it.
    auto& m = r.object["metadata"];
    if (!m.is_object()) m = json::object();
    if (r.namespaced) {
      r.namespace_ = Str(&m.get_object(), "namespace");
      if (r.namespace_.empty()) r.namespace_ = release_namespace_;
      m.get_object()["namespace"] = r.namespace_;
    } else {
      m.get_object().erase("namespace");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Looks in three places, nearest first: this applier's documents by group and version, the shared
// cache by host and URL, then the server. The index that gives the URL is read at most once
// successfully per applier.
Result<PatchSchema> Applier::SchemaFor(const Context& ctx, const Resource& r) {
  std::string gv = r.group.empty() ? r.version : r.group + "/" + r.version;
  // A miss leaves a null entry in the map. It counts as not loaded, so a later call tries again
  // after a failure.
  auto doc = docs_[gv];
  if (!doc) {
    if (!openapi_index_) {
      kube::RestRequest req;
      req.path = "/openapi/v3";
      auto index = client_.client().DoJson(ctx, std::move(req));
      if (!index) return Fail(Error::Wrap("unable to read the server's OpenAPI index", index.error()));
      openapi_index_ = index->is_object() ? index->get_object() : json::object();
    }
    // The index names the core group "api/v1" and others like "apis/apps/v1".
    std::string path = r.group.empty() ? "api/" + r.version : "apis/" + gv;
    const auto* paths = Obj(*openapi_index_, "paths");
    std::string url = Str(Obj(paths, path), "serverRelativeURL");
    if (url.empty()) return PatchSchema();  // no schema served: lists are replaced
    // The host keeps clusters apart in a shared cache. Kubernetes puts a content hash in the URL's
    // query, so a changed schema gets a new key and an old document is not reused for it.
    std::string key = client_.client().config().host + url;
    doc = schemas_->Find(key);
    if (!doc) {
      kube::RestRequest req;
      // The index gives path and query in one string, but the request takes them apart. The query
      // is treated as a single key=value pair.
      size_t q = url.find('?');
      req.path = url.substr(0, q);
      if (q != std::string::npos) {
        std::string_view query = std::string_view(url).substr(q + 1);
        size_t eq = query.find('=');
        if (eq != std::string_view::npos) req.query.emplace_back(query.substr(0, eq), query.substr(eq + 1));
      }
      // Allows a response of up to 64 MiB, because the schema document of a whole API version can
      // be large.
      req.max_body = 64u << 20;
      auto body = client_.client().DoJson(ctx, std::move(req));
      if (!body) return Fail(Error::Wrapf(body.error(), "unable to read the OpenAPI schema of {}", gv));
      doc = std::make_shared<const SchemaDocument>(std::move(*body));
      schemas_->Store(key, doc);
    }
    docs_[gv] = doc;
  }
  // The schema is given a plain pointer to the document; the entry in docs_ keeps that document
  // alive while the applier exists.
  return PatchSchema(doc.get(), doc->KindSchema(r.group, r.version, r.kind));
}

// Sets `type` on both paths, and the caller must send the patch with it. The merge patch compares
// only baseline and target, so live changes to other fields do not enter it; the three-way patch
// also takes the live object into account.
Result<json::object> Applier::PatchFor(const Context& ctx, const Resource& target, const json::object& baseline,
                                       const json::object& live, kube::PatchType& type) {
  if (!IsBuiltInGroup(target.group)) {
    type = kube::PatchType::kMerge;
    return TwoWayMergePatch(baseline, target.object);
  }
  type = kube::PatchType::kStrategicMerge;
  auto schema = SchemaFor(ctx, target);
  if (!schema) return Fail(schema.error());
  return ThreeWayStrategicMergePatch(baseline, target.object, live, *schema);
}

// Creates or patches every target first and only then deletes what the target no longer has.
// Nothing is undone on failure: objects already created or patched stay as they are.
Result<ApplyResult> Applier::Update(const Context& ctx, const ResourceList& original, const ResourceList& target) {
  ApplyResult res;
  std::vector<std::string> update_errors;
  for (const auto& t : target) {
    auto rc = ClientFor(t);
    auto live = rc.Get(ctx, t.name);
    if (!live) {
      // Only "not found" leads to creation. With any other error the object's state is unknown, so
      // the update stops here.
      if (!kube::IsNotFound(live.error())) {
        return Fail(Error::Wrap("could not get information about the resource", live.error()));
      }
      res.created.push_back(t);
      if (auto made = rc.Create(ctx, t.object); !made) {
        return Fail(Error::Wrap("failed to create resource", made.error()));
      }
      continue;
    }
    const json::object live_obj = live->is_object() ? live->get_object() : json::object();
    auto orig = std::find_if(original.begin(), original.end(), [&](const Resource& o) { return o.SameObject(t); });
    // An object that exists but was not in the original manifest has no earlier version to compare
    // with, so its live state serves as the baseline.
    const json::object& baseline = orig != original.end() ? orig->object : live_obj;
    kube::PatchType type = kube::PatchType::kStrategicMerge;
    auto patch = PatchFor(ctx, t, baseline, live_obj, type);
    // Recorded before the patch is computed, so `updated` also holds objects that turn out to need
    // no change.
    res.updated.push_back(t);
    if (!patch) {
      // Patch failures are gathered and the remaining targets still tried, unlike a failed read or
      // creation, which returns at once.
      update_errors.push_back("failed to create patch: " + patch.error().message());
      continue;
    }
    if (patch->empty()) continue;
    if (auto patched = rc.Patch(ctx, t.name, type, json::serialize(*patch)); !patched) {
      update_errors.push_back(
          fmt::format("cannot patch \"{}\" with kind {}: {}", t.name, t.kind, patched.error().message()));
    }
  }
  // Must come before the deletions: when a patch has failed, the objects dropped from the target
  // are left in place.
  if (!update_errors.empty()) return Failf("{}", fmt::join(update_errors, " && "));

  for (const auto& o : original) {
    if (std::any_of(target.begin(), target.end(), [&](const Resource& t) { return t.SameObject(o); })) continue;
    auto rc = ClientFor(o);
    auto live = rc.Get(ctx, o.name);
    // From here on errors are only logged, and the object is left out of `deleted`. One that is
    // already gone ends here too.
    if (!live) {
      logger::Logf("[Helm] Unable to get obj \"{}\", err: {}", o.name, live.error().message());
      continue;
    }
    // The policy is read from the live object, so an annotation added on the cluster counts even
    // if the original manifest lacks it.
    const auto* annotations = Obj(Obj(live->is_object() ? &live->get_object() : nullptr, "metadata"), "annotations");
    if (Str(annotations, kResourcePolicyAnnotation) == "keep") {
      logger::Logf("[Helm] Skipping delete of \"{}\" due to annotation [{}=keep]", o.name, kResourcePolicyAnnotation);
      continue;
    }
    kube::DeleteOptions opts;
    // With this policy the object itself goes at once and the garbage collector removes its
    // dependents afterwards.
    opts.propagation_policy = "Background";
    if (auto deleted = rc.Delete(ctx, o.name, opts); !deleted) {
      logger::Logf("[Helm] Failed to delete \"{}\", err: {}", o.name, deleted.error().message());
      continue;
    }
    res.deleted.push_back(o);
  }
  return res;
}

namespace {
// Runs `fn` over runs of objects of one kind: the objects of a run at once,
// the runs one after another (Helm's batches).
template <typename Fn>
void ByKindRuns(const Context& ctx, const ResourceList& resources, Fn&& fn) {
  // Runs follow the given order and are not sorted: Secret, Secret, Service, Secret makes three
  // runs of 2, 1 and 1. The caller's ordering between kinds is thereby kept.
  size_t start = 0;
  while (start < resources.size()) {
    size_t end = start + 1;
    while (end < resources.size() && resources[end].kind == resources[start].kind) ++end;
    // `fn` may run on several threads at once, so callers guard whatever it writes to.
    ParallelForIndex(ctx, end - start, kDeleteConcurrency, [&](size_t i) { fn(resources[start + i]); });
    start = end;
  }
}
}  // namespace

// A failed creation does not itself stop the others or the later runs. Only the first error to be
// recorded is returned, and objects already created remain.
Status Applier::Create(const Context& ctx, const ResourceList& resources) {
  std::mutex mu;
  std::optional<Error> first;
  ByKindRuns(ctx, resources, [&](const Resource& r) {
    auto made = ClientFor(r).Create(ctx, r.object);
    if (!made) {
      std::lock_guard lock(mu);
      if (!first) first = made.error();
    }
  });
  if (first) return Fail(*first);
  return {};
}

// An object that is already gone counts as deleted. The keep annotation is not looked at here, so
// the caller must leave such objects out of the list.
std::vector<Error> Applier::Delete(const Context& ctx, const ResourceList& resources) {
  std::mutex mu;
  std::vector<Error> errs;
  ByKindRuns(ctx, resources, [&](const Resource& r) {
    kube::DeleteOptions opts;
    opts.propagation_policy = "Background";
    auto deleted = ClientFor(r).Delete(ctx, r.name, opts);
    if (!deleted && !kube::IsNotFound(deleted.error())) {
      std::lock_guard lock(mu);
      errs.push_back(deleted.error());
    }
  });
  return errs;
}

// One pod that is not ready is enough for false. An empty list counts as ready, as for a set
// scaled to zero.
Result<bool> Applier::PodsReady(const Context& ctx, const std::string& ns, const json::object& selector) {
  kube::ListOptions opts;
  opts.label_selector = SelectorText(selector);
  auto pods = client_.Pods(ns).List(ctx, opts);
  if (!pods) return Fail(pods.error());
  for (const auto& p : pods->items()) {
    if (!p.is_object() || !HasCondition(Obj(p.get_object(), "status"), "Ready", "True")) return false;
  }
  return true;
}

// Custom resources and kinds not listed below count as ready without a request. The object is read
// afresh on each call, since the manifest's copy carries no current status.
Result<bool> Applier::IsReady(const Context& ctx, const Resource& r, bool check_jobs) {
  if (!IsBuiltInGroup(r.group)) return true;
  const std::string& k = r.kind;
  bool watched = k == "Pod" || (k == "Job" && check_jobs) || k == "Deployment" || k == "PersistentVolumeClaim" ||
                 k == "Service" || k == "DaemonSet" || k == "CustomResourceDefinition" || k == "StatefulSet" ||
                 k == "ReplicationController" || k == "ReplicaSet";
  if (!watched) return true;
  auto got = ClientFor(r).Get(ctx, r.name);
  if (!got) return Fail(got.error());
  if (!got->is_object()) return false;
  const auto& obj = got->get_object();
  const auto* meta = Obj(obj, "metadata");
  const auto* spec = Obj(obj, "spec");
  const auto* status = Obj(obj, "status");
  // Status figures describe the spec version the controller last saw. With generation 3 and
  // observedGeneration 2 they belong to the old spec, so they must not be trusted yet.
  auto generation_seen = [&] { return IntOr(status, "observedGeneration", 0) == IntOr(meta, "generation", 0); };

  if (k == "Pod") return HasCondition(status, "Ready", "True");
  if (k == "Job") {
    // With the default limit of 6, the seventh failed pod makes this an error rather than "not
    // ready".
    if (IntOr(status, "failed", 0) > IntOr(spec, "backoffLimit", 6)) {
      return Failf("job is failed: {}/{}", r.namespace_, r.name);
    }
    auto completions = Int(spec, "completions");
    // A Job that sets no completions has no count to reach, so it is ready as long as the failure
    // limit above holds.
    return !(completions && IntOr(status, "succeeded", 0) < *completions);
  }
  if (k == "PersistentVolumeClaim") return Str(status, "phase") == "Bound";
  if (k == "Service") {
    std::string type = Str(spec, "type");
    // Must precede the cluster IP check, because an ExternalName service has no cluster IP. A
    // headless service passes that check, since its field holds the text "None".
    if (type == "ExternalName") return true;
    if (Str(spec, "clusterIP").empty()) return false;
    if (type == "LoadBalancer") {
      const auto* ips = spec ? spec->if_contains("externalIPs") : nullptr;
      // External IPs set in the spec make the service reachable without waiting for a load
      // balancer to report its ingress.
      if (ips && ips->is_array() && !ips->get_array().empty()) return true;
      const auto* lb = Obj(status, "loadBalancer");
      if (!lb || !lb->if_contains("ingress")) return false;
    }
    return true;
  }
  if (k == "CustomResourceDefinition") {
    // NamesAccepted=False means a name conflict, which waiting would not resolve, so it ends the
    // wait just as Established does.
    return HasCondition(status, "Established", "True") || HasCondition(status, "NamesAccepted", "False");
  }
  if (k == "DaemonSet") {
    if (!generation_seen()) return false;
    const auto* strategy = Obj(spec, "updateStrategy");
    // With OnDelete, pods are replaced only when someone deletes them, so waiting for updated pods
    // could last forever. The StatefulSet branch follows the same rule.
    if (Str(strategy, "type") != "RollingUpdate") return true;
    int64_t desired = IntOr(status, "desiredNumberScheduled", 0);
    if (IntOr(status, "updatedNumberScheduled", 0) != desired) return false;
    const auto* rolling = Obj(strategy, "rollingUpdate");
    // Rounded up: "25%" of 10 desired pods is 3, so 7 must be ready. An absent value requires all
    // 10, and an unreadable one requires none.
    auto max_unavailable = Scaled(rolling ? rolling->if_contains("maxUnavailable") : nullptr, desired, true);
    int64_t expected = desired - max_unavailable.value_or(desired);
    return IntOr(status, "numberReady", 0) >= expected;
  }
  if (k == "StatefulSet") {
    if (!generation_seen()) return false;
    const auto* strategy = Obj(spec, "updateStrategy");
    if (Str(strategy, "type") != "RollingUpdate") return true;
    int64_t partition = IntOr(Obj(strategy, "rollingUpdate"), "partition", 0);
    int64_t replicas = IntOr(spec, "replicas", 1);
    // Only pods with an ordinal at or above the partition are updated: 5 replicas with partition 2
    // need 3 updated pods, while all 5 must be ready.
    if (IntOr(status, "updatedReplicas", 0) < replicas - partition) return false;
    if (IntOr(status, "readyReplicas", 0) != replicas) return false;
    // With a partition the lower pods keep the old revision on purpose, so the two revisions are
    // compared only when there is none.
    if (partition == 0 && Str(status, "currentRevision") != Str(status, "updateRevision")) return false;
    return true;
  }
  if (k == "ReplicationController" || k == "ReplicaSet") {
    if (!generation_seen()) return false;
    json::object selector;
    // A ReplicationController's selector is a bare label map, so it is wrapped in matchLabels to
    // give SelectorText the form it expects.
    if (k == "ReplicationController") {
      if (const auto* sel = Obj(spec, "selector")) selector["matchLabels"] = *sel;
    } else if (const auto* sel = Obj(spec, "selector")) {
      selector = *sel;
    }
    return PodsReady(ctx, r.namespace_, selector);
  }
  // Deployment: its newest ReplicaSet (owned by it, with its pod template).
  if (Bool(spec, "paused")) return true;
  const auto* selector = Obj(spec, "selector");
  kube::ListOptions opts;
  opts.label_selector = selector ? SelectorText(*selector) : "";
  auto sets = client_.ReplicaSets(r.namespace_).List(ctx, opts);
  if (!sets) return Fail(sets.error());
  std::string uid = Str(meta, "uid");
  json::object want = WithoutHash(Obj(spec, "template"));
  const json::object* newest = nullptr;
  for (const auto& item : sets->items()) {
    if (!item.is_object()) continue;
    const auto& rs = item.get_object();
    bool owned = false;
    // The label selector may also match ReplicaSets of other owners, so the controlling owner's
    // uid must be this Deployment's.
    if (const auto* owners = Obj(rs, "metadata") ? Obj(rs, "metadata")->if_contains("ownerReferences") : nullptr;
        owners && owners->is_array()) {
      for (const auto& o : owners->get_array()) {
        if (o.is_object() && Bool(&o.get_object(), "controller") && Str(&o.get_object(), "uid") == uid) owned = true;
      }
    }
    // ReplicaSets of earlier rollouts have the same owner but another template. The first one in
    // the list with the wanted template is taken.
    if (owned && SameJson(WithoutHash(Obj(Obj(rs, "spec"), "template")), want)) {
      newest = &rs;
      break;
    }
  }
  // The controller has not yet created a ReplicaSet for the current template, so the rollout has
  // not begun.
  if (!newest) return false;
  const auto* rs_status = Obj(*newest, "status");
  // Both the ReplicaSet and the Deployment must have had their latest spec observed before the
  // ready count means anything.
  if (IntOr(rs_status, "observedGeneration", 0) != IntOr(Obj(*newest, "metadata"), "generation", 0)) return false;
  if (!generation_seen()) return false;
  int64_t expected = IntOr(spec, "replicas", 1) - MaxUnavailable(obj);
  return IntOr(rs_status, "readyReplicas", 0) >= expected;
}

// Each poll starts again from the first resource and stops at the first one not ready, so success
// means that all were found ready within one pass.
Status Applier::Wait(const ResourceList& resources, std::chrono::milliseconds timeout, bool check_jobs) {
  std::vector<int> errors(resources.size(), 0);
  return Poll(options_.poll, timeout, DeadlineError(), [&](const Context& ctx) -> Result<bool> {
    for (size_t i = 0; i < resources.size(); ++i) {
      auto ready = IsReady(ctx, resources[i], check_jobs);
      // An error after the deadline is kept out of the retry count, since it may come from the
      // expired context rather than the server.
      if (!ready && Retryable(ready.error()) && !ctx.Done()) {
        if (++errors[i] > kWaitRetries) return Fail(ready.error());
        return false;
      }
      // The count covers errors in a row, so an answer from the server clears it.
      errors[i] = 0;
      // Answering false once the deadline has passed lets Poll report the time-out instead of the
      // interrupted request.
      if (!ready) return ctx.Done() ? Result<bool>(false) : Fail(ready.error());
      if (!*ready) return false;
    }
    return true;
  });
}

// Only "not found" proves an object gone. Unlike in Wait, any other error before the deadline ends
// the wait without a retry.
Status Applier::WaitForDelete(const ResourceList& resources, std::chrono::milliseconds timeout) {
  return Poll(options_.poll, timeout, DeadlineError(), [&](const Context& ctx) -> Result<bool> {
    for (const auto& r : resources) {
      auto got = ClientFor(r).Get(ctx, r.name);
      if (got) return false;
      if (!kube::IsNotFound(got.error())) return ctx.Done() ? Result<bool>(false) : Fail(got.error());
    }
    return true;
  });
}

// Takes Jobs and Pods one after another and passes over other kinds. Each gets the full time-out,
// so two Jobs at 300 s may take up to 600 s; the first failure leaves the rest unwatched.
Status Applier::WatchUntilReady(const ResourceList& resources, std::chrono::milliseconds timeout) {
  for (const auto& r : resources) {
    if (r.kind != "Job" && r.kind != "Pod") continue;
    auto st = Poll(options_.poll, timeout, Error(std::string(kWaitTimedOut), ErrorKind::kTimeout),
                   [&](const Context& ctx) -> Result<bool> {
                     auto got = ClientFor(r).Get(ctx, r.name);
                     if (!got) {
                       // An object that has disappeared has nothing left to wait for and counts as
                       // complete.
                       if (kube::IsNotFound(got.error())) return true;
                       return false;  // watched again at the next poll
                     }
                     const auto* status = got->is_object() ? Obj(got->get_object(), "status") : nullptr;
                     if (r.kind == "Job") {
                       // The conditions decide here, not the pod counts, so a Job is still waited
                       // for while it retries failed pods.
                       if (HasCondition(status, "Complete", "True")) return true;
                       if (HasCondition(status, "Failed", "True")) {
                         return Failf("job {} failed: {}", r.name, ConditionReason(status, "Failed"));
                       }
                       return false;
                     }
                     std::string phase = Str(status, "phase");
                     // Only the two final phases end the watch. A pod that is running, even if
                     // ready, has not completed.
                     if (phase == "Succeeded") return true;
                     if (phase == "Failed") return Failf("pod {} failed", r.name);
                     return false;
                   });
    if (!st) return st;
  }
  return {};
}

// Objects not found are passed over as free to create. The list returned holds the manifest's
// versions of those that exist and belong to the release, not their live state, and the first
// object owned otherwise fails the whole check.
Result<ResourceList> Applier::ExistingResourceConflict(const Context& ctx, const ResourceList& resources,
                                                       const std::string& release, const std::string& ns) {
  ResourceList existing;
  for (const auto& r : resources) {
    auto live = ClientFor(r).Get(ctx, r.name);
    if (!live) {
      if (kube::IsNotFound(live.error())) continue;
      return Fail(Error::Wrapf(live.error(), "could not get information about the resource {}", r.Describe()));
    }
    if (auto st = CheckOwnership(live->is_object() ? live->get_object() : json::object(), release, ns); !st) {
      return Failf("{} exists and cannot be imported into the current release: {}", r.Describe(),
                   st.error().message());
    }
    existing.push_back(r);
  }
  return existing;
}

}  // namespace halcyra::helm
