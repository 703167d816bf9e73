#include "utils/pluralize.h"

#include <gtest/gtest.h>

namespace halcyra::utils {
namespace {

TEST(PluralizeKind, TableThenSuffixRules) {
  struct Case {
    const char* kind;
    const char* plural;
  };
  const Case cases[] = {
      // The fixed table, matched case-insensitively on the whole kind.
      {"Ingress", "ingresses"},
      {"IngressClass", "ingressclasses"},
      {"StorageClass", "storageclasses"},
      {"RuntimeClass", "runtimeclasses"},
      {"PriorityClass", "priorityclasses"},
      {"NetworkPolicy", "networkpolicies"},
      {"PodSecurityPolicy", "podsecuritypolicies"},
      {"Endpoints", "endpoints"},
      {"EndpointSlice", "endpointslices"},
      {"HorizontalPodAutoscaler", "horizontalpodautoscalers"},
      {"CRONJOB", "cronjobs"},
      // Suffix rules.
      {"Pod", "pods"},
      {"Deployment", "deployments"},
      {"Events", "events"},           // already ends in "s": lower-cased only
      {"Status", "status"},
      {"Gateway", "gatewaies"},       // every "y" ending, also after a vowel
      {"Y", "ys"},                    // one letter: no "ies"
      {"Box", "boxes"},
      {"Certificate", "certificates"},
      {"", "s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PluralizeKind(c.kind), c.plural) << c.kind;
  }
}

}  // namespace
}  // namespace halcyra::utils
