// RealApiServer: the real kube-apiserver and etcd, built from their Go
// modules by tests/support/real-apiserver/build.sh and run on loopback by
// start.sh, for tests that must hold our code against the real thing.
//
// There is no kubelet, scheduler or controller manager: pods stay Pending,
// namespaces stay Terminating once deleted, and nothing is garbage collected.
// ServiceAccount admission is off, so pods need no service account.
//
// Use it through REAL_APISERVER_OR_SKIP() at the top of a test (or of
// SetUpTestSuite), which skips loudly only when no go command exists and,
// with CI=true, fails on every other reason the binaries cannot be had.
//
// One object is one pair of servers: the constructor starts them (a few
// seconds), the destructor stops them (SIGTERM, then waits) and removes
// their folder. Not thread-safe; the accessors are safe to call from any
// thread once the constructor has returned.
//
// While a started server lives, the first failure of each test (and of each
// suite's set-up or tear-down) is followed in the test log by PeerLogs(), so
// a failed request shows what start.sh, kube-apiserver and etcd said.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/backend_process.h"

namespace halcyra::kube {
class ResourceClient;
}

namespace halcyra::testing {

class RealApiServer {
 public:
  // Whether the binaries can be had, decided once a process (the first call
  // runs build.sh, which builds them unless they are in the cache already).
  struct Availability {
    enum class State { kReady, kNoGo, kFailed };
    State state = State::kFailed;
    std::string message;  // why not, or the versions when ready
    std::string kube_apiserver;  // binary paths, when ready
    std::string etcd;
  };
  static const Availability& Available();

  // Starts etcd and kube-apiserver, the latter with `extra_args` added to
  // its flags (no blanks inside one). REQUIRES: Available().state == kReady.
  // Check ok() (and error()) before using the accessors.
  explicit RealApiServer(const std::vector<std::string>& extra_args = {});
  ~RealApiServer();
  RealApiServer(const RealApiServer&) = delete;
  RealApiServer& operator=(const RealApiServer&) = delete;

  bool ok() const { return ok_; }
  // What went wrong in start-up, with the tail of the servers' logs.
  const std::string& error() const { return error_; }

  // Kubeconfig of the admin (group system:masters), context "real".
  const std::string& kubeconfig() const { return kubeconfig_; }
  // Kubeconfig of the user "restricted", who has no RBAC bindings.
  const std::string& restricted_kubeconfig() const { return restricted_kubeconfig_; }
  const std::string& server() const { return server_; }  // https://127.0.0.1:PORT
  int port() const;  // PORT of server()
  // Writes at `path` a kubeconfig of the admin whose cluster, user and
  // context are all "relayed" and whose server is https://127.0.0.1:`port`
  // (a relay in front of this server; the certificate names 127.0.0.1).
  void WriteRelayedKubeconfig(const std::string& path, int port) const;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& admin_token() const { return admin_token_; }
  const std::string& restricted_token() const { return restricted_token_; }
  // etcd's client URL, http://127.0.0.1:PORT (its JSON gateway is under /v3).
  const std::string& etcd_endpoint() const { return etcd_endpoint_; }
  const std::string& kube_version() const { return kube_version_; }  // "v1.34.4"
  const std::string& etcd_version() const { return etcd_version_; }  // "v3.6.5"
  // The folder holding the certificates, the logs and the kubeconfigs.
  const std::string& dir() const { return dir_; }

  // etcd's current revision (the newest resourceVersion the API server may
  // have handed out).
  Result<int64_t> EtcdRevision() const;
  // Compacts etcd's history up to `revision` (0: the current revision) the
  // way the API server's own compactor does, and returns the revision
  // compacted to. Reads that reach etcd at older resourceVersions get 410
  // Expired at once: every read of events (they have no watch cache), exact
  // and continued lists. For other resources the watch cache serves exact
  // and continued lists from its snapshots until it drops those older than
  // the compaction, up to about 16 s later (it polls every 15 s); watches of
  // cached resources are served from the cache's own window and do not see
  // the compaction at all. (The server itself never compacts during a test:
  // its interval is 24 h.)
  Result<int64_t> CompactEtcd(int64_t revision = 0) const;

  // Stops both servers now; the destructor does nothing more. Returns the
  // exit status of start.sh (0 after a clean stop).
  int Stop();

  // Whether start.sh, kube-apiserver and etcd still run (or how they ended),
  // then the last `max_lines` lines of start.sh's standard error and of both
  // servers' logs, each under a "----" heading.
  std::string PeerLogs(int max_lines = 30) const;

 private:
  class FailureLogPrinter;

  Result<std::string> EtcdPost(const std::string& path, const std::string& body) const;
  // "running", "exited (status N)", "killed by signal N" or "gone" for
  // start.sh; "running", "exited, not yet reaped" or "gone" for a server.
  std::string ScriptState() const;
  std::string ServerState(pid_t pid) const;

  std::string dir_;
  std::unique_ptr<BackendProcess> process_;
  bool ok_ = false;
  bool stopped_ = false;
  std::string error_;
  std::string kubeconfig_;
  std::string restricted_kubeconfig_;
  std::string server_;
  std::string ca_file_;
  std::string admin_token_;
  std::string restricted_token_;
  std::string etcd_endpoint_;
  std::string kube_version_;
  std::string etcd_version_;
  pid_t kube_apiserver_pid_ = 0;
  pid_t etcd_pid_ = 0;
  FailureLogPrinter* failure_printer_ = nullptr;  // owned by gtest's listener list while set
};

// Waits until the CustomResourceDefinition `name`, read through `crds`, is
// Established, and fails after `timeout`. The real server serves a
// definition's objects once its names are accepted, but until it has made
// the definition Established it may still replace the storage serving them;
// a create it held meanwhile (it holds creates for 2 s after that condition
// changes) then fails with 503 "apiserver is shutting down", although the
// server runs on. Create objects of a new definition only after this.
Status WaitEstablished(const kube::ResourceClient& crds, const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when the environment says this is a CI run (CI=true).
bool RunningInCi();

}  // namespace halcyra::testing

// Skips the current test, loudly, when no go command exists; fails it when the
// binaries cannot be had for any other reason under CI=true, and skips
// (loudly, with the reason) outside CI. Use as the first statement of a test
// body or of SetUpTestSuite.
#define REAL_APISERVER_OR_SKIP()                                                              \
  do {                                                                                        \
    const auto& real_apiserver_availability = ::halcyra::testing::RealApiServer::Available(); \
    using RealApiServerState = ::halcyra::testing::RealApiServer::Availability::State;        \
    if (real_apiserver_availability.state == RealApiServerState::kNoGo) {                     \
      GTEST_SKIP() << "SKIPPED: " << real_apiserver_availability.message;                     \
    }                                                                                         \
    if (real_apiserver_availability.state == RealApiServerState::kFailed) {                   \
      if (::halcyra::testing::RunningInCi()) {                                                \
        FAIL() << real_apiserver_availability.message;                                        \
      }                                                                                       \
      GTEST_SKIP() << "SKIPPED (would fail under CI=true): "                                  \
                   << real_apiserver_availability.message;                                    \
    }                                                                                         \
  } while (false)
