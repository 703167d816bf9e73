// Virtual clusters: ids, discovery on a host, the pod a tunnel forwards to,
// and the cluster access object's table of supervisors with the relay of
// their statuses.
#include "k8s/vcluster.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/signal_stack.h"
#include "k8s/cluster_client.h"
#include "kube/apimachinery/labels.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

// Capacity of the queue handed to a subscriber of SubscribeVClusterStatus. Such a queue carries
// the changes of all virtual clusters, while a supervisor's own queue carries those of one.
constexpr size_t kClientStatusQueueSize = 32;

// find_pointer reports a missing path through the error code and a null result. The code is
// dropped here, so callers test for null.
const json::value* At(const json::value& v, std::string_view pointer) {
  std::error_code ec;
  return v.find_pointer(pointer, ec);
}

// The view points into the JSON document and is good only while that lives; callers that keep the
// text copy it into a std::string. A missing value and one of another type both read as empty.
std::string_view TextAt(const json::value& v, std::string_view pointer) {
  const json::value* found = At(v, pointer);
  return found && found->is_string() ? std::string_view(found->as_string()) : std::string_view();
}

// Only numbers held as signed 64-bit integers count: a missing field, a fraction or a string such
// as "443" reads as 0.
int64_t IntAt(const json::value& v, std::string_view pointer) {
  const json::value* found = At(v, pointer);
  return found && found->is_int64() ? found->as_int64() : 0;
}

// The phase alone does not suffice, since a pod stays Running while its containers fail their
// readiness checks. The Ready condition must be "True" as well; a pod with no conditions yet is
// not ready.
bool RunningAndReady(const json::value& pod) {
  if (TextAt(pod, "/status/phase") != "Running") return false;
  const json::value* conditions = At(pod, "/status/conditions");
  if (!conditions || !conditions->is_array()) return false;
  return std::any_of(conditions->as_array().begin(), conditions->as_array().end(), [](const json::value& c) {
    return TextAt(c, "/type") == "Ready" && TextAt(c, "/status") == "True";
  });
}

}  // namespace

// ----- ids and records

bool IsVClusterID(std::string_view cluster) { return cluster.starts_with(kVClusterPrefix); }

// Nothing is escaped or checked. ParseVClusterID gets the same parts back as long as namespace and
// name hold no colon, which Kubernetes naming rules out; the host may hold some.
std::string MakeVClusterID(std::string_view host, std::string_view ns, std::string_view name) {
  return fmt::format("{}{}:{}:{}", kVClusterPrefix, host, ns, name);
}

// Searches from the right, because only the host may hold colons. "vcluster:a:b:team:dev" leaves
// "a:b:team:dev", whose last colon is at 8 and the one before it at 3, giving host "a:b",
// namespace "team" and name "dev".
std::optional<VClusterRef> ParseVClusterID(std::string_view id) {
  if (!id.starts_with(kVClusterPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kVClusterPrefix.size());
  size_t last = rest.rfind(':');
  // A colon at position 0 has none before it, so a part is missing. Returning here also keeps last
  // - 1 below from wrapping round.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  size_t second = rest.rfind(':', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  return VClusterRef{std::string(rest.substr(0, second)), std::string(rest.substr(second + 1, last - second - 1)),
                     std::string(rest.substr(last + 1))};
}

VClusterInfo VClusterInfoFromCounts(std::string name, std::string ns, int64_t ready_replicas, int64_t replicas) {
  // Equal counts are not enough, or a workload scaled to zero would pass as ready. So 2 of 2 is
  // Ready, 1 of 3 is Progressing and 0 of 0 is Pending.
  bool ready = ready_replicas > 0 && ready_replicas == replicas;
  std::string phase = ready ? "Ready" : ready_replicas > 0 ? "Progressing" : "Pending";
  return VClusterInfo{std::move(name), std::move(ns), std::move(phase), ready};
}

// ----- the tunnel's target

