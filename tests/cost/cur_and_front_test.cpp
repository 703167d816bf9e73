// Report-file prices from small CSV files, and the front: which source a
// provider name reaches, region preloads and their completion, and two
// clouds priced at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cost/pricing/cur_pricing.h"
#include "cost/pricing/hybrid_pricing.h"
#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/fake_price_lists.h"
#include "support/offer_file.h"

namespace halcyra::cost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces any earlier content and closes the file before returning. Binary mode keeps a "\r\n" in
// the text as written.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The provider reads its folder in the background, so the status is polled until it shows a load
// time or an error. If neither comes within 10 seconds, the last status seen is returned and the
// caller's own expectations fail.
PricingStatus LoadedStatus(const CURPricingProvider& cur) {
  PricingStatus s;
  testing::Eventually(
      [&] {
        s = cur.GetStatus();
        return !s.lastUpdated.IsZero() || !s.error.empty();
      },
      10s, 5ms);
  return s;
}

TEST(CsvReader, QuotingAndMalformedRecords) {
  // records and malformed run in parallel, one flag for each record, and must have the same
  // length.
  struct Case {
    std::string name, text;
    std::vector<std::vector<std::string>> records;
    std::vector<bool> malformed;
  };
  // In the second case a doubled quote gives one quote, a line break inside quotes stays in the
  // field, "\r\n" ends the record, and "z,," gives three fields. The last line end adds no empty
  // record. A malformed record still yields its fields, and reading goes on: after a"b,c comes d,e
  // with its flag clear.
  const Case cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {false, false}},
      {"quoted comma, quote and line break", "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\r\nz,,\n",
       {{"x,y", "say \"hi\"", "two\nlines"}, {"z", "", ""}},
       {false, false}},
      {"bare quote", "a\"b,c\nd,e", {{"a\"b", "c"}, {"d", "e"}}, {true, false}},
      {"unclosed quote", "\"abc", {{"abc"}}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsvReader csv(c.text);
    // Both outputs are reused from call to call, so Next has to replace them each time. The bare
    // quote case shows it: the flag goes from true back to false.
    std::vector<std::string> fields;
    bool malformed = false;
    size_t i = 0;
    while (csv.Next(fields, malformed)) {
      // Stops before an extra record would index past the expected ones; the count after the loop
      // catches missing ones.
      ASSERT_LT(i, c.records.size());
      EXPECT_EQ(fields, c.records[i]);
      EXPECT_EQ(malformed, c.malformed[i]);
      ++i;
    }
    EXPECT_EQ(i, c.records.size());
  }
}

// Gives each test an empty report folder. home_ must stay declared before dir_, since members are
// built in declaration order and dir_ takes its path from home_.
class CURTest : public ::testing::Test {
 protected:
  CURTest() : dir_(home_.path() + "/cur-data") { fs::create_directories(dir_); }
  testing::TempHome home_;
  std::string dir_;
};

