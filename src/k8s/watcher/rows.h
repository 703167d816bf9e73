// List rows: how a Kubernetes object becomes the SimplifiedItem
// (simplified_item.h) that the live lists publish, cache and snapshot.
//
//   Simplify         the row of an object in unstructured form (API JSON),
//                    by the builder registered for its group and resource
//                    (42 keys over 34 builders; every other resource, custom
//                    ones included, gets the generic row: common keys plus
//                    status.phase and status.conditions).
//   SimplifyTyped    the row of a Pod read through the typed client, whose
//                    empty values are left out and whose times are written
//                    in UTC with "Z".
//   TypedList        a typed Pod list as a presimplified list: its items are
//                    finished rows, marked by kPresimplifiedKey.
//   SimplifyUnstructuredMinimal, MinimalRowOf
//                    the reduced rows of a quick first page: built from an
//                    object, or cut from a finished row to kMinimalItemKeys.
//
// Every row has the common keys `name`, `namespace`, `uid`,
// `creationTimestamp`, `deletionTimestamp`, `labels`, `annotations`,
// `ownerReferences` (each when the object's metadata holds it),
// `resourceVersion` (when non-empty), `kind` (the object's, else the
// resource name) and `apiVersion` ("" when missing). Values are taken over
// as the object holds them (same JSON type, null included); a part of an
// unexpected type is skipped. Secret rows leave out kubectl's
// last-applied-configuration annotation, which holds the whole Secret.
//
// A row lives in memory of its own, one block shared by its values and
// freed with the row, never in the storage of the object it comes from: a
// row does not keep a list page's arena alive, and the object may be
// dropped as soon as its row is built. Rows are built to be read, not
// changed: a value added to a row later takes memory that is only given
// back with the row. Keep a returned row by moving it (construction keeps
// its memory; assignment to a row of other storage copies it there).
//
// Every function here is a pure function of its arguments and may run on
// any number of threads at once (each thread builds in a scratch arena of
// its own); nothing fails. A finished row may be read, and copied, on any
// number of threads at once.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "k8s/watcher/simplified_item.h"

namespace halcyra::watcher {

// The row of `object` (an API object in unstructured form) listed or watched
// through (group, version, resource). The version takes no part in the
// choice of builder. `object` need not be an object: anything else gives a
// row of `kind` (the resource name, when not empty) and `apiVersion` "".
SimplifiedItem Simplify(const boost::json::value& object, std::string_view group, std::string_view version,
                        std::string_view resource);

// Our client keeps every object as its API JSON, the typed client's
// included; what the typed lister and its watch adapter read as a typed
// record is told by this tag, which they pass on with the JSON. Only Pods
// have a typed row.
enum class TypedKind { kOther, kPod };

// The typed kind the typed client reads (group, resource) as: kPod for the
// core group's "pods", kOther for everything else.
TypedKind TypedKindOf(std::string_view group, std::string_view resource);

// The typed Pod row of `object` when `kind` is kPod and `object` is an
// object; otherwise nullopt, and the caller builds the row with Simplify.
std::optional<SimplifiedItem> SimplifyTyped(TypedKind kind, const boost::json::value& object,
                                            std::string_view group, std::string_view version,
                                            std::string_view resource);

// The key of a presimplified list's top-level object; set to true, it says
// the list's "items" are finished rows.
inline constexpr std::string_view kPresimplifiedKey = "__halcyra_presimplified";

// When `kind` is kPod: `list` (a Pod list as the API sends it) as the
// presimplified list {kPresimplifiedKey: true, "metadata": {"resourceVersion",
// "continue"} (both always, "" when the list has none), "items": [the typed
// Pod row of each item that is an object, in list order]}. Otherwise nullopt,
// and the caller takes the list's items as objects. The list and its rows
// share one arena: take each row out with CompactRow, so that a row kept
// (cached) does not keep the whole list's memory. (A caller that only wants
// the rows does better with SimplifyTyped of each item: the same rows, made
// once; bench/rows.cpp has both.)
std::optional<boost::json::value> TypedList(TypedKind kind, const boost::json::value& list, std::string_view group,
                                            std::string_view version, std::string_view resource);

// Whether `list` is a presimplified list (its top-level kPresimplifiedKey is
// the boolean true).
bool IsPresimplified(const boost::json::value& list);

// A copy of `row` (a row of a presimplified list) in memory of its own, as
// every other function here returns its rows.
SimplifiedItem CompactRow(const boost::json::object& row);

// The 13 keys a minimal row cut from a finished row keeps, in this order.
inline constexpr std::array<std::string_view, 13> kMinimalItemKeys = {
    "name",  "namespace",         "uid",     "creationTimestamp",     "deletionTimestamp",
    "resourceVersion", "kind",    "apiVersion", "phase",             "containerStatuses",
    "restarts",        "initContainerStatuses", "containers"};

// The minimal row of a finished row: the entries of kMinimalItemKeys that it
// holds, in that order.
SimplifiedItem MinimalRowOf(const SimplifiedItem& row);

// The minimal row of `object` (unstructured) of `resource`: identity and
// timestamps, then for "pods" (whatever the group) phase, compact container
// statuses, restart total and container names; for any other resource
// labels, the revision annotation, phase, conditions, replica and
// scheduling counts, a few spec fields, a Secret's type and an event's
// fields. Unlike full rows, `name`, `namespace`, `uid` and
// `creationTimestamp` are null when missing (given metadata),
// `resourceVersion`, `kind` and `apiVersion` are always texts ("" when
// missing), and `kind` never falls back to the resource name. Group and
// version are not read.
SimplifiedItem SimplifyUnstructuredMinimal(const boost::json::value& object, std::string_view group,
                                           std::string_view version, std::string_view resource);

}  // namespace halcyra::watcher
