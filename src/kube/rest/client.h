// Client: the REST client of one cluster (RestConfig + connection pool), and
// the façades every subsystem uses over it:
//   - ResourceClient: get, list, create, update, delete, patch and watch of
//     one group/version/resource, optionally in one namespace. Objects stay
//     raw boost::json::value: callers edit the fields they must and write the
//     whole object back (never decode into structs and write those back).
//   - DynamicClient: a ResourceClient for any group/version/resource.
//   - MetadataClient: the same, asking for PartialObjectMetadata(List).
//   - TypedClient: the known paths of the built-in kinds.
// Discovery is in discovery.h, watches in watch.h, pod logs in logs.h.
//
// Every request passes the client's token bucket (RestConfig qps/burst,
// 50/100 by default). Failures are Errors: a Kubernetes Status becomes one
// with code, reason and message (errors.h); transport failures read as Go's
// (transport.h).
//
// Thread-safe; share one Client per cluster and pool (std::shared_ptr).
// Calls block and take a Context: make them from worker threads only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "kube/apimachinery/errors.h"
#include "kube/rest/metadata_list.h"
#include "kube/transport/rest_config.h"
#include "kube/transport/transport.h"

namespace halcyra::kube {

class Watch;
struct WatchOptions;

struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;

  // "v1" or "apps/v1".
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
};

// Accept headers of the metadata-only façade.
inline constexpr std::string_view kAcceptJson = "application/json";
inline constexpr std::string_view kAcceptMetadataList =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
inline constexpr std::string_view kAcceptMetadata =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";

// A token bucket: `burst` tokens, refilled at `qps` per second. qps <= 0
// means no limit. Thread-safe.
class TokenBucket {
 public:
  TokenBucket(double qps, int burst, Clock& clock = SystemClock());

  // Takes a token and returns how long to wait before using it (zero when
  // one was there). Tokens taken ahead are owed, so waiters queue fairly.
  Clock::Duration Reserve();
  // Reserve, then wait. On `ctx`'s end the token is given back and the error
  // is "client rate limiter Wait returned an error: <ctx error>".
  Status Wait(const Context& ctx);

 private:
  const double qps_;
  const double burst_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_;
  Clock::SteadyTime last_;
};

// One REST call, as the façades build it.
struct RestRequest {
  std::string method = "GET";
  std::string path;  // "/api/v1/namespaces/default/pods"; may carry no query
  std::vector<std::pair<std::string, std::string>> query;  // encoded by the client
  std::string body;
  std::string content_type = "application/json";  // sent with a body
  std::string accept = std::string(kAcceptJson);
  RequestTarget target;  // qualifies generic error texts; verb = method
  size_t max_buffered = 4 << 20;
  // Bound of the decoded answer body (HttpRequest::max_body). Unset: 16 MiB
  // for DoJson, 2 GiB for DoRaw, none for Stream.
  std::optional<size_t> max_body;
};

struct ClientOptions {
  std::string pool = std::string(kDefaultPool);
  std::shared_ptr<CredentialProvider> credentials;  // see TransportOptions
  CurlEngine* engine = nullptr;                      // null: the shared engine
  Clock* clock = nullptr;                            // token bucket; null: SystemClock()
};

class ResourceClient;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(const RestConfig& config, ClientOptions options = {});

  // The request, with the answer's body parsed as JSON (an empty body gives
  // null). Bodies are parsed while they arrive; `storage` is the memory
  // resource of the result (default: the global heap). The config's
  // `timeout`, when set, bounds the whole call (DoRaw too; not Stream, which
  // serves watches and log streams).
  Result<boost::json::value> DoJson(const Context& ctx, RestRequest req,
                                    boost::json::storage_ptr storage = {});
  // The request, with the answer's body read by a MetadataListParser as it
  // arrives; DoJson's errors, and an empty body is no list.
  Result<MetadataList> DoMetadataList(const Context& ctx, RestRequest req, bool annotations);
  // The request; answers outside 200..206 are the Error, else the body as
  // it streams.
  Result<std::unique_ptr<ResponseStream>> Stream(const Context& ctx, RestRequest req);
  // The request and the whole answer, whatever its status (raw requests).
  Result<HttpResponse> DoRaw(const Context& ctx, RestRequest req);

  ResourceClient Resource(GroupVersionResource gvr);
  ResourceClient MetadataResource(GroupVersionResource gvr);

  const RestConfig& config() const { return transport_->config(); }
  ClusterTransport& transport() { return *transport_; }

  Client(std::shared_ptr<ClusterTransport> transport, Clock& clock);

 private:
  HttpRequest Prepare(RestRequest& req) const;
  Context CallContext(const Context& ctx) const;
  template <typename Parser>
  Result<size_t> ParseBody(const Context& ctx, RestRequest req, Parser& parser);

  std::shared_ptr<ClusterTransport> transport_;
  TokenBucket limiter_;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::string resource_version_match;  // "NotOlderThan", "Exact"
  int64_t limit = 0;                   // 0: no limit
  std::string continue_token;
  std::optional<int64_t> timeout_seconds;
  // Bound of the answer, checked while it streams; 0: kMaxListBodyBytes.
  size_t max_bytes = 0;
};

