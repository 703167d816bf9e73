// The Argo CD routes under /api/v1/cluster/argo, and what the resource API
// asks of Argo CD (whether it is installed, its resource rows). Every
// deadline starts fresh here, tied to no request: a client that goes away
// does not stop the work. Argo CD's own failures answer 502.
#include <chrono>

#include <boost/json.hpp>

#include "api/binding.h"
#include "api/handler.h"
#include "argo/client.h"
#include "argo/destinations.h"
#include "argo/stats.h"
#include "argo/topology.h"
#include "argo/tree.h"
#include "cache/cache.h"
#include "http/request_context.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::api {

namespace json = boost::json;
using std::chrono::seconds;

namespace {

// A positive detection is kept for 600 s and a negative one for 30 s, so an Argo CD installed
// later shows up within about half a minute, while a removed one may still be reported for up to
// ten minutes.
constexpr seconds kDetectInstalledTTL{600};
constexpr seconds kDetectAbsentTTL{30};
constexpr seconds kDetectNoClientTTL{10};
constexpr seconds kDetectTimeout{8};
constexpr seconds kResourcesTimeout{10};
constexpr seconds kCountTimeout{8};
constexpr size_t kCountsAtOnce = 5;
constexpr seconds kDestinationsTTL{60};
constexpr seconds kDestinationsTimeout{15};
constexpr seconds kListTTL{10};
constexpr seconds kListTimeout{20};
constexpr seconds kTopologyTTL{5};
// One budget for a whole build: resolver, tree and topology share a single context, so a slow
// early step leaves less time for the later ones.
constexpr seconds kTreeTimeout{30};
constexpr seconds kActionTimeout{30};
constexpr seconds kWriteActionTimeout{60};

// Both halves come from one build, so a cached reply never pairs a topology with another build's
// summary. The summary is set in each stored entry and the route dereferences it unchecked; an
// absent topology is written as null.
struct argoTopologyCacheEntry {
  std::optional<std::vector<argo::TopologyNode>> topology;
  std::shared_ptr<const argo::AppSummary> summary;
};

// T needs a ToJson(JsonWriter&) callable on a const item. An empty vector gives [], so a caller
// that wants null has to write it itself.
template <typename T>
void WriteArray(JsonWriter& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& i : items) i.ToJson(w);
  w.EndArray();
}

