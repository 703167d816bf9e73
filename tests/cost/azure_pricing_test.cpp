// The Azure retail prices source over a loopback fixture that answers in
// the documented reply envelope: sizes from product names and fallback
// specs, the filter sent, which rows price a size, the error table, and the
// cache file under overlapping fetches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "cost/pricing/azure_pricing.h"
#include "support/backend_process.h"
#include "support/fake_price_lists.h"

namespace halcyra::cost {
namespace {

namespace fs = std::filesystem;

// One price row with the documented keys.
std::string Row(const std::string& sku, const std::string& skuName, const std::string& meterName,
                const std::string& productName, double price, const std::string& type = "Consumption",
                bool primary = true, const std::string& unit = "1 Hour") {
  // Arguments are placed by number: {0} fills both price keys, and doubled braces are literal
  // ones. armRegionName stays eastus even in rows served for westeurope, because the region is
  // chosen by the request's filter and not by looking at the row.
  return fmt::format(
      R"({{"currencyCode":"USD","tierMinimumUnits":0.0,"retailPrice":{0},"unitPrice":{0},"armRegionName":"eastus",)"
      R"("location":"US East","effectiveStartDate":"2026-01-01T00:00:00Z","meterId":"0a1b2c3d","meterName":"{1}",)"
      R"("productId":"DZH318Z0BQ4L","skuId":"DZH318Z0BQ4L/00TG","availabilityId":null,"productName":"{2}",)"
      R"("skuName":"{3}","serviceName":"Virtual Machines","serviceId":"DZH313Z7MMC8","serviceFamily":"Compute",)"
      R"("unitOfMeasure":"{4}","type":"{5}","isPrimaryMeterRegion":{6},"armSkuName":"{7}"}})",
      price, meterName, productName, skuName, unit, type, primary ? "true" : "false", sku);
}

// Every kind of row one size has, the Linux one last.
std::string AllRows(const std::string& sku, double linux_price) {
  // Each row before the last must be passed over for one reason: Windows in the product name, Spot
  // or Low Priority in the meter, or a type other than Consumption. The reservation's 1000 also
  // claims a unit of "1 Hour", so its type is what rules it out.
  std::vector<std::string> rows = {
      Row(sku, "D4s v3", "D4s v3", "Virtual Machines DSv3 Series Windows", 0.376),
      Row(sku, "D4s v3 Spot", "D4s v3 Spot", "Virtual Machines DSv3 Series", 0.0384),
      Row(sku, "D4s v3 Low Priority", "D4s v3 Low Priority", "Virtual Machines DSv3 Series", 0.0384),
      Row(sku, "D4s v3", "D4s v3", "Virtual Machines DSv3 Series", 0.12, "DevTestConsumption"),
      Row(sku, "D4s v3", "D4s v3", "Virtual Machines DSv3 Series", 1000, "Reservation", true, "1 Hour"),
      Row(sku, "D4s v3", "D4s v3", "Virtual Machines DSv3 Series", linux_price),
  };
  // fmt::join returns a view and not a string, so the inner format call is what makes it text that
  // can be concatenated.
  return "[" + fmt::format("{}", fmt::join(rows, ",")) + "]";
}

TEST(AzureSpecs, FallbackAndProductNames) {
  struct Case {
    std::string name;
    int64_t cores;
    double memory;
  };
  // Cores are the number in the part after the first underscore, and the family letter sets the
  // memory per core: 8 GB for E, 2 for F and 4 for the others here. Standard_E8s_v3 gives 8 * 8 =
  // 64. The letter's case does not matter, and a name without a usable number falls back to 2
  // cores and 8 GB.
  const Case fallback[] = {
      {"Standard_D4s_v3", 4, 16}, {"Standard_E8s_v3", 8, 64},    {"Standard_F4s_v2", 4, 8},
      {"Standard_B2ms", 2, 8},    {"NoUnderscore", 2, 8},        {"Standard_Dms", 2, 8},
      {"Standard_M128ms", 128, 512}, {"Standard_", 2, 8},        {"Standard_e2_v5", 2, 16},
  };
  for (const auto& c : fallback) {
    SCOPED_TRACE(c.name);
    auto s = fallbackSpecs(c.name);
    EXPECT_EQ(s.cores, c.cores);
    EXPECT_EQ(s.memoryGB, c.memory);
  }
  // A zero means that the product name does not state the value. Cores need digits, so "four vCPU"
  // gives 0, while memory may have a fraction and its unit may be in lower case.
  const Case names[] = {
      {"Virtual Machines D4 4 vCPU 16 GB RAM", 4, 16},
      {"Virtual Machines 8 vCPUs", 8, 0},
      {"Virtual Machines DSv3 Series", 0, 0},
      {"Virtual Machines 0.5 GB", 0, 0.5},
      {"four vCPU 2 gb", 0, 2},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    auto s = extractSpecsFromProductName(c.name);
    EXPECT_EQ(s.cores, c.cores);
    EXPECT_EQ(s.memoryGB, c.memory);
  }
}

// Sets up a local price server and an empty cache directory. Each test constructs its own
// providers, so a second one can start from the files the first one left.
class AzurePricingTest : public ::testing::Test {
 protected:
  AzurePricingTest() {
    settings_.azure_url = fake_.url();
    settings_.cache_dir = home_.path() + "/.halcyra/pricing-cache";
  }
  // One file holds the sizes of all regions, where the AWS source keeps a file per region.
  std::string CacheFile() const { return settings_.cache_dir + "/azure-pricing.json.gz"; }