// One page of a list. The items stay inside `list` ("items"). The whole list
// lives in one monotonic arena, freed when the last value using it goes away:
// an item moved out by construction keeps the arena alive, while assigning
// it to a value of other storage copies it (Boost.JSON's rule).
struct ObjectList {
  boost::json::value list;
  std::string resource_version;
  std::string continue_token;               // empty on the last page
  // Only a non-negative integer that, added to the items listed, fits in
  // 64 bits; any other value is ignored (as an absent one).
  std::optional<int64_t> remaining_item_count;

  boost::json::array& items();
  const boost::json::array& items() const;
};

enum class PatchType {
  kMerge,           // application/merge-patch+json
  kJson,            // application/json-patch+json
  kStrategicMerge,  // application/strategic-merge-patch+json
  kApply,           // application/apply-patch+yaml (server-side apply)
};
std::string_view PatchContentType(PatchType type);

struct PatchOptions {
  std::string field_manager;  // REQUIRED for kApply
  bool force = false;         // kApply only
};

struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
  std::string propagation_policy;  // "Orphan", "Background", "Foreground"; empty: server default
};

// One resource of one cluster, optionally narrowed to a namespace. A cheap
// value; copies share the Client.
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<Client> client, GroupVersionResource gvr, bool metadata_only = false)
      : client_(std::move(client)), gvr_(std::move(gvr)), metadata_only_(metadata_only) {}

  ResourceClient Namespace(std::string ns) const;

  Result<boost::json::value> Get(const Context& ctx, const std::string& name,
                                 const std::string& subresource = "") const;
  Result<ObjectList> List(const Context& ctx, const ListOptions& opts = {}) const;
  // The same request, with only each item's name, namespace, labels and
  // (unless `annotations` is false) annotations read as the page streams,
  // no JSON tree built (see MetadataListParser); List's errors.
  Result<MetadataList> ListMetadata(const Context& ctx, const ListOptions& opts = {}, bool annotations = true) const;
  // POST to the collection; the answer is the stored object.
  Result<boost::json::value> Create(const Context& ctx, const boost::json::value& obj) const;
  // PUT of the whole object, named by its metadata.name.
  Result<boost::json::value> Update(const Context& ctx, const boost::json::value& obj,
                                    const std::string& subresource = "") const;
  // The answer (a Status or the object being deleted).
  Result<boost::json::value> Delete(const Context& ctx, const std::string& name,
                                    const DeleteOptions& opts = {}) const;
  Result<boost::json::value> Patch(const Context& ctx, const std::string& name, PatchType type,
                                   std::string_view body, const PatchOptions& opts = {},
                                   const std::string& subresource = "") const;
  // Defined in watch.cpp.
  Result<std::unique_ptr<kube::Watch>> Watch(const Context& ctx, const WatchOptions& opts) const;

  // The path of the collection or of one object ("" name) / subresource.
  Result<std::string> Path(const std::string& name = "", const std::string& subresource = "") const;

  const GroupVersionResource& gvr() const { return gvr_; }
  const std::string& namespace_() const { return namespace__; }
  bool metadata_only() const { return metadata_only_; }
  Client& client() const { return *client_; }
  RequestTarget Target(std::string_view verb, const std::string& name = "") const;

 private:
  Result<RestRequest> ListRequest(const ListOptions& opts) const;

  std::shared_ptr<Client> client_;
  GroupVersionResource gvr_;
  std::string namespace__;
  bool metadata_only_;
};