// The sync body: whatever cannot be read (no body, bad JSON, a key of the
// wrong type) stays false or empty.
argo::SyncOptions ReadSyncBody(std::string_view body) {
  argo::SyncOptions o;
  json::value v;
  // A body that is not an object yields the default options and no error, so the sync still goes
  // ahead; the rollback route answers 400 instead.
  if (!ParseJson(body, v) || !v.is_object()) return o;
  const json::object& b = v.get_object();
  // Writes only when the key holds a real JSON boolean: {"prune": true} sets the flag, while
  // {"prune": "true"} leaves it as it was.
  auto flag = [&](std::string_view k, bool& out) {
    if (const json::value* x = b.if_contains(k); x && x->is_bool()) out = x->get_bool();
  };
  // The parameter o hides the outer SyncOptions, which lets the same lambda read the body and each
  // entry of its resources list.
  auto text = [](const json::object& o, std::string_view k) {
    const json::value* x = o.if_contains(k);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  flag("prune", o.prune);
  flag("dryRun", o.dry_run);
  flag("force", o.force);
  flag("replace", o.replace);
  o.strategy = text(b, "strategy");
  o.revision = text(b, "revision");
  if (const json::value* res = b.if_contains("resources"); res && res->is_array()) {
    for (const auto& r : res->get_array()) {
      // Entries that are not objects are dropped, but an object with missing keys is kept with
      // empty texts: {"kind": "Pod"} becomes {"", "Pod", "", ""}. The order below must follow the
      // record's field order.
      if (!r.is_object()) continue;
      const json::object& ro = r.get_object();
      o.resources.push_back({text(ro, "group"), text(ro, "kind"), text(ro, "namespace"), text(ro, "name")});
    }
  }
  return o;
}

// Drops the error on purpose of its callers: without discovery they carry on with the resolver
// they already hold.
std::optional<kube::DiscoveryClient> Discovery(k8s::Interface& k8s, const std::string& cluster) {
  auto d = k8s.GetDiscoveryClient(cluster);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace

// ----- what the resource API asks

argo::Detection Handler::detectArgo(const std::string& cluster) const {
  const std::string key = cache::BuildKey("argo-detect", cluster);
  // Get and Set are used apart, not GetOrSet, because the lifetime depends on what is found.
  // Callers that miss at the same time may therefore each run the detection.
  if (auto hit = cache_->Get<argo::Detection>(key)) return **hit;
  auto metadata = k8s_->GetMetadataClient(cluster);
  auto dynamic = k8s_->GetDynamicClient(cluster);
  // Either client is enough to go on. With neither there is nothing to ask, so an empty detection
  // is cached for just 10 s and the cluster is tried again soon.
  if (!metadata && !dynamic) {
    cache_->Set(key, argo::Detection{}, kDetectNoClientTTL);
    return argo::Detection{};
  }
  auto typed = k8s_->GetClientForCluster(cluster);
  std::optional<kube::TypedClient> t = typed ? std::optional(*typed) : std::nullopt;
  std::optional<kube::MetadataClient> m = metadata ? std::optional(*metadata) : std::nullopt;
  std::optional<kube::DynamicClient> d = dynamic ? std::optional(*dynamic) : std::nullopt;
  argo::Detection found = argo::Detect(Context::WithTimeout(Context::Background(), kDetectTimeout), t, m, d);
  cache_->Set(key, found, found.installed ? kDetectInstalledTTL : kDetectAbsentTTL);
  return found;
}

// Falls back to "argocd" when detection gives no namespace, which includes the case where nothing
// is installed, so a name returned here is no proof that Argo CD is present.
std::string Handler::argoNamespace(const std::string& cluster) const {
  std::string ns = detectArgo(cluster).namespace_;
  return ns.empty() ? "argocd" : ns;
}

Result<std::vector<Resource>> Handler::getArgoResources(const std::string& cluster, bool with_counts) const {
  auto dynamic = k8s_->GetDynamicClient(cluster);
  if (!dynamic) return Fail(dynamic.error());
  auto types = argo::ListResources(Context::WithTimeout(Context::Background(), kResourcesTimeout),
                                   std::optional(*dynamic));
  if (!types) return Fail(types.error());
  std::vector<Resource> rows;
  for (const auto& t : *types) rows.push_back(Resource{t.name, t.group, t.version, t.kind, t.namespaced, {}});
  if (with_counts) {
    (void)ParallelForIndex(Context::Background(), rows.size(), kCountsAtOnce, [&](size_t i) {
      // The vector has its full size before the workers start and each index writes only its own
      // row, so no lock is needed. Adding or removing rows in here would break that.
      Resource& row = rows[i];
      auto n = k8s_->GetResourceCount(Context::WithTimeout(Context::Background(), kCountTimeout), cluster,
                                      {row.group, row.version, row.name});
      if (n) {
        row.count = *n;
      } else {
        // A failed count is logged and the row keeps its initial count; the other rows and the
        // reply as a whole are unaffected.
        logger::Logf("[Argo] failed to count {}: {}", row.name, n.error().message());
      }
    });
  }
  // Sorting has to follow the counting, since workers address rows by index. Rows of equal kind,
  // possible across groups, come out in no fixed order because std::sort is not stable.
  std::sort(rows.begin(), rows.end(), [](const Resource& a, const Resource& b) { return a.kind < b.kind; });
  return rows;
}

Result<argo::Client> Handler::buildArgoClient(const std::string& cluster) const {
  auto cc = k8s_->GetClientAndConfig(cluster);
  if (!cc) return Fail(cc.error());
  argo::Detection d = detectArgo(cluster);
  // Namespace and server name fall back separately, so a detection that found just the namespace
  // still gets the default server name. Every call builds a new client; only the detection behind
  // it is cached.
  return argo::NewClient(cc->client, cc->config, d.namespace_.empty() ? "argocd" : d.namespace_,
                         d.server_name.empty() ? "argocd-server" : d.server_name, *argo_clock_);
}

std::shared_ptr<const argo::DestinationMap> Handler::argoDestinations(const std::string& cluster) const {
  auto empty = std::make_shared<const argo::DestinationMap>();
  // Carries a partial map out of the loader, whose failure result has room for the error alone. It
  // stays null unless this very call ran the loader and the build failed, and then the empty map
  // is the answer.
  std::shared_ptr<const argo::DestinationMap> failed_map;
  auto got = cache_->GetOrSet(cache::BuildKey("argo-destinations", cluster), kDestinationsTTL,
                              [&]() -> Result<argo::DestinationMap> {
                                auto typed = k8s_->GetClientForCluster(cluster);
                                // No client counts as success with an empty map, so that map is
                                // cached for the full 60 s like any other.
                                if (!typed) return argo::DestinationMap{};
                                std::string ns = argoNamespace(cluster);
                                std::vector<argo::VClusterEntry> entries;
                                // A failed listing is not an error here: entries stays empty and
                                // the map is built without virtual clusters.
                                if (auto vcs = k8s_->ListVClusters(cluster)) {
                                  for (const auto& vc : *vcs) entries.push_back({vc.namespace_, vc.name});
                                }
                                auto [map, st] = argo::BuildDestinationMap(
                                    Context::WithTimeout(Context::Background(), kDestinationsTimeout), *typed, ns,
                                    entries);
                                if (!st) {
                                  failed_map = std::make_shared<const argo::DestinationMap>(std::move(map));
                                  return Fail(st.error());
                                }
                                return map;
                              });
  if (!got) {
    logger::Logf("[Argo] destination map failed: {}", got.error().message());
    return failed_map ? failed_map : empty;
  }
  return *got;
}

std::optional<argo::VClusterRef> Handler::resolveArgoDestinationVCluster(const std::string& cluster,
                                                                         const std::string& dest_name,
                                                                         const std::string& dest_server) const {
  auto map = argoDestinations(cluster);
  if (!map) return std::nullopt;
  // The name is tried before the server. A name that is unknown, or known with a kind other than
  // "vcluster", does not end the search: the server address, if given, is still looked up in its
  // normalized form.
  if (!dest_name.empty()) {
    if (auto it = map->by_name.find(dest_name); it != map->by_name.end() && it->second.kind == "vcluster") {
      return it->second.vcluster;
    }
  }
  if (dest_server.empty()) return std::nullopt;
  if (auto it = map->by_server.find(argo::normalizeServer(dest_server));
      it != map->by_server.end() && it->second.kind == "vcluster") {
    return it->second.vcluster;
  }
  return std::nullopt;
}

// ----- routes

void Handler::GetArgoDetection(http::RequestContext& rc) {
  // Every route here starts this way and sends nothing itself when the cluster is absent, so it
  // relies on requireCluster having answered the request.
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  argo::Detection d = detectArgo(*cluster);
  // The writer captures d by reference and so must run before this function returns; the same
  // holds for the other routes' writers.
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("detection");
            d.ToJson(w);
            w.EndObject();
          }));
}

