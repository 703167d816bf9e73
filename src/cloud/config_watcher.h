// ConfigWatcher: notices changes to the user's cloud and kube configuration
// made outside the backend (a new AWS profile or SSO sign-in, a kubeconfig
// edited by another tool) by polling a fixed set of paths. Each poll compares
// a short text snapshot of every path (size and modification time, never the
// content) with the previous one; after a quiet period one callback gets the
// path that changed last.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"

namespace halcyra::cloud {

// ~/.aws/config, ~/.aws/credentials, ~/.aws/sso/cache, ~/.kube, the
// application kubeconfig, then each entry of KUBECONFIG. Empty without a home
// directory.
std::vector<std::string> DefaultConfigWatchPaths();
// The same list for the home directory `home` and the KUBECONFIG value
// `kubeconfig_env`: split at ";" when it holds one, else at ":"; pieces
// trimmed, empty ones skipped, the others taken as they stand.
std::vector<std::string> ConfigWatchPathsFor(const std::string& home, const std::string& kubeconfig_env);

// The snapshot text of one path: "missing", "error:TEXT", "dir-error:TEXT",
// "dir:" with the entries' snapshots ("d|f:NAME:SIZE:MTIME_NS", or
// "NAME:error") sorted and joined by "|", or "file:SIZE:MTIME_NS". The path
// itself is examined with links followed.
std::string snapshotPath(const std::string& path);

class ConfigWatcher {
 public:
  using Callback = std::function<void(const std::string& path)>;
  static constexpr std::chrono::milliseconds kInterval{2000};
  static constexpr std::chrono::milliseconds kDebounce{1500};

  // Empty paths are dropped, the others cleaned lexically; a cleaned path
  // already in the list is dropped (the first keeps its place). `clock`
  // drives the ticks and the quiet period; it must outlive Start.
  ConfigWatcher(const std::vector<std::string>& paths, Callback on_change, Clock& clock = SystemClock());

  const std::vector<std::string>& paths() const { return paths_; }

  // Runs the watch loop in the caller's thread until `ctx` ends; returns at
  // once without a path or a callback. The callback runs on this thread and
  // the next poll waits for it; ticks that fell due meanwhile count as one.
  // A change seen but not yet reported when `ctx` ends is dropped.
  void Start(const Context& ctx) const;

 private:
  std::vector<std::string> paths_;
  Clock::Duration interval_ = kInterval;
  Clock::Duration debounce_ = kDebounce;
  Callback on_change_;
  Clock* clock_;
};

// NewConfigWatcher(paths, callback) with the real clock.
inline ConfigWatcher NewConfigWatcher(const std::vector<std::string>& paths, ConfigWatcher::Callback on_change) {
  return ConfigWatcher(paths, std::move(on_change));
}

}  // namespace halcyra::cloud
