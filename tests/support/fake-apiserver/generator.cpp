// Realistic clusters for tests and benchmarks: namespaces, nodes,
// deployments with their replica sets and pods (each pod about 2.3 KB of
// JSON, shaped as a real kubelet-reported pod), services, config maps,
// secrets, events, CRDs with one object each, metrics and container logs.
// Also the loader of fixture files.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/time.h"
#include "fake_apiserver.h"
#include "patch.h"

namespace halcyra::fake {

namespace json = boost::json;

namespace {

// Source of the random-looking parts of names, uids and usage figures. The draws share one
// sequence, so adding, removing or reordering a draw changes the values of everything generated
// after it.
class Names {
 public:
  std::string Hash(size_t n) {
    // The alphabet has no vowels, so a suffix does not spell words by chance. The sizeof counts
    // the terminating NUL, and the minus one in the modulus keeps that byte out of names.
    static const char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(kAlphabet[rng_() % (sizeof kAlphabet - 1)]);
    return s;
  }
  std::string Hex(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[rng_() % 16]);
    return s;
  }
  // Shaped as a version 4 UUID: the fixed 4 is the version digit and the fixed a is a valid
  // variant digit; the rest is random hex.
  std::string Uid() { return fmt::format("{}-{}-4{}-a{}-{}", Hex(8), Hex(4), Hex(3), Hex(3), Hex(12)); }
  uint32_t Next() { return rng_(); }

