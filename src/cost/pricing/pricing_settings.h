// Where the price sources fetch from and keep their files. The process uses
// the defaults; tests point the hosts at loopback fixtures and the folder at
// a temporary one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace halcyra {
class Clock;
}
namespace halcyra::kube {
class CurlEngine;
}

namespace halcyra::cost {

// The public hosts of the two price lists.
inline constexpr std::string_view kDefaultAWSPricingURL = "https://pricing.us-east-1.amazonaws.com";
inline constexpr std::string_view kDefaultAzurePricingURL = "https://prices.azure.com";

struct PricingSettings {
  std::string aws_url = std::string(kDefaultAWSPricingURL);  // no trailing "/"
  std::string azure_url = std::string(kDefaultAzurePricingURL);
  // The cache folder; empty: $HOME/.halcyra/pricing-cache.
  std::string cache_dir;
  // Extra trust roots (PEM) for both hosts; empty: the system store.
  std::string ca_pem;
  // Whole exchange, body included.
  std::chrono::milliseconds aws_timeout = std::chrono::minutes(15);
  std::chrono::milliseconds azure_timeout = std::chrono::seconds(30);
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
  Clock* clock = nullptr;              // null: the system clock
};

}  // namespace halcyra::cost
