/*
 * Produces starting YAML for a new Kubernetes object, either from fixed texts chosen by kind or
 * from the OpenAPI schema in a CustomResourceDefinition. For a definition, the schema of the
 * requested version is located, its spec (or, without one, its other top-level properties) is
 * walked recursively, and each property goes to the writer for defaults, arrays or simple fields.
 * Required simple fields become live placeholder lines, optional ones commented lines, and
 * defaults are written live. Depth counts steps of two spaces and must be passed on consistently,
 * since the indentation is the YAML structure. The functions share only constant tables and return
 * their text, so they keep no state between calls. Turning a kind into its plural resource name is
 * a separate lookup with suffix rules as fallback.
 */
#include "api/templates.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/strings.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

// Exact, case-sensitive kinds, consulted before the suffix rules in getResourceName. Some rows are
// needed because the rules would fail: "Endpoints" would become "endpointses". The array size must
// follow the number of rows; a size too large leaves empty pairs that would match an empty kind.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kResourceNames{{
    {"Pod", "pods"},
    {"Service", "services"},
    {"ConfigMap", "configmaps"},
    {"Secret", "secrets"},
    {"Deployment", "deployments"},
    {"StatefulSet", "statefulsets"},
    {"DaemonSet", "daemonsets"},
    {"ReplicaSet", "replicasets"},
    {"Job", "jobs"},
    {"CronJob", "cronjobs"},
    {"Ingress", "ingresses"},
    {"IngressClass", "ingressclasses"},
    {"PersistentVolume", "persistentvolumes"},
    {"PersistentVolumeClaim", "persistentvolumeclaims"},
    {"ServiceAccount", "serviceaccounts"},
    {"Role", "roles"},
    {"RoleBinding", "rolebindings"},
    {"ClusterRole", "clusterroles"},
    {"ClusterRoleBinding", "clusterrolebindings"},
    {"Namespace", "namespaces"},
    {"Node", "nodes"},
    {"NetworkPolicy", "networkpolicies"},
    {"HorizontalPodAutoscaler", "horizontalpodautoscalers"},
    {"VerticalPodAutoscaler", "verticalpodautoscalers"},
    {"StorageClass", "storageclasses"},
    {"PriorityClass", "priorityclasses"},
    {"ResourceQuota", "resourcequotas"},
    {"LimitRange", "limitranges"},
    {"PodDisruptionBudget", "poddisruptionbudgets"},
    {"EndpointSlice", "endpointslices"},
    {"Endpoints", "endpoints"},
    {"Event", "events"},
    {"VolumeAttachment", "volumeattachments"},
    {"CSINode", "csinodes"},
    {"CSIDriver", "csidrivers"},
    {"CSIStorageCapacity", "csistoragecapacities"},
    {"ValidatingWebhookConfiguration", "validatingwebhookconfigurations"},
    {"MutatingWebhookConfiguration", "mutatingwebhookconfigurations"},
    {"CustomResourceDefinition", "customresourcedefinitions"},
    {"APIService", "apiservices"},
    {"TokenReview", "tokenreviews"},
    {"SubjectAccessReview", "subjectaccessreviews"},
    {"SelfSubjectAccessReview", "selfsubjectaccessreviews"},
    {"LocalSubjectAccessReview", "localsubjectaccessreviews"},
    {"Lease", "leases"},
    {"RuntimeClass", "runtimeclasses"},
    {"PodTemplate", "podtemplates"},
    {"ReplicationController", "replicationcontrollers"},
    {"Certificate", "certificates"},
    {"CertificateSigningRequest", "certificatesigningrequests"},
    {"Issuer", "issuers"},
    {"ClusterIssuer", "clusterissuers"},
}};

// ----- built-in templates

std::string Head(std::string_view api_version, std::string_view kind, bool namespaced = true) {
  // Ends with a line break, so that a body starting at column 0 can be appended directly.
  std::string head = fmt::format("apiVersion: {}\nkind: {}\nmetadata:\n  name: <Fill here>\n", api_version, kind);
  if (namespaced) head += "  namespace: default\n";
  return head;
}

