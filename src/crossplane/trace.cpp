/*
 * Builds the tree by mutual recursion. Trace reads the root, buildResourceNode turns an object
 * into a node, and findRelatedResources reads the objects it refers to in parallel and calls
 * buildResourceNode for each. Every branch carries its own path of ancestors, while the node
 * counter and the cache of resource names are shared by all threads of the trace. A child that
 * cannot be read is left out of the tree, and only a failure at the root reaches the caller.
 */
#include "crossplane/trace.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include <boost/json.hpp>

#include "common/json_fields.h"
#include "common/strings.h"
#include "runtime/worker_pool.h"

namespace halcyra::crossplane {

namespace json = boost::json;
using json_fields::List;
using json_fields::Map;
using json_fields::Text;

namespace {

constexpr size_t kRefsAtOnce = 10;

// Once CollectRefs returns it, apiVersion, kind and name are non-empty. An empty namespace_ means
// a read without a namespace.
struct resourceRef {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string namespace_;
};

// apiVersion, kind, namespace and name: one object on a path.
std::string Identity(std::string_view api_version, std::string_view kind, std::string_view ns,
                     std::string_view name) {
  std::string out;
  // The separator keeps the parts apart: without it namespace "a" with name "bc" would equal
  // namespace "ab" with name "c".
  for (std::string_view part : {api_version, kind, ns, name}) {
    out += part;
    out += '\x1f';
  }
  return out;
}

std::string ObjectIdentity(const json::object& obj) {
  const json::object* meta = Map(&obj, "metadata");
  return Identity(Text(&obj, "apiVersion"), Text(&obj, "kind"), Text(meta, "namespace"), Text(meta, "name"));
}

// Gathers references from spec.resourceRef, spec.resourceRefs, spec.crossplane.resourceRefs and
// status.resources, in that order. Missing places add nothing, and a reference listed in two
// places is returned twice.
std::vector<resourceRef> CollectRefs(const json::object& obj) {
  std::string own_ns = Text(Map(&obj, "metadata"), "namespace");
  std::vector<resourceRef> refs;
  auto add = [&](const json::value& v) {
    const json::object* o = v.if_object();
    if (!o) return;
    resourceRef r{Text(o, "apiVersion"), Text(o, "kind"), Text(o, "name"), Text(o, "namespace")};
    if (r.apiVersion.empty() || r.kind.empty() || r.name.empty()) return;
    // A reference without a namespace takes that of the object holding it, and stays empty when
    // that object has none.
    if (r.namespace_.empty()) r.namespace_ = own_ns;
    refs.push_back(std::move(r));
  };
  const json::object* spec = Map(&obj, "spec");
  if (spec) {
    if (const json::value* one = spec->if_contains("resourceRef")) add(*one);
    if (const json::array* many = List(spec, "resourceRefs")) {
      for (const auto& v : *many) add(v);
    }
    if (const json::array* many = List(Map(spec, "crossplane"), "resourceRefs")) {
      for (const auto& v : *many) add(v);
    }
  }
  if (const json::array* many = List(Map(&obj, "status"), "resources")) {
    for (const auto& v : *many) add(v);
  }
  return refs;
}

// "v1" is the core group; a text with more than one "/" cannot be split.
bool SplitAPIVersion(const std::string& api_version, std::string& group, std::string& version) {
  // "apps/v1" gives group "apps" and version "v1". On failure, as with "a/b/c", the outputs are
  // left untouched.
  size_t slash = api_version.find('/');
  if (slash == std::string::npos) {
    group.clear();
    version = api_version;
    return true;
  }
  if (api_version.find('/', slash + 1) != std::string::npos) return false;
  group = api_version.substr(0, slash);
  version = api_version.substr(slash + 1);
  return true;
}

// Matches the text anywhere in the key, so prefixed domains count as well. A null map gives an
// empty object, which extractMetadata takes as a sign to leave its key out.
json::object CrossplaneOnly(const json::object* m) {
  json::object out;
  if (!m) return out;
  for (const auto& kv : *m) {
    if (kv.key().find("crossplane.io") != std::string_view::npos && kv.value().is_string()) {
      out[kv.key()] = kv.value();
    }
  }
  return out;
}

}  // namespace

void ResourceNode::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("apiVersion", api_version);
  w.Field("kind", kind);
  w.Field("name", name);
  if (!namespace_.empty()) w.Field("namespace", namespace_);
  w.Field("status", status);
  w.Field("ready", ready);
  w.Field("synced", synced);
  if (!message.empty()) w.Field("message", message);
  if (!children.empty()) {
    w.Key("children");
    w.BeginArray();
    for (const auto& c : children) c.ToJson(w);
    w.EndArray();
  }
  if (!metadata.empty()) w.Field("metadata", metadata);
  w.EndObject();
}

