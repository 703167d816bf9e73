// The virtual-cluster tunnel supervisor: connect attempts, readiness and
// health probes, back-off, tear-down and status fan-out.
#include "k8s/vcluster_supervisor.h"

#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/signal_stack.h"
#include "k8s/cluster_client.h"
#include "k8s/vcluster.h"
#include "kube/apimachinery/errors.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/rest/client.h"
#include "kube/rest/discovery.h"
#include "kube/transport/url_parts.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// Capacity of one subscriber's queue; it carries the changes of a single supervisor, so it is
// smaller than the client-wide one.
constexpr size_t kSupervisorQueueSize = 8;

// Turns a steady time into a plain count so that last_use_ can hold it; IdleExpired turns it back
// through Clock::Duration, so both must use the same unit.
int64_t Ticks(Clock::SteadyTime t) { return t.time_since_epoch().count(); }

// A REST client for a probe of the virtual cluster's API server.
Result<std::shared_ptr<kube::Client>> ProbeClient(const kube::RestConfig& config, std::chrono::milliseconds timeout,
                                                  kube::CurlEngine* engine) {
  // Works on a copy, so the probe's short timeout does not leak into the configuration that
  // requests use.
  kube::RestConfig probe_config = config;
  probe_config.timeout = timeout;
  kube::ClientOptions opts;
  opts.engine = engine;
  return kube::Client::New(probe_config, std::move(opts));
}

// Refuses what would make a cluster's data run programs, read files or
// route traffic on this machine.
Status CheckEmbeddedOnly(const kube::Kubeconfig& config) {
  // Looks at the cluster and the user of the current context; other entries of the kubeconfig are
  // not examined. A context naming an unknown cluster or user passes here and is left to
  // ClientConfigFor.
  std::string context_name = config.current_context;
  const kube::KubeconfigContext* context = config.FindContext(context_name);
  if (!context) return {};  // ClientConfigFor words the failure
  if (const kube::KubeconfigCluster* cluster = config.FindCluster(context->cluster)) {
    if (!cluster->certificate_authority.empty()) {
      return Failf("cluster {:?}: certificate-authority files are not accepted, only certificate-authority-data",
                   context->cluster);
    }
    if (!cluster->proxy_url.empty()) return Failf("cluster {:?}: proxy-url is not accepted", context->cluster);
  }
  if (const kube::KubeconfigUser* user = config.FindUser(context->user)) {
    if (user->exec) return Failf("user {:?}: exec credential plug-ins are not accepted", context->user);
    if (user->auth_provider) return Failf("user {:?}: auth providers are not accepted", context->user);
    if (!user->client_certificate.empty() || !user->client_key.empty()) {
      return Failf("user {:?}: client certificate and key files are not accepted, only their data", context->user);
    }
    if (!user->token_file.empty()) return Failf("user {:?}: token files are not accepted", context->user);
  }
  return {};
}

// The "config" key of a Secret, decoded; empty when absent.
Result<std::string> SecretConfig(const json::value& secret) {
  std::error_code ec;
  const json::value* data = secret.find_pointer("/data/config", ec);
  // An absent key and an empty one both give an empty string, which ConnectOnce reports as a
  // missing config. Only text that is not base64 is an error here.
  if (!data || !data->is_string()) return std::string();
  auto decoded = DecodeBase64(data->as_string());
  if (!decoded) return Fail(Error::Wrap("illegal base64 data in key \"config\"", decoded.error()));
  return decoded;
}

}  // namespace

// ----- configuration through the tunnel

