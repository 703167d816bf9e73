// A conformance fixture with the cluster access object over the target's
// kubeconfig (and this test's home), and the one cluster it names.
#pragma once

#include <memory>
#include <string>

#include "conformance.h"
#include "k8s/cluster_client.h"

namespace halcyra::conformance {

class AccessObjectTest : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    k8s::ClusterClient::Options opts;
    opts.kubeconfig_env = target().kubeconfig;
    opts.home = home();
    access = k8s::ClusterClient::NewClient(std::move(opts));
    auto clusters = access->ListClusters();
    ASSERT_TRUE(clusters && !clusters->empty());
    cluster = clusters->front().name;
  }

  std::shared_ptr<k8s::ClusterClient> access;
  std::string cluster;
};

}  // namespace halcyra::conformance