void extractStatus(const json::object& obj, ResourceNode& node) {
  const json::object* status = Map(&obj, "status");
  // Without a status the flags keep their initial false.
  if (!status) {
    node.status = "Unknown";
    return;
  }
  std::string reason, message;
  bool ready_seen = false, synced_seen = false;
  if (const json::array* conds = List(status, "conditions")) {
    for (const auto& c : *conds) {
      const json::object* co = c.if_object();
      if (!co) continue;
      std::string type = Text(co, "type"), st = Text(co, "status"), r = Text(co, "reason"), m = Text(co, "message");
      if (type == "Ready") {
        node.ready = st == "True";
        if (!r.empty() && reason.empty()) reason = r;
        if (!m.empty() && message.empty()) message = m;
        ready_seen = true;
      } else if (type == "Synced") {
        node.synced = st == "True";
        // While the node is not ready, Synced's reason and message take precedence. Ready False
        // with "Creating" and Synced False with "ReconcileError" give "ReconcileError" in either
        // order, because the Ready branch fills only empty texts.
        if (!node.ready) {
          if (!r.empty()) reason = r;
          if (!m.empty()) message = m;
        }
        synced_seen = true;
      }
    }
  }
  // A reason, when there is one, becomes the status word as it stands. Otherwise the flags decide:
  // ready but not synced gives "OutOfSync", both give "Available", and ready with no Synced
  // condition gives "Ready". Without a Ready condition the word is "Unknown", even if Synced was
  // seen.
  if (!reason.empty()) {
    node.status = reason;
  } else if (!ready_seen) {
    node.status = "Unknown";
  } else if (synced_seen) {
    node.status = !node.ready ? "NotReady" : node.synced ? "Available" : "OutOfSync";
  } else {
    node.status = node.ready ? "Ready" : "NotReady";
  }
  if (!message.empty()) node.message = message;
  if (Text(&obj, "apiVersion").find("crossplane.io") != std::string::npos) {
    if (const json::object* cr = Map(status, "compositeResource")) {
      std::string av = Text(cr, "apiVersion"), kind = Text(cr, "kind"), name = Text(cr, "name");
      if (!av.empty() && !kind.empty() && !name.empty()) {
        node.metadata["compositeResource"] = json::object{{"apiVersion", av}, {"kind", kind}, {"name", name}};
      }
    }
  }
}

// Adds keys to the metadata that extractStatus may already have started, so it must not replace
// the whole object. "generation" is set unconditionally, so a node built by the tracer has
// non-empty metadata.
void extractMetadata(const json::object& obj, ResourceNode& node) {
  const json::object* meta = Map(&obj, "metadata");
  node.metadata["generation"] = json_fields::Int(meta, "generation");
  if (auto labels = CrossplaneOnly(Map(meta, "labels")); !labels.empty()) node.metadata["labels"] = std::move(labels);
  if (auto ann = CrossplaneOnly(Map(meta, "annotations")); !ann.empty()) node.metadata["annotations"] = std::move(ann);
  if (const json::object* spec = Map(&obj, "spec")) {
    if (const json::value* pc = spec->if_contains("providerConfigRef")) {
      // A value that is not an object is recorded as null; a missing one leaves the key out.
      node.metadata["providerConfigRef"] = pc->is_object() ? *pc : json::value(nullptr);
    }
  }
}

ResourceNode Tracer::buildResourceNode(const Context& ctx, const json::object& obj,
                                       const std::vector<std::string>& path, int depth) {
  ResourceNode node;
  node.api_version = Text(&obj, "apiVersion");
  node.kind = Text(&obj, "kind");
  const json::object* meta = Map(&obj, "metadata");
  node.name = Text(meta, "name");
  node.namespace_ = Text(meta, "namespace");
  extractStatus(obj, node);
  // Copied rather than extended in place, because sibling branches run at the same time and each
  // needs only its own ancestors. The object itself must be on the path before its references are
  // followed, or one pointing to itself would not be caught.
  std::vector<std::string> here = path;
  here.push_back(ObjectIdentity(obj));
  node.children = findRelatedResources(ctx, obj, here, depth);
  extractMetadata(obj, node);
  return node;
}

