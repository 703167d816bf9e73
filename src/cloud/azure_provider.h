// AzureProvider: the Azure side of the cloud subsystem. It signs the user
// in through the `az` tool, lists the subscriptions the signed-in identity
// sees, finds the AKS clusters of a subscription and imports one into the
// application kubeconfig by merging the kubeconfig Azure hands out for it.
//
// Every Azure call is Azure Resource Manager over REST (azure_arm.h) with a
// bearer token of the provider's default credential, a chain of sources
// tried in order until one gives a token:
//   1. the environment's client secret: AZURE_TENANT_ID, AZURE_CLIENT_ID and
//      AZURE_CLIENT_SECRET, at the authority AZURE_AUTHORITY_HOST (default
//      https://login.microsoftonline.com/);
//   2. the Azure CLI: `az account get-access-token` and its JSON;
//   3. the managed identity endpoint, only when the provider's options opt
//      in (never probed otherwise).
// A source that is not set up (no variables, no `az`, `az` not signed in)
// hands over to the next; one that is set up and fails (a refused secret, a
// token answer that does not decode) ends the chain with its error. After a
// first success the chain keeps to that source. Tokens are kept until five
// minutes before they expire.
//
// Thread-safe: every operation may be called from many tasks at once; the
// provider starts no task of its own. Blocking calls (network, `az`): call
// from worker threads. Lifetime: from start-up to exit.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "cloud/discovery.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace halcyra::kube {
class CurlEngine;
}

namespace halcyra::cloud {

// One entry of the subscription list; every key always written.
struct AzureSubscription {
  std::string id;        // the subscription ID
  std::string name;      // its display name
  std::string tenantId;
  std::string state;     // as Azure names it ("Enabled", "Disabled", ...)

  boost::json::value ToJson() const;
};

struct AzureAccessToken {
  std::string token;
  Time expiresOn;
};

// A source of Azure AD access tokens.
class AzureTokenCredential {
 public:
  virtual ~AzureTokenCredential() = default;
  // A token for `scope` ("https://management.core.windows.net//.default").
  virtual Result<AzureAccessToken> GetToken(const Context& ctx, const std::string& scope) = 0;
};

// Where the provider's calls go. The ARM address must be https (the bearer
// token goes there): another one fails the operations with "failed to
// create subscriptions client: invalid ARM address %q: an https address is
// required" (or "failed to create AKS client: ..."). Empty fields take the
// environment's setting, then the default:
//   arm_endpoint       HALCYRA_AZURE_ARM_ENDPOINT, "https://management.azure.com"
//   managed_identity   HALCYRA_AZURE_MANAGED_IDENTITY ("1" or "true"), off
//   ca_pem             the file SSL_CERT_FILE names, the system's trust store
struct AzureProviderOptions {
  std::string arm_endpoint;
  std::optional<bool> managed_identity;
  // The managed identity token endpoint; empty: the instance metadata
  // service ("http://169.254.169.254/metadata/identity/oauth2/token").
  std::string managed_identity_endpoint;
  std::string az_command = "az";
  std::string ca_pem;
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
  Clock* clock = nullptr;              // null: SystemClock()
};

// The scope of ARM tokens.
inline constexpr std::string_view kAzureManagementScope = "https://management.core.windows.net//.default";

class AzureProvider {
 public:
  // NewAzureProvider: no credential until the first operation needs one.
  explicit AzureProvider(AzureProviderOptions options = {});
  AzureProvider(const AzureProvider&) = delete;
  AzureProvider& operator=(const AzureProvider&) = delete;

  // The provider's credential, made on first use. Error: "failed to create
  // Azure credential: %w" (nothing kept; the next call tries again).
  Result<std::shared_ptr<AzureTokenCredential>> ensureCredential();

  // Every subscription, page after page, in Azure's order, none filtered.
  // Errors: ensureCredential's; a failing page's, unchanged (no partial
  // list).
  Result<std::vector<AzureSubscription>> ListSubscriptions(const Context& ctx);

  // True when the first page of the subscription list can be read (also an
  // empty one); every failure is false.
  bool IsAuthenticated(const Context& ctx);

  // Runs `az login` (standard input /dev/null, its output into the process
  // log), then drops the credential and makes a fresh one. Errors: "az
  // login failed: %w" (the credential kept), ensureCredential's.
  Status Login(const Context& ctx);

  // The AKS clusters of the subscription, in Azure's order. A failing page
  // is logged ("Error listing AKS clusters: %v") and ends the listing: the
  // clusters found so far are returned without error. Errors:
  // ensureCredential's.
  Result<std::vector<DiscoveredCluster>> DiscoverClusters(const Context& ctx, const std::string& subscription_id);

  // Merges the admin kubeconfig of the request's cluster (accountId: the
  // subscription, resourceGroup, name) into the application kubeconfig, or
  // the user one when the admin credentials are refused. Errors:
  // ensureCredential's; "failed to get cluster credentials: %w" with the
  // user-credential error; mergeKubeconfig's.
  Status ImportCluster(const Context& ctx, const ImportRequest& request);

  // Copies every cluster, user and context of the first document into the
  // application kubeconfig under its own name (the file's current context,
  // preferences and extensions kept). Errors: "no kubeconfig returned",
  // "failed to parse kubeconfig: %w", "failed to load existing kubeconfig:
  // %w", the write's.
  Status mergeKubeconfig(const std::vector<std::string>& kubeconfigs);

  // The ARM address in use, without a trailing "/".
  const std::string& armEndpoint() const { return arm_endpoint_; }

 private:
  AzureProviderOptions options_;
  std::string arm_endpoint_;
  bool managed_identity_ = false;
  Clock* clock_;
  std::mutex mu_;  // guards cred_
  std::shared_ptr<AzureTokenCredential> cred_;
};

}  // namespace halcyra::cloud
