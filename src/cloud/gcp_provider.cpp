// GCPProvider: projects, the credentials check and sign-in, GKE discovery
// and import, the key-file choice and the fixed location list.
//
// Discovery runs its location requests through ParallelFor with 5 at a time
// (the caller works too), never one thread per location.
#include "cloud/gcp_provider.h"

#include <cstdlib>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/app_kubeconfig.h"
#include "cloud/gcp/client.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "common/strings.h"
#include "kube/apimachinery/paths.h"
#include "kube/clientcmd/kubeconfig.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::cloud {
namespace {

namespace json = boost::json;

constexpr size_t kLocationTasks = 5;

// The table is a function-local static, built once on the first call even when several threads
// arrive together, and then shared by reference. ListLocations copies it into its result, so
// callers can't change it.
const std::vector<std::string>& FixedLocations() {
  static const std::vector<std::string> locations = {
      "us-central1",     "us-east1",        "us-east4",        "us-west1",        "us-west2",
      "us-west3",        "us-west4",        "europe-west1",    "europe-west2",    "europe-west3",
      "europe-west4",    "europe-west6",    "asia-east1",      "asia-east2",      "asia-northeast1",
      "asia-northeast2", "asia-northeast3", "asia-south1",     "asia-southeast1", "asia-southeast2",
      "australia-southeast1", "australia-southeast2", "southamerica-east1", "northamerica-northeast1"};
  return locations;
}

// A missing key and a value of another type both read as an empty string, so callers only test for
// emptiness. An answer without nextPageToken, for example, ends a page loop.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The pointer leads into `o` and holds only while `o` lives unchanged. Null stands for a missing
// key as well as for a value that is not an object.
const json::object* Object(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// An int32 or int64 field: a JSON number, or the decimal text the REST
// mapping of 64-bit integers writes.
int64_t Integer(const json::object& o, std::string_view key) {
  // Every form ends as int64_t: the text "12" gives 12, a double 3.7 loses its fraction and gives
  // 3, and text that starts with no number gives 0, as does a missing key. Callers can't tell a
  // real 0 from an absent field.
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  if (v->is_string()) return std::strtoll(std::string(v->get_string()).c_str(), nullptr, 10);
  return 0;
}

// `what` only names the answer in the error text: a body of `[]` read as "cluster" fails with
// "failed to decode cluster: not a JSON object". Callers may therefore look up keys at once on
// success.
Result<json::object> ParseObject(const std::string& body, std::string_view what) {
  json::value v;
  std::string error;
  if (!ParseJson(body, v, &error)) return Failf("failed to decode {}: {}", what, error);
  if (!v.is_object()) return Failf("failed to decode {}: not a JSON object", what);
  return std::move(v.get_object());
}

// One page of projects:search.
struct ProjectPage {
  std::vector<GCPProject> active;
  // Kept apart from `active` for IsAuthenticated: a page holding only projects being deleted has
  // an empty `active` but still shows that the search found something.
  bool any = false;  // the page held a project of any state
  std::string next;
};

// Fetches a single page; the caller repeats the call with the returned `next` until that is empty.
// An empty `page_token` asks for the first page.
Result<ProjectPage> SearchProjects(const Context& ctx, const GCPProviderOptions& options, gcp::TokenSource& tokens,
                                   const std::string& page_token) {
  std::string url = options.resource_manager_url + "/v3/projects:search";
  // The token is opaque text that may hold characters with a meaning in a query, such as "+", "="
  // or "&", so it is escaped before it joins the address.
  if (!page_token.empty()) url += "?pageToken=" + kube::QueryEscape(page_token);
  auto body = gcp::GetJson(ctx, options.credentials.engine, tokens, url);
  if (!body) return Fail(body.error());
  auto page = ParseObject(*body, "projects:search answer");
  if (!page) return Fail(page.error());
  ProjectPage out;
  out.next = Text(*page, "nextPageToken");
  // An answer without a "projects" array is an empty page, not an error. It may still carry a next
  // token, so callers must go by `next` and not by an empty page to know the end.
  if (const json::value* list = page->if_contains("projects"); list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (!item.is_object()) continue;
      // Set before the state filter below, so that projects in every state count.
      out.any = true;
      const json::object& p = item.get_object();
      if (Text(p, "state") != "ACTIVE") continue;
      out.active.push_back(GCPProject{Text(p, "projectId"), Text(p, "displayName"), ""});
    }
  }
  return out;
}

// Builds the record without failing: absent text fields stay empty and an absent node count is 0.
// The project comes from the caller, since it is the one the list request was made for.
DiscoveredCluster RecordOf(const json::object& c, const std::string& project_id) {
  DiscoveredCluster d;
  d.id = Text(c, "selfLink");
  d.name = Text(c, "name");
  d.provider = std::string(kProviderGCP);
  d.region = Text(c, "location");
  d.projectId = project_id;
  d.endpoint = "https://" + Text(c, "endpoint");
  d.version = Text(c, "currentMasterVersion");
  d.status = Text(c, "status");
  // An absent status gets the name of the unspecified state, so a record's status is never empty.
  if (d.status.empty()) d.status = "STATUS_UNSPECIFIED";
  d.nodeCount = Integer(c, "currentNodeCount");
  if (const json::object* labels = Object(c, "resourceLabels")) {
    for (const auto& [k, v] : *labels) {
      if (v.is_string()) d.tags[std::string(k)] = std::string(v.get_string());
    }
  }
  return d;
}

// The path of the cluster collection: project "demo" and location "us-east1" give
// /v1/projects/demo/locations/us-east1/clusters. ImportCluster appends "/" and a cluster name to
// reach one cluster.
std::string ClustersPath(const std::string& project, const std::string& location) {
  return fmt::format("/v1/projects/{}/locations/{}/clusters", gcp::PathSegment(project), gcp::PathSegment(location));
}

}  // namespace