// The selector, template labels and the start of the one container item of
// the pod-owning workloads (indentation of spec's children).
constexpr std::string_view kWorkloadSelectorAndTemplate =
    "  selector:\n"
    "    matchLabels:\n"
    "      app: <Fill here - required>\n"
    "  template:\n"
    "    metadata:\n"
    "      labels:\n"
    "        app: <Fill here - must match selector>\n"
    "    spec:\n"
    "      containers:\n"
    "      - name: <Fill here>\n"
    "        image: <Fill here - required>";

// Starts with a line break because the preceding constant ends without one. The comment marks
// stand at the column of the container's "image" key, so removing "# " from a line turns it into a
// proper field of that container.
constexpr std::string_view kWorkloadContainerComments =
    "\n"
    "        # ports:\n"
    "        # - containerPort: 8080\n"
    "        # resources:\n"
    "        #   requests:\n"
    "        #     memory: \"64Mi\"\n"
    "        #     cpu: \"250m\"\n"
    "        #   limits:\n"
    "        #     memory: \"128Mi\"\n"
    "        #     cpu: \"500m\"";

// Used for both Role and ClusterRole; the empty group name denotes the core API group, where pods
// live.
constexpr std::string_view kRules =
    "rules:\n"
    "- apiGroups: [\"\"]\n"
    "  resources: [\"pods\"]\n"
    "  verbs: [\"get\", \"list\", \"watch\"]";

