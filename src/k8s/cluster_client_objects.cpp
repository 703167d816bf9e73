// Plain object work of the cluster access object: namespaces, counts,
// create and update, pod logs and the Crossplane queries.
#include <charconv>
#include <cstdio>

#include <boost/json.hpp>

#include "k8s/cluster_client.h"
#include "common/strings.h"
#include "kube/rest/logs.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

// Runs single object operations against a cluster picked by name: it lists namespaces, counts,
// creates and updates objects, reads pod logs and recognises Crossplane kinds. The methods look up
// a typed, metadata or dynamic client, make their requests and turn the replies into plain values
// or wrapped errors. ListNamespaces and the Crossplane queries set up their own time-limited
// context, GetResourceCount puts a limit on the caller's, and the create, update and log calls use
// the caller's as it is. IsCrossplaneResource builds on GetCrossplaneXRDs and reads a resource
// definition only when no entry there matches.
constexpr int64_t kDefaultTailLines = 1000;
// Bounds that keep what a server can make us hold small (a parsed list
// takes several times its text): the namespace list is read whole for its
// names, and ten thousand namespaces of 3 KiB each fit; a count's first
// page holds one item's metadata.
constexpr size_t kMaxNamespaceListBytes = size_t{32} << 20;
constexpr size_t kMaxCountPageBytes = size_t{4} << 20;
// Looked for inside the error message by GetCrossplaneXRDs, so it has to match the server's
// wording exactly.
constexpr std::string_view kServerCouldNotFind = "the server could not find the requested resource";
const kube::GroupVersionResource kCompositeResourceDefinitions{"apiextensions.crossplane.io", "v1",
                                                         "compositeresourcedefinitions"};

const json::object* ObjectField(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_object() ? &f->as_object() : nullptr;
}

// Returns a copy, not a view, so the result may outlive the JSON it came from. A null object, a
// missing key and a value that is not a string all give the empty string.
std::string StringField(const json::object* o, std::string_view key) {
  if (!o) return "";
  const json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so the sign is cut off here and applied at the
  // end: "+20" is read as 20.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Reading the front is valid because digits, a part of text, was just found not to be empty.
  bool negative = text.front() == '-';
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: ec reports text without a number or a value too large for int64_t,
  // while the end pointer catches trailing text such as "10x", where parsing stops after 10.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Result<std::vector<std::string>> ClusterClient::ListNamespaces(const std::string& cluster) {
  auto client = GetClientForCluster(cluster);
  if (!client) return Fail(client.error());
  Context ctx = Context::WithTimeout(Context::Background(), options_.timeouts.list_namespaces);
  kube::ListOptions opts;
  opts.max_bytes = kMaxNamespaceListBytes;
  auto list = client->Namespaces().List(ctx, opts);
  // Cancelled before the result is checked, so that success and failure both release the context.
  ctx.Cancel();
  if (!list) return Fail(Error::Wrap("failed to list namespaces", list.error()));
  std::vector<std::string> names;
  names.reserve(list->items().size());
  for (const json::value& item : list->items()) {
    const json::object* meta = ObjectField(item, "metadata");
    const json::value* name = meta ? meta->if_contains("name") : nullptr;
    // A name of the wrong type fails the whole call, whereas a missing or null name passes and
    // becomes an empty string below.
    if (name && !name->is_string() && !name->is_null()) {
      // Strings and nulls are ruled out above, so what is left after number, object and array is a
      // bool.
      std::string_view type = name->is_number() ? "number" : name->is_object() ? "object"
                              : name->is_array()  ? "array"
                                                  : "bool";
      return Fail(Error::Wrap("failed to list namespaces",
                              Error(fmt::format("json: cannot unmarshal {} into Go struct field "
                                                "ObjectMeta.items.metadata.name of type string",
                                                type))));
    }
    // Adds an entry even when the name is missing, so the result has as many entries as the list
    // has items.
    names.push_back(StringField(meta, "name"));
  }
  return names;
}