Result<kube::RestConfig> TunnelRestConfig(std::string_view kubeconfig, int local_port) {
  // The refusal of outside files, programs and proxies must come before ClientConfigFor, which
  // would otherwise build a configuration from them.
  auto parsed = kube::ParseKubeconfig(kubeconfig);
  if (!parsed) return Fail(Error::Wrap("parse kubeconfig", parsed.error()));
  if (auto st = CheckEmbeddedOnly(*parsed); !st) return Fail(Error::Wrap("build rest config", st.error()));
  for (auto& [name, cluster] : parsed->clusters) {
    auto url = kube::SplitUrl(cluster.server);
    // The address below becomes the loopback one, which the server's certificate need not name.
    // The original host is therefore kept as the TLS server name, unless the kubeconfig sets its
    // own. A server "my-vc" on port 443 is dialled at local port 40123, say, but still verified as
    // "my-vc".
    if (cluster.tls_server_name.empty() && url) cluster.tls_server_name = url->host;
    cluster.server = fmt::format("https://127.0.0.1:{}", local_port);
  }
  auto rest = kube::ClientConfigFor(*parsed, "");
  if (!rest) return Fail(Error::Wrap("build rest config", rest.error()));
  rest->qps = 50;
  rest->burst = 100;
  // ProbeClient puts its own timeout in place of this zero, in its copy.
  rest->timeout = milliseconds(0);
  return rest;
}

// Asks for the server version until it answers or ready_limit has passed. A client that cannot be
// built fails at once, since retrying would not change the configuration. The requests and sleeps
// ignore the supervisor's stop, so a stop may wait for this loop to finish.
Status WaitForVClusterReady(const kube::RestConfig& config, const VClusterSettings& settings,
                            kube::CurlEngine* engine) {
  Clock& clock = settings.TheClock();
  const Clock::SteadyTime deadline = clock.SteadyNow() + settings.ready_limit;
  milliseconds delay = settings.ready_first_delay;
  std::optional<Error> last;
  while (clock.SteadyNow() < deadline) {
    auto client = ProbeClient(config, settings.ready_request_timeout, engine);
    if (!client) return Fail(Error::Wrap("discovery client", client.error()));
    auto version = kube::DiscoveryClient(*client).ServerVersion(Context::Background());
    if (version) return {};
    last = version.error();
    (void)clock.SleepFor(Context::Background(), delay);
    // The cap is tested before doubling, so the delay may end above it: from 1 s with a cap of 3 s
    // the sleeps are 1, 2, 4, 4 s and so on.
    if (delay < settings.ready_delay_cap) delay *= 2;
  }
  // The last error is absent only when the limit had already passed before the first request.
  return Fail(Error::Wrap("vcluster apiserver probe failed", last ? *last : Error("timeout")));
}

// ----- the supervisor

VClusterSupervisor::VClusterSupervisor(ClusterClient& owner, std::string id, std::string host, std::string ns,
                                       std::string name, VClusterSettings settings)
    : owner_(owner),
      id_(std::move(id)),
      host_(std::move(host)),
      namespace_(std::move(ns)),
      name_(std::move(name)),
      settings_(settings),
      clock_(settings_.TheClock()),
      last_use_(Ticks(clock_.SteadyNow())) {}

// Stop joins the task, so the last reference must not be dropped on the task's own thread;
// RetireIdleVCluster parks the entry for this reason.
VClusterSupervisor::~VClusterSupervisor() { Stop(); }

// Starts the task at most once, and not at all after a stop. The check is made under thread_mu_,
// so Stop either finds the thread to join or has already cancelled the context.
void VClusterSupervisor::Start() {
  std::lock_guard lock(thread_mu_);
  if (started_ || stop_ctx_.Done()) return;
  started_ = true;
  task_ = std::thread([this] {
    InstallThreadSignalStack();
    GuardTask("[PANIC] VCluster supervisor: %v", "panic in vcluster supervisor: %v", [this] { Run(); });
  });
}

// Only signals and does not wait, which lets ShutdownVClusters tell all supervisors before it
// joins the first.
void VClusterSupervisor::RequestStop() { stop_ctx_.Cancel(); }

// May be called repeatedly: the join happens once and the closing of subscribers finds nothing
// left. The join runs under thread_mu_, so the task must not take that lock.
void VClusterSupervisor::Stop() {
  RequestStop();
  {
    std::lock_guard lock(thread_mu_);
    if (task_.joinable()) task_.join();
    // No task will ever run to set the flag, so it is set here.
    if (!started_) finished_ = true;
  }
  CloseSubscribers();
}

