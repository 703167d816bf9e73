/*
 * Hands each row request to the builders behind rows.h and puts the result behind a shared pointer
 * to a const row, so holders share one row instead of copying it. A Pod goes to the typed builder
 * first and falls back to the full row when that yields nothing.
 */
#include "k8s/watcher/row_bridge.h"

#include <memory>

#include "k8s/watcher/rows.h"

namespace halcyra::watcher {

ItemRef FullRow(const boost::json::value& object, const ListedResource& r) {
  return std::make_shared<const SimplifiedItem>(Simplify(object, r.group, r.version, r.resource));
}

ItemRef TypedPodRow(const boost::json::value& pod, const ListedResource& r) {
  if (auto row = SimplifyTyped(TypedKind::kPod, pod, r.group, r.version, r.resource)) {
    return std::make_shared<const SimplifiedItem>(std::move(*row));
  }
  return FullRow(pod, r);
}

ItemRef MinimalRow(const boost::json::value& object, const ListedResource& r) {
  return std::make_shared<const SimplifiedItem>(SimplifyUnstructuredMinimal(object, r.group, r.version, r.resource));
}

ItemRef CutMinimalRow(const SimplifiedItem& row) { return std::make_shared<const SimplifiedItem>(MinimalRowOf(row)); }

boost::json::value PresimplifiedPodList(const boost::json::value& list, const ListedResource& r) {
  // Without a result the input list is returned as a copy, so the items a caller gets may still be
  // unfinished.
  if (auto presimplified = TypedList(TypedKind::kPod, list, r.group, r.version, r.resource)) {
    return std::move(*presimplified);
  }
  return list;
}

bool ListIsPresimplified(const boost::json::value& list) { return IsPresimplified(list); }

}  // namespace halcyra::watcher
