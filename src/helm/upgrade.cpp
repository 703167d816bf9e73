// UpgradeReleaseValues: the next revision of a release rendered from its
// stored chart with new values, as Helm's upgrade action prepares it.
#include <mutex>
#include <optional>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/time.h"
#include "helm/actions.h"
#include "helm/render/render.h"
#include "helm/service.h"
#include "kube/rest/discovery.h"

namespace halcyra::helm {
namespace {

namespace json = boost::json;

std::string StringAt(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* p = v.get_object().if_contains(key);
  return p && p->is_string() ? std::string(p->get_string()) : std::string();
}

// .Capabilities from the cluster: its /version and every group-version and
// group-version/kind it serves, as Helm's action configuration reads them.
Result<render::Capabilities> ClusterCapabilities(const Context& ctx, k8s::Interface& access,
                                                 const std::string& cluster) {
  auto dc = access.GetDiscoveryClient(cluster);
  if (!dc) return Fail(Error::Wrap("could not get Kubernetes discovery client", dc.error()));
  auto version = dc->ServerVersion(ctx);
  if (!version) return Fail(Error::Wrap("could not get server version from Kubernetes", version.error()));
  render::Capabilities caps;
  caps.kube_version = StringAt(*version, "gitVersion");
  caps.kube_major = StringAt(*version, "major");
  caps.kube_minor = StringAt(*version, "minor");
  auto all = dc->ServerGroupsAndResources(ctx);
  if (!all) return Fail(Error::Wrap("could not get apiVersions from Kubernetes", all.error()));
  std::set<std::string> seen;
  auto add = [&](std::string v) {
    if (seen.insert(v).second) caps.api_versions.push_back(std::move(v));
  };
  if (const auto* groups = all->groups.is_object() ? all->groups.get_object().if_contains("groups") : nullptr;
      groups && groups->is_array()) {
    for (const auto& g : groups->get_array()) {
      const auto* versions = g.is_object() ? g.get_object().if_contains("versions") : nullptr;
      if (!versions || !versions->is_array()) continue;
      for (const auto& v : versions->get_array()) add(StringAt(v, "groupVersion"));
    }
  }
  for (const auto& list : all->resources) {
    const auto* resources = list.list.is_object() ? list.list.get_object().if_contains("resources") : nullptr;
    if (!resources || !resources->is_array()) continue;
    for (const auto& r : resources->get_array()) {
      std::string kind = StringAt(r, "kind");
      if (!kind.empty()) add(list.group_version + "/" + kind);
    }
  }
  return caps;
}

// Helm's lookup in a real upgrade: the kind's resource from the server's
// discovery of its group-version, then a get of the named object or a list
// of them all; a missing object (or a kind the group-version does not
// serve, whose request Helm sends to no resource) is an empty map.
tmpl::LookupFn ClusterLookup(kube::TypedClient client) {
  auto discovery = std::make_shared<kube::DiscoveryClient>(client.shared());
  return [client = std::move(client), discovery](const std::string& api_version, const std::string& kind,
                                                 const std::string& ns,
                                                 const std::string& name) -> Result<tmpl::Value> {
    const Context ctx = Context::Background();
    size_t slash = api_version.find('/');
    kube::GroupVersionResource gvr;
    if (slash == std::string::npos) {
      gvr.version = api_version;
    } else {
      gvr.group = api_version.substr(0, slash);
      gvr.version = api_version.substr(slash + 1);
    }
    auto resources = discovery->ServerResourcesForGroupVersion(ctx, api_version);
    if (!resources) {
      return Fail(Error::Wrap(
          fmt::format("unable to get apiresource from unstructured: {}/{}, Kind={}", gvr.group, gvr.version, kind),
          resources.error()));
    }
    bool namespaced = false;
    if (const auto* list = resources->is_object() ? resources->get_object().if_contains("resources") : nullptr;
        list && list->is_array()) {
      for (const auto& r : list->get_array()) {
        std::string resource = StringAt(r, "name");
        if (StringAt(r, "kind") != kind || resource.find('/') != std::string::npos) continue;
        gvr.resource = resource;
        const auto* n = r.get_object().if_contains("namespaced");
        namespaced = n && n->is_bool() && n->get_bool();
        break;
      }
    }
    if (gvr.resource.empty()) return tmpl::Value(tmpl::Map{});
    kube::ResourceClient rc = client.client().Resource(gvr);
    if (namespaced && !ns.empty()) rc = rc.Namespace(ns);
    // Objects decode as Kubernetes' unstructured objects do: whole numbers
    // as int64.
    if (!name.empty()) {
      auto obj = rc.Get(ctx, name);
      if (!obj) {
        if (obj.error().kind() == ErrorKind::kNotFound) return tmpl::Value(tmpl::Map{});
        return Fail(obj.error());
      }
      return tmpl::FromJson(*obj, true);
    }
    auto listed = rc.List(ctx);
    if (!listed) {
      if (listed.error().kind() == ErrorKind::kNotFound) return tmpl::Value(tmpl::Map{});
      return Fail(listed.error());
    }
    // Items of a list name their kind, as the unstructured list decoder
    // fills them in from the list's own.
    std::string list_kind = StringAt(listed->list, "kind");
    std::string item_kind = list_kind.ends_with("List") ? list_kind.substr(0, list_kind.size() - 4) : list_kind;
    std::string list_version = StringAt(listed->list, "apiVersion");
    for (auto& item : listed->items()) {
      if (!item.is_object()) continue;
      auto& o = item.get_object();
      if (StringAt(item, "apiVersion").empty() && StringAt(item, "kind").empty()) {
        o["kind"] = item_kind;
        o["apiVersion"] = list_version;
      }
    }
    return tmpl::FromJson(listed->list, true);
  };
}

json::object HookRecord(const render::Hook& h) {
  json::array events, policies;
  for (const auto& e : h.events) events.emplace_back(e);
  for (const auto& p : h.delete_policies) policies.emplace_back(p);
  return json::object{{"name", h.name},         {"kind", h.kind},     {"path", h.path},
                      {"manifest", h.manifest}, {"events", events},   {"last_run", json::object{{"started_at", ""}, {"completed_at", ""}, {"phase", ""}}},
                      {"weight", h.weight},     {"delete_policies", policies}};
}

}  // namespace

Result<Service::UpgradeResult> Service::UpgradeReleaseValues(const Context& ctx, const std::string& cluster,
                                                             const std::string& ns, const std::string& name,
                                                             const json::object* values, bool dry_run) {
  auto fail_get = [](const Error& e) { return Fail(Error::Wrap("failed to get existing release", e)); };
  auto fail_upgrade = [](const Error& e) { return Fail(Error::Wrap("failed to upgrade release", e)); };
  if (!IsValidNamespace(ns)) return fail_get(Error("namespace is invalid: " + ns, ErrorKind::kInvalid));
  if (!IsValidReleaseName(name)) return fail_get(Error("release name is invalid: " + name, ErrorKind::kInvalid));
  auto lock = ClusterLock(cluster);
  std::unique_lock guard(*lock);
  auto config = getActionConfig(cluster, ns);
  if (!config) return Fail(config.error());
  auto last = (*config)->Last(ctx, name);
  if (!last) return fail_get(last.error());
  const ReleaseRecord& current = last->record;
  if (!current.HasChart()) return Fail("existing release has no chart");
  // Helm's pessimistic lock: a newest revision still pending-install,
  // pending-upgrade or pending-rollback means another operation runs.
  if (std::string st = current.Status(); st == "pending-install" || st == "pending-upgrade" || st == "pending-rollback") {
    return fail_upgrade(Error("another operation (install/upgrade/rollback) is in progress"));
  }
  const json::object& chart_json = current.json().at("chart").as_object();
  auto chart = render::ChartFromRecord(chart_json);
  if (!chart) return fail_upgrade(chart.error());
  if (chart->HasDependencies()) {
    return fail_upgrade(Error(fmt::format("chart {} has dependencies, which a release does not store", chart->Name())));
  }

  // Helm's rule when neither reset nor reuse is asked: empty new values
  // keep the current user-supplied ones. Whole numbers of a request stay
  // integers; stored values read as Go's JSON decoder reads them.
  json::object config_values;
  tmpl::Value user{tmpl::Map{}};
  if (values && !values->empty()) {
    config_values = *values;
    user = tmpl::FromJson(json::value(*values), true);
  } else if (const auto* kept = current.Config()) {
    config_values = *kept;
    user = tmpl::FromJson(json::value(*kept), false);
  }

  auto caps = ClusterCapabilities(ctx, *k8s_client_, cluster);
  if (!caps) return fail_upgrade(caps.error());
  int64_t revision = current.Version() + 1;
  render::ReleaseOptions options{.name = name, .ns = ns, .revision = revision, .is_upgrade = true};
  // lookup reads the cluster in a real upgrade, and nothing in a dry run.
  std::optional<kube::TypedClient> client;
  tmpl::LookupFn lookup;
  if (!dry_run) {
    auto made = ChangeClient(cluster);
    if (!made) return fail_upgrade(made.error());
    client = std::move(*made);
    lookup = ClusterLookup(*client);
  }
  auto rendered = render::RenderChart(*chart, render::CoalesceValues(*chart, user), options, *caps, lookup);
  if (!rendered) return fail_upgrade(rendered.error());

  // The next revision's record as Helm builds it.
  std::string now = Time::NowLocal().FormatRFC3339Nano();
  json::object info;
  if (const auto* ci = current.json().if_contains("info"); ci && ci->is_object()) {
    if (const auto* fd = ci->get_object().if_contains("first_deployed")) info["first_deployed"] = *fd;
  }
  info["last_deployed"] = now;
  info["deleted"] = "";
  info["description"] = dry_run ? "Dry run complete" : "Preparing upgrade";
  info["status"] = "pending-upgrade";
  if (!rendered->notes.empty()) info["notes"] = rendered->notes;
  json::array hooks;
  for (const auto& h : rendered->hooks) hooks.push_back(HookRecord(h));
  json::object record{{"name", name},
                      {"info", info},
                      {"chart", chart_json},
                      {"config", config_values},
                      {"manifest", rendered->manifest},
                      {"version", revision},
                      {"namespace", ns}};
  if (!hooks.empty()) record["hooks"] = std::move(hooks);
  ReleaseRecord next(std::move(record));

  if (dry_run) return UpgradeResult{SummaryOf(next, last->labels), next.Manifest()};

  // Once started, Helm's action runs to its end whatever the caller does.
  ReleaseActions actions(**config, *client, schemas_, change_settings_);
  LoadedRevision target{std::move(next), last->labels};
  LoadedRevision from = *last;
  if (auto st = actions.Upgrade(Context::Background(), from, target); !st) return fail_upgrade(st.error());
  return UpgradeResult{target.Summary(), target.record.Manifest()};
}

}  // namespace halcyra::helm
