// Shared pieces of the metrics tests: a fake cluster with a Prometheus
// Service among decoys, a Running prometheus pod and its port-forward
// target, and a metrics service over it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "k8s/cluster_client_util.h"
#include "metrics/service.h"

namespace halcyra::metrics::fixture {

namespace json = boost::json;

inline json::object ServiceObject(const std::string& ns, const std::string& name, json::array ports) {
  return json::object{{"apiVersion", "v1"},
                      {"kind", "Service"},
                      {"metadata", {{"name", name}, {"namespace", ns}}},
                      {"spec", {{"ports", std::move(ports)}, {"selector", {{"app", name}}}}}};
}

inline json::object PodObject(const std::string& ns, const std::string& name, const std::string& image,
                              const std::string& phase = "Running") {
  json::object pod{{"apiVersion", "v1"},
                   {"kind", "Pod"},
                   {"metadata", {{"name", name}, {"namespace", ns}}},
                   {"spec", {{"containers", json::array{json::object{{"name", "main"}, {"image", image}}}}}}};
  pod["status"] = json::object{{"phase", phase}};
  return pod;
}

inline void Put(fake::FakeApiServer& server, json::object obj) {
  auto r = server.store().Put(std::move(obj));
  ASSERT_TRUE(r) << r.error().message;
}

// "prometheus-operated" in "monitoring" beside decoys that lose or are
// rejected, the pod "prometheus-main-0" in "monitoring" (Running, image
// holding "prometheus") and its port 9090 forwarded to `target_port`.
inline void AddPrometheus(fake::FakeApiServer& server, int target_port, const std::string& pod = "prometheus-main-0") {
  Put(server, ServiceObject("monitoring", "prometheus-operated",
                            json::array{json::object{{"name", "web"}, {"port", 9090}}}));
  Put(server, ServiceObject("monitoring", "prometheus-alertmanager", json::array{json::object{{"port", 9093}}}));
  Put(server, ServiceObject("default", "prometheus", json::array{json::object{{"port", 9090}}}));
  Put(server, ServiceObject("loki", "prometheus", json::array{json::object{{"port", 9090}}}));
  Put(server, PodObject("monitoring", "prometheus-decoy-pending", "quay.io/prometheus/prometheus:v2.42.0", "Pending"));
  Put(server, PodObject("monitoring", "prometheus-config-reloader", "busybox:1.36"));
  Put(server, PodObject("monitoring", pod, "quay.io/prometheus/prometheus:v2.42.0"));
  server.SetPortForwardTarget("monitoring", pod, 9090, "127.0.0.1:" + std::to_string(target_port));
}

// Runs `provider`'s Install on a thread of its own and answers each of its
// readiness waits at once by moving `clock` by the wait; `on_wait(n)` runs
// before the n-th move.
inline Status InstallOnTheTestClock(PrometheusProvider& provider, FakeClock& clock, const std::string& cluster,
                                    const std::string& ns, const std::function<void(int)>& on_wait = {}) {
  std::atomic<bool> done{false};
  Status result;
  std::thread install([&] {
    result = provider.Install(cluster, ns);
    done = true;
  });
  for (int n = 1; !done;) {
    if (clock.BlockUntilSleepers(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20)), 1)) {
      if (on_wait) on_wait(n++);
      clock.Advance(std::chrono::seconds(5));
      // Let the woken sleeper leave before looking for the next one (it
      // may be back in its next wait already, which ends this look early).
      for (int spin = 0; spin < 200 && !done && clock.Sleepers() > 0; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  install.join();
  return result;
}

inline std::shared_ptr<cache::Cache> NewCache() { return cache::New(std::chrono::minutes(5), std::chrono::nanoseconds(0)); }

}  // namespace halcyra::metrics::fixture
