/*
 * Keeps Kubernetes objects in memory and gives them the API server's create, update, delete, list
 * and watch behaviour. Objects live in one bucket per group and resource, shared by the served
 * versions, under "namespace/name" keys. Writes replace an immutable shared object, raise the
 * store-wide counter rv_ and append an event to history_, from which watchers read. One mutex
 * guards this state; methods ending in Locked expect it to be held already. Custom resource
 * definitions feed back into the type table, and deletions cascade through namespaces and owner
 * references.
 */
#include "store.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/time.h"
#include "discovery.h"
#include "field_selectors.h"
#include "kube/apimachinery/labels.h"

namespace halcyra::fake {

// ---------------------------------------------------------------------------
// Status bodies

json::object ApiError::ToStatus() const {
  json::object s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = json::object();
  s["status"] = "Failure";
  s["message"] = message;
  if (!reason.empty()) s["reason"] = reason;
  // Empty details are normally left out of the body. empty_details forces an empty object for
  // replies that must carry the key.
  if (!details.empty() || empty_details) s["details"] = details;
  s["code"] = code;
  return s;
}

namespace {

// "pods" -> group "" resource "pods"; "deployments.apps" -> "apps", "deployments".
json::object GroupResourceDetails(std::string_view group_resource, std::string_view name) {
  json::object d;
  if (!name.empty()) d["name"] = name;
  // The split is at the first dot, as a group may hold more:
  // "customresourcedefinitions.apiextensions.k8s.io" gives kind "customresourcedefinitions" and
  // group "apiextensions.k8s.io". Despite its key, "kind" carries the resource name here.
  auto dot = group_resource.find('.');
  if (dot != std::string_view::npos) {
    d["group"] = group_resource.substr(dot + 1);
    d["kind"] = group_resource.substr(0, dot);
  } else {
    d["kind"] = group_resource;
  }
  return d;
}

}  // namespace

ApiError NotFound(std::string_view gr, std::string_view name) {
  return {404, "NotFound", fmt::format("{} \"{}\" not found", gr, name), GroupResourceDetails(gr, name)};
}
ApiError AlreadyExists(std::string_view gr, std::string_view name) {
  return {409, "AlreadyExists", fmt::format("{} \"{}\" already exists", gr, name), GroupResourceDetails(gr, name)};
}
// Answers a write whose resourceVersion is not the stored one. The client is expected to read the
// object again and retry.
ApiError Conflict(std::string_view gr, std::string_view name) {
  return {409, "Conflict",
          fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been modified; please apply your "
                      "changes to the latest version and try again",
                      gr, name),
          GroupResourceDetails(gr, name)};
}
ApiError BadRequest(std::string message) { return {400, "BadRequest", std::move(message), {}}; }
// Takes "Kind" or "Kind.group", unlike the helpers above, which take resource names. An empty name
// is left out of the details but still shows as "" in the message.
ApiError Invalid(std::string_view group_kind, std::string_view name, std::string message) {
  ApiError e{422, "Invalid", fmt::format("{} \"{}\" is invalid: {}", group_kind, name, message), {}};
  if (!name.empty()) e.details["name"] = name;
  auto dot = group_kind.find('.');
  e.details["kind"] = dot == std::string_view::npos ? group_kind : group_kind.substr(0, dot);
  if (dot != std::string_view::npos) e.details["group"] = group_kind.substr(dot + 1);
  return e;
}
ApiError MethodNotAllowed() {
  return {405, "MethodNotAllowed", "the server does not allow this method on the requested resource", {}};
}
// The status is 410 while the reason reads "Expired". It means that the requested history has been
// compacted and the client has to list again.
ApiError Gone(std::string message) { return {410, "Expired", std::move(message), {}}; }
ApiError InternalError(std::string message) {
  ApiError e{500, "InternalError", fmt::format("Internal error occurred: {}", message), {}};
  json::array causes;
  causes.push_back(json::object{{"message", message}});
  e.details["causes"] = std::move(causes);
  return e;
}

// ---------------------------------------------------------------------------
// Helpers

std::string NewUid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version and variant bits of a random (version 4) UUID. The third group then starts
  // with 4, and the fourth with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string NowRFC3339() { return Time::NowUTC().FormatRFC3339(); }

