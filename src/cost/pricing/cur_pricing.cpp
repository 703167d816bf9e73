/*
 * Turns cost report files into a table of average prices keyed by region and instance type. One
 * background task picks the folder, sorts its files and hands them one at a time to parseCURFile,
 * which reads records through CsvReader, sums them without holding the lock and then stores that
 * file's averages under mu_. Lookups and status share the table, the load time and the last error
 * with that task, so they take the same mutex in shared mode. A stored entry is not changed
 * afterwards, only replaced.
 */
#include "cost/pricing/cur_pricing.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/atomic_file.h"
#include "common/home.h"
#include "cost/pricing/parse.h"
#include "logger/logger.h"

namespace halcyra::cost {
namespace {

// Report files are read whole; larger ones are left to the log.
constexpr size_t kMaxReportBytes = size_t{2} << 30;

// Running sums for one key within one file; cores or memory at 0 means that no row has given a
// usable value yet.
struct Aggregate {
  double totalCost = 0;
  double hours = 0;
  int64_t cores = 0;
  double memory = 0;
};

}  // namespace

// A malformed record is still consumed to its end, so the next call starts at a fresh record; an
// unclosed quote runs to the end of the text. A blank line yields one empty field.
bool CsvReader::Next(std::vector<std::string>& fields, bool& malformed) {
  fields.clear();
  malformed = false;
  if (pos_ >= text_.size()) return false;
  std::string field;
  bool quoted_field = false;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // The flag, not the empty text, shows that a quoted field was already opened: after "" the
    // field is still empty, yet another quote must not open a second one.
    if (field.empty() && !quoted_field && c == '"') {
      // A quoted field: up to the closing quote; "" is one quote.
      quoted_field = true;
      ++pos_;
      bool closed = false;
      while (pos_ < text_.size()) {
        char q = text_[pos_++];
        if (q == '"') {
          if (pos_ < text_.size() && text_[pos_] == '"') {
            field += '"';
            ++pos_;
            continue;
          }
          closed = true;
          break;
        }
        field += q;
      }
      if (!closed) malformed = true;
      // Only a separator or the end of the text may follow the closing quote, so "a"b marks the
      // record.
      if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r') malformed = true;
      continue;
    }
    if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      quoted_field = false;
      ++pos_;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++pos_;
      // CR LF is one line break; left in place, the LF would come back as a blank record.
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      break;
    }
    if (c == '"') malformed = true;  // a bare quote inside an unquoted field
    field += c;
    ++pos_;
  }
  fields.push_back(std::move(field));
  return true;
}

CURPricingProvider::CURPricingProvider(std::string folder)
    : curDataPath_(std::move(folder)), tasks_(TaskGuardTexts{"[PANIC] CUR pricing task: %v", "panic in CUR pricing task: %v"}) {
  // Started last, because the task uses the mutex, the table and the error text at once.
  tasks_.Start([this] { loadCURData(); });
}

CURPricingProvider::~CURPricingProvider() { tasks_.JoinAll(); }

PricingStatus CURPricingProvider::GetStatus() const {
  std::shared_lock lock(mu_);
  PricingStatus s;
  s.source = std::string(kSourceCUR);
  s.lastUpdated = lastLoaded_;
  s.instanceCount = static_cast<int64_t>(priceCache_.size());
  s.isAvailable = !priceCache_.empty();
  s.error = lastError_;
  return s;
}

Result<std::shared_ptr<const InstancePricing>> CURPricingProvider::GetInstancePricing(std::string_view instanceType,
                                                                                      std::string_view region) const {
  std::shared_lock lock(mu_);
  // The caller shares ownership, so its entry stays valid when a later file replaces the one in
  // the table.
  if (auto it = priceCache_.find(PriceKey(region, instanceType)); it != priceCache_.end()) return it->second;
  return Failf("no CUR data for {} in {}", instanceType, region);
}

bool CURPricingProvider::HasData() const {
  std::shared_lock lock(mu_);
  return !priceCache_.empty();
}

void CURPricingProvider::loadCURData() {
  std::string folder = curDataPath_;
  if (folder.empty()) {
    auto home = HomeDir();
    folder = (home ? *home : std::string(".")) + "/.halcyra/cur-data";
  }
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::unique_lock lock(mu_);
    lastError_ = fmt::format("CUR data path does not exist: {}", folder);
    return;
  }
  std::vector<std::string> files;
  // With ec passed, a folder that cannot be opened gives an empty range and ends in the "No CUR
  // CSV files" error below.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().ends_with(".csv")) files.push_back(e.path());
  }
  if (files.empty()) {
    std::unique_lock lock(mu_);
    lastError_ = fmt::format("No CUR CSV files found in {}", folder);
    return;
  }
  // Directory order is unspecified; sorting fixes which file wins, so a key in both a.csv and
  // b.csv keeps the price of b.csv.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) parseCURFile(f);
  // parseCURFile takes mu_ itself, so the lock is acquired only after the loop.
  std::unique_lock lock(mu_);
  lastLoaded_ = Time::NowLocal();
  if (!priceCache_.empty()) lastError_.clear();
}

