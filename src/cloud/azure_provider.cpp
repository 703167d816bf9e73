/*
 * Turns requests about subscriptions and clusters into Azure Resource Manager calls, and writes an
 * imported cluster's access data into the application kubeconfig. The operations that call ARM
 * share one pattern: get the shared credential, check the ARM address, then build a short-lived
 * ArmClient from the two. The credential is the state that changes after construction; it is made
 * lazily under mu_ and replaced by Login, while the settings are fixed in the constructor.
 * Discovery tolerates a failed listing and returns what it has, whereas subscription listing and
 * import report their errors.
 */
#include "cloud/azure_provider.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/app_kubeconfig.h"
#include "cloud/aws/client.h"
#include "cloud/azure_arm.h"
#include "common/base64.h"
#include "common/process.h"
#include "common/strings.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/transport/url_parts.h"
#include "logger/logger.h"

namespace halcyra::cloud {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultArmEndpoint = "https://management.azure.com";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads the file whole and unconverted. One that cannot be opened gives "", the same as an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each line of a child's output as one process log line.
void LogOutput(std::string_view tag, std::string_view output) {
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    // A last line without a newline still counts. For "a\n\nb" the loop logs "a", skips the blank
    // line and logs "b"; `at` then passes the end and stops it.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = TrimSpace(output.substr(at, nl - at));
    if (!line.empty()) logger::Logf("[Azure] {}: {}", tag, line);
    at = nl + 1;
  }
}

// The kubeconfig documents of a credential answer:
// {"kubeconfigs": [{"name": ..., "value": base64}, ...]}.
Result<std::vector<std::string>> Kubeconfigs(const json::object& answer) {
  std::vector<std::string> docs;
  auto it = answer.find("kubeconfigs");
  // No list is not an error at this point: the empty result travels on to mergeKubeconfig, which
  // answers "no kubeconfig returned".
  if (it == answer.end() || it->value().is_null()) return docs;
  if (!it->value().is_array()) return Fail("invalid credential answer: kubeconfigs is not a list");
  for (const auto& entry : it->value().get_array()) {
    if (!entry.is_object()) return Fail("invalid credential answer: a kubeconfig entry is not an object");
    std::string value = azure::Text(entry.get_object(), "value");
    auto decoded = DecodeBase64(value);
    // One bad entry fails the whole answer, even though mergeKubeconfig reads just the first
    // document.
    if (!decoded) return Fail(Error::Wrap("invalid credential answer: kubeconfig value", decoded.error()));
    docs.push_back(std::move(*decoded));
  }
  return docs;
}

// The bearer token goes to the ARM address: only over https, to a host.
Status CheckArmAddress(const std::string& endpoint) {
  // Called by the operations before they build an ArmClient, not by the constructor, so a provider
  // with a bad address can still be created and reports it on use.
  auto parts = kube::SplitUrl(endpoint);
  if (!parts || parts->scheme != "https" || parts->host.empty()) {
    return Fail(Error(fmt::format("invalid ARM address {}: an https address is required", aws::GoQuote(endpoint)),
                      ErrorKind::kInvalid));
  }
  return {};
}

}  // namespace

json::value AzureSubscription::ToJson() const {
  return json::object{{"id", id}, {"name", name}, {"tenantId", tenantId}, {"state", state}};
}

// clock_ is read from options_, not from the moved-from parameter; this works because options_ is
// declared before clock_ in the class and is therefore initialised first.
AzureProvider::AzureProvider(AzureProviderOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &SystemClock()) {
  arm_endpoint_ = options_.arm_endpoint;
  if (arm_endpoint_.empty()) arm_endpoint_ = Env("HALCYRA_AZURE_ARM_ENDPOINT");
  if (arm_endpoint_.empty()) arm_endpoint_ = std::string(kDefaultArmEndpoint);
  while (arm_endpoint_.ends_with('/')) arm_endpoint_.pop_back();
  // The optional separates "not said" from an explicit false, so a caller can switch managed
  // identity off even where the variable switches it on.
  if (options_.managed_identity) {
    managed_identity_ = *options_.managed_identity;
  } else {
    // Case does not matter: "TRUE" and "1" turn it on, while "yes" or an unset variable leaves it
    // off.
    std::string v = ToLower(Env("HALCYRA_AZURE_MANAGED_IDENTITY"));
    managed_identity_ = v == "1" || v == "true";
  }
  if (options_.ca_pem.empty()) {
    if (std::string file = Env("SSL_CERT_FILE"); !file.empty()) options_.ca_pem = ReadFile(file);
  }
}

