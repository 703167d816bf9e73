/*
 * Routes each price or status question to one of up to three sources: report files first when they
 * hold prices, then Azure or AWS by the provider name. Only the AWS source is preloaded by region,
 * on background tasks that use this object and its sources, so those tasks must end before the
 * sources are destroyed. The provider name kept under mu_ serves the status call without an
 * argument and nothing else.
 */
#include "cost/pricing/hybrid_pricing.h"

#include <mutex>
#include <shared_mutex>

#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::cost {

bool IsAzureProvider(std::string_view provider) {
  return provider.find("Azure") != std::string_view::npos || provider.find("AKS") != std::string_view::npos;
}

HybridPricingProvider::HybridPricingProvider(PricingSettings settings, std::optional<PricingConfig> config)
    : tasks_(TaskGuardTexts{"[PANIC] Pricing preload: %v", "panic in pricing preload: %v"}) {
  awsProvider_ = std::make_unique<AWSPricingProvider>(settings);
  azureProvider_ = std::make_unique<AzurePricingProvider>(settings);
  // An empty path builds no report source, so that source's home folder default is not reached
  // from here.
  if (config && !config->curDataPath.empty()) curProvider_ = std::make_unique<CURPricingProvider>(config->curDataPath);
}

HybridPricingProvider::~HybridPricingProvider() {
  // Preloads wait on the sources' downloads: abort those, then wait for the
  // preloads before the sources go.
  awsProvider_->Stop();
  tasks_.JoinAll();
}

void HybridPricingProvider::SetProvider(std::string provider) {
  std::unique_lock lock(mu_);
  provider_ = std::move(provider);
}

PricingStatus HybridPricingProvider::GetStatus() const {
  std::string provider;
  {
    // The name is copied so that the lock is released before any source is asked.
    std::shared_lock lock(mu_);
    provider = provider_;
  }
  return GetStatus(provider);
}

PricingStatus HybridPricingProvider::GetStatus(std::string_view provider) const {
  // Entries are never removed from the report source, so its data cannot vanish between these two
  // calls.
  if (curProvider_ && curProvider_->HasData()) return curProvider_->GetStatus();
  return IsAzureProvider(provider) ? azureProvider_->GetStatus() : awsProvider_->GetStatus();
}

Result<std::shared_ptr<const InstancePricing>> HybridPricingProvider::GetInstancePricingCached(
    std::string_view provider, std::string_view instanceType, std::string_view region, const Context* ctx) {
  if (curProvider_ && curProvider_->HasData()) {
    // A miss is not returned as an error; the question falls through to the cloud's own source.
    if (auto p = curProvider_->GetInstancePricing(instanceType, region)) return p;
  }
  if (IsAzureProvider(provider)) return azureProvider_->GetInstancePricing(instanceType, region, ctx);
  return awsProvider_->GetInstancePricingCached(instanceType, region);
}

bool HybridPricingProvider::EnsureRegions(std::string_view provider, const std::vector<std::string>& regions,
                                          std::function<void()> done) {
  if (IsAzureProvider(provider)) return true;
  // The task may outlive the caller's text, so it captures an owned copy instead of the view.
  std::string cloud(provider);
  if (awsProvider_->RegionsLoaded(regions)) {
    tasks_.Start([this, cloud, regions] { PreloadRegions(cloud, regions); });
    return true;
  }
  tasks_.Start([this, cloud, regions, done = std::move(done)] {
    PreloadRegions(cloud, regions);
    if (done) done();
  });
  return false;
}

void HybridPricingProvider::PreloadRegions(std::string_view provider, const std::vector<std::string>& regions) {
  if (IsAzureProvider(provider)) return;
  // One task per region; the AWS source itself lets two download at once.
  (void)ParallelFor(Context::Background(), regions, regions.size(), [&](const std::string& region) {
    // A failed region is only logged, so the other regions still load and the caller's callback
    // still runs.
    if (auto st = awsProvider_->ensureRegionLoaded(region); !st) {
      logger::Logf("[FinOps] Failed to preload pricing for region {}: {}", region, st.error().message());
    }
  });
}

}  // namespace halcyra::cost
