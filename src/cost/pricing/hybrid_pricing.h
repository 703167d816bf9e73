// HybridPricingProvider: the one front through which the cost analysis asks
// for instance prices and for the state of the price lists.
//
// The cloud is chosen by a provider name passed with each call: a name that
// holds "Azure" or "AKS" (case-sensitive) means the Azure retail prices,
// anything else (empty and "Unknown" included) the AWS price list. A
// report-file source, when a folder is configured and it holds prices, is
// asked first. SetProvider only names the cloud whose state GetStatus
// reports (the status route names no cluster), so two clusters priced at
// once never use each other's cloud.
//
// Thread-safe. Background preloads run on threads of this object; the
// destructor waits for them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "cost/pricing/aws_pricing.h"
#include "cost/pricing/azure_pricing.h"
#include "cost/pricing/cur_pricing.h"
#include "cost/pricing/pricing.h"
#include "cost/pricing/pricing_settings.h"
#include "runtime/task_threads.h"

namespace halcyra::cost {

// The optional configuration; the cost service gives none.
struct PricingConfig {
  std::string curDataPath;  // non-empty: a report-file source reads it
};

// True when `provider` names Azure ("Azure AKS", "AKS").
bool IsAzureProvider(std::string_view provider);

class HybridPricingProvider {
 public:
  // Builds the AWS source (reading its cache files), then the Azure source
  // (reading its file), then the report-file source when `config` names a
  // folder.
  explicit HybridPricingProvider(PricingSettings settings = {}, std::optional<PricingConfig> config = std::nullopt);
  ~HybridPricingProvider();
  HybridPricingProvider(const HybridPricingProvider&) = delete;
  HybridPricingProvider& operator=(const HybridPricingProvider&) = delete;

  // The cloud GetStatus reports.
  void SetProvider(std::string provider);
  // The report-file source's state when it holds prices, else that of the
  // cloud last set. Never fails.
  PricingStatus GetStatus() const;
  // The same for the cloud `provider` names, whatever was set last.
  PricingStatus GetStatus(std::string_view provider) const;

  // Azure: may fetch (up to 30 s, and no longer than `ctx` when given).
  // AWS: from memory only ("pricing not loaded yet for TYPE in REGION"),
  // may start a background load.
  Result<std::shared_ptr<const InstancePricing>> GetInstancePricingCached(std::string_view provider,
                                                                          std::string_view instanceType,
                                                                          std::string_view region,
                                                                          const Context* ctx = nullptr);
  // True when prices of every region can be asked at once (always for
  // Azure; for AWS when every region was loaded or read, fresh or not, and
  // then a background preload refreshes stale ones). Otherwise starts a
  // background preload, calls `done` (when given) once it has finished,
  // whatever the loads gave, and returns false at once.
  bool EnsureRegions(std::string_view provider, const std::vector<std::string>& regions,
                     std::function<void()> done = nullptr);
  // Loads every listed AWS region that is missing and waits for those loads
  // (failures are logged). Nothing for Azure.
  void PreloadRegions(std::string_view provider, const std::vector<std::string>& regions);

  AWSPricingProvider& aws() { return *awsProvider_; }
  AzurePricingProvider& azure() { return *azureProvider_; }

 private:
  std::unique_ptr<CURPricingProvider> curProvider_;
  std::unique_ptr<AWSPricingProvider> awsProvider_;
  std::unique_ptr<AzurePricingProvider> azureProvider_;
  mutable SharedMutex mu_;
  std::string provider_;
  TaskThreads tasks_;
};

}  // namespace halcyra::cost
