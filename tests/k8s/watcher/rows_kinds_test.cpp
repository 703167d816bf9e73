// The row of every kind with a builder of its own, and of kinds that take
// the generic row, from manifests as kubectl writes them (`kubectl create
// --dry-run=client -o json`, data/rows/make-fixtures.sh) or as a server
// sends them (the hand-written files beside them), each with what a server
// adds (identity, resource version, status) merged in; then the rules of
// single kinds on small objects, and the minimal and typed rows of the
// same manifests.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "k8s/watcher/rows.h"
#include "support/fake-apiserver/patch.h"

namespace halcyra::watcher {
namespace {

namespace json = boost::json;

// The fixtures are found through the build's source directory macro, not the working directory, so
// the tests can be started from anywhere as long as the source tree is there at run time. The
// trailing slash matters because `Manifest` appends the bare fixture name straight after it.
const std::string kDataDir = std::string(HALCYRA_SOURCE_DIR) + "/tests/k8s/watcher/data/rows/";

// Malformed text makes `json::parse` throw, so a typo in one of the tables ends its test with an
// exception instead of comparing against a half-read value. Numbers keep the kind they are written
// in: `7` parses as an integer and `2.9` as a double, which is what lets the pod cases tell the
// two apart.
json::value J(std::string_view text) { return json::parse(text); }

// The manifest of data/rows/`name`.json with `overlay` merged in (RFC 7386).
json::value Manifest(const std::string& name, std::string_view overlay) {
  // The name carries no extension in the tables; `.json` is added here, so "secret-docker" reads
  // secret-docker.json.
  std::ifstream in(kDataDir + name + ".json");
  // An `ASSERT_` macro cannot be used here, because it returns without a value and this function
  // returns one. The check therefore only records the failure and goes on. With no file the text
  // stays empty, the parse below throws, and the test ends there with the missing name already
  // reported.
  EXPECT_TRUE(in) << "no fixture " << name;
  std::stringstream text;
  // Inserting the stream buffer copies the whole file with its whitespace and line breaks, where
  // `>>` would stop at the first blank.
  text << in.rdbuf();
  json::value manifest = json::parse(text.str());
  // An empty overlay has to be caught here, since `J("")` would throw: empty text is not JSON. In
  // a merge, objects combine key by key, so an overlay with `metadata.uid` leaves the fixture's
  // name and namespace alone. Arrays are replaced whole, and a null in an overlay would remove the
  // key, so a null value cannot be added this way.
  return overlay.empty() ? manifest : fake::ApplyMergePatch(manifest, J(overlay));
}

// Ties one fixture to the arguments of the row builders and to the full row it must give.
// `MinimalFromManifests` and `TypedPodFromManifest` look cases up by `fixture` and take the first
// match, so the names have to stay unique. The resource need not be: "service" and "service-lb"
// both use `services`, as two shapes of one kind.
struct KindCase {
  std::string fixture;
  // An empty group stands for the core API group. It shows in the expected `apiVersion`: group
  // "apps" with version "v1" goes with "apps/v1", while an empty group goes with plain "v1". The
  // core event case is the exception in the table and expects an empty `apiVersion`.
  std::string group, version, resource;
  // Left empty for the hand-written fixtures, which already hold what a server sets. The `META`
  // macro gives just the `"metadata":{...}` member, so a case that uses it writes the outer braces
  // and any comma itself. Its arguments must be string literals, as they are joined to their
  // neighbours at compile time. A case that needs annotations, labels or a generation spells out
  // its metadata, because the macro closes that object.
  std::string overlay;   // what the server adds: merge patch
  // Compared as a complete object: a key the builder adds or loses fails the case, while the order
  // of keys does not matter. The order inside arrays does. A null here means that the key is
  // present with a null value, as with the core event's `eventTime`; in the `RuleCase` tables a
  // null means the opposite.
  std::string expected;  // the whole row
};

// Server-set metadata of most cases.
#define META(uid, rv) R"("metadata":{"uid":")" uid R"(","resourceVersion":")" rv R"(","creationTimestamp":"2024-02-01T08:00:00Z"})"

// The table is built on the first call and handed out by reference, so the four tests that use it
// share one vector. That matters to the lookups with `std::ranges::find`: they compare an iterator
// from one call with `end()` from another, which is valid only while both come from the same
// vector. Returning a copy would break them.
const std::vector<KindCase>& KindCases() {
  // Similar kinds treat annotations differently. The config map row keeps kubectl's last-applied
  // annotation and the secret rows drop it; "secret-docker" had no other, and keeps an empty
  // `annotations` object rather than losing the key. The deployment row keeps the revision alone,
  // yet the daemon set row keeps an annotation that is not the revision. In the pod row,
  // `restarts` is 1, from the main container, and the creation time keeps its +02:00 offset, as
  // this path copies the text.
  static const std::vector<KindCase> cases = {
      // kubectl create --dry-run=client
      {"configmap", "", "v1", "configmaps",
       R"({"metadata":{"uid":"cm-1","resourceVersion":"100","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"kind\":\"ConfigMap\"}"}}})",
       R"({"name":"settings","namespace":"shop","uid":"cm-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"kind\":\"ConfigMap\"}"},
           "resourceVersion":"100","kind":"ConfigMap","apiVersion":"v1","dataCount":2})"},
      {"secret", "", "v1", "secrets",
       R"({"metadata":{"uid":"s-1","resourceVersion":"101","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"team":"payments",
             "kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"password\":\"czNjcmV0\"}}"}},
           "type":"Opaque"})",
       R"({"name":"creds","namespace":"shop","uid":"s-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"team":"payments"},"resourceVersion":"101","kind":"Secret","apiVersion":"v1",
           "dataCount":3,"type":"Opaque"})"},
      {"secret-docker", "", "v1", "secrets",
       R"({"metadata":{"uid":"s-2","resourceVersion":"102","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}},"binaryData":{}})",
       R"({"name":"pull","namespace":"shop","uid":"s-2","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{},"resourceVersion":"102","kind":"Secret","apiVersion":"v1","dataCount":1,
           "binaryDataCount":0,"type":"kubernetes.io/dockerconfigjson"})"},
      {"deployment", "apps", "v1", "deployments",
       R"({"metadata":{"uid":"d-1","resourceVersion":"200","creationTimestamp":"2024-02-01T08:00:00Z","generation":2,
           "annotations":{"deployment.kubernetes.io/revision":"2","kubectl.kubernetes.io/last-applied-configuration":"{}"}},
           "status":{"observedGeneration":2,"replicas":3,"updatedReplicas":3,"readyReplicas":2,"availableReplicas":2,
             "unavailableReplicas":1,"conditions":[{"type":"Available","status":"True"},
             {"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}]}})",
       R"({"name":"web","namespace":"shop","uid":"d-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"app":"web"},"annotations":{"deployment.kubernetes.io/revision":"2"},"resourceVersion":"200",
           "kind":"Deployment","apiVersion":"apps/v1","readyReplicas":2,"updatedReplicas":3,"availableReplicas":2,
           "conditions":[{"type":"Available","status":"True"},
             {"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}],
           "statusReplicas":3,"replicas":3,"selector":{"matchLabels":{"app":"web"}}})"},
      {"job", "batch", "v1", "jobs",
       R"({)" META("j-1", "210") R"(,"spec":{"completions":1,"parallelism":1,"backoffLimit":6},
           "status":{"startTime":"2024-02-01T08:00:01Z","completionTime":"2024-02-01T08:00:09Z","succeeded":1,
             "conditions":[{"type":"Complete","status":"True"}]}})",
       R"({"name":"migrate","namespace":"shop","uid":"j-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"210","kind":"Job","apiVersion":"batch/v1",
           "conditions":[{"type":"Complete","status":"True"}],"startTime":"2024-02-01T08:00:01Z",
           "completionTime":"2024-02-01T08:00:09Z","succeeded":1,"completions":1,"parallelism":1,"backoffLimit":6})"},
      {"cronjob", "batch", "v1", "cronjobs",
       R"({)" META("cj-1", "220") R"(,"spec":{"suspend":false},
           "status":{"active":[{"kind":"Job","name":"nightly-28470000","namespace":"shop"}],
             "lastScheduleTime":"2024-02-02T02:00:00Z","lastSuccessfulTime":"2024-02-01T02:00:12Z"}})",
       R"({"name":"nightly","namespace":"shop","uid":"cj-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"220","kind":"CronJob","apiVersion":"batch/v1","schedule":"0 2 * * *","suspend":false,
           "active":[{"kind":"Job","name":"nightly-28470000","namespace":"shop"}],
           "lastScheduleTime":"2024-02-02T02:00:00Z","lastSuccessfulTime":"2024-02-01T02:00:12Z"})"},
      {"service", "", "v1", "services",
       R"({)" META("svc-1", "230") R"(,"spec":{"clusterIP":"10.96.12.7","sessionAffinity":"None"}})",
       R"({"name":"web","namespace":"shop","uid":"svc-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"app":"web"},"resourceVersion":"230","kind":"Service","apiVersion":"v1","clusterIP":"10.96.12.7",
           "type":"ClusterIP","ports":[{"name":"80-8080","protocol":"TCP","port":80,"targetPort":8080}],
           "selector":{"app":"web"},"sessionAffinity":"None","loadBalancer":{}})"},
      {"service-lb", "", "v1", "services",
       R"({)" META("svc-2", "231") R"(,"spec":{"clusterIP":"10.96.12.8"},
           "status":{"loadBalancer":{"ingress":[{"ip":"198.51.100.4"}]},"conditions":[]}})",
       R"({"name":"edge","namespace":"shop","uid":"svc-2","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"app":"edge"},"resourceVersion":"231","kind":"Service","apiVersion":"v1","clusterIP":"10.96.12.8",
           "type":"LoadBalancer","ports":[{"name":"443-8443","protocol":"TCP","port":443,"targetPort":8443}],
           "selector":{"app":"edge"},"loadBalancer":{"ingress":[{"ip":"198.51.100.4"}]},"conditions":[]})"},
      {"serviceaccount", "", "v1", "serviceaccounts",
       R"({)" META("sa-1", "240") R"(,"secrets":[{"name":"builder-token-x"}],"automountServiceAccountToken":false})",
       R"({"name":"builder","namespace":"shop","uid":"sa-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"240","kind":"ServiceAccount","apiVersion":"v1","secrets":[{"name":"builder-token-x"}],
           "automountServiceAccountToken":false})"},
      {"namespace", "", "v1", "namespaces",
       R"({"metadata":{"uid":"ns-1","resourceVersion":"250","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"kubernetes.io/metadata.name":"shop"}},"spec":{"finalizers":["kubernetes"]},
           "status":{"phase":"Active"}})",
       R"({"name":"shop","uid":"ns-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"kubernetes.io/metadata.name":"shop"},"resourceVersion":"250","kind":"Namespace",
           "apiVersion":"v1","phase":"Active"})"},
      {"ingress", "networking.k8s.io", "v1", "ingresses",
       R"({)" META("ing-1", "260") R"(,"status":{"loadBalancer":{"ingress":[{"hostname":"lb.example.com"}]}}})",
       R"({"name":"web","namespace":"shop","uid":"ing-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"260","kind":"Ingress","apiVersion":"networking.k8s.io/v1","ingressClassName":"nginx",
           "rules":[{"host":"shop.example.com","http":{"paths":[{"path":"/","pathType":"Prefix",
             "backend":{"service":{"name":"web","port":{"number":80}}}}]}}],
           "loadBalancer":{"ingress":[{"hostname":"lb.example.com"}]}})"},
      {"poddisruptionbudget", "policy", "v1", "poddisruptionbudgets",
       R"({)" META("pdb-1", "270") R"(,"status":{"disruptionsAllowed":1,"currentHealthy":3,"desiredHealthy":2,
           "expectedPods":3}})",
       R"({"name":"web","namespace":"shop","uid":"pdb-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"270","kind":"PodDisruptionBudget","apiVersion":"policy/v1","minAvailable":2,
           "disruptionsAllowed":1})"},
      {"priorityclass", "scheduling.k8s.io", "v1", "priorityclasses",
       R"({)" META("pc-1", "280") R"(,"globalDefault":false})",
       R"({"name":"critical","uid":"pc-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"280",
           "kind":"PriorityClass","apiVersion":"scheduling.k8s.io/v1","value":100000,"globalDefault":false,
           "preemptionPolicy":"Never","description":"for the shop"})"},
      {"rolebinding", "rbac.authorization.k8s.io", "v1", "rolebindings", R"({)" META("rb-1", "290") R"(})",
       R"({"name":"read-pods","namespace":"shop","uid":"rb-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"290","kind":"RoleBinding","apiVersion":"rbac.authorization.k8s.io/v1",
           "subjects":[{"kind":"User","apiGroup":"rbac.authorization.k8s.io","name":"jane"},
             {"kind":"ServiceAccount","name":"builder","namespace":"shop"}],
           "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"reader"}})"},
      {"clusterrolebinding", "rbac.authorization.k8s.io", "v1", "clusterrolebindings", R"({)" META("crb-1", "291") R"(})",
       R"({"name":"view-nodes","uid":"crb-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"291",
           "kind":"ClusterRoleBinding","apiVersion":"rbac.authorization.k8s.io/v1",
           "subjects":[{"kind":"Group","apiGroup":"rbac.authorization.k8s.io","name":"ops"}],
           "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"viewer"}})"},
      {"role", "rbac.authorization.k8s.io", "v1", "roles", R"({)" META("r-1", "292") R"(})",
       R"({"name":"reader","namespace":"shop","uid":"r-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"292","kind":"Role","apiVersion":"rbac.authorization.k8s.io/v1"})"},
      {"clusterrole", "rbac.authorization.k8s.io", "v1", "clusterroles", R"({)" META("cr-1", "293") R"(})",
       R"({"name":"viewer","uid":"cr-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"293",
           "kind":"ClusterRole","apiVersion":"rbac.authorization.k8s.io/v1"})"},
      {"pod", "", "v1", "pods",
       R"({"metadata":{"uid":"p-1","resourceVersion":"300","creationTimestamp":"2024-02-01T10:00:00+02:00",
           "labels":{"batch.kubernetes.io/job-name":"migrate"},
           "ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"migrate","uid":"j-1","controller":true}]},
           "spec":{"nodeName":"worker-1","serviceAccountName":"default","initContainers":[{"name":"wait","image":"busybox"}]},
           "status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],
             "containerStatuses":[{"name":"migrate","ready":true,"restartCount":1,"image":"busybox",
               "state":{"running":{"startedAt":"2024-02-01T08:00:05Z"}}}],
             "initContainerStatuses":[{"name":"wait","ready":true,"restartCount":0,
               "state":{"terminated":{"exitCode":0,"reason":"Completed"}}}]}})",
       R"({"name":"migrate-x7k2p","namespace":"shop","uid":"p-1","creationTimestamp":"2024-02-01T10:00:00+02:00",
           "labels":{"batch.kubernetes.io/job-name":"migrate"},
           "ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"migrate","uid":"j-1","controller":true}],
           "resourceVersion":"300","kind":"Pod","apiVersion":"v1","phase":"Running",
           "conditions":[{"type":"Ready","status":"True"}],
           "containerStatuses":[{"name":"migrate","state":{"running":{"startedAt":"2024-02-01T08:00:05Z"}},
             "ready":true,"restartCount":1}],
           "restarts":1,
           "initContainerStatuses":[{"name":"wait","state":{"terminated":{"exitCode":0,"reason":"Completed"}},
             "ready":true,"restartCount":0}],
           "containers":[{"name":"migrate"}],"nodeName":"worker-1","serviceAccountName":"default"})"},

      // As a server sends them.
      {"node", "", "v1", "nodes", "",
       R"({"name":"worker-1","uid":"n-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"kubernetes.io/hostname":"worker-1","node-role.kubernetes.io/worker":""},
           "annotations":{"node.alpha.kubernetes.io/ttl":"0"},"resourceVersion":"501","kind":"Node","apiVersion":"v1",
           "taints":[{"key":"dedicated","value":"gpu","effect":"NoSchedule"}],"unschedulable":true,
           "conditions":[{"type":"Ready","status":"True","reason":"KubeletReady"}],
           "addresses":[{"type":"InternalIP","address":"192.168.0.11"},{"type":"Hostname","address":"worker-1"}],
           "nodeInfo":{"kubeletVersion":"v1.30.2","osImage":"Ubuntu 22.04","containerRuntimeVersion":"containerd://1.7.2"},
           "capacity":{"cpu":"8","memory":"32Gi","pods":"110"},
           "allocatable":{"cpu":"7800m","memory":"31Gi","pods":"110"}})"},
      {"event", "", "v1", "events", "",
       R"({"name":"web-1.17a2b3","namespace":"shop","uid":"e-1","creationTimestamp":"2024-02-01T09:00:00Z",
           "resourceVersion":"900","kind":"Event","apiVersion":"",
           "involvedObject":{"kind":"Pod","namespace":"shop","name":"web-1","uid":"p-1","apiVersion":"v1",
             "fieldPath":"spec.containers{app}"},
           "source":{"component":"kubelet","host":"worker-1"},"message":"Back-off restarting failed container",
           "reason":"BackOff","type":"Warning","count":7,"firstTimestamp":"2024-02-01T09:00:00Z",
           "lastTimestamp":"2024-02-01T09:05:00Z","eventTime":null})"},
      {"event-v1", "events.k8s.io", "v1", "events", "",
       R"({"name":"web-1.17a2b4","namespace":"shop","uid":"e-2","creationTimestamp":"2024-02-01T09:00:00Z",
           "resourceVersion":"901","kind":"Event","apiVersion":"events.k8s.io/v1","reason":"Scheduled",
           "type":"Normal","eventTime":"2024-02-01T09:00:00.123456Z"})"},
      {"lease", "coordination.k8s.io", "v1", "leases", "",
       R"({"name":"worker-1","namespace":"kube-node-lease","uid":"l-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "ownerReferences":[{"apiVersion":"v1","kind":"Node","name":"worker-1","uid":"n-1"}],
           "resourceVersion":"77","kind":"Lease","apiVersion":"coordination.k8s.io/v1","holderIdentity":"worker-1"})"},
      {"runtimeclass", "node.k8s.io", "v1", "runtimeclasses", "",
       R"({"name":"gvisor","uid":"rc-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"12",
           "kind":"RuntimeClass","apiVersion":"node.k8s.io/v1","handler":"runsc"})"},
      {"certificatesigningrequest", "certificates.k8s.io", "v1", "certificatesigningrequests", "",
       R"({"name":"csr-jane","uid":"csr-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"40",
           "kind":"CertificateSigningRequest","apiVersion":"certificates.k8s.io/v1",
           "signerName":"kubernetes.io/kube-apiserver-client","username":"kubernetes-admin",
           "conditions":[{"type":"Approved","status":"True","reason":"AdminApproval"}]})"},
      {"apiservice", "apiregistration.k8s.io", "v1", "apiservices", "",
       R"({"name":"v1beta1.metrics.k8s.io","uid":"as-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"k8s-app":"metrics-server"},"resourceVersion":"60","kind":"APIService",
           "apiVersion":"apiregistration.k8s.io/v1",
           "service":{"namespace":"kube-system","name":"metrics-server","port":443},"group":"metrics.k8s.io",
           "version":"v1beta1","conditions":[{"type":"Available","status":"False","reason":"MissingEndpoints"}]})"},
      {"mutatingwebhookconfiguration", "admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations", "",
       R"({"name":"inject","uid":"mw-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"81",
           "kind":"MutatingWebhookConfiguration","apiVersion":"admissionregistration.k8s.io/v1",
           "webhooks":[{"name":"inject.example.com",
             "clientConfig":{"service":{"namespace":"mesh","name":"injector","path":"/inject"}},
             "rules":[{"operations":["CREATE"],"apiGroups":[""],"apiVersions":["v1"],"resources":["pods"]}],
             "sideEffects":"None","admissionReviewVersions":["v1"]}]})"},
      {"validatingwebhookconfiguration", "admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations", "",
       R"({"name":"policy","uid":"vw-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"82",
           "kind":"ValidatingWebhookConfiguration","apiVersion":"admissionregistration.k8s.io/v1",
           "webhooks":[{"name":"policy.example.com","failurePolicy":"Fail","sideEffects":"None",
             "admissionReviewVersions":["v1"],"clientConfig":{"url":"https://policy.example.com/validate"}}]})"},
      {"endpoints", "", "v1", "endpoints", "",
       R"({"name":"web","namespace":"shop","uid":"ep-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"app":"web"},"resourceVersion":"310","kind":"Endpoints","apiVersion":"v1",
           "subsets":[{"addresses":[{"ip":"10.244.1.5","nodeName":"worker-1",
             "targetRef":{"kind":"Pod","name":"web-1","namespace":"shop"}}],
             "ports":[{"port":8080,"protocol":"TCP"}]}]})"},
      {"endpointslice", "discovery.k8s.io", "v1", "endpointslices", "",
       R"({"name":"web-abc12","namespace":"shop","uid":"es-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"kubernetes.io/service-name":"web"},
           "ownerReferences":[{"apiVersion":"v1","kind":"Service","name":"web","uid":"s-1","controller":true}],
           "resourceVersion":"311","kind":"EndpointSlice","apiVersion":"discovery.k8s.io/v1","addressType":"IPv4",
           "endpoints":[{"addresses":["10.244.1.5"],"conditions":{"ready":true},"nodeName":"worker-1"}],
           "ports":[{"name":"","port":8080,"protocol":"TCP"}]})"},
      {"ingressclass", "networking.k8s.io", "v1", "ingressclasses", "",
       R"({"name":"nginx","uid":"ic-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"ingressclass.kubernetes.io/is-default-class":"true"},"resourceVersion":"20",
           "kind":"IngressClass","apiVersion":"networking.k8s.io/v1","controller":"k8s.io/ingress-nginx",
           "parameters":{"apiGroup":"k8s.example.com","kind":"IngressParameters","name":"external-lb"}})"},
      {"networkpolicy", "networking.k8s.io", "v1", "networkpolicies", "",
       R"({"name":"deny-all","namespace":"shop","uid":"np-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"21","kind":"NetworkPolicy","apiVersion":"networking.k8s.io/v1"})"},
      {"gateway", "gateway.networking.k8s.io", "v1", "gateways", "",
       R"({"name":"edge","namespace":"shop","uid":"gw-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"401","kind":"Gateway","apiVersion":"gateway.networking.k8s.io/v1",
           "gatewayClassName":"envoy","addresses":[{"type":"IPAddress","value":"203.0.113.10"}],
           "conditions":[{"type":"Programmed","status":"True","reason":"Programmed"}]})"},
      {"gatewayclass", "gateway.networking.k8s.io", "v1", "gatewayclasses", "",
       R"({"name":"envoy","uid":"gc-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"402",
           "kind":"GatewayClass","apiVersion":"gateway.networking.k8s.io/v1",
           "controllerName":"gateway.envoyproxy.io/gatewayclass-controller",
           "conditions":[{"type":"Accepted","status":"True","reason":"Accepted"}]})"},
      {"httproute", "gateway.networking.k8s.io", "v1", "httproutes", "",
       R"({"name":"web","namespace":"shop","uid":"hr-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"403","kind":"HTTPRoute","apiVersion":"gateway.networking.k8s.io/v1",
           "hostnames":["shop.example.com"]})"},
      {"grpcroute", "gateway.networking.k8s.io", "v1", "grpcroutes", "",
       R"({"name":"rpc","namespace":"shop","uid":"gr-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"404","kind":"GRPCRoute","apiVersion":"gateway.networking.k8s.io/v1",
           "hostnames":["rpc.example.com","api.example.com"]})"},
      {"persistentvolume", "", "v1", "persistentvolumes", "",
       R"({"name":"pv-data","uid":"pv-1","creationTimestamp":"2024-02-01T08:00:00Z","resourceVersion":"601",
           "kind":"PersistentVolume","apiVersion":"v1","capacity":{"storage":"10Gi"},"accessModes":["ReadWriteOnce"],
           "storageClassName":"fast","persistentVolumeReclaimPolicy":"Retain",
           "claimRef":{"kind":"PersistentVolumeClaim","namespace":"shop","name":"data","uid":"pvc-1"},
           "phase":"Bound"})"},
      {"persistentvolumeclaim", "", "v1", "persistentvolumeclaims", "",
       R"({"name":"data","namespace":"shop","uid":"pvc-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"602","kind":"PersistentVolumeClaim","apiVersion":"v1","accessModes":["ReadWriteOnce"],
           "storageClassName":"fast","volumeName":"pv-data","phase":"Bound","capacity":{"storage":"10Gi"}})"},
      {"storageclass", "storage.k8s.io", "v1", "storageclasses", "",
       R"({"name":"fast","uid":"sc-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"storageclass.kubernetes.io/is-default-class":"true"},"resourceVersion":"30",
           "kind":"StorageClass","apiVersion":"storage.k8s.io/v1","provisioner":"ebs.csi.aws.com",
           "reclaimPolicy":"Delete","volumeBindingMode":"WaitForFirstConsumer"})"},
      {"replicaset", "apps", "v1", "replicasets", "",
       R"({"name":"web-5d4f8c7b9","namespace":"shop","uid":"rs-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "labels":{"app":"web","pod-template-hash":"5d4f8c7b9"},
           "annotations":{"deployment.kubernetes.io/revision":"2"},
           "ownerReferences":[{"apiVersion":"apps/v1","kind":"Deployment","name":"web","uid":"d-1","controller":true}],
           "resourceVersion":"701","kind":"ReplicaSet","apiVersion":"apps/v1","readyReplicas":2,
           "availableReplicas":2,"statusReplicas":3,"replicas":3,
           "selector":{"matchLabels":{"app":"web","pod-template-hash":"5d4f8c7b9"}}})"},
      {"statefulset", "apps", "v1", "statefulsets", "",
       R"({"name":"db","namespace":"shop","uid":"ss-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"702","kind":"StatefulSet","apiVersion":"apps/v1","readyReplicas":2,
           "updatedReplicas":2,"availableReplicas":2,"statusReplicas":2,"replicas":2,
           "selector":{"matchLabels":{"app":"db"}}})"},
      {"daemonset", "apps", "v1", "daemonsets", "",
       R"({"name":"log-agent","namespace":"kube-system","uid":"ds-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "annotations":{"deprecated.daemonset.template.generation":"1"},"resourceVersion":"703",
           "kind":"DaemonSet","apiVersion":"apps/v1","desiredNumberScheduled":3,"currentNumberScheduled":3,
           "numberReady":2,"updatedNumberScheduled":3,"numberAvailable":2,
           "selector":{"matchLabels":{"app":"log-agent"}}})"},
      {"application", "argoproj.io", "v1alpha1", "applications", "",
       R"({"name":"shop","namespace":"argocd","uid":"app-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"801","kind":"Application","apiVersion":"argoproj.io/v1alpha1","project":"retail",
           "destNamespace":"shop","destServer":"https://kubernetes.default.svc",
           "repoUrl":"https://git.example.com/shop.git","path":"deploy/prod","targetRevision":"main",
           "revision":"4f1c2e9","conditions":[{"type":"SyncError","message":"one or more objects failed to apply"}],
           "syncStatus":"OutOfSync","healthStatus":"Degraded","phase":"Degraded"})"},
      {"applicationset", "argoproj.io", "v1alpha1", "applicationsets", "",
       R"({"name":"shops","namespace":"argocd","uid":"as-2","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"802","kind":"ApplicationSet","apiVersion":"argoproj.io/v1alpha1",
           "conditions":[{"type":"ErrorOccurred","status":"False","reason":"ApplicationSetUpToDate"},
             {"type":"ParametersGenerated","status":"True"},
             {"type":"ResourcesUpToDate","status":"True","reason":"ApplicationSetUpToDate"}],
           "phase":"Healthy"})"},
      {"appproject", "argoproj.io", "v1alpha1", "appprojects", "",
       R"({"name":"retail","namespace":"argocd","uid":"ap-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"803","kind":"AppProject","apiVersion":"argoproj.io/v1alpha1",
           "description":"Retail applications","phase":"Active"})"},
  };
  return cases;
}

