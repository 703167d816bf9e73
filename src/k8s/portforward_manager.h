// PortForwardManager: the process's table of pod port-forwards, one per id
// ("CLUSTER-NAMESPACE-POD-PORT"). A forward listens on a loopback port it
// binds once and keeps (PortForwarder: one WebSocket to the API server per
// local connection) and relays to one port of one pod.
//
// A forward is ready once its pod was read and the API server accepted a
// first port-forward WebSocket for it; it ends when it is stopped or when
// its pod is gone (a watch of the pod by name sees it deleted, or a new
// WebSocket is answered not found), and then leaves the table. A create for
// an active id returns it unchanged; one for an id still starting joins it;
// a stop removes and stops a forward whether starting or active, and never
// fails.
//
// Each forward runs one worker thread (start, then the watch of its pod);
// relays run on the manager's two I/O threads, started with the first
// forward. Thread-safe. Destroying the manager stops every forward and joins
// its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "common/time.h"

namespace halcyra::k8s {

class Interface;

// One forward as it stands at the moment it was read.
struct PortForward {
  std::string id;  // "%s-%s-%s-%d": cluster, namespace, pod, remote port
  std::string cluster;
  std::string namespace_;
  std::string pod_name;
  int local_port = 0;
  int remote_port = 0;
  bool active = false;  // ready and neither stopped nor ended
  Time created_at;
};

class PortForwardManager {
 public:
  struct Options {
    // How long a create waits for readiness.
    std::chrono::milliseconds ready_timeout{10000};
    // How long the worker waits for the API server to accept the first
    // WebSocket.
    std::chrono::milliseconds stream_timeout{30000};
  };

  // `cluster` serves the clients and configurations. REQUIRES: it outlives
  // the manager.
  PortForwardManager(Interface& cluster, Options options);
  ~PortForwardManager();
  PortForwardManager(const PortForwardManager&) = delete;
  PortForwardManager& operator=(const PortForwardManager&) = delete;

  // The active forward of the id, else a new one (or the one starting),
  // once ready. Fails after the readiness wait with "port forward failed to
  // start" (its start failed: no configuration, no pod, no listener, the
  // API server refused the stream) or "timeout waiting for port forward to
  // be ready".
  Result<PortForward> CreatePortForward(const std::string& cluster, const std::string& ns, const std::string& pod,
                                        int remote_port);
  // Removes and stops the forward; an unknown id is no error.
  Status StopPortForward(const std::string& id);
  std::optional<PortForward> GetPortForward(const std::string& id) const;

 private:
  struct Forward;
  struct IoThreads;

  void Run(const std::shared_ptr<Forward>& fwd);
  Status Start(const std::shared_ptr<Forward>& fwd);
  void WatchPod(const std::shared_ptr<Forward>& fwd);
  // Removes `fwd` from the table when the entry is still this forward.
  void RemoveIfCurrent(const std::shared_ptr<Forward>& fwd, std::string_view why);
  PortForward Snapshot(const Forward& fwd) const;  // REQUIRES: mu_ held
  void ReapLocked();                                // REQUIRES: mu_ held for writing

  Interface& cluster_;
  const Options options_;
  std::once_flag io_once_;
  std::unique_ptr<IoThreads> io_;

  mutable SharedMutex mu_;  // guards the two fields below and every forward's state
  std::map<std::string, std::shared_ptr<Forward>> forwards_;
  std::vector<std::shared_ptr<Forward>> retired_;  // out of the table, thread maybe running
};

}  // namespace halcyra::k8s
