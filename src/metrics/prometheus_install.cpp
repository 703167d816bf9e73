// Installation of a small single-replica Prometheus: the namespace when
// missing, six objects created in order (each left alone when it already
// exists), a readiness poll on the provider's clock, and the cluster's
// cached detection dropped. Nothing is rolled back: a failed installation
// says what it created, so the user can remove the cluster-wide objects.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json_fields.h"
#include "common/strings.h"
#include "logger/logger.h"
#include "metrics/prometheus.h"

namespace halcyra::metrics {

namespace json = boost::json;

namespace {

// Kubernetes mounts a pod's service account token and CA certificate here. The paths built from it
// go into the scrape configuration and are opened inside the Prometheus pod, not by this process.
constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// An empty list becomes "none", so that no field of the log and error texts built by Install is
// left blank.
std::string JoinOrNone(const std::vector<std::string>& items) {
  return items.empty() ? std::string("none") : fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

// Joins YAML text by hand, so the indentation inside the literals is part of the result. The HTTPS
// block goes into the API server, node and cAdvisor jobs, between their discovery and relabel
// sections; the pod job goes without it and keeps the default scheme, plain HTTP.
std::string PrometheusProvider::PrometheusScrapeConfig() {
  std::string ca = fmt::format("{}/ca.crt", kServiceAccountDir);
  std::string token = fmt::format("{}/token", kServiceAccountDir);
  // The four leading spaces make these keys siblings of "kubernetes_sd_configs" within a job. Only
  // this piece passes through fmt; the others are appended as they are, since fmt would take the
  // braces of "${1}" in the last one for a placeholder.
  std::string https = fmt::format(R"(    scheme: https
    tls_config:
      ca_file: {}
    bearer_token_file: {}
)",
                                  ca, token);
  std::string out = R"(global:
  scrape_interval: 15s
  evaluation_interval: 15s
scrape_configs:
  - job_name: kubernetes-apiservers
    kubernetes_sd_configs:
      - role: endpoints
)";
  out += https;
  // The three labels are joined with ';' and must match the regex as a whole, so of all discovered
  // endpoints only the "https" port of the "kubernetes" service in "default" is kept.
  out += R"(    relabel_configs:
      - source_labels: [__meta_kubernetes_namespace, __meta_kubernetes_service_name, __meta_kubernetes_endpoint_port_name]
        separator: ';'
        action: keep
        regex: 'default;kubernetes;https'
  - job_name: kubernetes-nodes
    kubernetes_sd_configs:
      - role: node
)";
  out += https;
  // Pods are scraped only when their scrape annotation is "true". The address rule swaps the
  // discovered port for the annotated one: "pod-a:8080;9102" becomes "pod-a:9102". Without a port
  // annotation the joined text is "pod-a:8080;", which does not match, and the address stays as
  // discovered.
  out += R"(    relabel_configs:
      - action: labelmap
        regex: '__meta_kubernetes_node_label_(.+)'
  - job_name: kubernetes-pods
    kubernetes_sd_configs:
      - role: pod
    relabel_configs:
      - source_labels: [__meta_kubernetes_pod_annotation_prometheus_io_scrape]
        action: keep
        regex: 'true'
      - source_labels: [__meta_kubernetes_pod_annotation_prometheus_io_path]
        action: replace
        target_label: __metrics_path__
        regex: '(.+)'
      - source_labels: [__address__, __meta_kubernetes_pod_annotation_prometheus_io_port]
        action: replace
        regex: '([^:]+)(?::\d+)?;(\d+)'
        replacement: '$1:$2'
        target_label: __address__
      - action: labelmap
        regex: '__meta_kubernetes_pod_label_(.+)'
      - source_labels: [__meta_kubernetes_namespace]
        action: replace
        target_label: kubernetes_namespace
      - source_labels: [__meta_kubernetes_pod_name]
        action: replace
        target_label: kubernetes_pod_name
  - job_name: kubernetes-cadvisor
    kubernetes_sd_configs:
      - role: node
)";
  out += https;
  // Each node remains a target of its own, but its address is replaced by the API server's and the
  // node name moves into the path: "worker-1" is read from
  // "/api/v1/nodes/worker-1/proxy/metrics/cadvisor". This way of reading needs the "nodes/proxy"
  // resource in the ClusterRole below.
  out += R"(    relabel_configs:
      - action: labelmap
        regex: '__meta_kubernetes_node_label_(.+)'
      - target_label: __address__
        replacement: 'kubernetes.default.svc:443'
      - source_labels: [__meta_kubernetes_node_name]
        regex: '(.+)'
        target_label: __metrics_path__
        replacement: '/api/v1/nodes/${1}/proxy/metrics/cadvisor'
)";
  return out;
}