// Reads the fields under one lock, so state, port and detail belong together. updated_at is the
// time of this read.
VClusterStatus VClusterSupervisor::Status() const {
  std::shared_lock lock(mu_);
  return VClusterStatus{.id = id_,
                        .state = state_,
                        .generation = generation_.load(),
                        .local_port = current_port_,
                        .detail = detail_,
                        .updated_at = clock_.Now()};
}

// Registers first and then pushes the current status, so a change in between is not missed, though
// it may arrive twice. After the supervisor ended, the queue comes back already closed and its
// reader does not wait for ever.
std::pair<uint64_t, std::shared_ptr<VClusterStatusQueue>> VClusterSupervisor::Subscribe() {
  auto queue = std::make_shared<VClusterStatusQueue>(kSupervisorQueueSize);
  uint64_t sub;
  bool closed;
  {
    std::unique_lock lock(mu_);
    sub = ++sub_id_;
    closed = subscribers_closed_;
    if (!closed) subscribers_[sub] = queue;
  }
  // Status takes mu_ itself, so this has to stay outside the locked block.
  queue->TryPush(Status());
  if (closed) queue->Close();
  return {sub, queue};
}

void VClusterSupervisor::Unsubscribe(uint64_t subscriber) {
  std::shared_ptr<VClusterStatusQueue> queue;
  {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(subscriber);
    if (it == subscribers_.end()) return;
    queue = std::move(it->second);
    subscribers_.erase(it);
  }
  queue->Close();
}

// Run calls this at its end and Stop calls it again; the swap leaves nothing for the second call.
// The flag makes later subscriptions come back closed.
void VClusterSupervisor::CloseSubscribers() {
  std::map<uint64_t, std::shared_ptr<VClusterStatusQueue>> queues;
  {
    std::unique_lock lock(mu_);
    subscribers_closed_ = true;
    queues.swap(subscribers_);
  }
  for (auto& [sub, queue] : queues) queue->Close();
}

// Polls the state every wait_poll. The state is looked at before the deadline, so a healthy
// supervisor answers at once even with a zero timeout. The caller gets its own copy of the
// configuration, and a cancelled context ends the wait with its error.
Result<std::shared_ptr<const kube::RestConfig>> VClusterSupervisor::WaitHealthy(const Context& ctx,
                                                                               milliseconds timeout) {
  const Clock::SteadyTime deadline = clock_.SteadyNow() + timeout;
  for (;;) {
    std::string detail;
    {
      std::shared_lock lock(mu_);
      if (state_ == kVClusterHealthy && current_config_) {
        return std::make_shared<const kube::RestConfig>(*current_config_);
      }
      detail = detail_;
    }
    if (auto st = clock_.SleepFor(ctx, settings_.wait_poll); !st) return Fail(st.error());
    if (clock_.SteadyNow() >= deadline) {
      std::shared_lock lock(mu_);
      return Failf("timeout waiting for vcluster {} to be healthy: {}", id_, detail_);
    }
  }
}

// Returns the configuration whatever the state, so the health loop can go on probing a tunnel
// already marked as reconnecting. Requests use HealthyRestConfig, which also demands the healthy
// state.
std::shared_ptr<const kube::RestConfig> VClusterSupervisor::CurrentRestConfig() const {
  std::shared_lock lock(mu_);
  return current_config_ ? std::make_shared<const kube::RestConfig>(*current_config_) : nullptr;
}

std::shared_ptr<const kube::RestConfig> VClusterSupervisor::HealthyRestConfig() const {
  std::shared_lock lock(mu_);
  if (state_ != kVClusterHealthy || !current_config_) return nullptr;
  return std::make_shared<const kube::RestConfig>(*current_config_);
}

void VClusterSupervisor::Touch() { last_use_ = Ticks(clock_.SteadyNow()); }

// A tunnel that was healthy once is exempt for good and keeps reconnecting. Otherwise the time
// since the last Touch, or since construction, must reach idle_stop.
bool VClusterSupervisor::IdleExpired() const {
  if (ever_healthy_) return false;
  auto idle = clock_.SteadyNow().time_since_epoch() - Clock::Duration(last_use_.load());
  return idle >= settings_.idle_stop;
}