// A Boost.JSON object keeps its keys in insertion order, so the order of these assignments is the
// order in the output.
json::value GCPProject::ToJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["number"] = number;
  return o;
}

GCPProviderOptions GCPProviderOptionsFromEnvironment() {
  GCPProviderOptions options;
  // An unset variable gives a null pointer, from which a std::string must not be built. Mapping it
  // to empty text lets unset and empty variables both keep the default.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto base = [](std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
  };
  // The three addresses that credentials go to are kept even when they are
  // not https (nor plain http to a loopback host), so that every call to
  // them fails with CheckCredentialAddress's error rather than going
  // elsewhere; the start-up log names them once.
  auto credential_address = [&](const char* name, std::string value) {
    // An empty value means the default stays in use, so there is nothing to check or log.
    if (!value.empty() && !gcp::CarriesCredentialsSafely(value)) {
      logger::Logf("[GCP] {} refused: {}", name, gcp::CheckCredentialAddress(value).error().message());
    }
    return value;
  };
  if (auto v = credential_address("HALCYRA_GCP_RESOURCE_MANAGER_URL", env("HALCYRA_GCP_RESOURCE_MANAGER_URL"));
      !v.empty()) {
    options.resource_manager_url = base(v);
  }
  if (auto v = credential_address("HALCYRA_GCP_CONTAINER_URL", env("HALCYRA_GCP_CONTAINER_URL")); !v.empty()) {
    options.container_url = base(v);
  }
  if (auto v = credential_address("HALCYRA_GCP_TOKEN_URL", env("HALCYRA_GCP_TOKEN_URL")); !v.empty()) {
    // This is a complete address rather than a base for paths, so it is kept exactly as given,
    // trailing slash included.
    options.credentials.token_url = v;
  }
  // This one does not go through credential_address: even its default is plain http to a host that
  // is not loopback, which that check would log as refused.
  if (auto v = env("HALCYRA_GCP_METADATA_URL"); !v.empty()) options.credentials.metadata_url = base(v);
  // The match is exact: "TRUE" or "yes" leaves the metadata server off.
  if (auto v = env("HALCYRA_GCP_USE_METADATA_SERVER"); v == "1" || v == "true") {
    options.credentials.use_metadata_server = true;
  }
  return options;
}

