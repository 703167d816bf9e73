// VClusterSupervisor: keeps the tunnel to one virtual cluster open. The
// tunnel is a port-forward (the cluster access object's port-forward
// manager) from a loopback port to the virtual cluster's API server pod
// through its host cluster, and a REST configuration that reaches the
// virtual cluster through it, built from the kubeconfig the virtual cluster
// keeps in the Secret "vc-NAME" on the host.
//
// One task per supervisor (a std::thread started by Start, joined by Stop)
// connects, probes every `health_interval` and, after failures, reconnects
// with back-off, forever until stopped. Every change of state goes to the
// subscribers as a VClusterStatus (queues of 8; a full queue misses that
// status). Whenever the tunnel changes it drops the virtual cluster's cached
// clients in its owner, so the next request builds fresh ones.
//
// The Secret's kubeconfig is cluster data, written by whoever may write that
// Secret: the configuration is built from embedded data only, and exec
// plug-ins, auth providers, proxies and file paths are refused.
//
// Thread-safe: Status, Subscribe, Unsubscribe, WaitHealthy and
// CurrentRestConfig may be called from any thread. Lock order: `mu_` is held
// only to read or write fields, never while another lock is taken, a queue
// is offered a status, or I/O runs. Lifetime: made and owned by the cluster
// access object (REQUIRES: it outlives the supervisor); stopped once, never
// restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/shared_mutex.h"
#include "common/time.h"
#include "kube/transport/rest_config.h"
#include "kube/transport/transport.h"

namespace halcyra::k8s {

class ClusterClient;

inline constexpr std::string_view kVClusterConnecting = "connecting";
inline constexpr std::string_view kVClusterHealthy = "healthy";
inline constexpr std::string_view kVClusterReconnecting = "reconnecting";

// A snapshot of one supervisor.
struct VClusterStatus {
  std::string id;
  std::string state;  // "connecting", "healthy" or "reconnecting"
  uint64_t generation = 0;
  int local_port = 0;  // "localPort", left out when 0
  std::string detail;  // left out when empty
  Time updated_at;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("id", id);
    w.Field("state", state);
    w.Field("generation", static_cast<int64_t>(generation));
    if (local_port != 0) w.Field("localPort", local_port);
    if (!detail.empty()) w.Field("detail", detail);
    w.Field("updatedAt", updated_at.FormatRFC3339Nano());
    w.EndObject();
  }
};

using VClusterStatusQueue = BoundedQueue<VClusterStatus>;

// Every wait and limit of the virtual-cluster code; tests shorten them.
struct VClusterSettings {
  Clock* clock = nullptr;  // null: SystemClock()
  // ListVClusters: both workload lists together.
  std::chrono::milliseconds list_timeout{10000};
  // How long a connect, and a request naming a virtual cluster, wait for
  // its tunnel.
  std::chrono::milliseconds connect_wait{25000};
  // Secret, Service and pods of one connect attempt.
  std::chrono::milliseconds step_timeout{12000};
  // Readiness probe: overall limit, per-request time-out, first sleep
  // (doubled while under `ready_delay_cap`).
  std::chrono::milliseconds ready_limit{12000};
  std::chrono::milliseconds ready_request_timeout{2000};
  std::chrono::milliseconds ready_first_delay{200};
  std::chrono::milliseconds ready_delay_cap{1000};
  // Back-off after a failed attempt: doubled up to the maximum.
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{15000};
  // Health probes of a healthy tunnel; this many failures in a row lose it.
  std::chrono::milliseconds health_interval{4000};
  std::chrono::milliseconds health_request_timeout{3000};
  int health_failures = 2;
  // WaitHealthy's look at the state.
  std::chrono::milliseconds wait_poll{150};
  // A supervisor that never became healthy is stopped once this long has
  // passed without a connect or a request naming it.
  std::chrono::milliseconds idle_stop{std::chrono::minutes(10)};

  Clock& TheClock() const { return clock ? *clock : SystemClock(); }
};

// The REST configuration through a tunnel on `local_port`, from the
// kubeconfig text of a virtual cluster's Secret (its current context): the
// server becomes https://127.0.0.1:PORT, the CA and verification settings
// stay, and the TLS server name is the Secret's server host unless the entry
// names one. Texts: "parse kubeconfig: %w"; "build rest config: %w", also
// for credentials that are not embedded data (exec plug-ins, auth providers,
// file paths, proxies), which are refused. QPS 50, burst 100.
Result<kube::RestConfig> TunnelRestConfig(std::string_view kubeconfig, int local_port);