// The part of a built-in template below metadata, without a final line break. Each kind in
// kBuiltIns except Ingress needs a branch here, or its template would end after the metadata.
std::string BuiltInBody(std::string_view kind) {
  if (kind == "Pod") {
    return "spec:\n"
           "  containers:\n"
           "  - name: <Fill here>\n"
           "    image: <Fill here - required>\n"
           "    # ports:\n"
           "    # - containerPort: 80";
  }
  if (kind == "Service") {
    return "spec:\n"
           "  selector:\n"
           "    app: <Fill here - required>\n"
           "  ports:\n"
           "  - port: 80\n"
           "    targetPort: 8080\n"
           "    # nodePort: 30000  # For NodePort type\n"
           "  # type: ClusterIP  # Options: ClusterIP, NodePort, LoadBalancer";
  }
  if (kind == "ConfigMap") {
    return "data:\n"
           "  # key: value";
  }
  if (kind == "Secret") {
    return "type: Opaque  # Options: Opaque, kubernetes.io/tls, kubernetes.io/dockerconfigjson\n"
           "data:\n"
           "  # key: <base64 encoded value>\n"
           "stringData:\n"
           "  # key: value  # Use stringData for automatic base64 encoding";
  }
  if (kind == "Deployment") {
    return fmt::format("spec:\n  replicas: 1\n{}{}", kWorkloadSelectorAndTemplate, kWorkloadContainerComments);
  }
  if (kind == "StatefulSet") {
    // The indentation tells where the optional parts belong: the volume mounts stand at the
    // container's fields, the claim templates at the children of the outer spec.
    return fmt::format(
        "spec:\n  serviceName: <Fill here - required>\n  replicas: 1\n{}{}\n"
        "        # volumeMounts:\n"
        "        # - name: data\n"
        "        #   mountPath: /data\n"
        "  # volumeClaimTemplates:\n"
        "  # - metadata:\n"
        "  #     name: data\n"
        "  #   spec:\n"
        "  #     accessModes: [ \"ReadWriteOnce\" ]\n"
        "  #     resources:\n"
        "  #       requests:\n"
        "  #         storage: 1Gi",
        kWorkloadSelectorAndTemplate, kWorkloadContainerComments);
  }
  if (kind == "DaemonSet") {
    // The tolerations are indented as a sibling of "containers", since they belong to the pod's
    // spec and not to the container.
    return fmt::format(
        "spec:\n{}\n"
        "      # tolerations:\n"
        "      # - key: node-role.kubernetes.io/master\n"
        "      #   effect: NoSchedule",
        kWorkloadSelectorAndTemplate);
  }
  if (kind == "Job") {
    // No selector is offered, because Kubernetes generates one for a Job. The restart policy has
    // to be spelled out: the pod default, Always, is refused for Jobs.
    return "spec:\n"
           "  template:\n"
           "    spec:\n"
           "      containers:\n"
           "      - name: <Fill here>\n"
           "        image: <Fill here - required>\n"
           "        command: <Fill here - required>\n"
           "      restartPolicy: Never\n"
           "  # backoffLimit: 4";
  }
  if (kind == "CronJob") {
    // The same pod part as for a Job, but nested one level deeper under jobTemplate. The sample
    // schedule is valid as it stands and fires every five minutes.
    return "spec:\n"
           "  schedule: \"*/5 * * * *\"  # <Fill here - cron expression>\n"
           "  jobTemplate:\n"
           "    spec:\n"
           "      template:\n"
           "        spec:\n"
           "          containers:\n"
           "          - name: <Fill here>\n"
           "            image: <Fill here - required>\n"
           "            command: <Fill here - required>\n"
           "          restartPolicy: OnFailure";
  }
  if (kind == "PersistentVolumeClaim") {
    return "spec:\n"
           "  accessModes:\n"
           "  - ReadWriteOnce  # Options: ReadWriteOnce, ReadOnlyMany, ReadWriteMany\n"
           "  resources:\n"
           "    requests:\n"
           "      storage: 1Gi\n"
           "  # storageClassName: standard";
  }
  if (kind == "ServiceAccount") {
    return "# secrets:\n"
           "# - name: <secret-name>";
  }
  if (kind == "Role" || kind == "ClusterRole") return std::string(kRules);
  if (kind == "RoleBinding" || kind == "ClusterRoleBinding") {
    // A RoleBinding lives in the "default" namespace that Head writes, so its subject is given the
    // same one. A ClusterRoleBinding has no namespace to borrow, so the user must name the
    // subject's. The kind of the referenced role follows the kind of the binding.
    bool cluster = kind == "ClusterRoleBinding";
    return fmt::format(
        "subjects:\n"
        "- kind: ServiceAccount\n"
        "  name: <Fill here - required>\n"
        "  namespace: {}\n"
        "roleRef:\n"
        "  kind: {}\n"
        "  name: <Fill here - required>\n"
        "  apiGroup: rbac.authorization.k8s.io",
        cluster ? "<Fill here - required>" : "default", cluster ? "ClusterRole" : "Role");
  }
  if (kind == "NetworkPolicy") {
    // Both directions are listed as policy types while the rules are only comments, so a policy
    // created without adding rules blocks all incoming and outgoing traffic of the selected pods.
    return "spec:\n"
           "  podSelector:\n"
           "    matchLabels:\n"
           "      app: <Fill here - required>\n"
           "  policyTypes:\n"
           "  - Ingress\n"
           "  - Egress\n"
           "  # ingress:\n"
           "  # - from:\n"
           "  #   - podSelector:\n"
           "  #       matchLabels:\n"
           "  #         app: allowed-app\n"
           "  #   ports:\n"
           "  #   - protocol: TCP\n"
           "  #     port: 80";
  }
  if (kind == "HorizontalPodAutoscaler") {
    // The metrics list has the shape of autoscaling/v2, so it must change together with the
    // version in kBuiltIns.
    return "spec:\n"
           "  scaleTargetRef:\n"
           "    apiVersion: apps/v1\n"
           "    kind: Deployment\n"
           "    name: <Fill here - required>\n"
           "  minReplicas: 1\n"
           "  maxReplicas: 10\n"
           "  metrics:\n"
           "  - type: Resource\n"
           "    resource:\n"
           "      name: cpu\n"
           "      target:\n"
           "        type: Utilization\n"
           "        averageUtilization: 80";
  }
  if (kind == "PodDisruptionBudget") {
    return "spec:\n"
           "  minAvailable: 1  # or use maxUnavailable\n"
           "  selector:\n"
           "    matchLabels:\n"
           "      app: <Fill here - required>";
  }
  return "";
}