  testing::TempHome home_;
  testing::FakeAzureRetailPrices fake_;
  PricingSettings settings_;
};

TEST_F(AzurePricingTest, LinuxRowPricesTheSizeWhateverComesFirst) {
  fake_.SetItems("Standard_D4s_v3", "eastus", AllRows("Standard_D4s_v3", 0.192));
  AzurePricingProvider azure(settings_);
  EXPECT_TRUE(azure.GetStatus().isAvailable);
  auto p = azure.GetInstancePricing("Standard_D4s_v3", "eastus");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_DOUBLE_EQ((*p)->onDemandPrice, 0.192);
  // "DSv3 Series" states no size, so cores and memory come from the SKU name: D4 gives 4 cores and
  // 4 * 4 = 16 GB.
  EXPECT_EQ((*p)->cpuCores, 4);
  EXPECT_EQ((*p)->memoryGB, 16);
  // The price is split 70 to 30 between cores and memory: 0.7 * 0.192 / 4 = 0.0336 per core and
  // 0.3 * 0.192 / 16 = 0.0036 per GB.
  EXPECT_DOUBLE_EQ((*p)->cpuHourlyRate, 0.0336);
  EXPECT_DOUBLE_EQ((*p)->memoryHourlyRate, 0.0036);
  ASSERT_TRUE(azure.GetInstancePricing("Standard_D4s_v3", "eastus"));
  ASSERT_EQ(fake_.requests().size(), 1u) << "held sizes are answered from memory";
  // Held in a named variable so that the reference below stays valid for the checks that follow.
  auto requests = fake_.requests();
  const auto& req = requests[0];
  EXPECT_EQ(req.Query("api-version"), "2023-01-01-preview");
  EXPECT_EQ(req.Query("$filter"),
            "serviceName eq 'Virtual Machines' and armRegionName eq 'eastus' and armSkuName eq 'Standard_D4s_v3'");
  auto status = azure.GetStatus();
  EXPECT_EQ(status.source, "azure-api");
  EXPECT_EQ(status.instanceCount, 1);
  EXPECT_FALSE(status.lastUpdated.IsZero());
}

TEST_F(AzurePricingTest, QuotesAreDoubledAndTheFilterStaysIntact) {
  // A quote inside a filter literal is written twice. Without that, this name would end its
  // literal early and add a second condition, and the filter would ask for another size.
  const std::string sku = "Standard_D4s' or armSkuName eq 'x";
  fake_.SetItems(sku, "east'us", AllRows(sku, 0.5));
  AzurePricingProvider azure(settings_);
  auto p = azure.GetInstancePricing(sku, "east'us");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(fake_.requests().size(), 1u);
  std::string filter = fake_.requests()[0].Query("$filter");
  EXPECT_EQ(filter, "serviceName eq 'Virtual Machines' and armRegionName eq 'east''us' and armSkuName eq "
                    "'Standard_D4s'' or armSkuName eq ''x'");
  // Reads the name back out of the filter, which shows that the doubled quotes still form one
  // literal.
  EXPECT_EQ(testing::FakeAzureRetailPrices::FilterValue(filter, "armSkuName"), sku);
  EXPECT_EQ(fake_.requests()[0].query.find('\''), std::string::npos) << "percent-encoded";
  EXPECT_EQ(fake_.requests()[0].query.find(' '), std::string::npos);
}

// No row here is for the primary meter region, so the first pass finds nothing. The second pass
// looks for "compute" in the meter name, in any case: the 0.4 row lacks it, the 0.1 row has it but
// is a Spot offer, and the 0.504 row is taken.
TEST_F(AzurePricingTest, SecondPassTakesAnHourlyComputeMeter) {
  fake_.SetItems("Standard_E8s_v3", "westeurope",
                 "[" + Row("Standard_E8s_v3", "E8s v3", "E8s v3", "Virtual Machines Esv3 Series", 0.4, "Consumption",
                           false) +
                     "," +
                     Row("Standard_E8s_v3", "E8s v3 Spot", "E8s v3 Spot Compute", "Virtual Machines Esv3 Series", 0.1,
                         "Consumption", false) +
                     "," +
                     Row("Standard_E8s_v3", "E8s v3", "E8s v3 COMPUTE Hours", "Virtual Machines Esv3 8 vCPU 64 GB",
                         0.504, "Consumption", false) +
                     "]");
  AzurePricingProvider azure(settings_);
  auto p = azure.GetInstancePricing("Standard_E8s_v3", "westeurope");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_DOUBLE_EQ((*p)->onDemandPrice, 0.504);
  EXPECT_EQ((*p)->cpuCores, 8);
  EXPECT_EQ((*p)->memoryGB, 64);
}

TEST_F(AzurePricingTest, FailuresAreNotRemembered) {
  AzurePricingProvider azure(settings_);
  const std::string sku = "Standard_D2s_v3";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;       // prefix when it ends in ": "
    std::string last_error;  // "-": unchanged
  };
  // The order matters, because a "-" case expects the status error left by the case before it.
  // Status 0 ends the forced 500, so the request then succeeds with no rows at all.
  const Case cases[] = {
      {"status", [&] { fake_.SetStatus(500); }, "Azure pricing API returned status 500",
       "Azure pricing API returned status 500"},
      {"no items", [&] { fake_.SetStatus(0); }, "no pricing data found for Standard_D2s_v3 in eastus", "-"},
      {"broken reply", [&] { fake_.SetItems(sku, "eastus", "[{\"retailPrice\":"); }, "failed to parse Azure pricing: ",
       ""},
      {"wrong type", [&] { fake_.SetItems(sku, "eastus", R"([{"retailPrice":"0.1"}])"); },
       "failed to parse Azure pricing: json: cannot unmarshal string into Go struct field "
       "azurePriceResponse.Items.retailPrice of type float64",
       ""},
      {"only other offers",
       [&] {
         // The Spot row has "Compute" in its meter name, so the second pass must turn it down for
         // being Spot and not for a missing word.
         fake_.SetItems(sku, "eastus",
                        "[" + Row(sku, "D2s v3", "D2s v3", "Virtual Machines DSv3 Series Windows", 0.188) + "," +
                            Row(sku, "D2s v3 Spot", "D2s v3 Spot Compute", "Virtual Machines DSv3 Series", 0.02) +
                            "," + Row(sku, "D2s v3", "D2s v3", "Virtual Machines DSv3 Series", 500, "Reservation") +
                            "]");
       },
       "no hourly pricing found for Standard_D2s_v3 in eastus", "-"},
  };
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    size_t before = fake_.requests().size();
    auto p = azure.GetInstancePricing(sku, "eastus");
    ASSERT_FALSE(p);
    // A failure is not held as an answer: each try sends a new request.
    EXPECT_EQ(fake_.requests().size(), before + 1);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
    } else {
      EXPECT_EQ(p.error().message(), c.error);
    }
    auto status = azure.GetStatus();
    if (c.last_error == "-") {
      EXPECT_EQ(status.error, previous);
    } else if (c.last_error.empty()) {
      // An empty last_error means that the parser's text is not spelled out. The status keeps the
      // returned message without its leading words.
      EXPECT_TRUE(p.error().message().ends_with(status.error)) << status.error;
      EXPECT_FALSE(status.error.empty());
    } else {
      EXPECT_EQ(status.error, c.last_error);
    }
    previous = status.error;
  }
  // The same provider and size now succeed, which also empties the error left by the failed cases.
  fake_.SetItems(sku, "eastus", AllRows(sku, 0.096));
  auto p = azure.GetInstancePricing(sku, "eastus");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(azure.GetStatus().error, "");

  // Connecting to this port is expected to be refused at once. The size asked for is a new one,
  // because the cache directory is shared and may already hold Standard_D2s_v3, which would be
  // answered without a request.
  settings_.azure_url = "http://127.0.0.1:1";
  AzurePricingProvider unreachable(settings_);
  auto refused = unreachable.GetInstancePricing("Standard_X1", "eastus");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to fetch Azure pricing: Get \"http://127.0.0.1:1/api/"))
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("connect: connection refused")) << refused.error().message();
}