std::optional<int> ChooseVClusterPodPort(const json::value& service, const json::value& pod) {
  const json::value* ports = At(service, "/spec/ports");
  if (!ports || !ports->is_array() || ports->as_array().empty()) return std::nullopt;
  const json::array& list = ports->as_array();
  // The first port is the fallback, and the break below keeps the earliest match: of unnamed ports
  // 8080, 443 and a later one named "https", 443 is taken.
  const json::value* chosen = &list.front();
  for (const json::value& p : list) {
    if (TextAt(p, "/name") == "https" || IntAt(p, "/port") == 443) {
      chosen = &p;
      break;
    }
  }
  const json::value* target = At(*chosen, "/targetPort");
  // A target port of 0 counts as unset and falls through to the Service port's own number.
  if (target && target->is_int64() && target->as_int64() != 0) return static_cast<int>(target->as_int64());
  // A named target port is resolved in this very pod, since pods behind one Service may give the
  // same name different numbers. The first match in container order wins.
  if (target && target->is_string() && !target->as_string().empty()) {
    const json::value* containers = At(pod, "/spec/containers");
    // The conditional yields a temporary array, a copy when the pod has containers, which the
    // range-for keeps alive until the loop ends.
    for (const json::value& c : containers && containers->is_array() ? containers->as_array() : json::array()) {
      const json::value* cports = At(c, "/ports");
      if (!cports || !cports->is_array()) continue;
      for (const json::value& cp : cports->as_array()) {
        if (TextAt(cp, "/name") == target->as_string()) return static_cast<int>(IntAt(cp, "/containerPort"));
      }
    }
  }
  // Reached when the target port is unset, or is a name that no container declares. The Service
  // port's number is also the Kubernetes default for a target port.
  return static_cast<int>(IntAt(*chosen, "/port"));
}

// Reads the Service and then the pods it selects, both under the caller's context. The answer
// names one pod, so it goes stale when that pod is replaced; ConnectOnce therefore resolves afresh
// on each attempt.
Result<std::pair<std::string, int>> ResolveVClusterPod(const Context& ctx, const kube::TypedClient& host,
                                                       const std::string& ns, const std::string& name) {
  auto service = host.Services(ns).Get(ctx, name);
  if (!service) return Fail(Error::Wrapf(service.error(), "service {}/{}", ns, name));
  const json::value* selector = At(*service, "/spec/selector");
  // A label selector without terms matches every pod of the namespace, so an empty one is refused
  // rather than letting the tunnel end at an unrelated pod.
  if (!selector || !selector->is_object() || selector->as_object().empty()) {
    return Failf("service {} has no selector", name);
  }
  const json::value* ports = At(*service, "/spec/ports");
  if (!ports || !ports->is_array() || ports->as_array().empty()) return Failf("service {} has no ports", name);

  std::map<std::string, std::string> labels;  // sorted, as the selector text is
  for (const auto& [k, v] : selector->as_object()) labels[k] = v.is_string() ? std::string(v.as_string()) : "";
  kube::ListOptions opts;
  opts.label_selector = kube::SelectorFromSet(labels);
  auto pods = host.Pods(ns).List(ctx, opts);
  if (!pods) return Fail(Error::Wrap("list pods", pods.error()));
  for (const json::value& pod : pods->items()) {
    if (!RunningAndReady(pod)) continue;
    auto port = ChooseVClusterPodPort(*service, pod);
    if (!port) return Failf("service {} has no ports", name);
    return std::pair{std::string(TextAt(pod, "/metadata/name")), *port};
  }
  return Failf("no ready pods for vcluster {}", name);
}

// ----- the cluster access object's virtual clusters

// One supervisor of the table with its status relay.
struct ClusterClient::VClusterEntry {
  // Shared with callers that go on using the supervisor after the table's lock is released, so it
  // can outlive its entry.
  std::shared_ptr<VClusterSupervisor> supervisor;
  std::mutex relay_mu;  // guards the two fields below (attach against join)
  // Set by StopEntry, so that a late AttachStatusBroadcast does not start a thread after the join.
  bool relay_closed = false;
  std::thread relay;
};

