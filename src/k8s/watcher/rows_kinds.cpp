// The row builders of single kinds: the common keys, then a few fields of
// the kind copied from the object's top level, `spec` and `status` (in that
// order unless a builder says otherwise, so a later copy of a key replaces
// an earlier one), and a handful of computed values.
#include "k8s/watcher/row_builders.h"

namespace halcyra::watcher::rows {

namespace {

using Keys = std::span<const std::string_view>;

// Decides which part is copied last, and so whose value stays when `spec` and `status` lists share
// a key. The builders that pass kStatusFirst (DaemonSet, Job) have no key in both lists, so for
// them it changes only the order in which keys enter the row.
enum class Order { kSpecFirst, kStatusFirst };

// The common keys, then `top` from the object, `spec` and `status` keys from
// those parts (each only when the part is an object).
SimplifiedItem Copying(const Source& source, Keys top, Keys spec, Keys status, Order order = Order::kSpecFirst) {
  // The common keys go in first, so a kind's own key of the same name would replace the common
  // one.
  SimplifiedItem row = BaseMeta(source);
  CopyAll(row, &source.object, top);
  // Either pointer is null when the part is missing or not an object. Both are passed on
  // unchecked, so CopyAll has to accept null.
  const json::object* spec_part = ObjectAt(source.object, "spec");
  const json::object* status_part = ObjectAt(source.object, "status");
  if (order == Order::kSpecFirst) {
    CopyAll(row, spec_part, spec);
    CopyAll(row, status_part, status);
  } else {
    CopyAll(row, status_part, status);
    CopyAll(row, spec_part, spec);
  }
  return row;
}

constexpr Keys kNoKeys{};

// A row key set to a text of the object when it is a text.
void CopyString(SimplifiedItem& row, const json::object* from, std::string_view key, std::string_view as) {
  // Callers hand over the result of ObjectAt directly, so a missing parent such as an
  // application's `destination` ends here and adds no key. A null, number or object under `key`
  // adds none either: readers find a text or nothing.
  if (!from) return;
  const json::value* v = from->if_contains(key);
  if (v && v->is_string()) row[as] = *v;
}

// dataCount always; binaryDataCount when binaryData is an object.
void EntryCounts(SimplifiedItem& row, const json::object& object) {
  // Missing `data` counts as 0, while missing `binaryData` gives no key at all. Two entries in
  // `data` and no `binaryData` give dataCount 2 alone; an empty `binaryData` object adds
  // binaryDataCount 0. The casts make the counts signed JSON integers; a size_t would be stored as
  // an unsigned one.
  const json::object* data = ObjectAt(object, "data");
  row["dataCount"] = static_cast<int64_t>(data ? data->size() : 0);
  if (const json::object* binary = ObjectAt(object, "binaryData")) {
    row["binaryDataCount"] = static_cast<int64_t>(binary->size());
  }
}

// kubectl's client-side apply keeps the whole object, data included, in
// this annotation: a Secret's row must not carry it.
constexpr std::string_view kLastAppliedAnnotation = "kubectl.kubernetes.io/last-applied-configuration";

}  // namespace

SimplifiedItem Node(const Source& s) {
  static constexpr std::string_view spec[] = {"taints", "unschedulable"};
  static constexpr std::string_view status[] = {"conditions", "addresses", "nodeInfo", "capacity", "allocatable"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem Namespace(const Source& s) {
  static constexpr std::string_view status[] = {"phase"};
  return Copying(s, kNoKeys, kNoKeys, status);
}

SimplifiedItem Event(const Source& s) {
  static constexpr std::string_view top[] = {"involvedObject", "source",         "message",
                                             "reason",         "type",           "count",
                                             "firstTimestamp", "lastTimestamp", "eventTime"};
  SimplifiedItem row = Copying(s, top, kNoKeys, kNoKeys);
  // BaseMeta falls back to the resource name, so an event without a `kind` of its own, as list
  // items often come, would read "events" here. The test looks at the object and not at the row,
  // because the row already holds that fallback.
  if (StringAt(&s.object, "kind").empty()) row["kind"] = "Event";
  return row;
}

SimplifiedItem ServiceAccount(const Source& s) {
  static constexpr std::string_view top[] = {"secrets", "automountServiceAccountToken"};
  return Copying(s, top, kNoKeys, kNoKeys);
}

SimplifiedItem Lease(const Source& s) {
  static constexpr std::string_view spec[] = {"holderIdentity"};
  return Copying(s, kNoKeys, spec, kNoKeys);
}

SimplifiedItem RuntimeClass(const Source& s) {
  // RuntimeClass keeps its handler at the top level; a `spec.handler`, where
  // one is found, wins.
  static constexpr std::string_view handler[] = {"handler"};
  // The same key list serves both parts: a top-level handler "a" with a `spec.handler` of "b"
  // gives "b", and without the latter "a" stays.
  return Copying(s, handler, handler, kNoKeys);
}

SimplifiedItem CertificateSigningRequest(const Source& s) {
  static constexpr std::string_view spec[] = {"signerName", "username"};
  static constexpr std::string_view status[] = {"conditions"};
  return Copying(s, kNoKeys, spec, status);
}

// `group` and `version` name the API being served, not the object's own, which stays in
// `apiVersion`.
SimplifiedItem ApiService(const Source& s) {
  static constexpr std::string_view spec[] = {"service", "group", "version"};
  static constexpr std::string_view status[] = {"conditions"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem WebhookConfig(const Source& s) {
  static constexpr std::string_view top[] = {"webhooks"};
  return Copying(s, top, kNoKeys, kNoKeys);
}

// Both limits may be a number or a percentage text, such as 1 or "50%". They keep the type the
// object has, so readers must handle either.
SimplifiedItem PodDisruptionBudget(const Source& s) {
  static constexpr std::string_view spec[] = {"minAvailable", "maxUnavailable"};
  static constexpr std::string_view status[] = {"disruptionsAllowed"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem PriorityClass(const Source& s) {
  static constexpr std::string_view top[] = {"value", "globalDefault", "preemptionPolicy", "description"};
  return Copying(s, top, kNoKeys, kNoKeys);
}

SimplifiedItem RoleBinding(const Source& s) {
  static constexpr std::string_view top[] = {"subjects"};
  SimplifiedItem row = Copying(s, top, kNoKeys, kNoKeys);
  // Taken only when it is an object, whereas `subjects` is copied whatever its type.
  if (const json::object* role_ref = ObjectAt(s.object, "roleRef")) row["roleRef"] = *role_ref;
  return row;
}

SimplifiedItem Service(const Source& s) {
  static constexpr std::string_view spec[] = {"clusterIP", "type", "ports", "selector", "sessionAffinity"};
  static constexpr std::string_view status[] = {"loadBalancer", "conditions"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem Endpoints(const Source& s) {
  static constexpr std::string_view top[] = {"subsets"};
  return Copying(s, top, kNoKeys, kNoKeys);
}

SimplifiedItem EndpointSlice(const Source& s) {
  static constexpr std::string_view top[] = {"addressType", "endpoints", "ports"};
  return Copying(s, top, kNoKeys, kNoKeys);
}

SimplifiedItem Ingress(const Source& s) {
  static constexpr std::string_view spec[] = {"ingressClassName", "rules"};
  static constexpr std::string_view status[] = {"loadBalancer"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem IngressClass(const Source& s) {
  static constexpr std::string_view spec[] = {"controller", "parameters"};
  return Copying(s, kNoKeys, spec, kNoKeys);
}

SimplifiedItem Gateway(const Source& s) {
  // The addresses the gateway got (status) replace the ones it asked for.
  static constexpr std::string_view spec[] = {"gatewayClassName", "addresses"};
  static constexpr std::string_view status[] = {"conditions", "addresses"};
  // This relies on the default order, with `status` copied last. While the status has no
  // `addresses`, the requested ones remain in the row, so the key alone does not tell whether an
  // address has been assigned.
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem GatewayClass(const Source& s) {
  static constexpr std::string_view spec[] = {"controllerName"};
  static constexpr std::string_view status[] = {"conditions"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem RouteAdapter(const Source& s) {
  static constexpr std::string_view spec[] = {"hostnames"};
  return Copying(s, kNoKeys, spec, kNoKeys);
}

SimplifiedItem PersistentVolume(const Source& s) {
  static constexpr std::string_view spec[] = {"capacity", "accessModes", "storageClassName",
                                              "persistentVolumeReclaimPolicy", "claimRef"};
  static constexpr std::string_view status[] = {"phase"};
  return Copying(s, kNoKeys, spec, status);
}

// `capacity` comes from the status, so it is the size actually provided. The requested size, under
// `spec.resources`, is not copied, and a claim that is still unbound normally has no `capacity` in
// its row.
SimplifiedItem PersistentVolumeClaim(const Source& s) {
  static constexpr std::string_view spec[] = {"accessModes", "storageClassName", "volumeName"};
  static constexpr std::string_view status[] = {"phase", "capacity"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem StorageClass(const Source& s) {
  static constexpr std::string_view top[] = {"provisioner", "reclaimPolicy", "volumeBindingMode"};
  return Copying(s, top, kNoKeys, kNoKeys);
}

SimplifiedItem ConfigMap(const Source& s) {
  SimplifiedItem row = BaseMeta(s);
  EntryCounts(row, s.object);
  return row;
}

SimplifiedItem Secret(const Source& s) {
  // A Secret's `data` is counted exactly as a ConfigMap's is, so its values stay out of the row
  // and only the number of entries goes in.
  SimplifiedItem row = ConfigMap(s);
  CopyString(row, &s.object, "type", "type");
  if (json::value* annotations = row.if_contains("annotations")) {
    // Erases from the row's own copy; the source object is untouched. Erasing an absent key does
    // nothing, and when this was the sole annotation an empty `annotations` object stays. The
    // erase may move the last entry into the gap, so the order of annotations is not kept.
    if (json::object* entries = annotations->if_object()) entries->erase(kLastAppliedAnnotation);
  }
  return row;
}

SimplifiedItem Replicated(const Source& s) {
  static constexpr std::string_view status[] = {"readyReplicas", "updatedReplicas", "availableReplicas",
                                                "conditions"};
  SimplifiedItem row = BaseMeta(s);
  if (const json::object* status_part = ObjectAt(s.object, "status")) {
    CopyAll(row, status_part, status);
    // The observed count needs a name of its own because `replicas` is kept for the wanted count
    // from `spec`. A workload scaled to 5 with 3 pods so far has replicas 5 and statusReplicas 3.
    CopyAs(row, status_part, "replicas", "statusReplicas");
  }
  if (const json::object* spec_part = ObjectAt(s.object, "spec")) {
    Copy(row, spec_part, "replicas");
    Copy(row, spec_part, "selector");
  }
  // Of the annotations only the rollout revision is kept.
  if (const json::object* annotations = ObjectAt(ObjectAt(s.object, "metadata"), "annotations")) {
    // Built in the source's storage so that the move below can hand over its memory; Boost.JSON
    // copies instead when the two storages differ.
    json::object revision(s.storage);
    if (RevisionOnly(*annotations, revision)) {
      row["annotations"] = std::move(revision);
    } else {
      // BaseMeta has already put the full annotations into the row, so without a revision they
      // must be taken out again, not merely left unset.
      row.erase("annotations");
    }
  }
  return row;
}

SimplifiedItem DaemonSet(const Source& s) {
  static constexpr std::string_view spec[] = {"selector"};
  static constexpr std::string_view status[] = {"desiredNumberScheduled", "currentNumberScheduled", "numberReady",
                                                "updatedNumberScheduled", "numberAvailable",         "conditions"};
  return Copying(s, kNoKeys, spec, status, Order::kStatusFirst);
}

SimplifiedItem Job(const Source& s) {
  static constexpr std::string_view spec[] = {"completions", "parallelism", "backoffLimit"};
  static constexpr std::string_view status[] = {"conditions", "startTime", "completionTime",
                                                "succeeded",  "failed",    "active"};
  return Copying(s, kNoKeys, spec, status, Order::kStatusFirst);
}

// `active` is a list of references to running jobs here, while in a Job's row the same key holds a
// count of pods.
SimplifiedItem CronJob(const Source& s) {
  static constexpr std::string_view spec[] = {"schedule", "suspend"};
  static constexpr std::string_view status[] = {"active", "lastScheduleTime", "lastSuccessfulTime"};
  return Copying(s, kNoKeys, spec, status);
}

SimplifiedItem Pod(const Source& s) {
  SimplifiedItem row = BaseMeta(s);
  if (const json::object* status = ObjectAt(s.object, "status")) {
    Copy(row, status, "phase");
    Copy(row, status, "conditions");
    // `restarts` is set only together with `containerStatuses`, so a pod without that array has no
    // `restarts` key, which is not the same as 0. Restarts of init containers are not part of the
    // total.
    if (const json::array* statuses = ArrayAt(status, "containerStatuses")) {
      row["containerStatuses"] = CompactStatuses(*statuses, /*full=*/true, s.storage);
      row["restarts"] = RestartTotal(*statuses);
    }
    if (const json::array* init = ArrayAt(status, "initContainerStatuses")) {
      row["initContainerStatuses"] = CompactStatuses(*init, /*full=*/true, s.storage);
    }
  }
  if (const json::object* spec = ObjectAt(s.object, "spec")) {
    // Just the names go in; images, environment and the rest of each container stay out of the
    // row.
    if (const json::array* containers = ArrayAt(spec, "containers")) row["containers"] = ContainerNames(*containers, s.storage);
    Copy(row, spec, "nodeName");
    Copy(row, spec, "serviceAccountName");
    Copy(row, spec, "priorityClassName");
  }
  return row;
}

SimplifiedItem ArgoApplication(const Source& s) {
  SimplifiedItem row = BaseMeta(s);
  if (const json::object* spec = ObjectAt(s.object, "spec")) {
    CopyString(row, spec, "project", "project");
    const json::object* destination = ObjectAt(spec, "destination");
    CopyString(row, destination, "namespace", "destNamespace");
    CopyString(row, destination, "server", "destServer");
    const json::object* app_source = ObjectAt(spec, "source");
    CopyString(row, app_source, "repoURL", "repoUrl");
    CopyString(row, app_source, "path", "path");
    CopyString(row, app_source, "targetRevision", "targetRevision");
  }
  // These views point into the source object, which outlives the building of the row. They are
  // declared outside the block so that they are empty, not unset, when there is no status.
  std::string_view sync_text, health_text;
  if (const json::object* status = ObjectAt(s.object, "status")) {
    if (const json::object* sync = ObjectAt(status, "sync")) {
      sync_text = StringAt(sync, "status");
      CopyString(row, sync, "revision", "revision");
    }
    if (const json::object* health = ObjectAt(status, "health")) health_text = StringAt(health, "status");
    if (const json::array* conditions = ArrayAt(status, "conditions")) row["conditions"] = *conditions;
  }
  // Both keys are written in every case, "" when the status has no such text, unlike `phase`
  // below.
  row["syncStatus"] = sync_text;
  row["healthStatus"] = health_text;
  // Health comes before sync: "Healthy" with "OutOfSync" gives the phase "Healthy", "Synced"
  // without health gives "Synced", and with neither there is no `phase`.
  if (!health_text.empty()) {
    row["phase"] = health_text;
  } else if (!sync_text.empty()) {
    row["phase"] = sync_text;
  }
  return row;
}

SimplifiedItem ArgoApplicationSet(const Source& s) {
  SimplifiedItem row = BaseMeta(s);
  if (const json::array* conditions = ArrayAt(ObjectAt(s.object, "status"), "conditions")) {
    row["conditions"] = *conditions;
    for (const json::value& element : *conditions) {
      const json::object* condition = element.if_object();
      // An element that is not an object gives a null `condition`, which StringAt reads as no
      // text. One match anywhere is enough, and no later element takes the phase back, so the
      // order of conditions does not matter.
      if (StringAt(condition, "type") == "ResourcesUpToDate" && StringAt(condition, "status") == "True") {
        row["phase"] = "Healthy";
      }
    }
  }
  // The common keys include no `phase`, so this asks whether the loop found a match. A condition
  // of "False" therefore ends as "Unknown", the same as no conditions at all.
  if (!row.contains("phase")) row["phase"] = "Unknown";
  return row;
}

SimplifiedItem ArgoAppProject(const Source& s) {
  SimplifiedItem row = BaseMeta(s);
  CopyString(row, ObjectAt(s.object, "spec"), "description", "description");
  // A constant: no status is read for a project.
  row["phase"] = "Active";
  return row;
}

}  // namespace halcyra::watcher::rows