// Runs every case of the table through the full row builder. A new kind or fixture needs just an
// entry in `KindCases` to be covered here, and gets no minimal-row check until it is also added to
// `MinimalFromManifests`.
TEST(KindRows, FromManifests) {
  for (const KindCase& c : KindCases()) {
    // The trace puts the fixture name into each failure message of this pass. Without it, a
    // mismatch in the loop would not say which of the many cases it came from.
    SCOPED_TRACE(c.fixture);
    // The builder's result is turned into a `json::value` so that it can be compared with the
    // parsed text. The parentheses are deliberate in effect: with braces, Boost.JSON's
    // initializer-list constructor could be chosen and wrap the row in an array of one element,
    // which would equal none of the expected objects.
    json::value row(Simplify(Manifest(c.fixture, c.overlay), c.group, c.version, c.resource));
    // A mismatch does not stop the loop, so one run reports all the rows that differ. The
    // serialized row in the message can be held against the expected text of the case.
    EXPECT_EQ(row, J(c.expected)) << json::serialize(row);
  }
}

// The exact comparison in `FromManifests` already pins these rows, but it follows whatever the
// table says. This test holds apart from the table: if someone updates an expected row to include
// secret content, this check still fails.
TEST(KindRows, SecretRowsCarryNoSecretData) {
  // Neither the data nor kubectl's copy of the whole object reaches a row.
  for (const KindCase& c : KindCases()) {
    // Cases are picked by resource and not by fixture name, so another secret fixture added to the
    // table is checked here without further change.
    if (c.resource != "secrets") continue;
    SCOPED_TRACE(c.fixture);
    // The row is searched as text, so a leak is found under any key and at any depth, including
    // inside an annotation that itself holds JSON. Group and version are fixed because every case
    // with this resource belongs to the core group at v1.
    std::string text = json::serialize(Simplify(Manifest(c.fixture, c.overlay), "", "v1", "secrets"));
    // The first value also sits in the last-applied annotation that the "secret" overlay adds, so
    // it could reach the row by that way as well as from the data. The last entry looks for the
    // annotation's key itself. A string that no fixture contains would pass without testing
    // anything, so this list has to change together with the fixtures' data.
    for (std::string_view secret : {"czNjcmV0", "YWRtaW4=", "dDBr", "eyJhdXRocyI6", "last-applied"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// A small object with the few row keys that one rule decides. There is no version field:
// `ExpectRule` passes "v1" for all of them, including the Argo kinds, which the manifest table
// lists as v1alpha1.
struct RuleCase {
  std::string name;
  std::string group, resource;
  // Holds just what the rule needs, often without name, kind or metadata, so these cases also show
  // that the builders cope with objects that lack them.
  std::string object;
  // A null directly under a key says that the row must not have that key. Since that meaning is
  // taken, a key that must be present and null cannot be written here; the tests check such rows
  // by hand after their loops.
  std::string expected;  // the keys of the row that the rule decides (all others ignored)
};

// The row's entries under the keys of `expected`, and whether the keys
// `expected` maps to null are absent.
void ExpectRule(const RuleCase& c) {
  // Traces nest, so a failure below is reported with both the name of the case and the key that
  // was being compared.
  SCOPED_TRACE(c.name);
  SimplifiedItem row = Simplify(J(c.object), c.group, "v1", c.resource);
  const json::value expected = J(c.expected);
  // Walks the expected keys and not the row's, which is why other keys in the row go unnoticed. A
  // rule that a key must be missing has to be written out as a null.
  for (const auto& entry : expected.as_object()) {
    SCOPED_TRACE(std::string(entry.key()));
    // Applies to the top level alone. Nulls deeper inside an expected value are compared
    // literally: in `"containerStatuses":[{"name":"a","state":null}]` the value under the key is
    // an array, so the row must really hold a null `state`.
    if (entry.value().is_null()) {
      EXPECT_FALSE(row.contains(entry.key())) << json::serialize(row);
    } else {
      // Needed before `at`, which throws when the key is missing. On failure the assertion returns
      // from this function only: the case's remaining keys are skipped, but the caller's loop goes
      // on to the next case.
      ASSERT_TRUE(row.contains(entry.key())) << json::serialize(row);
      // The whole value under the key must match, so an extra member in a nested object or an
      // extra array element fails the case even though extra keys of the row itself do not.
      EXPECT_EQ(row.at(entry.key()), entry.value());
    }
  }
}

// In these tables a null expected value means "no such key".
TEST(KindRows, CountsAndAnnotations) {
  // `dataCount` is there in all cases, as 0 when `data` is missing or not an object.
  // `binaryDataCount` appears only for an object, so `{}` gives 0 and `"x"` gives no key. For
  // deployments and stateful sets the annotations shrink to the revision: `{"a":"b"}` leaves
  // nothing and the key goes, while a revision of 7 beside `x` stays as the number 7. A `spec` of
  // `[3]` counts as no spec, so `replicas` is missing and `statusReplicas` still comes out as 1.
  for (const RuleCase& c : std::vector<RuleCase>{
           {"config map without data", "", "configmaps", R"({"kind":"ConfigMap"})",
            R"({"dataCount":0,"binaryDataCount":null})"},
           {"config map with empty binaryData", "", "configmaps", R"({"data":{"a":"1"},"binaryData":{}})",
            R"({"dataCount":1,"binaryDataCount":0})"},
           {"data that is not an object counts 0", "", "configmaps", R"({"data":["a"],"binaryData":"x"})",
            R"({"dataCount":0,"binaryDataCount":null})"},
           {"secret type that is not a text", "", "secrets", R"({"type":5})", R"({"type":null,"dataCount":0})"},
           {"secret annotations that are not an object stay", "", "secrets",
            R"({"metadata":{"annotations":"odd"}})", R"({"annotations":"odd"})"},
           {"config maps keep the last-applied annotation", "", "configmaps",
            R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}}})",
            R"({"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}})"},
           {"deployment without annotations", "apps", "deployments", R"({"metadata":{"name":"d"}})",
            R"({"annotations":null})"},
           {"deployment annotations without the revision", "apps", "deployments",
            R"({"metadata":{"annotations":{"a":"b"}}})", R"({"annotations":null})"},
           {"revision of any type kept as it is", "apps", "statefulsets",
            R"({"metadata":{"annotations":{"deployment.kubernetes.io/revision":7,"x":"y"}}})",
            R"({"annotations":{"deployment.kubernetes.io/revision":7}})"},
           {"spec that is not an object", "apps", "deployments", R"({"spec":[3],"status":{"replicas":1}})",
            R"({"replicas":null,"statusReplicas":1})"},
       }) {
    // The vector in the loop header is a temporary that lives until the loop ends, so the
    // reference `c` stays valid for the whole call.
    ExpectRule(c);
  }
  // Annotations that are not an object (null here) stay as the common keys
  // copied them.
  SimplifiedItem row = Simplify(J(R"({"metadata":{"annotations":null}})"), "apps", "v1", "deployments");
  // Checked outside the table because `ExpectRule` would read an expected null as "no such key".
  // Presence comes first: `at` would throw on a missing key, and a row that had dropped the
  // annotations must not pass as one that kept the null.
  ASSERT_TRUE(row.contains("annotations"));
  EXPECT_TRUE(row.at("annotations").is_null());
}

