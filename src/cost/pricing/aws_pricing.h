// AWSPricingProvider: Linux on-demand prices of shared-tenancy EC2 instance
// types, a whole region at a time, from the region's offer file.
//
// Lookups answer from memory only and never wait on the network: a lookup in
// a region that was never loaded, or was loaded 24 hours ago or more, starts
// a background load (one per region at a time; at most two regions
// download at once) and answers with what is held, stale or not. The offer
// file is read as it arrives (OfferReader); the region's prices are built
// aside and merged under the write lock in one step. Each region's prices
// are kept in "aws-REGION.json.gz" in the cache folder and read back at
// construction, so a restart does not download them again.
//
// A region is lower-case letters, digits and "-", at most 32 long; another
// one is never put into a request or a file name: its lookups and loads
// fail with "invalid region %q: ...".
//
// Thread-safe. Background tasks run on threads of this object; the
// destructor aborts running downloads and joins them.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "cost/pricing/offer_reader.h"
#include "cost/pricing/pricing.h"
#include "cost/pricing/pricing_settings.h"
#include "runtime/task_threads.h"

namespace halcyra {
class Clock;
}

namespace halcyra::cost {

// The offer file's name of a region code (17 known; any other code is
// its own name).
std::string AWSLocationName(std::string_view region);
// Fails with "invalid region \"X\": ..." unless `region` may go into a URL
// path and a file name.
Status ValidateAWSRegion(std::string_view region);

class AWSPricingProvider {
 public:
  // Makes the cache folder and reads every "aws-*.json.gz" in it, in name
  // order, before returning.
  explicit AWSPricingProvider(PricingSettings settings = {});
  ~AWSPricingProvider();
  AWSPricingProvider(const AWSPricingProvider&) = delete;
  AWSPricingProvider& operator=(const AWSPricingProvider&) = delete;

  // Source "aws-api"; "lastUpdated" the last completed load or the newest
  // file read; "isAvailable" while nothing completed or when entries exist.
  PricingStatus GetStatus() const;
  // Aborts running downloads; later ones fail at once ("context canceled").
  // For owners about to destroy the source while their own tasks wait on it.
  void Stop() { life_.Cancel(); }

  // The held price; may start a background load (see above). Fails with
  // "pricing not loaded yet for TYPE in REGION".
  Result<std::shared_ptr<const InstancePricing>> GetInstancePricingCached(std::string_view instanceType,
                                                                          std::string_view region);
  // True when every listed region has been loaded or read from a file
  // (fresh or stale); true for an empty list.
  bool RegionsLoaded(const std::vector<std::string>& regions) const;

  // A fresh region: success at once. A stale one: a background reload and
  // success at once. One never loaded: waits for its load and returns its
  // error (a wait on another caller's load returns success whatever it
  // gave).
  Status ensureRegionLoaded(const std::string& region);
  // One load of a region at a time; later callers wait for the running one.
  Status loadRegionSingleflight(const std::string& region);
  // Downloads and merges the region. Errors: "failed to fetch pricing: %w",
  // "pricing API returned status %d", "failed to read pricing data: %w",
  // "failed to parse pricing JSON (got %d bytes): %w", "invalid pricing
  // data structure", "invalid pricing terms structure".
  Status loadRegionPricing(const std::string& region);

 private:
  void loadAllCachedRegions();
  void loadCacheFromDisk(const std::string& path);
  void saveCacheToDisk(const std::string& region);
  void StartBackgroundLoad(const std::string& region);
  void SetLastError(std::string text);
  PricingCacheFile& FileOf(const std::string& region);
  Time Now() const;

  const PricingSettings settings_;
  Clock& clock_;
  const std::string cacheDir_;
  Context life_;  // cancelled by the destructor

  mutable SharedMutex mu_;
  PricingTable priceCache_;
  std::map<std::string, Time> regionDataCache_;  // region -> loaded
  Time lastRefresh_;
  std::string lastError_;

  std::mutex pendingMu_;  // never held together with mu_
  std::map<std::string, std::shared_future<void>> pendingRegions_;

  std::counting_semaphore<2> downloads_{2};
  std::mutex filesMu_;
  std::map<std::string, std::unique_ptr<PricingCacheFile>> files_;
  TaskThreads tasks_;
};

}  // namespace halcyra::cost
