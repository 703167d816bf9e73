/*
 * Probes a cluster through the Kubernetes clients the caller passes in. Detect first settles
 * whether the applications CRD is there and then looks for the argocd-server Service, while
 * ListResources asks for one object of each type in kTypes. Both turn a failed probe into part of
 * their answer instead of returning its error, whereas GetApplication hands the client's result
 * straight back.
 */
#include "argo/argo.h"

#include <array>
#include <chrono>

#include "kube/apimachinery/errors.h"

namespace halcyra::argo {

namespace {

constexpr std::chrono::seconds kProbeTimeout{5};

struct TypeRow {
  const char* kind;
  const char* plural;
};
// The plural goes into the list request and the kind into the answer, so both must agree with the
// CRD.
constexpr std::array<TypeRow, 3> kTypes{{
    {"Application", "applications"},
    {"ApplicationSet", "applicationsets"},
    {"AppProject", "appprojects"},
}};

// Tried in this order, and the first hit ends the search: with the Service in both argocd and
// argo, Detect reports argocd.
constexpr std::array<const char*, 3> kServerNamespaces{"argocd", "argo-cd", "argo"};

}  // namespace

void Detection::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("installed", installed);
  if (!namespace_.empty()) w.Field("namespace", namespace_);
  w.Field("hasApi", has_api);
  if (!server_name.empty()) w.Field("serverName", server_name);
  w.EndObject();
}

void Resource::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("group", group);
  w.Field("version", version);
  w.Field("kind", kind);
  w.Field("namespaced", namespaced);
  w.EndObject();
}

// Matches on the message text and is case-sensitive, so rewording errors on their way here can
// change what ListResources leaves out. A null error counts as not missing.
bool isNotFound(const Error* err) {
  if (!err) return false;
  const std::string& text = err->message();
  for (std::string_view phrase : {"could not find the requested resource", "no matches for kind", "not found"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Detection Detect(const Context& ctx, const std::optional<kube::TypedClient>& typed,
                 const std::optional<kube::MetadataClient>& metadata,
                 const std::optional<kube::DynamicClient>& dynamic) {
  Detection d;
  if (!metadata && !dynamic) return d;
  // One deadline covers all the probes below together, so a slow CRD read leaves less time for the
  // Service lookups.
  Context probe = Context::WithTimeout(ctx, kProbeTimeout);

  // Set once the CRD read gives a clear yes or no. Other failures, such as a denied read, leave it
  // false and let the list below decide.
  bool decided = false;
  if (metadata) {
    auto crd = metadata->Resource(kube::resources::kCustomResourceDefinitions).Get(probe, "applications.argoproj.io");
    if (crd) {
      d.installed = true;
      decided = true;
    } else if (kube::IsNotFound(crd.error())) {
      decided = true;
    }
  }
  if (!decided && dynamic) {
    // A successful list proves the type is served even when it holds no objects, so one item is
    // enough to ask for.
    kube::ListOptions one;
    one.limit = 1;
    if (dynamic->Resource(kApplications).List(probe, one)) d.installed = true;
  }
  if (!d.installed || !typed) return d;

  for (const char* ns : kServerNamespaces) {
    if (typed->Services(ns).Get(probe, "argocd-server")) {
      d.has_api = true;
      d.namespace_ = ns;
      d.server_name = "argocd-server";
      return d;
    }
  }
  // Reached when no usual namespace has the Service. The empty namespace searches the whole
  // cluster by label, and the first match is taken.
  kube::ListOptions by_label;
  by_label.label_selector = "app.kubernetes.io/name=argocd-server";
  auto services = typed->Services("").List(probe, by_label);
  if (services && !services->items().empty()) {
    const auto* meta = services->items()[0].as_object().if_contains("metadata");
    if (meta && meta->is_object()) {
      const auto& m = meta->get_object();
      d.has_api = true;
      if (const auto* v = m.if_contains("namespace"); v && v->is_string()) d.namespace_ = v->get_string();
      if (const auto* v = m.if_contains("name"); v && v->is_string()) d.server_name = v->get_string();
    }
  }
  return d;
}

Result<std::vector<Resource>> ListResources(const Context& ctx, const std::optional<kube::DynamicClient>& dynamic) {
  if (!dynamic) return Fail("nil dynamic client");
  Context probe = Context::WithTimeout(ctx, kProbeTimeout);
  std::vector<Resource> out;
  for (const TypeRow& row : kTypes) {
    kube::ListOptions one;
    one.limit = 1;
    auto list = dynamic->Resource({std::string(kGroup), std::string(kVersion), row.plural}).List(probe, one);
    // A refusal or a timeout does not prove the type absent, so such a type stays in the answer.
    if (!list && isNotFound(&list.error())) continue;
    out.push_back(Resource{row.plural, std::string(kGroup), std::string(kVersion), row.kind, true});
  }
  return out;
}

Result<boost::json::value> GetApplication(const Context& ctx, const kube::DynamicClient& dynamic,
                                          const std::string& ns, const std::string& name) {
  return dynamic.Resource(kApplications).Namespace(ns).Get(ctx, name);
}

}  // namespace halcyra::argo
