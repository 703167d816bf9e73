// Service: the backend's one way into the Helm releases of the user's
// clusters, read from Helm's Secret storage (release_record.h) through the
// action configurations of config.h, one per cluster and namespace, made on
// first use and cached.
//
// Reads and listings take their cluster's lock shared; the changes that
// write releases take it exclusively, so a long change on one cluster holds
// up only that cluster's Helm work (one writer-preferring lock per cluster).
//
// Release names must be Helm's (a DNS-1123 subdomain of at most 53
// characters) and namespaces DNS-1123 labels: anything else fails with
// "release name is invalid: %s" / "namespace is invalid: %s" (kInvalid)
// before any cluster call, inside the operation's own failure text.
//
// Thread-safe. REQUIRES: the cluster access object outlives the service and
// every stream it started.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "helm/actions.h"
#include "helm/config.h"
#include "helm/models.h"
#include "k8s/interface.h"
#include "runtime/task_threads.h"

namespace halcyra::helm {

// Namespaces finished of those being listed by a stream.
struct StreamProgress {
  int64_t total = 0;
  int64_t completed = 0;
  friend bool operator==(const StreamProgress&, const StreamProgress&) = default;
};

// The two queues of a streamed listing. Batches: the releases of one
// namespace each, in the order namespaces finish. Progress: {n, 0} already
// in it when StreamReleases returns, then one value per finished namespace.
// The producer closes the progress queue first, then the batch queue.
struct ReleaseStream {
  std::shared_ptr<BoundedQueue<std::vector<Release>>> batches;
  std::shared_ptr<BoundedQueue<StreamProgress>> progress;
};

// Whether `name` is a Helm release name / `ns` a DNS-1123 label.
bool IsValidReleaseName(std::string_view name);
bool IsValidNamespace(std::string_view ns);

class Service {
 public:
  static constexpr size_t kListConcurrency = 20;

  explicit Service(std::shared_ptr<k8s::Interface> cluster_access) : k8s_client_(std::move(cluster_access)) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One namespace, or (with `all_namespaces`) every namespace listed 20 at
  // a time, falling back to one all-namespace query when namespaces cannot
  // be listed. Sorted by name; across namespaces by namespace, then name.
  Result<std::vector<Release>> ListReleases(const Context& ctx, const std::string& cluster, const std::string& ns,
                                            bool all_namespaces);
  // Every namespace of the cluster streamed 20 at a time until `ctx` ends.
  // Fails with "failed to get k8s client: %w" or "failed to list
  // namespaces: %w".
  Result<ReleaseStream> StreamReleases(const Context& ctx, const std::string& cluster);

  // The summary from the labels and creation time of one Secret; no lock,
  // no cluster call. Fails with "object is not a secret" or "not a helm
  // release secret".
  static Result<Release> ParseReleaseFromSecret(const boost::json::value& object);

  // The newest revision's detail: "release %s not found in namespace %s"
  // when there is none, else "failed to get release: %w".
  Result<ReleaseDetail> GetRelease(const Context& ctx, const std::string& cluster, const std::string& ns,
                                   const std::string& name);
  // The newest revision's summary; the texts of GetRelease.
  Result<Release> GetReleaseBasic(const Context& ctx, const std::string& cluster, const std::string& ns,
                                  const std::string& name);
  // The user-supplied values (none when absent and `all` is off), or with
  // `all` the chart's defaults coalesced with them. "failed to get values:
  // %w".
  Result<std::optional<boost::json::object>> GetReleaseValues(const Context& ctx, const std::string& cluster,
                                                              const std::string& ns, const std::string& name,
                                                              bool all);
  // "failed to get release: %w" for every failure, not-found included.
  Result<std::string> GetReleaseManifest(const Context& ctx, const std::string& cluster, const std::string& ns,
                                         const std::string& name);
  // Every revision, newest first, whatever `max` (0 or less: 256); empty
  // when there is none. "failed to get release history: %w".
  Result<std::vector<HistoryEntry>> GetReleaseHistory(const Context& ctx, const std::string& cluster,
                                                      const std::string& ns, const std::string& name, int64_t max);