// The order matters: the account, its permissions and the configuration come before the Deployment
// whose pod uses them, so the pod need not wait for a missing account or volume when it starts.
std::vector<json::object> PrometheusProvider::generateManifests(const std::string& ns) {
  // One label set serves the Deployment's selector, its pod template and the Service's selector.
  // Kubernetes rejects a Deployment whose selector does not match its template, and a Service with
  // another selector would have no endpoints.
  json::object labels{{"app", "prometheus"}};
  json::array verbs{"get", "list", "watch"};
  std::vector<json::object> out;
  out.push_back({{"apiVersion", "v1"},
                 {"kind", "ServiceAccount"},
                 {"metadata", {{"name", "prometheus"}, {"namespace", ns}}}});
  // Cluster-scoped, hence no namespace in the metadata. The name is repeated in the binding's
  // roleRef and in the clean-up hint of Install, so a rename has to reach all three.
  out.push_back(
      {{"apiVersion", "rbac.authorization.k8s.io/v1"},
       {"kind", "ClusterRole"},
       {"metadata", {{"name", "prometheus-halcyra"}}},
       {"rules",
        json::array{
            json::object{{"apiGroups", json::array{""}},
                         {"resources", json::array{"nodes", "nodes/metrics", "nodes/proxy", "services", "endpoints", "pods"}},
                         {"verbs", verbs}},
            json::object{{"apiGroups", json::array{"extensions"}}, {"resources", json::array{"ingresses"}}, {"verbs", verbs}},
            json::object{{"nonResourceURLs", json::array{"/metrics", "/metrics/cadvisor"}}, {"verbs", json::array{"get"}}},
        }}});
  out.push_back({{"apiVersion", "rbac.authorization.k8s.io/v1"},
                 {"kind", "ClusterRoleBinding"},
                 {"metadata", {{"name", "prometheus-halcyra"}}},
                 {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "prometheus-halcyra"}}},
                 {"subjects", json::array{json::object{{"kind", "ServiceAccount"}, {"name", "prometheus"}, {"namespace", ns}}}}});
  // The data key becomes the file name in the mounted volume: "prometheus.yml" under the mount
  // path "/etc/prometheus" gives the path passed as "--config.file".
  out.push_back({{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "prometheus-config"}, {"namespace", ns}}},
                 {"data", {{"prometheus.yml", PrometheusScrapeConfig()}}}});
  json::object container{
      {"name", "prometheus"},
      {"image", "prom/prometheus:v2.45.0"},
      {"args", json::array{"--config.file=/etc/prometheus/prometheus.yml", "--storage.tsdb.path=/prometheus/",
                           "--storage.tsdb.retention.time=7d", "--web.console.libraries=/etc/prometheus/console_libraries",
                           "--web.console.templates=/etc/prometheus/consoles"}},
      {"ports", json::array{json::object{{"containerPort", 9090}, {"name", "web"}}}},
      {"resources", {{"requests", {{"cpu", "250m"}, {"memory", "512Mi"}}}, {"limits", {{"cpu", "1000m"}, {"memory", "2Gi"}}}}},
      {"volumeMounts", json::array{json::object{{"name", "prometheus-config"}, {"mountPath", "/etc/prometheus"}},
                                   json::object{{"name", "prometheus-storage"}, {"mountPath", "/prometheus"}}}}};
  // The storage volume is an emptyDir, so collected data goes when the pod is removed, even within
  // the seven days of retention.
  out.push_back(
      {{"apiVersion", "apps/v1"},
       {"kind", "Deployment"},
       {"metadata", {{"name", "prometheus"}, {"namespace", ns}, {"labels", labels}}},
       {"spec",
        {{"replicas", 1},
         {"selector", {{"matchLabels", labels}}},
         {"template",
          {{"metadata", {{"labels", labels}}},
           {"spec",
            {{"serviceAccountName", "prometheus"},
             {"containers", json::array{container}},
             {"volumes", json::array{json::object{{"name", "prometheus-config"}, {"configMap", {{"name", "prometheus-config"}}}},
                                     json::object{{"name", "prometheus-storage"}, {"emptyDir", json::object{}}}}}}}}}}}});
  // The name contains "prometheus", which discovery looks for in Service names, so a later
  // detection can consider this installation.
  out.push_back({{"apiVersion", "v1"},
                 {"kind", "Service"},
                 {"metadata", {{"name", "prometheus"}, {"namespace", ns}, {"labels", labels}}},
                 {"spec",
                  {{"selector", labels},
                   {"ports", json::array{json::object{{"port", 9090}, {"targetPort", 9090}, {"name", "web"}}}}}}});
  return out;
}

