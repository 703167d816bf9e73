// Minimal rows built from objects: what a quick first page shows before the
// full rows of the same objects follow.
#include "k8s/watcher/row_arena.h"
#include "k8s/watcher/row_builders.h"
#include "k8s/watcher/rows.h"

namespace halcyra::watcher {

using namespace rows;

namespace {

void MinimalPod(SimplifiedItem& row, const json::object& pod) {
  if (const json::object* status = ObjectAt(pod, "status")) {
    // With a status that lacks a phase the key is there and null; without a status there is no
    // key.
    CopyOrNull(row, *status, "phase");
    if (const json::array* statuses = ArrayAt(status, "containerStatuses")) {
      row["containerStatuses"] = CompactStatuses(*statuses, /*full=*/true, row.storage());
      row["restarts"] = RestartTotal(*statuses);
    }
    if (const json::array* init = ArrayAt(status, "initContainerStatuses")) {
      // Init statuses are asked for in the reduced form, while the full Pod row uses the full one,
      // so these entries may change when the full row replaces this one.
      row["initContainerStatuses"] = CompactStatuses(*init, /*full=*/false, row.storage());
    }
  }
  if (const json::array* containers = ArrayAt(ObjectAt(pod, "spec"), "containers")) {
    row["containers"] = ContainerNames(*containers, row.storage());
  }
}

void MinimalOther(SimplifiedItem& row, const json::object& object, std::string_view resource) {
  if (const json::object* metadata = ObjectAt(object, "metadata")) {
    Copy(row, metadata, "labels");
    json::object revision(row.storage());
    // The row has no annotations yet, so without a revision there is nothing to erase, unlike in
    // Replicated.
    if (const json::object* annotations = ObjectAt(metadata, "annotations");
        annotations && RevisionOnly(*annotations, revision)) {
      row["annotations"] = std::move(revision);
    }
  }
  if (const json::object* status = ObjectAt(object, "status")) {
    CopyOrNull(row, *status, "phase");
    CopyOrNull(row, *status, "conditions");
    static constexpr std::string_view counts[] = {"readyReplicas", "updatedReplicas", "availableReplicas"};
    CopyAll(row, status, counts);
    CopyAs(row, status, "replicas", "statusReplicas");
    static constexpr std::string_view scheduling[] = {"desiredNumberScheduled", "currentNumberScheduled",
                                                      "numberReady", "updatedNumberScheduled", "numberAvailable"};
    CopyAll(row, status, scheduling);
  }
  static constexpr std::string_view spec_keys[] = {"replicas", "clusterIP", "type", "ports", "nodeName"};
  // `type` may come from `spec` here, as for a Service; for secrets and events the top-level
  // `type` is copied afterwards and replaces it.
  CopyAll(row, ObjectAt(object, "spec"), spec_keys);
  if (resource == "secrets") Copy(row, &object, "type");
  if (resource == "events") {
    static constexpr std::string_view event_keys[] = {"involvedObject", "source",        "message",
                                                      "reason",         "type",          "count",
                                                      "firstTimestamp", "lastTimestamp", "eventTime"};
    CopyAll(row, &object, event_keys);
  }
}

}  // namespace

SimplifiedItem SimplifyUnstructuredMinimal(const boost::json::value& value, std::string_view, std::string_view,
                                           std::string_view resource) {
  const json::object& object = AsObject(value);
  RowArena& scratch = Scratch();
  // The row grows in this thread's scratch arena, and the helpers build their arrays in
  // row.storage() so that these are moved in, not copied. It must leave only through Compact,
  // which gives it memory of its own.
  SimplifiedItem row = NewRow(json::storage_ptr(&scratch));
  const json::object* metadata = ObjectAt(object, "metadata");
  if (metadata) {
    for (std::string_view key : {"name", "namespace", "uid", "creationTimestamp"}) CopyOrNull(row, *metadata, key);
    Copy(row, metadata, "deletionTimestamp");
  }
  // `metadata` may be null here. The row then has no `name` or `uid` key, but still a
  // `resourceVersion` of "".
  row["resourceVersion"] = StringAt(metadata, "resourceVersion");
  row["kind"] = StringAt(&object, "kind");
  row["apiVersion"] = StringAt(&object, "apiVersion");
  // Only the resource name chooses the branch, so a "pods" resource of another group is read as a
  // Pod too.
  if (resource == "pods") {
    MinimalPod(row, object);
  } else {
    MinimalOther(row, object, resource);
  }
  return Compact(row, scratch);
}

}  // namespace halcyra::watcher