Result<std::vector<VClusterInfo>> ClusterClient::ListVClusters(const std::string& host) {
  auto client = GetClientForCluster(host);
  if (!client) return Fail(Error::Wrap("get client", client.error()));
  // One deadline spans both listings: a slow StatefulSet listing leaves less time for the
  // Deployments.
  Context ctx = Context::WithTimeout(Context::Background(), options_.vcluster.list_timeout);
  kube::ListOptions opts;
  opts.label_selector = "app=vcluster";
  std::map<std::pair<std::string, std::string>, VClusterInfo> found;  // by namespace, then name
  auto add = [&](const kube::ObjectList& list) {
    for (const json::value& item : list.items()) {
      std::string ns(TextAt(item, "/metadata/namespace")), name(TextAt(item, "/metadata/name"));
      // try_emplace keeps an entry that is already there. StatefulSets are added first, so they
      // win over a Deployment of the same namespace and name.
      found.try_emplace({ns, name}, VClusterInfoFromCounts(name, ns, IntAt(item, "/status/readyReplicas"),
                                                           IntAt(item, "/status/replicas")));
    }
  };
  auto statefulsets = client->StatefulSets("").List(ctx, opts);
  if (statefulsets) {
    add(*statefulsets);
  } else {
    logger::Logf("[VCLUSTER] StatefulSet listing failed for {}: {}", host, statefulsets.error().message());
  }
  auto deployments = client->Deployments("").List(ctx, opts);
  if (deployments) {
    add(*deployments);
  } else {
    logger::Logf("[VCLUSTER] Deployment listing failed for {}: {}", host, deployments.error().message());
  }
  // One failed listing is logged and only narrows the answer; the call fails when both did.
  // Callers can thus receive a partial list.
  if (!statefulsets && !deployments) {
    return Failf("list vclusters: sts={} deploy={}", statefulsets.error().message(), deployments.error().message());
  }
  std::vector<VClusterInfo> out;
  out.reserve(found.size());
  // Walking the map gives the result a stable order, by namespace and then name.
  for (auto& [key, info] : found) out.push_back(std::move(info));
  return out;
}

// Opens the tunnel without consulting ListVClusters, unlike VClusterAlive. When the wait fails the
// supervisor stays in the table and keeps trying, so a later call for the same id joins it.
Result<VClusterConnection> ClusterClient::ConnectVCluster(const std::string& host, const std::string& ns,
                                                          const std::string& name) {
  std::string id = MakeVClusterID(host, ns, name);
  auto supervisor = GetOrCreateSupervisor(id, VClusterRef{host, ns, name});
  auto healthy = supervisor->WaitHealthy(Context::Background(), options_.vcluster.connect_wait);
  if (!healthy) return Fail(Error::Wrap("vcluster_not_ready", healthy.error()));
  return VClusterConnection{.id = id,
                            .host = host,
                            .namespace_ = ns,
                            .name = name,
                            .local_port = supervisor->Status().local_port};
}

// An id without a supervisor takes the same path, minus the stop, and succeeds; its cached entries
// are dropped all the same.
Status ClusterClient::DisconnectVCluster(const std::string& id) {
  std::shared_ptr<VClusterEntry> entry;
  {
    std::unique_lock lock(mu_);
    if (auto it = vcluster_supervisors_.find(id); it != vcluster_supervisors_.end()) {
      entry = std::move(it->second);
      vcluster_supervisors_.erase(it);
    }
    EraseClusterLocked(id);
  }
  if (entry) StopEntry(*entry);  // no lock held: the tear-down takes mu_
  DropResourceNames(id);
  logger::Logf("[VCLUSTER] Disconnected {}", id);
  return {};
}

// Entries leave the table under the lock but are stopped after it is released, because a stopping
// supervisor calls InvalidateVClusterCaches, which locks mu_ again.
void ClusterClient::ShutdownVClusters() {
  std::vector<std::pair<std::string, std::shared_ptr<VClusterEntry>>> entries;
  std::vector<std::shared_ptr<VClusterEntry>> retired;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, entry] : vcluster_supervisors_) {
      EraseClusterLocked(id);
      // The move leaves null pointers in the map until the clear below. Both happen under one hold
      // of mu_, so no reader meets them.
      entries.emplace_back(id, std::move(entry));
    }
    vcluster_supervisors_.clear();
    retired.swap(retired_vclusters_);
  }
  // Every supervisor is told first, so their running attempts overlap
  // instead of adding up.
  for (auto& [id, entry] : entries) entry->supervisor->RequestStop();
  for (auto& [id, entry] : entries) {
    StopEntry(*entry);
    DropResourceNames(id);
    logger::Logf("[VCLUSTER] Disconnected {}", id);
  }
  // These supervisors ended on their own or are about to, but their task and relay threads still
  // have to be joined.
  for (auto& entry : retired) StopEntry(*entry);
}

// Null for an unknown id. The lookup does not call Touch, so it does not put off an idle stop.
std::shared_ptr<VClusterSupervisor> ClusterClient::GetVClusterSupervisor(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = vcluster_supervisors_.find(id);
  return it == vcluster_supervisors_.end() ? nullptr : it->second->supervisor;
}