// The lock is held while the credential is made, so parallel first calls share one. Callers get a
// shared_ptr of their own: an operation already running keeps its credential alive when Login
// drops the provider's.
Result<std::shared_ptr<AzureTokenCredential>> AzureProvider::ensureCredential() {
  std::lock_guard lock(mu_);
  if (cred_) return cred_;
  azure::CredentialOptions o;
  o.http = {options_.ca_pem, options_.engine};
  o.az_command = options_.az_command;
  o.managed_identity = managed_identity_;
  o.managed_identity_endpoint = options_.managed_identity_endpoint;
  o.clock = clock_;
  auto made = azure::NewDefaultCredential(o);
  if (!made) return Fail(Error::Wrap("failed to create Azure credential", made.error()));
  cred_ = *made;
  return cred_;
}

Result<std::vector<AzureSubscription>> AzureProvider::ListSubscriptions(const Context& ctx) {
  auto cred = ensureCredential();
  if (!cred) return Fail(cred.error());
  if (auto ok = CheckArmAddress(arm_endpoint_); !ok) {
    return Fail(Error::Wrap("failed to create subscriptions client", ok.error()));
  }
  // A new client per operation loses no tokens, since those are cached in the credential, which
  // outlives it.
  azure::ArmClient arm(arm_endpoint_, *cred, {options_.ca_pem, options_.engine});
  std::vector<AzureSubscription> out;
  auto ok = arm.ForEachPage(ctx, fmt::format("/subscriptions?api-version={}", azure::kSubscriptionsApiVersion),
                            [&](const json::object& s) {
                              out.push_back({azure::Text(s, "subscriptionId"), azure::Text(s, "displayName"),
                                             azure::Text(s, "tenantId"), azure::Text(s, "state")});
                            });
  // Entries from earlier pages are discarded with the error, so a caller cannot mistake a cut-off
  // list for a full one.
  if (!ok) return Fail(ok.error());
  return out;
}

bool AzureProvider::IsAuthenticated(const Context& ctx) {
  auto cred = ensureCredential();
  if (!cred || !CheckArmAddress(arm_endpoint_)) return false;
  azure::ArmClient arm(arm_endpoint_, *cred, {options_.ca_pem, options_.engine});
  // Goes through the same request as ListSubscriptions, but the last argument stops it after one
  // page and the callback ignores the entries: the answer lies in whether the call worked.
  auto ok = arm.ForEachPage(ctx, fmt::format("/subscriptions?api-version={}", azure::kSubscriptionsApiVersion),
                            [](const json::object&) {}, 1);
  return ok.has_value();
}

Status AzureProvider::Login(const Context& ctx) {
  ProcessOptions run;
  run.argv = {options_.az_command, "login"};
  // Caps the captured output at 262144 bytes.
  run.max_output_bytes = 256 * 1024;
  auto result = RunProcess(ctx, run);
  if (!result) return Fail(Error::Wrap("az login failed", result.error()));
  // Our standard output belongs to the parent (port line, access log).
  LogOutput("az login", result->stdout_data);
  // Both streams are logged before the exit status is looked at, so a failed login leaves its
  // explanation in the log.
  LogOutput("az login", result->stderr_data);
  if (auto err = result->ExitError()) return Fail(Error::Wrap("az login failed", *err));
  {
    // The inner block releases mu_ before ensureCredential locks it again; std::mutex is not
    // recursive, so holding it across that call would deadlock. Dropping the credential also drops
    // its cached tokens and its chosen source, so the new sign-in takes effect.
    std::lock_guard lock(mu_);
    cred_.reset();
  }
  auto cred = ensureCredential();
  if (!cred) return Fail(cred.error());
  return {};
}

