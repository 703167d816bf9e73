// Rendered release manifests as Helm splits and orders them.
//
// A manifest is split at every "---" that begins the text or a line (what
// follows it up to the next non-blank is part of the separator); each piece
// is trimmed and empty pieces are dropped. Objects are applied in Helm's
// install order of kinds and removed in its uninstall order: known kinds by
// their place in the list, unknown kinds after them alphabetically, objects
// of one kind in the order they came.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halcyra::helm {

std::vector<std::string> SplitManifests(std::string_view manifest);

enum class KindOrder { kInstall, kUninstall };

// Stable sort of items by their kind (`kind_of(item)`) in `order`.
template <typename T, typename KindOf>
void SortByKind(std::vector<T>& items, KindOrder order, KindOf kind_of);

// The place of a kind in the order; kinds the order does not name give -1.
int KindRank(std::string_view kind, KindOrder order);

// Whether `a` goes before `b` in the order.
bool KindLess(std::string_view a, std::string_view b, KindOrder order);

}  // namespace halcyra::helm

#include <algorithm>

namespace halcyra::helm {

template <typename T, typename KindOf>
void SortByKind(std::vector<T>& items, KindOrder order, KindOf kind_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return KindLess(kind_of(a), kind_of(b), order); });
}

}  // namespace halcyra::helm
