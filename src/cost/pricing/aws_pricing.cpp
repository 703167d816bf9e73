/*
 * Keeps EC2 prices in memory by region and refreshes them from the offer files without making a
 * lookup wait. A lookup reads priceCache_ and the region's load time in regionDataCache_, and
 * leaves a missing or stale region to a background task. Background and waiting callers meet in
 * loadRegionSingleflight, which has loadRegionPricing download, parse and merge the prices under
 * mu_; saving the region's cache file is then a task of its own. The running loads are kept under
 * pendingMu_, which is taken and released apart from mu_. The constructor fills the same tables
 * from the cache files, using their save times as load times.
 */
#include "cost/pricing/aws_pricing.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "common/clock.h"
#include "cost/pricing/price_fetch.h"
#include "logger/logger.h"

namespace halcyra::cost {
namespace {

constexpr auto kRefreshPeriod = std::chrono::hours(24);
constexpr size_t kMaxRegionLength = 32;

struct Location {
  std::string_view region, name;
};
constexpr Location kLocations[] = {
    {"us-east-1", "US East (N. Virginia)"},      {"us-east-2", "US East (Ohio)"},
    {"us-west-1", "US West (N. California)"},    {"us-west-2", "US West (Oregon)"},
    {"eu-west-1", "EU (Ireland)"},               {"eu-west-2", "EU (London)"},
    {"eu-west-3", "EU (Paris)"},                 {"eu-central-1", "EU (Frankfurt)"},
    {"eu-north-1", "EU (Stockholm)"},            {"ap-northeast-1", "Asia Pacific (Tokyo)"},
    {"ap-northeast-2", "Asia Pacific (Seoul)"},  {"ap-northeast-3", "Asia Pacific (Osaka)"},
    {"ap-southeast-1", "Asia Pacific (Singapore)"}, {"ap-southeast-2", "Asia Pacific (Sydney)"},
    {"ap-south-1", "Asia Pacific (Mumbai)"},     {"sa-east-1", "South America (Sao Paulo)"},
    {"ca-central-1", "Canada (Central)"},
};

// The limit itself counts as stale: a region loaded at 10:00 is fresh until 09:59:59 the next day
// and stale from 10:00 on.
bool IsStale(Time loaded, Time now) { return now >= loaded.Add(kRefreshPeriod); }

}  // namespace

std::string AWSLocationName(std::string_view region) {
  for (const auto& l : kLocations) {
    if (l.region == region) return std::string(l.name);
  }
  return std::string(region);
}

// The character ranges are spelled out, so the result does not depend on the locale and "/", "."
// and "%" cannot reach the URL path or the cache file name. The message quotes at most 64
// characters of a rejected region, which keeps a huge input out of errors and logs.
Status ValidateAWSRegion(std::string_view region) {
  bool ok = !region.empty() && region.size() <= kMaxRegionLength &&
            std::all_of(region.begin(), region.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (ok) return {};
  return Fail(fmt::format("invalid region \"{}\": a region is lower-case letters, digits and \"-\", at most {} long",
                          region.substr(0, 64), kMaxRegionLength),
              ErrorKind::kInvalid);
}

AWSPricingProvider::AWSPricingProvider(PricingSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock ? *settings_.clock : SystemClock()),
      cacheDir_(PricingCacheDir(settings_.cache_dir)),
      life_(Context::WithCancel(Context::Background())),
      tasks_(TaskGuardTexts{"[PANIC] AWS pricing task: %v", "panic in AWS pricing task: %v"}) {
  loadAllCachedRegions();
}

AWSPricingProvider::~AWSPricingProvider() {
  // Cancel comes before the join: otherwise JoinAll would wait for a running download to finish or
  // time out. Joining here, in the destructor body, means the tasks end while the members they use
  // still exist.
  life_.Cancel();
  tasks_.JoinAll();
}

Time AWSPricingProvider::Now() const { return clock_.Now().Local(); }

PricingStatus AWSPricingProvider::GetStatus() const {
  std::shared_lock lock(mu_);
  return PriceListStatus(kSourceAWS, lastRefresh_, priceCache_.size(), lastError_);
}

Result<std::shared_ptr<const InstancePricing>> AWSPricingProvider::GetInstancePricingCached(
    std::string_view instanceType, std::string_view region) {
  if (auto valid = ValidateAWSRegion(region); !valid) return Fail(valid.error());
  std::shared_ptr<const InstancePricing> entry;
  bool load = false;
  {
    // The price and the load time are read under one lock, so both belong to the same merge. The
    // load is only started after the lock is gone, because StartBackgroundLoad takes pendingMu_.
    std::shared_lock lock(mu_);
    if (auto it = priceCache_.find(PriceKey(region, instanceType)); it != priceCache_.end()) entry = it->second;
    auto rec = regionDataCache_.find(std::string(region));
    // Only the region's age decides on a load, not the missing entry: an unknown instance type in
    // a fresh region fails without causing another download.
    load = rec == regionDataCache_.end() || IsStale(rec->second, clock_.Now());
  }
  if (load) StartBackgroundLoad(std::string(region));
  if (entry) return entry;
  return Failf("pricing not loaded yet for {} in {}", instanceType, region);
}

bool AWSPricingProvider::RegionsLoaded(const std::vector<std::string>& regions) const {
  std::shared_lock lock(mu_);
  return std::all_of(regions.begin(), regions.end(), [&](const std::string& r) { return regionDataCache_.contains(r); });
}

Status AWSPricingProvider::ensureRegionLoaded(const std::string& region) {
  if (auto valid = ValidateAWSRegion(region); !valid) return valid;
  // The time is copied out so that mu_ is free before the load below, which takes it again,
  // exclusively at the merge.
  std::optional<Time> loaded;
  {
    std::shared_lock lock(mu_);
    if (auto rec = regionDataCache_.find(region); rec != regionDataCache_.end()) loaded = rec->second;
  }
  if (!loaded) return loadRegionSingleflight(region);
  if (IsStale(*loaded, clock_.Now())) StartBackgroundLoad(region);
  return {};
}

void AWSPricingProvider::StartBackgroundLoad(const std::string& region) {
  {
    // A task now would only wait for the running load and end: spare the
    // thread (a cost answer looks up every node of a cluster).
    std::lock_guard lock(pendingMu_);
    // This is a shortcut and not the guarantee: two callers may both find nothing pending and
    // start a task each. loadRegionSingleflight then lets one of them load and makes the other
    // wait or find the region fresh.
    if (pendingRegions_.contains(region)) return;
  }
  tasks_.Start([this, region] {
    if (auto st = loadRegionSingleflight(region); !st) {
      logger::Logf("[FinOps] Failed to load AWS pricing for {}: {}", region, st.error().message());
    }
  });
}

Status AWSPricingProvider::loadRegionSingleflight(const std::string& region) {
  std::promise<void> done;
  {
    std::unique_lock lock(pendingMu_);
    if (auto it = pendingRegions_.find(region); it != pendingRegions_.end()) {
      // The future is copied before unlocking because the loading caller erases the map entry,
      // which would leave the iterator dangling.
      std::shared_future<void> running = it->second;
      lock.unlock();
      running.wait();
      return {};
    }
    // Done under the same lock as the search above, so exactly one caller becomes the loader of a
    // region.
    pendingRegions_.emplace(region, done.get_future().share());
  }
  // A task started while the last load ran may get here after it ended:
  // a region that is fresh by now is not downloaded again.
  bool fresh = false;
  {
    std::shared_lock lock(mu_);
    auto rec = regionDataCache_.find(region);
    fresh = rec != regionDataCache_.end() && !IsStale(rec->second, clock_.Now());
  }
  Status result = fresh ? Status{} : loadRegionPricing(region);
  {
    std::lock_guard lock(pendingMu_);
    // The entry goes before the waiters are woken. In the reverse order a new caller could still
    // find the finished load, return from its wait at once and take that for a load of its own.
    pendingRegions_.erase(region);
  }
  done.set_value();
  return result;
}

// Takes mu_ exclusively, so a caller must not hold it.
void AWSPricingProvider::SetLastError(std::string text) {
  std::unique_lock lock(mu_);
  lastError_ = std::move(text);
}

Status AWSPricingProvider::loadRegionPricing(const std::string& region) {
  if (auto valid = ValidateAWSRegion(region); !valid) return valid;
  std::string url = fmt::format("{}/offers/v1.0/aws/AmazonEC2/current/{}/index.json", settings_.aws_url, region);

  // At most two offer files at a time: each holds a connection and a
  // transfer buffer for minutes.
  downloads_.acquire();
  // Gives the download slot back on whichever return ends the function.
  struct Release {
    std::counting_semaphore<2>& s;
    ~Release() { s.release(); }
  } release{downloads_};

  // The timeout starts once a slot is held, so time spent queueing behind two other downloads does
  // not count. Deriving from life_ lets Stop and the destructor end the transfer.
  Context ctx = Context::WithTimeout(life_, settings_.aws_timeout);
  auto stream = OpenPriceList(settings_, ctx, url);
  if (!stream) {
    SetLastError(stream.error().message());
    return Fail(Error::Wrap("failed to fetch pricing", stream.error()));
  }
  if (int status = (*stream)->status(); status != 200) {
    (*stream)->Cancel();
    std::string text = fmt::format("pricing API returned status {}", status);
    SetLastError(text);
    return Fail(std::move(text));
  }

  OfferReader reader(AWSLocationName(region));
  for (;;) {
    auto chunk = (*stream)->Read(ctx);
    if (!chunk) {
      SetLastError(chunk.error().message());
      return Fail(Error::Wrap("failed to read pricing data", chunk.error()));
    }
    // An empty chunk marks the end of the stream. Finish then gets its chance to reject a document
    // that was cut short, and its error takes the same path as one from Write.
    Status parsed = chunk->empty() ? reader.Finish() : reader.Write(*chunk);
    if (!parsed) {
      (*stream)->Cancel();
      SetLastError(fmt::format("JSON parse error (got {} bytes): {}", reader.bytes(), parsed.error().message()));
      return Fail(Error::Wrapf(parsed.error(), "failed to parse pricing JSON (got {} bytes)", reader.bytes()));
    }
    if (chunk->empty()) break;
  }
  if (!reader.has_products()) return Fail("invalid pricing data structure");
  if (!reader.has_terms()) return Fail("invalid pricing terms structure");

  // The region's table is built aside; the write lock only merges it.
  Time now = Now();
  PricingTable region_table;
  for (const OfferPrice& p : reader.Prices()) {
    auto entry = std::make_shared<InstancePricing>();
    entry->instanceType = p.instanceType;
    entry->region = region;
    entry->onDemandPrice = p.price;
    entry->cpuCores = p.cores;
    entry->memoryGB = p.memoryGB;
    HourlyRates rates = SplitHourlyRate(p.price, p.cores, p.memoryGB);
    entry->cpuHourlyRate = rates.cpu;
    entry->memoryHourlyRate = rates.memory;
    entry->lastUpdated = now;
    region_table[PriceKey(region, p.instanceType)] = std::move(entry);
  }
  {
    std::unique_lock lock(mu_);
    // Entries are replaced, not edited, so a caller still holding an older pointer keeps a
    // consistent price. Types that the new offer file does not list keep their earlier entry.
    for (auto& [key, entry] : region_table) priceCache_[key] = std::move(entry);
    // Set in the same critical section as the prices: no reader can see a region marked fresh
    // whose prices are not merged yet.
    regionDataCache_[region] = now;
    lastRefresh_ = now;
    lastError_.clear();
  }
  tasks_.Start([this, region] { saveCacheToDisk(region); });
  return {};
}

// The reference stays valid after the lock is released, since each file object sits behind its own
// pointer and no entry of files_ is erased. One object per region also means that all saves of a
// region go through the same one.
PricingCacheFile& AWSPricingProvider::FileOf(const std::string& region) {
  std::lock_guard lock(filesMu_);
  auto& file = files_[region];
  if (!file) file = std::make_unique<PricingCacheFile>(fmt::format("{}/aws-{}.json.gz", cacheDir_, region));
  return *file;
}

void AWSPricingProvider::saveCacheToDisk(const std::string& region) {
  // The colon ends the region name: with "us-east-1" alone, the keys of a region called
  // "us-east-10" would match too. This relies on PriceKey putting the region and ":" first.
  std::string prefix = region + ":";
  auto snapshot = [&] {
    PricingTable entries;
    std::shared_lock lock(mu_);
    // Keys with a common prefix are neighbours in the ordered table, so the walk starts at the
    // first one and stops at the first key without it, instead of visiting every region.
    for (auto it = priceCache_.lower_bound(prefix); it != priceCache_.end() && it->first.starts_with(prefix); ++it) {
      entries.insert(*it);
    }
    return entries;
  };
  PricingCacheFile& file = FileOf(region);
  if (auto st = file.Save(region, snapshot, [this] { return Now(); }); !st) {
    logger::Logf("[FinOps] Failed to save AWS pricing cache {}: {}", file.path(), st.error().message());
  }
}

void AWSPricingProvider::loadAllCachedRegions() {
  std::vector<std::string> paths;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop and not an exception,
  // and the provider starts without cached prices.
  for (const auto& e : std::filesystem::directory_iterator(cacheDir_, ec)) {
    std::string name = e.path().filename();
    // 4 and 8 are the lengths of the prefix and the suffix, so "aws-.json.gz", 12 characters with
    // no region between them, is skipped.
    if (name.starts_with("aws-") && name.ends_with(".json.gz") && name.size() > 4 + 8) paths.push_back(e.path());
  }
  // Directory order is unspecified. Sorting makes the result repeatable when two files hold the
  // same key: the later name wins.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) loadCacheFromDisk(path);
}

void AWSPricingProvider::loadCacheFromDisk(const std::string& path) {
  CacheReadResult read = ReadPricingCacheFile(path, clock_.Now());
  if (read.outcome == CacheReadOutcome::kCorrupt) {
    logger::Logf("[FinOps] Ignoring unreadable pricing cache {}: {}", path, read.problem);
    return;
  }
  if (read.outcome != CacheReadOutcome::kLoaded) return;
  std::unique_lock lock(mu_);
  for (auto& [key, entry] : read.cache.pricing) {
    priceCache_[key] = std::make_shared<const InstancePricing>(std::move(entry));
  }
  // The save time serves as the load time, so prices from an old file are usable at once while the
  // first lookup in that region starts a reload.
  regionDataCache_[read.cache.region] = read.cache.savedAt;
  if (read.cache.savedAt > lastRefresh_) lastRefresh_ = read.cache.savedAt;
}

}  // namespace halcyra::cost
