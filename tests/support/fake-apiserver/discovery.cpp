#include "discovery.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/protowire.h"
#include "common/time.h"

namespace halcyra::fake {

namespace json = boost::json;

std::string DiscoveryPath(std::string_view path) {
  if (path.starts_with("/openapi/")) return std::string(path);
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/version" || path == "/api" || path == "/apis" || path == "/api/v1") return std::string(path);
  if (!path.starts_with("/apis/")) return "";
  // "/apis/G" or "/apis/G/V", no empty segment.
  std::string_view rest = path.substr(6);
  auto slash = rest.find('/');
  if (rest.empty() || slash == 0) return "";
  if (slash != std::string_view::npos) {
    std::string_view version = rest.substr(slash + 1);
    if (version.empty() || version.find('/') != std::string_view::npos) return "";
  }
  return std::string(path);
}

ClaimedVersion ParseClaimedVersion(const std::string& git_version) {
  ClaimedVersion out;
  const std::string& v = git_version;
  auto dot = v.find('.');
  if (v.size() > 1 && v[0] == 'v' && dot != std::string::npos) {
    auto dot2 = v.find('.', dot + 1);
    out.major = std::atoi(v.substr(1, dot - 1).c_str());
    out.minor = std::atoi(v.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1).c_str());
    out.managed = v.find('-') != std::string::npos;
  }
  return out;
}

json::object VersionInfo(const std::string& git_version) {
  ClaimedVersion v = ParseClaimedVersion(git_version);
  // Managed clusters report a "+" on the minor ("28+").
  json::object out{{"major", std::to_string(v.major)}, {"minor", fmt::format("{}{}", v.minor, v.managed ? "+" : "")}};
  // Servers from 1.33 on also name the version they emulate and the oldest
  // they stay compatible with.
  if (v.major > 1 || (v.major == 1 && v.minor >= 33)) {
    out["emulationMajor"] = std::to_string(v.major);
    out["emulationMinor"] = std::to_string(v.minor);
    out["minCompatibilityMajor"] = std::to_string(v.major);
    out["minCompatibilityMinor"] = std::to_string(v.minor - 1);
  }
  out["gitVersion"] = git_version;
  out["gitCommit"] = "5f2a2b8c3c8f5a0f6a3b3d3a0d1b5a9e7d2c4f10";
  out["gitTreeState"] = "clean";
  out["buildDate"] = "2024-12-11T17:59:15Z";
  out["goVersion"] = "go1.23.4";
  out["compiler"] = "gc";
  out["platform"] = "linux/amd64";
  return out;
}

json::object LegacyCoreVersions(const std::string& server_address) {
  return json::object{{"kind", "APIVersions"},
                      {"versions", json::array{"v1"}},
                      {"serverAddressByClientCIDRs",
                       json::array{json::object{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}};
}

namespace {

// Groups (other than core) in first-registered order with their versions.
std::vector<std::pair<std::string, std::vector<std::string>>> Groups(const std::vector<ResourceType>& types) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& t : types) {
    if (t.group.empty()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == t.group; });
    if (it == out.end()) {
      out.push_back({t.group, {t.version}});
    } else if (std::find(it->second.begin(), it->second.end(), t.version) == it->second.end()) {
      it->second.push_back(t.version);
    }
  }
  // Newest version first, as the preferred one (v2 > v1 > v1beta1 ...).
  auto rank = [](const std::string& v) {
    int major = std::atoi(v.c_str() + 1);
    int stability = v.find("alpha") != std::string::npos ? 0 : v.find("beta") != std::string::npos ? 1 : 2;
    return std::make_pair(stability, major);
  };
  for (auto& g : out) {
    std::stable_sort(g.second.begin(), g.second.end(), [&](const auto& a, const auto& b) { return rank(a) > rank(b); });
  }
  return out;
}

json::object GroupObject(const std::string& name, const std::vector<std::string>& versions) {
  json::array vs;
  for (const auto& v : versions) vs.push_back(json::object{{"groupVersion", name + "/" + v}, {"version", v}});
  return json::object{{"name", name},
                      {"versions", vs},
                      {"preferredVersion", json::object{{"groupVersion", name + "/" + versions.front()},
                                                        {"version", versions.front()}}}};
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.push_back(json::value(s));
  return a;
}

std::string StorageVersionHash(const ResourceType& t) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  std::string s = t.GroupVersion() + "/" + t.kind;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(d), 8));
}