 private:
  // The seed is fixed, so the same build makes the same names for the same shape on each run.
  // Timestamps still differ, as they come from the clock.
  std::mt19937 rng_{20240601};
};

const char* kApps[] = {"web", "api", "worker", "cache", "auth", "billing", "search", "gateway", "metrics", "queue",
                       "frontend", "backend", "scheduler", "notifier", "reports"};
const char* kImages[] = {"nginx:1.27.3", "ghcr.io/acme/api:2.14.1", "redis:7.4.1", "ghcr.io/acme/worker:5.2.0",
                         "registry.k8s.io/pause:3.10", "ghcr.io/acme/search:1.9.7"};

// Marks the owner as the controller, the one reference by which Kubernetes clients climb from Pod
// to ReplicaSet to Deployment. The uid must be that of the owner object, not only its name.
json::object OwnerRef(const std::string& api_version, const std::string& kind, const std::string& name,
                      const std::string& uid) {
  return json::object{{"apiVersion", api_version}, {"kind", kind},   {"name", name},
                      {"uid", uid},                {"controller", true}, {"blockOwnerDeletion", true}};
}

// Builds one running pod of a replica set. The index counts pods across the whole cluster, not
// within the replica set, because the addresses derive from it. The caller stores the result,
// after reading the generated name and uid back out of it.
json::object Pod(Names& n, const std::string& ns, const std::string& app, const std::string& rs_name,
                 const std::string& rs_uid, const std::string& hash, const std::string& node, int index,
                 const std::string& created) {
  std::string name = fmt::format("{}-{}", rs_name, n.Hash(5));
  std::string image = kImages[(index + app.size()) % std::size(kImages)];
  std::string token_volume = "kube-api-access-" + n.Hash(5);
  std::string ip = fmt::format("10.244.{}.{}", (index / 250) % 250, index % 250 + 2);
  std::string pod_uid = n.Uid();
  std::string host_ip = fmt::format("10.0.{}.{}", (index / 200) % 200, (index % 200) + 10);
  // Requests are below limits, which is what makes the qosClass Burstable in the status below
  // correct; change one and the other must follow. The volume mount must use the same token_volume
  // name as the volume in the spec.
  json::object container{
      {"name", app},
      {"image", image},
      {"ports", json::array{json::object{{"name", "http"}, {"containerPort", 8080}, {"protocol", "TCP"}}}},
      {"resources", json::object{{"limits", json::object{{"cpu", "500m"}, {"memory", "512Mi"}}},
                                 {"requests", json::object{{"cpu", "100m"}, {"memory", "128Mi"}}}}},
      {"volumeMounts", json::array{json::object{{"name", token_volume},
                                                {"readOnly", true},
                                                {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"}}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"}};
  // Carries the defaults that a real API server would have filled in, so clients see a complete
  // pod. The defaultMode 420 is octal 0644 written in decimal, since JSON has no octal numbers.
  json::object spec{
      {"volumes",
       json::array{json::object{
           {"name", token_volume},
           {"projected",
            json::object{{"sources",
                          json::array{json::object{{"serviceAccountToken", json::object{{"expirationSeconds", 3607},
                                                                                       {"path", "token"}}}},
                                      json::object{{"configMap", json::object{{"name", "kube-root-ca.crt"},
                                                                              {"items", json::array{json::object{
                                                                                            {"key", "ca.crt"},
                                                                                            {"path", "ca.crt"}}}}}}}}},
                         {"defaultMode", 420}}}}}},
      {"containers", json::array{container}},
      {"restartPolicy", "Always"},
      {"terminationGracePeriodSeconds", 30},
      {"dnsPolicy", "ClusterFirst"},
      {"serviceAccountName", "default"},
      {"serviceAccount", "default"},
      {"nodeName", node},
      {"schedulerName", "default-scheduler"},
      {"tolerations",
       json::array{json::object{{"key", "node.kubernetes.io/not-ready"}, {"operator", "Exists"},
                                {"effect", "NoExecute"}, {"tolerationSeconds", 300}},
                   json::object{{"key", "node.kubernetes.io/unreachable"}, {"operator", "Exists"},
                                {"effect", "NoExecute"}, {"tolerationSeconds", 300}}}},
      {"enableServiceLinks", true}};
  // All four conditions are True, in agreement with the phase Running and the running container
  // status below.
  json::array conditions;
  for (const char* c : {"Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    conditions.push_back(json::object{{"type", c}, {"status", "True"}, {"lastProbeTime", nullptr},
                                      {"lastTransitionTime", created}});
  }
  // The pods with index 0, 7, 14 and so on pass 1 instead of 0 to the container status, so the
  // pods are not all alike. The last argument joins pod uid and container name, which keeps it
  // distinct for each pod.
  json::object status{
      {"phase", "Running"},
      {"conditions", conditions},
      {"hostIP", host_ip},
      {"podIP", ip},
      {"podIPs", json::array{json::object{{"ip", ip}}}},
      {"startTime", created},
      {"containerStatuses", json::array{RunningContainerStatus(app, image, created, index % 7 == 0 ? 1 : 0, pod_uid + "/" + app)}},
      {"qosClass", "Burstable"}};
  // The labels must include those that the Service, Deployment and ReplicaSet selectors ask for,
  // or the pod would belong to none of them. The generateName is the prefix that the name above
  // was made from.
  json::object meta{{"name", name},
                    {"generateName", rs_name + "-"},
                    {"namespace", ns},
                    {"uid", pod_uid},
                    {"creationTimestamp", created},
                    {"labels", json::object{{"app", app}, {"pod-template-hash", hash}}},
                    {"ownerReferences", json::array{OwnerRef("apps/v1", "ReplicaSet", rs_name, rs_uid)}}};
  return json::object{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", meta}, {"spec", spec}, {"status", status}};
}

// Builds a healthy node called node-i. GenerateCluster reads that name back and assigns pods to it
// through spec.nodeName.
json::object Node(Names& n, int i, const std::string& created) {
  std::string name = fmt::format("node-{}", i);
  std::string ip = fmt::format("10.0.{}.{}", i / 200, i % 200 + 10);
  json::array conds;
  // Healthy means False for the three pressure conditions and True for Ready, so the statuses are
  // deliberately not uniform.
  for (auto [type, st, reason] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"MemoryPressure", "False", "KubeletHasSufficientMemory"},
           {"DiskPressure", "False", "KubeletHasNoDiskPressure"},
           {"PIDPressure", "False", "KubeletHasSufficientPID"},
           {"Ready", "True", "KubeletReady"}}) {
    conds.push_back(json::object{{"type", type}, {"status", st}, {"reason", reason},
                                 {"lastHeartbeatTime", created}, {"lastTransitionTime", created}});
  }
  // Zones rotate through a, b and c: node 4 lands in us-east-1b, as 4 % 3 is 1.
  json::object labels{{"kubernetes.io/hostname", name}, {"kubernetes.io/os", "linux"},
                      {"kubernetes.io/arch", "amd64"}, {"node.kubernetes.io/instance-type", "m5.large"},
                      {"topology.kubernetes.io/zone", fmt::format("us-east-1{}", "abc"[i % 3])}};
  // The role is in the label's key, so its value can stay empty. Only the first node is a control
  // plane.
  if (i == 0) labels["node-role.kubernetes.io/control-plane"] = "";
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Node"},
      {"metadata", json::object{{"name", name}, {"uid", n.Uid()}, {"creationTimestamp", created}, {"labels", labels}}},
      {"spec", json::object{{"podCIDR", fmt::format("10.244.{}.0/24", i)}, {"providerID", "aws:///us-east-1a/i-" + n.Hex(17)}}},
      {"status",
       json::object{{"capacity", json::object{{"cpu", "2"}, {"memory", "8010544Ki"}, {"pods", "110"}, {"ephemeral-storage", "83873772Ki"}}},
                    {"allocatable", json::object{{"cpu", "1930m"}, {"memory", "7261488Ki"}, {"pods", "110"}, {"ephemeral-storage", "76224326324"}}},
                    {"conditions", conds},
                    {"addresses", json::array{json::object{{"type", "InternalIP"}, {"address", ip}},
                                              json::object{{"type", "Hostname"}, {"address", name}}}},
                    {"nodeInfo", json::object{{"kubeletVersion", "v1.32.0"}, {"osImage", "Debian GNU/Linux 12 (bookworm)"},
                                              {"kernelVersion", "6.1.0-28-amd64"}, {"containerRuntimeVersion", "containerd://1.7.24"},
                                              {"operatingSystem", "linux"}, {"architecture", "amd64"}}}}}};
}

}  // namespace

