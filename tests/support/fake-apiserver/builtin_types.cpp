// The built-in resource types the fake serves, with the names, short names,
// categories, verbs and subresources the real API server reports.
#include "store.h"

namespace halcyra::fake {

namespace {

using Sub = std::pair<std::string, std::vector<std::string>>;

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update",
                                            "watch"};
const std::vector<std::string> kReadVerbs = {"get", "list"};
const Sub kStatus{"status", {"get", "patch", "update"}};
const Sub kScale{"scale", {"get", "patch", "update"}};

ResourceType T(std::string group, std::string version, std::string resource, std::string singular, std::string kind,
               bool namespaced, std::vector<std::string> short_names = {}, std::vector<std::string> categories = {},
               std::vector<Sub> subs = {}, std::vector<std::string> verbs = kAllVerbs) {
  ResourceType t;
  t.group = std::move(group);
  t.version = std::move(version);
  t.resource = std::move(resource);
  t.singular = std::move(singular);
  t.kind = std::move(kind);
  t.namespaced = namespaced;
  t.short_names = std::move(short_names);
  t.categories = std::move(categories);
  t.subresources = std::move(subs);
  t.verbs = std::move(verbs);
  return t;
}

}  // namespace

std::vector<ResourceType> BuiltinTypes() {
  std::vector<ResourceType> out;
  auto add = [&](ResourceType t) { out.push_back(std::move(t)); };
  const std::vector<std::string> all = {"all"};
  // core/v1
  add(T("", "v1", "bindings", "binding", "Binding", true, {}, {}, {}, {"create"}));
  add(T("", "v1", "componentstatuses", "componentstatus", "ComponentStatus", false, {"cs"}, {}, {}, kReadVerbs));
  add(T("", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}));
  add(T("", "v1", "endpoints", "endpoints", "Endpoints", true, {"ep"}));
  add(T("", "v1", "events", "event", "Event", true, {"ev"}));
  add(T("", "v1", "limitranges", "limitrange", "LimitRange", true, {"limits"}));
  add(T("", "v1", "namespaces", "namespace", "Namespace", false, {"ns"}, {},
        {{"finalize", {"update"}}, kStatus}, {"create", "delete", "get", "list", "patch", "update", "watch"}));
  add(T("", "v1", "nodes", "node", "Node", false, {"no"}, {}, {{"proxy", {"create", "delete", "get", "patch", "update"}}, kStatus}));
  add(T("", "v1", "persistentvolumeclaims", "persistentvolumeclaim", "PersistentVolumeClaim", true, {"pvc"}, {}, {kStatus}));
  add(T("", "v1", "persistentvolumes", "persistentvolume", "PersistentVolume", false, {"pv"}, {}, {kStatus}));
  add(T("", "v1", "pods", "pod", "Pod", true, {"po"}, all,
        {{"attach", {"create", "get"}},
         {"binding", {"create"}},
         {"ephemeralcontainers", {"get", "patch", "update"}},
         {"eviction", {"create"}},
         {"exec", {"create", "get"}},
         {"log", {"get"}},
         {"portforward", {"create", "get"}},
         {"proxy", {"create", "delete", "get", "patch", "update"}},
         {"resize", {"get", "patch", "update"}},
         kStatus}));
  add(T("", "v1", "podtemplates", "podtemplate", "PodTemplate", true));
  add(T("", "v1", "replicationcontrollers", "replicationcontroller", "ReplicationController", true, {"rc"}, all,
        {kScale, kStatus}));
  add(T("", "v1", "resourcequotas", "resourcequota", "ResourceQuota", true, {"quota"}, {}, {kStatus}));
  add(T("", "v1", "secrets", "secret", "Secret", true));
  add(T("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"}, {}, {{"token", {"create"}}}));
  add(T("", "v1", "services", "service", "Service", true, {"svc"}, all,
        {{"proxy", {"create", "delete", "get", "patch", "update"}}, kStatus}));
  // admissionregistration.k8s.io/v1
  add(T("admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations", "mutatingwebhookconfiguration",
        "MutatingWebhookConfiguration", false, {}, {"api-extensions"}));
  add(T("admissionregistration.k8s.io", "v1", "validatingadmissionpolicies", "validatingadmissionpolicy",
        "ValidatingAdmissionPolicy", false, {}, {"api-extensions"}, {kStatus}));
  add(T("admissionregistration.k8s.io", "v1", "validatingadmissionpolicybindings", "validatingadmissionpolicybinding",
        "ValidatingAdmissionPolicyBinding", false, {}, {"api-extensions"}));
  add(T("admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations", "validatingwebhookconfiguration",
        "ValidatingWebhookConfiguration", false, {}, {"api-extensions"}));
  // apiextensions.k8s.io/v1
  add(T("apiextensions.k8s.io", "v1", "customresourcedefinitions", "customresourcedefinition",
        "CustomResourceDefinition", false, {"crd", "crds"}, {"api-extensions"}, {kStatus}));
  // apiregistration.k8s.io/v1
  add(T("apiregistration.k8s.io", "v1", "apiservices", "apiservice", "APIService", false, {}, {"api-extensions"},
        {kStatus}));
  // apps/v1
  add(T("apps", "v1", "controllerrevisions", "controllerrevision", "ControllerRevision", true));
  add(T("apps", "v1", "daemonsets", "daemonset", "DaemonSet", true, {"ds"}, all, {kStatus}));
  add(T("apps", "v1", "deployments", "deployment", "Deployment", true, {"deploy"}, all, {kScale, kStatus}));
  add(T("apps", "v1", "replicasets", "replicaset", "ReplicaSet", true, {"rs"}, all, {kScale, kStatus}));
  add(T("apps", "v1", "statefulsets", "statefulset", "StatefulSet", true, {"sts"}, all, {kScale, kStatus}));
  // authentication.k8s.io/v1, authorization.k8s.io/v1: create-only reviews
  for (auto [res, sing, kind, ns] : std::vector<std::tuple<const char*, const char*, const char*, bool>>{
           {"selfsubjectreviews", "selfsubjectreview", "SelfSubjectReview", false},
           {"tokenreviews", "tokenreview", "TokenReview", false}}) {
    auto t = T("authentication.k8s.io", "v1", res, sing, kind, ns, {}, {}, {}, {"create"});
    t.storable = false;
    add(t);
  }
  for (auto [res, sing, kind, ns] : std::vector<std::tuple<const char*, const char*, const char*, bool>>{
           {"localsubjectaccessreviews", "localsubjectaccessreview", "LocalSubjectAccessReview", true},
           {"selfsubjectaccessreviews", "selfsubjectaccessreview", "SelfSubjectAccessReview", false},
           {"selfsubjectrulesreviews", "selfsubjectrulesreview", "SelfSubjectRulesReview", false},
           {"subjectaccessreviews", "subjectaccessreview", "SubjectAccessReview", false}}) {
    auto t = T("authorization.k8s.io", "v1", res, sing, kind, ns, {}, {}, {}, {"create"});
    t.storable = false;
    add(t);
  }
  // autoscaling
  add(T("autoscaling", "v2", "horizontalpodautoscalers", "horizontalpodautoscaler", "HorizontalPodAutoscaler", true,
        {"hpa"}, all, {kStatus}));
  // batch/v1
  add(T("batch", "v1", "cronjobs", "cronjob", "CronJob", true, {"cj"}, all, {kStatus}));
  add(T("batch", "v1", "jobs", "job", "Job", true, {}, all, {kStatus}));
  // certificates.k8s.io/v1
  add(T("certificates.k8s.io", "v1", "certificatesigningrequests", "certificatesigningrequest",
        "CertificateSigningRequest", false, {"csr"}, {}, {{"approval", {"get", "patch", "update"}}, kStatus}));
  // coordination.k8s.io/v1
  add(T("coordination.k8s.io", "v1", "leases", "lease", "Lease", true));
  // discovery.k8s.io/v1
  add(T("discovery.k8s.io", "v1", "endpointslices", "endpointslice", "EndpointSlice", true));
  // events.k8s.io/v1 shares nothing with core events here: a separate store.
  add(T("events.k8s.io", "v1", "events", "event", "Event", true, {"ev"}));
  // flowcontrol
  add(T("flowcontrol.apiserver.k8s.io", "v1", "flowschemas", "flowschema", "FlowSchema", false, {}, {}, {kStatus}));
  add(T("flowcontrol.apiserver.k8s.io", "v1", "prioritylevelconfigurations", "prioritylevelconfiguration",
        "PriorityLevelConfiguration", false, {}, {}, {kStatus}));
  // networking.k8s.io/v1
  add(T("networking.k8s.io", "v1", "ingressclasses", "ingressclass", "IngressClass", false));
  add(T("networking.k8s.io", "v1", "ingresses", "ingress", "Ingress", true, {"ing"}, {}, {kStatus}));
  add(T("networking.k8s.io", "v1", "networkpolicies", "networkpolicy", "NetworkPolicy", true, {"netpol"}));
  // node.k8s.io/v1
  add(T("node.k8s.io", "v1", "runtimeclasses", "runtimeclass", "RuntimeClass", false));
  // policy/v1
  add(T("policy", "v1", "poddisruptionbudgets", "poddisruptionbudget", "PodDisruptionBudget", true, {"pdb"}, {},
        {kStatus}));
  // rbac.authorization.k8s.io/v1
  add(T("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "clusterrolebinding", "ClusterRoleBinding", false));
  add(T("rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false));
  add(T("rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true));
  add(T("rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true));
  // scheduling.k8s.io/v1
  add(T("scheduling.k8s.io", "v1", "priorityclasses", "priorityclass", "PriorityClass", false, {"pc"}));
  // storage.k8s.io/v1
  add(T("storage.k8s.io", "v1", "csidrivers", "csidriver", "CSIDriver", false));
  add(T("storage.k8s.io", "v1", "csinodes", "csinode", "CSINode", false));
  add(T("storage.k8s.io", "v1", "csistoragecapacities", "csistoragecapacity", "CSIStorageCapacity", true));
  add(T("storage.k8s.io", "v1", "storageclasses", "storageclass", "StorageClass", false, {"sc"}));
  add(T("storage.k8s.io", "v1", "volumeattachments", "volumeattachment", "VolumeAttachment", false, {}, {}, {kStatus}));
  // metrics.k8s.io/v1beta1 (served by metrics-server through aggregation)
  add(T("metrics.k8s.io", "v1beta1", "nodes", "", "NodeMetrics", false, {}, {}, {}, kReadVerbs));
  add(T("metrics.k8s.io", "v1beta1", "pods", "", "PodMetrics", true, {}, {}, {}, kReadVerbs));
  return out;
}

}  // namespace halcyra::fake