std::string SubresourceKind(const ResourceType& t, const std::string& sub) {
  if (sub == "scale") return "Scale";
  if (sub == "eviction") return "Eviction";
  if (sub == "binding") return "Binding";
  if (sub == "token") return "TokenRequest";
  if (sub == "exec" || sub == "attach" || sub == "portforward" || sub == "proxy") {
    return sub == "exec" ? "PodExecOptions" : sub == "attach" ? "PodAttachOptions"
           : sub == "portforward"                          ? "PodPortForwardOptions"
                                                           : (t.kind == "Node" ? "NodeProxyOptions"
                                                              : t.kind == "Service" ? "ServiceProxyOptions"
                                                                                    : "PodProxyOptions");
  }
  if (sub == "log") return "Pod";
  return t.kind;
}

}  // namespace

json::object LegacyGroupList(const std::vector<ResourceType>& types) {
  json::array groups;
  for (const auto& [name, versions] : Groups(types)) groups.push_back(GroupObject(name, versions));
  return json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

json::object LegacyGroup(const std::vector<ResourceType>& types, const std::string& group) {
  for (const auto& [name, versions] : Groups(types)) {
    if (name == group) {
      json::object g = GroupObject(name, versions);
      json::object out{{"kind", "APIGroup"}, {"apiVersion", "v1"}};
      for (auto& kv : g) out[kv.key()] = kv.value();
      return out;
    }
  }
  return {};
}

json::object LegacyResourceList(const std::vector<ResourceType>& types, const std::string& group,
                                const std::string& version) {
  json::array resources;
  bool found = false;
  for (const auto& t : types) {
    if (t.group != group || t.version != version) continue;
    found = true;
    json::object r{{"name", t.resource}, {"singularName", t.singular}, {"namespaced", t.namespaced},
                   {"kind", t.kind},     {"verbs", Strings(t.verbs)}};
    if (!t.short_names.empty()) r["shortNames"] = Strings(t.short_names);
    if (!t.categories.empty()) r["categories"] = Strings(t.categories);
    if (t.storable) r["storageVersionHash"] = StorageVersionHash(t);
    resources.push_back(std::move(r));
    for (const auto& [sub, verbs] : t.subresources) {
      // The real server names the group and version of a kind from another
      // group (Scale, Eviction) before the kind.
      json::object s{{"name", t.resource + "/" + sub}, {"singularName", ""}, {"namespaced", t.namespaced}};
      if (sub == "scale") {
        s["group"] = "autoscaling";
        s["version"] = "v1";
      } else if (sub == "eviction") {
        s["group"] = "policy";
        s["version"] = "v1";
      }
      s["kind"] = SubresourceKind(t, sub);
      s["verbs"] = Strings(verbs);
      resources.push_back(std::move(s));
    }
  }
  if (!found) return {};
  return json::object{{"kind", "APIResourceList"},
                      {"apiVersion", "v1"},
                      {"groupVersion", group.empty() ? version : group + "/" + version},
                      {"resources", resources}};
}

json::object AggregatedDiscovery(const std::vector<ResourceType>& types, bool core, const std::string& version) {
  json::array items;
  auto group_item = [&](const std::string& group, const std::vector<std::string>& versions) {
    json::array vs;
    for (const auto& v : versions) {
      json::array resources;
      for (const auto& t : types) {
        if (t.group != group || t.version != v) continue;
        json::object r{{"resource", t.resource},
                       // The real server leaves out the group and version of kinds of the
                       // resource's own group-version.
                       {"responseKind", json::object{{"group", ""}, {"version", ""}, {"kind", t.kind}}},
                       {"scope", t.namespaced ? "Namespaced" : "Cluster"},
                       {"singularResource", t.singular},
                       {"verbs", Strings(t.verbs)}};
        if (!t.short_names.empty()) r["shortNames"] = Strings(t.short_names);
        if (!t.categories.empty()) r["categories"] = Strings(t.categories);
        if (!t.subresources.empty()) {
          json::array subs;
          for (const auto& [sub, verbs] : t.subresources) {
            json::object s{{"subresource", sub}, {"verbs", Strings(verbs)}};
            std::string kind = SubresourceKind(t, sub);
            if (sub == "scale") {
              s["responseKind"] = json::object{{"group", "autoscaling"}, {"version", "v1"}, {"kind", "Scale"}};
            } else if (sub == "eviction") {
              s["responseKind"] = json::object{{"group", "policy"}, {"version", "v1"}, {"kind", "Eviction"}};
            } else {
              s["responseKind"] = json::object{{"group", ""}, {"version", ""}, {"kind", kind}};
            }
            subs.push_back(std::move(s));
          }
          r["subresources"] = std::move(subs);
        }
        resources.push_back(std::move(r));
      }
      vs.push_back(json::object{{"version", v}, {"resources", resources}, {"freshness", "Current"}});
    }
    // The core group's item has empty metadata; the others only a name.
    json::object meta;
    if (!group.empty()) meta["name"] = group;
    items.push_back(json::object{{"metadata", std::move(meta)}, {"versions", vs}});
  };
  if (core) {
    group_item("", {"v1"});
  } else {
    for (const auto& [name, versions] : Groups(types)) group_item(name, versions);
  }
  return json::object{{"kind", "APIGroupDiscoveryList"},
                      {"apiVersion", "apidiscovery.k8s.io/" + version},
                      {"metadata", json::object()},
                      {"items", items}};
}

json::object OpenApiIndex(const std::vector<ResourceType>& types, uint64_t generation) {
  json::object paths;
  std::string hash = fmt::format("{:016X}", generation * 0x9E3779B97F4A7C15ull);
  paths["api/v1"] = json::object{{"serverRelativeURL", "/openapi/v3/api/v1?hash=" + hash}};
  paths["api"] = json::object{{"serverRelativeURL", "/openapi/v3/api?hash=" + hash}};
  paths["apis"] = json::object{{"serverRelativeURL", "/openapi/v3/apis?hash=" + hash}};
  for (const auto& [name, versions] : Groups(types)) {
    for (const auto& v : versions) {
      paths["apis/" + name + "/" + v] =
          json::object{{"serverRelativeURL", fmt::format("/openapi/v3/apis/{}/{}?hash={}", name, v, hash)}};
    }
  }
  return json::object{{"paths", paths}};
}

namespace {

// What the v2 and v3 documents say of one kind: a loose schema that names
// its group-version-kind, and (for kinds that take patches) one PATCH
// operation with the query parameters kubectl looks for.
std::string SchemaName(const ResourceType& t) {
  return fmt::format("io.k8s.fake.{}.{}.{}", t.group.empty() ? "core" : t.group, t.version, t.kind);
}

json::object Gvk(const ResourceType& t) { return json::object{{"group", t.group}, {"version", t.version}, {"kind", t.kind}}; }

json::object LooseSchema(const ResourceType& t) {
  return json::object{{"type", "object"},
                      {"x-kubernetes-group-version-kind", json::array{Gvk(t)}},
                      {"properties", json::object{{"apiVersion", json::object{{"type", "string"}}},
                                                  {"kind", json::object{{"type", "string"}}},
                                                  {"metadata", json::object{{"type", "object"}}}}}};
}

bool Patchable(const ResourceType& t) {
  return t.storable && std::find(t.verbs.begin(), t.verbs.end(), "patch") != t.verbs.end();
}

// No strategic-merge-patch+json here on purpose: kubectl would then build
// its patches from these loose schemas instead of its built-in types.
constexpr const char* kPatchTypes[] = {"application/json-patch+json", "application/merge-patch+json",
                                       "application/apply-patch+yaml"};
constexpr const char* kPatchParams[] = {"dryRun", "fieldManager", "fieldValidation", "force"};

std::string PatchPath(const ResourceType& t) {
  std::string prefix = t.group.empty() ? "/api/v1" : fmt::format("/apis/{}/{}", t.group, t.version);
  return t.namespaced ? fmt::format("{}/namespaces/{{namespace}}/{}/{{name}}", prefix, t.resource)
                      : fmt::format("{}/{}/{{name}}", prefix, t.resource);
}

json::object PatchOperation(const ResourceType& t, bool v2) {
  json::array params;
  for (const char* p : kPatchParams) {
    json::object param{{"name", p}, {"in", "query"}};
    if (v2) param["type"] = "string";
    else param["schema"] = json::object{{"type", "string"}};
    params.push_back(std::move(param));
  }
  json::object op{{"operationId", "patch" + t.kind}, {"parameters", std::move(params)}};
  if (v2) {
    json::array consumes;
    for (const char* c : kPatchTypes) consumes.push_back(json::value(c));
    op["consumes"] = std::move(consumes);
  } else {
    json::object content;
    for (const char* c : kPatchTypes) content[c] = json::object{{"schema", json::object{{"type", "object"}}}};
    op["requestBody"] = json::object{{"content", std::move(content)}, {"required", true}};
  }
  op["responses"] = json::object{{"200", json::object{{"description", "OK"}}}};
  op["x-kubernetes-action"] = "patch";
  op["x-kubernetes-group-version-kind"] = Gvk(t);
  return op;
}

}  // namespace

json::object OpenApiGroupVersion(const std::vector<ResourceType>& types, const std::string& group,
                                 const std::string& version) {
  json::object paths;
  json::object schemas;
  bool found = false;
  for (const auto& t : types) {
    if (t.group != group || t.version != version) continue;
    found = true;
    schemas[SchemaName(t)] = LooseSchema(t);
    if (Patchable(t)) paths[PatchPath(t)] = json::object{{"patch", PatchOperation(t, false)}};
  }
  if (!found) return {};
  return json::object{{"openapi", "3.0.0"},
                      {"info", json::object{{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                      {"paths", paths},
                      {"components", json::object{{"schemas", schemas}}}};
}

json::object OpenApiV2(const std::vector<ResourceType>& types) {
  json::object paths;
  json::object definitions;
  for (const auto& t : types) {
    definitions[SchemaName(t)] = LooseSchema(t);
    if (Patchable(t)) paths[PatchPath(t)] = json::object{{"patch", PatchOperation(t, true)}};
  }
  return json::object{{"swagger", "2.0"},
                      {"info", json::object{{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                      {"paths", std::move(paths)},
                      {"definitions", std::move(definitions)}};
}

namespace {

// Builds one protocol-buffer message (field numbers of gnostic's openapi_v2
// messages).
class ProtoWriter {
 public:
  ProtoWriter& Bytes(int field, std::string_view v) {
    protowire::LengthDelimited(out_, field, v);
    return *this;
  }
  ProtoWriter& Message(int field, const ProtoWriter& m) { return Bytes(field, m.out_); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string_view StrOf(const json::value& v) { return v.is_string() ? std::string_view(v.as_string()) : ""; }

// NamedAny{name = 1, value = 2: Any{yaml = 2}}: the value as JSON text,
// which YAML readers take as it is.
ProtoWriter VendorExtension(std::string_view name, const json::value& v) {
  ProtoWriter any;
  any.Bytes(2, json::serialize(v));
  ProtoWriter named;
  named.Bytes(1, name).Message(2, any);
  return named;
}

// Schema: description = 4, type = 22 (TypeItem{value = 1}), properties = 25
// (Properties{additional_properties = 1: NamedSchema{name = 1, value = 2}}),
// vendor_extension = 31.
ProtoWriter SchemaProto(const json::object& schema) {
  ProtoWriter w;
  if (const auto* d = schema.if_contains("description")) w.Bytes(4, StrOf(*d));
  if (const auto* type = schema.if_contains("type")) w.Message(22, ProtoWriter().Bytes(1, StrOf(*type)));
  if (const auto* props = schema.if_contains("properties"); props && props->is_object()) {
    ProtoWriter properties;
    for (const auto& kv : props->as_object()) {
      ProtoWriter named;
      named.Bytes(1, kv.key()).Message(2, SchemaProto(kv.value().as_object()));
      properties.Message(1, named);
    }
    w.Message(25, properties);
  }
  for (const auto& kv : schema) {
    if (kv.key().starts_with("x-")) w.Message(31, VendorExtension(kv.key(), kv.value()));
  }
  return w;
}

// Operation: operation_id = 5, consumes = 7, parameters = 8 (each a
// ParametersItem{parameter = 1: Parameter{non_body_parameter = 2:
// NonBodyParameter{query_parameter_sub_schema = 3: {in = 2, name = 4,
// type = 6}}}}), responses = 9 (Responses{response_code = 1:
// NamedResponseValue{name = 1, value = 2: ResponseValue{response = 1:
// Response{description = 1}}}}), vendor_extension = 13.
ProtoWriter OperationProto(const json::object& op) {
  ProtoWriter w;
  w.Bytes(5, StrOf(op.at("operationId")));
  for (const auto& c : op.at("consumes").as_array()) w.Bytes(7, StrOf(c));
  for (const auto& p : op.at("parameters").as_array()) {
    const auto& param = p.as_object();
    ProtoWriter query;
    query.Bytes(2, StrOf(param.at("in"))).Bytes(4, StrOf(param.at("name"))).Bytes(6, StrOf(param.at("type")));
    w.Message(8, ProtoWriter().Message(1, ProtoWriter().Message(2, ProtoWriter().Message(3, query))));
  }
  ProtoWriter responses;
  for (const auto& kv : op.at("responses").as_object()) {
    ProtoWriter response;
    response.Bytes(1, StrOf(kv.value().as_object().at("description")));
    ProtoWriter named;
    named.Bytes(1, kv.key()).Message(2, ProtoWriter().Message(1, response));
    responses.Message(1, named);
  }
  w.Message(9, responses);
  for (const auto& kv : op) {
    if (kv.key().starts_with("x-")) w.Message(13, VendorExtension(kv.key(), kv.value()));
  }
  return w;
}

}  // namespace

// Document: swagger = 1, info = 2 (Info{title = 1, version = 2}), paths = 8
// (Paths{path = 2: NamedPathItem{name = 1, value = 2: PathItem{patch = 8}}}),
// definitions = 9 (Definitions{additional_properties = 1: NamedSchema}).
std::string OpenApiV2Protobuf(const json::object& doc) {
  ProtoWriter w;
  w.Bytes(1, StrOf(doc.at("swagger")));
  const auto& info = doc.at("info").as_object();
  w.Message(2, ProtoWriter().Bytes(1, StrOf(info.at("title"))).Bytes(2, StrOf(info.at("version"))));
  ProtoWriter paths;
  for (const auto& kv : doc.at("paths").as_object()) {
    ProtoWriter item;
    item.Message(8, OperationProto(kv.value().as_object().at("patch").as_object()));
    ProtoWriter named;
    named.Bytes(1, kv.key()).Message(2, item);
    paths.Message(2, named);
  }
  w.Message(8, paths);
  ProtoWriter definitions;
  for (const auto& kv : doc.at("definitions").as_object()) {
    ProtoWriter named;
    named.Bytes(1, kv.key()).Message(2, SchemaProto(kv.value().as_object()));
    definitions.Message(1, named);
  }
  w.Message(9, definitions);
  return w.Take();
}

// ---------------------------------------------------------------------------
// Ages and tables

std::string Age(const std::string& rfc3339) {
  auto t = Time::ParseRFC3339(rfc3339);
  if (!t) return "<unknown>";
  int64_t secs = Time::NowUTC().Unix() - t->Unix();
  if (secs < 0) secs = 0;
  if (secs < 120) return fmt::format("{}s", secs);
  int64_t mins = secs / 60;
  if (mins < 10) return secs % 60 ? fmt::format("{}m{}s", mins, secs % 60) : fmt::format("{}m", mins);
  if (mins < 180) return fmt::format("{}m", mins);
  int64_t hours = secs / 3600;
  if (hours < 8) return mins % 60 ? fmt::format("{}h{}m", hours, mins % 60) : fmt::format("{}h", hours);
  if (hours < 48) return fmt::format("{}h", hours);
  int64_t days = hours / 24;
  if (days < 8) return hours % 24 ? fmt::format("{}d{}h", days, hours % 24) : fmt::format("{}d", days);
  if (days < 730) return fmt::format("{}d", days);
  return fmt::format("{}y{}d", days / 365, days % 365);
}

namespace {

struct Column {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  int priority = 0;
};

std::string Str(const json::object& o, std::string_view path) { return GetString(o, path); }

int64_t Int(const json::object& o, std::string_view path) {
  const json::value* v = FindPath(o, path);
  if (v && v->is_int64()) return v->as_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}

json::value OrNone(std::string s) { return s.empty() ? json::value("<none>") : json::value(s); }

std::vector<Column> ColumnsFor(const ResourceType& t) {
  const std::string name_desc =
      "Name must be unique within a namespace. Is required when creating resources, although some resources may "
      "allow a client to request the generation of an appropriate name automatically. Name is primarily intended "
      "for creation idempotence and configuration definition. Cannot be updated. More info: "
      "https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names";
  Column name{"Name", "string", "name", name_desc, 0};
  Column age{"Age", "string", "", "CreationTimestamp is a timestamp representing the server time when this object was created.", 0};
  if (t.custom) {
    std::vector<Column> cols{name};
    for (const auto& c : t.columns) {
      cols.push_back({c.name, c.type == "date" ? "date" : c.type, "", "", c.priority});
    }
    if (std::none_of(t.columns.begin(), t.columns.end(), [](const PrinterColumn& c) { return c.name == "Age"; })) {
      cols.push_back({"Age", "date", "", "", 0});
    }
    return cols;
  }
  const std::string& k = t.kind;
  if (k == "Pod") {
    return {name,
            {"Ready", "string", "", "The aggregate readiness state of this pod for accepting traffic.", 0},
            {"Status", "string", "", "The aggregate status of the containers in this pod.", 0},
            {"Restarts", "string", "", "The number of times the containers in this pod have been restarted and when the last container in this pod has restarted.", 0},
            age,
            {"IP", "string", "", "The IP address assigned to the pod", 1},
            {"Node", "string", "", "The name of the node assigned to the pod", 1},
            {"Nominated Node", "string", "", "The name of the node nominated by the scheduler", 1},
            {"Readiness Gates", "string", "", "The readiness gates associated with the pod", 1}};
  }
  if (k == "Deployment") {
    return {name,
            {"Ready", "string", "", "Number of the pod with ready state", 0},
            {"Up-to-date", "string", "", "Total number of non-terminated pods targeted by this deployment that have the desired template spec.", 0},
            {"Available", "string", "", "Total number of available pods (ready for at least minReadySeconds) targeted by this deployment.", 0},
            age,
            {"Containers", "string", "", "Names of each container in the template.", 1},
            {"Images", "string", "", "Images referenced by each container in the template.", 1},
            {"Selector", "string", "", "Label selector for pods. Existing ReplicaSets whose pods are selected by this will be the ones affected by this deployment.", 1}};
  }
  if (k == "ReplicaSet") {
    return {name,
            {"Desired", "integer", "", "Replicas is the number of desired replicas.", 0},
            {"Current", "integer", "", "Replicas is the most recently observed number of replicas.", 0},
            {"Ready", "integer", "", "The number of ready replicas for this replica set.", 0},
            age};
  }
  if (k == "Service") {
    return {name,
            {"Type", "string", "", "type determines how the Service is exposed.", 0},
            {"Cluster-IP", "string", "", "clusterIP is the IP address of the service.", 0},
            {"External-IP", "string", "", "externalIPs is a list of IP addresses for which nodes in the cluster will also accept traffic for this service.", 0},
            {"Port(s)", "string", "", "The list of ports that are exposed by this service.", 0},
            age,
            {"Selector", "string", "", "Route service traffic to pods with label keys and values matching this selector.", 1}};
  }
  if (k == "Node") {
    return {name,
            {"Status", "string", "", "The status of the node", 0},
            {"Roles", "string", "", "The roles of the node", 0},
            age,
            {"Version", "string", "", "Kubelet Version reported by the node.", 0},
            {"Internal-IP", "string", "", "List of addresses reachable to the node. Queried from cloud provider, if available.", 1},
            {"External-IP", "string", "", "List of addresses reachable to the node. Queried from cloud provider, if available.", 1},
            {"OS-Image", "string", "", "OS Image reported by the node from /etc/os-release (e.g. Debian GNU/Linux 7 (wheezy)).", 1},
            {"Kernel-Version", "string", "", "Kernel Version reported by the node from 'uname -r' (e.g. 3.16.0-0.bpo.4-amd64).", 1},
            {"Container-Runtime", "string", "", "Container runtime version reported by the node through runtime remote API (e.g. containerd://1.4.2).", 1}};
  }
  if (k == "Namespace") {
    return {name, {"Status", "string", "", "The status of the namespace", 0}, age};
  }
  if (k == "ConfigMap") {
    return {name, {"Data", "string", "", "Data contains the configuration data.", 0}, age};
  }
  if (k == "Secret") {
    return {name,
            {"Type", "string", "", "Used to facilitate programmatic handling of secret data.", 0},
            {"Data", "string", "", "Data contains the secret data.", 0},
            age};
  }
  if (k == "Event") {
    return {{"Last Seen", "string", "", "", 0},
            {"Type", "string", "", "", 0},
            {"Reason", "string", "", "", 0},
            {"Object", "string", "", "", 0},
            {"Message", "string", "", "", 0}};
  }
  return {name, age};
}

json::array CellsFor(const ResourceType& t, const json::object& o) {
  json::array cells;
  std::string name = Str(o, "metadata.name");
  std::string age = Age(Str(o, "metadata.creationTimestamp"));
  if (t.custom) {
    cells.push_back(json::value(name));
    for (const auto& c : t.columns) {
      const json::value* v = FindPath(o, c.json_path);
      // Dates go out as ages, as the server's CRD table converter writes them.
      if (!v) cells.push_back(nullptr);
      else if (c.type == "date" && v->is_string()) cells.push_back(json::value(Age(std::string(v->as_string()))));
      else cells.push_back(*v);
    }
    if (std::none_of(t.columns.begin(), t.columns.end(), [](const PrinterColumn& c) { return c.name == "Age"; })) {
      cells.push_back(json::value(age));
    }
    return cells;
  }
  const std::string& k = t.kind;
  if (k == "Pod") {
    int total = 0, ready = 0;
    int64_t restarts = 0;
    if (const auto* cs = FindPath(o, "status.containerStatuses"); cs && cs->is_array()) {
      for (const auto& c : cs->as_array()) {
        if (!c.is_object()) continue;
        if (const auto* r = c.as_object().if_contains("ready"); r && r->is_bool() && r->as_bool()) ++ready;
        restarts += Int(c.as_object(), "restartCount");
      }
    }
    if (const auto* cs = FindPath(o, "spec.containers"); cs && cs->is_array()) total = static_cast<int>(cs->as_array().size());
    std::string status = Str(o, "status.reason");
    if (status.empty()) status = Str(o, "status.phase");
    if (FindPath(o, "metadata.deletionTimestamp")) status = "Terminating";
    cells = {json::value(name),
             json::value(fmt::format("{}/{}", ready, total)),
             json::value(status),
             json::value(std::to_string(restarts)),
             json::value(age),
             OrNone(Str(o, "status.podIP")),
             OrNone(Str(o, "spec.nodeName")),
             json::value("<none>"),
             json::value("<none>")};
    return cells;
  }
  if (k == "Deployment") {
    std::vector<std::string> names, images;
    if (const auto* cs = FindPath(o, "spec.template.spec.containers"); cs && cs->is_array()) {
      for (const auto& c : cs->as_array()) {
        if (!c.is_object()) continue;
        names.push_back(Str(c.as_object(), "name"));
        images.push_back(Str(c.as_object(), "image"));
      }
    }
    std::string selector;
    if (const auto* ml = FindPath(o, "spec.selector.matchLabels"); ml && ml->is_object()) {
      for (const auto& kv : ml->as_object()) {
        if (!selector.empty()) selector += ",";
        selector += fmt::format("{}={}", std::string(kv.key()), kv.value().is_string() ? std::string(kv.value().as_string()) : "");
      }
    }
    int64_t desired = FindPath(o, "spec.replicas") ? Int(o, "spec.replicas") : 1;
    cells = {json::value(name),
             json::value(fmt::format("{}/{}", Int(o, "status.readyReplicas"), desired)),
             json::value(Int(o, "status.updatedReplicas")),
             json::value(Int(o, "status.availableReplicas")),
             json::value(age),
             json::value(fmt::format("{}", fmt::join(names, ","))),
             json::value(fmt::format("{}", fmt::join(images, ","))),
             json::value(selector)};
    return cells;
  }
  if (k == "ReplicaSet") {
    return {json::value(name), json::value(Int(o, "spec.replicas")), json::value(Int(o, "status.replicas")),
            json::value(Int(o, "status.readyReplicas")), json::value(age)};
  }
  if (k == "Service") {
    std::vector<std::string> ports;
    if (const auto* ps = FindPath(o, "spec.ports"); ps && ps->is_array()) {
      for (const auto& p : ps->as_array()) {
        if (!p.is_object()) continue;
        std::string proto = Str(p.as_object(), "protocol");
        ports.push_back(fmt::format("{}/{}", Int(p.as_object(), "port"), proto.empty() ? "TCP" : proto));
      }
    }
    std::string selector;
    if (const auto* sel = FindPath(o, "spec.selector"); sel && sel->is_object()) {
      for (const auto& kv : sel->as_object()) {
        if (!selector.empty()) selector += ",";
        selector += fmt::format("{}={}", std::string(kv.key()), kv.value().is_string() ? std::string(kv.value().as_string()) : "");
      }
    }
    std::string type = Str(o, "spec.type");
    return {json::value(name),
            json::value(type.empty() ? "ClusterIP" : type),
            OrNone(Str(o, "spec.clusterIP")),
            json::value("<none>"),
            OrNone(fmt::format("{}", fmt::join(ports, ","))),
            json::value(age),
            OrNone(selector)};
  }
  if (k == "Node") {
    std::string status = "Unknown";
    if (const auto* conds = FindPath(o, "status.conditions"); conds && conds->is_array()) {
      for (const auto& c : conds->as_array()) {
        if (c.is_object() && Str(c.as_object(), "type") == "Ready") {
          status = Str(c.as_object(), "status") == "True" ? "Ready" : "NotReady";
        }
      }
    }
    std::vector<std::string> roles;
    if (const auto* labels = FindPath(o, "metadata.labels"); labels && labels->is_object()) {
      for (const auto& kv : labels->as_object()) {
        std::string_view key = kv.key();
        if (key.starts_with("node-role.kubernetes.io/")) roles.emplace_back(key.substr(24));
      }
    }
    std::string internal, external;
    if (const auto* addrs = FindPath(o, "status.addresses"); addrs && addrs->is_array()) {
      for (const auto& a : addrs->as_array()) {
        if (!a.is_object()) continue;
        if (Str(a.as_object(), "type") == "InternalIP") internal = Str(a.as_object(), "address");
        if (Str(a.as_object(), "type") == "ExternalIP") external = Str(a.as_object(), "address");
      }
    }
    return {json::value(name),
            json::value(status),
            OrNone(fmt::format("{}", fmt::join(roles, ","))),
            json::value(age),
            json::value(Str(o, "status.nodeInfo.kubeletVersion")),
            OrNone(internal),
            OrNone(external),
            json::value(Str(o, "status.nodeInfo.osImage")),
            json::value(Str(o, "status.nodeInfo.kernelVersion")),
            json::value(Str(o, "status.nodeInfo.containerRuntimeVersion"))};
  }
  if (k == "Namespace") return {json::value(name), json::value(Str(o, "status.phase")), json::value(age)};
  if (k == "ConfigMap" || k == "Secret") {
    size_t n = 0;
    if (const auto* d = FindPath(o, "data"); d && d->is_object()) n += d->as_object().size();
    if (const auto* d = FindPath(o, "binaryData"); d && d->is_object()) n += d->as_object().size();
    if (k == "Secret") return {json::value(name), json::value(Str(o, "type")), json::value(n), json::value(age)};
    return {json::value(name), json::value(n), json::value(age)};
  }
  if (k == "Event") {
    std::string last = Str(o, "lastTimestamp");
    if (last.empty()) last = Str(o, "eventTime");
    if (last.empty()) last = Str(o, "metadata.creationTimestamp");
    std::string object = Str(o, "involvedObject.kind");
    for (auto& c : object) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    object += "/" + Str(o, "involvedObject.name");
    return {json::value(Age(last)), json::value(Str(o, "type")), json::value(Str(o, "reason")), json::value(object),
            json::value(Str(o, "message"))};
  }
  return {json::value(name), json::value(age)};
}

}  // namespace

json::object ToPartialObjectMetadata(const json::object& obj) {
  json::object out{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}};
  if (const auto* m = obj.if_contains("metadata")) out["metadata"] = *m;
  else out["metadata"] = json::object();
  return out;
}

json::object ToTable(const ResourceType& type, const std::vector<json::object>& items, const std::string& include,
                     const json::object& list_meta) {
  json::array defs;
  for (const auto& c : ColumnsFor(type)) {
    defs.push_back(json::object{{"name", c.name},
                                {"type", c.type},
                                {"format", c.format},
                                {"description", c.description},
                                {"priority", c.priority}});
  }
  json::array rows;
  for (const auto& item : items) {
    json::object row{{"cells", CellsFor(type, item)}};
    if (include == "Object") {
      row["object"] = item;
    } else if (include == "None") {
      row["object"] = nullptr;  // the real server writes the key, null
    } else {
      row["object"] = ToPartialObjectMetadata(item);
    }
    rows.push_back(std::move(row));
  }
  return json::object{{"kind", "Table"},
                      {"apiVersion", "meta.k8s.io/v1"},
                      {"metadata", list_meta},
                      {"columnDefinitions", defs},
                      {"rows", rows}};
}

}  // namespace halcyra::fake
