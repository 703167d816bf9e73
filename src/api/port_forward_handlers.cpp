// Port-forward routes: open a forward to a named pod, or to the best pod
// behind a Service, and stop one by id. The forwards themselves are the
// cluster access object's (its port-forward manager); nothing here is
// cached or announced. In these paths a namespace "_" means "default".
#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/binding.h"
#include "api/handler.h"
#include "http/request_context.h"
#include "logger/logger.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

std::string PodNamespace(const http::RequestContext& rc) {
  std::string ns = rc.Param("namespace");
  return ns == "_" ? std::string("default") : ns;
}

// A required, non-zero port under `key` of a request record.
Result<int64_t> DecodePort(std::string_view body, const std::string& record, std::string_view key,
                           std::string_view field) {
  auto v = DecodeJsonBody(body);
  if (!v) return Fail(v.error());
  int64_t port = 0;
  if (auto st = RecordReader(*v, record).Int(key, port).Done(); !st) return Fail(st.error());
  // A missing key leaves port at 0, so this one check rejects both an absent port and an explicit
  // 0. `key` is the JSON name that is read, `field` the name the validator is given.
  if (auto st = Validator(record).Required(field, port != 0).Done(); !st) return Fail(st.error());
  return port;
}

ReplyBody ForwardReply(const k8s::PortForward& pf) {
  // The keys are written in alphabetical order.
  return ReplyBody::Write([&](JsonWriter& w) {
    w.BeginObject();
    w.Field("active", pf.active);
    w.Field("createdAt", pf.created_at.FormatRFC3339Nano());
    w.Field("id", pf.id);
    w.Field("localPort", pf.local_port);
    w.Field("remotePort", pf.remote_port);
    w.EndObject();
  });
}

// Creates the forward and replies with it (500 "failed to create port
// forward: %v" when it fails).
void ReplyWithForward(const Handler& h, http::RequestContext& rc, k8s::Interface& k8s, const std::string& cluster,
                      const std::string& ns, const std::string& pod, int port, std::string_view success) {
  // Both create routes end here, so they share the failure text and the reply shape and differ
  // only in the `success` text that is logged.
  auto pf = k8s.CreatePortForward(cluster, ns, pod, port);
  if (!pf) {
    logger::Logf("Failed to create port forward: {}", pf.error().message());
    return h.respond(rc, 500, Error::Wrap("failed to create port forward", pf.error()));
  }
  // Doubled braces print as literal ones, giving for example "{ID:x LocalPort:8080 RemotePort:80
  // Active:true}" after the success text.
  logger::Logf("{}: {{ID:{} LocalPort:{} RemotePort:{} Active:{}}}", success, pf->id, pf->local_port,
               pf->remote_port, pf->active);
  h.respond(rc, 200, ForwardReply(*pf));
}

