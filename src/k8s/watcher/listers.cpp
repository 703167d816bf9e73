/*
 * Opens lists and watches for one resource type, through a dynamic client at the version asked or
 * a typed client at the version of a fixed table. Handle picks the client's resource and namespace
 * for both List and Watch. A dynamic watch is read directly on the caller's thread through
 * PlainStream. A typed watch is read by a thread of TypedWatchAdapter, which passes events through
 * a bounded queue to Next. Cancelling stop_ and closing the queue are what let the two sides of
 * that queue finish.
 */
#include "k8s/watcher/listers.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/signal_stack.h"
#include "k8s/watcher/row_bridge.h"

namespace halcyra::watcher {
namespace {

// One built-in resource: the version it is served at, and whether a namespace applies to it.
struct TypedPair {
  std::string_view group;
  std::string_view resource;
  std::string_view version;
  bool namespaced;
};

// The size must match the number of rows. Too few rows still compile and leave blank entries that
// FindTyped would match for an empty group and resource.
constexpr std::array<TypedPair, 29> kTypedResources = {{
    {"", "pods", "v1", true},
    {"", "services", "v1", true},
    {"", "configmaps", "v1", true},
    {"", "secrets", "v1", true},
    {"", "serviceaccounts", "v1", true},
    {"", "persistentvolumeclaims", "v1", true},
    {"", "endpoints", "v1", true},
    {"", "nodes", "v1", false},
    {"", "namespaces", "v1", false},
    {"", "persistentvolumes", "v1", false},
    {"", "replicationcontrollers", "v1", true},
    {"apps", "deployments", "v1", true},
    {"apps", "statefulsets", "v1", true},
    {"apps", "daemonsets", "v1", true},
    {"apps", "replicasets", "v1", true},
    {"batch", "jobs", "v1", true},
    {"batch", "cronjobs", "v1", true},
    {"networking.k8s.io", "ingresses", "v1", true},
    {"networking.k8s.io", "networkpolicies", "v1", true},
    {"networking.k8s.io", "ingressclasses", "v1", false},
    {"rbac.authorization.k8s.io", "roles", "v1", true},
    {"rbac.authorization.k8s.io", "rolebindings", "v1", true},
    {"rbac.authorization.k8s.io", "clusterroles", "v1", false},
    {"rbac.authorization.k8s.io", "clusterrolebindings", "v1", false},
    {"storage.k8s.io", "storageclasses", "v1", false},
    {"storage.k8s.io", "csidrivers", "v1", false},
    {"storage.k8s.io", "csinodes", "v1", false},
    {"policy", "poddisruptionbudgets", "v1", true},
    {"autoscaling", "horizontalpodautoscalers", "v2", true},
}};

// The version is not part of the match, so a request for autoscaling at v1 finds the v2 row. The
// pointer leads into a constant table and stays valid for the whole run.
const TypedPair* FindTyped(std::string_view group, std::string_view resource) {
  for (const auto& p : kTypedResources) {
    if (p.group == group && p.resource == resource) return &p;
  }
  return nullptr;
}

// Ignores the version, as FindTyped does, so Pods are treated alike whatever version was asked.
bool IsCorePods(const kube::GroupVersionResource& gvr) { return gvr.group.empty() && gvr.resource == "pods"; }

kube::WatchOptions Unchanged(const kube::WatchOptions& opts) { return opts; }

// A client watch as an EventStream, events passed on as they come.
class PlainStream final : public EventStream {
 public:
  explicit PlainStream(std::unique_ptr<kube::Watch> inner) : inner_(std::move(inner)) {}
  // Stops the client watch even when the owner drops the stream without calling Stop.
  ~PlainStream() override { inner_->Stop(); }
  Result<std::optional<ListerEvent>> Next(const Context& ctx) override {
    auto next = inner_->Next(ctx);
    if (!next) return std::unexpected(next.error());
    // Three outcomes are kept apart: an error, an empty optional for the end of the stream, and an
    // event. Events from here carry typed_pod false, so their rows are built by the generic path,
    // also for Pods.
    if (!*next) return std::optional<ListerEvent>();
    return std::optional<ListerEvent>(ListerEvent{(*next)->type, std::move((*next)->object), false});
  }
  void Stop() override { inner_->Stop(); }