namespace {

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Expands a short image reference to its full form: "nginx" becomes
// "docker.io/library/nginx:latest", "team/app:2" becomes "docker.io/team/app:2", and
// "localhost:5000/app" gains just ":latest". An empty reference stays empty.
std::string RuntimeImageName(std::string_view image) {
  std::string ref(image);
  if (ref.empty()) return ref;
  auto slash = ref.find('/');
  // Without a slash there is no registry part. The colon in "nginx:1.25" starts a tag and must not
  // be taken for a port.
  std::string_view first = slash == std::string::npos ? std::string_view() : std::string_view(ref).substr(0, slash);
  bool has_registry = first.find_first_of(".:") != std::string_view::npos || first == "localhost";
  if (!has_registry) ref = (slash == std::string::npos ? "docker.io/library/" : "docker.io/") + ref;
  auto last_slash = ref.rfind('/');
  // The search for a tag starts at the last slash, so that the port in "localhost:5000/app" is not
  // mistaken for one. A reference with a digest gets no tag.
  if (ref.find('@') == std::string::npos && ref.find(':', last_slash) == std::string::npos) ref += ":latest";
  return ref;
}

json::object RunningContainerStatus(const std::string& name, const std::string& image, const std::string& started_at,
                                    int64_t restart_count, std::string_view container_seed) {
  std::string full = RuntimeImageName(image);
  auto at = full.find('@');
  std::string repository = full.substr(0, at);
  // Cuts the tag but not a registry port, again by looking after the last slash:
  // "docker.io/library/nginx:1.25" gives "docker.io/library/nginx".
  if (at == std::string::npos) repository = repository.substr(0, repository.find(':', repository.rfind('/')));
  // Without a digest in the reference, one is made by hashing the full name. Equal references
  // therefore report equal image IDs, and the ID is stable across calls.
  std::string image_id = at == std::string::npos ? repository + "@sha256:" + Sha256Hex(full) : full;
  return json::object{{"name", name},
                      {"state", json::object{{"running", json::object{{"startedAt", started_at}}}}},
                      {"lastState", json::object()},
                      {"ready", true},
                      {"restartCount", restart_count},
                      {"image", full},
                      {"imageID", image_id},
                      {"containerID", "containerd://" + Sha256Hex(container_seed)},
                      {"started", true}};
}

std::string InvalidResourceVersionText(std::string_view rv) {
  return fmt::format("invalid resource version: resourceVersion: Invalid value: \"{}\": strconv.ParseUint: parsing "
                     "\"{}\": invalid syntax",
                     rv, rv);
}

// Follows a path such as ".spec.replicas", with or without the leading dot. The result points into
// obj and is valid until obj changes. Keys that contain dots, as many label names do, cannot be
// reached because each dot starts a new step.
const json::value* FindPath(const json::object& obj, std::string_view dotted) {
  if (!dotted.empty() && dotted[0] == '.') dotted.remove_prefix(1);
  const json::object* o = &obj;
  while (true) {
    auto dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    const json::value* v = o->if_contains(part);
    if (!v) return nullptr;
    if (dot == std::string_view::npos) return v;
    if (!v->is_object()) return nullptr;
    o = &v->as_object();
    dotted.remove_prefix(dot + 1);
  }
}

void SetPath(json::object& obj, std::string_view dotted, json::value v) {
  if (!dotted.empty() && dotted[0] == '.') dotted.remove_prefix(1);
  json::object* o = &obj;
  while (true) {
    auto dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    if (dot == std::string_view::npos) {
      (*o)[part] = std::move(v);
      return;
    }
    json::value& next = (*o)[part];
    // Missing steps are created, and a step that holds something other than an object is replaced
    // by an empty one, losing its old value.
    if (!next.is_object()) next = json::object();
    o = &next.as_object();
    dotted.remove_prefix(dot + 1);
  }
}

// An absent field, a non-string and an empty string all give "". Callers here treat that as "not
// set".
std::string GetString(const json::object& obj, std::string_view dotted) {
  const json::value* v = FindPath(obj, dotted);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool ResourceType::HasSubresource(std::string_view name) const {
  return std::any_of(subresources.begin(), subresources.end(), [&](const auto& s) { return s.first == name; });
}

namespace {

// Cluster-scoped objects use an empty namespace, giving "/name". Since the namespace comes first,
// a namespace's objects are adjacent in the sorted map, which the prefix scans rely on.
std::string ObjectKey(std::string_view ns, std::string_view name) { return fmt::format("{}/{}", ns, name); }

// Creates metadata if it is missing or not an object, so it can insert into obj. The returned
// reference must be fetched again after other members are added to obj, because an insertion may
// move them.
json::object& Meta(json::object& obj) {
  json::value& m = obj["metadata"];
  if (!m.is_object()) m = json::object();
  return m.as_object();
}

const json::object* MetaOf(const json::object& obj) {
  const json::value* m = obj.if_contains("metadata");
  return m && m->is_object() ? &m->as_object() : nullptr;
}

std::string RandomSuffix(size_t n) {
  static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::string s;
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Subtracting one keeps the terminating NUL out of the 27 characters. A random byte of 28, for
  // example, gives index 1, the letter c.
  for (size_t i = 0; i < n; ++i) s.push_back(kAlphabet[b[i % 16] % (sizeof kAlphabet - 1)]);
  return s;
}

std::vector<std::string> OwnerUids(const json::object& obj) {
  std::vector<std::string> out;
  const json::object* m = MetaOf(obj);
  if (!m) return out;
  const json::value* refs = m->if_contains("ownerReferences");
  if (!refs || !refs->is_array()) return out;
  for (const auto& r : refs->as_array()) {
    if (r.is_object()) {
      // References without a string uid are skipped, so they never tie an object to an owner.
      if (const auto* u = r.as_object().if_contains("uid"); u && u->is_string()) out.emplace_back(u->as_string());
    }
  }
  return out;
}

bool HasFinalizers(const json::object& obj) {
  const json::object* m = MetaOf(obj);
  if (!m) return false;
  const json::value* f = m->if_contains("finalizers");
  return f && f->is_array() && !f->as_array().empty();
}

// An empty finalizer list is stored as none, as the real server's
// omitempty encoding of ObjectMeta drops it.
void DropEmptyFinalizers(json::object& meta) {
  if (const json::value* f = meta.if_contains("finalizers"); f && f->is_array() && f->as_array().empty()) {
    meta.erase("finalizers");
  }
}

// The object without metadata and status, to tell spec changes apart.
json::object SpecPart(const json::object& obj) {
  // What remains is not just spec: a ConfigMap's data would count too. A change to labels alone
  // leaves this part equal, so the generation does not move.
  json::object o = obj;
  o.erase("metadata");
  o.erase("status");
  o.erase("apiVersion");
  o.erase("kind");
  return o;
}

// Two objects equal apart from resourceVersion and managedFields.
bool SameContent(json::object a, json::object b) {
  for (auto* o : {&a, &b}) {
    // The parameters are copies, so they can be edited freely. Meta also gives an object without
    // metadata an empty one, which makes both sides comparable.
    json::object& m = Meta(*o);
    m.erase("resourceVersion");
    m.erase("managedFields");
    o->erase("apiVersion");
    o->erase("kind");
  }
  return a == b;
}

// Kinds whose metadata.generation the real server keeps (their strategies
// set it): the workloads, pods, ingresses, network policies, disruption
// budgets, CRDs and custom resources. Others have none.
bool TracksGeneration(const ResourceType& t) {
  static const std::set<std::string, std::less<>> kKinds = {
      "Pod",     "ReplicationController", "Deployment",    "ReplicaSet",          "StatefulSet",
      "DaemonSet", "Job",                 "CronJob",       "Ingress",             "NetworkPolicy",
      "PodDisruptionBudget", "CustomResourceDefinition", "ValidatingWebhookConfiguration",
      "MutatingWebhookConfiguration"};
  return t.custom || kKinds.contains(t.kind);
}

// start is the key of the last object passed over by the previous page. The next page begins
// strictly after it.
struct ContinueToken {
  uint64_t rv = 0;
  std::string start;
};

// A continue token as the real server writes it: unpadded URL-safe Base64
// of {"v","rv","start"}.
std::string EncodeContinue(uint64_t rv, const std::string& start) {
  json::object o{{"v", "meta.k8s.io/v1"}, {"rv", rv}, {"start", start}};
  return EncodeBase64(json::serialize(o), Base64Alphabet::kUrl, Base64Padding::kRaw);
}

// The token, or why it is not one in the real server's words (after
// "continue key is not valid").
std::expected<ContinueToken, std::string> DecodeContinue(std::string_view token) {
  constexpr std::string_view kBadRv = ": incorrect encoded start resourceVersion (version meta.k8s.io/v1)";
  auto raw = DecodeBase64(token, Base64Alphabet::kUrl, Base64Padding::kRaw);
  if (!raw) return std::unexpected(": " + raw.error().message());
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string(kBadRv));
  const auto& o = v.as_object();
  const auto* version = o.if_contains("v");
  std::string version_text = version && version->is_string() ? std::string(version->as_string()) : "";
  if (version_text != "meta.k8s.io/v1") {
    return std::unexpected(": server does not recognize this encoded version " + version_text);
  }
  const auto* rv = o.if_contains("rv");
  const auto* start = o.if_contains("start");
  // The JSON parser stores small positive numbers as signed, so both integer forms are accepted.
  // Zero, negative numbers and fractions are refused.
  if (!rv || !rv->is_number() || (!rv->is_uint64() && !(rv->is_int64() && rv->as_int64() > 0))) {
    return std::unexpected(std::string(kBadRv));
  }
  if (!start || !start->is_string() || start->as_string().empty()) {
    return std::unexpected(": encoded start key empty (version meta.k8s.io/v1)");
  }
  return ContinueToken{rv->to_number<uint64_t>(), std::string(start->as_string())};
}

}  // namespace

// ---------------------------------------------------------------------------
// Store

Store::Store() {
  for (auto& t : BuiltinTypes()) types_.push_back(std::move(t));
}

// A type with the same group, version and resource is replaced in place; other versions of the
// resource stay. The generation counter tells callers that the table has changed.
void Store::Register(ResourceType type) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(types_.begin(), types_.end(), [&](const ResourceType& t) {
    return t.group == type.group && t.version == type.version && t.resource == type.resource;
  });
  if (it != types_.end()) *it = std::move(type);
  else types_.push_back(std::move(type));
  ++types_generation_;
}

// Removes the resource in all its versions. Objects already stored stay in their bucket.
void Store::Unregister(std::string_view group, std::string_view resource) {
  std::lock_guard lock(mu_);
  std::erase_if(types_, [&](const ResourceType& t) { return t.group == group && t.resource == resource; });
  ++types_generation_;
}

// The pointer leads into types_ and is good only while the mutex is held and the table is
// unchanged. That is why the public Find returns a copy.
const ResourceType* Store::FindLocked(std::string_view group, std::string_view version,
                                      std::string_view resource) const {
  for (const auto& t : types_) {
    if (t.group == group && t.version == version && t.resource == resource) return &t;
  }
  return nullptr;
}

const ResourceType* Store::FindByKindLocked(std::string_view api_version, std::string_view kind) const {
  for (const auto& t : types_) {
    if (t.kind == kind && t.GroupVersion() == api_version) return &t;
  }
  return nullptr;
}

