// The live-list service's one door to the row builders: every row the
// service sends, caches or saves is made here, so that the choice of
// builder lives in one place.
//
// Pure functions; callable from any thread.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "k8s/watcher/simplified_item.h"

namespace halcyra::watcher {

// The resource a lister reads: group, version and resource name (plural).
struct ListedResource {
  std::string_view group;
  std::string_view version;
  std::string_view resource;
};

// The full row of an API object in unstructured form.
ItemRef FullRow(const boost::json::value& object, const ListedResource& r);
// The row of a Pod read through the typed client (empty values left out).
ItemRef TypedPodRow(const boost::json::value& pod, const ListedResource& r);
// The minimal row of an API object, for the quick first page.
ItemRef MinimalRow(const boost::json::value& object, const ListedResource& r);
// The minimal row cut from a finished row.
ItemRef CutMinimalRow(const SimplifiedItem& row);
// A Pod list as the typed client reads it, turned into the presimplified
// list whose items are finished rows.
boost::json::value PresimplifiedPodList(const boost::json::value& list, const ListedResource& r);
// True when `list` carries finished rows as its items.
bool ListIsPresimplified(const boost::json::value& list);

}  // namespace halcyra::watcher
