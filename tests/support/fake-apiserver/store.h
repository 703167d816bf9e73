// The fake API server's object store: every resource type it serves (built-in
// kinds, metrics and the resources of created CustomResourceDefinitions) and
// every object, kept as raw JSON in memory, with one global resourceVersion
// counter and a bounded history of changes that watches replay.
//
// Thread-safe: every method takes the store's lock; watchers wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

namespace halcyra::fake {

namespace json = boost::json;

// A failed API call, written as a Kubernetes Status body.
struct ApiError {
  int code = 500;
  std::string reason;   // "NotFound", "Conflict", ...
  std::string message;
  json::object details; // name, group, kind, causes ...
  // Writes "details":{} when there are none (the real server does so for
  // its generic texts).
  bool empty_details = false;
  json::object ToStatus() const;
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

ApiError NotFound(std::string_view resource_or_group_resource, std::string_view name);
ApiError AlreadyExists(std::string_view group_resource, std::string_view name);
ApiError Conflict(std::string_view group_resource, std::string_view name);
ApiError BadRequest(std::string message);
ApiError Invalid(std::string_view group_kind, std::string_view name, std::string message);
ApiError MethodNotAllowed();
ApiError Gone(std::string message);
ApiError InternalError(std::string message);

struct PrinterColumn {
  std::string name;
  std::string type;      // "string", "integer", "date", ...
  std::string json_path; // ".spec.replicas"
  int priority = 0;
};

// One resource of one group-version, as discovery shows it.
struct ResourceType {
  std::string group;      // "" for the core group
  std::string version;
  std::string resource;   // plural, "pods"
  std::string singular;
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  // Subresource name -> verbs ("status", "scale", "log", "exec", ...).
  std::vector<std::pair<std::string, std::vector<std::string>>> subresources;
  // Scale subresource paths (CRDs choose their own).
  std::string scale_spec_path = ".spec.replicas";
  std::string scale_status_path = ".status.replicas";
  std::string scale_selector_path = ".status.selector";
  std::vector<PrinterColumn> columns; // CRD additionalPrinterColumns
  bool custom = false;                // served from a CRD
  bool storable = true;               // false for review-style create-only kinds

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  std::string GroupResource() const { return group.empty() ? resource : resource + "." + group; }
  std::string Key() const { return group + "/" + resource; }
  bool HasSubresource(std::string_view name) const;
};

// A change, as a watch sees it.
struct WatchEvent {
  uint64_t rv = 0;
  std::string type;  // ADDED, MODIFIED, DELETED
  std::string key;   // ResourceType::Key()
  std::string namespace_;
  std::shared_ptr<const json::object> object;
};

struct ListOptions {
  std::string namespace_;          // empty: all namespaces
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;
  std::string continue_token;
  std::string resource_version;    // "", "0", or a number
  std::string resource_version_match;
  // Fill ListResult::texts (each item as JSON text, in list-item form)
  // instead of ListResult::items.
  bool texts = false;
  // With `texts`: each item's PartialObjectMetadata text instead.
  bool metadata = false;
};

struct ListResult {
  std::vector<json::object> items;
  // Items as JSON text: built-in kinds without kind/apiVersion, as list
  // items are written on the wire.
  std::vector<std::shared_ptr<const std::string>> texts;
  uint64_t resource_version = 0;
  std::string continue_token;
  std::optional<int64_t> remaining_item_count;
};

enum class ListZeroMode {
  kIgnoreLimit,  // resourceVersion=0 served from "cache": every item, limit ignored (the real default)
  kHonorLimit,   // resourceVersion=0 paged like any other list
};

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Resource types. Register replaces a type of the same group/version/resource.
  void Register(ResourceType type);
  void Unregister(std::string_view group, std::string_view resource);
  std::optional<ResourceType> Find(std::string_view group, std::string_view version, std::string_view resource) const;
  std::optional<ResourceType> FindByKind(std::string_view api_version, std::string_view kind) const;
  std::vector<ResourceType> Types() const;
  // True when some type of `group` is registered (the core group "" always).
  bool ServesGroup(std::string_view group) const;
  // Incremented whenever the set of types changes (discovery hashes use it).
  uint64_t TypesGeneration() const;

  // REST operations. Objects go in and come out with apiVersion and kind set
  // to the type's group-version.
  ApiResult<json::object> Get(const ResourceType& t, std::string_view ns, std::string_view name) const;
  ApiResult<ListResult> List(const ResourceType& t, const ListOptions& opts) const;
  ApiResult<json::object> Create(const ResourceType& t, std::string_view ns, json::object obj, bool dry_run = false);
  // Full replacement. `subresource` "status" changes only the status; ""
  // keeps the status when the type has a status subresource.
  ApiResult<json::object> Update(const ResourceType& t, std::string_view ns, std::string_view name,
                                 json::object obj, std::string_view subresource = "", bool dry_run = false);
  // Reads, changes and writes back under the lock (patches, tests).
  // `mutate` returns the new object or an error.
  using Mutator = std::function<ApiResult<json::object>(const json::object& current)>;
  ApiResult<json::object> Modify(const ResourceType& t, std::string_view ns, std::string_view name,
                                 const Mutator& mutate, std::string_view subresource = "",
                                 bool create_if_missing = false, bool dry_run = false);
  struct DeleteOptions {
    std::optional<int64_t> grace_period_seconds;
    std::string propagation_policy;  // "", Orphan, Background, Foreground
    std::optional<std::string> precondition_uid;
    std::optional<std::string> precondition_rv;
    bool dry_run = false;
  };
  // The deleted object, or the object with deletionTimestamp set when
  // finalizers hold it.
  ApiResult<json::object> Delete(const ResourceType& t, std::string_view ns, std::string_view name,
                                 const DeleteOptions& opts);