TEST_F(CURTest, AveragesBoxUsageRowsPerFile) {
  Put(dir_ + "/a.csv",
      "identity/LineItemId,lineItem/UsageType,lineItem/UnblendedCost,product/instanceType,product/region,"
      "product/vcpu,product/memory,product/operatingSystem\n"
      "1,USE1-BoxUsage:m5.large,0.096,m5.large,us-east-1,2,8 GiB,Linux\n"
      "2,USE1-BoxUsage:m5.large,0.100,m5.large,us-east-1,2,8 GiB,\"Linux, with quotes \"\"x\"\"\"\n"
      "3,USE1-SpotUsage:m5.large,0.030,m5.large,us-east-1,2,8 GiB,Linux\n"
      "4,HeavyUsage:m5.large,0.500,m5.large,us-east-1,2,8 GiB,Linux\n"
      "5,USE1-BoxUsage:m5.large,9.9,m5.large,us-east-1\n"  // another field count
      "6,USE1-BoxUsage:x1.memonly,1.0,x1.memonly,us-east-1,,16 GiB,Linux\n"
      "7,USE1-BoxUsage:c5.large,0.5,c5.large,eu-west-1,2,4 GiB,Linux\n"
      "8,USE1-BoxUsage:,0.5,,eu-west-1,2,4 GiB,Linux\n");
  // The underscore header form, and a key that replaces the earlier file's.
  Put(dir_ + "/b.csv",
      "lineItem_UsageType,lineItem_UnblendedCost,product_instanceType,product_region,product_vcpu,product_memory\n"
      "EUW1-BoxUsage:c5.large,0.2,c5.large,eu-west-1,2,4 GiB\n"
      "EUW1-BoxUsage:c5.large,0.4,c5.large,eu-west-1,2,4 GiB\n");
  // Not a .csv file, so it must neither count nor raise an error.
  Put(dir_ + "/notes.txt", "not a report");
  CURPricingProvider cur(dir_);
  auto status = LoadedStatus(cur);
  EXPECT_EQ(status.source, "cur");
  EXPECT_EQ(status.error, "");
  // The three keys are m5.large and x1.memonly in us-east-1 and c5.large in eu-west-1, which both
  // files contain but which counts once.
  EXPECT_EQ(status.instanceCount, 3);
  EXPECT_TRUE(status.isAvailable);
  EXPECT_TRUE(cur.HasData());

  auto m5 = cur.GetInstancePricing("m5.large", "us-east-1");
  ASSERT_TRUE(m5) << m5.error().message();
  EXPECT_DOUBLE_EQ((*m5)->onDemandPrice, 0.098);
  EXPECT_EQ((*m5)->cpuCores, 2);
  EXPECT_EQ((*m5)->memoryGB, 8);
  auto memonly = cur.GetInstancePricing("x1.memonly", "us-east-1");
  ASSERT_TRUE(memonly);
  EXPECT_EQ((*memonly)->cpuHourlyRate, 0);
  // With no core count the CPU rate is 0 and memory keeps its half share, 0.5 / 16 = 0.03125. The
  // CPU half is not moved over to memory.
  EXPECT_DOUBLE_EQ((*memonly)->memoryHourlyRate, 0.5 * 1.0 / 16);
  auto c5 = cur.GetInstancePricing("c5.large", "eu-west-1");
  ASSERT_TRUE(c5);
  // (0.2 + 0.4) / 2 from b.csv alone. Averages are made within a file and then replaced as a
  // whole; pooling the rows of both files would give 1.1 / 3, about 0.367.
  EXPECT_DOUBLE_EQ((*c5)->onDemandPrice, 0.3) << "the later file's average";
  auto missing = cur.GetInstancePricing("t3.micro", "us-east-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no CUR data for t3.micro in us-east-1");
}

// An existing folder without reports and a path that does not exist have separate messages. Both
// arrive through the status, which is why LoadedStatus also stops on an error.
TEST_F(CURTest, FolderProblemsShowInTheStatus) {
  CURPricingProvider empty(dir_);
  auto s = LoadedStatus(empty);
  EXPECT_EQ(s.error, "No CUR CSV files found in " + dir_);
  EXPECT_FALSE(s.isAvailable);
  EXPECT_FALSE(empty.HasData());

  CURPricingProvider missing(dir_ + "/nope");
  EXPECT_EQ(LoadedStatus(missing).error, "CUR data path does not exist: " + dir_ + "/nope");
}