// Makes namespaces first, then nodes, then each deployment with its replica set, service and pods,
// and last the config maps, secrets and CRDs. The order matters: later steps pick from the
// namespace and node lists that the earlier ones filled, and all random values come from one
// sequence. The log callback may be empty; then no log text is built.
size_t GenerateCluster(Store& store, const ClusterShape& shape,
                       const std::function<void(const std::string&, const std::string&, const std::string&,
                                                const std::string&)>& log) {
  Names n;
  size_t made = 0;
  // Counts only what the store accepted. A refused object does not stop the generation, so the
  // returned number can be lower than the shape asks for.
  auto put = [&](json::object obj) {
    if (store.Put(std::move(obj))) ++made;
  };
  // Computed once, so all generated objects share one creation time and show an age of a little
  // over a day.
  std::string created = Time::NowUTC().Add(-std::chrono::hours(26)).FormatRFC3339();
  std::vector<std::string> namespaces;
  for (int i = 0; i < shape.namespaces; ++i) {
    std::string ns = fmt::format("team-{}", i);
    namespaces.push_back(ns);
    put(json::object{{"apiVersion", "v1"},
                     {"kind", "Namespace"},
                     {"metadata", json::object{{"name", ns}, {"creationTimestamp", created},
                                               {"labels", json::object{{"kubernetes.io/metadata.name", ns}}}}},
                     {"spec", json::object{{"finalizers", json::array{"kubernetes"}}}},
                     {"status", json::object{{"phase", "Active"}}}});
  }
  // The modulo over namespaces below would divide by zero on an empty list. Only the name is added
  // here; no Namespace object is made for it. CRD objects have a fallback of their own, so a shape
  // with CRDs alone does not need this.
  if (namespaces.empty() && (shape.pods > 0 || shape.configmaps_per_namespace > 0 || shape.secrets_per_namespace > 0)) {
    namespaces.push_back("default");
  }
  std::vector<std::string> nodes;
  for (int i = 0; i < shape.nodes; ++i) {
    auto node = Node(n, i, created);
    // The name is copied out before the node is moved into the store at the end of the loop.
    nodes.push_back(GetString(node, "metadata.name"));
    if (shape.metrics) {
      // CPU is in nanocores: the draw gives 0.15 to just under 0.95 cores, and memory stays below
      // 4500000Ki, both within what the node reports as allocatable. Turning metrics off skips
      // these draws and so changes the names generated later.
      put(json::object{{"apiVersion", "metrics.k8s.io/v1beta1"},
                       {"kind", "NodeMetrics"},
                       {"metadata", json::object{{"name", nodes.back()}, {"creationTimestamp", created}}},
                       {"timestamp", created},
                       {"window", "20.05s"},
                       {"usage", json::object{{"cpu", fmt::format("{}n", 150000000 + n.Next() % 800000000)},
                                              {"memory", fmt::format("{}Ki", 1500000 + n.Next() % 3000000)}}}});
    }
    put(std::move(node));
  }
  // Pods need a node name, and the modulo below needs a list that is not empty. As with the
  // namespace, no Node object is made.
  if (nodes.empty() && shape.pods > 0) nodes.push_back("node-0");
  // A replica count of zero or less becomes 1, which keeps the division below valid.
  int replicas = std::max(1, shape.replicas);
  // Rounds up, so leftover pods get a deployment of their own: 10 pods with 3 replicas give (10 +
  // 2) / 3 = 4 deployments. With 0 pods and 3 replicas the result is 2 / 3 = 0, and none are made.
  int deployments = (shape.pods + replicas - 1) / replicas;
  int pod_index = 0;
  for (int d = 0; d < deployments; ++d) {
    // Deployments go round the namespaces: with two of them, deployments 0, 2 and 4 land in the
    // first.
    const std::string& ns = namespaces[static_cast<size_t>(d) % namespaces.size()];
    // The number keeps names unique once the 15 words are used up: deployment 0 is web-0 and
    // deployment 15 is web-15.
    std::string app = fmt::format("{}-{}", kApps[d % std::size(kApps)], d);
    std::string hash = n.Hash(10);
    // Both uids are drawn before any object is built, because the replica set refers to the
    // deployment's uid and the pods refer to the replica set's.
    std::string deploy_uid = n.Uid();
    std::string rs_name = app + "-" + hash;
    std::string rs_uid = n.Uid();
    // The last deployment takes only what remains: of 10 pods with 3 replicas, the fourth gets
    // min(3, 10 - 9) = 1. The specs and statuses below use this count, so they agree with the pods
    // really made.
    int count = std::min(replicas, shape.pods - pod_index);
    json::object selector{{"matchLabels", json::object{{"app", app}}}};
    json::object tmpl{{"metadata", json::object{{"labels", json::object{{"app", app}}}}},
                      {"spec", json::object{{"containers", json::array{json::object{
                                                               {"name", app},
                                                               {"image", kImages[(d + app.size()) % std::size(kImages)]},
                                                               {"ports", json::array{json::object{{"containerPort", 8080}, {"protocol", "TCP"}}}}}}}}}};
    put(json::object{{"apiVersion", "apps/v1"},
                     {"kind", "Deployment"},
                     {"metadata", json::object{{"name", app}, {"namespace", ns}, {"uid", deploy_uid},
                                               {"creationTimestamp", created}, {"generation", 1},
                                               {"labels", json::object{{"app", app}}},
                                               {"annotations", json::object{{"deployment.kubernetes.io/revision", "1"}}}}},
                     {"spec", json::object{{"replicas", count}, {"selector", selector}, {"template", tmpl},
                                           {"strategy", json::object{{"type", "RollingUpdate"},
                                                                     {"rollingUpdate", json::object{{"maxUnavailable", "25%"}, {"maxSurge", "25%"}}}}},
                                           {"revisionHistoryLimit", 10}, {"progressDeadlineSeconds", 600}}},
                     {"status", json::object{{"observedGeneration", 1}, {"replicas", count}, {"updatedReplicas", count},
                                             {"readyReplicas", count}, {"availableReplicas", count}}}});
    // A copy, because the hash label belongs only in the replica set's template, as the deployment
    // controller adds it there. Its selector asks for the hash too, so it matches only pods of
    // this one replica set, while the deployment and the service select by app alone.
    json::object rs_tmpl = tmpl;
    rs_tmpl["metadata"].as_object()["labels"].as_object()["pod-template-hash"] = hash;
    put(json::object{{"apiVersion", "apps/v1"},
                     {"kind", "ReplicaSet"},
                     {"metadata", json::object{{"name", rs_name}, {"namespace", ns}, {"uid", rs_uid},
                                               {"creationTimestamp", created}, {"generation", 1},
                                               {"labels", json::object{{"app", app}, {"pod-template-hash", hash}}},
                                               {"ownerReferences", json::array{OwnerRef("apps/v1", "Deployment", app, deploy_uid)}}}},
                     {"spec", json::object{{"replicas", count},
                                           {"selector", json::object{{"matchLabels", json::object{{"app", app}, {"pod-template-hash", hash}}}}},
                                           {"template", rs_tmpl}}},
                     {"status", json::object{{"replicas", count}, {"fullyLabeledReplicas", count}, {"readyReplicas", count},
                                             {"availableReplicas", count}, {"observedGeneration", 1}}}});
    put(json::object{{"apiVersion", "v1"},
                     {"kind", "Service"},
                     {"metadata", json::object{{"name", app}, {"namespace", ns}, {"creationTimestamp", created},
                                               {"labels", json::object{{"app", app}}}}},
                     {"spec", json::object{{"type", "ClusterIP"},
                                           {"clusterIP", fmt::format("10.96.{}.{}", d / 250, d % 250 + 2)},
                                           {"selector", json::object{{"app", app}}},
                                           {"ports", json::array{json::object{{"name", "http"}, {"port", 80},
                                                                              {"targetPort", 8080}, {"protocol", "TCP"}}}},
                                           {"sessionAffinity", "None"}}},
                     {"status", json::object{{"loadBalancer", json::object()}}}});
    // pod_index runs on across deployments and is not reset, since it drives node choice,
    // addresses and the remaining count above.
    for (int r = 0; r < count; ++r, ++pod_index) {
      // Round robin over the nodes: with 3 nodes, pod 4 goes to the second.
      const std::string& node = nodes[static_cast<size_t>(pod_index) % nodes.size()];
      json::object pod = Pod(n, ns, app, rs_name, rs_uid, hash, node, pod_index, created);
      // Name and uid are random, so they are read back from the built pod; the metrics, events and
      // logs below must refer to exactly these. They are copies and do not depend on the pod,
      // which is moved away at the end.
      std::string pod_name = GetString(pod, "metadata.name");
      std::string pod_uid = GetString(pod, "metadata.uid");
      if (shape.metrics) {
        // Usage is 1 to just under 91 millicores and less than 220000Ki, so it stays below the
        // container's limits of 500m and 512Mi. The container name must equal the pod's for
        // clients to join the two.
        put(json::object{{"apiVersion", "metrics.k8s.io/v1beta1"},
                         {"kind", "PodMetrics"},
                         {"metadata", json::object{{"name", pod_name}, {"namespace", ns}, {"creationTimestamp", created},
                                                   {"labels", json::object{{"app", app}, {"pod-template-hash", hash}}}}},
                         {"timestamp", created},
                         {"window", "18.242s"},
                         {"containers", json::array{json::object{
                                            {"name", app},
                                            {"usage", json::object{{"cpu", fmt::format("{}n", 1000000 + n.Next() % 90000000)},
                                                                   {"memory", fmt::format("{}Ki", 20000 + n.Next() % 200000)}}}}}}});
      }
      for (int e = 0; e < shape.events_per_pod; ++e) {
        // Each row holds reason, type and message. The position of a row matters: the tests on e %
        // 5 below decide which arguments its message gets and which component reports it, so
        // reordering or adding rows means changing those tests too.
        static const char* kReasons[][3] = {{"Scheduled", "Normal", "Successfully assigned {}/{} to {}"},
                                            {"Pulled", "Normal", "Container image already present on machine"},
                                            {"Created", "Normal", "Created container {}"},
                                            {"Started", "Normal", "Started container {}"},
                                            {"Unhealthy", "Warning", "Liveness probe failed: HTTP probe failed with statuscode: 500"}};
        // Wraps round after the last row: 7 events for a pod give all five rows, then Scheduled
        // and Pulled again.
        const auto& reason = kReasons[e % std::size(kReasons)];
        // Row 0 takes namespace, pod and node; rows 2 and 3 take the container name; rows 1 and 4
        // are used as they stand. The format strings are chosen at run time, so the compiler
        // cannot check them, and a row with more placeholders than arguments throws.
        std::string message = e % 5 == 0 ? fmt::format(fmt::runtime(reason[2]), ns, pod_name, node)
                                         : e % 5 == 2 || e % 5 == 3 ? fmt::format(fmt::runtime(reason[2]), app)
                                                                    : std::string(reason[2]);
        // The random suffix keeps event names apart when one pod has several events with the same
        // reason. The involvedObject carries the pod's uid, so events can be tied to this pod and
        // not just to its name.
        put(json::object{{"apiVersion", "v1"},
                         {"kind", "Event"},
                         {"metadata", json::object{{"name", fmt::format("{}.{}", pod_name, n.Hex(16))}, {"namespace", ns},
                                                   {"creationTimestamp", created}}},
                         {"involvedObject", json::object{{"kind", "Pod"}, {"namespace", ns}, {"name", pod_name},
                                                         {"uid", pod_uid}, {"apiVersion", "v1"}}},
                         {"reason", reason[0]},
                         {"message", message},
                         {"source", json::object{{"component", e % 5 == 0 ? "default-scheduler" : "kubelet"}, {"host", node}}},
                         {"firstTimestamp", created},
                         {"lastTimestamp", created},
                         {"count", 1},
                         {"type", reason[1]},
                         {"reportingComponent", e % 5 == 0 ? "default-scheduler" : "kubelet"},
                         {"reportingInstance", node}});
      }
      if (log) {
        std::string text;
        // Durations run from 3 ms to 42 ms and then repeat, as 3 + l % 40. Each line takes the
        // current time, not the creation time that the objects share.
        for (int l = 0; l < shape.log_lines; ++l) {
          text += fmt::format("{} level=info msg=\"handled request\" method=GET path=/api/items/{} status=200 duration={}ms\n",
                              Time::NowUTC().FormatRFC3339(), l, 3 + l % 40);
        }
        // Drops the newline after the last line. With no log lines the text is empty, so there is
        // nothing to pop and the callback is not called.
        if (!text.empty()) {
          text.pop_back();
          log(ns, pod_name, app, text);
        }
      }
      // Stored last, because the move gives up the pod's contents.
      put(std::move(pod));
    }
  }
  for (const auto& ns : namespaces) {
    // Names restart at config-0 in each namespace, which is no clash because the namespace is part
    // of an object's identity.
    for (int c = 0; c < shape.configmaps_per_namespace; ++c) {
      put(json::object{{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", json::object{{"name", fmt::format("config-{}", c)}, {"namespace", ns}, {"creationTimestamp", created}}},
                       {"data", json::object{{"app.properties", "mode=production\nworkers=4\n"}, {"feature-flags", "beta=false"}}}});
    }
    // Values under data are base64 text, the form that the Secret API requires there; plain text
    // would make clients fail to decode them.
    for (int s = 0; s < shape.secrets_per_namespace; ++s) {
      put(json::object{{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", json::object{{"name", fmt::format("secret-{}", s)}, {"namespace", ns}, {"creationTimestamp", created}}},
                       {"type", "Opaque"},
                       {"data", json::object{{"username", "YWRtaW4="}, {"password", "czCrveV2OZQow9Z2v2Ne"}}}});
    }
  }
  // Each CRD has its own group, kind, plural and short name, built from c, so no two of them
  // collide in discovery.
  for (int c = 0; c < shape.crds; ++c) {
    std::string group = fmt::format("group{}.example.com", c);
    std::string kind = fmt::format("Widget{}", c);
    std::string plural = fmt::format("widget{}s", c);
    // In Kubernetes, a schema that preserves unknown fields lets objects keep fields it does not
    // declare, such as the spec.size set below.
    json::object schema{{"openAPIV3Schema", json::object{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}};
    // Kubernetes requires a CRD to be named plural.group; for c = 2 that is
    // widget2s.group2.example.com. The Established condition marks the type as already served, so
    // clients that wait for it go on at once.
    put(json::object{
        {"apiVersion", "apiextensions.k8s.io/v1"},
        {"kind", "CustomResourceDefinition"},
        {"metadata", json::object{{"name", plural + "." + group}, {"creationTimestamp", created}}},
        {"spec", json::object{{"group", group},
                              {"names", json::object{{"plural", plural}, {"singular", fmt::format("widget{}", c)}, {"kind", kind},
                                                     {"listKind", kind + "List"}, {"shortNames", json::array{fmt::format("wg{}", c)}}}},
                              {"scope", "Namespaced"},
                              {"versions", json::array{json::object{{"name", "v1"}, {"served", true}, {"storage", true}, {"schema", schema},
                                                                    {"subresources", json::object{{"status", json::object()}}},
                                                                    {"additionalPrinterColumns", json::array{json::object{
                                                                        {"name", "Size"}, {"type", "integer"}, {"jsonPath", ".spec.size"}}}}}}}}},
        {"status", json::object{{"conditions", json::array{json::object{{"type", "Established"}, {"status", "True"}}}},
                                {"acceptedNames", json::object{{"plural", plural}, {"kind", kind}}},
                                {"storedVersions", json::array{"v1"}}}}});
    // Made after its CRD, which defines the kind. The size is c + 1, so the Size column, which
    // reads .spec.size, shows a different number for each kind.
    put(json::object{{"apiVersion", group + "/v1"},
                     {"kind", kind},
                     {"metadata", json::object{{"name", fmt::format("widget-{}", c)},
                                               {"namespace", namespaces.empty() ? "default" : namespaces[0]},
                                               {"creationTimestamp", created}}},
                     {"spec", json::object{{"size", c + 1}}}});
  }
  return made;
}

// Works in two phases: it reads and parses all the files first, then sorts the objects and stores
// them. A file that does not parse therefore fails the call before anything is stored, while an
// object the store refuses ends the call with the earlier ones already in place.
Result<size_t> LoadFixtures(Store& store, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload reports failure by its result instead of throwing, so a bad path
  // becomes an ordinary error.
  if (!fs::is_directory(dir, ec)) return Failf("fake apiserver: fixtures folder {} does not exist", dir);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Compares case-sensitively and looks only at the folder itself, not at its subfolders.
    auto ext = e.path().extension();
    if (ext == ".yaml" || ext == ".yml" || ext == ".json") files.push_back(e.path());
  }
  // CRDs and namespaces first, whatever the file names.
  std::sort(files.begin(), files.end());
  std::vector<json::object> objects;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    // JSON files go through the same call, as JSON is in practice a subset of YAML. The result is
    // an array with one entry for each document.
    auto docs = YamlToJson(ss.str(), true);
    if (!docs) return Failf("fake apiserver: {}: {}", f.string(), docs.error().message);
    for (auto& d : docs->as_array()) {
      // Skips documents that are not objects, such as an empty one between two separators.
      if (!d.is_object()) continue;
      std::string kind = GetString(d.as_object(), "kind");
      // A typed list such as PodList is replaced by its items, each of which must carry its own
      // kind. The items check leaves alone a custom kind whose name merely ends in List.
      if (kind.size() > 4 && kind.ends_with("List") && d.as_object().contains("items")) {
        for (auto& item : d.as_object()["items"].as_array()) {
          if (item.is_object()) objects.push_back(item.as_object());
        }
      } else {
        objects.push_back(d.as_object());
      }
    }
  }
  // Lower ranks load first: a custom resource may need its CRD, and a namespaced object its
  // namespace, wherever in the files they stand.
  auto rank = [](const json::object& o) {
    std::string kind = GetString(o, "kind");
    return kind == "CustomResourceDefinition" ? 0 : kind == "Namespace" ? 1 : 2;
  };
  // The sort must be stable, so that objects of equal rank keep the order of their files and
  // documents. A CRD in z.yaml still moves ahead of a Pod in a.yaml.
  std::stable_sort(objects.begin(), objects.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  size_t n = 0;
  for (auto& o : objects) {
    // The object is moved into the store, so the vector's elements must not be read after this
    // loop.
    auto r = store.Put(std::move(o));
    if (!r) return Failf("fake apiserver: fixture: {}", r.error().message);
    ++n;
  }
  return n;
}

// LoadFixtures returns an error when this folder is not there, so the macro must name one that
// exists where the tests run.
std::string DefaultFixturesDir() { return FAKE_APISERVER_FIXTURES; }

}  // namespace halcyra::fake