void Handler::GetArgoDestinations(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto map = argoDestinations(*cluster);
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("destinations");
            map->ToJson(w);
            w.EndObject();
          }));
}

namespace {

// A missing client and a failed listing both come back as an empty list. The callers cache it as a
// normal result, so they show no applications until the 10 s entry runs out.
std::vector<argo::AppListEntry> ListApps(k8s::Interface& k8s, const std::string& cluster) {
  auto dynamic = k8s.GetDynamicClient(cluster);
  if (!dynamic) return {};
  auto list = argo::ListApplicationsSummary(Context::WithTimeout(Context::Background(), kListTimeout), *dynamic);
  return list ? std::move(*list) : std::vector<argo::AppListEntry>{};
}

}  // namespace

void Handler::GetArgoStats(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto stats = cache_->GetOrSet(cache::BuildKey("argo-stats", *cluster), kListTTL,
                                [&]() -> Result<argo::AppStats> { return argo::ComputeStats(ListApps(*k8s_, *cluster)); });
  // The loader cannot fail, so this covers a failure of GetOrSet itself: the reply keeps its
  // shape, with figures computed from no applications.
  argo::AppStats value = stats ? **stats : argo::ComputeStats({});
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("stats");
            value.ToJson(w);
            w.EndObject();
          }));
}

