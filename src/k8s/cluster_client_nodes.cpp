// Node operations of the cluster access object: taints, cordon and drain.
// The node is read, its spec.taints or spec.unschedulable edited in the
// fetched JSON, and the whole node written back (no patch, no retry).
#include <boost/json.hpp>
#include <fmt/format.h>

#include "k8s/cluster_client.h"
#include "logger/logger.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

// Changes a node by reading the whole object, editing its JSON in place and sending all of it
// back, and empties a node by deleting its pods one at a time. TaintNode, RemoveTaint and
// CordonNode each hand a small edit callback to EditNode, which does the client lookup, the read
// and the write. DrainNode takes the same path to cordon first, then lists the pods on the node
// and sorts each into skipped, failed or deleted. The JSON readers answer a missing or wrongly
// typed field with an empty view or a null pointer, so lookups can be chained without further
// checks.
std::string_view StringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Accepts a null object so that it can wrap ObjectAt: a pod without a spec gives null here too,
// not a crash. The pointer refers into the caller's document and lives only as long as that does.
const json::array* ArrayAt(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

const json::object* ObjectAt(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_object() ? &f->as_object() : nullptr;
}

// The node's spec, made when absent.
json::object& SpecOf(json::value& node) {
  // Needs the node to be an object, which ReadNode has checked. Indexing adds a null under a
  // missing key, and the next line turns that null, or a value of another type, into an empty
  // object.
  json::value& spec = node.as_object()["spec"];
  if (!spec.is_object()) spec = json::object();
  return spec.as_object();
}

// A taint as the server stores it: no empty value, no time added.
json::object NewTaint(const std::string& key, const std::string& value, const std::string& effect) {
  json::object taint{{"key", key}};
  if (!value.empty()) taint["value"] = value;
  taint["effect"] = effect;
  return taint;
}

void SetUnschedulable(json::value& node, bool unschedulable) {
  json::object& spec = SpecOf(node);
  if (unschedulable) {
    spec["unschedulable"] = true;
  } else {
    spec.erase("unschedulable");  // false is the absent field
  }
}

// Why a drain leaves `pod` alone, or empty when it is deleted.
std::string_view SkipReason(const json::value& pod, bool ignore_daemonsets, bool delete_empty_dir) {
  // The tests run in a fixed order and the first hit is the one reported. The kube-system test
  // comes first and depends on neither flag.
  const json::object* meta = ObjectAt(pod, "metadata");
  if (meta && StringAt(*meta, "namespace") == "kube-system") return "kube-system namespace";
  // With the flag off, ownership is not looked at: a DaemonSet pod goes on to the volume test and
  // may be deleted.
  if (ignore_daemonsets) {
    if (const json::array* owners = ArrayAt(meta, "ownerReferences")) {
      for (const json::value& o : *owners) {
        if (o.is_object() && StringAt(o.as_object(), "kind") == "DaemonSet") return "DaemonSet pod";
      }
    }
  }
  if (!delete_empty_dir) {
    if (const json::array* volumes = ArrayAt(ObjectAt(pod, "spec"), "volumes")) {
      for (const json::value& v : *volumes) {
        // The key alone decides, so an emptyDir with an empty object as its value counts.
        if (v.is_object() && v.as_object().contains("emptyDir")) return "has emptyDir volume";
      }
    }
  }
  return "";
}

}  // namespace

Result<json::value> ClusterClient::ReadNode(const Context& ctx, const kube::TypedClient& client, const std::string& node) {
  auto obj = client.Nodes().Get(ctx, node);
  if (!obj) return Fail(Error::Wrap("failed to get node", obj.error()));
  // The edit callbacks go through SpecOf, which relies on this check.
  if (!obj->is_object()) return Fail(Error::Wrap("failed to get node", Error("the node is no object")));
  return obj;
}

// The callback runs once, before this returns, so the lambdas may capture their arguments by
// reference. The refused text prefixes only a failed write; a failed client lookup or read has its
// own wording.
Status ClusterClient::EditNode(const Context& ctx, const std::string& cluster, const std::string& node,
                               const std::function<void(json::value&)>& edit, std::string_view refused) {
  auto client = GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get client", client.error()));
  auto obj = ReadNode(ctx, *client, node);
  if (!obj) return Fail(obj.error());
  edit(*obj);
  // The object still carries the resourceVersion it was read with, so the server rejects the write
  // if the node changed in between, and the caller gets that conflict as an error.
  auto updated = client->Nodes().Update(ctx, *obj);
  if (!updated) return Fail(Error::Wrap(refused, updated.error()));
  return {};
}