GCPProvider::GCPProvider(GCPProviderOptions options) : options_(std::move(options)) {}

// One token source serves all pages, so its cached token can be reused from page to page. A page
// whose projects are all inactive adds nothing, but the loop goes on while a next token follows.
Result<std::vector<GCPProject>> GCPProvider::ListProjects(const Context& ctx) {
  auto tokens = gcp::FindDefaultCredentials(options_.credentials);
  if (!tokens) return Fail(Error::Wrap("failed to create projects client", tokens.error()));
  std::vector<GCPProject> out;
  std::string next;
  do {
    auto page = SearchProjects(ctx, options_, **tokens, next);
    if (!page) return Fail(page.error());
    for (auto& p : page->active) out.push_back(std::move(p));
    next = page->next;
  } while (!next.empty());
  return out;
}

bool GCPProvider::IsAuthenticated(const Context& ctx) {
  auto tokens = gcp::FindDefaultCredentials(options_.credentials);
  if (!tokens) return false;
  // One step of the search: pages until one holds a project or none follows.
  std::string next;
  do {
    auto page = SearchProjects(ctx, options_, **tokens, next);
    if (!page) return false;
    // One project in any state settles the question, which spares the requests for the remaining
    // pages.
    if (page->any) return true;
    next = page->next;
  } while (!next.empty());
  // Reached when every page was answered and none held a project. The requests themselves
  // succeeded, so the credentials work even though the account sees no project.
  return true;
}

Status GCPProvider::Login(const Context& ctx) {
  ProcessOptions run;
  run.argv = {options_.gcloud_command, "auth", "application-default", "login"};
  // Standard input stays /dev/null: the backend's own is the parent's
  // shutdown signal, and its standard output carries the port line and the
  // access log.
  auto result = RunProcess(ctx, run);
  // This error means the run gave no result at all. A tool that ran and exited with a failure is
  // handled after the logging below, so that its own output reaches the log first.
  if (!result) return Fail(result.error());
  // The streams are logged one after the other once the run is over, so lines of standard error
  // follow all lines of standard output, whatever their order in time.
  for (const std::string* stream : {&result->stdout_data, &result->stderr_data}) {
    std::string_view rest = *stream;
    // Cuts one line per round: "a\n\nb" logs "a", skips the blank line and logs "b". A last line
    // without a newline gives npos, which makes substr take all that is left and then empties
    // `rest` to end the loop.
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty()) logger::Logf("[GCP] gcloud auth application-default login: {}", line);
    }
  }
  if (auto failed = result->ExitError()) return Fail(*failed);
  return {};
}

Result<std::vector<DiscoveredCluster>> GCPProvider::DiscoverClusters(const Context& ctx, const std::string& project_id,
                                                                    const std::vector<std::string>& locations) {
  auto tokens = gcp::FindDefaultCredentials(options_.credentials);
  if (!tokens) return Fail(Error::Wrap("failed to create GKE client", tokens.error()));
  // With no locations given, the single entry "-" asks for all of them in one request.
  const std::vector<std::string> scan = locations.empty() ? std::vector<std::string>{"-"} : locations;
  // Guards `out`, to which tasks for different locations append at the same time. The tasks hold
  // references to these locals, so they must end before this function returns.
  std::mutex mu;
  std::vector<DiscoveredCluster> out;
  (void)ParallelFor(ctx, scan, kLocationTasks, [&](const std::string& location) {
    // The lambda is called on the spot, so that every failure in fetching or decoding comes out as
    // one Result and is logged in a single place.
    auto listed = [&]() -> Result<std::vector<DiscoveredCluster>> {
      // The tasks share one token source, which is thread-safe and lets concurrent callers share
      // one token exchange.
      auto body = gcp::GetJson(ctx, options_.credentials.engine, **tokens,
                               options_.container_url + ClustersPath(project_id, location));
      if (!body) return Fail(body.error());
      auto answer = ParseObject(*body, "clusters list");
      if (!answer) return Fail(answer.error());
      std::vector<DiscoveredCluster> found;
      if (const json::value* list = answer->if_contains("clusters"); list && list->is_array()) {
        for (const auto& c : list->get_array()) {
          if (c.is_object()) found.push_back(RecordOf(c.get_object(), project_id));
        }
      }
      return found;
    }();
    if (!listed) {
      logger::Logf("Error listing clusters in {}: {}", location, listed.error());
      return;
    }
    // Taken only once the request and the decoding are done, so a slow location does not hold up
    // the others.
    std::lock_guard lock(mu);
    for (auto& c : *listed) out.push_back(std::move(c));
  });
  return out;
}