void Handler::GetArgoApplicationsSummary(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  auto list = cache_->GetOrSet(cache::BuildKey("argo-apps-summary", *cluster), kListTTL,
                               [&]() -> Result<std::vector<argo::AppListEntry>> { return ListApps(*k8s_, *cluster); });
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("items");
            WriteArray(w, list ? **list : std::vector<argo::AppListEntry>{});
            w.EndObject();
          }));
}

void Handler::GetArgoApplicationTree(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = PathSegment(rc, "namespace");
  std::string name = rc.Param("name");
  auto dynamic = k8s_->GetDynamicClient(*cluster);
  if (!dynamic) return respond(rc, 500, dynamic.error());
  Context ctx = Context::WithTimeout(Context::Background(), kTreeTimeout);
  // Stays default-constructed when discovery is unavailable; the tree is then built with that
  // resolver and the request does not fail for it.
  argo::ResourceResolver resolver;
  if (auto d = Discovery(*k8s_, *cluster)) resolver = argo::DiscoveryResolver(*d, ctx);
  auto summary = argo::BuildAppTree(ctx, *dynamic, resolver, ns, name);
  if (!summary) return respond(rc, 500, summary.error());
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("summary");
            summary->ToJson(w);
            w.EndObject();
          }));
}

void Handler::GetArgoApplicationTopology(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = PathSegment(rc, "namespace");
  std::string name = rc.Param("name");
  // The key holds cluster, namespace and name, since applications in different namespaces may
  // share a name. Errors inside the loader, from the client, the tree or the topology, all surface
  // below as a 500.
  auto entry = cache_->GetOrSet(
      cache::BuildKey("argo-topology", *cluster, ns, name), kTopologyTTL, [&]() -> Result<argoTopologyCacheEntry> {
        auto dynamic = k8s_->GetDynamicClient(*cluster);
        if (!dynamic) return Fail(dynamic.error());
        Context ctx = Context::WithTimeout(Context::Background(), kTreeTimeout);
        argo::ResourceResolver resolver;
        if (auto d = Discovery(*k8s_, *cluster)) resolver = argo::DiscoveryResolver(*d, ctx);
        // The tree's live checks and the topology's roots read the same
        // objects when both read the host cluster: read them once.
        argo::LiveObjects host_objects(*dynamic);
        auto summary = argo::BuildAppTree(ctx, *dynamic, resolver, ns, name, &host_objects);
        if (!summary) return Fail(summary.error());

        // These three say where live objects are read and start out as the host cluster. The
        // client and the shared objects must change together: host_objects holds host reads, which
        // must not be mixed with another cluster's client.
        kube::DynamicClient live = *dynamic;
        argo::ResourceResolver live_resolver = resolver;
        argo::LiveObjects* live_objects = &host_objects;
        if (!argo::IsLocalDestination(summary->dest_server, summary->dest_name)) {
          if (auto vc = resolveArgoDestinationVCluster(*cluster, summary->dest_name, summary->dest_server)) {
            auto conn = k8s_->ConnectVCluster(*cluster, vc->namespace_, vc->name);
            // A failed connection is only logged; the topology is then built with the host's
            // client, resolver and objects.
            if (!conn) {
              logger::Logf("[Argo] topology: vcluster connect failed for {}/{}: {}", vc->namespace_, vc->name,
                           conn.error().message());
            } else {
              if (auto vd = k8s_->GetDynamicClient(conn->id)) {
                live = *vd;
                live_objects = nullptr;  // another cluster: the topology reads its own
              }
              if (auto d = Discovery(*k8s_, conn->id)) live_resolver = argo::DiscoveryResolver(*d, ctx);
            }
          }
        }
        // Moves the summary out, so its destination fields must be read before this point. Shared
        // ownership lets the cache entry keep it alive after the loader returns, while
        // host_objects ends with the loader.
        auto shared = std::make_shared<const argo::AppSummary>(std::move(*summary));
        auto topology = argo::BuildTopology(ctx, &live, live_resolver, shared.get(), live_objects);
        if (!topology) return Fail(topology.error());
        return argoTopologyCacheEntry{std::move(*topology), shared};
      });
  if (!entry) return respond(rc, 500, entry.error());
  const argoTopologyCacheEntry& e = **entry;
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("topology");
            // Null and [] differ for the client: null means the build gave no topology, [] one
            // without nodes.
            if (e.topology) {
              WriteArray(w, *e.topology);
            } else {
              w.Null();
            }
            w.Key("summary");
            e.summary->ToJson(w);
            w.EndObject();
          }));
}