void VClusterSupervisor::SetState(std::string_view state, std::string detail) {
  VClusterStatus snapshot;
  std::vector<std::shared_ptr<VClusterStatusQueue>> queues;
  {
    std::unique_lock lock(mu_);
    // Repeats are dropped: attempts failing with the same message give subscribers one status, not
    // one for each retry. A change of port or generation alone is not announced either.
    if (state_ == state && detail_ == detail) return;
    state_ = std::string(state);
    detail_ = std::move(detail);
    snapshot = VClusterStatus{.id = id_,
                              .state = state_,
                              .generation = generation_.load(),
                              .local_port = current_port_,
                              .detail = detail_,
                              .updated_at = clock_.Now()};
    // The queues are copied so that logging and pushing happen without mu_.
    for (const auto& [sub, queue] : subscribers_) queues.push_back(queue);
  }
  logger::Logf("[VCLUSTER-SUP] {} state={} detail={} gen={} port={}", id_, snapshot.state, snapshot.detail,
               snapshot.generation, snapshot.local_port);
  for (const auto& queue : queues) queue->TryPush(snapshot);
}

// The supervisor task: connect, keep healthy, reconnect with back-off.
void VClusterSupervisor::Run() {
  milliseconds backoff = settings_.backoff_initial;
  for (;;) {
    if (stop_ctx_.Done()) {
      TeardownPortForward();
      break;
    }
    if (auto attempt = ConnectOnce(); !attempt) {
      SetState(kVClusterReconnecting, attempt.error().message());
      logger::Logf("[VCLUSTER-SUP] {} connect failed: {} (retry in {})", id_, attempt.error().message(),
                   FormatGoDuration(backoff));
      if (stop_ctx_.Done()) break;
      // The first test is cheap and takes no lock; RetireIdleVCluster repeats it under the owner's
      // lock and has the final say.
      if (IdleExpired() && owner_.RetireIdleVCluster(*this)) break;
      if (!clock_.SleepFor(stop_ctx_, backoff)) break;
      // Doubles up to the maximum: starting at 1 s with a limit of 30 s, the waits are 1, 2, 4, 8,
      // 16, 30, 30 s. A successful connect starts the series over.
      backoff = std::min(backoff * 2, settings_.backoff_max);
      continue;
    }
    ever_healthy_ = true;
    RunHealthLoop();
    TeardownPortForward();
    SetState(kVClusterReconnecting, "tunnel lost");
    backoff = settings_.backoff_initial;
  }
  // Set as the task's last steps, after which TakeFinishedLocked may hand the retired entry out
  // for joining.
  finished_ = true;
  CloseSubscribers();
}