// Settles which source wins when an object offers a value in two places, and which odd values are
// copied or dropped.
TEST(KindRows, CopiesAndReplacements) {
  // Status wins over spec for gateway addresses, where "b" replaces the list with "a" instead of
  // joining it, and for a job's `active`, where 1 from the status beats 9 from the spec. For
  // runtime classes the spec wins: "kata" over the top-level "runc". In the role binding, a
  // `roleRef` that is a text is dropped while `subjects` is copied whatever its type. A missing or
  // empty kind on an event becomes "Event".
  for (const RuleCase& c : std::vector<RuleCase>{
           {"gateway: status addresses replace the spec's", "gateway.networking.k8s.io", "gateways",
            R"({"spec":{"addresses":[{"value":"a"}]},"status":{"addresses":[{"value":"b"}]}})",
            R"({"addresses":[{"value":"b"}]})"},
           {"gateway: spec addresses without a status", "gateway.networking.k8s.io", "gateways",
            R"({"spec":{"addresses":[{"value":"a"}]}})", R"({"addresses":[{"value":"a"}]})"},
           {"runtime class: spec.handler replaces the top-level one", "node.k8s.io", "runtimeclasses",
            R"({"handler":"runc","spec":{"handler":"kata"}})", R"({"handler":"kata"})"},
           {"runtime class: top-level handler, no spec", "node.k8s.io", "runtimeclasses", R"({"handler":"runc"})",
            R"({"handler":"runc"})"},
           {"role binding: roleRef that is not an object", "rbac.authorization.k8s.io", "rolebindings",
            R"({"roleRef":"admin","subjects":"odd"})", R"({"roleRef":null,"subjects":"odd"})"},
           {"event without kind is an Event", "", "events", R"({"metadata":{"name":"e"},"reason":"R"})",
            R"({"kind":"Event","reason":"R"})"},
           {"event keeps its own kind", "events.k8s.io", "events", R"({"kind":"Event","apiVersion":"events.k8s.io/v1"})",
            R"({"kind":"Event","apiVersion":"events.k8s.io/v1","involvedObject":null})"},
           {"event with an empty kind", "", "events", R"({"kind":""})", R"({"kind":"Event"})"},
           {"job: status before spec", "batch", "jobs", R"({"spec":{"active":9},"status":{"active":1}})",
            R"({"active":1})"},
       }) {
    ExpectRule(c);
  }
  // A copied null stays null.
  for (auto [resource, object, key] : {std::tuple{"services", R"({"spec":{"clusterIP":null}})", "clusterIP"},
                                       std::tuple{"pods", R"({"spec":{"serviceAccountName":null}})",
                                                  "serviceAccountName"}}) {
    // The key is enough to name the case, as the two rows of this loop check different ones.
    SCOPED_TRACE(key);
    // Both objects belong to the core group, so only the resource varies. The value is null in the
    // input and not missing, which is the point of the check: `PodStatuses` has a pod without
    // `serviceAccountName`, and its row has no such key.
    SimplifiedItem row = Simplify(J(object), "", "v1", resource);
    // Tells a copied null from a dropped key. Treating null as missing in the builder would fail
    // here, and the assertion also keeps `at` below from throwing.
    ASSERT_TRUE(row.contains(key));
    EXPECT_TRUE(row.at(key).is_null());
  }
}

