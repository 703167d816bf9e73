// SimplifiedItem: the list row, the compact string-keyed map that stands for
// one listed or watched object in every live-list message, the item cache,
// the list snapshots and the search feed.
//
// Rows are built once and never changed afterwards: they travel as shared
// pointers to const, so a message, the item cache and an encoder on another
// task may all hold the same row.
#pragma once

#include <memory>
#include <vector>

#include <boost/json/object.hpp>

namespace halcyra::watcher {

using SimplifiedItem = boost::json::object;
// One shared, immutable row. Null only where a message carries no row.
using ItemRef = std::shared_ptr<const SimplifiedItem>;
// A shared, immutable list of rows; null is the absent list (JSON null).
using ItemList = std::shared_ptr<const std::vector<ItemRef>>;

}  // namespace halcyra::watcher
