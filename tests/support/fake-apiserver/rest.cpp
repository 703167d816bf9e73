// Discovery and object routes of the fake API server: get, list, create,
// update, patch, delete, deletecollection, status and scale, in the
// object, Table and PartialObjectMetadata forms.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "discovery.h"
#include "patch.h"
#include "server_internal.h"

namespace halcyra::fake {

namespace json = boost::json;

namespace {

// The shape of a reply body, picked by AcceptForm. kMeta serves both the list and the
// single-object case; the list flag given to AcceptForm decides which "as" name may select it.
enum class Form { kObject, kTable, kMeta };

// One entry of an Accept header. Parameters are keyed by name, so the later of two equal names
// wins, and a "q" weight is stored like any other parameter without affecting the order of
// entries.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Strips spaces and tabs only. The result is a copy, so it may outlive the text the view points
// into; blank input gives an empty string.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Splits on commas, then on semicolons, and keeps the client's order, which callers rely on as the
// order of preference. "application/json;as=Table;v=v1;g=meta.k8s.io, application/json" gives two
// entries, the first with three parameters. Parameters without "=" and entries without a type are
// dropped.
std::vector<MediaType> ParseAccept(std::string_view accept) {
  std::vector<MediaType> out;
  while (!accept.empty()) {
    // On the last entry find returns npos, and substr(0, npos) then takes all that is left. The
    // same holds for the semicolon search below, which is why the npos checks come after the part
    // has been used.
    auto comma = accept.find(',');
    std::string_view one = accept.substr(0, comma);
    MediaType mt;
    bool first = true;
    while (true) {
      auto semi = one.find(';');
      std::string part = Trim(one.substr(0, semi));
      if (first) {
        mt.type = part;
        first = false;
      } else if (auto eq = part.find('='); eq != std::string::npos) {
        mt.params[Trim(std::string_view(part).substr(0, eq))] = Trim(std::string_view(part).substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      one.remove_prefix(semi + 1);
    }
    if (!mt.type.empty()) out.push_back(std::move(mt));
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return out;
}

// The form an Accept header asks for, or nullopt when nothing offered is served.
std::optional<Form> AcceptForm(const std::string& accept, bool list) {
  if (accept.empty()) return Form::kObject;
  // The first entry that can be served wins. With
  // "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" the answer is kTable; with
  // "application/vnd.kubernetes.protobuf,application/json" the first entry is skipped and the
  // second gives kObject.
  for (const auto& mt : ParseAccept(accept)) {
    bool json_type = mt.type == "application/json" || mt.type == "*/*" || mt.type == "application/*";
    if (!json_type) continue;
    auto as = mt.params.find("as");
    if (as == mt.params.end()) return Form::kObject;
    auto g = mt.params.find("g");
    // A transformed form counts only with its group and a known version. Otherwise the loop goes
    // on to the next entry, so a client that adds plain application/json as a fallback still gets
    // an answer.
    if (g == mt.params.end() || g->second != "meta.k8s.io") continue;
    auto v = mt.params.find("v");
    std::string ver = v == mt.params.end() ? "" : v->second;
    if (as->second == "Table" && (ver == "v1" || ver == "v1beta1")) return Form::kTable;
    // The name must fit the request: PartialObjectMetadata on a list, or the List name on a single
    // object, does not match and falls through to the next entry.
    if ((as->second == "PartialObjectMetadataList" && list) || (as->second == "PartialObjectMetadata" && !list)) {
      if (ver == "v1" || ver == "v1beta1") return Form::kMeta;
    }
    if (as->second == "PartialObjectMetadata" || as->second == "PartialObjectMetadataList") continue;
  }
  return std::nullopt;
}

// Empty segments vanish: "/api//v1/" gives {"api", "v1"}. A caller that cares about a trailing or
// doubled slash must look at the path itself, as the OpenAPI v3 route and the proxy route do.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

// For a path that leads to no resource or version, as opposed to a named object that is missing;
// errors for the latter come from the store.
ApiError NotFoundResource() {
  ApiError e{404, "NotFound", "the server could not find the requested resource", {}};
  e.empty_details = true;
  return e;
}

// Gives nullopt for an absent, empty or malformed value, so callers can't tell these apart. "10"
// gives 10, "10s" gives nullopt because the scan stops at "s", negative numbers pass, and a value
// too large is clamped by strtoll to the end of its range.
std::optional<int64_t> QueryInt(const HttpRequest& req, std::string_view name) {
  if (!req.HasQuery(name)) return std::nullopt;
  std::string v = req.Query(name);
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0') return std::nullopt;
  return n;
}

bool IsTrue(const std::string& v) { return v == "true" || v == "1"; }

std::string ListKind(const ResourceType& t) { return t.kind + "List"; }

// The optional members are left out rather than sent empty, since clients take a missing
// "continue" as the sign that this is the last page.
json::object ListMeta(const ListResult& r) {
  json::object m{{"resourceVersion", std::to_string(r.resource_version)}};
  if (!r.continue_token.empty()) m["continue"] = r.continue_token;
  if (r.remaining_item_count) m["remainingItemCount"] = *r.remaining_item_count;
  return m;
}

// Built-in list items carry no kind/apiVersion on the wire.
std::string ItemText(const ResourceType& t, json::object& item) {
  // Erases from the caller's object, so pass one that is not needed whole afterwards. Custom
  // resources keep both fields in their list items.
  if (!t.custom) {
    item.erase("kind");
    item.erase("apiVersion");
  }
  return json::serialize(item);
}

// Turns a selector into the "key=value,key=value" text a Scale status holds. A string is passed
// through, an object is read from its matchLabels or, lacking that, as a plain label map:
// {"matchLabels":{"app":"web","tier":"db"}} gives "app=web,tier=db". Values that are not strings
// are skipped; a missing path gives an empty text.
std::string Selector(const json::object& obj, const std::string& path) {
  const json::value* v = FindPath(obj, path);
  if (!v) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_object()) {
    const json::value* ml = v->as_object().if_contains("matchLabels");
    const json::object& labels = ml && ml->is_object() ? ml->as_object() : v->as_object();
    std::string out;
    for (const auto& kv : labels) {
      if (!kv.value().is_string()) continue;
      if (!out.empty()) out += ",";
      out += fmt::format("{}={}", std::string(kv.key()), std::string(kv.value().as_string()));
    }
    return out;
  }
  return "";
}

// Builds the autoscaling/v1 view of an object. The replica paths come from the type, so a custom
// resource may keep its counts anywhere; a count that is missing or not a signed integer reads as
// 0. The resourceVersion is copied along so that a client can send it back with its update.
json::object ToScale(const ResourceType& t, const json::object& obj) {
  json::object meta;
  for (const char* k : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp"}) {
    if (const auto* v = FindPath(obj, std::string("metadata.") + k)) meta[k] = *v;
  }
  const json::value* spec = FindPath(obj, t.scale_spec_path);
  const json::value* status = FindPath(obj, t.scale_status_path);
  std::string selector = t.custom ? Selector(obj, t.scale_selector_path) : Selector(obj, "spec.selector");
  json::object st{{"replicas", status && status->is_int64() ? status->as_int64() : 0}};
  if (!selector.empty()) st["selector"] = selector;
  return json::object{{"kind", "Scale"},
                      {"apiVersion", "autoscaling/v1"},
                      {"metadata", meta},
                      {"spec", json::object{{"replicas", spec && spec->is_int64() ? spec->as_int64() : 0}}},
                      {"status", st}};
}

// Server-side apply's field ownership, coarsely: the leaf fields an apply
// patch sets (a list counts as one field), kept in its manager's FieldsV1.
using FieldPath = std::vector<std::string>;

// Walks the patch depth first, with "at" as the path of the current node: each key is pushed
// before the descent and popped after it, so the caller finds it unchanged. Lists, scalars and
// empty objects are leaves. {"spec":{"replicas":3,"template":{}}} yields [spec, replicas] and
// [spec, template].
void AppliedLeaves(const json::value& v, FieldPath& at, std::vector<FieldPath>& out) {
  if (v.is_object() && !v.as_object().empty()) {
    for (const auto& kv : v.as_object()) {
      // Fields that identify the object are nobody's property. The test looks at the root only, so
      // a nested "kind", such as the one in a scaleTargetRef, still counts as an applied field.
      if (at.empty() && (kv.key() == "apiVersion" || kv.key() == "kind")) continue;
      if (at.size() == 1 && at[0] == "metadata" &&
          (kv.key() == "name" || kv.key() == "namespace" || kv.key() == "managedFields" ||
           kv.key() == "resourceVersion")) {
        continue;
      }
      at.emplace_back(kv.key());
      AppliedLeaves(kv.value(), at, out);
      at.pop_back();
    }
    return;
  }
  // An empty path means the patch itself is a scalar, a list or an empty object, which sets no
  // field that could be owned.
  if (!at.empty()) out.push_back(at);
}

std::vector<FieldPath> AppliedLeaves(const json::value& patch) {
  std::vector<FieldPath> out;
  FieldPath at;
  AppliedLeaves(patch, at, out);
  return out;
}

// Packs paths into the nested form of managedFields, merging shared prefixes: [spec, replicas] and
// [spec, paused] become {"f:spec":{"f:replicas":{},"f:paused":{}}}. A leaf is an empty object.
// FromFieldsV1 is the way back.
json::object ToFieldsV1(const std::vector<FieldPath>& paths) {
  json::object root;
  for (const auto& path : paths) {
    json::object* o = &root;
    for (const auto& key : path) {
      // The [] operator inserts a null for a new key, which the next line turns into an object.
      // Every path starts again from the root, because an insertion may move members and leave an
      // older pointer dangling.
      json::value& next = (*o)["f:" + key];
      if (!next.is_object()) next = json::object();
      o = &next.as_object();
    }
  }
  return root;
}

// Reads only "f:" keys that hold objects. Other keys, such as the "k:" entries for list items, are
// passed over, and a node with nothing but those becomes a leaf itself. That matches
// AppliedLeaves, where a list is a single field.
void FromFieldsV1(const json::object& f, FieldPath& at, std::vector<FieldPath>& out) {
  bool leaf = true;
  for (const auto& kv : f) {
    if (!kv.key().starts_with("f:") || !kv.value().is_object()) continue;
    leaf = false;
    at.emplace_back(kv.key().substr(2));
    FromFieldsV1(kv.value().as_object(), at, out);
    at.pop_back();
  }
  if (leaf && !at.empty()) out.push_back(at);
}

// Returns a pointer into v, valid only as long as v is, or nullptr when a step is absent or meets
// something other than an object. A JSON null that is present gives a non-null pointer. Keys are
// compared whole, so a label key with dots in it is one step.
const json::value* ValueAt(const json::value& v, const FieldPath& path) {
  const json::value* cur = &v;
  for (const auto& key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(key);
    if (!cur) return nullptr;
  }
  return cur;
}

// Renders [spec, replicas] as ".spec.replicas", the spelling used in the conflict message and its
// causes.
std::string FieldPathText(const FieldPath& path) {
  std::string out;
  for (const auto& key : path) out += "." + key;
  return out;
}

// The managedFields of `current` after `manager` applied `patch`, or the
// Conflict the server answers when another apply manager owns a field the
// patch changes and `force` is not set (with `force`, it loses the field).
ApiResult<json::array> ApplyOwnership(const json::object& current, const json::value& patch,
                                      const std::string& manager, const std::string& api_version, bool force) {
  std::vector<FieldPath> applied = AppliedLeaves(patch);
  // ValueAt takes a json::value, so the object is wrapped once here. This is the state before the
  // patch, which is what the conflict test has to compare against.
  json::value cur(current);
  json::array kept;
  std::vector<std::pair<std::string, std::vector<FieldPath>>> conflicts;
  if (const auto* old = FindPath(current, "metadata.managedFields"); old && old->is_array()) {
    for (const auto& e : old->as_array()) {
      if (!e.is_object()) continue;
      const auto& entry = e.as_object();
      std::string other = GetString(entry, "manager");
      // The manager's former entry is dropped and replaced at the end by one that lists just this
      // patch's fields. A field it applied earlier but no longer sends therefore leaves its
      // ownership.
      if (other == manager) continue;
      std::vector<FieldPath> owned;
      // Only entries made by an apply can conflict. For any other operation "owned" stays empty,
      // nothing can be lost, and the entry is kept as it stands.
      if (const auto* f = entry.if_contains("fieldsV1"); f && f->is_object() && GetString(entry, "operation") == "Apply") {
        FieldPath at;
        FromFieldsV1(f->as_object(), at, owned);
      }
      std::vector<FieldPath> lost;
      for (const auto& path : applied) {
        // Paths must be equal to collide; a parent and its child do not.
        if (std::find(owned.begin(), owned.end(), path) == owned.end()) continue;
        const json::value* have = ValueAt(cur, path);
        const json::value* want = ValueAt(patch, path);
        // Agreeing on the value is no conflict: both managers then own the field. If "a" owns
        // .spec.replicas at 3 and "b" applies 3, both keep it; if "b" applies 5, the field counts
        // as lost to "a".
        if (have && want && *have == *want) continue;
        lost.push_back(path);
      }
      // Goes on to the other entries instead of returning, so that one reply can name every
      // manager in the way.
      if (!lost.empty() && !force) {
        conflicts.emplace_back(other, lost);
        continue;
      }
      if (lost.empty()) {
        kept.push_back(e);
        continue;
      }
      // Reached only with force. The loser keeps its other fields, and its entry disappears when
      // none are left. The rest of the entry, such as its time, is copied unchanged.
      std::erase_if(owned, [&](const FieldPath& p) { return std::find(lost.begin(), lost.end(), p) != lost.end(); });
      if (owned.empty()) continue;
      json::object changed = entry;
      changed["fieldsV1"] = ToFieldsV1(owned);
      kept.push_back(std::move(changed));
    }
  }
  // A single conflict is enough to reject the whole patch, and the entries gathered in "kept" are
  // thrown away. The count is of fields, not managers: one manager holding two of them is reported
  // as 2 conflicts. With a count of 1 both [0] accesses hold, since an entry is added only with a
  // non-empty list.
  if (!conflicts.empty()) {
    size_t n = 0;
    json::array causes;
    std::string listing;
    for (const auto& [other, paths] : conflicts) {
      n += paths.size();
      for (const auto& path : paths) {
        causes.push_back(json::object{{"reason", "FieldManagerConflict"},
                                      {"message", fmt::format("conflict with \"{}\"", other)},
                                      {"field", FieldPathText(path)}});
      }
    }
    std::string message;
    if (n == 1) {
      message = fmt::format("Apply failed with 1 conflict: conflict with \"{}\": {}", conflicts[0].first,
                            FieldPathText(conflicts[0].second[0]));
    } else {
      message = fmt::format("Apply failed with {} conflicts: ", n);
      for (size_t i = 0; i < conflicts.size(); ++i) {
        if (i) message += "\n";
        message += fmt::format("conflicts with \"{}\":", conflicts[i].first);
        for (const auto& path : conflicts[i].second) message += "\n- " + FieldPathText(path);
      }
    }
    ApiError e{409, "Conflict", message, {}};
    e.details["causes"] = std::move(causes);
    return std::unexpected(e);
  }
  kept.push_back(json::object{{"manager", manager},
                              {"operation", "Apply"},
                              {"apiVersion", api_version},
                              {"time", NowRFC3339()},
                              {"fieldsType", "FieldsV1"},
                              {"fieldsV1", ToFieldsV1(applied)}});
  return kept;
}

}  // namespace

// ---------------------------------------------------------------------------
// Discovery

bool FakeApiServer::Impl::HandleDiscovery(Connection& conn, HttpRequest& req) {
  // Returns false only when the path is not a discovery path, leaving the request to the caller.
  // In every other case a reply has been sent, errors included, and the result is true.
  const std::string p = DiscoveryPath(req.path);
  if (p.empty()) return false;
  if (req.method != "GET") {
    ReplyError(conn, MethodNotAllowed());
    return true;
  }
  auto types = store.Types();
  if (p == "/version") {
    ReplyJson(conn, 200, VersionInfo(opts.git_version));
    return true;
  }
  if (p == "/api" || p == "/apis") {
    // "/apis" also starts with "/api", hence the second test: only "/api" asks for the core group.
    bool core = p.starts_with("/api") && !p.starts_with("/apis");
    if (opts.aggregated_discovery) {
      // Aggregated discovery needs an entry with all of type, as, g and v matching. The first such
      // entry decides the version, and the reply's content type repeats it so that the client
      // knows which form it got. Without a match the older per-group documents below are sent.
      for (const auto& mt : ParseAccept(req.Header("accept"))) {
        auto as = mt.params.find("as");
        auto g = mt.params.find("g");
        auto v = mt.params.find("v");
        if (mt.type != "application/json" || as == mt.params.end() || as->second != "APIGroupDiscoveryList" ||
            g == mt.params.end() || g->second != "apidiscovery.k8s.io" || v == mt.params.end()) {
          continue;
        }
        if (v->second != "v2" && v->second != "v2beta1") continue;
        ReplyJson(conn, 200, AggregatedDiscovery(types, core, v->second),
                  fmt::format("application/json;g=apidiscovery.k8s.io;v={};as=APIGroupDiscoveryList", v->second));
        return true;
      }
    }
    if (core) ReplyJson(conn, 200, LegacyCoreVersions(fmt::format("127.0.0.1:{}", port)));
    else ReplyJson(conn, 200, LegacyGroupList(types));
    return true;
  }
  // The OpenAPI handlers answer a path they do not serve with an empty 404.
  // The v3 handler never compresses; the v2 one does from 1400 bytes on.
  if (p.starts_with("/openapi/v3")) conn.gzip_over = SIZE_MAX;
  if (p == "/openapi/v2") {
    conn.gzip_over = 1399;
    json::object doc = OpenApiV2(types);
    bool protobuf = false;
    // The first entry that is understood decides, so JSON listed ahead of protobuf wins. Two
    // spellings of the protobuf type are taken in the request, with "@" and with "."; the reply
    // uses the one with the dot. With no match at all the document goes out as JSON.
    for (const auto& mt : ParseAccept(req.Header("accept"))) {
      if (mt.type == "application/com.github.proto-openapi.spec.v2@v1.0+protobuf" ||
          mt.type == "application/com.github.proto-openapi.spec.v2.v1.0+protobuf") {
        protobuf = true;
        break;
      }
      if (mt.type == "application/json" || mt.type == "*/*") break;
    }
    if (protobuf) {
      conn.Reply(200, "application/com.github.proto-openapi.spec.v2.v1.0+protobuf", OpenApiV2Protobuf(doc));
    } else {
      ReplyJson(conn, 200, doc);
    }
    return true;
  }
  if (p == "/openapi/v3") {
    // The real server labels this index text/plain.
    ReplyJson(conn, 200, OpenApiIndex(types, store.TypesGeneration()), "text/plain; charset=utf-8");
    return true;
  }
  if (p.starts_with("/openapi/v3/")) {
    std::string_view rest = std::string_view(p).substr(strlen("/openapi/v3/"));
    auto parts = Split(rest);
    json::object doc;
    // Split drops a trailing slash, so it has to be refused here or "/openapi/v3/api/v1/" would be
    // served too. "api/v1" looks up the core group under the empty name, "apis/apps/v1" the group
    // apps; any other shape leaves doc empty and ends in the 404.
    if (!rest.ends_with('/')) {
      if (parts.size() == 2 && parts[0] == "api") doc = OpenApiGroupVersion(types, "", parts[1]);
      if (parts.size() == 3 && parts[0] == "apis") doc = OpenApiGroupVersion(types, parts[1], parts[2]);
    }
    if (doc.empty()) {
      conn.Reply(404, "", "");
    } else {
      ReplyJson(conn, 200, doc);
    }
    return true;
  }
  // Catches the remaining OpenAPI paths, so it must stay below the ones that are served.
  if (p.starts_with("/openapi/")) {
    conn.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
    return true;
  }
  // The number of parts picks the document: /api/v1 and /apis/apps/v1 list resources, /apis/apps
  // describes a group. An empty document means nothing was found.
  auto parts = Split(p);
  json::object doc;
  if (parts.size() == 2 && parts[0] == "api") doc = LegacyResourceList(types, "", parts[1]);
  if (parts.size() == 2 && parts[0] == "apis") doc = LegacyGroup(types, parts[1]);
  if (parts.size() == 3 && parts[0] == "apis") doc = LegacyResourceList(types, parts[1], parts[2]);
  if (!doc.empty()) {
    ReplyJson(conn, 200, doc);
  } else if (parts.size() == 3 && store.ServesGroup(parts[1])) {
    // A version the group does not have: the group's handler answers.
    ReplyError(conn, NotFoundResource());
  } else {
    conn.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Objects

void FakeApiServer::Impl::HandleApi(Connection& conn, HttpRequest& req, const Identity& who, bool stall_streams) {
  // The path is first taken apart into p, then checked against the type, and only then dispatched.
  // "/apis/apps/v1/namespaces/dev/deployments/web/scale" gives group apps, version v1, namespace
  // dev, resource deployments, name web and subresource scale.
  auto seg = Split(req.path);
  ApiPath p;
  // Index of the first segment after the version. Both branches that go on set it; the third
  // returns.
  size_t i;
  if (seg.size() >= 2 && seg[0] == "api") {
    p.version = seg[1];
    i = 2;
  } else if (seg.size() >= 3 && seg[0] == "apis") {
    p.group = seg[1];
    p.version = seg[2];
    i = 3;
  } else {
    return ReplyError(conn, NotFoundResource());
  }
  // Paths of a group nobody serves never reach an API handler: the plain
  // mux answers. Paths of a served group answer a NotFound Status.
  auto not_found = [&] {
    if (store.ServesGroup(p.group)) return ReplyError(conn, NotFoundResource());
    conn.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
  };
  bool legacy_watch = false;
  // The older watch form, as in /api/v1/watch/pods, has the same effect as the query watch=true.
  if (i < seg.size() && seg[i] == "watch") {
    legacy_watch = true;
    ++i;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(i), seg.end());
  // Tells a namespace prefix from the namespace object itself. "namespaces/dev/pods" becomes
  // namespace dev and resource pods, while "namespaces/dev" and "namespaces/dev/status" stay the
  // resource namespaces with the name dev.
  if (rest.size() >= 3 && rest[0] == "namespaces" &&
      !(rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize"))) {
    p.namespace_ = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty()) return not_found();
  p.resource = rest[0];
  if (rest.size() > 1) p.name = rest[1];
  if (rest.size() > 2) p.subresource = rest[2];
  if (p.subresource == "proxy") {
    // Everything after ".../proxy", as sent (slashes and all).
    std::string marker = "/" + p.name + "/proxy";
    // Taken from the raw path because Split would lose doubled and trailing slashes:
    // ".../services/web/proxy/a//b" must pass on "/a//b". With nothing after the marker the target
    // is "/".
    auto pos = req.path.find(marker);
    p.rest = pos == std::string::npos ? "/" : req.path.substr(pos + marker.size());
    if (p.rest.empty()) p.rest = "/";
  } else if (rest.size() > 3) {
    return not_found();
  }
  auto type = store.Find(p.group, p.version, p.resource);
  if (!type) return not_found();
  const ResourceType& t = *type;
  // A cluster-wide type refuses a namespace. A namespaced type may go without one only when no
  // name is given, which is how a list across all namespaces is asked for.
  if (!t.namespaced && !p.namespace_.empty()) return not_found();
  if (t.namespaced && p.namespace_.empty() && !p.name.empty()) return not_found();
  if (!p.subresource.empty() && !t.HasSubresource(p.subresource)) return not_found();
  // No name means the request is for the collection. A subresource implies a name, since Split
  // never yields empty segments.
  bool list = p.name.empty();
  auto verb_allowed = [&](std::string_view verb) {
    return std::find(t.verbs.begin(), t.verbs.end(), verb) != t.verbs.end();
  };
  bool dry_run = req.Query("dryRun") == "All";
  const std::string& m = req.method;

  // Streams and connections to containers first.
  if (p.subresource == "log" && m == "GET") return ServeLogs(conn, req, t, p, stall_streams);
  if (p.subresource == "exec" || p.subresource == "attach" || p.subresource == "portforward") {
    std::string upgrade = req.Header("upgrade");
    // Upgrade tokens are compared without regard to case. The cast to unsigned char is needed
    // because std::tolower has undefined behaviour for negative char values.
    for (auto& c : upgrade) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (upgrade == "websocket" && m == "GET") {
      if (p.subresource == "portforward") return ServePortForward(conn, req, p);
      return ServeExec(conn, req, p, p.subresource == "attach");
    }
    if (upgrade.starts_with("spdy")) {
      // WebSocket only: kubectl must not fall back to SPDY here.
      return ReplyError(conn, ApiError{400, "BadRequest",
                                       "the fake API server serves exec, attach and port-forward over WebSocket "
                                       "only; SPDY upgrade refused",
                                       {}});
    }
    return ReplyError(conn, BadRequest("Upgrade request required"));
  }
  if (p.subresource == "proxy") {
    if (t.kind == "Service") return ServeServiceProxy(conn, req, p);
    return ReplyError(conn, ApiError{503, "ServiceUnavailable", "the fake API server proxies services only", {}});
  }

  // A watch may also name one object, so this branch takes a GET with a name if watch is set. A
  // GET with a name and no watch falls through to the single-object code further down.
  bool watch = legacy_watch || IsTrue(req.Query("watch"));
  if (m == "GET" && (list || watch) && p.subresource.empty()) {
    if (watch) {
      if (!verb_allowed("watch")) return ReplyError(conn, MethodNotAllowed());
      return ServeWatch(conn, req, t, p, stall_streams);
    }
    if (!verb_allowed("list")) return ReplyError(conn, MethodNotAllowed());
    // Lists are strict about the Accept header and answer 406, whereas reply_object below falls
    // back to the plain object.
    auto form = AcceptForm(req.Header("accept"), true);
    if (!form) return ReplyError(conn, ApiError{406, "NotAcceptable", "only the following media types are accepted: application/json, application/yaml, application/vnd.kubernetes.protobuf", {}});
    ListOptions lo;
    lo.namespace_ = p.namespace_;
    lo.label_selector = req.Query("labelSelector");
    lo.field_selector = req.Query("fieldSelector");
    lo.limit = QueryInt(req, "limit").value_or(0);
    lo.continue_token = req.Query("continue");
    lo.resource_version = req.Query("resourceVersion");
    lo.resource_version_match = req.Query("resourceVersionMatch");
    // A Table is computed from r->items; the other two forms are joined from r->texts, already
    // serialized per item, so they are requested only where they are used.
    lo.texts = *form != Form::kTable;
    lo.metadata = *form == Form::kMeta;
    auto r = store.List(t, lo);
    if (!r) return ReplyError(conn, r.error());
    if (*form == Form::kTable) {
      return ReplyJson(conn, 200, ToTable(t, r->items, req.Query("includeObject"), ListMeta(*r)));
    }
    // The envelope is written by hand around the ready item texts, which saves building and
    // serializing one large document. Doubled braces are fmt's escape for a single one, and the
    // inserted strings pass through json::serialize to get their quotes and escapes.
    std::string body =
        *form == Form::kMeta
            ? fmt::format(R"({{"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1","metadata":{},"items":[)",
                          json::serialize(ListMeta(*r)))
            : fmt::format(R"({{"kind":{},"apiVersion":{},"metadata":{},"items":[)",
                          json::serialize(json::value(ListKind(t))), json::serialize(json::value(t.GroupVersion())),
                          json::serialize(ListMeta(*r)));
    // Room for the closing "]}" and one comma per item, one more than needed for a non-empty list,
    // so the appends below do not reallocate.
    size_t size = body.size() + 2;
    for (const auto& text : r->texts) size += text->size() + 1;
    body.reserve(size);
    for (size_t k = 0; k < r->texts.size(); ++k) {
      if (k) body += ',';
      body += *r->texts[k];
    }
    body += "]}";
    return conn.Reply(200, "application/json", body);
  }

  // Replies with one object in the form the client asked for. Every form
  // goes out as plain application/json, as the real server labels them.
  auto reply_object = [&](int code, const json::object& obj) {
    auto form = AcceptForm(req.Header("accept"), false).value_or(Form::kObject);
    if (form == Form::kTable) {
      // A Table holds rows for a list, so the single object is passed as a list of one, with its
      // own resourceVersion standing in for the list's.
      return ReplyJson(conn, code, ToTable(t, {obj}, req.Query("includeObject"), json::object{{"resourceVersion", GetString(obj, "metadata.resourceVersion")}}));
    }
    if (form == Form::kMeta) return ReplyJson(conn, code, ToPartialObjectMetadata(obj));
    ReplyJson(conn, code, obj);
  };
  // Tries JSON first and turns to YAML only if that fails and the caller allows it. The parser's
  // own error text is not passed on; the client gets the fixed message.
  auto parse_body = [&](bool yaml_ok) -> ApiResult<json::value> {
    json::value v;
    std::string err;
    if (ParseJson(req.body, v, &err)) return v;
    if (yaml_ok) return YamlToJson(req.body);
    return std::unexpected(BadRequest(fmt::format("the body of the request was in an unknown format - accepted media types include: application/json, application/yaml")));
  };
  // The body of a create or update: JSON (also when no type is named) or
  // YAML. Any other type (protobuf among them, which the fake does not
  // decode) is refused as the real server refuses a type it does not take.
  auto object_body = [&]() -> ApiResult<json::value> {
    std::string ct = req.Header("content-type");
    // Parameters are cut off and case is levelled before comparing, so "Application/JSON;
    // charset=utf-8" is taken as application/json.
    ct = Trim(std::string_view(ct).substr(0, ct.find(';')));
    for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ct == "application/yaml") return parse_body(true);
    if (ct.empty() || ct == "application/json") return parse_body(false);
    return std::unexpected(ApiError{415, "UnsupportedMediaType",
                                    "the body of the request was in an unknown format - accepted media types "
                                    "include: application/json, application/yaml",
                                    {}});
  };

  if (m == "POST" && list && p.subresource.empty()) {
    if (!verb_allowed("create")) return ReplyError(conn, MethodNotAllowed());
    auto body = object_body();
    if (!body) return ReplyError(conn, body.error());
    if (!body->is_object()) return ReplyError(conn, BadRequest("the body of the request must be an object"));
    json::object obj = body->as_object();
    std::string kind = GetString(obj, "kind");
    // A body without a kind is accepted for the type named in the path; only a kind that
    // contradicts it is refused.
    if (!kind.empty() && kind != t.kind) {
      return ReplyError(conn, BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                                     GetString(obj, "apiVersion"), t.GroupVersion())));
    }
    if (!t.storable) {
      // Reviews: answered at once, never stored.
      json::object status;
      if (t.kind == "SelfSubjectReview") {
        json::array groups;
        for (const auto& g : who.groups) groups.push_back(json::value(g));
        status["userInfo"] = json::object{{"username", who.user}, {"groups", groups}};
      } else if (t.kind == "TokenReview") {
        status["authenticated"] = true;
        status["user"] = json::object{{"username", who.user}};
      } else {
        // Every other review kind is answered as an access decision: allowed unless the caller's
        // name is in opts.forbidden_users. What was asked about plays no part.
        bool denied = std::find(opts.forbidden_users.begin(), opts.forbidden_users.end(), who.user) != opts.forbidden_users.end();
        status["allowed"] = !denied;
        if (denied) status["reason"] = "denied by the fake API server";
      }
      obj["status"] = std::move(status);
      obj["kind"] = t.kind;
      obj["apiVersion"] = t.GroupVersion();
      if (!obj.contains("metadata")) obj["metadata"] = json::object{{"creationTimestamp", nullptr}};
      return ReplyJson(conn, 201, obj);
    }
    auto created = store.Create(t, p.namespace_, std::move(obj), dry_run);
    if (!created) return ReplyError(conn, created.error());
    return reply_object(201, *created);
  }

  // Lists, watches and creates have returned by now, so a collection delete is the only request
  // without a name that is still served. Past this block p.name is never empty.
  if (list) {
    if (m == "DELETE" && p.subresource.empty()) {
      if (!verb_allowed("deletecollection")) return ReplyError(conn, MethodNotAllowed());
      ListOptions lo;
      lo.namespace_ = p.namespace_;
      lo.label_selector = req.Query("labelSelector");
      lo.field_selector = req.Query("fieldSelector");
      auto r = store.List(t, lo);
      if (!r) return ReplyError(conn, r.error());
      std::string body = fmt::format(R"({{"kind":{},"apiVersion":{},"metadata":{},"items":[)", json::serialize(json::value(ListKind(t))),
                                     json::serialize(json::value(t.GroupVersion())), json::serialize(ListMeta(*r)));
      bool first = true;
      // Each item is deleted on its own, under the namespace it carries, because the list may span
      // several. An item whose delete fails is skipped, so the reply holds just the objects that
      // were deleted. The "first" flag is needed as a skipped item must not leave a comma behind.
      for (auto& item : r->items) {
        auto d = store.Delete(t, GetString(item, "metadata.namespace"), GetString(item, "metadata.name"), {});
        if (!d) continue;
        if (!first) body += ',';
        first = false;
        body += ItemText(t, *d);
      }
      body += "]}";
      return conn.Reply(200, "application/json", body);
    }
    return ReplyError(conn, MethodNotAllowed());
  }

  // One named object.
  if (m == "GET") {
    if (!verb_allowed("get")) return ReplyError(conn, MethodNotAllowed());
    auto obj = store.Get(t, p.namespace_, p.name);
    if (!obj) return ReplyError(conn, obj.error());
    if (p.subresource == "scale") return ReplyJson(conn, 200, ToScale(t, *obj));
    return reply_object(200, *obj);
  }
  if (m == "PUT") {
    if (!verb_allowed("update")) return ReplyError(conn, MethodNotAllowed());
    auto body = object_body();
    if (!body) return ReplyError(conn, body.error());
    if (!body->is_object()) return ReplyError(conn, BadRequest("the body of the request must be an object"));
    if (p.subresource == "scale") {
      const json::value* replicas = FindPath(body->as_object(), "spec.replicas");
      std::string want_rv = GetString(body->as_object(), "metadata.resourceVersion");
      // Only the replica count is taken from the Scale body; everything else comes from the stored
      // object. The client's resourceVersion is copied in because the object would otherwise carry
      // the current one, and the version the client had seen would be lost. A missing count is
      // written as 0.
      auto r = store.Modify(t, p.namespace_, p.name, [&](const json::object& cur) -> ApiResult<json::object> {
        json::object next = cur;
        if (!want_rv.empty()) SetPath(next, "metadata.resourceVersion", json::value(want_rv));
        SetPath(next, t.scale_spec_path, replicas ? *replicas : json::value(0));
        return next;
      });
      if (!r) return ReplyError(conn, r.error());
      return ReplyJson(conn, 200, ToScale(t, *r));
    }
    auto r = store.Update(t, p.namespace_, p.name, body->as_object(), p.subresource, dry_run);
    if (!r) return ReplyError(conn, r.error());
    return reply_object(200, *r);
  }
  if (m == "PATCH") {
    if (!verb_allowed("patch")) return ReplyError(conn, MethodNotAllowed());
    std::string ct = req.Header("content-type");
    if (auto semi = ct.find(';'); semi != std::string::npos) ct = ct.substr(0, semi);
    ct = Trim(ct);
    bool apply = ct == "application/apply-patch+yaml";
    bool strategic = ct == "application/strategic-merge-patch+json";
    bool merge = ct == "application/merge-patch+json";
    bool jsonpatch = ct == "application/json-patch+json";
    if (!apply && !strategic && !merge && !jsonpatch) {
      ApiError e{415, "UnsupportedMediaType", "415: Unsupported Media Type", {}};
      e.empty_details = true;
      return ReplyError(conn, e);
    }
    // Strategic merge depends on merge keys known for the built-in kinds, so custom resources must
    // use one of the other three formats.
    if (strategic && t.custom) {
      return ReplyError(conn, ApiError{415, "UnsupportedMediaType",
                                       "the body of the request was in an unknown format - accepted media types include: "
                                       "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml",
                                       {}});
    }
    if (apply && req.Query("fieldManager").empty()) {
      ApiError e{422, "Invalid",
                 "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for apply patch", {}};
      e.details["group"] = "meta.k8s.io";
      e.details["kind"] = "PatchOptions";
      e.details["causes"] = json::array{json::object{{"reason", "FieldValueRequired"},
                                                     {"message", "Required value: is required for apply patch"},
                                                     {"field", "fieldManager"}}};
      return ReplyError(conn, e);
    }
    // An apply body may be YAML or JSON, as YamlToJson reads both. The other formats are JSON
    // only.
    auto patch = apply ? YamlToJson(req.body) : parse_body(false);
    if (!patch) {
      ApiError e = patch.error();
      return ReplyError(conn, e);
    }
    bool scale = p.subresource == "scale";
    std::string manager = req.Query("fieldManager");
    // Handed to store.Modify, which supplies the current object. It works on copies and returns
    // either the complete new object or an error, which comes back through r. An apply to a custom
    // resource is done as a merge patch, so its lists are replaced whole.
    auto mutate = [&](const json::object& cur) -> ApiResult<json::object> {
      // A scale patch is applied to the Scale view, not to the stored object.
      // {"spec":{"replicas":5}} therefore works even when the type keeps its count under another
      // path.
      json::value target = scale ? json::value(ToScale(t, cur)) : json::value(cur);
      ApiResult<json::value> next;
      if (merge) next = ApplyMergePatch(target, *patch);
      else if (jsonpatch) {
        next = ApplyJsonPatch(target, *patch);
        // The real server words every failed operation the same way.
        if (!next && next.error().code == 422) {
          ApiError e{422, "Invalid", "the server rejected our request due to an error in our request", {}};
          e.empty_details = true;
          next = std::unexpected(e);
        }
      }
      else if (apply && t.custom) next = ApplyMergePatch(target, *patch);
      else next = ApplyStrategicMergePatch(target, *patch);
      if (!next) return std::unexpected(next.error());
      // A merge patch that is not an object replaces its target outright, so a patch of [1] would
      // give a list here. The check must come before as_object, which throws on any other type.
      if (!next->is_object()) return std::unexpected(BadRequest("the patched object is not an object"));
      json::object out = std::move(next->as_object());
      if (apply) {
        // Ownership is judged against cur, not the patched result: there every applied field would
        // already have the wanted value and no conflict could be seen.
        auto mf = ApplyOwnership(cur, *patch, manager, t.GroupVersion(), IsTrue(req.Query("force")));
        if (!mf) return std::unexpected(mf.error());
        json::object& meta = out["metadata"].as_object();
        meta["managedFields"] = std::move(*mf);
        // Apply never carries a stale resourceVersion check unless asked.
        if (!FindPath(patch->as_object(), "metadata.resourceVersion")) meta.erase("resourceVersion");
      }
      // Carries the patched count back to where the type keeps it and drops the rest of the Scale.
      // A patch that removes spec.replicas writes 0.
      if (scale) {
        json::object obj = cur;
        const json::value* replicas = FindPath(out, "spec.replicas");
        SetPath(obj, t.scale_spec_path, replicas ? *replicas : json::value(0));
        return obj;
      }
      // A patch must not rename the object. A result without a name passes this check.
      std::string name = GetString(out, "metadata.name");
      if (!name.empty() && name != p.name) {
        return std::unexpected(BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})", name, p.name)));
      }
      return out;
    };
    // Has to run before Modify, since mutate calls as_object on an apply patch.
    if (apply && !patch->is_object()) return ReplyError(conn, BadRequest("the apply patch must be an object"));
    // Must be read before Modify runs, as afterwards the object exists either way. It only selects
    // between 201 for an apply that created the object and 200.
    bool existed = store.Get(t, p.namespace_, p.name).has_value();
    // For scale the subresource is passed as empty, because mutate has already turned the change
    // into one on the whole object.
    auto r = store.Modify(t, p.namespace_, p.name, mutate, scale ? "" : p.subresource, apply && !scale, dry_run);
    if (!r) return ReplyError(conn, r.error());
    if (scale) return ReplyJson(conn, 200, ToScale(t, *r));
    return reply_object(apply && !existed ? 201 : 200, *r);
  }
  if (m == "DELETE") {
    if (!verb_allowed("delete")) return ReplyError(conn, MethodNotAllowed());
    Store::DeleteOptions d;
    // Options come from the query first and are then overridden by the body: gracePeriodSeconds=30
    // in the URL with 0 in the body gives 0. A body that is not a JSON object is ignored.
    if (auto g = QueryInt(req, "gracePeriodSeconds")) d.grace_period_seconds = *g;
    d.propagation_policy = req.Query("propagationPolicy");
    d.dry_run = dry_run;
    if (!req.body.empty()) {
      json::value v;
      if (ParseJson(req.body, v) && v.is_object()) {
        const auto& o = v.as_object();
        if (const auto* g = o.if_contains("gracePeriodSeconds"); g && g->is_int64()) d.grace_period_seconds = g->as_int64();
        if (const auto* pp = o.if_contains("propagationPolicy"); pp && pp->is_string()) d.propagation_policy = pp->as_string();
        // The older way to ask for orphaning. It is read after propagationPolicy and so wins when
        // both are sent; a value of false changes nothing.
        if (const auto* orphan = o.if_contains("orphanDependents"); orphan && orphan->is_bool() && orphan->as_bool()) {
          d.propagation_policy = "Orphan";
        }
        if (const auto* uid = FindPath(o, "preconditions.uid"); uid && uid->is_string()) d.precondition_uid = std::string(uid->as_string());
        if (const auto* rv = FindPath(o, "preconditions.resourceVersion"); rv && rv->is_string()) d.precondition_rv = std::string(rv->as_string());
        // Any non-empty list turns the dry run on. The body can't turn off one that the query
        // asked for.
        if (const auto* dr = o.if_contains("dryRun"); dr && dr->is_array() && !dr->as_array().empty()) d.dry_run = true;
      }
    }
    // Checked after both sources are merged, so a bad policy is refused wherever it came from. An
    // empty policy means none was chosen and passes.
    if (!d.propagation_policy.empty() && d.propagation_policy != "Orphan" && d.propagation_policy != "Background" &&
        d.propagation_policy != "Foreground") {
      return ReplyError(conn, Invalid("DeleteOptions.meta.k8s.io", "", fmt::format("propagationPolicy: Unsupported value: \"{}\": supported values: \"Foreground\", \"Background\", \"Orphan\", \"nil\"", d.propagation_policy)));
    }
    auto r = store.Delete(t, p.namespace_, p.name, d);
    if (!r) return ReplyError(conn, r.error());
    // Gone at once: a Success Status, but for the kinds whose deletion
    // answers the object (pods, services). Held by finalizers: the object.
    if (!FindPath(*r, "metadata.deletionTimestamp") && t.kind != "Pod" && t.kind != "Service") {
      // In a Status the "kind" detail holds the resource name, such as "deployments", and the
      // group is left out for the core group.
      json::object details{{"name", p.name}};
      if (!t.group.empty()) details["group"] = t.group;
      details["kind"] = t.resource;
      details["uid"] = GetString(*r, "metadata.uid");
      return ReplyJson(conn, 200, json::object{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()},
                                               {"status", "Success"}, {"details", std::move(details)}});
    }
    return ReplyJson(conn, 200, *r);
  }
  if (m == "POST" && p.subresource == "eviction" && t.kind == "Pod") {
    // An eviction is carried out as a plain delete with default options. The request body is not
    // read, and the answer is a Status with code 201 instead of the pod.
    auto r = store.Delete(t, p.namespace_, p.name, {});
    if (!r) return ReplyError(conn, r.error());
    return ReplyJson(conn, 201, json::object{{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Success"}, {"code", 201}});
  }
  // Whatever no branch above has claimed, such as a POST to a named object other than a pod
  // eviction, ends here.
  ReplyError(conn, MethodNotAllowed());
}

}  // namespace halcyra::fake
