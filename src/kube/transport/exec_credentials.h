// Exec credential plug-ins (client.authentication.k8s.io/v1 and v1beta1):
// the CredentialProvider that runs a kubeconfig user's `exec` command and
// caches what it answers, and the environment extension applied to
// plug-ins before they run.
//
// A plug-in runs with standard input from /dev/null (never interactive: the
// backend has no terminal), the process environment plus the exec `env`
// entries plus KUBERNETES_EXEC_INFO, and its own process group (killed when
// the caller's Context ends). Its ExecCredential reply gives a bearer token
// or a client certificate and key, and optionally an expirationTimestamp;
// the credentials are reused until that time passes (forever without one),
// or until the transport reports a 401 through Invalidate. Concurrent callers
// share one run of the plug-in.
//
// ExecCredentialProvider is thread-safe. Errors carry the client library's
// texts, already prefixed with "getting credentials: ", e.g.
//   getting credentials: exec: executable NAME failed with exit code N
//   getting credentials: exec: executable NAME not found\n\nIt looks like ...
#pragma once

#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "kube/transport/credential_provider.h"
#include "kube/transport/rest_config.h"

namespace halcyra::kube {

inline constexpr std::string_view kExecInfoVariable = "KUBERNETES_EXEC_INFO";

// The environment list of an exec entry extended for running from a
// desktop application, whose PATH is often shorter than a login shell's:
//   - without a "PATH" entry of its own, "PATH" is added: the process's PATH
//     followed by each of /usr/local/bin, /opt/homebrew/bin, /usr/bin,
//     /snap/bin, $HOME/google-cloud-sdk/bin and $HOME/.local/bin (only with a
//     non-empty HOME), and the Google Cloud SDK folders of Homebrew and
//     /opt/az/bin, in this order, each one only when the value does not
//     already contain it;
//   - the cloud variables (AWS_PROFILE, AWS_DEFAULT_REGION, AWS_REGION,
//     AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
//     GOOGLE_APPLICATION_CREDENTIALS, CLOUDSDK_CORE_PROJECT,
//     CLOUDSDK_COMPUTE_REGION, CLOUDSDK_COMPUTE_ZONE, CLOUDSDK_CONFIG,
//     CLOUDSDK_PYTHON, USE_GKE_GCLOUD_AUTH_PLUGIN) are appended with the
//     process's value when it is non-empty and the list has no entry of that
//     name.
// Entries of `exec_env` always win and keep their order. `process_env` is
// "NAME=value" entries (the first of a name counts, as getenv reads it).
// An empty process PATH gives a value without a leading ":" (an empty
// element would mean the current folder).
std::vector<std::pair<std::string, std::string>> ExtendExecEnv(
    const std::vector<std::pair<std::string, std::string>>& exec_env, const std::vector<std::string>& process_env);

// The KUBERNETES_EXEC_INFO value for `config` (REQUIRES: config.exec):
// {"kind":"ExecCredential","apiVersion":...,"spec":{["cluster":{...},]"interactive":false}}
// with "cluster" only when provideClusterInfo is set.
std::string ExecInfoJson(const RestConfig& config);

class ExecCredentialProvider : public CredentialProvider {
 public:
  struct Options {
    // Wall clock for expirationTimestamp; REQUIRES: outlives the provider.
    Clock* clock = nullptr;  // null: SystemClock()
    // The process environment the plug-in starts from; empty optional: this
    // process's environment at each run.
    std::optional<std::vector<std::string>> process_env;
  };

  // REQUIRES: config.exec is set.
  explicit ExecCredentialProvider(const RestConfig& config);
  ExecCredentialProvider(const RestConfig& config, Options options);
  ExecCredentialProvider(const ExecCredentialProvider&) = delete;
  ExecCredentialProvider& operator=(const ExecCredentialProvider&) = delete;

  // The provider for `config` shared by every client of the process with the
  // same plug-in settings and cluster (so a token is fetched once for all
  // of them). REQUIRES: config.exec is set.
  static std::shared_ptr<ExecCredentialProvider> Shared(const RestConfig& config);

  // Cached credentials while they have not expired, else runs the plug-in.
  Result<Credentials> Get(const Context& ctx) override;
  // Drops the cached credentials when they are `rejected`.
  void Invalidate(const Credentials& rejected) override;
  // Drops the cached credentials whatever they are.
  void Invalidate();

  // When the cached credentials expire (empty: never, or nothing cached).
  std::optional<Time> Expiration() const;
  // How many times the plug-in was started (for tests and diagnostics).
  int Runs() const;

 private:
  struct Cached {
    Credentials credentials;
    std::optional<Time> expiration;
  };

  Result<Cached> Run(const Context& ctx);
  bool Fresh() const;  // REQUIRES: mu_ held

  RestConfig config_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Cached> cached_;
  bool running_ = false;
  int runs_ = 0;
};

}  // namespace halcyra::kube
