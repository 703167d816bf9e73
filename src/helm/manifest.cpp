/*
 * Cuts rendered manifest text into single documents and decides which resource kind goes before
 * which. SplitManifests scans a trimmed view of the input and copies the pieces it keeps into new
 * strings. KindRank finds a kind's index in one of two fixed tables, and KindLess turns two such
 * indexes into the comparison that SortByKind gives to its stable sort.
 */
#include "helm/manifest.h"

#include <array>

namespace halcyra::helm {
namespace {

// An entry's index is its rank, so moving a name changes the order. The size must match the number
// of names: with fewer names the rest would be empty strings, and KindRank would find an empty
// kind among them.
constexpr std::array<std::string_view, 36> kInstallOrder = {
    "PriorityClass",
    "Namespace",
    "NetworkPolicy",
    "ResourceQuota",
    "LimitRange",
    "PodSecurityPolicy",
    "PodDisruptionBudget",
    "ServiceAccount",
    "Secret",
    "SecretList",
    "ConfigMap",
    "StorageClass",
    "PersistentVolume",
    "PersistentVolumeClaim",
    "CustomResourceDefinition",
    "ClusterRole",
    "ClusterRoleList",
    "ClusterRoleBinding",
    "ClusterRoleBindingList",
    "Role",
    "RoleList",
    "RoleBinding",
    "RoleBindingList",
    "Service",
    "DaemonSet",
    "Pod",
    "ReplicationController",
    "ReplicaSet",
    "Deployment",
    "HorizontalPodAutoscaler",
    "StatefulSet",
    "Job",
    "CronJob",
    "IngressClass",
    "Ingress",
    "APIService",
};

// The uninstall order is not the install order reversed everywhere
// (HorizontalPodAutoscaler, Secret/SecretList and the list kinds differ).
constexpr std::array<std::string_view, 36> kUninstallOrder = {
    "APIService",
    "Ingress",
    "IngressClass",
    "Service",
    "CronJob",
    "Job",
    "StatefulSet",
    "HorizontalPodAutoscaler",
    "Deployment",
    "ReplicaSet",
    "ReplicationController",
    "Pod",
    "DaemonSet",
    "RoleBindingList",
    "RoleBinding",
    "RoleList",
    "Role",
    "ClusterRoleBindingList",
    "ClusterRoleBinding",
    "ClusterRoleList",
    "ClusterRole",
    "CustomResourceDefinition",
    "PersistentVolumeClaim",
    "PersistentVolume",
    "StorageClass",
    "ConfigMap",
    "SecretList",
    "Secret",
    "ServiceAccount",
    "PodDisruptionBudget",
    "PodSecurityPolicy",
    "LimitRange",
    "ResourceQuota",
    "NetworkPolicy",
    "Namespace",
    "PriorityClass",
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> SplitManifests(std::string_view manifest) {
  std::string_view text = Trim(manifest);
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    piece = Trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  size_t piece_start = 0;
  // The end of the last separator: a "---" right after it does not begin a
  // line of its own (its newline belongs to that separator).
  size_t consumed = 0;
  size_t i = 0;
  while (i + 3 <= text.size()) {
    // For "---\n---\na" the first separator consumes up to index 4, so the newline at 3 does not
    // count and the second "---" stays in the piece, giving the single document "---\na".
    bool line_start = i == 0 || (text[i - 1] == '\n' && i - 1 >= consumed);
    if (line_start && text.compare(i, 3, "---") == 0) {
      add(text.substr(piece_start, i - piece_start));
      size_t j = i + 3;
      while (j < text.size() && IsSpace(text[j])) ++j;
      piece_start = consumed = j;
      i = j;
      continue;
    }
    ++i;
  }
  // The text after the last separator, or the whole text when there is none.
  add(text.substr(piece_start));
  return out;
}

int KindRank(std::string_view kind, KindOrder order) {
  const auto& list = order == KindOrder::kInstall ? kInstallOrder : kUninstallOrder;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == kind) return static_cast<int>(i);
  }
  return -1;
}

bool KindLess(std::string_view a, std::string_view b, KindOrder order) {
  int ra = KindRank(a, order), rb = KindRank(b, order);
  // Two unlisted kinds compare by name, and equal names give false both ways, as a sort's
  // comparison must. For install, Service (23) precedes Deployment (28), and an unlisted Widget
  // follows both.
  if (ra < 0 && rb < 0) return a < b;
  if (ra < 0) return false;
  if (rb < 0) return true;
  return ra < rb;
}

}  // namespace halcyra::helm