// Pairs a kind that has a built-in template with the apiVersion written in its head.
struct BuiltIn {
  std::string_view kind;
  std::string_view api_version;
};

// Only these kinds get a specific text. A kind that is merely in kResourceNames, such as
// ReplicaSet, receives the generic skeleton.
constexpr std::array<BuiltIn, 19> kBuiltIns{{
    {"Pod", "v1"},
    {"Service", "v1"},
    {"ConfigMap", "v1"},
    {"Secret", "v1"},
    {"Deployment", "apps/v1"},
    {"StatefulSet", "apps/v1"},
    {"DaemonSet", "apps/v1"},
    {"Job", "batch/v1"},
    {"CronJob", "batch/v1"},
    {"Ingress", "networking.k8s.io/v1"},
    {"PersistentVolumeClaim", "v1"},
    {"ServiceAccount", "v1"},
    {"Role", "rbac.authorization.k8s.io/v1"},
    {"RoleBinding", "rbac.authorization.k8s.io/v1"},
    {"ClusterRole", "rbac.authorization.k8s.io/v1"},
    {"ClusterRoleBinding", "rbac.authorization.k8s.io/v1"},
    {"NetworkPolicy", "networking.k8s.io/v1"},
    {"HorizontalPodAutoscaler", "autoscaling/v2"},
    {"PodDisruptionBudget", "policy/v1"},
}};

// The Ingress template holds a commented annotation inside metadata, so it
// is written whole.
constexpr std::string_view kIngress =
    "apiVersion: networking.k8s.io/v1\n"
    "kind: Ingress\n"
    "metadata:\n"
    "  name: <Fill here>\n"
    "  namespace: default\n"
    "  # annotations:\n"
    "  #   nginx.ingress.kubernetes.io/rewrite-target: /\n"
    "spec:\n"
    "  # ingressClassName: nginx\n"
    "  rules:\n"
    "  - host: <Fill here - required>\n"
    "    http:\n"
    "      paths:\n"
    "      - path: /\n"
    "        pathType: Prefix\n"
    "        backend:\n"
    "          service:\n"
    "            name: <Fill here - required>\n"
    "            port:\n"
    "              number: 80";

// ----- schema generator

std::string Indent(int depth) { return std::string(static_cast<size_t>(std::max(depth, 0)) * 2, ' '); }

// Empty both for an absent key and for a value that is not a text, so the generator treats a
// malformed "type" like a missing one.
std::string TextField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Null when the key is absent or holds something other than an object. The pointer leads into o
// and is valid only as long as o is unchanged.
const json::object* MapField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// The texts of the list under `key`; anything but a list of texts counts
// as none (`required`, `enum`).
std::vector<std::string> TextList(const json::object& node, std::string_view key) {
  std::vector<std::string> values;
  const json::value* v = node.if_contains(key);
  if (!v || !v->is_array()) return values;
  for (const auto& e : v->get_array()) {
    // One element of another type voids the whole list. An enum of numbers therefore offers no
    // options, and the field is described by its type instead.
    if (!e.is_string()) return {};
    values.emplace_back(e.get_string());
  }
  return values;
}