// The six generated kinds are all answered by the table. Other kinds get a lower-case name plus
// "s", so a kind with a different plural needs a row of its own.
kube::GroupVersionResource PrometheusProvider::getGVRForManifest(const json::object& manifest) {
  std::string kind = json_fields::Text(&manifest, "kind");
  if (kind == "Service") return {"", "v1", "services"};
  if (kind == "ConfigMap") return {"", "v1", "configmaps"};
  if (kind == "Deployment") return {"apps", "v1", "deployments"};
  if (kind == "ClusterRole") return {"rbac.authorization.k8s.io", "v1", "clusterroles"};
  if (kind == "ServiceAccount") return {"", "v1", "serviceaccounts"};
  if (kind == "ClusterRoleBinding") return {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"};
  std::string api_version = json_fields::Text(&manifest, "apiVersion");
  std::string resource = ToLower(kind) + "s";
  size_t slash = api_version.find('/');
  // Exactly one slash splits group from version: "apps/v1" gives "apps" and "v1". With no slash,
  // as in "v1", the whole text is the version and the group is empty, which means the core API.
  if (slash != std::string::npos && api_version.find('/', slash + 1) == std::string::npos) {
    return {api_version.substr(0, slash), api_version.substr(slash + 1), resource};
  }
  return {"", api_version.substr(0, slash), resource};
}

// A failed manifest does not stop the ones after it, so the report covers all six and one run
// shows every problem.
PrometheusProvider::InstallReport PrometheusProvider::installWithManifests(const Context& ctx,
                                                                           const kube::DynamicClient& client,
                                                                           const std::string& ns) {
  InstallReport report;
  for (const auto& manifest : generateManifests(ns)) {
    kube::GroupVersionResource gvr = getGVRForManifest(manifest);
    std::string kind = json_fields::Text(&manifest, "kind");
    std::string name = kind + "/" + json_fields::Text(json_fields::Map(&manifest, "metadata"), "name");
    // A cluster-scoped object must be created without a namespace in the request path. The group
    // test treats everything in the RBAC group as cluster-wide, so a namespaced Role added to the
    // manifests would have to be told apart here.
    bool cluster_wide = gvr.group == "rbac.authorization.k8s.io" || kind == "ClusterRole" || kind == "ClusterRoleBinding";
    kube::ResourceClient resource = client.Resource(gvr);
    if (!cluster_wide) resource = resource.Namespace(ns);
    auto created = resource.Create(ctx, manifest);
    if (created) {
      report.created.push_back(name);
    } else if (created.error().message().find("already exists") != std::string::npos) {
      report.existing.push_back(name);
    } else {
      logger::Logf("Failed to create {} for Prometheus in namespace {}: {}", name, ns, created.error().message());
      report.failed.push_back(name + " (" + created.error().message() + ")");
    }
  }
  return report;
}

Status PrometheusProvider::Install(const std::string& cluster, const std::string& ns) {
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get cluster client", client.error()));
  // One deadline for every cluster call, measured on the provider's clock
  // for the poll and on the wall clock for the calls themselves.
  Context ctx = Context::WithTimeout(Context::Background(), options_.install_deadline);
  auto deadline = clock_.SteadyNow() + std::chrono::duration_cast<Clock::Duration>(options_.install_deadline);
  std::vector<std::string> created_namespace;
  // Any failed get leads to a create attempt, not just "not found"; if the create fails too, the
  // installation ends before any manifest is sent.
  if (auto got = client->Namespaces().Get(ctx, ns); !got) {
    json::object namespace_object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    auto made = client->Namespaces().Create(ctx, namespace_object);
    if (!made) return Fail(Error::Wrap("failed to create namespace", made.error()));
    created_namespace.push_back("Namespace/" + ns);
  }
  auto dynamic = k8s_->GetDynamicClient(cluster);
  if (!dynamic) return Fail(Error::Wrap("failed to get dynamic client", dynamic.error()));
  InstallReport report = installWithManifests(ctx, *dynamic, ns);
  // The namespace was made first, so it goes to the front to keep the list in creation order.
  report.created.insert(report.created.begin(), created_namespace.begin(), created_namespace.end());

  bool ready = false;
  // Sleeps before each look, since a new Deployment needs time to start. With the defaults the
  // looks come about 5 to 120 seconds after the manifests, well inside the 300-second deadline
  // unless the earlier calls were slow. A failed get just counts as a round without a ready
  // replica.
  for (int round = 0; round < options_.install_poll_rounds && !ready; ++round) {
    if (!clock_.SleepFor(ctx, options_.install_poll_interval)) break;
    if (clock_.SteadyNow() > deadline) break;  // the remaining gets would fail
    auto deployment = client->Deployments(ns).Get(ctx, "prometheus");
    if (deployment) {
      const json::object* status = json_fields::Map(json_fields::Map(&*deployment), "status");
      ready = json_fields::Int(status, "readyReplicas") >= 1;
    }
  }
  // Done before the outcome is judged, because a cached "not found" could otherwise hide the new
  // Prometheus for up to 30 minutes. The match is by prefix, so clearing "prod" also clears
  // "prod-eu", which costs that cluster a fresh detection.
  cache_->DeleteByPrefix(cache::BuildKey("prometheus-info", cluster));

  // Both conditions are needed: a ready replica does not make up for a failed manifest. Objects
  // that already existed do not count against success.
  if (report.failed.empty() && ready) {
    logger::Logf("Installed Prometheus in namespace {} of cluster {} (created: {}; already there: {})", ns, cluster,
                 JoinOrNone(report.created), JoinOrNone(report.existing));
    return {};
  }
  std::string message = fmt::format("prometheus installation in namespace {} is incomplete: created: {}; already existed: {}; failed: {}",
                                    ns, JoinOrNone(report.created), JoinOrNone(report.existing),
                                    JoinOrNone(report.failed));
  if (!ready) {
    message += fmt::format("; Deployment/prometheus had no ready replica after {} polls of {} s",
                           options_.install_poll_rounds,
                           std::chrono::duration_cast<std::chrono::seconds>(options_.install_poll_interval).count());
  }
  message += "; nothing was removed (delete ClusterRole/prometheus-halcyra and ClusterRoleBinding/prometheus-halcyra by "
             "hand when they are not wanted)";
  logger::Logf("Prometheus installation in cluster {} failed: {}", cluster, message);
  return Fail(Error(message));
}

}  // namespace halcyra::metrics