std::string_view StringAt(const json::object* o, std::string_view key) {
  // A null object is accepted so that lookups chain: StringAt(ObjectAt(pod, "status"), "phase")
  // gives an empty view when either level is missing or of the wrong type. The view points into
  // the JSON, which must outlive it.
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

const json::object* ObjectAt(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_object() ? &f->as_object() : nullptr;
}

const json::array* ArrayAt(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

int64_t IntAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // A missing or non-integer value reads as 0, the same as a stored 0.
  return v && v->is_int64() ? v->as_int64() : 0;
}

// One Running pod the service route may forward to.
struct PodCandidate {
  // Borrowed from the listed pods, so the list must stay alive as long as the candidate is used.
  const json::value* pod;
  std::string name;
  bool ready;
  int score;  // 100 when ready, +10 when not being deleted
};

// The scores rank readiness above deletion: 110 for ready, 100 for ready but being deleted, 10 for
// not ready, 0 for neither ready nor staying.
PodCandidate Candidate(const json::value& pod) {
  const json::object* meta = ObjectAt(pod, "metadata");
  bool ready = false;
  if (const json::array* conditions = ArrayAt(ObjectAt(pod, "status"), "conditions")) {
    for (const json::value& c : *conditions) {
      const json::object* o = c.is_object() ? &c.as_object() : nullptr;
      if (StringAt(o, "type") == "Ready" && StringAt(o, "status") == "True") ready = true;
    }
  }
  // A null deletionTimestamp counts as absent, so such a pod keeps its 10 points.
  bool deleting = meta && meta->contains("deletionTimestamp") && !meta->at("deletionTimestamp").is_null();
  return PodCandidate{&pod, std::string(StringAt(meta, "name")), ready, (ready ? 100 : 0) + (deleting ? 0 : 10)};
}

// The port in the chosen pod: the target port number, the named container
// port, else the service port. Empty with the failure text for a name no
// container declares.
Result<int64_t> PodPort(const json::object& service_port, const json::value& pod) {
  // For a service port 80, targetPort 8080 gives 8080, and targetPort "http" gives the
  // containerPort of the port so named. A missing, zero or empty targetPort falls through to 80.
  const json::value* target = service_port.if_contains("targetPort");
  if (target && target->is_int64() && target->as_int64() != 0) return target->as_int64();
  if (target && target->is_string() && !target->as_string().empty()) {
    std::string_view name = target->as_string();
    if (const json::array* containers = ArrayAt(ObjectAt(pod, "spec"), "containers")) {
      for (const json::value& c : *containers) {
        const json::array* ports = ArrayAt(c.is_object() ? &c.as_object() : nullptr, "ports");
        if (!ports) continue;
        for (const json::value& p : *ports) {
          // Containers and their ports are searched in declared order, and the first matching name
          // wins.
          if (p.is_object() && StringAt(&p.as_object(), "name") == name) return IntAt(p.as_object(), "containerPort");
        }
      }
    }
    // A name that matches nothing fails instead of falling back to the service port, which could
    // reach a different port from the one the service names.
    return Failf("named port {} not found in pod containers", name);
  }
  return IntAt(service_port, "port");
}

}  // namespace

void Handler::CreatePortForward(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = PodNamespace(rc), pod = rc.Param("pod");
  logger::Logf("Port forward request: cluster={}, namespace={}, pod={}", *cluster, ns, pod);
  auto port = DecodePort(rc.body(), "PortForwardRequest", "remotePort", "RemotePort");
  // Decoding and validation failures alike get this prefix and a 400, before any forward is
  // attempted.
  if (!port) return respond(rc, 400, Error("invalid request body: " + port.error().message(), ErrorKind::kInvalid));
  logger::Logf("Creating port forward to remote port {}", *port);
  ReplyWithForward(*this, rc, *k8s_, *cluster, ns, pod, static_cast<int>(*port), "Port forward created successfully");
}

