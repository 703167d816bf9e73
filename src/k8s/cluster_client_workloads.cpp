// Workload actions of the cluster access object: scale, restart, CronJob
// trigger, and rollout progress of one workload or a batch. Every write
// edits the fetched JSON in place and sends the whole object back, so no
// field the server or another client set is lost.
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/strings.h"
#include "common/time.h"
#include "runtime/worker_pool.h"
#include "k8s/cluster_client.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

// The key that "kubectl rollout restart" writes too, so a restart from either side overwrites the
// same entry.
constexpr std::string_view kRestartedAtAnnotation = "kubectl.kubernetes.io/restartedAt";
constexpr std::string_view kInstantiateAnnotation = "cronjob.kubernetes.io/instantiate";
// Kubernetes label values end at 63 characters, and the name of a Job is also put on its pods as a
// label.
constexpr size_t kMaxJobNameLength = 63;
// Upper bound on the status reads one batch has in flight, so a long list does not hit the API
// server all at once.
constexpr size_t kBatchRolloutParallelism = 5;

// Go's %T of a decoded JSON value.
std::string_view GoTypeName(const json::value& v) {
  // Both integer kinds share one name, and null leaves the switch for the "<nil>" at the end.
  switch (v.kind()) {
    case json::kind::int64:
    case json::kind::uint64: return "int64";
    case json::kind::double_: return "float64";
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "[]interface {}";
    case json::kind::object: return "map[string]interface {}";
    case json::kind::null: break;
  }
  return "<nil>";
}

// The map under `key` of `parent`. Absent: null and no error; present but
// no map: the accessor's error, as unstructured field access words it.
Result<json::object*> NestedMap(json::object& parent, std::string_view key, std::string_view path) {
  json::value* v = parent.if_contains(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    // A string goes into the message bare, anything else as JSON. With a template of "abc" the
    // text reads ".template accessor error: abc is of the type string, expected
    // map[string]interface{}".
    std::string text = v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
    return Fail(Error(fmt::format("{} accessor error: {} is of the type {}, expected map[string]interface{{}}",
                                  path, text, GoTypeName(*v)),
                      ErrorKind::kInvalid));
  }
  // Points into the caller's tree, not at a copy. Edits through it therefore show up in the object
  // that is sent back, and it is valid only while that tree lives unmoved.
  return &v->as_object();
}

// The object's spec map, or the failure "failed to get spec[: cause]".
Result<json::object*> SpecOf(json::value& obj) {
  if (!obj.is_object()) return Fail("failed to get spec");
  auto spec = NestedMap(obj.as_object(), "spec", ".spec");
  if (!spec) return Fail(Error::Wrap("failed to get spec", spec.error()));
  // Two tests are needed: the one above catches a spec of the wrong type, this one a spec that is
  // absent, which NestedMap reports as a null pointer without an error.
  if (!*spec) return Fail("failed to get spec");
  return *spec;
}

// A count of a status block: missing or not an integer reads 0.
int64_t Count(const json::object& status, std::string_view key) {
  const json::value* v = status.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}

// Null stands for a missing key, a value that is no object and a `v` that is no object alike, so
// callers need a single test. The pointer refers into `v`.
const json::object* ObjectAt(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_object() ? &f->as_object() : nullptr;
}

// Gives a view into `o`, so copy it before `o` changes or goes away. A missing or non-string field
// reads as empty.
std::string_view StringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

}  // namespace

// Common first step of scale, restart and rollout status. It returns the client together with the
// object so that a later Update goes to the same resource and namespace the object was read from.
Result<std::pair<kube::ResourceClient, json::value>> ClusterClient::ReadWorkload(
    const Context& ctx, const std::string& cluster, const std::string& group, const std::string& version,
    const std::string& kind, const std::string& ns, const std::string& name) {
  auto client = GetDynamicClient(cluster);
  if (!client) return Fail(Error::Wrap("failed to get dynamic client", client.error()));
  kube::ResourceClient resource = client->Resource({group, version, GetResourceName(cluster, group, version, kind)});
  // An empty namespace leaves the client without one, which is how a cluster-scoped object is
  // addressed.
  if (!ns.empty()) resource = resource.Namespace(ns);
  auto obj = resource.Get(ctx, name);
  if (!obj) return Fail(Error::Wrap("failed to get resource", obj.error()));
  return std::pair{std::move(resource), std::move(*obj)};
}

