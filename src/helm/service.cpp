/*
 * Validates names, takes the cluster's reader/writer lock, and lets a cached action configuration
 * do the storage work before its results are reshaped into the service's models. Reads of one
 * release's newest revision go through ReadNewest, and rollback and uninstall go through Change,
 * which holds the lock exclusively. Listings of a whole cluster run one listReleasesInNamespace
 * per namespace. ListReleases gathers these into slots and sorts them, while StreamReleases hands
 * them to RunProducer, which forwards them through queues as they finish. The cluster lock is
 * taken before the configuration cache's lock, and neither map lock is held during a cluster call.
 */
#include "helm/service.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/time.h"
#include "kube/rest/client.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::helm {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds Since(SteadyClock::time_point start) { return SteadyClock::now() - start; }

// Upper-case letters are left out on purpose: "Web" is no DNS-1123 label.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One DNS-1123 label: lower-case letters, digits and '-', starting and
// ending with a letter or digit.
bool IsLabel(std::string_view s) {
  // The empty test has to come first, because front() and back() are undefined on an empty view.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

// The namespace of each result of one listing, with its outcome.
struct NamespaceResult {
  // In the collected listing an empty value marks a slot that no worker filled.
  std::string namespace_;
  std::vector<Release> releases;
  std::optional<Error> err;
  // Measured by the collected listing only; the stream leaves it at zero.
  std::chrono::nanoseconds duration{0};
};

// Names compare byte by byte. Entries equal in both namespace and name keep the order in which
// they arrived.
void SortByNamespaceThenName(std::vector<Release>& releases) {
  std::stable_sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
    if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
    return a.name < b.name;
  });
}

// The namespace is checked first, so when both are invalid the error names the namespace.
Status CheckNames(const std::string& ns, const std::string& name) {
  if (!IsValidNamespace(ns)) return Fail("namespace is invalid: " + ns, ErrorKind::kInvalid);
  if (!IsValidReleaseName(name)) return Fail("release name is invalid: " + name, ErrorKind::kInvalid);
  return {};
}

// An item without a string metadata.name is skipped rather than failing the call, so the result
// can be shorter than the cluster's list.
Result<std::vector<std::string>> NamespaceNames(const Context& ctx, const kube::TypedClient& client) {
  auto list = client.Namespaces().List(ctx);
  if (!list) return Fail(list.error());
  std::vector<std::string> names;
  names.reserve(list->items().size());
  for (const auto& item : list->items()) {
    const auto* meta = item.is_object() ? item.get_object().if_contains("metadata") : nullptr;
    const auto* name = meta && meta->is_object() ? meta->get_object().if_contains("name") : nullptr;
    if (name && name->is_string()) names.emplace_back(name->get_string());
  }
  return names;
}

}  // namespace