// Narrows the service down to one pod and port in steps: service, selector, requested port, pods,
// best candidate, pod port. Each failing step replies with its own status and returns, so the
// forward is opened only once all have passed.
void Handler::CreateServicePortForward(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string ns = PodNamespace(rc), service_name = rc.Param("service");
  logger::Logf("Service port forward request: cluster={}, namespace={}, service={}", *cluster, ns, service_name);
  // The body names the service's port, not the pod's; PodPort translates it once a pod is chosen.
  auto requested = DecodePort(rc.body(), "ServicePortForwardRequest", "port", "Port");
  if (!requested) {
    return respond(rc, 400, Error("invalid request body: " + requested.error().message(), ErrorKind::kInvalid));
  }
  auto client = k8s_->GetClientForCluster(*cluster);
  if (!client) return respond(rc, 500, Error::Wrap("failed to get cluster client", client.error()));
  auto service = client->Services(ns).Get(rc.ctx(), service_name);
  if (!service) return respond(rc, 404, Error::Wrap("service not found", service.error()));

  // spec, and later service_port, point into the fetched service, so `service` has to stay in
  // scope until PodPort has run.
  const json::object* spec = ObjectAt(*service, "spec");
  std::map<std::string, std::string> selector;  // sorted, as the selector text is
  if (const json::value* s = spec ? spec->if_contains("selector") : nullptr; s && s->is_object()) {
    for (const auto& [k, v] : s->as_object()) selector[k] = v.is_string() ? std::string(v.as_string()) : "";
  }
  // An empty label selector matches every pod in the namespace, so without this stop the forward
  // could go to an unrelated pod.
  if (selector.empty()) return respond(rc, 400, Error("service has no selector", ErrorKind::kInvalid));

  const auto wanted = static_cast<int32_t>(*requested);
  const json::object* service_port = nullptr;
  if (const json::array* ports = ArrayAt(spec, "ports")) {
    for (const json::value& p : *ports) {
      if (p.is_object() && IntAt(p.as_object(), "port") == wanted) {
        service_port = &p.as_object();
        // The first declared match is taken, which matters when a service lists one number twice,
        // such as 53 for both TCP and UDP.
        break;
      }
    }
  }
  if (!service_port) {
    return respond(rc, 400, Error(fmt::format("port {} not found on service", wanted), ErrorKind::kInvalid));
  }

  std::string selector_text;
  // The map {app: web, tier: front} becomes "app=web,tier=front"; the comma is added only once the
  // text is non-empty.
  for (const auto& [k, v] : selector) selector_text += (selector_text.empty() ? "" : ",") + k + "=" + v;
  kube::ListOptions opts;
  opts.label_selector = selector_text;
  auto pods = client->Pods(ns).List(rc.ctx(), opts);
  if (!pods) return respond(rc, 500, Error::Wrap("failed to list pods for service", pods.error()));
  // Nothing matching the selector is a 404, while pods that exist but cannot serve at the moment
  // give a 503 below.
  if (pods->items().empty()) {
    return respond(rc, 404, Error(fmt::format("no pods found matching service selector {}", selector_text),
                                  ErrorKind::kNotFound));
  }

  std::vector<PodCandidate> candidates;
  for (const json::value& pod : pods->items()) {
    // Pods in other phases, such as Pending, are dropped here but still counted in the total of
    // the failure text.
    if (StringAt(ObjectAt(pod, "status"), "phase") == "Running") candidates.push_back(Candidate(pod));
  }
  if (candidates.empty()) {
    return respond(rc, 503,
                   Error(fmt::format("no running pods found for service (found {} total pods, none in Running phase)",
                                     pods->items().size())));
  }
  // Past this check at least one candidate scores 100 or more, so the front after sorting is a
  // ready pod. Unready ones stay in the list and only add to the logged count.
  if (std::none_of(candidates.begin(), candidates.end(), [](const PodCandidate& c) { return c.ready; })) {
    return respond(rc, 503, Error(fmt::format("no ready pods found for service (found {} running pods, none ready)",
                                              candidates.size())));
  }
  // The highest score comes first and equal scores go by name, so the same set of pods gives the
  // same choice whatever order they were listed in. Sorting moves the candidates but not the pods
  // they point to.
  std::sort(candidates.begin(), candidates.end(), [](const PodCandidate& a, const PodCandidate& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });
  const PodCandidate& chosen = candidates.front();
  logger::Logf("Selected pod {} (ready={}, score={}) from {} candidates", chosen.name, chosen.ready, chosen.score,
               candidates.size());

  // Resolved against the chosen pod, because a named target port may map to different numbers in
  // different pods.
  auto target = PodPort(*service_port, *chosen.pod);
  if (!target) return respond(rc, 400, Error(target.error().message(), ErrorKind::kInvalid));
  logger::Logf("Creating port forward to pod {} on port {} (service port {})", chosen.name, *target, wanted);
  ReplyWithForward(*this, rc, *k8s_, *cluster, ns, chosen.name, static_cast<int>(*target),
                   "Service port forward created successfully");
}

void Handler::StopPortForward(http::RequestContext& rc) {
  std::string id = CatchAllParam(rc, "id");
  logger::Logf("Received request to stop port forward: {}", id);
  auto st = k8s_->StopPortForward(id);
  if (st) return respond(rc, 200, ReplyBody(json::object{{"success", true}}));
  // The failure is told apart by its message text alone: if the wording "not found" changed in the
  // port-forward manager, an unknown id would be answered with 500 instead of 404.
  if (st.error().message().find("not found") != std::string::npos) {
    return respond(rc, 404, Error(fmt::format("port forward not found: {}", id), ErrorKind::kNotFound));
  }
  respond(rc, 500, Error::Wrap("failed to stop port forward", st.error()));
}

}  // namespace halcyra::api