// Reads the kubeconfig Secret, picks a pod, opens the forward and probes through it. Nothing is
// published until the probe succeeds, so readers do not see a half-made tunnel.
Status VClusterSupervisor::ConnectOnce() {
  auto host = owner_.GetClientForCluster(host_);
  if (!host) return Fail(Error::Wrap("get host client", host.error()));
  // One deadline covers the Secret read and the pod lookup together; the forward and the readiness
  // probe have limits of their own.
  Context ctx = Context::WithTimeout(Context::Background(), settings_.step_timeout);

  auto secret = host->Secrets(namespace_).Get(ctx, "vc-" + name_);
  if (!secret) {
    if (kube::IsNotFound(secret.error())) return Failf("vc-{} secret not found", name_);
    return Fail(Error::Wrap("read vc secret", secret.error()));
  }
  auto kubeconfig = SecretConfig(*secret);
  if (!kubeconfig) return Fail(Error::Wrap("read vc secret", kubeconfig.error()));
  if (kubeconfig->empty()) return Failf("vc-{} secret missing config", name_);

  auto target = ResolveVClusterPod(ctx, *host, namespace_, name_);
  if (!target) return Fail(Error::Wrap("resolve pod", target.error()));
  const auto& [pod, remote_port] = *target;

  auto forward = owner_.CreatePortForward(host_, namespace_, pod, remote_port);
  if (!forward) return Fail(Error::Wrap("port-forward", forward.error()));
  auto config = TunnelRestConfig(*kubeconfig, forward->local_port);
  // pf_id_ is not set yet, so TeardownPortForward would not know this forward. The failure paths
  // from here on must stop it themselves.
  if (!config) {
    (void)owner_.StopPortForward(forward->id);
    return Fail(config.error());
  }
  if (auto ready = WaitForVClusterReady(*config, settings_, owner_.options_.engine); !ready) {
    (void)owner_.StopPortForward(forward->id);
    return Fail(Error::Wrap("vcluster not ready", ready.error()));
  }

  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    // Generation, configuration, port and forward id change under one lock, so a reader holding
    // mu_ sees them all from the same tunnel.
    generation = ++generation_;
    current_config_ = std::make_shared<const kube::RestConfig>(std::move(*config));
    current_port_ = forward->local_port;
    pf_id_ = forward->id;
  }
  logger::Logf("[VCLUSTER-SUP] {} connected gen={} port={} pod={}", id_, generation, forward->local_port, pod);
  // What the owner cached for the id may belong to the previous tunnel and its port. It is dropped
  // before the healthy state is announced, so that callers woken by that state start afresh.
  owner_.InvalidateVClusterCaches(id_);
  SetState(kVClusterHealthy, "");
  return {};
}

// Returns when the supervisor is stopped, the configuration is gone or health_failures probes in a
// row have failed; Run then tears the tunnel down.
void VClusterSupervisor::RunHealthLoop() {
  int failures = 0;
  Clock::SteadyTime next = clock_.SteadyNow();
  for (;;) {
    // Advances from the previous due time, not from now, so the length of a probe does not shift
    // the schedule.
    next += settings_.health_interval;
    if (!clock_.WaitUntil(stop_ctx_, next)) return;
    auto config = CurrentRestConfig();
    if (!config) return;
    if (HealthProbe(*config)) {
      if (failures > 0) {
        logger::Logf("[VCLUSTER-SUP] {} recovered after {} failed probes", id_, failures);
        failures = 0;
        SetState(kVClusterHealthy, "");
      }
      continue;
    }
    ++failures;
    logger::Logf("[VCLUSTER-SUP] {} probe failed ({}/{})", id_, failures, settings_.health_failures);
    // The first failure already takes the tunnel out of the healthy state, so new requests wait
    // while the tunnel itself is kept. With a limit of 3, two failures and a success restore it
    // and reset the count; three in a row give it up.
    SetState(kVClusterReconnecting, "health probe failing");
    if (failures >= settings_.health_failures) return;
  }
}

// Needs both an answer from the API server and a forward that is still active in the table, which
// it leaves when its pod is gone.
Status VClusterSupervisor::HealthProbe(const kube::RestConfig& config) {
  auto client = ProbeClient(config, settings_.health_request_timeout, owner_.options_.engine);
  if (!client) return Fail(client.error());
  auto version = kube::DiscoveryClient(*client).ServerVersion(Context::Background());
  if (!version) return Fail(version.error());
  std::string pf_id;
  {
    std::shared_lock lock(mu_);
    pf_id = pf_id_;
  }
  auto forward = owner_.GetPortForward(pf_id);
  if (!forward || !forward->active) return Fail("tunnel port-forward is gone");
  return {};
}

// Clears the fields under the lock, then stops the forward without it. A second call finds an
// empty id and only drops the caches again, so Run may repeat it when stopping.
void VClusterSupervisor::TeardownPortForward() {
  std::string pf_id;
  {
    std::unique_lock lock(mu_);
    pf_id = std::move(pf_id_);
    // A moved-from string has no defined content, so it is cleared explicitly for the emptiness
    // test of a later call.
    pf_id_.clear();
    current_config_.reset();
    current_port_ = 0;
  }
  if (!pf_id.empty()) (void)owner_.StopPortForward(pf_id);
  owner_.InvalidateVClusterCaches(id_);
}

}  // namespace halcyra::k8s
