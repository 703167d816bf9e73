// ActionConfig: the Helm actions of one cluster and namespace over Helm's
// Secret storage ("secret" driver): the release records of that namespace,
// or of every namespace for the empty one.
//
// Every action takes the cluster's current REST configuration from the
// cluster access object, so a changed kubeconfig reaches Helm's actions at
// once (there is nothing to invalidate). Over it the configuration keeps a
// client of its own, remade when the access object hands out another
// configuration: it shares the cluster's connections but has its own
// request budget, as each of Helm's action configurations has, so a listing
// of many namespaces at once is not held to one client's rate.
//
// The actions behave as Helm's release library does:
//   - List: after checking that the cluster answers, every stored record of
//     the namespace, the newest revision of each release (namespace and
//     name) when its status is deployed or failed, ordered by name. Only
//     that newest revision is decoded (its version label picks it; the
//     decoded record confirms it, else every revision of the release is).
//   - Last: the newest stored revision of one release; History: every one.
//     No record: Helm's not-found error "release: not found" (kNotFound).
// Texts of Helm's: "Kubernetes cluster unreachable: %s", "list: failed to
// list: %w", "query: failed to query with labels: %w".
//
// Immutable after construction; thread-safe. REQUIRES: the cluster access
// object outlives it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "helm/models.h"
#include "helm/release_record.h"
#include "k8s/interface.h"

namespace halcyra::helm {

inline constexpr std::string_view kReleaseNotFound = "release: not found";
Error ReleaseNotFoundError();

// A decoded revision with the Secret labels it was stored under.
struct LoadedRevision {
  ReleaseRecord record;
  std::map<std::string, std::string> labels;  // the release's own (Helm's left out)
  Release Summary() const { return SummaryOf(record, labels); }
};

class ActionConfig {
 public:
  ActionConfig(k8s::Interface& cluster_access, std::string cluster, std::string ns)
      : access_(cluster_access), cluster_(std::move(cluster)), namespace__(std::move(ns)) {}

  const std::string& cluster() const { return cluster_; }
  const std::string& namespace_() const { return namespace__; }

  Result<std::vector<Release>> List(const Context& ctx) const;
  Result<LoadedRevision> Last(const Context& ctx, const std::string& name) const;
  // Every stored revision, in no particular order.
  Result<std::vector<LoadedRevision>> History(const Context& ctx, const std::string& name) const;

  // The configuration's own client over the cluster's current configuration.
  Result<kube::TypedClient> Client() const;

 private:
  // Every stored revision Secret of one release, after the reachability check.
  Result<std::vector<StoredRevision>> Revisions(const Context& ctx, const std::string& name) const;
  Status CheckReachable(const Context& ctx, const kube::TypedClient& client) const;
  Result<std::vector<StoredRevision>> Query(const Context& ctx, const kube::TypedClient& client,
                                            const std::string& selector) const;

  k8s::Interface& access_;
  const std::string cluster_;
  const std::string namespace__;
  mutable std::mutex client_mu_;
  mutable std::shared_ptr<const kube::RestConfig> client_config_;  // what client_ was made from
  mutable std::optional<kube::TypedClient> client_;
};

}  // namespace halcyra::helm