// The suffix is "-manual-" plus the seconds, 18 characters for a ten-digit time, so a CronJob name
// of up to 45 characters fits whole. A longer one loses digits from the end: 55 characters are cut
// right after "-manual-", and dropping the dash leaves a name of 62.
std::string ManualJobName(std::string_view cronjob, int64_t unix_seconds) {
  std::string name = fmt::format("{}-manual-{}", cronjob, unix_seconds);
  if (name.size() > kMaxJobNameLength) name.resize(kMaxJobNameLength);
  // The server refuses a name that ends in "-".
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

// Turns a status block into counts, one state word and a message. The branches run from the
// earliest stage of a rollout to the last, and the first shortfall found names the state. With 3
// replicas, 3 updated and 2 ready the answer is "Progressing" with "(2/3 ready)", whatever the
// available count says.
RolloutStatus RolloutStatusOf(const json::value& obj, bool daemonset) {
  RolloutStatus out;
  const json::object* status = ObjectAt(obj, "status");
  if (!status) {
    out.status = "No status available";
    return out;
  }
  // A DaemonSet counts scheduled pods where the others count replicas.
  auto read = [&](std::string_view replica_key, std::string_view daemon_key) {
    // Count gives 0 for an absent field, which suits the API server's habit of leaving out zero
    // counters.
    return static_cast<int32_t>(Count(*status, daemonset ? daemon_key : replica_key));
  };
  out.replicas = read("replicas", "desiredNumberScheduled");
  out.updated_replicas = read("updatedReplicas", "updatedNumberScheduled");
  out.ready_replicas = read("readyReplicas", "numberReady");
  out.available_replicas = read("availableReplicas", "numberAvailable");
  out.observed_generation = Count(*status, "observedGeneration");
  if (const json::value* conditions = status->if_contains("conditions"); conditions && conditions->is_array()) {
    // Set even when the array turns out empty, so a status with no conditions field stays
    // distinguishable from one with an empty list.
    out.conditions.emplace();
    for (const json::value& c : conditions->as_array()) {
      if (c.is_object()) out.conditions->push_back(c.as_object());
    }
  }

  // Has to come first: with a total of 0 none of the comparisons below can hold, and the workload
  // would be reported as "Complete".
  if (out.replicas == 0) {
    out.status = "Scaled to 0";
    out.message = "No replicas configured";
  } else if (out.updated_replicas < out.replicas) {
    out.status = "Updating";
    out.message = fmt::format("Rolling out new version ({}/{} updated)", out.updated_replicas, out.replicas);
  } else if (out.ready_replicas < out.replicas) {
    out.status = "Progressing";
    out.message = fmt::format("Waiting for pods to be ready ({}/{} ready)", out.ready_replicas, out.replicas);
  } else if (out.available_replicas < out.replicas) {
    out.status = "Progressing";
    out.message =
        fmt::format("Waiting for pods to be available ({}/{} available)", out.available_replicas, out.replicas);
  } else {
    out.status = "Complete";
    out.message = fmt::format("All {} replicas are running and ready", out.replicas);
    // value_or returns a temporary copy that lives as long as the loop, so `c` stays valid, and an
    // absent list simply gives no rounds.
    for (const json::object& c : out.conditions.value_or(std::vector<json::object>{})) {
      // The Deployment controller sets this reason once the new ReplicaSet is fully rolled out.
      // Workloads without such a condition keep the general message above.
      if (StringAt(c, "type") == "Progressing" && StringAt(c, "status") == "True" &&
          StringAt(c, "reason") == "NewReplicaSetAvailable") {
        out.message = "Rollout completed successfully";
        break;
      }
    }
  }
  return out;
}

// Read, edit, write back. The replica count is the only field touched, and it is added when the
// spec has none.
Status ClusterClient::ScaleResource(const Context& ctx, const std::string& cluster, const std::string& group,
                                    const std::string& version, const std::string& kind, const std::string& ns,
                                    const std::string& name, int32_t replicas) {
  auto workload = ReadWorkload(ctx, cluster, group, version, kind, ns, name);
  if (!workload) return Fail(workload.error());
  // The names refer into `workload`, so the spec pointer taken from `obj` stays good until Update
  // has sent it.
  auto& [resource, obj] = *workload;
  auto spec = SpecOf(obj);
  if (!spec) return Fail(spec.error());
  (**spec)["replicas"] = int64_t{replicas};
  auto updated = resource.Update(ctx, obj);  // carries the read resourceVersion: a conflict fails
  if (!updated) return Fail(Error::Wrap("failed to update resource", updated.error()));
  return {};
}

// Nothing is deleted here. The restart comes from changing the pod template, which makes the
// workload's controller replace its pods by its own update strategy. The annotation must therefore
// sit under spec.template.metadata; on the object's own metadata it would start no rollout.
Status ClusterClient::RestartResource(const Context& ctx, const std::string& cluster, const std::string& group,
                                      const std::string& version, const std::string& kind, const std::string& ns,
                                      const std::string& name) {
  auto workload = ReadWorkload(ctx, cluster, group, version, kind, ns, name);
  if (!workload) return Fail(workload.error());
  auto& [resource, obj] = *workload;
  auto spec = SpecOf(obj);
  if (!spec) return Fail(spec.error());
  auto tmpl = NestedMap(**spec, "template", ".template");
  if (!tmpl) return Fail(Error::Wrap("failed to get template", tmpl.error()));
  if (!*tmpl) return Fail("failed to get template");

  json::object& template_obj = **tmpl;
  // Indexing inserts a null when the key is absent, so the is_object test below covers a missing
  // and a malformed metadata with the same line.
  json::value& metadata = template_obj["metadata"];
  if (!metadata.is_object()) metadata = json::object();
  json::value& annotations = metadata.as_object()["annotations"];
  // Annotations are a map of strings to strings. A missing map, or one holding any other type, is
  // replaced by an empty one before the timestamp goes in; a well-formed map keeps its entries.
  bool all_strings = annotations.is_object();
  if (all_strings) {
    for (const auto& entry : annotations.as_object()) all_strings = all_strings && entry.value().is_string();
  }
  if (!all_strings) annotations = json::object();
  annotations.as_object()[kRestartedAtAnnotation] = Time::NowLocal().FormatRFC3339();

  auto updated = resource.Update(ctx, obj);
  if (!updated) return Fail(Error::Wrap("failed to update resource", updated.error()));
  return {};
}

// Creates a Job from the CronJob's template at once, leaving the schedule and the CronJob itself
// unchanged. Returns the name found in the server's answer, or an empty string if the answer
// carries none.
Result<std::string> ClusterClient::TriggerCronJob(const Context& ctx, const std::string& cluster,
                                                  const std::string& ns, const std::string& name) {
  auto client = GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get client", client.error()));
  auto cronjob = client->CronJobs(ns).Get(ctx, name);
  if (!cronjob) return Fail(Error::Wrap("failed to get cronjob", cronjob.error()));

  const json::object* meta = ObjectAt(*cronjob, "metadata");
  std::string cronjob_name(meta ? StringAt(*meta, "name") : std::string_view(name));
  // The name asked for stands in when the metadata has no usable one, so the Job name and the
  // owner entry are not built from an empty string.
  if (cronjob_name.empty()) cronjob_name = name;
  std::string uid(meta ? StringAt(*meta, "uid") : std::string_view());
  // Stays an empty object if the template is missing at any level; the request is still sent, and
  // the server decides on it.
  json::value job_spec = json::object();  // spec.jobTemplate.spec, copied verbatim
  if (const json::object* spec = ObjectAt(*cronjob, "spec")) {
    if (const json::value* jt = spec->if_contains("jobTemplate")) {
      if (const json::object* s = ObjectAt(*jt, "spec")) job_spec = *s;
    }
  }

  // The owner entry ties the Job to its CronJob, so the garbage collector removes it along with
  // the CronJob. The uid matters because a CronJob recreated under the same name is a different
  // owner.
  json::object owner{{"apiVersion", "batch/v1"}, {"kind", "CronJob"}, {"name", cronjob_name}, {"uid", uid}};
  json::object job_meta{{"name", ManualJobName(cronjob_name, static_cast<int64_t>(std::time(nullptr)))},
                        {"namespace", ns},
                        {"annotations", json::object{{kInstantiateAnnotation, "manual"}}},
                        {"ownerReferences", json::array{owner}}};
  json::value job =
      json::object{{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"metadata", std::move(job_meta)}, {"spec", job_spec}};
  auto created = client->Jobs(ns).Create(ctx, job);
  if (!created) return Fail(Error::Wrap("failed to create job", created.error()));
  const json::object* created_meta = ObjectAt(*created, "metadata");
  return std::string(created_meta ? StringAt(*created_meta, "name") : std::string_view());
}

Result<RolloutStatus> ClusterClient::GetRolloutStatus(const Context& ctx, const std::string& cluster,
                                                      const std::string& group, const std::string& version,
                                                      const std::string& kind, const std::string& ns,
                                                      const std::string& name) {
  // Only the plural resource names pass, in any letter case: "Deployments" is accepted,
  // "Deployment" is not. The test precedes the read, so an unsupported kind costs no request.
  std::string lower = ToLower(kind);
  if (lower != "deployments" && lower != "statefulsets" && lower != "daemonsets" && lower != "replicasets") {
    return Failf("rollout status not supported for resource kind: {}", kind);
  }
  auto workload = ReadWorkload(ctx, cluster, group, version, kind, ns, name);
  if (!workload) return Fail(workload.error());
  return RolloutStatusOf(workload->second, lower == "daemonsets");
}

// Answers line up with `items` by index, and a failed item carries its own error text instead of
// failing the batch.
std::vector<BatchRolloutStatus> ClusterClient::GetBatchRolloutStatus(const Context& ctx, const std::string& cluster,
                                                                     const std::vector<RolloutStatusRequest>& items) {
  std::vector<BatchRolloutStatus> results(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& r = items[i];
    // Keys are filled in before the parallel part, so items that never start have one too. An
    // example is "apps/v1/deployments/default/web"; an empty group leaves a leading slash.
    results[i].key = fmt::format("{}/{}/{}/{}/{}", r.group, r.version, r.kind, r.namespace_, r.name);
  }
  // Each call writes only to the element of its own index in a vector that is already full size,
  // so no lock is needed.
  Status run = ParallelForIndex(ctx, items.size(), kBatchRolloutParallelism, [&](size_t i) {
    const auto& r = items[i];
    auto status = GetRolloutStatus(ctx, cluster, r.group, r.version, r.kind, r.namespace_, r.name);
    if (status) {
      results[i].status = std::move(*status);
    } else {
      results[i].error = status.error().message();
    }
  });
  if (!run) {  // items never started once the context ended still answer
    for (auto& r : results) {
      // Only entries with neither a status nor an error are filled, so finished items keep their
      // result. The prefix matches the one ReadWorkload uses for a failed read.
      if (!r.status && r.error.empty()) r.error = Error::Wrap("failed to get resource", run.error()).message();
    }
  }
  return results;
}

}  // namespace halcyra::k8s
