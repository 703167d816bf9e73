// GCPProvider: the Google Cloud side of the cloud subsystem. It lists the
// user's active projects (Resource Manager v3 projects:search), tells
// whether the application default credentials work, runs the `gcloud`
// application-default sign-in, finds the GKE clusters of a project over a
// set of locations (GKE v1 REST, at most 5 list requests in flight), imports
// a GKE cluster into the application kubeconfig with the
// gke-gcloud-auth-plugin as its user, and takes the user's choice of a
// service-account key file.
//
// The provider keeps no state between calls: every operation finds the
// application default credentials afresh (cloud/gcp/credentials.h), so a
// sign-in or a key-file choice counts from the next call on. The key-file
// choice belongs to the process (both cloud services see it) and is kept in
// memory, never written into this process's environment; the children the
// process starts get it as GOOGLE_APPLICATION_CREDENTIALS.
//
// Thread-safe: every operation may be called from many tasks at once.
// Blocking calls (network, child processes, files): call from worker
// threads. Each takes the caller's Context; ending it ends the Google calls
// and kills a running child.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "cloud/discovery.h"
#include "cloud/gcp/credentials.h"
#include "common/context.h"
#include "common/error.h"

namespace halcyra::cloud {

// One entry of the project list. JSON keys in this order, all written.
struct GCPProject {
  std::string id;
  std::string name;
  std::string number;  // always empty: the project number is not read

  boost::json::value ToJson() const;
};

struct GCPProviderOptions {
  // Base addresses of the two APIs, without a trailing "/".
  std::string resource_manager_url = "https://cloudresourcemanager.googleapis.com";
  std::string container_url = "https://container.googleapis.com";
  // The token address of authorized-user files, the metadata-server opt-in,
  // the HTTP engine and the clock of the token exchange.
  gcp::CredentialsSettings credentials;
  // The Google Cloud command-line tool.
  std::string gcloud_command = "gcloud";
};

// The settings from the environment, each left at its default when unset or
// empty: HALCYRA_GCP_RESOURCE_MANAGER_URL, HALCYRA_GCP_CONTAINER_URL,
// HALCYRA_GCP_TOKEN_URL, HALCYRA_GCP_METADATA_URL, and
// HALCYRA_GCP_USE_METADATA_SERVER ("1" or "true" opts in). The first three
// receive credentials: one that is neither https nor plain http to a
// loopback host is logged ("[GCP] NAME refused: ...") and every call to it
// fails (gcp::CheckCredentialAddress). The metadata server is plain http by
// nature and is sent no credential.
GCPProviderOptions GCPProviderOptionsFromEnvironment();

// The install hint of the plug-in user entries that imports write.
inline constexpr std::string_view kGKEAuthPluginInstallHint =
    "Install gke-gcloud-auth-plugin for use with kubectl by following "
    "https://cloud.google.com/kubernetes-engine/docs/how-to/cluster-access-for-kubectl#install_plugin";

class GCPProvider {
 public:
  // NewGCPProvider.
  explicit GCPProvider(GCPProviderOptions options = {});
  GCPProvider(const GCPProvider&) = delete;
  GCPProvider& operator=(const GCPProvider&) = delete;

  // Every active project, in the order of the search (projects being
  // deleted and of unspecified state are skipped). Errors: "failed to
  // create projects client: %w" when no credentials are found; the error of
  // a search step unchanged (no partial list).
  Result<std::vector<GCPProject>> ListProjects(const Context& ctx);

  // Whether one step of the project search succeeds (also with no project
  // at all). Never an error, nothing logged.
  bool IsAuthenticated(const Context& ctx);

  // Runs `gcloud auth application-default login` and waits for it; its
  // standard input is /dev/null and its output goes to the process log.
  // Error: the run's, unchanged ("exit status 1", `exec: "gcloud": ...`).
  Status Login(const Context& ctx);

  // The clusters of `project_id` in `locations` (empty: "-", all
  // locations), at most 5 list requests in flight. A location whose listing
  // fails is logged ("Error listing clusters in %s: %v") and contributes
  // nothing; records of different locations come in the order their
  // requests finished. Error: "failed to create GKE client: %w" only.
  Result<std::vector<DiscoveredCluster>> DiscoverClusters(const Context& ctx, const std::string& project_id,
                                                          const std::vector<std::string>& locations);

  // Reads the cluster R.name in R.projectId / R.region and writes the
  // cluster, user and context entries "gke_PROJECT_LOCATION_NAME" into the
  // application kubeconfig (UpdateAppKubeconfig), keeping every other entry
  // and the current context. Errors: "failed to create GKE client: %w",
  // "failed to get cluster: %w", "invalid certificate-authority data: %v",
  // UpdateAppKubeconfig's.
  Status ImportCluster(const Context& ctx, const ImportRequest& request);

  // Makes `key_file` the credentials of every later Google call of the
  // process and of its children. Only a file that parses as a
  // service-account key or an authorized-user file is taken. Error (the
  // choice unchanged): "invalid service account key file %s: %v".
  Status UseServiceAccount(const Context& ctx, const std::string& key_file);

  // The 24 fixed location names, in their order; `project_id` is ignored.
  Result<std::vector<std::string>> ListLocations(const Context& ctx, const std::string& project_id);

  const GCPProviderOptions& options() const { return options_; }

 private:
  GCPProviderOptions options_;
};

}  // namespace halcyra::cloud