  // Helm's rollback to `revision` (0: the one before the current), waiting
  // for the objects' readiness: "failed to rollback release: %w".
  Status RollbackRelease(const Context& ctx, const std::string& cluster, const std::string& ns,
                         const std::string& name, int64_t revision);
  // Helm's uninstall, keeping the records (the newest marked uninstalled)
  // with `keep_history`: "failed to uninstall release: %w".
  Status UninstallRelease(const Context& ctx, const std::string& cluster, const std::string& ns,
                          const std::string& name, bool keep_history);
  // The time-out and poll interval of the changes (Helm's 300 s and 2 s
  // unless a test shortens them). REQUIRES: no change is running.
  void SetChangeSettings(ChangeSettings settings) { change_settings_ = settings; }
  // An upgrade of the release on its newest revision's stored chart with new
  // values (empty or absent: the current user-supplied values are kept).
  // With `dry_run` the next revision is rendered and returned, nothing is
  // stored or applied; otherwise ReleaseActions::Upgrade applies it (hooks,
  // the readiness wait, superseded and deployed records). Texts: "failed to get existing release: %w",
  // "existing release has no chart", "failed to upgrade release: %w" (a
  // chart with dependencies, a render failure, the cluster's version or
  // APIs that cannot be read). Takes the cluster's lock exclusively.
  struct UpgradeResult {
    Release release;
    std::string manifest;
  };
  Result<UpgradeResult> UpgradeReleaseValues(const Context& ctx, const std::string& cluster, const std::string& ns,
                                             const std::string& name, const boost::json::object* values,
                                             bool dry_run);

  // The cluster's typed client and configuration, as the cluster access
  // object gives them; no lock.
  Result<k8s::ClientAndConfig> GetK8sClient(const std::string& cluster);
  // Drops the cached configurations of the cluster (they keep no client, so
  // this only frees memory).
  void InvalidateConfigCache(const std::string& cluster);

  // The resources a rendered manifest names, by the line scan (not a YAML
  // parse: the last kind:, and the last name: inside metadata:, win).
  static std::vector<ManagedResource> parseManifestResources(std::string_view manifest);

  // The configuration of (cluster, namespace): "failed to get k8s config for
  // cluster %s: %w" when the cluster cannot be reached through the access
  // object.
  Result<std::shared_ptr<const ActionConfig>> getActionConfig(const std::string& cluster, const std::string& ns);

  // The reader/writer lock of one cluster's Helm work (made on first use).
  std::shared_ptr<SharedMutex> ClusterLock(const std::string& cluster);

  // How a read turns a failure of the name checks or of Helm's get into its
  // own error.
  using ReadFailure = std::function<std::unexpected<Error>(const Error&)>;

 private:
  // The newest revision of a release under the cluster's shared lock; a
  // configuration failure is returned unchanged, the others through `fail`.
  Result<LoadedRevision> ReadNewest(const Context& ctx, const std::string& cluster, const std::string& ns,
                                    const std::string& name, const ReadFailure& fail);
  Result<std::vector<Release>> listReleasesInNamespace(const Context& ctx, const std::string& cluster,
                                                       const std::string& ns);
  Result<std::vector<Release>> listReleasesAllNamespacesParallel(const Context& ctx, const std::string& cluster);
  Result<std::vector<Release>> listReleasesAllNamespacesFallback(const Context& ctx, const std::string& cluster);
  void RunProducer(Context ctx, std::string cluster, std::vector<std::string> namespaces, ReleaseStream stream);

  // The client of one change: the cluster's connections, no request rate.
  Result<kube::TypedClient> ChangeClient(const std::string& cluster);
  // A change under the cluster's exclusive lock; `fail` wraps its error.
  Status Change(const std::string& cluster, const std::string& ns, const std::string& name, std::string_view fail,
                const std::function<Status(ReleaseActions&)>& action);

  std::shared_ptr<k8s::Interface> k8s_client_;
  ChangeSettings change_settings_;
  std::shared_ptr<SchemaCache> schemas_ = std::make_shared<SchemaCache>();
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<SharedMutex>> locks_;
  SharedMutex config_cache_mu_;
  std::map<std::string, std::shared_ptr<const ActionConfig>> config_cache_;
  // Stream producers and their listing helpers (joined by the destructor).
  TaskThreads producers_{TaskGuardTexts{"[PANIC] Helm stream: %v", "panic in Helm stream: %v"}};
};

}  // namespace halcyra::helm