// Covers how container statuses are cut down and how `restarts` is summed from them. A status
// keeps name, state and ready, each null when the input lacks it, while `restartCount` is left out
// when missing. Other members go, such as the image in the "pod" manifest case.
TEST(KindRows, PodStatuses) {
  // Fractions are cut towards zero: 2.9 gives 2 and -1.5 gives -1, so the sum is 1, where rounding
  // down would give 2 - 2 = 0. A text, a boolean, a null and 1e300 add nothing, which leaves the
  // 5. The last of these needs a range check in the builder, since converting a double that does
  // not fit an integer type is undefined in C++. An empty list gives `restarts` 0, but a missing
  // or non-list one gives no key. Init containers are not summed: their 3 restarts leave
  // `restarts` absent.
  for (const RuleCase& c : std::vector<RuleCase>{
           {"restart counts 1 and 2", "", "pods",
            R"({"status":{"containerStatuses":[{"name":"a","restartCount":1},{"name":"b","restartCount":2}]}})",
            R"({"restarts":3})"},
           {"a status without restartCount adds 0 and has no count", "", "pods",
            R"({"status":{"containerStatuses":[{"name":"a","ready":false},{"name":"b","restartCount":4}]}})",
            R"({"restarts":4,"containerStatuses":[{"name":"a","state":null,"ready":false},
                {"name":"b","state":null,"ready":null,"restartCount":4}]})"},
           {"a floating-point count is truncated", "", "pods",
            R"({"status":{"containerStatuses":[{"restartCount":2.9},{"restartCount":-1.5}]}})",
            R"({"restarts":1})"},
           {"counts of other types add nothing", "", "pods",
            R"({"status":{"containerStatuses":[{"restartCount":"3"},{"restartCount":true},{"restartCount":null},
                {"restartCount":1e300},{"restartCount":5}]}})",
            R"({"restarts":5})"},
           {"elements that are not objects are left out", "", "pods",
            R"({"status":{"containerStatuses":[7,{"name":"a","restartCount":1},null]}})",
            R"({"restarts":1,"containerStatuses":[{"name":"a","state":null,"ready":null,"restartCount":1}]})"},
           {"empty statuses", "", "pods", R"({"status":{"containerStatuses":[]}})",
            R"({"restarts":0,"containerStatuses":[]})"},
           {"no status", "", "pods", R"({"spec":{"containers":[{"name":"a"},"x",{}]}})",
            R"({"restarts":null,"containerStatuses":null,"containers":[{"name":"a"},{"name":null}]})"},
           {"statuses that are not a list", "", "pods", R"({"status":{"containerStatuses":{"a":1}}})",
            R"({"restarts":null,"containerStatuses":null})"},
           {"init statuses: no sum", "", "pods",
            R"({"status":{"initContainerStatuses":[{"name":"i","restartCount":3,"ready":true,"state":{}}]}})",
            R"({"restarts":null,"initContainerStatuses":[{"name":"i","state":{},"ready":true,"restartCount":3}]})"},
           {"spec fields copied as they are, empty ones too", "", "pods",
            R"({"spec":{"nodeName":"n","priorityClassName":""}})",
            R"({"nodeName":"n","priorityClassName":"","serviceAccountName":null})"},
       }) {
    ExpectRule(c);
  }
}