void CURPricingProvider::parseCURFile(const std::string& path) {
  auto text = ReadFileLimited(path, kMaxReportBytes);
  if (!text) {
    logger::Logf("[FinOps] Failed to open CUR file {}: {}", path, text.error().message());
    return;
  }
  CsvReader csv(*text);
  std::vector<std::string> header;
  bool malformed = false;
  if (!csv.Next(header, malformed) || malformed) {
    logger::Logf("[FinOps] Failed to read CUR header in {}", path);
    return;
  }
  std::map<std::string, size_t> columns;
  // emplace keeps the first position when a column name occurs twice.
  for (size_t i = 0; i < header.size(); ++i) columns.emplace(header[i], i);
  // "lineItem/UsageType", or its "lineItem_UsageType" form when absent.
  auto column = [&](const std::string& name) -> std::optional<size_t> {
    if (auto it = columns.find(name); it != columns.end()) return it->second;
    std::string underscored = name;
    std::replace(underscored.begin(), underscored.end(), '/', '_');
    if (auto it = columns.find(underscored); it != columns.end()) return it->second;
    return std::nullopt;
  };
  auto usage = column("lineItem/UsageType"), cost = column("lineItem/UnblendedCost"),
       type = column("product/instanceType"), region = column("product/region"), vcpu = column("product/vcpu"),
       memory = column("product/memory");

  std::map<std::string, Aggregate> aggregates;
  std::vector<std::string> row;
  while (csv.Next(row, malformed)) {
    if (malformed || row.size() != header.size()) continue;
    auto field = [&](const std::optional<size_t>& at) -> std::string_view {
      return at && *at < row.size() ? std::string_view(row[*at]) : std::string_view();
    };
    // The text may stand anywhere in the usage type, so "USE2-BoxUsage:m5.large" counts too.
    // Without a usage column the field is empty and no row passes.
    if (field(usage).find("BoxUsage") == std::string_view::npos) continue;
    if (field(type).empty()) continue;
    double row_cost = 0;
    // A text such as "12x" stores 12 before it is rejected, hence the reset to 0 here and below.
    // The row still counts as one hour.
    if (!ParseDecimalFloat(field(cost), row_cost)) row_cost = 0;
    int64_t cores = 0;
    if (!ParseDecimalInt(field(vcpu), cores)) cores = 0;
    std::string_view memory_text = field(memory);
    if (memory_text.ends_with(" GiB")) memory_text.remove_suffix(4);
    double memory_gb = 0;
    if (!ParseDecimalFloat(memory_text, memory_gb)) memory_gb = 0;
    Aggregate& a = aggregates[PriceKey(field(region), field(type))];
    a.totalCost += row_cost;
    a.hours += 1;
    // A row without a usable value leaves the earlier one in place; otherwise the last positive
    // value stands.
    if (cores > 0) a.cores = cores;
    if (memory_gb > 0) a.memory = memory_gb;
  }

  Time now = Time::NowLocal();
  // Held over the whole loop, so a lookup sees all of this file's prices or none of them.
  std::unique_lock lock(mu_);
  for (const auto& [key, a] : aggregates) {
    if (a.hours == 0) continue;
    // Rows costing 0.10, 0.10 and 0.16 give 0.36 / 3 = 0.12 per hour.
    double price = a.totalCost / a.hours;
    // Splits at the first colon, which relies on the key being the region, a colon and then the
    // type.
    size_t colon = key.find(':');
    auto entry = std::make_shared<InstancePricing>();
    entry->region = key.substr(0, colon);
    entry->instanceType = key.substr(colon + 1);
    entry->onDemandPrice = price;
    entry->cpuCores = a.cores;
    entry->memoryGB = a.memory;
    HourlyRates rates = SplitHourlyRate(price, a.cores, a.memory);
    entry->cpuHourlyRate = rates.cpu;
    entry->memoryHourlyRate = rates.memory;
    entry->lastUpdated = now;
    priceCache_[key] = std::move(entry);
  }
}

}  // namespace halcyra::cost