// A float in the shortest text that reads back as the same number, in the
// exponent form below 1e-4 and from 1e6 on ("0.5", "1e+06"), as Go's %v.
std::string PlainFloat(double d) {
  // Large enough for both forms, since the fixed form is written only for exponents from -4 to 5.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    // Reads the exponent behind the "e". std::from_chars does not accept a plus, so it is stepped
    // over: "1e+06" is read from "06" and gives 6, while "5e-01" keeps its minus and gives -1.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  }
  // 0.5 is first written as "5e-01"; its exponent -1 is within the limits, so it is written again
  // as "0.5". For 1000000 the exponent is 6 and "1e+06" is returned as it is.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// A value in its plain text form: texts unquoted, integers in decimal,
// booleans as true/false; lists as "[a b]" and maps as "map[k:v]" (keys
// sorted) inside composite defaults.
std::string Plain(const json::value& v) {
  // Calls itself for the elements of lists and maps, so a composite value of any nesting ends up
  // on one line.
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return PlainFloat(v.get_double());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::null:
      return "<nil>";
    case json::kind::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.get_array().size(); ++i) {
        if (i) out += ' ';
        out += Plain(v.get_array()[i]);
      }
      return out + "]";
    }
    case json::kind::object: {
      // Keys are sorted through pointers into v, without copying the values, so the text does not
      // depend on the order in which the definition lists them.
      std::vector<std::pair<std::string_view, const json::value*>> entries;
      for (const auto& kv : v.get_object()) entries.emplace_back(kv.key(), &kv.value());
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ' ';
        // The object {"b": 1, "a": [2, 3]} becomes "map[a:[2 3] b:1]".
        out += fmt::format("{}:{}", entries[i].first, Plain(*entries[i].second));
      }
      return out + "]";
    }
  }
  // Each kind has returned above; this only gives the function a value on its formal last path.
  return "";
}

// Writes a property with its schema default as live YAML, whether the property is required or not.
// A list or map gets one line per entry one level deeper; anything composite inside an entry is
// flattened to a single line by Plain. The list [80, 443] named "ports" at depth 1 gives "
// ports:", "    - 80" and "    - 443".
std::string formatDefaultValue(std::string_view name, const json::value& value, int depth) {
  std::string ind = Indent(depth);
  if (const auto* list = value.if_array()) {
    // The brackets are needed: a bare "name:" with nothing below it would be read as null, not as
    // an empty list.
    if (list->empty()) return fmt::format("{}{}: []\n", ind, name);
    std::string out = fmt::format("{}{}:\n", ind, name);
    for (const auto& e : *list) out += fmt::format("{}- {}\n", Indent(depth + 1), Plain(e));
    return out;
  }
  if (const auto* map = value.if_object()) {
    // The doubled braces are fmt's escape and print as "{}", which keeps an empty map from being
    // read as null.
    if (map->empty()) return fmt::format("{}{}: {{}}\n", ind, name);
    std::vector<std::pair<std::string_view, const json::value*>> entries;
    for (const auto& kv : *map) entries.emplace_back(kv.key(), &kv.value());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = fmt::format("{}{}:\n", ind, name);
    for (const auto& [key, v] : entries) out += fmt::format("{}  {}: {}\n", ind, key, Plain(*v));
    return out;
  }
  return fmt::format("{}{}: {}\n", ind, name, Plain(value));
}

// Writes one line for a scalar or untyped property: a live placeholder when it is required,
// otherwise a comment with a sample value.
std::string generateSimpleField(std::string_view name, const json::object& node, std::string_view type, int depth,
                                bool required) {
  std::string ind = Indent(depth);
  // Listed options take precedence over the type, because they tell the user more than "string"
  // would.
  if (auto values = TextList(node, "enum"); !values.empty()) {
    std::string options = "Options: ";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) options += ", ";
      options += values[i];
    }
    if (required) return fmt::format("{}{}: <Fill here - required - {}>\n", ind, name, options);
    // The first option serves as the sample: an optional "policy" with Always and Never at depth 1
    // gives "  # policy: Always  # Options: Always, Never".
    return fmt::format("{}# {}: {}  # {}\n", ind, name, values.front(), options);
  }
  if (type == "number" || type == "integer") {
    return required ? fmt::format("{}{}: <Fill here - required number>\n", ind, name)
                    : fmt::format("{}# {}: 0\n", ind, name);
  }
  if (type == "string") {
    return required ? fmt::format("{}{}: <Fill here - required string>\n", ind, name)
                    : fmt::format("{}# {}: <Fill here - string>\n", ind, name);
  }
  if (type == "boolean") {
    return required ? fmt::format("{}{}: <Fill here - required boolean>\n", ind, name)
                    : fmt::format("{}# {}: false\n", ind, name);
  }
  // Reached for properties without a type or with one not handled above, such as those that accept
  // either an integer or a string.
  return required ? fmt::format("{}{}: <Fill here - required>\n", ind, name)
                  : fmt::format("{}# {}: <Fill here>\n", ind, name);
}