// Counts with one small request where the server reports how many items remain, and with a second,
// full list where it does not. The metadata client keeps both replies down to object metadata.
Result<int64_t> ClusterClient::GetResourceCount(const Context& ctx, const std::string& cluster,
                                                const kube::GroupVersionResource& gvr) {
  auto client = GetMetadataClient(cluster);
  if (!client) return Fail(client.error());
  Context count_ctx = Context::WithTimeout(ctx, options_.timeouts.resource_count);
  // Cancels the context on every return path below. It holds a reference, so it must be declared
  // after count_ctx and is destroyed before it.
  struct Release {
    const Context& c;
    ~Release() { c.Cancel(); }
  } release{count_ctx};
  kube::ResourceClient resource = client->Resource(gvr);

  // One item from the server's cache; its remaining count tells the rest.
  kube::ListOptions first_opts;
  first_opts.resource_version = "0";
  first_opts.limit = 1;
  first_opts.max_bytes = kMaxCountPageBytes;
  auto first = resource.List(count_ctx, first_opts);
  if (!first) return Fail(Error::Wrap("failed to count resources", first.error()));
  auto items = static_cast<int64_t>(first->items().size());
  // With the limit of 1, a page of one item and a remaining count of 41 gives 42.
  if (first->remaining_item_count) return items + *first->remaining_item_count;
  if (items == 0) return int64_t{0};
  // No continue token means that this page was the whole list: seven items in it give 7.
  if (first->continue_token.empty()) return items;  // the server ignored the limit

  // More pages but no remaining count: list everything once.
  kube::ListOptions all_opts;
  // Neither a limit nor a byte bound is set for this list. It runs under the same count_ctx, so
  // the time spent on the first page is taken from what it has left.
  all_opts.resource_version = "0";
  auto all = resource.List(count_ctx, all_opts);
  if (!all) return Fail(Error::Wrap("failed to count resources", all.error()));
  return static_cast<int64_t>(all->items().size());
}

Result<json::value> ClusterClient::CreateResource(const Context& ctx, const std::string& cluster,
                                                  const kube::GroupVersionResource& gvr, const std::string& ns,
                                                  const std::string& name, const json::value& obj) {
  (void)name;  // the object's metadata.name is what the server sees
  auto client = GetDynamicClient(cluster);
  if (!client) return Fail(Error::Wrapf(client.error(), "failed to get dynamic client for cluster {}", cluster));
  // An empty namespace addresses the resource without a namespace in its path, as cluster-scoped
  // kinds need.
  kube::ResourceClient resource = ns.empty() ? client->Resource(gvr) : client->Resource(gvr).Namespace(ns);
  auto created = resource.Create(ctx, obj);
  if (!created) return Fail(Error::Wrap("failed to create resource", created.error()));
  return created;
}

// Updates the object and creates it if the server does not have it. The result is the server's
// reply to whichever call succeeded.
Result<json::value> ClusterClient::UpdateResource(const Context& ctx, const std::string& cluster,
                                                  const kube::GroupVersionResource& gvr, const std::string& ns,
                                                  const std::string& name, const json::value& obj) {
  (void)name;
  auto client = GetDynamicClient(cluster);
  if (!client) return Fail(Error::Wrapf(client.error(), "failed to get dynamic client for cluster {}", cluster));
  kube::ResourceClient resource = ns.empty() ? client->Resource(gvr) : client->Resource(gvr).Namespace(ns);
  auto updated = resource.Update(ctx, obj);  // sent as given, resourceVersion included
  if (updated) return updated;
  // Only a not-found answer leads to the create. Other failures, such as a version conflict, go
  // back to the caller, since the object may well exist.
  if (!kube::IsNotFound(updated.error())) return Fail(Error::Wrap("failed to update resource", updated.error()));
  auto created = resource.Create(ctx, obj);
  if (!created) return Fail(Error::Wrap("failed to create resource", created.error()));
  return created;
}

Result<std::string> ClusterClient::GetPodLogs(const Context& ctx, const std::string& cluster, const std::string& ns,
                                              const std::string& pod, const std::string& container,
                                              const std::string& tail_lines) {
  auto client = GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrapf(client.error(), "failed to get client for cluster {}", cluster));

  kube::PodLogOptions opts;
  opts.container = container;
  // Without a container name the pod is read first, at the cost of one more request, and the first
  // entry of spec.containers is used. If there is none, the name stays empty and the log request
  // goes out without it.
  if (opts.container.empty()) {
    auto object = client->Pods(ns).Get(ctx, pod);
    if (!object) return Fail(Error::Wrap("failed to get pod", object.error()));
    const json::object* spec = ObjectField(*object, "spec");
    const json::value* containers = spec ? spec->if_contains("containers") : nullptr;
    if (containers && containers->is_array() && !containers->as_array().empty()) {
      const json::value& first = containers->as_array().front();
      opts.container = StringField(first.is_object() ? &first.as_object() : nullptr, "name");
    }
  }
  // An empty text gives 1000 lines and "50" gives 50, while "0", "-5" and "abc" leave tail_lines
  // unset.
  if (tail_lines.empty()) {
    opts.tail_lines = kDefaultTailLines;
  } else if (auto n = ParseInt(tail_lines); n && *n > 0) {
    opts.tail_lines = *n;
  }  // anything else: the whole log

  auto request = kube::PodLogRequest(ns, pod, opts);
  if (!request) return Fail(Error::Wrap("failed to get pod logs", request.error()));
  auto stream = client->client().Stream(ctx, std::move(*request));
  if (!stream) return Fail(Error::Wrap("failed to get pod logs", stream.error()));
  // The whole log is collected in memory. The outcome is tested only after the Cancel, so the
  // stream is closed after a failed read as well.
  auto text = (*stream)->ReadAll(ctx);
  (*stream)->Cancel();  // closing our side of the stream cannot fail
  if (!text) return Fail(Error::Wrap("failed to read pod logs", text.error()));
  return text;
}