// The match is exact and minds upper and lower case, so "azure aks" is not Azure. Names that are
// not matched, the empty one included, go to the AWS side, which the EnsureRegions test below
// relies on.
TEST(PricingFront, ProviderNamesToSources) {
  struct Case {
    std::string name;
    bool azure;
  };
  const Case cases[] = {{"Azure AKS", true}, {"AKS", true},     {"Azure", true},    {"azure aks", false},
                        {"AWS EKS", false},  {"AWS EC2", false}, {"Unknown", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsAzureProvider(c.name), c.azure) << c.name;
}

// Points both clouds at local fake servers and the cache at a temporary home. Each test makes its
// front as a local variable, so the front is destroyed before the fakes that it sends requests to.
class PricingFrontTest : public ::testing::Test {
 protected:
  PricingFrontTest() {
    settings_.aws_url = aws_.url();
    settings_.azure_url = azure_.url();
    settings_.cache_dir = home_.path() + "/.halcyra/pricing-cache";
    testing::OfferProduct m5;
    m5.sku = "SKU1";
    m5.instanceType = "m5.large";
    m5.onDemandUSD = {"0.0960000000"};
    // The two offers differ only in location, the text name that goes with the region code.
    // Regions not listed here have no offer; the test below uses ap-south-1 for a failing load.
    for (const auto& [region, location] : {std::pair{"us-east-1", "US East (N. Virginia)"},
                                           std::pair{"eu-west-1", "EU (Ireland)"}}) {
      m5.location = location;
      aws_.SetOffer(region, testing::OfferFile({m5}));
    }
    azure_.SetItems("Standard_D4s_v3", "eastus",
                    R"([{"retailPrice":0.192,"unitOfMeasure":"1 Hour","type":"Consumption",)"
                    R"("isPrimaryMeterRegion":true,"productName":"Virtual Machines DSv3 Series",)"
                    R"("skuName":"D4s v3","meterName":"D4s v3","armSkuName":"Standard_D4s_v3"}])");
  }

  testing::TempHome home_;
  testing::FakeAwsPriceList aws_;
  testing::FakeAzureRetailPrices azure_;
  PricingSettings settings_;
};

// The order of steps matters: the status is read before any load, then after an Azure lookup, then
// after SetProvider. A lookup goes by the provider name it is given, while GetStatus reports the
// source last set.
TEST_F(PricingFrontTest, StatusBySourceAndLookupsByCloud) {
  HybridPricingProvider front(settings_);
  auto status = front.GetStatus();
  EXPECT_EQ(status.source, "aws-api");
  EXPECT_EQ(status.instanceCount, 0);
  EXPECT_TRUE(status.isAvailable);
  EXPECT_TRUE(status.lastUpdated.IsZero());
  EXPECT_EQ(status.error, "");

  auto azure = front.GetInstancePricingCached("Azure AKS", "Standard_D4s_v3", "eastus");
  ASSERT_TRUE(azure) << azure.error().message() << " (the Azure fetch waits in the asking task)";
  EXPECT_DOUBLE_EQ((*azure)->onDemandPrice, 0.192);
  EXPECT_EQ(front.GetStatus().source, "aws-api") << "until SetProvider";
  front.SetProvider("Azure AKS");
  EXPECT_EQ(front.GetStatus().source, "azure-api");
  EXPECT_EQ(front.GetStatus().instanceCount, 1);
  front.SetProvider("AWS EKS");

  // An AWS lookup does not wait: for a region not yet loaded it returns this error at once and
  // starts the load in the background.
  auto aws = front.GetInstancePricingCached("AWS EKS", "m5.large", "us-east-1");
  ASSERT_FALSE(aws);
  EXPECT_EQ(aws.error().message(), "pricing not loaded yet for m5.large in us-east-1");
  EXPECT_TRUE(front.EnsureRegions("Azure AKS", {"us-west-2"})) << "Azure starts nothing";
  EXPECT_TRUE(front.EnsureRegions("AWS EKS", {})) << "no regions: nothing to wait for";
  // Neither EnsureRegions call above asked for us-east-1, so its load can only come from the
  // failed lookup.
  ASSERT_TRUE(testing::Eventually([&] { return front.aws().RegionsLoaded({"us-east-1"}); }, 10s, 5ms));
  EXPECT_EQ(aws_.RequestsFor("us-west-2"), 0u);
}

TEST_F(PricingFrontTest, EnsureRegionsCallsItsCompletionOnceAfterTheLoads) {
  HybridPricingProvider front(settings_);
  front.PreloadRegions("AWS EKS", {"us-east-1"});
  EXPECT_TRUE(front.aws().RegionsLoaded({"us-east-1"})) << "PreloadRegions waits";

  std::atomic<int> calls{0};
  std::atomic<bool> loaded_when_called{false};
  // Must come before EnsureRegions. Otherwise the load of eu-west-1 could finish first, and "not
  // before the load" would prove nothing.
  aws_.Hold();
  bool at_once = front.EnsureRegions("", {"us-east-1", "eu-west-1"}, [&] {
    // Stored before calls goes up, so once the test sees calls at 1 this value is already final.
    loaded_when_called = front.aws().RegionsLoaded({"us-east-1", "eu-west-1"});
    ++calls;
  });
  EXPECT_FALSE(at_once);
  // Gives a completion that comes too early time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0) << "not before the load";
  aws_.Release();
  ASSERT_TRUE(testing::Eventually([&] { return calls.load() == 1; }, 10s, 5ms));
  EXPECT_TRUE(loaded_when_called.load());

  // Everything loaded: true at once, and the completion is not called.
  EXPECT_TRUE(front.EnsureRegions("AWS EKS", {"us-east-1", "eu-west-1"}, [&] { ++calls; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  // One request in all: the second EnsureRegions found the region loaded and fetched nothing.
  EXPECT_EQ(aws_.RequestsFor("eu-west-1"), 1u);

  // A region that fails still ends in one completion call.
  bool failed_at_once = front.EnsureRegions("Unknown", {"ap-south-1"}, [&] { ++calls; });
  EXPECT_FALSE(failed_at_once);
  // The count goes from 1 to 2 although the load failed, so a caller waiting on the completion is
  // not left hanging. The failure itself is found in the status.
  ASSERT_TRUE(testing::Eventually([&] { return calls.load() == 2; }, 10s, 5ms));
  EXPECT_EQ(front.GetStatus().error, "pricing API returned status 404");
}

TEST_F(PricingFrontTest, AnAWSAndAnAzureClusterPricedAtOnceEachGetTheirOwnList) {
  HybridPricingProvider front(settings_);
  // AWS needs the preload because a lookup before the load returns an error, which would count as
  // wrong. Azure needs none, as its lookup fetches while the caller waits.
  front.PreloadRegions("AWS EKS", {"us-east-1"});
  std::atomic<int> wrong{0};
  std::vector<std::thread> clusters;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads start; the rest is shared
    // by reference, which holds because the threads are joined before the test ends.
    clusters.emplace_back([&, t] {
      bool azure = t % 2 == 1;
      std::string provider = azure ? "Azure AKS" : "AWS EKS";
      for (int i = 0; i < 50; ++i) {
        // The four threads keep switching this shared setting under each other. A lookup that went
        // by it, and not by its own provider argument, would sooner or later ask the wrong cloud.
        front.SetProvider(provider);  // as each cluster's computation does
        auto p = azure ? front.GetInstancePricingCached(provider, "Standard_D4s_v3", "eastus")
                       : front.GetInstancePricingCached(provider, "m5.large", "us-east-1");
        if (!p || (*p)->onDemandPrice != (azure ? 0.192 : 0.096)) ++wrong;
      }
    });
  }
  for (auto& t : clusters) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PricingFrontTest, AReportFolderIsAskedFirst) {
  std::string dir = home_.path() + "/reports";
  fs::create_directories(dir);
  Put(dir + "/r.csv",
      "lineItem/UsageType,lineItem/UnblendedCost,product/instanceType,product/region,product/vcpu,product/memory\n"
      "BoxUsage:m5.large,0.05,m5.large,us-east-1,2,8 GiB\n");
  HybridPricingProvider front(settings_, PricingConfig{dir});
  // The report folder is loaded in the background, so the lookup has to wait until the front names
  // it as its source.
  ASSERT_TRUE(testing::Eventually([&] { return front.GetStatus().source == "cur"; }, 10s, 5ms));
  // The report says 0.05 and the fake AWS list 0.096, so the price tells which source answered.
  auto p = front.GetInstancePricingCached("AWS EKS", "m5.large", "us-east-1");
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ((*p)->onDemandPrice, 0.05);
  // The report has no row for this type, so the front goes on to the Azure list.
  auto fallthrough = front.GetInstancePricingCached("Azure AKS", "Standard_D4s_v3", "eastus");
  ASSERT_TRUE(fallthrough) << fallthrough.error().message();
  EXPECT_DOUBLE_EQ((*fallthrough)->onDemandPrice, 0.192);
}

}  // namespace
}  // namespace halcyra::cost
