/*
 * Lower-cases the kind, looks for the whole name in the table, then tries the suffix rules in
 * order, so a table entry overrides them.
 */
#include "utils/pluralize.h"

#include <array>
#include <utility>

#include "common/strings.h"

namespace halcyra::utils {

namespace {

// Kinds whose plural the suffix rules get wrong or that must not take them
// (most end in "s": Ingress and the class kinds).
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kFixedPlurals{{
    {"cronjob", "cronjobs"},
    {"ingress", "ingresses"},
    {"daemonset", "daemonsets"},
    {"endpoints", "endpoints"},
    {"limitrange", "limitranges"},
    {"replicaset", "replicasets"},
    {"statefulset", "statefulsets"},
    {"ingressclass", "ingressclasses"},
    {"runtimeclass", "runtimeclasses"},
    {"storageclass", "storageclasses"},
    {"priorityclass", "priorityclasses"},
    {"resourcequota", "resourcequotas"},
    {"endpointslice", "endpointslices"},
    {"networkpolicy", "networkpolicies"},
    {"podsecuritypolicy", "podsecuritypolicies"},
    {"poddisruptionbudget", "poddisruptionbudgets"},
    {"horizontalpodautoscaler", "horizontalpodautoscalers"},
}};

}  // namespace

std::string PluralizeKind(std::string_view kind) {
  std::string lower = ToLower(kind);
  for (const auto& [singular, plural] : kFixedPlurals) {
    if (lower == singular) return std::string(plural);
  }
  // Must follow the table lookup, or "ingress" would come back unchanged. Other names ending in
  // "s" are taken as plural already.
  if (lower.ends_with('s')) return lower;
  // The size test keeps a lone "y" out of this rule, so it becomes "ys"; a longer name swaps its
  // last letter, as "policy" gives "policies".
  if (lower.ends_with('y') && lower.size() > 1) {
    lower.pop_back();
    return lower + "ies";
  }
  if (lower.ends_with('x')) return lower + "es";
  return lower + "s";
}

}  // namespace halcyra::utils
