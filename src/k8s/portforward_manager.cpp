/*
 * Relays local ports to pods through the API server, with one worker thread for each forward.
 * CreatePortForward registers a Forward under its id, starts the worker and waits; the worker runs
 * Start, which binds the port and probes one stream, then WatchPod, which follows the pod. mu_
 * guards forwards_, retired_ and the records. A forward that ends moves from forwards_ to
 * retired_, where it waits for its thread to be joined by ReapLocked or the destructor. Cancelling
 * a forward's ctx asks its worker to leave; it does not wait for it.
 */
#include "k8s/portforward_manager.h"

#include <future>
#include <shared_mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "k8s/interface.h"
#include "kube/streams/portforward.h"
#include "kube/rest/watch.h"
#include "kube/transport/websocket_client.h"
#include "logger/logger.h"

namespace halcyra::k8s {

namespace json = boost::json;

// The I/O threads every forward's relays run on.
struct PortForwardManager::IoThreads {
  // The guard must exist before the threads start: without it run() would return at once, as no
  // work is queued yet.
  IoThreads() : guard(io.get_executor()) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    // Stopping makes run() return even with handlers still queued, so the joins cannot hang on an
    // open relay.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    // What the last stops posted (each relay's end, which breaks its
    // reference cycle with its forwarder) still runs, here, so that no relay
    // outlives the manager.
    io.restart();
    // One handler may post another, hence the loop until a poll runs nothing. Without the restart
    // above, poll() on a stopped context would return 0 at once.
    while (io.poll() > 0) {
    }
  }
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

// Shared by the manager's lists, the worker and waiting callers. It must stay in forwards_ or
// retired_ until the worker is joined, because destroying a joinable std::thread terminates the
// process.
struct PortForwardManager::Forward {
  PortForward record;     // guarded by the manager's mu_
  bool ready = false;     // guarded by ready_mu
  bool failed = false;    // guarded by ready_mu: the start failed
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  // Cancelled by a stop; ends the start and the watch of the pod.
  Context ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<kube::PortForwarder> forwarder;  // set and used by the worker only
  std::thread worker;
  // Atomic because the worker sets it without mu_ while ReapLocked reads it.
  std::atomic<bool> finished{false};

  // The flag changes under ready_mu, so a caller between testing it and going to sleep cannot miss
  // the wake-up.
  void Signal(bool ok) {
    {
      std::lock_guard lock(ready_mu);
      (ok ? ready : failed) = true;
    }
    ready_cv.notify_all();
  }
};

// Workers call into `cluster` until the destructor has joined them, so it must outlive the
// manager.
PortForwardManager::PortForwardManager(Interface& cluster, Options options)
    : cluster_(cluster), options_(options) {}

PortForwardManager::~PortForwardManager() {
  // Collected under the lock but joined after it is released: a worker on its way out takes mu_ in
  // RemoveIfCurrent, and joining it with mu_ held would deadlock.
  std::vector<std::shared_ptr<Forward>> all;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, fwd] : forwards_) all.push_back(fwd);
    forwards_.clear();
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  // All are cancelled before the first join, so the workers wind down side by side rather than one
  // after another.
  for (auto& fwd : all) fwd->ctx.Cancel();
  for (auto& fwd : all) {
    if (fwd->worker.joinable()) fwd->worker.join();
  }
}

// Copies the record; the caller holds mu_, shared or exclusive.
PortForward PortForwardManager::Snapshot(const Forward& fwd) const { return fwd.record; }

// Needs mu_ held exclusively. Joining here is brief, since `finished` is the last thing Run sets
// and the worker no longer needs mu_ by then.
void PortForwardManager::ReapLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<Forward>& fwd) {
    if (!fwd->finished) return false;
    if (fwd->worker.joinable()) fwd->worker.join();
    return true;
  });
}