Result<std::vector<DiscoveredCluster>> AzureProvider::DiscoverClusters(const Context& ctx,
                                                                       const std::string& subscription_id) {
  auto cred = ensureCredential();
  if (!cred) return Fail(cred.error());
  if (auto ok = CheckArmAddress(arm_endpoint_); !ok) return Fail(Error::Wrap("failed to create AKS client", ok.error()));
  azure::ArmClient arm(arm_endpoint_, *cred, {options_.ca_pem, options_.engine});
  std::vector<DiscoveredCluster> out;
  // Runs once for each cluster, over all pages. Results go straight into `out`, which is why
  // clusters from earlier pages survive a later failure.
  auto each = [&](const json::object& mc) {
    DiscoveredCluster c;
    c.id = azure::Text(mc, "id");
    c.name = azure::Text(mc, "name");
    c.provider = std::string(kProviderAzure);
    c.region = azure::Text(mc, "location");
    c.accountId = subscription_id;
    // Taken from the resource ID, as the code reads no separate group field from the entry.
    c.resourceGroup = azure::ResourceGroupFromID(c.id);
    if (auto it = mc.find("properties"); it != mc.end() && it->value().is_object()) {
      const auto& p = it->value().get_object();
      if (std::string fqdn = azure::Text(p, "fqdn"); !fqdn.empty()) c.endpoint = "https://" + fqdn;
      c.version = azure::Text(p, "kubernetesVersion");
      c.status = azure::Text(p, "provisioningState");
    }
    if (auto it = mc.find("tags"); it != mc.end() && it->value().is_object()) {
      for (const auto& [k, v] : it->value().get_object()) {
        // Tags whose value is not text, null for one, are left out.
        if (v.is_string()) c.tags[std::string(k)] = std::string(v.get_string());
      }
    }
    out.push_back(std::move(c));
  };
  // Called on the spot to fold two failures into one Status: a subscription ID that cannot be a
  // path segment and a failing page. Both are logged below, so a bad ID yields an empty list, not
  // an error.
  Status listed = [&]() -> Status {
    auto sub = azure::PathSegment("subscriptionID", subscription_id);
    if (!sub) return Fail(sub.error());
    return arm.ForEachPage(ctx,
                           fmt::format("/subscriptions/{}/providers/Microsoft.ContainerService/managedClusters"
                                       "?api-version={}",
                                       *sub, azure::kManagedClustersApiVersion),
                           each);
  }();
  if (!listed) logger::Logf("Error listing AKS clusters: {}", listed.error().message());
  return out;
}

Status AzureProvider::ImportCluster(const Context& ctx, const ImportRequest& request) {
  auto cred = ensureCredential();
  if (!cred) return Fail(cred.error());
  if (auto ok = CheckArmAddress(arm_endpoint_); !ok) return Fail(Error::Wrap("failed to create AKS client", ok.error()));
  azure::ArmClient arm(arm_endpoint_, *cred, {options_.ca_pem, options_.engine});
  // Shared by both attempts, which differ just in the action at the end of the path. The three
  // names come from the request and pass PathSegment before they enter the URL.
  auto credentials = [&](std::string_view action) -> Result<std::vector<std::string>> {
    auto sub = azure::PathSegment("subscriptionID", request.accountId);
    if (!sub) return Fail(sub.error());
    auto group = azure::PathSegment("resourceGroupName", request.resourceGroup);
    if (!group) return Fail(group.error());
    auto name = azure::PathSegment("resourceName", request.name);
    if (!name) return Fail(name.error());
    auto answer = arm.Call(ctx, "POST",
                           fmt::format("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.ContainerService/"
                                       "managedClusters/{}/{}?api-version={}",
                                       *sub, *group, *name, action, azure::kManagedClustersApiVersion));
    if (!answer) return Fail(answer.error());
    return Kubeconfigs(*answer);
  };
  auto admin = credentials("listClusterAdminCredential");
  // Once admin credentials arrive, the result of the merge is final: a kubeconfig that fails to
  // parse or save does not lead to the user credentials.
  if (admin) return mergeKubeconfig(*admin);
  logger::Logf("[Azure] Admin credentials of {} refused, trying user credentials: {}", request.name,
               admin.error().message());
  // Tried after any admin failure, a network error or an invalid name included, not just a
  // refusal. The caller then sees this second error; the admin one is in the log alone.
  auto user = credentials("listClusterUserCredential");
  if (!user) return Fail(Error::Wrap("failed to get cluster credentials", user.error()));
  return mergeKubeconfig(*user);
}

Status AzureProvider::mergeKubeconfig(const std::vector<std::string>& kubeconfigs) {
  if (kubeconfigs.empty()) return Fail("no kubeconfig returned");
  // Parsed before UpdateAppKubeconfig is called, so a document that does not parse never reaches
  // the application's file.
  auto parsed = kube::ParseKubeconfig(kubeconfigs.front());
  if (!parsed) return Fail(Error::Wrap("failed to parse kubeconfig", parsed.error()));
  return UpdateAppKubeconfig(HalcyraKubeconfigPath(), [&](kube::KubeconfigFile& file) -> Status {
    // Clusters and users go in before the contexts that refer to them by name. The first entry
    // that cannot be set ends the callback with its error.
    for (const auto& [name, cluster] : parsed->clusters) {
      if (auto ok = file.SetCluster(name, cluster); !ok) return ok;
    }
    for (const auto& [name, user] : parsed->users) {
      if (auto ok = file.SetUser(name, user); !ok) return ok;
    }
    for (const auto& [name, context] : parsed->contexts) {
      if (auto ok = file.SetContext(name, context); !ok) return ok;
    }
    return {};
  });
}

}  // namespace halcyra::cloud