std::string generateLeafNode(std::string_view name, const json::object& node, int depth) {
  // A default decides the line on its own, before type, enum or required are looked at.
  if (const json::value* def = node.if_contains("default")) return formatDefaultValue(name, *def, depth);
  // The parent's list of required names is not passed down to here, so only a boolean "required"
  // on the node itself counts. A list in that place, the usual form for objects, leaves the field
  // optional.
  const json::value* required = node.if_contains("required");
  return generateSimpleField(name, node, TextField(node, "type"), depth,
                             required && required->is_bool() && required->get_bool());
}

// Writes the name as a live line, followed by one sample item that is live when the array is
// required and commented out otherwise. Items with properties are expanded field by field; other
// items get a single placeholder.
std::string generateArrayField(std::string_view name, const json::object& node, int depth, bool required) {
  std::string out = fmt::format("{}{}:\n", Indent(depth), name);
  std::string marker = Indent(depth + 1);
  const json::object* items = MapField(node, "items");
  if (items && MapField(*items, "properties")) {
    out += required ? fmt::format("{}- # Required array item\n", marker)
                    : fmt::format("{}# - # Array item\n", marker);
    // The empty name makes the generator write the item's fields without a heading of their own.
    // They start two levels below the array's name, leaving one level for the dash.
    std::string body = generateSpecFromSchema("", *items, depth + 2);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    // The body's first level stands under the item marker; deeper lines
    // keep their indentation relative to it.
    const size_t base = static_cast<size_t>(depth + 2) * 2;
    // Goes through the body line by line. The condition includes start == size so that the last
    // line, which has no line break, is handled too; an empty body yields one blank line, which is
    // skipped.
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string_view line(body.data() + start, end - start);
      size_t blanks = line.find_first_not_of(' ');
      if (blanks != std::string_view::npos) {
        // Removes at most the base indentation, so deeper lines keep the rest. At depth 1 the base
        // is 6: a line with 8 spaces keeps 2 of them.
        std::string_view text = line.substr(std::min(blanks, base));
        // In the commented form, removing "# " from each line puts the fields two columns right of
        // the dash, as YAML requires. Fields that are optional within the item carry a second
        // mark, as in "    #   # port: 0".
        out += required ? fmt::format("{}  {}\n", marker, text) : fmt::format("{}#   {}\n", marker, text);
      }
      start = end + 1;
    }
    return out;
  }
  if (items) {
    std::string type = TextField(*items, "type");
    if (type == "string") {
      out += required ? fmt::format("{}- <Fill here - required string>\n", marker)
                      : fmt::format("{}# - <Fill here - string>\n", marker);
    } else {
      // The item's type is quoted in the placeholder, for example "<Fill here - required
      // integer>".
      out += required ? fmt::format("{}- <Fill here - required {}>\n", marker, type)
                      : fmt::format("{}# - <Fill here - {}>\n", marker, type);
    }
    return out;
  }
  // Without an items schema nothing is known about the elements, so the placeholder names no type.
  out += required ? fmt::format("{}- <Fill here - required>\n", marker) : fmt::format("{}# - <Fill here>\n", marker);
  return out;
}