Result<PortForward> PortForwardManager::CreatePortForward(const std::string& cluster, const std::string& ns,
                                                          const std::string& pod, int remote_port) {
  logger::Logf("Creating port forward for {}/{}:{} in cluster {}", ns, pod, remote_port, cluster);
  // The I/O threads are made with the first forward. This comes before any worker starts, because
  // Start uses io_ without checking it.
  std::call_once(io_once_, [this] { io_ = std::make_unique<IoThreads>(); });
  // For cluster "dev", namespace "shop", pod "web-0" and port 8080 the id is
  // "dev-shop-web-0-8080"; asking again for the same four values finds the same forward.
  const std::string id = fmt::format("{}-{}-{}-{}", cluster, ns, pod, remote_port);

  std::shared_ptr<Forward> fwd;
  {
    std::unique_lock lock(mu_);
    ReapLocked();
    if (auto it = forwards_.find(id); it != forwards_.end()) {
      fwd = it->second;
      if (fwd->record.active) {
        logger::Logf("Port forward already exists for {}", id);
        return Snapshot(*fwd);
      }
      // Still starting: wait for that start rather than make a second one.
    } else {
      fwd = std::make_shared<Forward>();
      fwd->record = PortForward{.id = id,
                                .cluster = cluster,
                                .namespace_ = ns,
                                .pod_name = pod,
                                .local_port = 0,
                                .remote_port = remote_port,
                                .active = false,
                                .created_at = Time::NowLocal()};
      forwards_[id] = fwd;
      // The thread holds its own reference. It cannot read the record before mu_ is released, so
      // it finds the entry complete.
      fwd->worker = std::thread([this, fwd] { Run(fwd); });
    }
  }

  bool ready = false;
  {
    // mu_ is not held during the wait, as the worker needs it to publish the port.
    std::unique_lock lock(fwd->ready_mu);
    // A start that fails is reported when the wait is over, as a slow one.
    ready = fwd->ready_cv.wait_for(lock, options_.ready_timeout, [&] { return fwd->ready; });
  }
  std::unique_lock lock(mu_);
  auto it = forwards_.find(id);
  // The id alone is not enough: during the wait this forward may have been stopped and another one
  // registered under the same id.
  bool current = it != forwards_.end() && it->second == fwd;
  if (ready && current) {
    logger::Logf("Port forward {} is now active", id);
    return Snapshot(*fwd);
  }
  if (!current) return Fail("port forward failed to start");
  forwards_.erase(it);
  retired_.push_back(fwd);
  // Ends the start for every caller waiting on it; the others then find it no longer current. The
  // worker is not joined here, so the call returns without waiting for it.
  fwd->ctx.Cancel();
  logger::Logf("Timeout waiting for port forward {} to be ready", id);
  return Fail("timeout waiting for port forward to be ready");
}

// Returns before the worker has wound down. An unknown id is a success, so stopping twice does no
// harm.
Status PortForwardManager::StopPortForward(const std::string& id) {
  logger::Logf("Stopping port forward: {}", id);
  std::unique_lock lock(mu_);
  auto it = forwards_.find(id);
  if (it == forwards_.end()) {
    logger::Logf("Port forward not found (already stopped?): {}", id);
    return {};
  }
  std::shared_ptr<Forward> fwd = it->second;
  fwd->record.active = false;
  fwd->ctx.Cancel();  // a starting forward is stopped too
  logger::Logf("Successfully sent stop signal for {}", id);
  forwards_.erase(it);
  retired_.push_back(fwd);
  logger::Logf("Port forward {} removed from active forwards", id);
  return {};
}

// Also finds a forward that is still starting: its record has `active` false and local_port 0.
std::optional<PortForward> PortForwardManager::GetPortForward(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = forwards_.find(id);
  if (it == forwards_.end()) return std::nullopt;
  return Snapshot(*it->second);
}