// The `phase` of these rows is derived and not copied from one field, and each of the three kinds
// has its own rule for it.
TEST(KindRows, ArgoPhases) {
  // An application takes its health as the phase, then its sync status, and has no phase with
  // neither; `syncStatus` and `healthStatus` stay present as empty texts. An application set is
  // "Healthy" once any `ResourcesUpToDate` condition is "True", and a later "False" does not undo
  // that; otherwise it is "Unknown", also with no conditions at all. The element "odd" is passed
  // over instead of failing the row. A project is "Active" though its object has no status. Values
  // of the wrong type, such as the `repoURL` of 5, are left out.
  for (const RuleCase& c : std::vector<RuleCase>{
           {"health and sync: health", "argoproj.io", "applications",
            R"({"status":{"sync":{"status":"Synced"},"health":{"status":"Healthy"}}})",
            R"({"phase":"Healthy","syncStatus":"Synced","healthStatus":"Healthy"})"},
           {"only sync", "argoproj.io", "applications", R"({"status":{"sync":{"status":"OutOfSync"}}})",
            R"({"phase":"OutOfSync","syncStatus":"OutOfSync","healthStatus":""})"},
           {"neither", "argoproj.io", "applications", R"({"status":{"sync":{},"conditions":"x"}})",
            R"({"phase":null,"syncStatus":"","healthStatus":"","conditions":null})"},
           {"repoURL that is not a text, no status", "argoproj.io", "applications",
            R"({"spec":{"source":{"repoURL":5}}})",
            R"({"phase":null,"syncStatus":"","healthStatus":"","repoUrl":null,"repoURL":null})"},
           {"application set without conditions", "argoproj.io", "applicationsets", R"({"status":{}})",
            R"({"phase":"Unknown","conditions":null})"},
           {"application set not up to date", "argoproj.io", "applicationsets",
            R"({"status":{"conditions":[{"type":"ResourcesUpToDate","status":"False"},"odd"]}})",
            R"({"phase":"Unknown"})"},
           {"a later condition never unsets Healthy", "argoproj.io", "applicationsets",
            R"({"status":{"conditions":[{"type":"ResourcesUpToDate","status":"True"},
                {"type":"ResourcesUpToDate","status":"False"}]}})",
            R"({"phase":"Healthy"})"},
           {"project without a description", "argoproj.io", "appprojects", R"({"spec":{"description":1}})",
            R"({"phase":"Active","description":null})"},
       }) {
    // Each case names `phase`, as null where there must be none, so a change to the fallback order
    // shows up here even when the copied fields stay right.
    ExpectRule(c);
  }
}