// Matches on the key and ignores the effect. With a:NoSchedule and a:NoExecute present, setting a
// to PreferNoSchedule replaces the first and leaves the second.
Status ClusterClient::TaintNode(const Context& ctx, const std::string& cluster, const std::string& node,
                                const std::string& key, const std::string& value, const std::string& effect) {
  return EditNode(ctx, cluster, node, [&](json::value& obj) {
    json::value& taints = SpecOf(obj)["taints"];
    if (!taints.is_array()) taints = json::array();
    for (json::value& t : taints.as_array()) {
      if (t.is_object() && StringAt(t.as_object(), "key") == key) {
        t = NewTaint(key, value, effect);  // the first with the key only
        // Leaves the lambda only; EditNode still writes the node.
        return;
      }
    }
    taints.as_array().push_back(NewTaint(key, value, effect));
  }, "failed to update node");
}

// Drops every taint with the key, whatever its effect. A key that is not there is no error, and
// the node is written back all the same.
Status ClusterClient::RemoveTaint(const Context& ctx, const std::string& cluster, const std::string& node,
                                  const std::string& key) {
  return EditNode(ctx, cluster, node, [&](json::value& obj) {
    json::object& spec = SpecOf(obj);
    json::value* taints = spec.if_contains("taints");
    if (!taints || !taints->is_array()) return;
    json::array kept;
    for (json::value& t : taints->as_array()) {
      // Entries may be moved out because the old array is erased or overwritten right after the
      // loop. Entries that are not objects are kept.
      if (!t.is_object() || StringAt(t.as_object(), "key") != key) kept.push_back(std::move(t));
    }
    if (kept.empty()) {
      spec.erase("taints");  // an empty list is the absent field
    } else {
      *taints = std::move(kept);
    }
  }, "failed to update node");
}

Status ClusterClient::CordonNode(const Context& ctx, const std::string& cluster, const std::string& node,
                                 bool unschedulable) {
  return EditNode(ctx, cluster, node, [&](json::value& obj) { SetUnschedulable(obj, unschedulable); },
                  "failed to update node");
}

Result<DrainResult> ClusterClient::DrainNode(const Context& ctx, const std::string& cluster, const std::string& node,
                                             bool ignore_daemonsets, bool delete_empty_dir,
                                             int64_t grace_period_seconds) {
  // Cordoning comes before the listing so that the scheduler places no new pods here while the old
  // ones go.
  auto cordoned = EditNode(ctx, cluster, node, [](json::value& obj) { SetUnschedulable(obj, true); },
                           "failed to cordon node");
  if (!cordoned) return Fail(cordoned.error());
  auto client = GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get client", client.error()));

  kube::ListOptions opts;
  opts.field_selector = "spec.nodeName=" + node;
  // The empty namespace lists pods across all namespaces; the field selector narrows them to this
  // node.
  auto pods = client->Pods("").List(ctx, opts);
  // From here on an error return leaves the node cordoned.
  if (!pods) return Fail(Error::Wrap("failed to list pods", pods.error()));

  DrainResult result;
  kube::DeleteOptions del;
  del.grace_period_seconds = grace_period_seconds;
  for (const json::value& pod : pods->items()) {
    const json::object* meta = ObjectAt(pod, "metadata");
    PodInfo info{std::string(meta ? StringAt(*meta, "name") : ""), std::string(meta ? StringAt(*meta, "namespace") : ""),
                 ""};
    if (std::string_view reason = SkipReason(pod, ignore_daemonsets, delete_empty_dir); !reason.empty()) {
      // The reason has to be set before info is moved into the list.
      info.reason = reason;
      result.skipped_pods.push_back(std::move(info));
      continue;
    }
    auto deleted = client->Pods(info.namespace_).Delete(ctx, info.name, del);
    // One failed pod does not stop the drain: it is logged and recorded, and the loop goes on. The
    // call as a whole still succeeds, so callers must look at failed_pods.
    if (!deleted) {
      logger::Logf("Failed to delete pod {}/{}: {}", info.namespace_, info.name, deleted.error().message());
      info.reason = deleted.error().message();
      result.failed_pods.push_back(std::move(info));
      continue;
    }
    // Means that the delete call succeeded; the loop does not wait for the pod to be gone.
    result.deleted_pods.push_back(std::move(info));
  }
  return result;
}

}  // namespace halcyra::k8s