// The table and the caller share the queue. It starts empty, whereas VClusterSupervisor::Subscribe
// pushes the current status at once.
std::pair<uint64_t, std::shared_ptr<VClusterStatusQueue>> ClusterClient::SubscribeVClusterStatus() {
  auto queue = std::make_shared<VClusterStatusQueue>(kClientStatusQueueSize);
  std::unique_lock lock(vcluster_status_mu_);
  uint64_t id = ++vcluster_status_sub_id_;
  vcluster_status_subs_[id] = queue;
  return {id, queue};
}

// An unknown or already removed subscriber is ignored. The queue is closed after it has left the
// table and the lock is released.
void ClusterClient::UnsubscribeVClusterStatus(uint64_t subscriber) {
  std::shared_ptr<VClusterStatusQueue> queue;
  {
    std::unique_lock lock(vcluster_status_mu_);
    auto it = vcluster_status_subs_.find(subscriber);
    if (it == vcluster_status_subs_.end()) return;
    queue = std::move(it->second);
    vcluster_status_subs_.erase(it);
  }
  queue->Close();
}

// Copies the queue pointers under the shared lock and pushes after releasing it. A queue
// unsubscribed in between stays alive through the copy.
void ClusterClient::BroadcastVClusterStatus(const VClusterStatus& status) {
  std::vector<std::shared_ptr<VClusterStatusQueue>> queues;
  {
    std::shared_lock lock(vcluster_status_mu_);
    for (const auto& [id, queue] : vcluster_status_subs_) queues.push_back(queue);
  }
  for (const auto& queue : queues) queue->TryPush(status);
}

void ClusterClient::EvictVClusterCaches(const std::string& id) {
  std::unique_lock lock(mu_);
  EraseClusterLocked(id);
}

// mu_ is released before resource_name_mu_ is taken, so the two locks are not nested here.
void ClusterClient::InvalidateVClusterCaches(const std::string& id) {
  EvictVClusterCaches(id);
  DropResourceNames(id);
}

void ClusterClient::DropResourceNames(const std::string& cluster) {
  // The colon ends the name: dropping "vcluster:h:ns:a" must not touch the keys of
  // "vcluster:h:ns:ab".
  std::string prefix = cluster + ":";
  std::unique_lock lock(resource_name_mu_);
  std::erase_if(resource_name_cache_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

Result<std::shared_ptr<const kube::RestConfig>> ClusterClient::EnsureVClusterAlive(const std::string& id) {
  auto alive = VClusterAlive(id);
  if (!alive) return Fail(alive.error());
  return alive->config;
}

// Finds or creates the supervisor, then returns its configuration at once when healthy, or after a
// wait of at most about connect_wait. The generation is read first, so it can be older than the
// configuration but not newer.
Result<ClusterClient::VClusterAccess> ClusterClient::VClusterAlive(const std::string& id) {
  std::shared_ptr<VClusterSupervisor> supervisor;
  {
    std::shared_lock lock(mu_);
    if (auto it = vcluster_supervisors_.find(id); it != vcluster_supervisors_.end()) {
      supervisor = it->second->supervisor;
      supervisor->Touch();  // under mu_, so an idle stop sees it
    }
  }
  // mu_ is already released here, since the listing goes to the host's API server.
  if (!supervisor) {
    auto ref = ParseVClusterID(id);
    if (!ref) return Failf("invalid vcluster id {}", id);
    // A request opens a tunnel only to a virtual cluster its host lists.
    auto listed = ListVClusters(ref->host);
    if (!listed) return Fail(Error::Wrap("vcluster_not_ready", listed.error()));
    bool known = std::any_of(listed->begin(), listed->end(), [&](const VClusterInfo& info) {
      return info.namespace_ == ref->namespace_ && info.name == ref->name;
    });
    if (!known) {
      return Fail(Error::Wrap(
          "vcluster_not_ready", Error(fmt::format("no vcluster {}/{} on host {}", ref->namespace_, ref->name, ref->host))));
    }
    // Another request may have added the supervisor during the listing; this call then returns
    // that one.
    supervisor = GetOrCreateSupervisor(id, *ref);
  }
  uint64_t generation = supervisor->Generation();  // before the configuration: a later tunnel fails the check
  if (auto config = supervisor->HealthyRestConfig()) return VClusterAccess{supervisor, std::move(config), generation};
  const auto wait = options_.vcluster.connect_wait;
  auto healthy = supervisor->WaitHealthy(Context::WithTimeout(Context::Background(), wait), wait);
  if (!healthy) return Fail(Error::Wrap("vcluster_not_ready", healthy.error()));
  return VClusterAccess{supervisor, std::move(*healthy), generation};
}

// The search and the insertion share one hold of mu_, so concurrent callers for an id end up with
// the same supervisor. The threads are started after the lock is released.
std::shared_ptr<VClusterSupervisor> ClusterClient::GetOrCreateSupervisor(const std::string& id,
                                                                         const VClusterRef& ref) {
  std::shared_ptr<VClusterEntry> entry;
  std::vector<std::shared_ptr<VClusterEntry>> finished;
  {
    std::unique_lock lock(mu_);
    finished = TakeFinishedLocked();
    if (auto it = vcluster_supervisors_.find(id); it != vcluster_supervisors_.end()) {
      it->second->supervisor->Touch();
      return it->second->supervisor;
    }
    entry = std::make_shared<VClusterEntry>();
    entry->supervisor = std::make_shared<VClusterSupervisor>(*this, id, ref.host, ref.namespace_, ref.name,
                                                             options_.vcluster);
    vcluster_supervisors_[id] = entry;
  }
  for (auto& done : finished) StopEntry(*done);
  // The relay subscribes before the task starts, so it sees the first state change. If a
  // disconnect slipped in since the lock was released, relay_closed and the cancelled stop context
  // keep both threads from starting.
  AttachStatusBroadcast(*entry);
  entry->supervisor->Start();
  return entry->supervisor;
}

// relay_mu is held from the check until the thread is stored, so StopEntry either finds a thread
// to join or has already set relay_closed.
void ClusterClient::AttachStatusBroadcast(VClusterEntry& entry) {
  std::lock_guard lock(entry.relay_mu);
  if (entry.relay_closed) return;
  auto [sub, queue] = entry.supervisor->Subscribe();
  // Ends when the supervisor's task has ended and closed the queue.
  entry.relay = std::thread([this, queue = queue] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] VCluster status relay: %v", "panic in vcluster status relay: %v", [&] {
      while (auto status = queue->Pop(Context::Background())) BroadcastVClusterStatus(*status);
    });
  });
}