// The minimal rows of the same manifests: what a quick first page shows.
TEST(KindRows, MinimalFromManifests) {
  // Carries no group, version, resource or overlay. Those come from the `KindCase` with the same
  // fixture name, so the minimal and the full row are built from the same input and can be
  // compared by eye.
  struct MinimalCase {
    std::string fixture;
    std::string expected;
  };
  // Nulls here are literal, because the whole row is compared: a namespace has no `namespace` of
  // its own and the minimal row says so with a null, where the full row leaves the key out. Pods
  // and secrets have their own shapes, without `labels` or `conditions` keys. The pod's init
  // statuses shrink to name and state, and the secret loses its `dataCount`. The core event's kind
  // is empty here, though its full row says "Event".
  const std::vector<MinimalCase> cases = {
      {"pod",
       R"({"name":"migrate-x7k2p","namespace":"shop","uid":"p-1","creationTimestamp":"2024-02-01T10:00:00+02:00",
           "resourceVersion":"300","kind":"Pod","apiVersion":"v1","phase":"Running",
           "containerStatuses":[{"name":"migrate","state":{"running":{"startedAt":"2024-02-01T08:00:05Z"}},
             "ready":true,"restartCount":1}],
           "restarts":1,
           "initContainerStatuses":[{"name":"wait","state":{"terminated":{"exitCode":0,"reason":"Completed"}}}],
           "containers":[{"name":"migrate"}]})"},
      {"deployment",
       R"({"name":"web","namespace":"shop","uid":"d-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"200","kind":"Deployment","apiVersion":"apps/v1","labels":{"app":"web"},
           "annotations":{"deployment.kubernetes.io/revision":"2"},"phase":null,
           "conditions":[{"type":"Available","status":"True"},
             {"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}],
           "readyReplicas":2,"updatedReplicas":3,"availableReplicas":2,"statusReplicas":3,"replicas":3})"},
      {"service",
       R"({"name":"web","namespace":"shop","uid":"svc-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"230","kind":"Service","apiVersion":"v1","labels":{"app":"web"},"phase":null,
           "conditions":null,"clusterIP":"10.96.12.7","type":"ClusterIP",
           "ports":[{"name":"80-8080","protocol":"TCP","port":80,"targetPort":8080}]})"},
      {"secret",
       R"({"name":"creds","namespace":"shop","uid":"s-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"101","kind":"Secret","apiVersion":"v1","type":"Opaque"})"},
      {"namespace",
       R"({"name":"shop","namespace":null,"uid":"ns-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"250","kind":"Namespace","apiVersion":"v1",
           "labels":{"kubernetes.io/metadata.name":"shop"},"phase":"Active","conditions":null})"},
      {"event",
       R"({"name":"web-1.17a2b3","namespace":"shop","uid":"e-1","creationTimestamp":"2024-02-01T09:00:00Z",
           "resourceVersion":"900","kind":"","apiVersion":"",
           "involvedObject":{"kind":"Pod","namespace":"shop","name":"web-1","uid":"p-1","apiVersion":"v1",
             "fieldPath":"spec.containers{app}"},
           "source":{"component":"kubelet","host":"worker-1"},"message":"Back-off restarting failed container",
           "reason":"BackOff","type":"Warning","count":7,"firstTimestamp":"2024-02-01T09:00:00Z",
           "lastTimestamp":"2024-02-01T09:05:00Z","eventTime":null})"},
      {"daemonset",
       R"({"name":"log-agent","namespace":"kube-system","uid":"ds-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"703","kind":"DaemonSet","apiVersion":"apps/v1","phase":null,"conditions":null,
           "desiredNumberScheduled":3,"currentNumberScheduled":3,"numberReady":2,"updatedNumberScheduled":3,
           "numberAvailable":2})"},
      {"node",
       R"({"name":"worker-1","namespace":null,"uid":"n-1","creationTimestamp":"2024-02-01T08:00:00Z",
           "resourceVersion":"501","kind":"Node","apiVersion":"v1",
           "labels":{"kubernetes.io/hostname":"worker-1","node-role.kubernetes.io/worker":""},"phase":null,
           "conditions":[{"type":"Ready","status":"True","reason":"KubeletReady"}]})"},
  };
  for (const MinimalCase& m : cases) {
    SCOPED_TRACE(m.fixture);
    // The projection compares the fixture name alone. `KindCases` returns an lvalue reference, so
    // the iterator found remains valid after this statement.
    auto kind = std::ranges::find(KindCases(), m.fixture, &KindCase::fixture);
    // Guards the dereference below against a fixture name that the table does not have. Standing
    // in the test body, a failure here ends the whole test and not just this case.
    ASSERT_NE(kind, KindCases().end());
    // Takes the same arguments as the full builder and the same merged manifest, so any difference
    // from the full row is the minimal builder's own doing.
    json::value row(SimplifyUnstructuredMinimal(Manifest(kind->fixture, kind->overlay), kind->group, kind->version,
                                                kind->resource));
    // Compares the complete row, so a field added to the minimal rows has to be added to the
    // expected text of each case it shows up in.
    EXPECT_EQ(row, J(m.expected)) << json::serialize(row);
  }
}

