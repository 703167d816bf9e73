// The price records every source of instance prices shares: one instance
// type's hourly price split into a rate per core and a rate per GiB
// (InstancePricing), a source's state (PricingStatus), the price key, the
// rate split, and the gzip JSON cache file in which the AWS and Azure
// sources keep their prices between runs.
//
// Records are plain values; an InstancePricing is shared by pointer once
// stored and never changed after. PricingCacheFile is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"

namespace halcyra::cost {

// The values PricingStatus::source reports.
inline constexpr std::string_view kSourceAWS = "aws-api";
inline constexpr std::string_view kSourceAzure = "azure-api";
inline constexpr std::string_view kSourceCUR = "cur";

// One instance type in one region. JSON keys in declared order; "spotPrice"
// is left out when 0.
struct InstancePricing {
  std::string instanceType;
  std::string region;
  double onDemandPrice = 0;  // USD per hour, the whole instance
  double spotPrice = 0;      // no source fills it; kept when read
  int64_t cpuCores = 0;
  double memoryGB = 0;
  double cpuHourlyRate = 0;     // USD per core-hour
  double memoryHourlyRate = 0;  // USD per GiB-hour
  Time lastUpdated;

  void ToJson(JsonWriter& w) const;
  // As Go's decoder reads the record: absent keys stay 0, a value of another
  // type fails ("json: cannot unmarshal string into Go struct field
  // InstancePricing.cpuCores of type int").
  static Result<InstancePricing> FromJson(const boost::json::value& v);
};

using PricingTable = std::map<std::string, std::shared_ptr<const InstancePricing>>;

// The state of one source. "error" is left out when empty.
struct PricingStatus {
  std::string source;
  Time lastUpdated;  // zero before any completed load or file
  int64_t instanceCount = 0;
  bool isAvailable = false;
  std::string error;

  void ToJson(JsonWriter& w) const;
};

// The state of a price list (AWS, Azure): available while no load has
// completed and no file was read, and whenever it holds entries.
PricingStatus PriceListStatus(std::string_view source, Time lastUpdated, size_t entries, std::string error);

// The key of an instance type's price: "region:instanceType".
std::string PriceKey(std::string_view region, std::string_view instanceType);

// The rate split by GiB per core: above 6 (or 0 cores with memory) 0.5/0.5,
// below 2.5 0.8/0.2, from 2.5 to 6 inclusive 0.7/0.3.
struct HourlyRates {
  double cpu = 0;
  double memory = 0;
};
HourlyRates SplitHourlyRate(double price, int64_t cores, double memoryGB);
// The rates for fixed shares: share × price ÷ cores (0 when cores < 1) and
// share × price ÷ memory (0 when memory <= 0).
HourlyRates RatesForShares(double price, int64_t cores, double memoryGB, double cpuShare, double memoryShare);

// One price cache file: gzip JSON of {"region", "savedAt", "pricing"}.
struct DiskPricingCache {
  std::string region;
  Time savedAt;
  std::map<std::string, InstancePricing> pricing;
};

// A cache file older than this is deleted when read.
inline constexpr int64_t kCacheFileMaxAgeSeconds = 7 * 24 * 3600;

enum class CacheReadOutcome {
  kLoaded,   // `cache` holds the file
  kMissing,  // no such file
  kCorrupt,  // unreadable or not a cache file: left in place
  kExpired,  // older than 7 days: deleted
};

struct CacheReadResult {
  CacheReadOutcome outcome = CacheReadOutcome::kMissing;
  DiskPricingCache cache;
  std::string problem;  // why it is corrupt, for the log
};

// Reads the cache file at `path` as of `now`.
CacheReadResult ReadPricingCacheFile(const std::string& path, Time now);

// The encoded (uncompressed) JSON of a cache file.
std::string EncodePricingCache(std::string_view region, Time savedAt, const PricingTable& entries);

// One cache file and its writer. Saves of the file never overlap: each waits
// for the one before it and only then takes its snapshot, so a later save
// never puts back a smaller, older table. Files are written through a
// temporary file and a rename (mode 0644), so a reader or a crash sees the
// old file or the new one, never part of one.
class PricingCacheFile {
 public:
  explicit PricingCacheFile(std::string path) : path_(std::move(path)) {}
  PricingCacheFile(const PricingCacheFile&) = delete;
  PricingCacheFile& operator=(const PricingCacheFile&) = delete;

  const std::string& path() const { return path_; }

  // Waits for earlier saves, then calls `snapshot` for the entries to write
  // and writes them with "region" `region` and "savedAt" `savedAt()`. Writes
  // nothing when the snapshot is empty. Failures are returned (callers log
  // and drop them).
  Status Save(std::string_view region, const std::function<PricingTable()>& snapshot,
              const std::function<Time()>& savedAt);

 private:
  const std::string path_;
  std::mutex save_mu_;  // one save at a time
};

// The folder of the cache files: `dir` when given, else
// $HOME/.halcyra/pricing-cache. Made (0755, parents too) when missing; a
// failure to make it is ignored.
std::string PricingCacheDir(const std::string& dir);

}  // namespace halcyra::cost