std::optional<ResourceType> Store::Find(std::string_view group, std::string_view version,
                                        std::string_view resource) const {
  std::lock_guard lock(mu_);
  const ResourceType* t = FindLocked(group, version, resource);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<ResourceType> Store::FindByKind(std::string_view api_version, std::string_view kind) const {
  std::lock_guard lock(mu_);
  const ResourceType* t = FindByKindLocked(api_version, kind);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<ResourceType> Store::Types() const {
  std::lock_guard lock(mu_);
  return types_;
}

bool Store::ServesGroup(std::string_view group) const {
  // The core group has the empty name and counts as served whatever the table holds.
  if (group.empty()) return true;
  std::lock_guard lock(mu_);
  return std::any_of(types_.begin(), types_.end(), [&](const ResourceType& t) { return t.group == group; });
}

uint64_t Store::TypesGeneration() const {
  std::lock_guard lock(mu_);
  return types_generation_;
}

// Rewrites apiVersion for the version being asked for, since versions of a resource share one
// bucket. obj is taken by value so that its members can be moved out.
json::object Store::Stamp(const ResourceType& t, json::object obj) const {
  // apiVersion and kind first, as the real server writes them.
  json::object out;
  out.reserve(obj.size() + 2);
  out["kind"] = t.kind;
  out["apiVersion"] = t.GroupVersion();
  for (auto& kv : obj) {
    if (kv.key() == "kind" || kv.key() == "apiVersion") continue;
    out[kv.key()] = std::move(kv.value());
  }
  return out;
}

// Must run after rv_ has been raised for this change, because the event takes its version from
// there. The resulting ascending order of history_ is what the binary search in WaitEvents needs.
void Store::Record(const ResourceType& t, std::string type, std::shared_ptr<const json::object> obj) {
  WatchEvent ev;
  ev.rv = rv_;
  ev.type = std::move(type);
  ev.key = t.Key();
  if (const auto* m = MetaOf(*obj)) {
    if (const auto* ns = m->if_contains("namespace"); ns && ns->is_string()) ev.namespace_ = ns->as_string();
  }
  ev.object = std::move(obj);
  history_.push_back(std::move(ev));
  while (history_.size() > history_limit_) {
    // Remembers the version of the newest dropped event. With a limit of 2 and events 5, 6 and 7,
    // event 5 goes and compacted_rv_ becomes 5: a watch after 5 still gets 6 and 7, while one
    // after 4 is told to start over.
    compacted_rv_ = history_.front().rv;
    history_.pop_front();
  }
  cv_.notify_all();
}

ApiResult<json::object> Store::Get(const ResourceType& t, std::string_view ns, std::string_view name) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(t.Key());
  if (b != buckets_.end()) {
    // The namespace is ignored for cluster-scoped types, so their lookup does not depend on what
    // the caller passes.
    auto it = b->second.objects.find(ObjectKey(t.namespaced ? ns : "", name));
    if (it != b->second.objects.end()) return Stamp(t, *it->second.object);
  }
  return std::unexpected(NotFound(t.GroupResource(), name));
}

void Store::Bucket::Set(const std::string& k, std::shared_ptr<const json::object> o) {
  // order holds pointers to the map's keys. Replacing a value leaves the keys alone, so the index
  // is dropped only when a key is new. The fresh Stored also discards the texts cached for the old
  // object.
  if (objects.insert_or_assign(k, Stored(std::move(o))).second) order.clear();
}

void Store::Bucket::Erase(const std::string& k) {
  // An erased key would leave a dangling pointer in order, so the index has to go with it.
  if (objects.erase(k) > 0) order.clear();
}

// Counts the keys from `from` to the end of the prefix without walking them: with a/1, a/2, a/3
// and b/1, counting from a/2 under "a/" gives 2. `from` must itself carry the prefix, or the
// partition search has no valid starting point.
size_t Store::Bucket::CountFrom(const std::string& from, const std::string& prefix) const {
  // Set and Erase empty the index when the key set changes, so a size mismatch means that it must
  // be rebuilt. Repeated pages of a list can then share one index.
  if (order.size() != objects.size()) {
    order.clear();
    order.reserve(objects.size());
    for (const auto& [k, stored] : objects) order.push_back(&k);
  }
  auto first = std::lower_bound(order.begin(), order.end(), from,
                                [](const std::string* k, const std::string& v) { return *k < v; });
  auto last = prefix.empty() ? order.end()
                             : std::partition_point(first, order.end(),
                                                    [&](const std::string* k) { return k->starts_with(prefix); });
  return static_cast<size_t>(last - first);
}

// Serves the objects held now, in key order, with an optional limit and continue token. Selectors
// are parsed before the lock is taken, so a malformed one is refused without blocking writers.
ApiResult<ListResult> Store::List(const ResourceType& t, const ListOptions& opts) const {
  auto labels = kube::LabelSelector::Parse(opts.label_selector);
  if (!labels) return std::unexpected(BadRequest(labels.error().message()));
  std::string err;
  auto fields = FieldSelector::Parse(opts.field_selector, t.kind, t.custom, &err);
  if (!fields) return std::unexpected(BadRequest(err));

  if (!opts.resource_version_match.empty() && opts.resource_version.empty()) {
    ApiError e{422, "Invalid",
               "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: resourceVersionMatch is "
               "forbidden unless resourceVersion is provided",
               {}};
    e.details["group"] = "meta.k8s.io";
    e.details["kind"] = "ListOptions";
    e.details["causes"] = json::array{json::object{
        {"reason", "FieldValueForbidden"},
        {"message", "Forbidden: resourceVersionMatch is forbidden unless resourceVersion is provided"},
        {"field", "resourceVersionMatch"}}};
    return std::unexpected(e);
  }
  std::lock_guard lock(mu_);
  ListResult out;
  int64_t limit = opts.limit;
  std::string start;
  uint64_t list_rv = rv_;
  // An empty version and "0" both skip these checks and are answered at the current version.
  if (!opts.resource_version.empty() && opts.resource_version != "0") {
    uint64_t want = 0;
    try {
      want = std::stoull(opts.resource_version);
    } catch (...) {
      return std::unexpected(BadRequest(InvalidResourceVersionText(opts.resource_version)));
    }
    // A version that has not been reached yet cannot be served. The reply is a timeout with a
    // retry hint, not a client error.
    if (want > rv_) {
      ApiError e{504, "Timeout", fmt::format("Timeout: Too large resource version: {}, current: {}", want, rv_), {}};
      json::array causes;
      causes.push_back(json::object{{"reason", "ResourceVersionTooLarge"}, {"message", "Too large resource version"}});
      e.details["causes"] = std::move(causes);
      e.details["retryAfterSeconds"] = 1;
      return std::unexpected(e);
    }
    // Compaction matters here just for "Exact". With another match mode, or none, an old version
    // is a lower bound that current data satisfies.
    if (opts.resource_version_match == "Exact" && want < compacted_rv_) {
      return std::unexpected(Gone("The resourceVersion for the provided list is too old."));
    }
  }
  // A limit of 0 means unlimited, so in this mode a list at version "0" returns everything in one
  // page.
  if (opts.resource_version == "0" && list_zero_mode_ == ListZeroMode::kIgnoreLimit) limit = 0;
  if (!opts.continue_token.empty()) {
    auto tok = DecodeContinue(opts.continue_token);
    if (!tok) {
      return std::unexpected(BadRequest("invalid continue token: continue key is not valid" + tok.error()));
    }
    // A token from before the last compaction has expired. Calling Compact therefore ends paged
    // lists begun at an older version, while a token at exactly the compacted version continues.
    if (tok->rv < compacted_rv_) {
      return std::unexpected(Gone(
          "The provided continue parameter is too old to display a consistent list result. You can start a new list "
          "without the continue parameter, or use the continue token in this response to retrieve the remainder of "
          "the results. Continuing with the provided token results in an inconsistent list - objects that were "
          "created, modified, or deleted between the time the first chunk was returned and now may show up in the "
          "list."));
    }
    start = tok->start;
    // Later pages repeat the version of the first page, so that a client sees one version for the
    // whole list.
    list_rv = tok->rv;
  }
  out.resource_version = list_rv;
  auto b = buckets_.find(t.Key());
  if (b == buckets_.end()) return out;
  const auto& objects = b->second.objects;
  // The trailing slash keeps namespace "dev" from also matching keys of "dev2".
  std::string prefix = t.namespaced && !opts.namespace_.empty() ? opts.namespace_ + "/" : "";
  // upper_bound resumes after the start key even if that object has been deleted between pages.
  auto it = start.empty() ? objects.lower_bound(prefix) : objects.upper_bound(start);
  bool filtered = !labels->Empty() || !fields->Empty();
  for (; it != objects.end(); ++it) {
    if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
    const json::object& obj = *it->second.object;
    size_t have = opts.texts ? out.texts.size() : out.items.size();
    if (filtered) {
      const json::object* m = MetaOf(obj);
      const json::value* l = m ? m->if_contains("labels") : nullptr;
      // An object without labels passes a null pointer to the matcher instead of being skipped,
      // because negative requirements can still accept it.
      if (!labels->Matches(l ? l->if_object() : nullptr)) continue;
      if (!fields->Matches(obj)) continue;
    }
    // Checked after the filters, so a token is issued only when another matching object exists.
    // With a limit of 1, keys a to d and matches a and d, the page ends on reaching d. The token
    // then holds c, the key before it, and the next page starts at d.
    if (limit > 0 && static_cast<int64_t>(have) == limit) {
      // One more item exists: hand out a continue token.
      out.continue_token = EncodeContinue(list_rv, std::prev(it)->first);
      // With a selector the remaining number would need a test of each object left, so it is
      // omitted.
      if (!filtered && !omit_remaining_) {
        out.remaining_item_count = static_cast<int64_t>(b->second.CountFrom(it->first, prefix));
      }
      break;
    }
    if (opts.texts) out.texts.push_back(ItemTextLocked(t, it->second, opts.metadata));
    else out.items.push_back(Stamp(t, obj));
  }
  return out;
}

std::shared_ptr<const std::string> Store::ItemTextLocked(const ResourceType& t, const Stored& stored,
                                                         bool metadata) const {
  const json::object& obj = *stored.object;
  // Renders the item as it appears inside a list. Built-in types leave out kind and apiVersion
  // there, while custom resources keep them.
  auto render = [&] {
    if (metadata) return std::make_shared<const std::string>(json::serialize(ToPartialObjectMetadata(obj)));
    json::object item = Stamp(t, obj);
    if (!t.custom) {
      item.erase("kind");
      item.erase("apiVersion");
    }
    return std::make_shared<const std::string>(json::serialize(item));
  };
  // A custom resource stored under another version is re-stamped each time.
  if (t.custom && !metadata && GetString(obj, "apiVersion") != t.GroupVersion()) return render();
  auto& text = metadata ? stored.metadata : stored.text;
  // The text is cached with the stored object and shared by pointer. A reply being sent keeps its
  // text alive even if the object is replaced meanwhile.
  if (!text) text = render();
  return text;
}

// What the real server's validation refuses in the fields the fake knows:
// a node's taint effects.
// The server's defaults of a Service's ports: a port without a targetPort
// (absent, null, 0 or "") targets the same number.
static void DefaultServicePorts(const ResourceType& t, json::object& obj) {
  // Edits obj in place before it is validated or stored. Other resources, and services whose ports
  // are not an array, pass through untouched.
  if (t.Key() != "/services") return;
  json::value* ports = obj.contains("spec") && obj["spec"].is_object() ? obj["spec"].as_object().if_contains("ports")
                                                                       : nullptr;
  if (!ports || !ports->is_array()) return;
  for (auto& p : ports->as_array()) {
    if (!p.is_object()) continue;
    auto& port = p.as_object();
    const json::value* target = port.if_contains("targetPort");
    bool unset = !target || target->is_null() || (target->is_int64() && target->as_int64() == 0) ||
                 (target->is_string() && target->as_string().empty());
    if (unset && port.contains("port")) port["targetPort"] = port["port"];
  }
}

static std::optional<ApiError> ValidateFields(const ResourceType& t, const json::object& obj, std::string_view name) {
  if (t.kind != "Node" || !t.group.empty()) return std::nullopt;
  const json::value* spec = obj.if_contains("spec");
  const json::value* taints = spec && spec->is_object() ? spec->as_object().if_contains("taints") : nullptr;
  if (!taints || !taints->is_array()) return std::nullopt;
  const auto& list = taints->as_array();
  for (size_t i = 0; i < list.size(); ++i) {
    const json::value* effect = list[i].is_object() ? list[i].as_object().if_contains("effect") : nullptr;
    // A taint that is not an object, or whose effect is missing or not a string, reads as "" and
    // gets the "Required value" message. Checking ends at the first bad entry: if the second taint
    // is wrong, the message names taints[1].
    std::string text = effect && effect->is_string() ? std::string(effect->as_string()) : "";
    if (text == "NoSchedule" || text == "PreferNoSchedule" || text == "NoExecute") continue;
    if (text.empty()) return Invalid("Node", name, fmt::format("metadata.taints[{}].effect: Required value", i));
    return Invalid("Node", name,
                   fmt::format("metadata.taints[{}].effect: Unsupported value: \"{}\": supported values: \"NoSchedule\", "
                               "\"PreferNoSchedule\", \"NoExecute\"",
                               i, text));
  }
  return std::nullopt;
}

// What the real server's decoder refuses before anything else: a
// ConfigMap's data values must be texts (a YAML 1.1 boolean or a number
// there fails as Go's JSON decoder fails; null reads as the empty text).
static std::optional<ApiError> DecodeFields(const ResourceType& t, const json::object& obj) {
  if (t.kind != "ConfigMap" || !t.group.empty()) return std::nullopt;
  const json::value* data = obj.if_contains("data");
  if (!data || !data->is_object()) return std::nullopt;
  for (const auto& entry : data->as_object()) {
    const json::value& v = entry.value();
    if (v.is_string() || v.is_null()) continue;
    // These are the JSON type names that Go's decoder puts in its message. The first offending
    // entry decides the reply.
    std::string_view kind = v.is_bool() ? "bool" : v.is_number() ? "number" : v.is_array() ? "array" : "object";
    return BadRequest(fmt::format("ConfigMap in version \"v1\" cannot be handled as a ConfigMap: json: cannot "
                                  "unmarshal {} into Go struct field ConfigMap.data of type string",
                                  kind));
  }
  return std::nullopt;
}

// The real server's admission taints every node created through the API as
// not ready for scheduling, unless it already carries that taint (key and
// effect); its node controller would lift it once a kubelet reports ready.
static void TaintNewNode(const ResourceType& t, json::object& obj) {
  if (t.kind != "Node" || !t.group.empty()) return;
  constexpr std::string_view kNotReady = "node.kubernetes.io/not-ready";
  // Missing or malformed spec and taints are replaced by empty containers. This may insert into
  // obj, so references to its members taken earlier are stale afterwards.
  json::value& spec = obj["spec"];
  if (!spec.is_object()) spec = json::object();
  json::value& taints = spec.as_object()["taints"];
  if (!taints.is_array()) taints = json::array();
  for (const auto& taint : taints.as_array()) {
    // Key and effect must both match. A node that carries the same key with NoExecute still gets
    // the NoSchedule taint.
    if (taint.is_object() && GetString(taint.as_object(), "key") == kNotReady &&
        GetString(taint.as_object(), "effect") == "NoSchedule") {
      return;
    }
  }
  taints.as_array().push_back(json::object{{"key", kNotReady}, {"effect", "NoSchedule"}});
}

ApiResult<json::object> Store::Create(const ResourceType& t, std::string_view ns, json::object obj, bool dry_run) {
  std::lock_guard lock(mu_);
  // The work sits in CreateLocked because Modify also creates objects and already holds the mutex
  // at that point.
  return CreateLocked(t, ns, std::move(obj), dry_run);
}

ApiResult<json::object> Store::CreateLocked(const ResourceType& t, std::string_view ns, json::object obj,
                                            bool dry_run) {
  // Decoding errors come first, before names or namespaces are looked at.
  if (auto bad = DecodeFields(t, obj)) return std::unexpected(*bad);
  json::object& meta = Meta(obj);
  std::string name = meta.contains("name") && meta["name"].is_string() ? std::string(meta["name"].as_string()) : "";
  if (name.empty()) {
    const json::value* gen = meta.if_contains("generateName");
    if (gen && gen->is_string() && !gen->as_string().empty()) {
      // For example "web-" may become "web-x7k2p". A clash is not retried and ends as
      // AlreadyExists below.
      name = std::string(gen->as_string()) + RandomSuffix(5);
      meta["name"] = name;
    } else {
      return std::unexpected(Invalid(t.kind, "", "metadata.name: Required value: name or generateName is required"));
    }
  }
  if (t.namespaced) {
    std::string obj_ns = GetString(obj, "metadata.namespace");
    // An object may leave its namespace out, in which case it takes the one from the request, but
    // it may not name a different one.
    if (!obj_ns.empty() && obj_ns != ns) {
      return std::unexpected(
          BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    if (ns.empty()) return std::unexpected(BadRequest("an empty namespace may not be set during creation"));
    auto nsb = buckets_.find("/namespaces");
    // Existence is checked once a bucket for namespaces exists. A store that has never touched
    // namespaces accepts any name, so simple setups need not create them.
    if (nsb != buckets_.end() && !nsb->second.objects.contains(ObjectKey("", ns))) {
      return std::unexpected(NotFound("namespaces", ns));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  DefaultServicePorts(t, obj);
  if (auto invalid = ValidateFields(t, obj, name)) return std::unexpected(*invalid);
  auto& bucket = buckets_[t.Key()];
  std::string k = ObjectKey(t.namespaced ? ns : "", name);
  if (bucket.objects.contains(k)) return std::unexpected(AlreadyExists(t.GroupResource(), name));
  if (meta.contains("resourceVersion") && !meta["resourceVersion"].as_string().empty()) {
    // An internal error without a reason, as the real server answers.
    return std::unexpected(ApiError{500, "", "resourceVersion should not be set on objects to be created", {}});
  }
  // From here on the server's own fields overwrite whatever the client sent. The uid must be set
  // before the pod status below, which uses it as a seed for container IDs.
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowRFC3339();
  meta.erase("deletionTimestamp");
  DropEmptyFinalizers(meta);
  if (TracksGeneration(t)) meta["generation"] = 1;
  else meta.erase("generation");
  if (t.Key() == "/namespaces") {
    // A spec sent by the client is kept, but the status is always set to Active.
    if (!obj.contains("spec")) obj["spec"] = json::object{{"finalizers", json::array{"kubernetes"}}};
    obj["status"] = json::object{{"phase", "Active"}};
    // Inserting into obj above may have moved its members: look metadata up again.
    json::value& labels = Meta(obj)["labels"];
    if (!labels.is_object()) labels = json::object();
    labels.as_object()["kubernetes.io/metadata.name"] = name;
  }
  if (t.Key() == "apiextensions.k8s.io/customresourcedefinitions") {
    json::object status;
    // No controller runs here to accept the names, so the definition is reported as established at
    // once.
    json::array conds;
    std::string now = NowRFC3339();
    conds.push_back(json::object{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
                                 {"message", "no conflicts found"}, {"lastTransitionTime", now}});
    conds.push_back(json::object{{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"},
                                 {"message", "the initial names have been accepted"}, {"lastTransitionTime", now}});
    status["conditions"] = std::move(conds);
    // The server defaults names.listKind.
    if (auto* names = obj.contains("spec") && obj["spec"].is_object() ? obj["spec"].as_object().if_contains("names")
                                                                      : nullptr;
        names && names->is_object() && !names->as_object().contains("listKind")) {
      // For kind "Widget" this gives "WidgetList". It has to happen before spec.names is copied
      // into acceptedNames, so that the copy includes it.
      names->as_object()["listKind"] = GetString(names->as_object(), "kind") + "List";
    }
    if (const auto* names = FindPath(obj, "spec.names")) status["acceptedNames"] = *names;
    json::array stored;
    if (const auto* versions = FindPath(obj, "spec.versions"); versions && versions->is_array()) {
      for (const auto& v : versions->as_array()) {
        if (v.is_object() && v.as_object().contains("storage") && v.as_object().at("storage") == json::value(true)) {
          stored.push_back(v.as_object().at("name"));
        }
      }
    }
    status["storedVersions"] = std::move(stored);
    obj["status"] = std::move(status);
  }
  // A pod sent with its own status keeps it, which lets a caller create one that is pending or
  // failed.
  if (t.Key() == "/pods" && !obj.contains("status")) {
    // No kubelet here: a new pod is scheduled and running at once.
    json::object status{{"phase", "Running"}, {"podIP", "10.244.0.100"}, {"hostIP", "10.0.0.10"},
                        {"startTime", NowRFC3339()}, {"qosClass", "BestEffort"}};
    json::array cs;
    std::string started = NowRFC3339();
    if (const auto* containers = FindPath(obj, "spec.containers"); containers && containers->is_array()) {
      for (const auto& c : containers->as_array()) {
        if (!c.is_object()) continue;
        std::string name = GetString(c.as_object(), "name");
        // The pod's uid and the container name together seed the container ID, so containers of
        // the same name in different pods get different IDs.
        cs.push_back(RunningContainerStatus(name, GetString(c.as_object(), "image"), started, 0,
                                            GetString(obj, "metadata.uid") + "/" + name));
      }
    }
    status["containerStatuses"] = std::move(cs);
    json::array conds;
    for (const char* c : {"Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
      conds.push_back(json::object{{"type", c}, {"status", "True"}, {"lastTransitionTime", NowRFC3339()}});
    }
    status["conditions"] = std::move(conds);
    obj["status"] = std::move(status);
  }
  TaintNewNode(t, obj);
  // The kind-specific fields above may have moved obj's members: `meta` is stale.
  if (dry_run) {
    // A dry run has passed the same checks and defaults as a real one. It reports the current
    // version without raising it, storing the object or recording an event.
    Meta(obj)["resourceVersion"] = std::to_string(rv_);
    return Stamp(t, std::move(obj));
  }
  // The order matters: the counter is raised, the object stamped with the new version, then stored
  // and recorded. Record reads rv_, so object and event carry the same number.
  ++rv_;
  Meta(obj)["resourceVersion"] = std::to_string(rv_);
  auto stored = std::make_shared<const json::object>(Stamp(t, std::move(obj)));
  bucket.Set(k, stored);
  Record(t, "ADDED", stored);
  // Registers the resource types that the new definition describes, so its objects can be served
  // as soon as the mutex is released.
  if (t.Key() == "apiextensions.k8s.io/customresourcedefinitions") OnCrdChangedLocked(*stored, false);
  return *stored;
}

ApiResult<json::object> Store::Update(const ResourceType& t, std::string_view ns, std::string_view name,
                                      json::object obj, std::string_view subresource, bool dry_run) {
  // This check needs nothing from the store, so it runs before the mutex is taken.
  if (auto bad = DecodeFields(t, obj)) return std::unexpected(*bad);
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[t.Key()];
  std::string k = ObjectKey(t.namespaced ? ns : "", name);
  auto it = bucket.objects.find(k);
  if (it == bucket.objects.end()) return std::unexpected(NotFound(t.GroupResource(), name));
  std::string url_name(name);
  std::string obj_name = GetString(obj, "metadata.name");
  if (!obj_name.empty() && obj_name != url_name) {
    return std::unexpected(BadRequest(
        fmt::format("the name of the object ({}) does not match the name on the URL ({})", obj_name, url_name)));
  }
  std::string want_rv = GetString(obj, "metadata.resourceVersion");
  std::string have_rv = GetString(*it->second.object, "metadata.resourceVersion");
  // An object without a resourceVersion overwrites unconditionally. With one, it must equal the
  // stored version, or another writer got there first.
  if (!want_rv.empty() && want_rv != have_rv) return std::unexpected(Conflict(t.GroupResource(), name));
  DefaultServicePorts(t, obj);
  if (auto invalid = ValidateFields(t, obj, name)) return std::unexpected(*invalid);
  return WriteLocked(t, ns, name, *it->second.object, std::move(obj), subresource, dry_run);
}

// Reads, changes and writes an object under one lock, so no other write can fall in between. The
// mutator runs with the mutex held and must not call the store's own locking methods.
ApiResult<json::object> Store::Modify(const ResourceType& t, std::string_view ns, std::string_view name,
                                      const Mutator& mutate, std::string_view subresource, bool create_if_missing,
                                      bool dry_run) {
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[t.Key()];
  std::string k = ObjectKey(t.namespaced ? ns : "", name);
  auto it = bucket.objects.find(k);
  if (it == bucket.objects.end()) {
    if (!create_if_missing) return std::unexpected(NotFound(t.GroupResource(), name));
    // The mutator sees an empty object when nothing is stored. Its result then takes the normal
    // creation path, with the requested name forced in.
    auto created = mutate(json::object{});
    if (!created) return created;
    json::object obj = std::move(*created);
    Meta(obj)["name"] = name;
    return CreateLocked(t, ns, std::move(obj), dry_run);
  }
  std::shared_ptr<const json::object> current = it->second.object;
  auto changed = mutate(*current);
  if (!changed) return changed;
  json::object obj = std::move(*changed);
  std::string want_rv = GetString(obj, "metadata.resourceVersion");
  // The mutator works on a copy that includes the current version, so this fails only if it put a
  // different one there.
  if (!want_rv.empty() && want_rv != GetString(*current, "metadata.resourceVersion")) {
    return std::unexpected(Conflict(t.GroupResource(), name));
  }
  return WriteLocked(t, ns, name, *current, std::move(obj), subresource, dry_run);
}

// The common end of Update and Modify. It merges the new object with the old one, drops writes
// that change nothing, and decides between a modification and a final removal.
ApiResult<json::object> Store::WriteLocked(const ResourceType& t, std::string_view ns, std::string_view name,
                                           const json::object& old, json::object obj, std::string_view subresource,
                                           bool dry_run) {
  const json::object* old_meta = MetaOf(old);
  json::object next;
  if (subresource == "status") {
    // A status write takes nothing but status from the client. Changes to spec or metadata in the
    // same request are dropped.
    next = old;
    if (const auto* s = obj.if_contains("status")) next["status"] = *s;
    else next.erase("status");
  } else {
    next = std::move(obj);
    // The reverse rule: when the type has a status subresource, a normal write cannot change
    // status. Types without one take the status as sent.
    if (t.HasSubresource("status")) {
      if (const auto* s = old.if_contains("status")) next["status"] = *s;
      else next.erase("status");
    }
    json::object& meta = Meta(next);
    // Fields the client cannot change.
    for (const char* f : {"uid", "creationTimestamp", "namespace", "name", "deletionTimestamp",
                          "deletionGracePeriodSeconds", "generation"}) {
      // Restores the old value, or removes a field that the old object did not have, so a client
      // cannot add a deletionTimestamp by an update.
      if (old_meta && old_meta->contains(f)) meta[f] = old_meta->at(f);
      else meta.erase(f);
    }
    if (t.Key() == "/namespaces") next["status"] = old.contains("status") ? old.at("status") : json::object();
    DropEmptyFinalizers(meta);
  }
  json::object& meta = Meta(next);
  meta["resourceVersion"] = old_meta && old_meta->contains("resourceVersion") ? old_meta->at("resourceVersion") : "";
  // A write without effect returns the old object, raises no version and sends no event. As the
  // comparison ignores managedFields, a change there alone also counts as none.
  if (SameContent(old, next)) return Stamp(t, old);
  // Status writes and metadata edits leave the generation alone. A missing generation counts as 0,
  // so the first real change makes it 1.
  if (subresource != "status" && TracksGeneration(t) && SpecPart(old) != SpecPart(next)) {
    int64_t gen = 0;
    if (old_meta && old_meta->contains("generation") && old_meta->at("generation").is_int64()) {
      gen = old_meta->at("generation").as_int64();
    }
    meta["generation"] = gen + 1;
  }
  std::string k = ObjectKey(t.namespaced ? ns : "", name);
  if (dry_run) return Stamp(t, std::move(next));
  ++rv_;
  meta["resourceVersion"] = std::to_string(rv_);
  auto stored = std::make_shared<const json::object>(Stamp(t, std::move(next)));
  // Finalizers gone from an object being deleted: it goes away now.
  if (stored->contains("metadata") && MetaOf(*stored)->contains("deletionTimestamp") && !HasFinalizers(*stored)) {
    // The final write takes a version but has no MODIFIED event; RemoveLocked takes the next one
    // for DELETED. Starting from version 10, the caller gets the object at 11 and watchers see the
    // deletion at 12.
    buckets_[t.Key()].Set(k, stored);
    RemoveLocked(t, k, stored);
    CollectGarbageLocked(GetString(*stored, "metadata.uid"), "Background");
    return *stored;
  }
  // Update passes `old` as a reference to the object held by the bucket, and Set may free it.
  // Neither old nor old_meta may be used from here on.
  buckets_[t.Key()].Set(k, stored);
  Record(t, "MODIFIED", stored);
  if (t.Key() == "apiextensions.k8s.io/customresourcedefinitions") OnCrdChangedLocked(*stored, false);
  return *stored;
}

// Removes one object and announces it. `k` and `old` must be the caller's own copies, not
// references into the bucket, because Erase destroys the entry.
void Store::RemoveLocked(const ResourceType& t, const std::string& k, const std::shared_ptr<const json::object>& old) {
  auto& bucket = buckets_[t.Key()];
  bucket.Erase(k);
  ++rv_;
  json::object gone = *old;
  // The deletion has a version of its own, and the object in the event carries it, so a watcher
  // can resume from that number.
  Meta(gone)["resourceVersion"] = std::to_string(rv_);
  auto ev = std::make_shared<const json::object>(std::move(gone));
  Record(t, "DELETED", ev);
  if (t.Key() == "apiextensions.k8s.io/customresourcedefinitions") OnCrdChangedLocked(*old, true);
  if (t.Key() == "/namespaces") {
    // The namespace controller's job, done at once: everything inside goes.
    std::string ns = GetString(*old, "metadata.name");
    // Works on a copy of the type table, so the loop does not depend on types_ staying unchanged
    // during the nested removals.
    for (const auto& type : std::vector<ResourceType>(types_)) {
      if (!type.namespaced) continue;
      auto b = buckets_.find(type.Key());
      if (b == buckets_.end()) continue;
      std::string prefix = ns + "/";
      std::vector<std::pair<std::string, std::shared_ptr<const json::object>>> victims;
      for (auto it = b->second.objects.lower_bound(prefix);
           it != b->second.objects.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // Entries are collected first because RemoveLocked erases from the map being walked. The
        // shared pointers keep the objects alive until their events are recorded.
        victims.emplace_back(it->first, it->second.object);
      }
      for (auto& [vk, vo] : victims) RemoveLocked(type, vk, vo);
    }
  }
}

// Deals with the objects that name owner_uid as an owner. "Orphan" cuts the reference; other
// policies delete the dependents, or mark those with finalizers as being deleted. An empty uid is
// ignored.
void Store::CollectGarbageLocked(const std::string& owner_uid, const std::string& policy) {
  if (owner_uid.empty()) return;
  for (const auto& type : std::vector<ResourceType>(types_)) {
    auto b = buckets_.find(type.Key());
    if (b == buckets_.end()) continue;
    std::vector<std::pair<std::string, std::shared_ptr<const json::object>>> dependents;
    for (const auto& [k, stored] : b->second.objects) {
      auto owners = OwnerUids(*stored.object);
      if (std::find(owners.begin(), owners.end(), owner_uid) != owners.end()) dependents.emplace_back(k, stored.object);
    }
    // Collected beforehand, since the branches below replace or erase entries of the same map.
    for (auto& [k, obj] : dependents) {
      if (policy == "Orphan") {
        json::object next = *obj;
        json::object& meta = Meta(next);
        json::array kept;
        for (const auto& r : meta["ownerReferences"].as_array()) {
          // Only the reference to this owner is dropped. References to other owners stay, and the
          // key disappears once none is left.
          if (!(r.is_object() && r.as_object().contains("uid") && r.at("uid") == json::value(owner_uid))) {
            kept.push_back(r);
          }
        }
        if (kept.empty()) meta.erase("ownerReferences");
        else meta["ownerReferences"] = std::move(kept);
        ++rv_;
        meta["resourceVersion"] = std::to_string(rv_);
        auto stored = std::make_shared<const json::object>(std::move(next));
        b->second.Set(k, stored);
        Record(type, "MODIFIED", stored);
      } else if (HasFinalizers(*obj)) {
        // An object already marked is left alone, so it gets no second event. It goes away in
        // WriteLocked when its last finalizer is removed, and its own dependents are collected
        // then.
        if (!MetaOf(*obj)->contains("deletionTimestamp")) {
          json::object next = *obj;
          Meta(next)["deletionTimestamp"] = NowRFC3339();
          Meta(next)["deletionGracePeriodSeconds"] = 0;
          ++rv_;
          Meta(next)["resourceVersion"] = std::to_string(rv_);
          auto stored = std::make_shared<const json::object>(std::move(next));
          b->second.Set(k, stored);
          Record(type, "MODIFIED", stored);
        }
      } else {
        // The dependent leaves its bucket before its own dependents are searched, and the
        // recursion repeats this down the ownership tree.
        RemoveLocked(type, k, obj);
        CollectGarbageLocked(GetString(*obj, "metadata.uid"), "Background");
      }
    }
  }
}

ApiResult<json::object> Store::Delete(const ResourceType& t, std::string_view ns, std::string_view name,
                                      const DeleteOptions& opts) {
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[t.Key()];
  std::string k = ObjectKey(t.namespaced ? ns : "", name);
  auto it = bucket.objects.find(k);
  if (it == bucket.objects.end()) return std::unexpected(NotFound(t.GroupResource(), name));
  // Sharing ownership keeps the object readable for the messages, the cascade and the return value
  // after the bucket has dropped it.
  std::shared_ptr<const json::object> current = it->second.object;
  // The server names the kind here, not the resource.
  if (opts.precondition_uid && *opts.precondition_uid != GetString(*current, "metadata.uid")) {
    return std::unexpected(ApiError{
        409, "Conflict",
        fmt::format("Operation cannot be fulfilled on {} \"{}\": the UID in the precondition ({}) does not match the "
                    "UID in record ({}). The object might have been deleted and then recreated",
                    t.kind, name, *opts.precondition_uid, GetString(*current, "metadata.uid")),
        json::object{{"name", name}, {"kind", t.kind}}});
  }
  if (opts.precondition_rv && *opts.precondition_rv != GetString(*current, "metadata.resourceVersion")) {
    return std::unexpected(ApiError{
        409, "Conflict",
        fmt::format("Operation cannot be fulfilled on {} \"{}\": the ResourceVersion in the precondition ({}) does not "
                    "match the ResourceVersion in record ({}). The object might have been modified",
                    t.kind, name, *opts.precondition_rv, GetString(*current, "metadata.resourceVersion")),
        json::object{{"name", name}, {"kind", t.kind}}});
  }
  // A dry run still answers with missing objects and failed preconditions, as both are checked
  // above.
  if (opts.dry_run) return Stamp(t, *current);
  bool foreground = opts.propagation_policy == "Foreground";
  if (HasFinalizers(*current) || foreground) {
    // Repeating the delete of an object that waits for its finalizers changes nothing and sends no
    // event.
    if (MetaOf(*current)->contains("deletionTimestamp") && !foreground) return *current;
    json::object next = *current;
    json::object& meta = Meta(next);
    // The first delete fixes the timestamp and grace period. A later foreground delete does not
    // restart them.
    if (!meta.contains("deletionTimestamp")) {
      meta["deletionTimestamp"] = NowRFC3339();
      meta["deletionGracePeriodSeconds"] = opts.grace_period_seconds.value_or(0);
    }
    if (foreground) {
      // Dependents go first; the owner then goes when nothing else holds it.
      CollectGarbageLocked(GetString(*current, "metadata.uid"), "Foreground");
      // Without finalizers nothing holds the owner back, so it is removed right after its
      // dependents and is never stored in its marked state.
      if (!HasFinalizers(next)) {
        RemoveLocked(t, k, current);
        return *current;
      }
    }
    ++rv_;
    meta["resourceVersion"] = std::to_string(rv_);
    auto stored = std::make_shared<const json::object>(std::move(next));
    // The object stays visible with its deletionTimestamp until a later write clears the
    // finalizers.
    bucket.Set(k, stored);
    Record(t, "MODIFIED", stored);
    return *stored;
  }
  // Here the owner goes first and its dependents follow. Watchers thus see the events in the
  // opposite order to a foreground delete.
  RemoveLocked(t, k, current);
  std::string policy = opts.propagation_policy.empty() ? "Background" : opts.propagation_policy;
  CollectGarbageLocked(GetString(*current, "metadata.uid"), policy);
  return *current;
}

// Stores an object directly, creating or replacing it, without the name, namespace and version
// checks of Create and Update. A uid, creation time or status already in the object is kept, so a
// caller can set up an exact state.
ApiResult<json::object> Store::Put(json::object obj) {
  std::string api_version = GetString(obj, "apiVersion");
  std::string kind = GetString(obj, "kind");
  std::lock_guard lock(mu_);
  const ResourceType* tp = FindByKindLocked(api_version, kind);
  if (!tp) {
    return std::unexpected(NotFound("kinds", fmt::format("{}/{}", api_version, kind)));
  }
  // A copy is needed because OnCrdChangedLocked rewrites types_, which would leave tp dangling.
  ResourceType t = *tp;
  DefaultServicePorts(t, obj);
  json::object& meta = Meta(obj);
  std::string name = GetString(obj, "metadata.name");
  std::string ns = t.namespaced ? GetString(obj, "metadata.namespace") : "";
  if (t.namespaced && ns.empty()) {
    ns = "default";
    meta["namespace"] = ns;
  }
  if (!meta.contains("uid")) meta["uid"] = NewUid();
  if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = NowRFC3339();
  ++rv_;
  meta["resourceVersion"] = std::to_string(rv_);
  std::string k = ObjectKey(ns, name);
  auto& bucket = buckets_[t.Key()];
  // Looked up before Set, since afterwards the key always exists. It decides whether watchers see
  // ADDED or MODIFIED.
  bool existed = bucket.objects.contains(k);
  auto stored = std::make_shared<const json::object>(Stamp(t, std::move(obj)));
  bucket.Set(k, stored);
  Record(t, existed ? "MODIFIED" : "ADDED", stored);
  if (t.Key() == "apiextensions.k8s.io/customresourcedefinitions") OnCrdChangedLocked(*stored, false);
  return *stored;
}

void Store::OnCrdChangedLocked(const json::object& crd, bool deleted) {
  std::string group = GetString(crd, "spec.group");
  std::string plural = GetString(crd, "spec.names.plural");
  // Drops the versions registered earlier and rebuilds them from the definition, so one that has
  // been removed or is no longer served disappears. Built-in types are spared by the custom flag.
  std::erase_if(types_, [&](const ResourceType& t) { return t.custom && t.group == group && t.resource == plural; });
  ++types_generation_;
  if (deleted) {
    // The stored objects go with the definition. This string must have the same form as
    // ResourceType::Key(), or the bucket would be missed.
    buckets_.erase(group + "/" + plural);
    return;
  }
  const json::value* versions = FindPath(crd, "spec.versions");
  if (!versions || !versions->is_array()) return;
  auto strings = [](const json::value* v) {
    std::vector<std::string> out;
    if (v && v->is_array()) {
      for (const auto& s : v->as_array()) {
        if (s.is_string()) out.emplace_back(s.as_string());
      }
    }
    return out;
  };
  for (const auto& vv : versions->as_array()) {
    if (!vv.is_object()) continue;
    const auto& v = vv.as_object();
    // Only an explicit false hides a version; a missing "served" counts as served.
    if (v.contains("served") && v.at("served") == json::value(false)) continue;
    ResourceType t;
    t.custom = true;
    t.group = group;
    t.version = v.contains("name") ? std::string(v.at("name").as_string()) : "v1";
    t.resource = plural;
    t.kind = GetString(crd, "spec.names.kind");
    t.singular = GetString(crd, "spec.names.singular");
    if (t.singular.empty()) {
      t.singular = t.kind;
      // A missing singular name is the kind in lower case: "CronTab" gives "crontab".
      std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(), ::tolower);
    }
    // A missing or unknown scope counts as namespaced.
    t.namespaced = GetString(crd, "spec.scope") != "Cluster";
    t.verbs = {"delete", "deletecollection", "get", "list", "patch", "create", "update", "watch"};
    t.short_names = strings(FindPath(crd, "spec.names.shortNames"));
    t.categories = strings(FindPath(crd, "spec.names.categories"));
    if (const auto* sub = v.if_contains("subresources"); sub && sub->is_object()) {
      // The presence of the key is enough, as a definition normally writes an empty object here.
      // WriteLocked uses this entry to separate status writes from the others.
      if (sub->as_object().contains("status")) t.subresources.push_back({"status", {"get", "patch", "update"}});
      if (const auto* scale = sub->as_object().if_contains("scale"); scale && scale->is_object()) {
        t.subresources.push_back({"scale", {"get", "patch", "update"}});
        // These paths come with a leading dot, as in ".spec.replicas", a form that FindPath and
        // SetPath accept.
        t.scale_spec_path = GetString(scale->as_object(), "specReplicasPath");
        t.scale_status_path = GetString(scale->as_object(), "statusReplicasPath");
        t.scale_selector_path = GetString(scale->as_object(), "labelSelectorPath");
      }
    }
    if (const auto* cols = v.if_contains("additionalPrinterColumns"); cols && cols->is_array()) {
      for (const auto& c : cols->as_array()) {
        if (!c.is_object()) continue;
        PrinterColumn pc;
        pc.name = GetString(c.as_object(), "name");
        pc.type = GetString(c.as_object(), "type");
        pc.json_path = GetString(c.as_object(), "jsonPath");
        if (const auto* p = c.as_object().if_contains("priority"); p && p->is_int64()) pc.priority = p->as_int64();
        t.columns.push_back(pc);
      }
    }
    types_.push_back(std::move(t));
  }
}

uint64_t Store::CurrentRV() const {
  std::lock_guard lock(mu_);
  return rv_;
}

uint64_t Store::CompactedRV() const {
  std::lock_guard lock(mu_);
  return compacted_rv_;
}

// Forgets the event history as if it had grown too old. Waiting watchers are woken and get Gone if
// they are behind the current version; those already up to date carry on.
void Store::Compact() {
  std::lock_guard lock(mu_);
  compacted_rv_ = rv_;
  history_.clear();
  cv_.notify_all();
}

// Waits until something changes after version `after`, the deadline passes or `wake` returns true,
// then gives the events for one key. `wake` runs with the mutex held, so it must not call the
// store's locking methods. On an error *next is not written.
ApiResult<std::vector<WatchEvent>> Store::WaitEvents(const std::string& key, uint64_t after, uint64_t* next,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::function<bool()>& wake) const {
  std::unique_lock lock(mu_);
  auto too_old = [&] { return after < compacted_rv_; };
  if (too_old()) {
    return std::unexpected(Gone(fmt::format("too old resource version: {} ({})", after, compacted_rv_)));
  }
  cv_.wait_until(lock, deadline, [&] { return rv_ > after || (wake && wake()) || too_old(); });
  // Checked again because a compaction may have happened during the wait, and the events needed
  // could be gone.
  if (too_old()) {
    return std::unexpected(Gone(fmt::format("too old resource version: {} ({})", after, compacted_rv_)));
  }
  std::vector<WatchEvent> out;
  // Finds the first event with a version above `after`. With events 5, 6 and 8, asking after 6
  // starts at 8.
  auto it = std::upper_bound(history_.begin(), history_.end(), after,
                             [](uint64_t v, const WatchEvent& e) { return v < e.rv; });
  for (; it != history_.end(); ++it) {
    // A change to any resource ends the wait, so the result can be empty. *next still moves to the
    // current version, and the caller does not wake again for the same unrelated change.
    if (it->key == key) out.push_back(*it);
  }
  *next = rv_;
  return out;
}

void Store::WakeAll() const {
  // Taking the mutex closes a gap: without it, the notification could fall between a waiter's
  // check of its condition and its sleep, and be lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// Presents the current objects as ADDED events, the opening of a watch that starts without a
// version. Objects and *rv are read under one lock, so WaitEvents can continue from *rv without a
// gap or a repeat.
std::vector<WatchEvent> Store::Snapshot(const std::string& key, std::string_view ns, uint64_t* rv) const {
  std::lock_guard lock(mu_);
  std::vector<WatchEvent> out;
  *rv = rv_;
  auto b = buckets_.find(key);
  if (b == buckets_.end()) return out;
  for (const auto& [k, stored] : b->second.objects) {
    WatchEvent ev;
    ev.type = "ADDED";
    ev.key = key;
    ev.object = stored.object;
    ev.rv = rv_;
    if (const auto* m = MetaOf(*stored.object)) {
      if (const auto* n = m->if_contains("namespace"); n && n->is_string()) ev.namespace_ = n->as_string();
    }
    // An empty namespace selects the objects of all namespaces.
    if (!ns.empty() && ev.namespace_ != ns) continue;
    out.push_back(std::move(ev));
  }
  return out;
}

void Store::SetListZeroMode(ListZeroMode m) {
  std::lock_guard lock(mu_);
  list_zero_mode_ = m;
}

// Lets a list hide remainingItemCount even without a selector, so clients can be tested against
// replies that lack it.
void Store::SetOmitRemainingItemCount(bool omit) {
  std::lock_guard lock(mu_);
  omit_remaining_ = omit;
}

size_t Store::ObjectCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [k, b] : buckets_) n += b.objects.size();
  return n;
}

}  // namespace halcyra::fake