// Cuts the name at its dots and requires each piece to be a label. "web.v1" is checked as "web"
// and "v1"; "a..b" fails on the empty piece between the dots, and "web." fails on the empty piece
// after the last one, where substr at exactly the end yields an empty view.
bool IsValidReleaseName(std::string_view name) {
  if (name.empty() || name.size() > 53) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    if (!IsLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The 63-character limit is tested here because IsLabel has none; pieces of a release name are
// already bounded by the 53 characters of the whole.
bool IsValidNamespace(std::string_view ns) { return ns.size() <= 63 && IsLabel(ns); }

// The producer tasks hold `this` and use the locks and the configuration cache, so they must have
// finished before the members are destroyed. The wait lasts as long as the streams still running.
Service::~Service() { producers_.JoinAll(); }

// Callers for one cluster must all get the same mutex, so an entry stays in the map once made.
// Removing one while somebody holds it would give the next caller a fresh lock and end the
// exclusion.
std::shared_ptr<SharedMutex> Service::ClusterLock(const std::string& cluster) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[cluster];
  if (!slot) slot = std::make_shared<SharedMutex>();
  return slot;
}

Result<std::shared_ptr<const ActionConfig>> Service::getActionConfig(const std::string& cluster,
                                                                    const std::string& ns) {
  // For example "prod:web"; the query across all namespaces passes an empty namespace and is
  // cached under "prod:".
  std::string key = cluster + ":" + ns;
  {
    // The block releases this lock before the cluster look-up, so a slow cluster does not hold up
    // cache hits of others. A hit returns without asking whether the cluster can still be had.
    std::shared_lock lock(config_cache_mu_);
    if (auto it = config_cache_.find(key); it != config_cache_.end()) return it->second;
  }
  // The configuration reads the cluster's clients on every action; this
  // look-up only tells whether the cluster can be had at all.
  if (auto cc = k8s_client_->GetClientAndConfig(cluster); !cc) {
    return Fail(Error::Wrapf(cc.error(), "failed to get k8s config for cluster {}", cluster));
  }
  auto config = std::make_shared<const ActionConfig>(*k8s_client_, cluster, ns);
  std::unique_lock lock(config_cache_mu_);
  // Two threads that both missed each build a configuration and the later one replaces the
  // earlier. The first caller's copy stays valid through its shared_ptr.
  config_cache_[key] = config;
  return config;
}

void Service::InvalidateConfigCache(const std::string& cluster) {
  std::unique_lock lock(config_cache_mu_);
  // The colon belongs to the prefix: invalidating "prod" must not drop "prod2:web". Operations
  // already holding a configuration keep it alive through their own shared_ptr.
  std::string prefix = cluster + ":";
  std::erase_if(config_cache_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

Result<k8s::ClientAndConfig> Service::GetK8sClient(const std::string& cluster) {
  return k8s_client_->GetClientAndConfig(cluster);
}

// Takes no cluster lock itself. ListReleases holds it shared while the workers run this, and since
// the lock prefers writers, a worker asking for it again could wait behind a writer that is itself
// waiting for ListReleases to finish.
Result<std::vector<Release>> Service::listReleasesInNamespace(const Context& ctx, const std::string& cluster,
                                                              const std::string& ns) {
  auto config_start = SteadyClock::now();
  auto config = getActionConfig(cluster, ns);
  if (!config) return Fail(config.error());
  auto config_time = Since(config_start);
  auto list_start = SteadyClock::now();
  auto releases = (*config)->List(ctx);
  auto list_time = Since(list_start);
  // Either step over 500 ms is enough to log. The line is written before the outcome is examined,
  // so a slow failure is logged too, with releases=0.
  if (config_time > std::chrono::milliseconds(500) || list_time > std::chrono::milliseconds(500)) {
    logger::Logf("[Helm] Slow namespace {}: config={}, list={}, releases={}", ns, FormatGoDuration(config_time),
                 FormatGoDuration(list_time), releases ? releases->size() : 0);
  }
  if (!releases) {
    // A namespace without releases is an ordinary empty result. Both the kind and the text must
    // match, so that another kind of not-found error is still reported as a failure.
    if (releases.error().Is(ErrorKind::kNotFound) && releases.error().HasMessage(kReleaseNotFound)) {
      return std::vector<Release>{};
    }
    return Fail(Error::Wrap("failed to list releases", releases.error()));
  }
  return releases;
}

Result<std::vector<Release>> Service::ListReleases(const Context& ctx, const std::string& cluster,
                                                   const std::string& ns, bool all_namespaces) {
  logger::Logf("[Helm] ListReleases called: cluster={}, namespace={}, allNamespaces={}", cluster, ns,
               all_namespaces);
  // With `all_namespaces` the namespace argument is not used, so it is not checked either.
  if (!all_namespaces && !IsValidNamespace(ns)) {
    return Fail(Error::Wrap("failed to list releases", Error("namespace is invalid: " + ns, ErrorKind::kInvalid)));
  }
  auto lock = ClusterLock(cluster);
  // The guard is declared after the shared_ptr and so destroyed before it, which keeps the mutex
  // alive until it has been unlocked.
  std::shared_lock guard(*lock);
  if (all_namespaces) return listReleasesAllNamespacesParallel(ctx, cluster);
  return listReleasesInNamespace(ctx, cluster, ns);
}

// A namespace that fails is logged and left out, so the call can succeed with a partial list, or
// an empty one if they all fail. Only a failure to get the client, or of the fallback query, fails
// the whole call.
Result<std::vector<Release>> Service::listReleasesAllNamespacesParallel(const Context& ctx,
                                                                        const std::string& cluster) {
  auto start = SteadyClock::now();
  auto cc = k8s_client_->GetClientAndConfig(cluster);
  if (!cc) return Fail(Error::Wrap("failed to get k8s client", cc.error()));
  auto namespaces = NamespaceNames(ctx, cc->client);
  // The single query needs no namespace names, so it can still answer when they cannot be listed.
  if (!namespaces) {
    logger::Logf("[Helm] Failed to list namespaces, falling back to single query: {}",
                 namespaces.error().message());
    return listReleasesAllNamespacesFallback(ctx, cluster);
  }
  logger::Logf("[Helm] Listed {} namespaces in {}", namespaces->size(), FormatGoDuration(Since(start)));
  // Besides saving work, this guarantees at least one slot below; without one, `slowest` would
  // still be null when the summary line reads it.
  if (namespaces->empty()) return std::vector<Release>{};

  // Each worker writes only its own slot; a worker that never got a slot
  // before the context ended reports the context's error.
  std::vector<NamespaceResult> results(namespaces->size());
  auto parallel_start = SteadyClock::now();
  // The body refers to locals of this function, and the slots are read without a lock as soon as
  // the call returns, so both depend on its returning only after the workers are done.
  ParallelForIndex(ctx, namespaces->size(), kListConcurrency, [&](size_t i) {
    auto t0 = SteadyClock::now();
    auto releases = listReleasesInNamespace(ctx, cluster, (*namespaces)[i]);
    results[i].duration = Since(t0);
    if (releases) {
      results[i].releases = std::move(*releases);
    } else {
      results[i].err = releases.error();
    }
    // Marks the slot as filled; the loop below takes an empty namespace for an index that never
    // ran.
    results[i].namespace_ = (*namespaces)[i];
  });
  auto parallel_time = Since(parallel_start);

  std::vector<Release> all;
  size_t with_releases = 0;
  const NamespaceResult* slowest = nullptr;
  for (size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (r.namespace_.empty()) {  // skipped: the context ended first
      r.namespace_ = (*namespaces)[i];
      r.err = ctx.Err().value_or(CanceledError());
    }
    // Failed namespaces count as well, since a time-out is often the slowest. On a tie the earlier
    // one stays.
    if (!slowest || r.duration > slowest->duration) slowest = &r;
    if (r.err) {
      logger::Logf("[Helm] Error fetching releases from namespace {}: {}", r.namespace_, r.err->message());
      continue;
    }
    if (r.releases.empty()) continue;
    ++with_releases;
    std::move(r.releases.begin(), r.releases.end(), std::back_inserter(all));
  }
  logger::Logf(
      "[Helm] Parallel fetch: {} namespaces, {} with releases, {} total releases, slowest: {} ({}), parallel time: "
      "{}, total: {}",
      namespaces->size(), with_releases, all.size(), slowest->namespace_, FormatGoDuration(slowest->duration),
      FormatGoDuration(parallel_time), FormatGoDuration(Since(start)));
  SortByNamespaceThenName(all);
  return all;
}

// An empty namespace selects all of them in one query. Unlike the parallel listing it has no
// partial result: an error other than "no release" fails the whole call.
Result<std::vector<Release>> Service::listReleasesAllNamespacesFallback(const Context& ctx,
                                                                        const std::string& cluster) {
  auto config = getActionConfig(cluster, "");
  if (!config) return Fail(config.error());
  auto releases = (*config)->List(ctx);
  if (!releases) {
    if (releases.error().HasMessage(kReleaseNotFound)) return std::vector<Release>{};
    return Fail(Error::Wrap("failed to list releases", releases.error()));
  }
  SortByNamespaceThenName(*releases);
  return releases;
}

// The namespaces are listed before returning, so those failures reach the caller as an error and
// not through the stream.
Result<ReleaseStream> Service::StreamReleases(const Context& ctx, const std::string& cluster) {
  auto lock = ClusterLock(cluster);
  std::shared_lock guard(*lock);
  auto cc = k8s_client_->GetClientAndConfig(cluster);
  if (!cc) return Fail(Error::Wrap("failed to get k8s client", cc.error()));
  auto namespaces = NamespaceNames(ctx, cc->client);
  if (!namespaces) return Fail(Error::Wrap("failed to list namespaces", namespaces.error()));
  size_t n = namespaces->size();
  // Up to 50 batches may wait before the producer has to wait for the consumer. The progress queue
  // holds the first value and one per namespace, so 3 namespaces need 4 places and TryPush finds
  // room even if nobody reads progress.
  ReleaseStream stream{std::make_shared<BoundedQueue<std::vector<Release>>>(50),
                       std::make_shared<BoundedQueue<StreamProgress>>(n + 1)};
  stream.progress->TryPush(StreamProgress{static_cast<int64_t>(n), 0});
  // The arguments are captured by value because the task outlives this call; the copied stream
  // shares its queues with the returned one. `mutable` lets the name list be moved on instead of
  // copied.
  producers_.Start([this, ctx, cluster, namespaces = std::move(*namespaces), stream]() mutable {
    RunProducer(ctx, std::move(cluster), std::move(namespaces), std::move(stream));
  });
  return stream;
}

// Works as two tasks: a helper runs the listings and fills `results`, while this one counts them
// and forwards the batches. A slow consumer therefore holds up the forwarding but not the
// listings.
void Service::RunProducer(Context ctx, std::string cluster, std::vector<std::string> namespaces,
                          ReleaseStream stream) {
  const size_t n = namespaces.size();
  // The capacity is at least 1 even without namespaces; in that case the helper closes the queue
  // at once and the stream ends after its {0, 0}.
  auto results = std::make_shared<BoundedQueue<NamespaceResult>>(std::max<size_t>(n, 1));
  // The workers, 20 at a time; the queue has room for every result, so no
  // worker waits to deliver, and it is closed once all have delivered.
  producers_.Start([this, ctx, cluster, namespaces, results] {
    // Elements are char rather than bool because workers write neighbouring ones at the same time,
    // and vector<bool> packs several into one word, which would be a data race.
    std::vector<char> delivered(namespaces.size(), 0);
    ParallelForIndex(ctx, namespaces.size(), kListConcurrency, [&](size_t i) {
      auto releases = listReleasesInNamespace(ctx, cluster, namespaces[i]);
      NamespaceResult r{namespaces[i], {}, {}, {}};
      if (releases) {
        r.releases = std::move(*releases);
      } else {
        r.err = releases.error();
      }
      delivered[i] = 1;
      results->TryPush(std::move(r));
    });
    // Indexes skipped because the context ended still get a result carrying the error, so the
    // number of results equals the number of namespaces.
    for (size_t i = 0; i < namespaces.size(); ++i) {
      if (!delivered[i]) {
        results->TryPush(NamespaceResult{namespaces[i], {}, ctx.Err().value_or(CanceledError()), {}});
      }
    }
    // Ends the Pop loop below once the remaining results are drained; it must come after the last
    // push.
    results->Close();
  });

  int64_t completed = 0;
  // Waits without the stream's context, so that results delivered after a cancellation are still
  // counted.
  while (auto r = results->Pop(Context::Background())) {
    ++completed;
    // Sent before the batch and also for failed or empty namespaces, so progress can run ahead of
    // the batches: {5, 3} may be visible while the third namespace's releases still wait for room.
    stream.progress->TryPush(StreamProgress{static_cast<int64_t>(n), completed});
    if (r->err) {
      if (!r->err->HasMessage(kReleaseNotFound)) {
        logger::Logf("[Helm] Stream error for namespace {}: {}", r->namespace_, r->err->message());
      }
      continue;
    }
    if (r->releases.empty()) continue;
    // When the batch can't be delivered, forwarding stops. The helper needs no reader to finish,
    // since its queue has room for the rest.
    if (!stream.batches->Push(ctx, std::move(r->releases))) break;
  }
  // In this order, a consumer that finds the batch queue closed knows that progress is complete
  // too.
  stream.progress->Close();
  stream.batches->Close();
}

// Sets five fields only; chart, values, manifest and notes keep their defaults.
Result<Release> Service::ParseReleaseFromSecret(const boost::json::value& object) {
  auto rev = ReadStoredRevision(object);
  if (!rev) return Fail(rev.error());
  Release r;
  r.name = rev->name;
  r.namespace_ = rev->namespace_;
  r.status = rev->status;
  r.revision = rev->version;
  r.updated = rev->created;
  return r;
}

namespace {

// The failure texts of the reads: the detail's own not-found text, else
// "failed to get release: %w"; or one wrapping text for every failure.
Service::ReadFailure DetailFailure(const std::string& ns, const std::string& name) {
  return [ns, name](const Error& e) -> std::unexpected<Error> {
    // The not-found error is replaced by a text naming the release, not wrapped. Name check
    // failures take the other path, giving "failed to get release: release name is invalid: ...".
    if (e.HasMessage(kReleaseNotFound)) return Failf("release {} not found in namespace {}", name, ns);
    return Fail(Error::Wrap("failed to get release", e));
  };
}

Service::ReadFailure WrappedFailure(std::string text) {
  return [text = std::move(text)](const Error& e) -> std::unexpected<Error> { return Fail(Error::Wrap(text, e)); };
}

// A null object, a missing key or a value that is no array gives an empty list, and elements that
// aren't strings are skipped: ["a", 3, "b"] becomes "a", "b".
std::vector<std::string> Strings(const boost::json::object* o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// A value of another type counts as missing, so a numeric appVersion of 2 reads as "".
std::string Text(const boost::json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

ChartMetadata MetadataOf(const boost::json::object& meta) {
  ChartMetadata m;
  m.name = Text(&meta, "name");
  m.version = Text(&meta, "version");
  m.app_version = Text(&meta, "appVersion");
  m.description = Text(&meta, "description");
  m.home = Text(&meta, "home");
  m.icon = Text(&meta, "icon");
  m.sources = Strings(&meta, "sources");
  m.keywords = Strings(&meta, "keywords");
  if (const auto* list = meta.if_contains("maintainers"); list && list->is_array()) {
    for (const auto& e : list->get_array()) {
      // Only the name is kept; a maintainer object without one adds an empty string.
      if (e.is_object()) m.maintainers.push_back(Text(&e.get_object(), "name"));
    }
  }
  return m;
}

Hook HookOf(const boost::json::object& h) {
  Hook hook;
  hook.name = Text(&h, "name");
  hook.kind = Text(&h, "kind");
  hook.path = Text(&h, "path");
  hook.events = Strings(&h, "events");
  // A missing or non-numeric weight leaves the field's default.
  if (const auto* w = h.if_contains("weight"); w && w->is_number()) hook.weight = w->to_number<int64_t>();
  hook.delete_policies = Strings(&h, "delete_policies");
  return hook;
}

}  // namespace

Result<LoadedRevision> Service::ReadNewest(const Context& ctx, const std::string& cluster, const std::string& ns,
                                          const std::string& name, const ReadFailure& fail) {
  // Checked before the lock, so an invalid name neither waits behind a running change nor reaches
  // the cluster.
  if (auto st = CheckNames(ns, name); !st) return fail(st.error());
  auto lock = ClusterLock(cluster);
  std::shared_lock guard(*lock);
  auto config = getActionConfig(cluster, ns);
  if (!config) return Fail(config.error());
  auto last = (*config)->Last(ctx, name);
  if (!last) return fail(last.error());
  // The revision is returned by value and the lock ends here; callers shape their results without
  // holding up changes.
  return last;
}

Result<ReleaseDetail> Service::GetRelease(const Context& ctx, const std::string& cluster, const std::string& ns,
                                          const std::string& name) {
  auto last = ReadNewest(ctx, cluster, ns, name, DetailFailure(ns, name));
  if (!last) return Fail(last.error());
  const auto& rec = last->record;
  ReleaseDetail d;
  d.release = last->Summary();
  // A record without user-supplied values leaves the field unset rather than failing.
  if (const auto* config_values = rec.Config()) d.release.values = *config_values;
  d.release.manifest = rec.Manifest();
  d.release.notes = rec.Notes();
  if (const auto* meta = rec.ChartMetadataJson()) d.chart_metadata = MetadataOf(*meta);
  if (const auto* hooks = rec.Hooks()) {
    for (const auto& h : *hooks) {
      if (h.is_object()) d.hooks.push_back(HookOf(h.get_object()));
    }
  }
  d.resources = parseManifestResources(d.release.manifest);
  return d;
}

Result<Release> Service::GetReleaseBasic(const Context& ctx, const std::string& cluster, const std::string& ns,
                                         const std::string& name) {
  auto last = ReadNewest(ctx, cluster, ns, name, DetailFailure(ns, name));
  if (!last) return Fail(last.error());
  return last->Summary();
}

Result<std::optional<boost::json::object>> Service::GetReleaseValues(const Context& ctx, const std::string& cluster,
                                                                     const std::string& ns, const std::string& name,
                                                                     bool all) {
  auto last = ReadNewest(ctx, cluster, ns, name, WrappedFailure("failed to get values"));
  if (!last) return Fail(last.error());
  // The stored chart defaults are merged with the user's values even when the release has none of
  // its own.
  if (all) return std::optional(CoalesceValues(last->record.ChartValues(), last->record.Config()));
  if (const auto* values = last->record.Config()) return std::optional(*values);
  // A successful result holding no object, so callers can tell "no values supplied" from a failed
  // read.
  return std::optional<boost::json::object>();
}

Result<std::string> Service::GetReleaseManifest(const Context& ctx, const std::string& cluster,
                                                const std::string& ns, const std::string& name) {
  auto last = ReadNewest(ctx, cluster, ns, name, WrappedFailure("failed to get release"));
  if (!last) return Fail(last.error());
  return last->record.Manifest();
}

Result<std::vector<HistoryEntry>> Service::GetReleaseHistory(const Context& ctx, const std::string& cluster,
                                                             const std::string& ns, const std::string& name,
                                                             int64_t max) {
  (void)max;  // Helm's history returns every stored revision whatever its maximum
  if (auto st = CheckNames(ns, name); !st) return Fail(Error::Wrap("failed to get release history", st.error()));
  auto lock = ClusterLock(cluster);
  std::shared_lock guard(*lock);
  auto config = getActionConfig(cluster, ns);
  if (!config) return Fail(config.error());
  auto history = (*config)->History(ctx, name);
  if (!history) {
    // A release without revisions has an empty history here, whereas GetRelease reports the same
    // case as an error.
    if (history.error().HasMessage(kReleaseNotFound)) return std::vector<HistoryEntry>{};
    return Fail(Error::Wrap("failed to get release history", history.error()));
  }
  std::vector<HistoryEntry> out;
  out.reserve(history->size());
  for (const auto& rev : *history) {
    Release s = rev.Summary();
    HistoryEntry e;
    e.revision = s.revision;
    e.status = s.status;
    e.updated = s.updated;
    e.description = s.description;
    // Gives for example "nginx-1.2.3". Without chart metadata the field stays empty, where the
    // concatenation would have produced a bare "-".
    if (rev.record.ChartMetadataJson()) e.chart = s.chart + "-" + s.chart_version;
    e.app_version = s.app_version;
    out.push_back(std::move(e));
  }
  // Newest first whatever the storage order: revisions 1, 3, 2 come out as 3, 2, 1.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.revision > b.revision; });
  return out;
}

// Helm's client makes a REST client of its own for each kind it touches,
// each with a budget of 100 requests at once, so a change of a few hundred
// objects is never held back by a rate. A change here gets a client of its
// own over the cluster's connections without a rate either.
Result<kube::TypedClient> Service::ChangeClient(const std::string& cluster) {
  auto cc = k8s_client_->GetClientAndConfig(cluster);
  if (!cc) return Fail(cc.error());
  // With no configuration to build from, the change uses the cluster's existing client.
  if (!cc->config) return cc->client;
  // A copy, so that clearing the rate does not alter the configuration other users of the cluster
  // share.
  kube::RestConfig unthrottled = *cc->config;
  unthrottled.qps = 0;
  auto made = kube::Client::New(unthrottled);
  if (!made) return Fail(made.error());
  return kube::TypedClient(std::move(*made));
}

// The exclusive lock is held until the action returns, readiness waits included, so no locked read
// or other change of the cluster runs meanwhile. The action must not call a method of this service
// that takes the cluster's lock, which would deadlock, nor keep the ReleaseActions reference,
// which is gone afterwards.
Status Service::Change(const std::string& cluster, const std::string& ns, const std::string& name,
                       std::string_view fail, const std::function<Status(ReleaseActions&)>& action) {
  if (auto st = CheckNames(ns, name); !st) return Fail(Error::Wrap(fail, st.error()));
  auto lock = ClusterLock(cluster);
  std::unique_lock guard(*lock);
  auto config = getActionConfig(cluster, ns);
  // Returned without the `fail` text, as in ReadNewest; the other failures here carry it.
  if (!config) return Fail(config.error());
  auto client = ChangeClient(cluster);
  if (!client) return Fail(Error::Wrap(fail, client.error()));
  ReleaseActions actions(**config, *client, schemas_, change_settings_);
  if (auto st = action(actions); !st) return Fail(Error::Wrap(fail, st.error()));
  return {};
}

Status Service::RollbackRelease(const Context& ctx, const std::string& cluster, const std::string& ns,
                                const std::string& name, int64_t revision) {
  (void)ctx;  // once started, Helm's action runs to its end
  return Change(cluster, ns, name, "failed to rollback release", [&](ReleaseActions& actions) {
    // The background context keeps a caller's cancellation from stopping a half-applied rollback.
    // Capturing by reference works because Change runs the action before it returns.
    return actions.Rollback(Context::Background(), name, revision);
  });
}

Status Service::UninstallRelease(const Context& ctx, const std::string& cluster, const std::string& ns,
                                 const std::string& name, bool keep_history) {
  (void)ctx;
  return Change(cluster, ns, name, "failed to uninstall release", [&](ReleaseActions& actions) {
    return actions.Uninstall(Context::Background(), name, keep_history);
  });
}

// Splits the text at "---" and scans each piece line by line, keeping a kind, name and namespace.
// "kind: Service", "metadata:", "  name: web" yields Service/web with an empty namespace.
std::vector<ManagedResource> Service::parseManifestResources(std::string_view manifest) {
  std::vector<ManagedResource> out;
  // Returns a view into the manifest, not a copy. Blank text is handled first, since otherwise the
  // length would be computed from npos.
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  size_t pos = 0;
  for (;;) {
    size_t sep = manifest.find("---", pos);
    std::string_view piece = trim(manifest.substr(pos, sep == std::string_view::npos ? std::string_view::npos
                                                                                      : sep - pos));
    // Skips the empty piece in front of a leading separator.
    if (!piece.empty()) {
      ManagedResource r;
      bool in_metadata = false;
      size_t line_start = 0;
      for (;;) {
        size_t nl = piece.find('\n', line_start);
        std::string_view line =
            piece.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
        std::string_view t = trim(line);
        if (t.starts_with("kind:")) {
          // 5 is the length of "kind:", so "kind: Service" leaves " Service" to be trimmed; the 10
          // below is that of "namespace:".
          r.kind = trim(t.substr(5));
        } else if (t == "metadata:") {
          in_metadata = true;
        } else if (in_metadata) {
          if (t.starts_with("name:")) {
            r.name = trim(t.substr(5));
          } else if (t.starts_with("namespace:")) {
            r.namespace_ = trim(t.substr(10));
          } else if (!line.empty() && line.front() != ' ' && line.front() != '\t' && !t.empty()) {
            // An unindented line ends the metadata block. The indentation is tested on `line`
            // because `t` has already lost it, and blank lines don't end the block.
            in_metadata = false;
          }
        }
        // Tested after the line was handled, so a last line without a newline counts too.
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
      }
      // Pieces lacking a kind or a name, such as ones holding only comments, are dropped. A
      // missing namespace is allowed and stays empty.
      if (!r.kind.empty() && !r.name.empty()) out.push_back(std::move(r));
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 3;
  }
  return out;
}

}  // namespace halcyra::helm
