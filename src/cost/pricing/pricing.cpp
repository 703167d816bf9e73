/*
 * Turns price records and the on-disk price cache to and from JSON, and splits an instance's
 * hourly price into a core rate and a memory rate. On the way out, a table is snapshotted under
 * the save lock, encoded, gzipped and put in place atomically. On the way in, the bytes are
 * size-capped, unpacked, parsed and checked for age, and an outcome tells the caller which of
 * these stopped it. Encoder and reader share their key names, so a change to one must be made in
 * the other.
 */
#include "cost/pricing/pricing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/value.hpp>

#include "common/atomic_file.h"
#include "common/gzip.h"
#include "common/home.h"
#include "common/json_reader.h"
#include "cost/pricing/parse.h"

namespace halcyra::cost {
namespace {

// Used for the cache file's top level and for the records inside it, so type errors at both depths
// are worded alike.
const JsonFieldReader::Style kStructStyle{"Go struct field", true, false};

// An absent key succeeds and leaves `out` as it was. A value that is not a string, or not an RFC
// 3339 time, fails, and with it the whole record or file.
Status ReadTime(const JsonFieldReader& r, std::string_view key, Time& out) {
  const auto* v = r.Get(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return r.TypeError(*v, r.Where(key), "time.Time");
  auto t = Time::ParseRFC3339(v->get_string());
  if (!t) return Failf("parsing time \"{}\" as RFC 3339 failed", std::string_view(v->get_string()));
  out = *t;
  return {};
}

// mkdir -p with mode 0755.
void MakeFolders(const std::string& path) {
  // Starts at 1 so a leading "/" is not taken for a folder: "/a/b" makes "/a" at i = 2 and "/a/b"
  // at i = 4.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      // EEXIST is the normal case for parents. After another error the deeper folders could not be
      // made either, so the walk stops.
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

void InstancePricing::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("instanceType", instanceType);
  w.Field("region", region);
  w.Field("onDemandPrice", onDemandPrice);
  if (spotPrice != 0) w.Field("spotPrice", spotPrice);
  w.Field("cpuCores", cpuCores);
  w.Field("memoryGB", memoryGB);
  w.Field("cpuHourlyRate", cpuHourlyRate);
  w.Field("memoryHourlyRate", memoryHourlyRate);
  w.Field("lastUpdated", lastUpdated.FormatRFC3339Nano());
  w.EndObject();
}

// JSON null gives a default record, as Go's decoder does. The reads are chained on `st`, so the
// first field that fails gives the error and the later ones are not read.
Result<InstancePricing> InstancePricing::FromJson(const boost::json::value& v) {
  InstancePricing p;
  if (v.is_null()) return p;
  if (!v.is_object()) return JsonFieldReader::TypeError(kStructStyle, v, "", "finops.InstancePricing");
  JsonFieldReader r(v.get_object(), "InstancePricing", kStructStyle);
  Status st = r.String("instanceType", p.instanceType);
  if (st) st = r.String("region", p.region);
  if (st) st = ReadFloatField(r, "onDemandPrice", p.onDemandPrice);
  if (st) st = ReadFloatField(r, "spotPrice", p.spotPrice);
  if (st) st = r.Int("cpuCores", p.cpuCores);
  if (st) st = ReadFloatField(r, "memoryGB", p.memoryGB);
  if (st) st = ReadFloatField(r, "cpuHourlyRate", p.cpuHourlyRate);
  if (st) st = ReadFloatField(r, "memoryHourlyRate", p.memoryHourlyRate);
  if (st) st = ReadTime(r, "lastUpdated", p.lastUpdated);
  if (!st) return Fail(st.error());
  return p;
}

void PricingStatus::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("source", source);
  w.Field("lastUpdated", lastUpdated.FormatRFC3339Nano());
  w.Field("instanceCount", instanceCount);
  w.Field("isAvailable", isAvailable);
  if (!error.empty()) w.Field("error", error);
  w.EndObject();
}

PricingStatus PriceListStatus(std::string_view source, Time lastUpdated, size_t entries, std::string error) {
  PricingStatus s;
  s.source = std::string(source);
  s.lastUpdated = lastUpdated;
  s.instanceCount = static_cast<int64_t>(entries);
  s.isAvailable = entries > 0 || lastUpdated.IsZero();
  s.error = std::move(error);
  return s;
}

std::string PriceKey(std::string_view region, std::string_view instanceType) {
  std::string key;
  key.reserve(region.size() + 1 + instanceType.size());
  key.append(region).append(":").append(instanceType);
  return key;
}

HourlyRates RatesForShares(double price, int64_t cores, double memoryGB, double cpuShare, double memoryShare) {
  HourlyRates r;
  if (cores >= 1) r.cpu = cpuShare * price / static_cast<double>(cores);
  if (memoryGB > 0) r.memory = memoryShare * price / memoryGB;
  return r;
}

HourlyRates SplitHourlyRate(double price, int64_t cores, double memoryGB) {
  double cpuShare = 0.7, memoryShare = 0.3;
  // 0 cores with memory: an unbounded ratio, so the memory-heavy split.
  bool above = cores == 0 ? memoryGB > 0 : memoryGB / static_cast<double>(cores) > 6;
  // With 0 cores neither test divides. 4 cores with 8 GiB have a ratio of 2 and get 0.8/0.2, while
  // 2 cores with 16 GiB have 8 and get 0.5/0.5.
  bool below = cores != 0 && memoryGB / static_cast<double>(cores) < 2.5;
  if (above) {
    cpuShare = 0.5, memoryShare = 0.5;
  } else if (below) {
    cpuShare = 0.8, memoryShare = 0.2;
  }
  return RatesForShares(price, cores, memoryGB, cpuShare, memoryShare);
}

CacheReadResult ReadPricingCacheFile(const std::string& path, Time now) {
  CacheReadResult result;
  // Cache files of the largest regions are a few MB; the caps only keep a
  // damaged or hostile file from taking the memory.
  auto raw = ReadFileLimited(path, size_t{256} << 20);
  if (!raw) {
    // Only a file that does not exist is "missing"; one that cannot be read, or is over the cap,
    // is reported with its error.
    result.outcome = raw.error().Is(ErrorKind::kNotFound) ? CacheReadOutcome::kMissing : CacheReadOutcome::kCorrupt;
    result.problem = raw.error().message();
    return result;
  }
  // Set ahead of the parsing so that each early return below already carries the right outcome.
  result.outcome = CacheReadOutcome::kCorrupt;
  auto text = Gunzip(*raw, size_t{1} << 30);
  if (!text) {
    result.problem = text.error().message();
    return result;
  }
  boost::json::value doc;
  std::string error;
  if (!ParseJson(*text, doc, &error)) {
    result.problem = error.empty() ? "unexpected end of JSON input" : error;
    return result;
  }
  DiskPricingCache cache;
  // A null document, like one without "savedAt", leaves the save time at its default, so the age
  // check below decides what happens to it.
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      result.problem = JsonFieldReader::TypeError(kStructStyle, doc, "", "finops.diskPricingCache").error().message();
      return result;
    }
    JsonFieldReader r(doc.get_object(), "diskPricingCache", kStructStyle);
    Status st = r.String("region", cache.region);
    if (st) st = ReadTime(r, "savedAt", cache.savedAt);
    if (st) {
      if (const auto* pricing = r.Get("pricing")) {
        if (!pricing->is_object()) {
          st = r.TypeError(*pricing, r.Where("pricing"), "map[string]*finops.InstancePricing");
        } else {
          for (const auto& [key, value] : pricing->get_object()) {
            auto entry = InstancePricing::FromJson(value);
            if (!entry) {
              st = Fail(entry.error());
              break;
            }
            cache.pricing[std::string(key)] = std::move(*entry);
          }
        }
      }
    }
    if (!st) {
      result.problem = st.error().message();
      return result;
    }
  }
  // The limit is 604800 seconds and the comparison is strict: a file exactly 7 days old still
  // loads.
  if (now > cache.savedAt.Add(std::chrono::seconds(kCacheFileMaxAgeSeconds))) {
    ::unlink(path.c_str());
    result.outcome = CacheReadOutcome::kExpired;
    return result;
  }
  result.outcome = CacheReadOutcome::kLoaded;
  result.cache = std::move(cache);
  return result;
}

