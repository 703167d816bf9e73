// AzurePricingProvider: prices of Azure virtual-machine sizes, one size at a
// time, from the retail prices API.
//
// A size not yet held is fetched in the asking task (one request, 30 s for
// the whole exchange) and kept until the process ends; a failed fetch is not
// remembered, so the next lookup fetches again. The price is split 0.7 to
// the cores and 0.3 to the memory. Windows, Spot and Low Priority rows are
// never taken for a size's price. Every completed fetch saves all entries
// to "azure-pricing.json.gz" in the background; saves of the file run one
// at a time, each writing the table as it is at its turn.
//
// Thread-safe. The destructor joins the background saves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "cost/pricing/pricing.h"
#include "cost/pricing/pricing_settings.h"
#include "runtime/task_threads.h"

namespace halcyra {
class Clock;
}

namespace halcyra::cost {

struct VMSpecs {
  int64_t cores = 0;
  double memoryGB = 0;
};

// Cores from "N vCPU" and memory from "N GB" in a product name; 0 for what
// is not found.
VMSpecs extractSpecsFromProductName(std::string_view productName);
// Cores from the digits of the size part (Standard_D4s_v3: 4), memory by
// its first letter: E 8, F 2, else 4 GiB a core; 2 cores and 8 GiB when
// the name has no size part.
VMSpecs fallbackSpecs(std::string_view instanceType);
// The "$filter" of one size in one region (values as OData literals).
std::string AzurePriceFilter(std::string_view region, std::string_view instanceType);

class AzurePricingProvider {
 public:
  // Makes the cache folder and reads "azure-pricing.json.gz".
  explicit AzurePricingProvider(PricingSettings settings = {});
  ~AzurePricingProvider();
  AzurePricingProvider(const AzurePricingProvider&) = delete;
  AzurePricingProvider& operator=(const AzurePricingProvider&) = delete;

  // Source "azure-api".
  PricingStatus GetStatus() const;
  // The held price, else a fetch. Errors: those of loadInstancePricing, or
  // "pricing not found for TYPE in REGION". A fetch also ends with `ctx`
  // (the asking request's), when given.
  Result<std::shared_ptr<const InstancePricing>> GetInstancePricing(std::string_view instanceType,
                                                                    std::string_view region,
                                                                    const Context* ctx = nullptr);
  // Fetches and stores one size. Errors: "failed to fetch Azure pricing:
  // %w", "Azure pricing API returned status %d", "failed to read Azure
  // pricing response: %w", "failed to parse Azure pricing: %w" (these four
  // set the status's error), "no pricing data found for TYPE in REGION",
  // "no hourly pricing found for TYPE in REGION".
  Status loadInstancePricing(std::string_view instanceType, std::string_view region, const Context* ctx = nullptr);

 private:
  void loadCacheFromDisk();
  void saveCacheToDisk();
  void SetLastError(std::string text);
  Time Now() const;

  const PricingSettings settings_;
  Clock& clock_;
  const std::string cacheDir_;
  Context life_;

  mutable SharedMutex mu_;
  PricingTable priceCache_;
  Time lastRefresh_;
  std::string lastError_;

  PricingCacheFile file_;
  TaskThreads tasks_;
};

}  // namespace halcyra::cost