// Does nothing when a stop or a time-out has already retired the forward, so it enters retired_
// only once.
void PortForwardManager::RemoveIfCurrent(const std::shared_ptr<Forward>& fwd, std::string_view why) {
  std::unique_lock lock(mu_);
  auto it = forwards_.find(fwd->record.id);
  if (it == forwards_.end() || it->second != fwd) return;  // a successor stays
  fwd->record.active = false;
  forwards_.erase(it);
  retired_.push_back(fwd);
  logger::Logf("Port forward {} cleaned up: {}", fwd->record.id, why);
}

void PortForwardManager::Run(const std::shared_ptr<Forward>& fwd) {
  const std::string id = fwd->record.id;  // never changes
  logger::Logf("Starting port forward for {}", id);
  if (auto started = Start(fwd); !started) {
    logger::Logf("Port forward {} failed: {}", id, started.error().message());
    // Removed right away, so a new call for the same id makes a fresh start even while the first
    // caller is still waiting.
    RemoveIfCurrent(fwd, "its start failed");
    fwd->Signal(false);
  } else {
    WatchPod(fwd);
  }
  // Start may fail after the forwarder was made, so this runs on both paths.
  if (fwd->forwarder) fwd->forwarder->Stop();
  fwd->forwarder.reset();  // once it returns, no relay callback runs
  fwd->finished = true;
}

Status PortForwardManager::Start(const std::shared_ptr<Forward>& fwd) {
  PortForward r;
  {
    // Works on a copy, so that mu_ is not held during the cluster calls below.
    std::shared_lock lock(mu_);
    r = fwd->record;
  }
  auto access = cluster_.GetClientAndConfig(r.cluster);
  if (!access) return Fail(Error::Wrap("failed to get cluster config", access.error()));
  auto pod = access->client.Pods(r.namespace_).Get(fwd->ctx, r.pod_name);
  if (!pod) return Fail(Error::Wrap("failed to get pod", pod.error()));
  std::string phase;
  if (const auto* status = pod->as_object().if_contains("status"); status && status->is_object()) {
    if (const auto* p = status->as_object().if_contains("phase"); p && p->is_string()) phase = p->as_string();
  }
  logger::Logf("Found pod {} in namespace {}, status: {}", r.pod_name, r.namespace_, phase);

  auto transport = kube::ClusterTransport::New(*access->config);
  if (!transport) return Fail(Error::Wrap("failed to create round tripper", transport.error()));
  // The forwarder keeps this callback and the Forward owns the forwarder; a shared pointer here
  // would be a cycle.
  std::weak_ptr<Forward> weak = fwd;
  kube::PortForwarder::Callbacks callbacks;
  callbacks.on_error = [weak](const Error& e) {
    // A stream answered not found: the pod is gone, and so is the forward.
    if (e.message().find("not found") == std::string::npos) return;
    if (auto f = weak.lock()) f->ctx.Cancel();
  };
  // Bound once on a free port and kept, so no other program can take it.
  auto forwarder = kube::PortForwarder::Start(
      io_->io, *transport, {.namespace_ = r.namespace_, .pod = r.pod_name, .remote_port = r.remote_port},
      std::move(callbacks));
  if (!forwarder) return Fail(Error::Wrap("failed to create port forwarder", forwarder.error()));
  // Stored before the probe, so that Run stops it if the probe fails.
  fwd->forwarder = std::move(*forwarder);
  const int local_port = fwd->forwarder->local_port();
  logger::Logf("Starting port forwarding from localhost:{} to pod:{}", local_port, r.remote_port);

  // Ready once the API server accepts a port-forward stream for the pod.
  auto path = kube::PortForwardPathAndQuery(r.namespace_, r.pod_name, r.remote_port);
  if (!path) return Fail(path.error());
  auto ws = kube::WebSocketClient::New(io_->io);
  kube::ClusterDial dial;
  dial.path_and_query = std::move(*path);
  dial.subprotocols = {std::string(kube::kPortForwardProtocol)};
  dial.what.verb = "GET";
  dial.what.resource = "pods";
  dial.what.name = r.pod_name;
  // Shared with the handler, which may still run after this function has given up waiting.
  auto accepted = std::make_shared<std::promise<Status>>();
  std::future<Status> answer = accepted->get_future();
  Context dial_ctx = Context::WithTimeout(fwd->ctx, options_.stream_timeout);
  kube::DialCluster(*transport, ws, std::move(dial), dial_ctx, [ws, accepted](const Status& st) {
    accepted->set_value(st);
    if (st) ws->Close([ws](const Status&) {});
  });
  // A stop or the time-out ends the wait at once.
  while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && !dial_ctx.Done()) {
  }
  Status probe;
  // Asked once more, so an answer that came just as the context ended still counts.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ws->Post([ws] { ws->Abort(); });
    // dial_ctx ends on a stop as well as on its time-out; the forward's own ctx tells which it
    // was.
    probe = fwd->ctx.Done() ? Fail("stopped before it was ready") : Fail("timeout waiting for port forward to be ready");
  } else {
    probe = answer.get();
  }
  dial_ctx.Cancel();
  if (!probe) return Fail(Error::Wrap("failed to open port forward stream", probe.error()));

  {
    std::unique_lock lock(mu_);
    // StopPortForward cancels under mu_ too, so a stopped forward cannot be marked active here
    // afterwards.
    if (fwd->ctx.Done()) return Fail("stopped before it was ready");
    fwd->record.local_port = local_port;
    auto it = forwards_.find(r.id);
    if (it != forwards_.end() && it->second == fwd) fwd->record.active = true;
  }
  logger::Logf("Port forward ready for {}", r.id);
  // Comes after the record is filled in, so the woken caller's snapshot has the port and `active`
  // set.
  fwd->Signal(true);
  return {};
}