// The supervisor must stop first: that closes the queue the relay is blocked on, and a join before
// it would not return. Must not be called with mu_ held, nor from the supervisor's own task, which
// Stop joins.
void ClusterClient::StopEntry(VClusterEntry& entry) {
  entry.supervisor->Stop();
  std::lock_guard lock(entry.relay_mu);
  entry.relay_closed = true;
  if (entry.relay.joinable()) entry.relay.join();
}

// Called by the supervisor's own task from Run. True means the entry has left the table and the
// task must end; false means it carries on trying.
bool ClusterClient::RetireIdleVCluster(const VClusterSupervisor& supervisor) {
  const std::string& id = supervisor.id();
  {
    std::unique_lock lock(mu_);
    auto it = vcluster_supervisors_.find(id);
    // The id may have been disconnected and created anew meanwhile. Comparing addresses keeps an
    // old task from retiring its successor.
    if (it == vcluster_supervisors_.end() || it->second->supervisor.get() != &supervisor) return false;
    // Run tested this without the lock. VClusterAlive and GetOrCreateSupervisor call Touch under
    // mu_, so a use that came first is seen here, and a later one no longer finds the entry.
    if (!supervisor.IdleExpired()) return false;
    // The entry is parked, not stopped, because Stop would make this task join itself. Parking
    // also keeps the supervisor, and the id referenced above, alive.
    retired_vclusters_.push_back(std::move(it->second));
    vcluster_supervisors_.erase(it);
    EraseClusterLocked(id);
  }
  DropResourceNames(id);
  logger::Logf("[VCLUSTER] Stopped {}: never healthy and unused for {}", id,
               FormatGoDuration(options_.vcluster.idle_stop));
  return true;
}

// Splits the retired list: entries whose task has finished are moved out to the caller, the others
// stay for a later call. Requires mu_ held for writing.
std::vector<std::shared_ptr<ClusterClient::VClusterEntry>> ClusterClient::TakeFinishedLocked() {
  std::vector<std::shared_ptr<VClusterEntry>> finished;
  std::erase_if(retired_vclusters_, [&](std::shared_ptr<VClusterEntry>& entry) {
    if (!entry->supervisor->Finished()) return false;
    finished.push_back(std::move(entry));
    return true;
  });
  return finished;
}

}  // namespace halcyra::k8s
