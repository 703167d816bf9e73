// CURPricingProvider: average hourly prices per instance type and region
// from cost-and-usage-report CSV files in a local folder. Each BoxUsage row
// counts as one hour; each file is averaged by itself and a key found in a
// later file (name order) replaces what an earlier one gave.
//
// The folder is read once, by a background task started at construction;
// lookups meanwhile find what is stored so far. Thread-safe; the destructor
// joins the load.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "cost/pricing/pricing.h"
#include "runtime/task_threads.h"

namespace halcyra::cost {

class CURPricingProvider {
 public:
  // `folder` empty: $HOME/.halcyra/cur-data. Starts the load and returns.
  explicit CURPricingProvider(std::string folder);
  ~CURPricingProvider();
  CURPricingProvider(const CURPricingProvider&) = delete;
  CURPricingProvider& operator=(const CURPricingProvider&) = delete;

  // Source "cur"; "isAvailable" exactly when entries exist; "error" names a
  // missing folder ("CUR data path does not exist: %s") or one without CSV
  // files ("No CUR CSV files found in %s").
  PricingStatus GetStatus() const;
  // Fails with "no CUR data for TYPE in REGION".
  Result<std::shared_ptr<const InstancePricing>> GetInstancePricing(std::string_view instanceType,
                                                                    std::string_view region) const;
  bool HasData() const;

 private:
  void loadCURData();
  void parseCURFile(const std::string& path);

  std::string curDataPath_;
  mutable SharedMutex mu_;
  PricingTable priceCache_;
  Time lastLoaded_;
  std::string lastError_;
  TaskThreads tasks_;
};

// One CSV record per call, with standard quoting (quoted fields may hold
// commas, doubled quotes and line breaks). Exposed for tests.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}
  // False at the end. A malformed record (a bare quote, an unclosed quote)
  // sets `malformed` and is skipped by the caller.
  bool Next(std::vector<std::string>& fields, bool& malformed);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace halcyra::cost