 private:
  std::unique_ptr<kube::Watch> inner_;
};

}  // namespace

std::optional<std::string_view> TypedResourceVersion(std::string_view group, std::string_view resource) {
  if (const auto* p = FindTyped(group, resource)) return p->version;
  return std::nullopt;
}

// ----- DynamicLister

DynamicLister::DynamicLister(kube::DynamicClient client, kube::GroupVersionResource gvr, std::string ns)
    : client_(std::move(client)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

// An empty namespace leaves the handle cluster-wide.
kube::ResourceClient DynamicLister::Handle() const {
  auto handle = client_.Resource(gvr_);
  return ns_.empty() ? handle : handle.Namespace(ns_);
}

Result<boost::json::value> DynamicLister::List(const Context& ctx, const kube::ListOptions& opts) const {
  auto list = Handle().List(ctx, opts);
  if (!list) return std::unexpected(list.error());
  return std::move(list->list);
}

// The new namespace replaces the lister's own one, and this lister stays as it is. An empty one
// gives a cluster-wide lister.
std::shared_ptr<const ResourceLister> DynamicLister::Namespace(const std::string& ns) const {
  return std::make_shared<DynamicLister>(client_, gvr_, ns);
}

Result<std::unique_ptr<EventStream>> DynamicLister::Watch(const Context& ctx, const kube::WatchOptions& opts) const {
  auto watch = Handle().Watch(ctx, Unchanged(opts));
  if (!watch) return std::unexpected(watch.error());
  return std::unique_ptr<EventStream>(std::make_unique<PlainStream>(std::move(*watch)));
}

// ----- TypedLister

TypedLister::TypedLister(kube::TypedClient client, kube::GroupVersionResource gvr, std::string ns,
                         size_t queue_capacity)
    : client_(std::move(client)), gvr_(std::move(gvr)), ns_(std::move(ns)), queue_capacity_(queue_capacity) {}

// Uses the table's version for the request, while the error text names the version that was asked.
Result<kube::ResourceClient> TypedLister::Handle() const {
  const TypedPair* pair = FindTyped(gvr_.group, gvr_.resource);
  if (!pair) return Failf("no typed client for {}/{}/{}", gvr_.group, gvr_.version, gvr_.resource);
  auto handle = client_.shared()->Resource({gvr_.group, std::string(pair->version), gvr_.resource});
  // A namespace set on a cluster-scoped resource is ignored: a lister for "nodes" in "default"
  // still lists every node.
  if (pair->namespaced && !ns_.empty()) return handle.Namespace(ns_);
  return handle;
}

Result<boost::json::value> TypedLister::List(const Context& ctx, const kube::ListOptions& opts) const {
  auto handle = Handle();
  if (!handle) return std::unexpected(handle.error());
  auto list = handle->List(ctx, opts);
  if (!list) return std::unexpected(list.error());
  // Pod lists leave here as finished rows rather than raw objects, so a caller must not simplify
  // them again. The version passed on is the one asked for.
  if (IsCorePods(gvr_)) return PresimplifiedPodList(list->list, {gvr_.group, gvr_.version, gvr_.resource});
  return std::move(list->list);
}

std::shared_ptr<const ResourceLister> TypedLister::Namespace(const std::string& ns) const {
  return std::make_shared<TypedLister>(client_, gvr_, ns, queue_capacity_);
}

Result<std::unique_ptr<EventStream>> TypedLister::Watch(const Context& ctx, const kube::WatchOptions& opts) const {
  auto handle = Handle();
  if (!handle) return std::unexpected(handle.error());
  auto watch = handle->Watch(ctx, opts);
  if (!watch) return std::unexpected(watch.error());
  // The adapter owns the watch from here and starts reading at once, before the first call of
  // Next.
  return std::unique_ptr<EventStream>(
      std::make_unique<TypedWatchAdapter>(std::move(*watch), IsCorePods(gvr_), queue_capacity_));
}

// ----- TypedWatchAdapter

TypedWatchAdapter::TypedWatchAdapter(std::unique_ptr<kube::Watch> inner, bool pods, size_t capacity)
    : inner_(std::move(inner)), pods_(pods), out_(capacity == 0 ? 1 : capacity),
      stop_(Context::WithCancel(Context::Background())), thread_([this] {
        // The thread starts while the adapter is still being constructed. thread_ is therefore the
        // last member in the class: inner_, pods_, out_ and stop_ must exist before Run uses them.
        // A capacity of 0 becomes 1, so that the queue can hold an event.
        InstallThreadSignalStack();
        Run();
      }) {}

// Stop has to come before the join, as Run may be waiting for an event or for room in the queue
// and would otherwise keep the join waiting.
TypedWatchAdapter::~TypedWatchAdapter() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void TypedWatchAdapter::Run() {
  for (;;) {
    auto next = inner_->Next(stop_);
    if (!next || !*next) break;
    kube::WatchEvent& event = **next;
    // Worked out before the object is moved into the queue below. Error and bookmark events are
    // left untagged, since their objects are not full Pods to build a row from.
    bool typed_pod = pods_ && event.type != kube::EventType::kError && event.type != kube::EventType::kBookmark &&
                     event.object.is_object();
    // Push fails when stop_ is cancelled during the wait for room, which ends the loop although
    // the consumer has stopped reading.
    if (!out_.Push(stop_, ListerEvent{event.type, std::move(event.object), typed_pod})) break;
  }
  // Reached from each way out of the loop; without it a consumer waiting in Next would not learn
  // that no more events come.
  out_.Close();
}

// An empty Pop can mean a finished context or a closed queue, and the context tells which. An
// event already taken is returned even if the context has ended meanwhile, so it is not lost.
Result<std::optional<ListerEvent>> TypedWatchAdapter::Next(const Context& ctx) {
  auto event = out_.Pop(ctx);
  if (event) return std::optional<ListerEvent>(std::move(*event));
  if (ctx.Done()) return std::unexpected(*ctx.Err());
  return std::optional<ListerEvent>();
}

void TypedWatchAdapter::Stop() {
  // Wakes a Push that waits on a full queue, which stopping the inner watch alone would not do.
  stop_.Cancel();
  inner_->Stop();
}

}  // namespace halcyra::watcher