class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ResourceClient Resource(GroupVersionResource gvr) const { return client_->Resource(std::move(gvr)); }
  Client& client() const { return *client_; }

 private:
  std::shared_ptr<Client> client_;
};

// Lists, gets and watches answer PartialObjectMetadata(List): objects with
// apiVersion, kind and metadata only.
class MetadataClient {
 public:
  explicit MetadataClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ResourceClient Resource(GroupVersionResource gvr) const { return client_->MetadataResource(std::move(gvr)); }
  Client& client() const { return *client_; }

 private:
  std::shared_ptr<Client> client_;
};

// Resources of the built-in kinds.
namespace resources {
inline const GroupVersionResource kPods{"", "v1", "pods"};
inline const GroupVersionResource kServices{"", "v1", "services"};
inline const GroupVersionResource kEndpoints{"", "v1", "endpoints"};
inline const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource kSecrets{"", "v1", "secrets"};
inline const GroupVersionResource kEvents{"", "v1", "events"};
inline const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const GroupVersionResource kNodes{"", "v1", "nodes"};
inline const GroupVersionResource kPersistentVolumes{"", "v1", "persistentvolumes"};
inline const GroupVersionResource kPersistentVolumeClaims{"", "v1", "persistentvolumeclaims"};
inline const GroupVersionResource kServiceAccounts{"", "v1", "serviceaccounts"};
inline const GroupVersionResource kDeployments{"apps", "v1", "deployments"};
inline const GroupVersionResource kReplicaSets{"apps", "v1", "replicasets"};
inline const GroupVersionResource kStatefulSets{"apps", "v1", "statefulsets"};
inline const GroupVersionResource kDaemonSets{"apps", "v1", "daemonsets"};
inline const GroupVersionResource kJobs{"batch", "v1", "jobs"};
inline const GroupVersionResource kCronJobs{"batch", "v1", "cronjobs"};
inline const GroupVersionResource kIngresses{"networking.k8s.io", "v1", "ingresses"};
inline const GroupVersionResource kCustomResourceDefinitions{"apiextensions.k8s.io", "v1",
                                                             "customresourcedefinitions"};
}  // namespace resources

// The typed façade: known paths for the built-in kinds.
class TypedClient {
 public:
  explicit TypedClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  ResourceClient Pods(std::string ns) const { return In(resources::kPods, std::move(ns)); }
  ResourceClient Services(std::string ns) const { return In(resources::kServices, std::move(ns)); }
  ResourceClient ConfigMaps(std::string ns) const { return In(resources::kConfigMaps, std::move(ns)); }
  ResourceClient Secrets(std::string ns) const { return In(resources::kSecrets, std::move(ns)); }
  ResourceClient Events(std::string ns) const { return In(resources::kEvents, std::move(ns)); }
  ResourceClient Deployments(std::string ns) const { return In(resources::kDeployments, std::move(ns)); }
  ResourceClient ReplicaSets(std::string ns) const { return In(resources::kReplicaSets, std::move(ns)); }
  ResourceClient StatefulSets(std::string ns) const { return In(resources::kStatefulSets, std::move(ns)); }
  ResourceClient DaemonSets(std::string ns) const { return In(resources::kDaemonSets, std::move(ns)); }
  ResourceClient Jobs(std::string ns) const { return In(resources::kJobs, std::move(ns)); }
  ResourceClient CronJobs(std::string ns) const { return In(resources::kCronJobs, std::move(ns)); }
  ResourceClient Namespaces() const { return client_->Resource(resources::kNamespaces); }
  ResourceClient Nodes() const { return client_->Resource(resources::kNodes); }

  Client& client() const { return *client_; }
  const std::shared_ptr<Client>& shared() const { return client_; }

 private:
  ResourceClient In(const GroupVersionResource& gvr, std::string ns) const {
    return client_->Resource(gvr).Namespace(std::move(ns));
  }
  std::shared_ptr<Client> client_;
};

// "/api/v1/namespaces/NS/services/[https:]NAME:PORT/proxy/PATH": the API
// server's proxy to a service port. `scheme` is "" or "http" (plain) or
// "https"; `port` is a port number or name; `path` may be empty.
Result<std::string> ServiceProxyPath(const std::string& ns, const std::string& scheme, const std::string& name,
                                     const std::string& port, const std::string& path);

}  // namespace halcyra::kube