// The head and the fields of one schema's top-level properties; `skip`
// names the properties left out when there is no `spec`.
std::string FromProperties(std::string head, const json::object* properties,
                           std::initializer_list<std::string_view> skip) {
  // Without a readable schema the head alone is the template.
  if (!properties) return head;
  // When the schema has a spec, only that is expanded and the other top-level properties are not
  // written.
  if (const json::object* spec = MapField(*properties, "spec")) return head + generateSpecFromSchema("spec", *spec, 0);
  std::vector<std::string_view> names;
  for (const auto& kv : *properties) {
    if (std::find(skip.begin(), skip.end(), kv.key()) != skip.end()) continue;
    // Keeping only object values here is what makes the get_object call below valid.
    if (kv.value().is_object()) names.push_back(kv.key());
  }
  std::sort(names.begin(), names.end());
  for (std::string_view n : names) head += generateSpecFromSchema(n, properties->at(n).get_object(), 0);
  return head;
}

}  // namespace

// Gives the lowercase plural under which the API serves a kind: first the table, then English
// suffix rules for kinds it does not know. The result of the rules is a guess and need not match
// the plural a definition declares.
std::string getResourceName(std::string_view kind) {
  for (const auto& [k, plural] : kResourceNames) {
    if (k == kind) return std::string(plural);
  }
  std::string k = ToLower(kind);
  auto ends = [&](std::string_view suffix) { return k.ends_with(suffix); };
  // A "y" after one of these vowels stays, so "Gateway" gives "gateways", while "HTTPProxy" loses
  // it and gives "httpproxies".
  if (ends("y") && !ends("ay") && !ends("ey") && !ends("oy") && !ends("uy")) {
    k.pop_back();
    return k + "ies";
  }
  if (ends("s") || ends("x") || ends("ch") || ends("sh")) {
    // A kind ending in "ions" is taken as already plural: "Permissions" stays "permissions",
    // whereas "Mesh" gets "meshes".
    if (k.size() >= 4 && ends("ions")) return k;
    return k + "es";
  }
  return k + "s";
}

std::string getBuiltInResourceTemplate(std::string_view kind) {
  // Must come before the loop: kBuiltIns lists Ingress too, but BuiltInBody has no branch for it,
  // so the loop would return a head without a body.
  if (kind == "Ingress") return std::string(kIngress);
  for (const auto& b : kBuiltIns) {
    if (b.kind == kind) {
      // These two are the only cluster-scoped kinds in kBuiltIns; a new cluster-scoped row has to
      // be added to this test, or its template would carry a namespace.
      bool namespaced = kind != "ClusterRole" && kind != "ClusterRoleBinding";
      return Head(b.api_version, kind, namespaced) + BuiltInBody(kind);
    }
  }
  // For a kind without a built-in text the API version is unknown as well, so only the kind itself
  // is filled in.
  return fmt::format(
      "apiVersion: <Fill here - required>\nkind: {}\nmetadata:\n  name: <Fill here>\n  namespace: default\nspec:\n"
      "  <Fill here - required>",
      kind);
}