// The Pod manifest read through the typed client: times in UTC, empty
// values left out; its cut-down row as the quick first page sends it.
TEST(KindRows, TypedPodFromManifest) {
  // The typed path is checked with the table's pod overlay, which brings what this test needs: a
  // creation time with an offset, an owner reference and init container statuses.
  auto kind = std::ranges::find(KindCases(), std::string("pod"), &KindCase::fixture);
  ASSERT_NE(kind, KindCases().end());
  // A separate copy of the merged object, so it can be changed below without touching what the
  // other tests read.
  json::value pod = Manifest("pod", kind->overlay);
  // Planted to tell the two paths apart: the unstructured row copies an empty text as it is, and
  // the typed row leaves it out. It must be set before either row is built, as both are made from
  // this same `pod`.
  pod.at("spec").as_object()["priorityClassName"] = "";
  std::optional<SimplifiedItem> typed = SimplifyTyped(TypedKind::kPod, pod, "", "v1", "pods");
  // Everything after this dereferences the optional, which is undefined when it is empty, so the
  // test has to stop here if no typed row came back.
  ASSERT_TRUE(typed);
  // The creation time is the manifest's 10:00 at +02:00 given in UTC, hence 08:00:00Z.
  // `priorityClassName` is missing on purpose, as the value planted above is empty. The keys stand
  // in another order than in the table's pod row, which does not matter to the comparison.
  json::value expected = J(R"({"name":"migrate-x7k2p","uid":"p-1","apiVersion":"v1","namespace":"shop",
      "creationTimestamp":"2024-02-01T08:00:00Z","labels":{"batch.kubernetes.io/job-name":"migrate"},
      "ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"migrate","uid":"j-1","controller":true}],
      "resourceVersion":"300","kind":"Pod","phase":"Running","conditions":[{"type":"Ready","status":"True"}],
      "containerStatuses":[{"name":"migrate","state":{"running":{"startedAt":"2024-02-01T08:00:05Z"}},
        "ready":true,"restartCount":1}],
      "restarts":1,
      "initContainerStatuses":[{"name":"wait","state":{"terminated":{"exitCode":0,"reason":"Completed"}},
        "ready":true,"restartCount":0}],
      "containers":[{"name":"migrate"}],"nodeName":"worker-1","serviceAccountName":"default"})");
  // Converts a copy, so `typed` is still whole for the minimal row at the end.
  EXPECT_EQ(json::value(*typed), expected) << json::serialize(*typed);

  // Same keys as the unstructured row, the creation time aside.
  json::value plain(Simplify(pod, "", "v1", "pods"));
  // The two rows write the same instant differently, 10:00 at +02:00 against 08:00 in UTC, so the
  // texts cannot be equal and the key is taken out of both sides.
  plain.as_object().erase("creationTimestamp");
  plain.as_object().erase("priorityClassName");  // "" is left out of the typed row only
  // Must come after the comparison with the typed row above, which needs the time still in
  // `expected`.
  expected.as_object().erase("creationTimestamp");
  // Compares values as well as keys. With the typed row already equal to `expected`, this shows
  // that both paths give the same pod row apart from the two keys removed.
  EXPECT_EQ(plain, expected);

  // Cuts down the finished typed row instead of starting from the manifest. Labels, owner
  // references, conditions, node name and service account go. The init statuses keep `ready` and
  // `restartCount` here, unlike in the minimal pod row of `MinimalFromManifests`, so the two
  // expected texts are not interchangeable.
  EXPECT_EQ(json::value(MinimalRowOf(*typed)),
            J(R"({"name":"migrate-x7k2p","namespace":"shop","uid":"p-1","creationTimestamp":"2024-02-01T08:00:00Z",
                  "resourceVersion":"300","kind":"Pod","apiVersion":"v1","phase":"Running",
                  "containerStatuses":[{"name":"migrate","state":{"running":{"startedAt":"2024-02-01T08:00:05Z"}},
                    "ready":true,"restartCount":1}],
                  "restarts":1,
                  "initContainerStatuses":[{"name":"wait","state":{"terminated":{"exitCode":0,"reason":"Completed"}},
                    "ready":true,"restartCount":0}],
                  "containers":[{"name":"migrate"}]})"));
}

}  // namespace
}  // namespace halcyra::watcher