// Gives one entry per XRD version, not per XRD: a definition with versions v1alpha1 and v1 yields
// two entries that differ only in version.
Result<std::vector<json::object>> ClusterClient::GetCrossplaneXRDs(const std::string& cluster) {
  auto client = GetDynamicClient(cluster);
  if (!client) return Fail(Error::Wrap("failed to get dynamic client", client.error()));
  Context ctx = Context::WithTimeout(Context::Background(), options_.timeouts.crossplane_list);
  auto list = client->Resource(kCompositeResourceDefinitions).List(ctx);
  ctx.Cancel();
  std::vector<json::object> entries;
  if (!list) {
    // A cluster that does not serve this resource type gives an empty list and success; other
    // errors are passed on.
    if (list.error().message().find(kServerCouldNotFind) != std::string::npos) return entries;  // no Crossplane
    return Fail(Error::Wrap("failed to list XRDs", list.error()));
  }
  for (const json::value& xrd : list->items()) {
    const json::object* spec = ObjectField(xrd, "spec");
    if (!spec) continue;
    const json::object* names = nullptr;
    // If names is missing the pointer stays null, kind and plural come out empty, and the test
    // inside the version loop drops the entry.
    if (const json::value* n = spec->if_contains("names"); n && n->is_object()) names = &n->as_object();
    std::string group = StringField(spec, "group");
    std::string kind = StringField(names, "kind");
    std::string plural = StringField(names, "plural");
    const json::value* versions = spec->if_contains("versions");
    if (!versions || !versions->is_array()) continue;
    for (const json::value& v : versions->as_array()) {
      if (!v.is_object()) continue;
      std::string version = StringField(&v.as_object(), "name");
      if (group.empty() || kind.empty() || plural.empty() || version.empty()) continue;
      // The namespaced value is fixed here and not read from the XRD.
      entries.push_back(json::object{
          {"group", group}, {"version", version}, {"kind", kind}, {"plural", plural}, {"namespaced", true}});
    }
  }
  return entries;
}

// Runs the cheapest test first: fixed groups without a request, then the XRD list, then the labels
// and annotations of the definition itself.
bool ClusterClient::IsCrossplaneResource(const std::string& cluster, const std::string& group,
                                         const std::string& version, const std::string& kind) {
  if (group == "apiextensions.crossplane.io" || group == "pkg.crossplane.io" || group == "secrets.crossplane.io") {
    return true;
  }
  auto xrds = GetCrossplaneXRDs(cluster);
  // The bool cannot carry an error, so a failed lookup reads as false. A failure here also ends
  // the search before the definition is tried.
  if (!xrds) return false;
  for (const json::object& e : *xrds) {
    // The kind argument is compared with the plural, case included, so this matches callers that
    // pass a resource name.
    if (StringField(&e, "group") == group && StringField(&e, "version") == version &&
        StringField(&e, "plural") == kind) {
      return true;
    }
  }
  auto client = GetDynamicClient(cluster);
  if (!client) return false;
  // Definitions are named plural.group, so a plural is formed from the kind: "Bucket" and
  // "buckets" both become "buckets", and with group example.org the name read is
  // "buckets.example.org".
  std::string plural = ToLower(kind);
  if (!plural.ends_with('s')) plural += 's';
  std::string crd_name = fmt::format("{}.{}", plural, group);
  Context ctx = Context::WithTimeout(Context::Background(), options_.timeouts.crossplane_crd_read);
  auto crd = client->Resource(kube::resources::kCustomResourceDefinitions).Get(ctx, crd_name);
  ctx.Cancel();
  if (!crd) return false;
  const json::object* metadata = ObjectField(*crd, "metadata");
  if (!metadata) return false;
  // The label's presence is enough; its value is not looked at.
  if (const json::value* labels = metadata->if_contains("labels");
      labels && labels->is_object() && labels->as_object().contains("crossplane.io/managed")) {
    return true;
  }
  if (const json::value* annotations = metadata->if_contains("annotations"); annotations && annotations->is_object()) {
    for (const auto& entry : annotations->as_object()) {
      // Matches anywhere in the annotation key, so a prefixed key such as
      // "meta.crossplane.io/provider" counts.
      if (std::string_view(entry.key()).find("crossplane.io") != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace halcyra::k8s