// Asks the virtual cluster's API server for its version until it answers or
// `settings.ready_limit` has passed, sleeping 200, 400, 800, 1600, 1600 ...
// ms between tries (each try `ready_request_timeout`). Texts: "discovery
// client: %w", "vcluster apiserver probe failed: %w" around the last error
// (or "timeout" when no try ran).
Status WaitForVClusterReady(const kube::RestConfig& config, const VClusterSettings& settings,
                            kube::CurlEngine* engine);

class VClusterSupervisor {
 public:
  // State "connecting", generation 0, not started (NewVClusterSupervisor).
  VClusterSupervisor(ClusterClient& owner, std::string id, std::string host, std::string ns, std::string name,
                     VClusterSettings settings);
  // Stops the task if it still runs.
  ~VClusterSupervisor();
  VClusterSupervisor(const VClusterSupervisor&) = delete;
  VClusterSupervisor& operator=(const VClusterSupervisor&) = delete;

  const std::string& id() const { return id_; }

  // The first call starts the task; later calls, and any after Stop, do
  // nothing.
  void Start();
  // Asks the task to end (idempotent) without waiting.
  void RequestStop();
  // RequestStop, then blocks until the task has ended. A healthy tunnel is
  // torn down first ("reconnecting", "tunnel lost"). An attempt in progress
  // is not interrupted. REQUIRES: the caller holds no lock of the owner.
  void Stop();
  // True once the task has ended (or Stop ran before Start).
  bool Finished() const { return finished_.load(); }

  VClusterStatus Status() const;
  // A queue of 8 that gets every later status; the current one is offered
  // at once. After the task has ended the queue comes closed (holding the
  // current status).
  std::pair<uint64_t, std::shared_ptr<VClusterStatusQueue>> Subscribe();
  // Removes and closes that queue; an unknown id changes nothing.
  void Unsubscribe(uint64_t subscriber);

  // A copy of the configuration once the state is healthy with one. Polls
  // every `wait_poll`; fails with the context's error, or past `timeout`
  // with "timeout waiting for vcluster %s to be healthy: %s" (the detail).
  Result<std::shared_ptr<const kube::RestConfig>> WaitHealthy(const Context& ctx, std::chrono::milliseconds timeout);
  // A copy of the current configuration, null while there is no tunnel.
  std::shared_ptr<const kube::RestConfig> CurrentRestConfig() const;
  // The configuration when the state is healthy, else null (no wait).
  std::shared_ptr<const kube::RestConfig> HealthyRestConfig() const;
  // Successful connects so far; only grows.
  uint64_t Generation() const { return generation_.load(); }

  // Marks a use (a connect or a request naming the virtual cluster).
  void Touch();
  // True when the supervisor never became healthy and has not been used
  // for `idle_stop`.
  bool IdleExpired() const;

  // Sets the state and detail and sends the snapshot to every subscriber;
  // nothing when both are unchanged.
  void SetState(std::string_view state, std::string detail);

 private:
  void Run();
  halcyra::Status ConnectOnce();
  void RunHealthLoop();
  halcyra::Status HealthProbe(const kube::RestConfig& config);
  void TeardownPortForward();
  void CloseSubscribers();

  ClusterClient& owner_;
  const std::string id_, host_, namespace_, name_;
  const VClusterSettings settings_;
  Clock& clock_;

  mutable SharedMutex mu_;  // guards the fields below
  std::string state_{kVClusterConnecting};
  std::string detail_;
  std::shared_ptr<const kube::RestConfig> current_config_;
  int current_port_ = 0;
  std::string pf_id_;
  std::map<uint64_t, std::shared_ptr<VClusterStatusQueue>> subscribers_;
  uint64_t sub_id_ = 0;
  bool subscribers_closed_ = false;

  std::atomic<uint64_t> generation_{0};  // written under mu_ by the task only
  std::atomic<bool> ever_healthy_{false};
  std::atomic<int64_t> last_use_;  // steady clock ticks

  Context stop_ctx_ = Context::WithCancel(Context::Background());  // cancelled: the stop signal
  std::mutex thread_mu_;  // guards task_ and started_ (start against join)
  bool started_ = false;
  std::thread task_;
  std::atomic<bool> finished_{false};
};

}  // namespace halcyra::k8s