TEST_F(AzurePricingTest, TwentyOverlappingFetchesLeaveOneFileWithEveryEntry) {
  for (int i = 0; i < 20; ++i) {
    std::string sku = fmt::format("Standard_D{}s_v3", i + 1);
    fake_.SetItems(sku, "eastus", AllRows(sku, 0.01 * (i + 1)));
  }
  {
    AzurePricingProvider azure(settings_);
    std::vector<std::thread> askers;
    for (int i = 0; i < 20; ++i) {
      // i is captured by value because the loop changes it while the threads run. The rest is
      // shared by reference and stays alive until the joins below.
      askers.emplace_back([&, i] {
        auto p = azure.GetInstancePricing(fmt::format("Standard_D{}s_v3", i + 1), "eastus");
        EXPECT_TRUE(p) << p.error().message();
      });
    }
    // All threads must end before the block does, since they use the provider that is destroyed
    // there.
    for (auto& t : askers) t.join();
  }  // the destructor waits for the saves
  auto read = ReadPricingCacheFile(CacheFile(), Time::NowUTC());
  ASSERT_EQ(read.outcome, CacheReadOutcome::kLoaded) << read.problem;
  EXPECT_EQ(read.cache.region, "azure");
  // Overlapping saves must not put back an older, smaller table: one that landed last would leave
  // fewer than 20 entries.
  EXPECT_EQ(read.cache.pricing.size(), 20u);
  struct stat st {};
  ASSERT_EQ(stat(CacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t others = 0;
  // Adds 1 for every entry that is not the cache file, so a leftover temporary file would show up
  // here.
  for (const auto& e : fs::directory_iterator(settings_.cache_dir)) others += e.path() != CacheFile();
  EXPECT_EQ(others, 0u);

  // The next run answers from the file without asking.
  size_t asked = fake_.requests().size();
  AzurePricingProvider again(settings_);
  EXPECT_EQ(again.GetStatus().instanceCount, 20);
  // The restored status takes its time from the file's savedAt, not from the moment of reading.
  EXPECT_EQ(again.GetStatus().lastUpdated, read.cache.savedAt);
  EXPECT_TRUE(again.GetInstancePricing("Standard_D7s_v3", "eastus"));
  EXPECT_EQ(fake_.requests().size(), asked);
}

}  // namespace
}  // namespace halcyra::cost