std::vector<ResourceNode> Tracer::findRelatedResources(const Context& ctx, const json::object& obj,
                                                       const std::vector<std::string>& path, int depth) {
  // The root has depth 0, so nodes at depth 10 are still built but their references are not read.
  if (depth >= kMaxTraceDepth) return {};
  std::vector<resourceRef> refs = CollectRefs(obj);
  if (refs.empty()) return {};
  // One slot per reference, and each task writes only its own, so no lock is needed. A slot left
  // empty marks a reference that was skipped or could not be read.
  std::vector<std::optional<ResourceNode>> slots(refs.size());
  (void)ParallelForIndex(ctx, refs.size(), kRefsAtOnce, [&](size_t i) {
    const resourceRef& ref = refs[i];
    std::string group, version;
    if (!SplitAPIVersion(ref.apiVersion, group, version)) return;
    // The second comparison, with an empty namespace, is needed because CollectRefs may have
    // filled one in. A child in "team-a" pointing back to a cluster-scoped parent yields "team-a"
    // here, while the path holds the parent with none.
    if (std::find(path.begin(), path.end(), Identity(ref.apiVersion, ref.kind, ref.namespace_, ref.name)) !=
            path.end() ||
        std::find(path.begin(), path.end(), Identity(ref.apiVersion, ref.kind, "", ref.name)) != path.end()) {
      return;  // back to an object of the current path
    }
    // fetch_add returns the count before the addition: 499 lets the 500th node through, 500 stops
    // the next. The place is taken before the read, so a failed read uses one up, but references
    // turned away above do not.
    if (nodes_.fetch_add(1) >= kMaxTraceNodes) return;
    std::string resource = ResourceFor(group, version, ref.kind);
    auto rc = dynamicClient_.Resource({group, version, resource});
    auto child = ref.namespace_.empty() ? rc.Get(ctx, ref.name) : rc.Namespace(ref.namespace_).Get(ctx, ref.name);
    if (!child || !child->is_object()) return;
    slots[i] = buildResourceNode(ctx, child->get_object(), path, depth + 1);
  });
  std::vector<ResourceNode> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  // Orders siblings by kind, then name, whatever order the references were listed in.
  std::sort(out.begin(), out.end(), [](const ResourceNode& a, const ResourceNode& b) {
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });
  return out;
}

// The lock is released while the resolver runs, so a slow lookup does not hold up other threads.
// Two threads may therefore ask for the same key at once; emplace keeps the first answer stored.
// The fallback name, such as "buckets" for "Bucket", is cached too, so a failed lookup is not
// retried later.
std::string Tracer::ResourceFor(const std::string& group, const std::string& version, const std::string& kind) {
  std::string key = group + "/" + version + "/" + kind;
  {
    std::lock_guard lock(mu_);
    if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;
  }
  std::string resource;
  if (resolver_) {
    if (auto r = resolver_(group, version, kind); r && !r->empty()) resource = *r;
  }
  if (resource.empty()) resource = ToLower(kind) + "s";
  std::lock_guard lock(mu_);
  resolved_.emplace(key, resource);
  return resource;
}

Result<ResourceNode> Tracer::Trace(const Context& ctx, const std::string& group, const std::string& version,
                                   const std::string& resource, const std::string& ns, const std::string& name) {
  auto rc = dynamicClient_.Resource({group, version, resource});
  auto obj = ns.empty() ? rc.Get(ctx, name) : rc.Namespace(ns).Get(ctx, name);
  if (!obj) return Fail(Error::Wrap("failed to get resource", obj.error()));
  if (!obj->is_object()) return Fail("failed to get resource: not an object");
  // Counts the root, and must be set before buildResourceNode starts the parallel reads that share
  // the counter. The cache of names is not cleared here.
  nodes_ = 1;
  return buildResourceNode(ctx, obj->get_object(), {}, 0);
}

}  // namespace halcyra::crossplane