// Follows the pod until it is gone or the forward is stopped.
void PortForwardManager::WatchPod(const std::shared_ptr<Forward>& fwd) {
  const PortForward r = [&] {
    std::shared_lock lock(mu_);
    return fwd->record;
  }();
  auto client = cluster_.GetClientForCluster(r.cluster);
  while (client && !fwd->ctx.Done()) {
    // Where the pod stands now; a pod that is gone ends the forward.
    auto pod = client->Pods(r.namespace_).Get(fwd->ctx, r.pod_name);
    if (!pod) {
      // Only not found ends the forward. Other errors, such as an API server out of reach for a
      // moment, are tried again after a pause.
      if (kube::IsNotFound(pod.error())) {
        RemoveIfCurrent(fwd, "its pod is gone");
        return;
      }
      fwd->ctx.WaitFor(std::chrono::seconds(1));
      continue;
    }
    std::string rv;
    if (const auto* meta = pod->as_object().if_contains("metadata"); meta && meta->is_object()) {
      if (const auto* v = meta->as_object().if_contains("resourceVersion"); v && v->is_string()) rv = v->as_string();
    }
    kube::WatchOptions opts;
    opts.field_selector = "metadata.name=" + r.pod_name;
    // Watching from the version just read leaves no gap: if the pod was read at "120" and deleted
    // before the watch opened, the deletion is still delivered.
    opts.resource_version = rv;
    auto watch = client->Pods(r.namespace_).Watch(fwd->ctx, opts);
    if (!watch) {
      fwd->ctx.WaitFor(std::chrono::seconds(1));
      continue;
    }
    while (!fwd->ctx.Done()) {
      auto event = (*watch)->Next(fwd->ctx);
      if (!event || !*event) break;  // ended: look at the pod again
      if ((*event)->type == kube::EventType::kDeleted) {
        (*watch)->Stop();
        RemoveIfCurrent(fwd, "its pod was deleted");
        return;
      }
      // An error event, for instance for a version that is too old, leads back to the outer loop,
      // which reads the pod again and watches from its new version.
      if ((*event)->type == kube::EventType::kError) break;
    }
    (*watch)->Stop();
  }
  RemoveIfCurrent(fwd, "it was stopped");
}

}  // namespace halcyra::k8s