// Writes a schema node and everything below it. With a name it writes a heading and puts the
// fields one level deeper; with an empty name, as for array items, it writes just the fields at
// the given depth. A named node that is neither an object nor has properties is handed to
// generateLeafNode.
std::string generateSpecFromSchema(std::string_view name, const json::object& node, int depth) {
  std::string type = TextField(node, "type");
  const json::object* properties = MapField(node, "properties");
  // Having properties is enough to count as an object, so a node whose "type" was left out is
  // still expanded.
  if (type != "object" && !properties && !name.empty()) return generateLeafNode(name, node, depth);
  std::string out;
  int child_depth = depth;
  if (!name.empty()) {
    out = fmt::format("{}{}:\n", Indent(depth), name);
    child_depth = depth + 1;
  } else if (!properties && type != "object") {
    return "";
  }
  if (properties) {
    // The list names direct children of this node only; each nested object is judged by its own
    // list.
    std::vector<std::string> required_list = TextList(node, "required");
    std::set<std::string, std::less<>> required(required_list.begin(), required_list.end());
    std::vector<std::string_view> names;
    for (const auto& kv : *properties) names.push_back(kv.key());
    // Sorting fixes the order of the fields, whatever order the definition has.
    std::sort(names.begin(), names.end());
    for (std::string_view pname : names) {
      const json::object* child = properties->at(pname).if_object();
      if (!child) continue;
      std::string child_type = TextField(*child, "type");
      bool is_required = required.contains(pname);
      // Tested first, so an object or array with a default shows that default instead of an
      // expansion of its schema.
      if (const json::value* def = child->if_contains("default")) {
        out += formatDefaultValue(pname, *def, child_depth);
      } else if (MapField(*child, "properties") || child_type == "object") {
        // Whether the object is required is not passed on: its heading is live in either case, and
        // only the simple fields and arrays inside it are marked by requirement.
        out += generateSpecFromSchema(pname, *child, child_depth);
      } else if (child_type == "array") {
        out += generateArrayField(pname, *child, child_depth, is_required);
      } else {
        out += generateSimpleField(pname, *child, child_type, child_depth, is_required);
      }
    }
  }
  // Describes free-form keys, for named objects only. A "labels" map with text values at depth 1
  // gives the heading "  labels:" and below it "    # <key>: <value - string>  # Additional
  // properties". The value false adds no line.
  if (!name.empty() && type == "object") {
    if (const json::value* extra = node.if_contains("additionalProperties")) {
      if (extra->is_bool() && extra->get_bool()) {
        out += fmt::format("{}# <key>: <value>  # Additional properties allowed\n", Indent(child_depth));
      } else if (const json::object* schema = extra->if_object()) {
        out += fmt::format("{}# <key>: <value - {}>  # Additional properties\n", Indent(child_depth),
                           TextField(*schema, "type"));
      }
    }
  }
  // Unlike the block above, this also applies to unnamed nodes, so the hint can appear within an
  // array item.
  if (const json::value* keep = node.if_contains("x-kubernetes-preserve-unknown-fields");
      keep && keep->is_bool() && keep->get_bool()) {
    out += fmt::format("{}# Additional fields are preserved\n", Indent(child_depth));
  }
  return out;
}

// Finds the schema for the requested version and lets FromProperties append the fields to the
// head. Each piece that is absent or has the wrong shape ends the search with the head alone, so
// the caller gets usable text and never an error.
std::string generateTemplateFromCRD(const json::value& crd, std::string_view group, std::string_view version,
                                    std::string_view kind) {
  // No namespace line is written, because the definition's scope is not consulted.
  std::string head =
      fmt::format("apiVersion: {}/{}\nkind: {}\nmetadata:\n  name: <Fill here>\n", group, version, kind);
  const json::object* root = crd.if_object();
  const json::object* spec = root ? MapField(*root, "spec") : nullptr;
  if (!spec) return head;
  // Definitions with a list of versions keep a schema inside each entry, so the entry must match
  // the requested version exactly.
  if (const json::value* versions = spec->if_contains("versions"); versions && versions->is_array()) {
    for (const auto& entry : versions->get_array()) {
      const json::object* e = entry.if_object();
      if (!e) continue;
      const json::value* n = e->if_contains("name");
      if (!n || !n->is_string() || n->get_string() != version) continue;
      const json::object* schema = MapField(*e, "schema");
      const json::object* openapi = schema ? MapField(*schema, "openAPIV3Schema") : nullptr;
      // The first entry with the right name settles the result, even when it has no schema. The
      // status is left out because a controller fills it in, not the user.
      return FromProperties(std::move(head), openapi ? MapField(*openapi, "properties") : nullptr,
                            {"apiVersion", "kind", "metadata", "status"});
    }
    // The version is not among those listed; the schema of another version is not used in its
    // place.
    return head;
  }
  // Reached only without a list of versions: the v1beta1 form of a definition can hold one schema
  // for the whole resource under spec.validation.
  const json::object* validation = MapField(*spec, "validation");
  const json::object* openapi = validation ? MapField(*validation, "openAPIV3Schema") : nullptr;
  return FromProperties(std::move(head), openapi ? MapField(*openapi, "properties") : nullptr,
                        {"apiVersion", "kind", "metadata"});
}

}  // namespace halcyra::api