void Handler::GetArgoManagedResources(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string name = rc.Param("name");
  auto client = buildArgoClient(*cluster);
  // Failing to build the client answers 500, as the fault lies before Argo CD is asked; a failed
  // call to it answers 502 below.
  if (!client) return respond(rc, 500, client.error());
  auto items = client->ManagedResources(Context::WithTimeout(Context::Background(), kActionTimeout), name,
                                        PathSegment(rc, "namespace"));
  if (!items) {
    logger::Logf("[Argo] managed-resources failed for {}: {}", name, items.error().message());
    return respond(rc, 502, items.error());
  }
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("items");
            if (*items) {
              WriteArray(w, **items);
            } else {
              w.Null();
            }
            w.EndObject();
          }));
}

namespace {

ReplyBody Success() {
  return ReplyBody::Write([](JsonWriter& w) {
    w.BeginObject();
    w.Field("success", true);
    w.EndObject();
  });
}

}  // namespace

void Handler::ArgoSyncApplication(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string name = rc.Param("name");
  // Reading the body cannot fail, so the earliest error this route itself reports is the client's
  // 500.
  argo::SyncOptions opts = ReadSyncBody(rc.body());
  auto client = buildArgoClient(*cluster);
  if (!client) return respond(rc, 500, client.error());
  auto st = client->Sync(Context::WithTimeout(Context::Background(), kWriteActionTimeout), name,
                         PathSegment(rc, "namespace"), opts);
  if (!st) {
    logger::Logf("[Argo] sync failed for {}: {}", name, st.error().message());
    return respond(rc, 502, st.error());
  }
  respond(rc, 200, Success());
}

void Handler::ArgoRefreshApplication(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string name = rc.Param("name");
  // Only the exact text "true" asks for a hard refresh; hard=1, hard=True or no parameter gives a
  // normal one.
  bool hard = rc.Query("hard") == "true";
  auto client = buildArgoClient(*cluster);
  if (!client) return respond(rc, 500, client.error());
  auto st = client->Refresh(Context::WithTimeout(Context::Background(), kActionTimeout), name,
                            PathSegment(rc, "namespace"), hard);
  if (!st) {
    logger::Logf("[Argo] refresh failed for {}: {}", name, st.error().message());
    return respond(rc, 502, st.error());
  }
  respond(rc, 200, Success());
}

void Handler::ArgoRollbackApplication(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string name = rc.Param("name");
  // Keys that are missing or null leave these defaults: {"prune": true} gives id 0 and prune true,
  // and a body of plain null gives id 0 and prune false.
  int64_t id = 0;
  bool prune = false;
  // The body is checked before the client is built, so a malformed request gets its 400 without
  // any cluster lookup for Argo CD.
  auto body = DecodeJsonBody(rc.body());
  if (!body) return respond(rc, 400, body.error());
  if (auto st = RecordReader(*body, "rollbackRequestBody").Int("id", id).Bool("prune", prune).Done(); !st) {
    return respond(rc, 400, st.error());
  }
  auto client = buildArgoClient(*cluster);
  if (!client) return respond(rc, 500, client.error());
  auto st = client->Rollback(Context::WithTimeout(Context::Background(), kWriteActionTimeout), name,
                             PathSegment(rc, "namespace"), id, prune);
  if (!st) {
    logger::Logf("[Argo] rollback failed for {}: {}", name, st.error().message());
    return respond(rc, 502, st.error());
  }
  respond(rc, 200, Success());
}

}  // namespace halcyra::api