// Every entry must be a non-null pointer, since it is dereferenced here.
std::string EncodePricingCache(std::string_view region, Time savedAt, const PricingTable& entries) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("region", region);
  w.Field("savedAt", savedAt.FormatRFC3339Nano());
  w.Key("pricing");
  w.BeginObject();
  for (const auto& [key, entry] : entries) {  // sorted, as Go writes a map
    w.Key(key);
    entry->ToJson(w);
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

Status PricingCacheFile::Save(std::string_view region, const std::function<PricingTable()>& snapshot,
                              const std::function<Time()>& savedAt) {
  // Held through the callbacks and the write. The mutex is not recursive, so neither callback may
  // call Save on this object.
  std::lock_guard lock(save_mu_);
  PricingTable entries = snapshot();
  if (entries.empty()) return {};
  return WriteFileAtomic(path_, Gzip(EncodePricingCache(region, savedAt(), entries)), 0644);
}

// Without a home directory the folder is placed under the working directory. The path is returned
// even when the folder could not be made.
std::string PricingCacheDir(const std::string& dir) {
  std::string folder = dir;
  if (folder.empty()) {
    auto home = HomeDir();
    folder = (home ? *home : std::string(".")) + "/.halcyra/pricing-cache";
  }
  MakeFolders(folder);
  return folder;
}

}  // namespace halcyra::cost
