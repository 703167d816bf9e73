// Cloud provider and region of a cluster from its API server address and
// context name.
#include <gtest/gtest.h>

#include "k8s/cluster_client.h"

namespace halcyra::k8s {
namespace {

TEST(DetectCloudProvider, RulesInOrder) {
  struct Case {
    std::string host;
    std::string context;
    CloudProvider want;
  };
  for (const auto& c : std::vector<Case>{
           // EKS: the label before "eks" at position 2 or later, lower-cased.
           {"https://ABC123.gr7.US-West-2.eks.amazonaws.com", "whatever", {"aws", "us-west-2"}},
           {"https://abc.eu-central-1.eks.amazonaws.com", "x", {"aws", "eu-central-1"}},  // "eks" at position 2
           // "eks" at position 1: nothing from the host, the ARN is asked.
           {"https://abc.eks.amazonaws.com", "arn:aws:eks:ap-south-1:123:cluster/x", {"aws", "ap-south-1"}},
           {"https://abc.eks.amazonaws.com", "arn:aws:eks:", {"aws", ""}},
           {"https://abc.eks.amazonaws.com", "plain", {"aws", ""}},
           // EKS is tested first: a gke_ context with an EKS host is aws.
           {"https://a.b.us-east-1.eks.amazonaws.com", "gke_p_europe-west1_c", {"aws", "us-east-1"}},
           // GKE by domain or Google's container API.
           {"https://1.2.3.4.gke.goog", "gke_proj_us-central1-a_main", {"gcp", "us-central1-a"}},
           {"https://container.googleapis.com/v1/projects/p", "ctx", {"gcp", ""}},
           {"https://x.gke.goog", "gke_only-two", {"gcp", ""}},
           // AKS: the label after "hcp", whatever port follows.
           {"https://myaks-dns-1a2b.hcp.EastUS.azmk8s.io:443", "aks", {"azure", "eastus"}},
           {"https://myaks.privatelink.westeurope.azmk8s.io", "aks", {"azure", ""}},
           {"https://k8s.azure.internal.example:6443", "self-hosted", {"azure", ""}},
           // Context names on plain addresses keep their letter case.
           {"https://10.0.0.1:6443", "arn:aws:eks:EU-West-1:123456789012:cluster/prod", {"aws", "EU-West-1"}},
           {"https://10.0.0.1:6443", "arn:aws:eks:us-east-2", {"aws", "us-east-2"}},
           {"https://10.0.0.1:6443", "arn:aws:eks:", {"aws", ""}},
           {"https://10.0.0.1", "gke_my-project_Europe-West4_cluster", {"gcp", "Europe-West4"}},
           {"https://10.0.0.1", "gke_project", {"gcp", ""}},
           {"https://127.0.0.1:6443", "kind-kind", {"other", ""}},
           {"", "", {"other", ""}},
       }) {
    EXPECT_EQ(DetectCloudProvider(c.host, c.context), c.want) << c.host << " / " << c.context;
  }
}

TEST(IsVClusterID, PrefixOnly) {
  EXPECT_TRUE(IsVClusterID("vcluster:"));
  EXPECT_TRUE(IsVClusterID("vcluster:host:ns:name"));
  EXPECT_FALSE(IsVClusterID("VCLUSTER:host:ns:name"));
  EXPECT_FALSE(IsVClusterID("my-vcluster:a:b"));
}

}  // namespace
}  // namespace halcyra::k8s
