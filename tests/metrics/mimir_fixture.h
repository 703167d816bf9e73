// Shared pieces of the Mimir tests: the four entry Services of a Mimir
// installation in namespace "mimir" with the port cases that matter, pods
// behind their selectors (a Pending one listed first, then a Running one),
// and each Running pod's port-forward pointed at a door of its own on a
// MimirStandIn, so a test sees which Service served.
#pragma once

#include <string>
#include <vector>

#include "metrics_fixture.h"
#include "support/mimir_stand_in.h"

namespace halcyra::metrics::fixture {

struct MimirService {
  std::string name;        // as listed (keeps its case)
  std::string pod_prefix;  // lower case: the selector's app label and the pods' names
  json::array ports;
  int forwarded_port;      // the pod port the provider must forward to
};

// In listing order; the ranking makes it Mimir-Nginx, mimir-gateway,
// mimir-query-frontend, grafana-mimir-distributor.
inline std::vector<MimirService> MimirServices() {
  auto port = [](const char* name, json::value port, json::value target) {
    json::object p{{"port", port}, {"targetPort", target}};
    if (*name) p["name"] = name;
    return p;
  };
  return {
      // "http-metrics" is not "http-metric": the second port counts by its number 8080.
      {"grafana-mimir-distributor", "grafana-mimir-distributor",
       json::array{port("grpc", 9095, 9095), port("http-metrics", 8080, 8080)}, 8080},
      // A target port given by name counts as 0: 8080.
      {"mimir-query-frontend", "mimir-query-frontend", json::array{port("http", 80, "http-metrics")}, 8080},
      // No port qualifies: the first one's target.
      {"mimir-gateway", "mimir-gateway", json::array{port("grpc", 9095, 9095)}, 9095},
      // No ports: 0, forwarded to 8080.
      {"Mimir-Nginx", "mimir-nginx", json::array{}, 8080},
  };
}

// Puts the Services and pods into `server` and opens one door of `mimir`
// per Service (door i serves MimirServices()[i]).
inline void AddMimir(fake::FakeApiServer& server, testing::MimirStandIn& mimir) {
  for (const auto& svc : MimirServices()) {
    json::object service{{"apiVersion", "v1"},
                         {"kind", "Service"},
                         {"metadata", {{"name", svc.name}, {"namespace", "mimir"}}},
                         {"spec", {{"ports", svc.ports}, {"selector", {{"app", svc.pod_prefix}}}}}};
    if (svc.ports.empty()) service["spec"].as_object().erase("ports");
    Put(server, std::move(service));
    for (const char* phase : {"Pending", "Running"}) {
      std::string pod = svc.pod_prefix + (std::string_view(phase) == "Pending" ? "-0" : "-1");
      auto obj = PodObject("mimir", pod, "grafana/mimir:2.10.0", phase);
      obj["metadata"].as_object()["labels"] = json::object{{"app", svc.pod_prefix}};
      Put(server, std::move(obj));
    }
    server.SetPortForwardTarget("mimir", svc.pod_prefix + "-1", svc.forwarded_port,
                                "127.0.0.1:" + std::to_string(mimir.AddDoor()));
  }
  // A Running pod of another app, listed first: no selector matches it.
  Put(server, [] {
    auto obj = PodObject("mimir", "aaa-other-app", "busybox:1.36");
    obj["metadata"].as_object()["labels"] = json::object{{"app", "other"}};
    return obj;
  }());
}

// The door index of the last request the stand-in saw (-1: none).
inline int LastDoor(const testing::MimirStandIn& mimir) {
  auto seen = mimir.seen();
  return seen.empty() ? -1 : seen.back().door;
}

}  // namespace halcyra::metrics::fixture