  // Upserts an object by its apiVersion/kind without conflict checks
  // (fixtures and generators). Fails when no type serves the kind.
  ApiResult<json::object> Put(json::object obj);

  // Watches. Events with rv > `after` for type `key`, in order.
  uint64_t CurrentRV() const;
  uint64_t CompactedRV() const;
  // Makes every resourceVersion before now too old (410 for watches and
  // continue tokens that start earlier).
  void Compact();
  // Waits until an event past `after` exists or `deadline` passes or `wake`
  // returns true; returns the events of `key` past `after` (may be empty)
  // and sets `*next` to the rv to continue from. Fails with 410 when `after`
  // has been compacted away.
  ApiResult<std::vector<WatchEvent>> WaitEvents(const std::string& key, uint64_t after, uint64_t* next,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::function<bool()>& wake) const;
  // Wakes every waiter (used when stream controls change).
  void WakeAll() const;
  // Snapshot of the current objects of a type as ADDED events.
  std::vector<WatchEvent> Snapshot(const std::string& key, std::string_view ns, uint64_t* rv) const;

  void SetListZeroMode(ListZeroMode m);
  void SetOmitRemainingItemCount(bool omit);
  size_t ObjectCount() const;

 private:
  // A stored object and its list-item JSON texts, made on first list; a new
  // object put in its place comes without them.
  struct Stored {
    Stored() = default;
    Stored(std::shared_ptr<const json::object> o) : object(std::move(o)) {}  // NOLINT: implicit on purpose
    std::shared_ptr<const json::object> object;
    mutable std::shared_ptr<const std::string> text;      // made on first use, each
    mutable std::shared_ptr<const std::string> metadata;  // PartialObjectMetadata
  };
  struct Bucket {
    // "namespace/name" -> object, ordered as list results are. Objects are
    // put and removed through Set and Erase, which keep `order` true.
    std::map<std::string, Stored> objects;
    void Set(const std::string& k, std::shared_ptr<const json::object> o);
    void Erase(const std::string& k);
    // The objects from `from` (a stored key) to the end of the keys that
    // begin with `prefix` (all, for an empty one).
    size_t CountFrom(const std::string& from, const std::string& prefix) const;
    // The keys in order, made again on the first count after a key came or
    // went (cleared then).
    mutable std::vector<const std::string*> order;
  };
  const ResourceType* FindLocked(std::string_view group, std::string_view version, std::string_view resource) const;
  const ResourceType* FindByKindLocked(std::string_view api_version, std::string_view kind) const;
  json::object Stamp(const ResourceType& t, json::object obj) const;
  void Record(const ResourceType& t, std::string type, std::shared_ptr<const json::object> obj);
  ApiResult<json::object> CreateLocked(const ResourceType& t, std::string_view ns, json::object obj, bool dry_run);
  ApiResult<json::object> WriteLocked(const ResourceType& t, std::string_view ns, std::string_view name,
                                      const json::object& old, json::object obj, std::string_view subresource,
                                      bool dry_run);
  void RemoveLocked(const ResourceType& t, const std::string& k, const std::shared_ptr<const json::object>& old);
  void CollectGarbageLocked(const std::string& owner_uid, const std::string& policy);
  void OnCrdChangedLocked(const json::object& crd, bool deleted);

  std::shared_ptr<const std::string> ItemTextLocked(const ResourceType& t, const Stored& stored, bool metadata) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ResourceType> types_;
  uint64_t types_generation_ = 1;
  std::map<std::string, Bucket> buckets_;  // by ResourceType::Key()
  uint64_t rv_ = 1000;
  uint64_t compacted_rv_ = 0;
  std::deque<WatchEvent> history_;
  size_t history_limit_ = 200000;
  ListZeroMode list_zero_mode_ = ListZeroMode::kIgnoreLimit;
  bool omit_remaining_ = false;
};

// Helpers shared by the server's files.
std::string NewUid();
std::string NowRFC3339();
// The server's text for a resourceVersion that is no number.
std::string InvalidResourceVersionText(std::string_view rv);
// The value at a dotted path (".spec.replicas" or "spec.replicas"), or null.
const json::value* FindPath(const json::object& obj, std::string_view dotted);
// Sets the value at a dotted path, creating objects on the way.
void SetPath(json::object& obj, std::string_view dotted, json::value v);
std::string GetString(const json::object& obj, std::string_view dotted);
// The image name a container runtime (containerd) reports: "nginx:1" is
// "docker.io/library/nginx:1", a name without tag or digest gets ":latest".
std::string RuntimeImageName(std::string_view image);
// The status a kubelet writes for a running container: state, lastState,
// ready, restartCount, image and imageID as the runtime names them,
// containerID, started. The IDs are digests of the image and of
// `container_seed` (the pod's uid and the container's name, say).
json::object RunningContainerStatus(const std::string& name, const std::string& image, const std::string& started_at,
                                    int64_t restart_count, std::string_view container_seed);
// The list of built-in resource types the server starts with.
std::vector<ResourceType> BuiltinTypes();

}  // namespace halcyra::fake
