// A fake host cluster with virtual clusters for tests: the host serves each
// virtual cluster's StatefulSet, Service, pod and Secret "vc-NAME", and the
// pod's port forwards to a second fake API server (TLS, token) whose
// certificate names the in-cluster host NAME.NAMESPACE; an access object
// over a temporary home reaches the host as context "host", with every wait
// of the virtual-cluster code shortened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "support/backend_process.h"

namespace halcyra::k8s::testutil {

namespace vcjson = boost::json;
using namespace std::chrono_literals;

// A kubeconfig as a virtual cluster's Secret holds it, with `user` and
// `cluster_extra` lines added to its entries.
inline std::string SecretKubeconfig(const std::string& server, const std::string& ca_pem, const std::string& user,
                             const std::string& cluster_extra = "") {
  return fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: my-vcluster
  cluster:
    server: {}
    certificate-authority-data: {}
{}users:
- name: my-vcluster
  user:
{}contexts:
- name: my-vcluster
  context:
    cluster: my-vcluster
    user: my-vcluster
current-context: my-vcluster
)",
                     server, EncodeBase64(ca_pem), cluster_extra, user);
}

// Short waits for every setting, so that tests run in milliseconds. A
// single request keeps a budget of seconds: under a loaded sanitizer build a
// TLS request through the tunnel can take longer than a second, and a probe
// that times out would make the tunnel look lost.
inline VClusterSettings FastSettings() {
  VClusterSettings s;
  s.list_timeout = 5s;
  s.connect_wait = 8s;
  s.step_timeout = 5s;
  s.ready_limit = 5s;
  s.ready_request_timeout = 2s;
  s.ready_first_delay = 20ms;
  s.ready_delay_cap = 100ms;
  s.backoff_initial = 20ms;
  s.backoff_max = 100ms;
  s.health_interval = 100ms;
  s.health_request_timeout = 2s;
  s.wait_poll = 10ms;
  return s;
}

// Calls `attempt` until it succeeds or `budget` passes: a connect or a
// request whose own wait is kept short (so that failures are quick) retried
// while the tunnel comes up on a slow machine. The last result is returned.
template <typename Attempt>
auto UntilOk(Attempt attempt, std::chrono::milliseconds budget = 30s) {
  auto end = std::chrono::steady_clock::now() + budget;
  auto result = attempt();
  while (!result && std::chrono::steady_clock::now() < end) result = attempt();
  return result;
}

inline vcjson::object Labels(const std::string& name) { return {{"app", "vcluster"}, {"release", name}}; }

// A fake host cluster ("host") and the fake API server of its virtual
// clusters, whose certificate names NAME.NAMESPACE of the ones added here.
struct VClusterFixture {
  explicit VClusterFixture(VClusterSettings settings = FastSettings(), std::vector<std::string> vc_names = {}) {
    auto host_url = host.Start({});
    EXPECT_TRUE(host_url) << host_url.error().message();
    vc_names.push_back("vc1.team-a");
    vc_names.push_back("vc2.team-b");
    auto vc_url = vc.Start({.tls = true, .auth = fake::AuthMode::kToken, .server_names = vc_names});
    EXPECT_TRUE(vc_url) << vc_url.error().message();
    std::filesystem::create_directories(home.path() + "/.kube");
    EXPECT_TRUE(host.WriteKubeconfig(home.path() + "/.kube/config", "host"));
    ClusterClient::Options opts;
    opts.home = home.path();
    opts.kubeconfig_env = "";
    opts.timeouts.port_forward_ready = 5s;
    opts.vcluster = settings;
    access = ClusterClient::NewClient(std::move(opts));
  }

  void Put(vcjson::object obj) {
    auto put = host.store().Put(std::move(obj));
    ASSERT_TRUE(put) << put.error().message;
  }
  void PutWorkload(const std::string& kind, const std::string& ns, const std::string& name, int ready,
                   int replicas) {
    Put({{"apiVersion", "apps/v1"},
         {"kind", kind},
         {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", "vcluster"}}}}},
         {"spec", {{"replicas", replicas}, {"selector", {{"matchLabels", Labels(name)}}}}},
         {"status", {{"replicas", replicas}, {"readyReplicas", ready}}}});
  }
  void PutService(const std::string& ns, const std::string& name, vcjson::value ports) {
    Put({{"apiVersion", "v1"},
         {"kind", "Service"},
         {"metadata", {{"name", name}, {"namespace", ns}}},
         {"spec", {{"selector", Labels(name)}, {"ports", ports}}}});
  }
  void PutPod(const std::string& ns, const std::string& name, const std::string& owner, const std::string& phase,
              bool ready) {
    Put({{"apiVersion", "v1"},
         {"kind", "Pod"},
         {"metadata", {{"name", name}, {"namespace", ns}, {"labels", Labels(owner)}}},
         {"spec",
          {{"containers", vcjson::array{{{"name", "syncer"},
                                       {"image", "vcluster"},
                                       {"ports", vcjson::array{{{"name", "https"}, {"containerPort", 8443}}}}}}}}},
         {"status",
          {{"phase", phase},
           {"conditions", vcjson::array{{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}});
  }
  void PutSecret(const std::string& ns, const std::string& name, std::optional<std::string> config) {
    vcjson::object data;
    if (config) data["config"] = EncodeBase64(*config);
    Put({{"apiVersion", "v1"},
         {"kind", "Secret"},
         {"metadata", {{"name", "vc-" + name}, {"namespace", ns}}},
         {"data", data}});
  }
  std::string VcKubeconfig(const std::string& server_host, const std::string& user = "") const {
    return SecretKubeconfig(fmt::format("https://{}:443", server_host), vc.ca_pem(),
                            user.empty() ? fmt::format("    token: {}\n", vc.token()) : user);
  }
  // A whole virtual cluster `name` in `ns`: StatefulSet, Service, a ready
  // pod whose port 8443 reaches the virtual cluster's API server, Secret.
  void AddVCluster(const std::string& ns, const std::string& name) {
    PutWorkload("StatefulSet", ns, name, 1, 1);
    PutService(ns, name, vcjson::array{{{"name", "https"}, {"port", 443}, {"targetPort", 8443}}});
    PutPod(ns, name + "-0", name, "Running", true);
    host.SetPortForwardTarget(ns, name + "-0", 8443, fmt::format("127.0.0.1:{}", vc.port()));
    PutSecret(ns, name, VcKubeconfig(name + "." + ns));
  }

  fake::FakeApiServer host;
  fake::FakeApiServer vc;
  halcyra::testing::TempHome home;
  std::shared_ptr<ClusterClient> access;
};

inline std::vector<std::string> VcNamespaces(fake::FakeApiServer& vc) {
  auto client = kube::Client::New(kube::RestConfig{.host = vc.url(), .ca_data = vc.ca_pem(), .bearer_token = vc.token()});
  EXPECT_TRUE(client);
  auto list = kube::TypedClient(*client).Namespaces().List(Context::Background());
  EXPECT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& ns : list->items()) names.emplace_back(ns.at("metadata").at("name").as_string());
  return names;
}

}  // namespace halcyra::k8s::testutil
