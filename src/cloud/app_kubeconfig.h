// The application kubeconfig ~/.kube/halcyra-clusters and its one writer.
//
// Every import of every provider (EKS, AKS, GKE), of whichever cloud service
// instance, changes the file through UpdateAppKubeconfig, which holds the
// process's one lock (kubeconfigMu) from reading the file to the end of
// writing it, so parallel imports never lose each other's entries. Readers
// (cluster access, the imported-clusters listing, the file watcher) take no
// lock: the file is replaced atomically, so they see the old or the new one.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/error.h"
#include "kube/clientcmd/kubeconfig.h"

namespace halcyra::cloud {

inline constexpr std::string_view kLoadFailure = "failed to load existing kubeconfig";

// HOME/.kube/halcyra-clusters; the relative ".kube/halcyra-clusters" when
// the home folder is unknown.
std::string HalcyraKubeconfigPath();

// The one lock of the application kubeconfig's read-modify-write in this
// process.
std::mutex& kubeconfigMu();

// Under kubeconfigMu: loads `path` (a missing or zero-byte file is an empty
// document: apiVersion v1, kind Config), hands it to `edit`, and writes the
// whole document back atomically: a new file gets mode 0600 (its missing
// folder 0755), an existing file keeps its mode, and every entry `edit` did
// not replace, the current context, the preferences, the extensions and
// fields the kubeconfig model does not know are kept.
// Errors: "failed to load existing kubeconfig: %w" when the file exists and
// cannot be read or parsed (the file is left as it was); `edit`'s error (no
// write); the writer's error.
Status UpdateAppKubeconfig(const std::string& path, const std::function<Status(kube::KubeconfigFile&)>& edit);

}  // namespace halcyra::cloud
