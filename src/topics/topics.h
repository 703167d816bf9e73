// Topic names shared by the channel subscriptions, the live lists, the
// dashboard stream, the search feed, the list snapshots and the invalidation
// bus. Every "%s" inserts its string unchanged (no escaping).
//
//   items topic      "items:<cluster>:<group>:<version>:<resource>:<namespace>"
//   counts topic     "counts:<cluster>"
//   dashboard topic  "dashboard:<cluster>"
//   Helm releases    "helm:releases:<cluster>"
//
// In an items topic an empty group is the core API group and an empty
// namespace stands for all namespaces or a cluster-scoped resource. A cluster
// name may hold ":" (virtual clusters do); the other parts never do, so the
// parser splits from the end. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::topics {

// The five parts of an items topic.
struct ItemsTopic {
  std::string cluster;
  std::string group;
  std::string version;
  std::string resource;
  std::string ns;  // namespace

  friend bool operator==(const ItemsTopic&, const ItemsTopic&) = default;
};

// The items topic; a group or namespace that is exactly "_" becomes empty.
// Cluster, version and resource are used as given.
std::string BuildItemsTopic(std::string_view cluster, std::string_view group, std::string_view version,
                            std::string_view resource, std::string_view ns);

// The parts of an items topic, exactly as written ("_" stays "_"); nullopt
// when `topic` does not begin with "items:" or has fewer than four ":" after
// it. The last four ":" delimit group, version, resource and namespace.
std::optional<ItemsTopic> ParseItemsTopic(std::string_view topic);

std::string BuildCountsTopic(std::string_view cluster);
std::string BuildDashboardTopic(std::string_view cluster);
std::string BuildHelmReleasesTopic(std::string_view cluster);

// The first position of `sep` in `text`, or -1.
int IndexOf(std::string_view text, std::string_view sep);

// Cuts `text` at the first `sep`, then at the first in the rest, at most
// n - 1 times; the remainder is the last part only when it is not empty. An
// empty text gives no parts.
std::vector<std::string_view> SplitN(std::string_view text, std::string_view sep, int n);

// Cuts `text` at the last n - 1 occurrences of `sep`, giving exactly n parts
// (possibly empty; earlier occurrences stay in the first part). With fewer
// occurrences, SplitN's result; with n below 2, the text as one part.
std::vector<std::string_view> SplitNFromEnd(std::string_view text, std::string_view sep, int n);

}  // namespace halcyra::topics
