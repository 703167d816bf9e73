/*
 * Looks up Azure virtual-machine prices one size at a time and keeps each in memory once found.
 * GetInstancePricing answers from priceCache_ or calls loadInstancePricing in the caller's own
 * thread, which queries the API, decodes the rows, picks one hourly row and works out cores and
 * memory from its product name or, failing that, from the size name. The result is stored under
 * mu_ and then looked up again by the caller. Each stored price starts a background task that
 * writes the whole table to one cache file, which the constructor reads back.
 */
#include "cost/pricing/azure_pricing.h"

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/json/value.hpp>

#include "common/clock.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "cost/pricing/parse.h"
#include "kube/apimachinery/paths.h"
#include "cost/pricing/price_fetch.h"
#include "logger/logger.h"

namespace halcyra::cost {
namespace {

constexpr std::string_view kCacheFileName = "azure-pricing.json.gz";
constexpr std::string_view kApiVersion = "2023-01-01-preview";
// A reply is one page of price rows for one size: a few kB.
constexpr size_t kMaxReplyBytes = size_t{16} << 20;

const JsonFieldReader::Style kStructStyle{"Go struct field", true, false};

// One row of the reply, the fields we read.
struct azureRetailPrice {
  std::string productName, skuName, meterName, unitOfMeasure, type;
  double retailPrice = 0;
  bool isPrimaryMeterRegion = false;
};

// Splits at runs of white space and yields no empty words. The words are views into `s`, so they
// must not outlive it. The casts matter because std::isspace is undefined for negative char
// values, such as bytes of UTF-8 text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A quote inside an OData literal is written twice, so a'b becomes 'a''b' and the value cannot end
// the literal early and change the filter.
std::string ODataLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The reply as Go's decoder reads it into the documented envelope.
Result<std::vector<azureRetailPrice>> DecodeReply(std::string_view body) {
  boost::json::value doc;
  std::string error;
  if (!ParseJson(body, doc, &error)) return Fail(error.empty() ? "unexpected end of JSON input" : error);
  std::vector<azureRetailPrice> items;
  // A bare null decodes to an empty reply, as it does in Go, and the caller then reports that no
  // pricing data was found.
  if (doc.is_null()) return items;
  if (!doc.is_object()) return JsonFieldReader::TypeError(kStructStyle, doc, "", "finops.azurePriceResponse");
  JsonFieldReader reply(doc.get_object(), "azurePriceResponse", kStructStyle);
  const auto* list = reply.Get("Items");
  if (list == nullptr) return items;
  if (!list->is_array()) return reply.TypeError(*list, reply.Where("Items"), "[]finops.azureRetailPrice");
  for (const auto& row : list->get_array()) {
    azureRetailPrice item;
    if (row.is_null()) {
      // Go decodes a null element to a zero struct, so the row is kept with empty fields. It
      // cannot be chosen as a price, because its unit is not "1 Hour".
      items.push_back(item);
      continue;
    }
    if (!row.is_object()) return reply.TypeError(row, reply.Where("Items"), "finops.azureRetailPrice");
    JsonFieldReader r(row.get_object(), "azurePriceResponse.Items", kStructStyle);
    // Each read runs only while the ones before it succeeded, so the first bad field in this order
    // is the one reported.
    Status st = r.String("productName", item.productName);
    if (st) st = r.String("skuName", item.skuName);
    if (st) st = r.String("meterName", item.meterName);
    if (st) st = r.String("unitOfMeasure", item.unitOfMeasure);
    if (st) st = r.String("type", item.type);
    if (st) st = ReadFloatField(r, "retailPrice", item.retailPrice);
    if (st) st = r.Bool("isPrimaryMeterRegion", item.isPrimaryMeterRegion);
    // Keys we do not use still have to hold their documented types.
    for (std::string_view key : {"armRegionName", "armSkuName", "serviceName"}) {
      std::string ignored;
      if (st) st = r.String(key, ignored);
    }
    double unit_price = 0;
    if (st) st = ReadFloatField(r, "unitPrice", unit_price);
    if (!st) return Fail(st.error());
    items.push_back(std::move(item));
  }
  return items;
}

// Windows, Spot and Low Priority rows are hourly primary-meter rows like the
// Linux one, in no promised order: never a size's price.
bool IsOtherOffer(const azureRetailPrice& item) {
  for (std::string_view word : {"Spot", "Low Priority"}) {
    if (item.skuName.find(word) != std::string::npos || item.meterName.find(word) != std::string::npos) return true;
  }
  return item.productName.find("Windows") != std::string::npos;
}

}  // namespace

// Takes the number in the word before each unit. "D4 v3 4 vCPU 16 GB" splits into six words:
// "vCPU" is preceded by "4" and "GB" by "16", giving 4 cores and 16 GB. A unit whose preceding
// word is not a number is passed over and the search goes on.
VMSpecs extractSpecsFromProductName(std::string_view productName) {
  VMSpecs specs;
  std::string lower = ToLower(productName);
  auto words = Fields(productName);
  if (lower.find(" vcpu") != std::string::npos) {
    for (size_t i = 1; i < words.size(); ++i) {
      // A partial match, so "vCPUs" or "vCPU," counts as well; the memory unit below has to be the
      // whole word "GB" in any case.
      if (ToLower(words[i]).find("vcpu") == std::string::npos) continue;
      int64_t cores = 0;
      if (ParseDecimalInt(words[i - 1], cores)) {
        specs.cores = cores;
        break;
      }
    }
  }
  if (lower.find(" gb") != std::string::npos || lower.find("gb ram") != std::string::npos) {
    for (size_t i = 1; i < words.size(); ++i) {
      if (ToLower(words[i]) != "gb") continue;
      double memory = 0;
      if (ParseDecimalFloat(words[i - 1], memory)) {
        specs.memoryGB = memory;
        break;
      }
    }
  }
  return specs;
}

// Standard_E8s_v3 gives the size part "E8s", so 8 cores, and "E" means 8 GiB a core: 64 GiB.
// Standard_F4s_v2 gives 4 cores at 2 GiB each: 8 GiB.
VMSpecs fallbackSpecs(std::string_view instanceType) {
  size_t underscore = instanceType.find('_');
  if (underscore == std::string_view::npos) return {2, 8};
  std::string_view size = instanceType.substr(underscore + 1);
  // Drops the version suffix before digits are collected; with it, "D4s_v3" would yield 43 cores
  // and not 4.
  size = size.substr(0, size.find('_'));
  if (size.empty()) return {2, 8};
  std::string digits;
  for (char c : size) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int64_t cores = 0;
  // A size part without digits, or one whose number is 0 or does not parse, counts as 2 cores, so
  // the memory worked out below is never zero.
  if (!ParseDecimalInt(digits, cores) || cores < 1) cores = 2;
  char first = static_cast<char>(std::toupper(static_cast<unsigned char>(size.front())));
  double per_core = first == 'E' ? 8 : first == 'F' ? 2 : 4;
  return {cores, static_cast<double>(cores) * per_core};
}

std::string AzurePriceFilter(std::string_view region, std::string_view instanceType) {
  return fmt::format("serviceName eq {} and armRegionName eq {} and armSkuName eq {}", ODataLiteral("Virtual Machines"),
                     ODataLiteral(region), ODataLiteral(instanceType));
}

AzurePricingProvider::AzurePricingProvider(PricingSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock ? *settings_.clock : SystemClock()),
      cacheDir_(PricingCacheDir(settings_.cache_dir)),
      life_(Context::WithCancel(Context::Background())),
      file_(cacheDir_ + "/" + std::string(kCacheFileName)),
      tasks_(TaskGuardTexts{"[PANIC] Azure pricing task: %v", "panic in Azure pricing task: %v"}) {
  loadCacheFromDisk();
}

AzurePricingProvider::~AzurePricingProvider() {
  // Ends fetches that run under life_ and then waits for the saves. Fetches run in their callers'
  // threads and are not joined here, so the owner must see to it that no lookup is still running.
  life_.Cancel();
  tasks_.JoinAll();
}

Time AzurePricingProvider::Now() const { return clock_.Now().Local(); }

PricingStatus AzurePricingProvider::GetStatus() const {
  std::shared_lock lock(mu_);
  return PriceListStatus(kSourceAzure, lastRefresh_, priceCache_.size(), lastError_);
}

// The lock is not held during the fetch, so a slow request for one size does not block lookups of
// others. Two callers that miss the same size at once each send a request, and the later result
// replaces the earlier one.
Result<std::shared_ptr<const InstancePricing>> AzurePricingProvider::GetInstancePricing(std::string_view instanceType,
                                                                                        std::string_view region,
                                                                                        const Context* ctx) {
  std::string key = PriceKey(region, instanceType);
  {
    std::shared_lock lock(mu_);
    if (auto it = priceCache_.find(key); it != priceCache_.end()) return it->second;
  }
  if (auto st = loadInstancePricing(instanceType, region, ctx); !st) return Fail(st.error());
  // loadInstancePricing returns only a status, so the new entry is read back from the table.
  std::shared_lock lock(mu_);
  if (auto it = priceCache_.find(key); it != priceCache_.end()) return it->second;
  return Failf("pricing not found for {} in {}", instanceType, region);
}

void AzurePricingProvider::SetLastError(std::string text) {
  std::unique_lock lock(mu_);
  lastError_ = std::move(text);
}

Status AzurePricingProvider::loadInstancePricing(std::string_view instanceType, std::string_view region,
                                                 const Context* caller) {
  // Keys in Go's order ("$" sorts before letters).
  std::string url = fmt::format("{}/api/retail/prices?{}={}&api-version={}", settings_.azure_url,
                                kube::QueryEscape("$filter"), kube::QueryEscape(AzurePriceFilter(region, instanceType)),
                                kApiVersion);
  // Bounded by our own life, and by the caller's context when given.
  Context ctx = Context::WithTimeout(caller ? *caller : life_, settings_.azure_timeout);
  Context::Registration stop;
  if (caller) stop = life_.OnDone([ctx] { ctx.Cancel(); });
  auto stream = OpenPriceList(settings_, ctx, url, kMaxReplyBytes);
  if (!stream) {
    // The status keeps the bare cause, while the returned error adds which step failed.
    SetLastError(stream.error().message());
    return Fail(Error::Wrap("failed to fetch Azure pricing", stream.error()));
  }
  if (int status = (*stream)->status(); status != 200) {
    (*stream)->Cancel();
    std::string text = fmt::format("Azure pricing API returned status {}", status);
    SetLastError(text);
    return Fail(std::move(text));
  }
  auto body = (*stream)->ReadAll(ctx, kMaxReplyBytes);
  if (!body) {
    SetLastError(body.error().message());
    return Fail(Error::Wrap("failed to read Azure pricing response", body.error()));
  }
  auto items = DecodeReply(*body);
  if (!items) {
    SetLastError(items.error().message());
    return Fail(Error::Wrap("failed to parse Azure pricing", items.error()));
  }
  if (items->empty()) return Failf("no pricing data found for {} in {}", instanceType, region);

  double price = 0;
  VMSpecs specs;
  for (const auto& item : *items) {  // first pass: the primary-meter consumption row
    if (IsOtherOffer(item)) continue;
    if (item.unitOfMeasure == "1 Hour" && item.type == "Consumption" && item.isPrimaryMeterRegion) {
      // The first matching row wins. If its price is 0, the search still moves on to the second
      // pass, because 0 also stands for "nothing found".
      price = item.retailPrice;
      specs = extractSpecsFromProductName(item.productName);
      break;
    }
  }
  if (price == 0) {
    for (const auto& item : *items) {  // second pass: an hourly compute meter
      if (IsOtherOffer(item)) continue;
      // Looser than the first pass: neither the type nor the primary-meter flag is checked, only
      // the hourly unit and "compute" in the meter name in any case. The specs are taken again, so
      // they come from the same row as the price.
      if (item.unitOfMeasure == "1 Hour" && ToLower(item.meterName).find("compute") != std::string::npos) {
        price = item.retailPrice;
        specs = extractSpecsFromProductName(item.productName);
        break;
      }
    }
  }
  if (price == 0) return Failf("no hourly pricing found for {} in {}", instanceType, region);
  // Replaces both values, even when the name gave a memory size, so that cores and memory come
  // from one source.
  if (specs.cores == 0) specs = fallbackSpecs(instanceType);

  auto entry = std::make_shared<InstancePricing>();
  entry->instanceType = std::string(instanceType);
  entry->region = std::string(region);
  entry->onDemandPrice = price;
  entry->cpuCores = specs.cores;
  entry->memoryGB = specs.memoryGB;
  // Of a price of 0.20 an hour, 0.14 goes to the cores and 0.06 to the memory.
  HourlyRates rates = RatesForShares(price, specs.cores, specs.memoryGB, 0.7, 0.3);
  entry->cpuHourlyRate = rates.cpu;
  entry->memoryHourlyRate = rates.memory;
  Time now = Now();
  entry->lastUpdated = now;
  {
    std::unique_lock lock(mu_);
    // Price, refresh time and cleared error change under one lock, so GetStatus cannot report the
    // new refresh time together with an error from before it.
    priceCache_[PriceKey(region, instanceType)] = std::move(entry);
    lastRefresh_ = now;
    lastError_.clear();
  }
  // Saved by a task so that the lookup does not wait for the disk. The task uses `this`, which is
  // why the destructor has to join it.
  tasks_.Start([this] { saveCacheToDisk(); });
  return {};
}

void AzurePricingProvider::saveCacheToDisk() {
  // Copies the table under the shared lock. The entries are shared pointers, so the copy is cheap,
  // and the file can be written from it without holding up lookups or stores.
  auto snapshot = [this] {
    std::shared_lock lock(mu_);
    return priceCache_;
  };
  if (auto st = file_.Save("azure", snapshot, [this] { return Now(); }); !st) {
    logger::Logf("[FinOps] Failed to save Azure pricing cache {}: {}", file_.path(), st.error().message());
  }
}

void AzurePricingProvider::loadCacheFromDisk() {
  CacheReadResult read = ReadPricingCacheFile(file_.path(), clock_.Now());
  if (read.outcome == CacheReadOutcome::kCorrupt) {
    logger::Logf("[FinOps] Ignoring unreadable pricing cache {}: {}", file_.path(), read.problem);
    return;
  }
  // Any other outcome that brought no entries leaves the table empty without a log line; only a
  // corrupt file is reported.
  if (read.outcome != CacheReadOutcome::kLoaded) return;
  std::unique_lock lock(mu_);
  for (auto& [key, entry] : read.cache.pricing) {
    priceCache_[key] = std::make_shared<const InstancePricing>(std::move(entry));
  }
  // Plain assignment is enough here: there is a single file and it is read in the constructor,
  // before any fetch can have set a later time.
  lastRefresh_ = read.cache.savedAt;
}

}  // namespace halcyra::cost