// The cluster is fetched and its certificate decoded before UpdateAppKubeconfig is called, so a
// failure in either step leaves the kubeconfig untouched.
Status GCPProvider::ImportCluster(const Context& ctx, const ImportRequest& r) {
  auto tokens = gcp::FindDefaultCredentials(options_.credentials);
  if (!tokens) return Fail(Error::Wrap("failed to create GKE client", tokens.error()));
  auto body = gcp::GetJson(ctx, options_.credentials.engine, **tokens,
                           options_.container_url + ClustersPath(r.projectId, r.region) + "/" +
                               gcp::PathSegment(r.name));
  if (!body) return Fail(Error::Wrap("failed to get cluster", body.error()));
  auto cluster = ParseObject(*body, "cluster");
  if (!cluster) return Fail(Error::Wrap("failed to get cluster", cluster.error()));

  // Stays empty when the answer has no masterAuth or no certificate, and the import still goes on.
  // Only certificate text that can't be decoded stops it.
  std::string ca;
  if (const json::object* auth = Object(*cluster, "masterAuth")) {
    if (std::string encoded = Text(*auth, "clusterCaCertificate"); !encoded.empty()) {
      auto decoded = DecodeBase64(encoded);
      if (!decoded) return Failf("invalid certificate-authority data: {}", decoded.error().message());
      ca = std::move(*decoded);
    }
  }

  // The cluster, user and context entries share this name: project "demo", region "us-east1" and
  // cluster "web" give gke_demo_us-east1_web. Importing the same cluster again therefore addresses
  // the same three entries.
  const std::string name = fmt::format("gke_{}_{}_{}", r.projectId, r.region, r.name);
  auto edit = [&](kube::KubeconfigFile& file) -> Status {
    kube::KubeconfigCluster entry;
    entry.server = "https://" + Text(*cluster, "endpoint");
    entry.certificate_authority_data = ca;
    if (auto ok = file.SetCluster(name, entry); !ok) return ok;
    kube::KubeconfigUser user;
    // No token is written to the file. The user entry names a plug-in that the Kubernetes client
    // runs to get one, and provide_cluster_info makes the client hand it the cluster's details.
    kube::ExecConfig exec;
    exec.api_version = "client.authentication.k8s.io/v1beta1";
    exec.command = "gke-gcloud-auth-plugin";
    exec.install_hint = std::string(kGKEAuthPluginInstallHint);
    exec.provide_cluster_info = true;
    user.exec = std::move(exec);
    if (auto ok = file.SetUser(name, user); !ok) return ok;
    // The context comes last because it refers by name to the cluster and user entries set above.
    return file.SetContext(name, kube::KubeconfigContext{name, name, {}, {}});
  };
  return UpdateAppKubeconfig(HalcyraKubeconfigPath(), edit);
}

Status GCPProvider::UseServiceAccount(const Context& /*ctx*/, const std::string& key_file) {
  // The parsed key is dropped: reading it only proves that the file is usable. UseKeyFile is given
  // the path, and later look-ups read the file again.
  if (auto key = gcp::ReadKeyFile(key_file); !key) {
    return Fail(Error(fmt::format("invalid service account key file {}: {}", key_file, key.error().message()),
                      ErrorKind::kInvalid));
  }
  gcp::UseKeyFile(key_file);
  return {};
}

// Needs no credentials and makes no request, so it also works before any sign-in.
Result<std::vector<std::string>> GCPProvider::ListLocations(const Context& /*ctx*/, const std::string& /*project_id*/) {
  return FixedLocations();
}

}  // namespace halcyra::cloud
