// The AWS price list: the offer file read as it arrives (which products
// count, in any chunking and either order of "products" and "terms"), and
// the source over a loopback offer-file server: background loads, one
// download per region, the error table, staleness and the cache files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/clock.h"
#include "common/gzip.h"
#include "cost/pricing/aws_pricing.h"
#include "cost/pricing/offer_reader.h"
#include "support/backend_process.h"
#include "support/eventually.h"
#include "support/fake_price_lists.h"
#include "support/offer_file.h"

namespace halcyra::cost {
namespace {

namespace fs = std::filesystem;
using testing::OfferProduct;
using namespace std::chrono_literals;

// Feeds generated offer files straight into the reader, then runs the pricing provider against a
// local fake server that hands out the same kind of files. Product makes one row that passes the
// rules, OfferFile turns rows into the JSON text, and the fixture serves that text and points the
// provider's cache at a temporary home. Settings and cache files must be in place before a test
// constructs its provider. Lookups start downloads and saves in the background, so tests poll for
// a result, and sleep briefly where they show that nothing more happens.
OfferProduct Product(std::string sku, std::string type, std::string usd = "0.0960000000") {
  OfferProduct p;
  p.sku = std::move(sku);
  p.instanceType = std::move(type);
  p.onDemandUSD = {std::move(usd)};
  return p;
}

// One product per attribute rule: only the first and the ones marked
// "kept" survive.
std::vector<OfferProduct> AttributeCases() {
  std::vector<OfferProduct> v;
  v.push_back(Product("SKU01", "m5.large"));  // kept: 2 cores, 8 GiB
  // Starts from a row that would be kept and changes only what the case is about, so a wrong
  // result points to that attribute. The instance type doubles as the case's name in the result.
  auto add = [&](std::string sku, std::string type, auto change) {
    OfferProduct p = Product(std::move(sku), std::move(type));
    change(p);
    v.push_back(std::move(p));
  };
  add("SKU02", "other-location", [](OfferProduct& p) { p.location = "US East (Ohio)"; });
  add("SKU03", "windows", [](OfferProduct& p) { p.operatingSystem = "Windows"; });
  add("SKU04", "dedicated", [](OfferProduct& p) { p.tenancy = "Dedicated"; });
  add("SKU05", "sql", [](OfferProduct& p) { p.preInstalledSw = "SQL Web"; });
  add("SKU06", "reservation", [](OfferProduct& p) { p.capacitystatus = "UnusedCapacityReservation"; });
  add("SKU07", "", [](OfferProduct&) {});
  add("SKU08", "no-vcpu", [](OfferProduct& p) { p.vcpu = ""; });
  // The escaped quotes belong to the value, so the file carries a JSON string here, while the bare
  // 448 of SKU12 goes in as a number. A core count with a fraction drops the row.
  add("SKU09", "vcpu-text-fraction", [](OfferProduct& p) { p.vcpu = "\"2.5\""; });
  add("SKU10", "free", [](OfferProduct& p) { p.onDemandUSD = {"0.0000000000"}; });
  add("SKU11", "no-on-demand", [](OfferProduct& p) { p.onDemandUSD.clear(); });
  add("SKU12", "u-24tb1.metal", [](OfferProduct& p) {  // kept: number vcpu, "1,952 GiB"
    p.vcpu = "448";
    // The comma groups thousands: the reader must get 1952 from this, not stop at 1.
    p.memory = "\"1,952 GiB\"";
    p.onDemandUSD = {"218.4000000000"};
  });
  // Memory that cannot be read does not drop the row, unlike the unusable core counts of SKU08 and
  // SKU09.
  add("SKU13", "memory-na", [](OfferProduct& p) { p.memory = "\"NA\""; });  // kept: memory 0
  add("SKU14", "two-terms", [](OfferProduct& p) { p.onDemandUSD = {"0.5", "0.25"}; });  // kept: the later term
  add("SKU15", "bad-price", [](OfferProduct& p) { p.onDemandUSD = {"n/a"}; });
  return v;
}

// Writes the text in pieces of chunk bytes and returns the kept prices by instance type. The last
// piece may be shorter, since substr clips at the end. A chunk of 0 would never advance the loop,
// and of two kept rows with one type the later would win.
std::map<std::string, OfferPrice> ReadAll(const std::string& text, size_t chunk, const std::string& location) {
  OfferReader reader(location);
  for (size_t at = 0; at < text.size(); at += chunk) {
    auto st = reader.Write(std::string_view(text).substr(at, chunk));
    EXPECT_TRUE(st) << st.error().message();
  }
  // Finish belongs after the last piece: until then, a document that stops early looks the same as
  // one still arriving.
  auto st = reader.Finish();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(reader.bytes(), text.size());
  EXPECT_TRUE(reader.has_products());
  EXPECT_TRUE(reader.has_terms());
  std::map<std::string, OfferPrice> by_type;
  for (auto& p : reader.Prices()) by_type[p.instanceType] = p;
  return by_type;
}

// Reads the same rows in two section orders and four chunk sizes. One-byte pieces split names,
// numbers and strings across writes, and text.size() delivers all in one. With the terms first,
// prices arrive before the products that decide whether they count.
TEST(OfferReader, KeepsOnlyMatchingPricedProductsInAnyChunkingAndOrder) {
  auto products = AttributeCases();
  for (bool terms_first : {false, true}) {
    std::string text = testing::OfferFile(products, terms_first);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
      SCOPED_TRACE(::testing::Message() << "terms first " << terms_first << ", chunk " << chunk);
      auto got = ReadAll(text, chunk, "US East (N. Virginia)");
      std::vector<std::string> types;
      for (const auto& [type, p] : got) types.push_back(type);
      // The map iterates in key order, so the expected list is sorted by type and does not follow
      // the order of rows in the file.
      EXPECT_EQ(types, (std::vector<std::string>{"m5.large", "memory-na", "two-terms", "u-24tb1.metal"}));
      // Indexing a map with a missing key inserts an empty price, which would add misleading
      // failures below, so the values are compared only when the count is right.
      if (got.size() != 4) continue;
      EXPECT_EQ(got["m5.large"].cores, 2);
      EXPECT_EQ(got["m5.large"].memoryGB, 8);
      EXPECT_DOUBLE_EQ(got["m5.large"].price, 0.096);
      EXPECT_EQ(got["u-24tb1.metal"].cores, 448);
      EXPECT_EQ(got["u-24tb1.metal"].memoryGB, 1952);
      EXPECT_EQ(got["memory-na"].memoryGB, 0);
      EXPECT_DOUBLE_EQ(got["two-terms"].price, 0.25);
    }
  }
}

// For the reader, a missing or wrongly typed section is no error: it just leaves has_products or
// has_terms false, and the provider turns that into its own message. An empty error marks a case
// that must succeed, and a bare null passes as a document with neither section.
TEST(OfferReader, BrokenDocuments) {
  struct Case {
    std::string name, text, error;
    bool products = true, terms = true;
  };
  // Syntax error offsets count from zero: in {"products":{]} the bracket that breaks the text is
  // byte 13.
  const Case cases[] = {
      {"cut short", R"({"products":{"A":{"sku":"A")", "unexpected end of JSON input"},
      {"not JSON", R"({"products":{]})", "syntax error at offset 13"},
      {"an array", R"([1,2])", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"trailing text", R"({"products":{},"terms":{}} x)", "invalid character 'x' after top-level value"},
      {"no products", R"({"terms":{"OnDemand":{}}})", "", false, true},
      {"products not an object", R"({"products":[],"terms":{}})", "", false, true},
      {"no terms", R"({"products":{}})", "", true, false},
      {"null", "null", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferReader reader("US East (N. Virginia)");
    Status st = reader.Write(c.text);
    // Finish is skipped after a failed Write, so the message compared is the first one. Either
    // call may report the error.
    if (st) st = reader.Finish();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(reader.has_products(), c.products);
      EXPECT_EQ(reader.has_terms(), c.terms);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// A region without a table entry gets its own code back as its location name, as me-south-1 does
// here.
TEST(AWSLocations, TableAndRegionChecks) {
  EXPECT_EQ(AWSLocationName("us-east-1"), "US East (N. Virginia)");
  EXPECT_EQ(AWSLocationName("sa-east-1"), "South America (Sao Paulo)");
  EXPECT_EQ(AWSLocationName("ca-central-1"), "Canada (Central)");
  EXPECT_EQ(AWSLocationName("me-south-1"), "me-south-1");
  // The region becomes part of the cache file's name, so path pieces are refused along with
  // capitals, spaces and the empty string. 33 letters is one over the limit, and the 32 below
  // still pass.
  for (const std::string& bad : std::vector<std::string>{"", "US-EAST-1", "../../etc", "us-east-1/x", "us east", std::string(33, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidateAWSRegion(bad));
  }
  EXPECT_TRUE(ValidateAWSRegion(std::string(32, 'a')));
  EXPECT_EQ(ValidateAWSRegion("a/b").error().message(),
            R"(invalid region "a/b": a region is lower-case letters, digits and "-", at most 32 long)");
}

// The provider is a local of each test instead of a member: a test can first place cache files or
// change settings_, and the provider is destroyed before the server and the home directory are.
class AWSPricingTest : public ::testing::Test {
 protected:
  AWSPricingTest() {
    settings_.aws_url = fake_.url();
    settings_.cache_dir = home_.path() + "/.halcyra/pricing-cache";
    // Two products, so a completed load of us-east-1 shows as an instanceCount of 2.
    fake_.SetOffer("us-east-1", testing::OfferFile({Product("SKU01", "m5.large"),
                                                    Product("SKU02", "c5.xlarge", "0.1700000000")}));
  }
  // Repeats the provider's naming scheme. One test expects this file to be absent and would pass
  // on a wrong path, so keep the two in step.
  std::string CacheFile(const std::string& region) const {
    return settings_.cache_dir + "/aws-" + region + ".json.gz";
  }
  // Polls every 5 ms and gives up with false after 10 s. Callers make a lookup first, since that
  // is what starts the load.
  static bool Loaded(AWSPricingProvider& p, const std::string& region) {
    return testing::Eventually([&] { return p.RegionsLoaded({region}); }, 10s, 5ms);
  }

  testing::TempHome home_;
  testing::FakeAwsPriceList fake_;
  PricingSettings settings_;
};

TEST_F(AWSPricingTest, LookupBeforeTheLoadFailsAndStartsOneDownload) {
  AWSPricingProvider aws(settings_);
  auto status = aws.GetStatus();
  EXPECT_EQ(status.source, "aws-api");
  // An empty table still counts as available before any load has completed.
  // UnknownRegionLoadsNothing shows the flag turning false after a load that brought no prices.
  EXPECT_TRUE(status.isAvailable);
  EXPECT_EQ(status.instanceCount, 0);
  EXPECT_TRUE(status.lastUpdated.IsZero());

  auto first = aws.GetInstancePricingCached("m5.large", "us-east-1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "pricing not loaded yet for m5.large in us-east-1");
  ASSERT_TRUE(Loaded(aws, "us-east-1"));
  auto p = aws.GetInstancePricingCached("m5.large", "us-east-1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->region, "us-east-1");
  EXPECT_EQ((*p)->cpuCores, 2);
  // Cores carry 70% of the hourly price and memory 30%: 0.7 * 0.096 / 2 = 0.0336 per core and 0.3
  // * 0.096 / 8 = 0.0036 per GiB. Two cores and 8 GiB add up to 0.096 again.
  EXPECT_DOUBLE_EQ((*p)->cpuHourlyRate, 0.7 * 0.096 / 2);
  EXPECT_DOUBLE_EQ((*p)->memoryHourlyRate, 0.3 * 0.096 / 8);
  EXPECT_EQ(fake_.RequestsFor("us-east-1"), 1u);
  EXPECT_EQ(aws.GetStatus().instanceCount, 2);
  EXPECT_FALSE(aws.GetStatus().lastUpdated.IsZero());

  // The region's file, written in the background, mode 0644.
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(CacheFile("us-east-1")); }, 10s, 5ms));
  // The struct keyword is needed because stat also names the function called below.
  struct stat st {};
  ASSERT_EQ(stat(CacheFile("us-east-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AWSPricingTest, TenLookupsDuringADownloadStartOneAndLoadsRunTwoAtATime) {
  // An empty product list is enough here, because a region counts as loaded even when it brought
  // no price.
  for (const char* r : {"us-west-1", "us-west-2", "eu-west-1"}) fake_.SetOffer(r, testing::OfferFile({}));
  // Replies must be held before the first lookup. Otherwise the us-east-1 download could finish
  // during the loop and the later lookups would succeed.
  fake_.Hold();
  AWSPricingProvider aws(settings_);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(aws.GetInstancePricingCached("m5.large", "us-east-1"));
  for (const char* r : {"us-west-1", "us-west-2", "eu-west-1"}) EXPECT_FALSE(aws.GetInstancePricingCached("m5.large", r));
  ASSERT_TRUE(testing::Eventually([&] { return fake_.requests().size() == 2; }, 10s, 5ms));
  // Seeing two requests does not show that no third is coming, so a third gets 200 ms to turn up
  // before the second count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_.requests().size(), 2u) << "more than two offer files at once";
  fake_.Release();
  for (const char* r : {"us-east-1", "us-west-1", "us-west-2", "eu-west-1"}) ASSERT_TRUE(Loaded(aws, r)) << r;
  EXPECT_EQ(fake_.RequestsFor("us-east-1"), 1u);
  EXPECT_EQ(fake_.requests().size(), 4u);
}

// The cases share one provider and run in order, so each starts with the status error the one
// before it left. ensureRegionLoaded waits for the download and returns its error, where a lookup
// would only start it.
TEST_F(AWSPricingTest, FailedLoadsTheirErrorsAndWhatTheyLeave) {
  std::string offer = testing::OfferFile({Product("SKU01", "m5.large")});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;       // returned (prefix when it ends in ": ")
    std::string last_error;  // status "error" afterwards (prefix likewise); "-" unchanged
  };
  size_t broken_at = 0;
  std::string broken = offer;
  broken_at = broken.find("\"terms\"");
  // Overwrites the opening quote of "terms". All text before it is valid, so parsing stops exactly
  // at broken_at, which serves as both the byte count and the offset in the expected messages.
  broken.replace(broken_at, 1, "]");
  const Case cases[] = {
      {"404", [&] { fake_.SetStatus("us-east-1", 404); }, "pricing API returned status 404",
       "pricing API returned status 404"},
      {"cut mid-way", [&] { fake_.SetOffer("us-east-1", offer, offer.size() / 2); }, "failed to read pricing data: ",
       ""},
      {"broken JSON", [&] { fake_.SetOffer("us-east-1", broken); },
       fmt::format("failed to parse pricing JSON (got {} bytes): syntax error at offset {}", broken_at, broken_at),
       fmt::format("JSON parse error (got {} bytes): syntax error at offset {}", broken_at, broken_at)},
      {"no products", [&] { fake_.SetOffer("us-east-1", R"({"terms":{}})"); }, "invalid pricing data structure", "-"},
      {"no terms", [&] { fake_.SetOffer("us-east-1", R"({"products":{}})"); }, "invalid pricing terms structure",
       "-"},
  };
  AWSPricingProvider aws(settings_);
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    size_t before = fake_.RequestsFor("us-east-1");
    auto st = aws.ensureRegionLoaded("us-east-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(fake_.RequestsFor("us-east-1"), before + 1) << "every try downloads again";
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    auto status = aws.GetStatus();
    if (c.last_error == "-") {
      EXPECT_EQ(status.error, previous);
    } else if (c.last_error.empty()) {
      // An empty last_error stands for text that is not known in advance. The status must then
      // hold something, and it must be the tail of the returned error, without the leading "failed
      // to read pricing data: ".
      EXPECT_FALSE(status.error.empty());
      EXPECT_TRUE(c.error.ends_with(status.error) || st.error().message().ends_with(status.error)) << status.error;
    } else {
      EXPECT_EQ(status.error, c.last_error);
    }
    previous = status.error;
    EXPECT_EQ(status.instanceCount, 0) << "nothing merged";
    EXPECT_FALSE(aws.RegionsLoaded({"us-east-1"}));
    EXPECT_TRUE(status.isAvailable);
  }
  // A file left by a failed load would be read as this region's prices at the next start.
  EXPECT_FALSE(fs::exists(CacheFile("us-east-1")));
}

TEST_F(AWSPricingTest, UnknownRegionLoadsNothingAndInvalidOnesSendNothing) {
  fake_.SetStatus("us-west-2", 500);
  fake_.SetOffer("me-south-1", testing::OfferFile({Product("SKU01", "m5.large")}));
  AWSPricingProvider aws(settings_);
  // Fails first so that there is an error for the next load to empty.
  EXPECT_FALSE(aws.ensureRegionLoaded("us-west-2"));
  EXPECT_EQ(aws.GetStatus().error, "pricing API returned status 500");

  // me-south-1 has no location name in the table, so products are matched against the code itself.
  // The served product is located in "US East (N. Virginia)", so the load completes with nothing
  // kept.
  ASSERT_TRUE(aws.ensureRegionLoaded("me-south-1"));
  EXPECT_TRUE(aws.RegionsLoaded({"me-south-1"}));
  auto status = aws.GetStatus();
  EXPECT_EQ(status.error, "") << "a completed load empties the error";
  EXPECT_EQ(status.instanceCount, 0);
  EXPECT_FALSE(status.isAvailable);
  EXPECT_FALSE(aws.GetInstancePricingCached("m5.large", "me-south-1"));
  EXPECT_EQ(fake_.RequestsFor("me-south-1"), 1u) << "loaded for 24 hours";

  size_t requests = fake_.requests().size();
  for (const std::string& bad : std::vector<std::string>{"../../../../etc/passwd", "US-EAST-1", "us-east-1?x=1", std::string(40, 'a')}) {
    SCOPED_TRACE(bad);
    auto lookup = aws.GetInstancePricingCached("m5.large", bad);
    ASSERT_FALSE(lookup);
    EXPECT_TRUE(lookup.error().message().starts_with("invalid region \"")) << lookup.error().message();
    EXPECT_FALSE(aws.ensureRegionLoaded(bad));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_.requests().size(), requests);
  std::vector<std::string> files;
  // This iterator throws when the directory is missing, so the line also relies on the provider
  // having created it. The empty me-south-1 load must not have left a file either.
  for (const auto& e : fs::directory_iterator(settings_.cache_dir)) files.push_back(e.path().filename());
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(AWSPricingTest, StartUpFilesServeAndStaleRegionsReload) {
  Time now = Time::NowLocal();
  // Entry 0 is m5.large and the rest are t1, t2 and so on, so a later download of the fixture's
  // offer overwrites exactly one entry.
  auto table = [](const std::string& region, int n, double price) {
    PricingTable t;
    for (int i = 0; i < n; ++i) {
      InstancePricing p;
      p.instanceType = i == 0 ? "m5.large" : "t" + std::to_string(i);
      p.region = region;
      p.onDemandPrice = price;
      p.cpuCores = 2;
      t[PriceKey(region, p.instanceType)] = std::make_shared<InstancePricing>(p);
    }
    return t;
  };
  // A day is the limit between the two: 30 hours is stale, 2 hours is fresh.
  Time old_save = now.Add(-30h), fresh_save = now.Add(-2h);
  fs::create_directories(settings_.cache_dir);
  {
    PricingCacheFile stale(CacheFile("us-east-1")), fresh(CacheFile("eu-west-1"));
    // Save takes functions for the table and for the time, which lets the test backdate savedAt.
    ASSERT_TRUE(stale.Save("us-east-1", [&] { return table("us-east-1", 500, 9.0); }, [&] { return old_save; }));
    ASSERT_TRUE(fresh.Save("eu-west-1", [&] { return table("eu-west-1", 3, 1.0); }, [&] { return fresh_save; }));
  }
  AWSPricingProvider aws(settings_);
  auto status = aws.GetStatus();
  EXPECT_EQ(status.instanceCount, 503);
  EXPECT_TRUE(status.isAvailable);
  EXPECT_EQ(status.lastUpdated, fresh_save) << "the newest savedAt";
  EXPECT_TRUE(aws.RegionsLoaded({"us-east-1", "eu-west-1"}));

  auto fresh = aws.GetInstancePricingCached("m5.large", "eu-west-1");
  ASSERT_TRUE(fresh);
  // Returns the old price from the file and starts the reload. Its arrival shows below as 9.0
  // turning into 0.096.
  auto stale = aws.GetInstancePricingCached("m5.large", "us-east-1");
  ASSERT_TRUE(stale) << "stale prices are served";
  EXPECT_EQ((*stale)->onDemandPrice, 9.0);
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto p = aws.GetInstancePricingCached("m5.large", "us-east-1");
        return p && (*p)->onDemandPrice == 0.096;
      },
      10s, 5ms));
  EXPECT_EQ(fake_.RequestsFor("us-east-1"), 1u);
  EXPECT_EQ(fake_.RequestsFor("eu-west-1"), 0u) << "a fresh file is not downloaded again";
  // The reload merged into the old entries; the saved file keeps them all.
  EXPECT_EQ(aws.GetStatus().instanceCount, 503 + 1);
  // The file is saved after the merge, so wait for a newer savedAt or the old file may be read.
  ASSERT_TRUE(testing::Eventually(
      [&] { return ReadPricingCacheFile(CacheFile("us-east-1"), Time::NowUTC()).cache.savedAt > old_save; }, 10s, 5ms));
  // 500 old entries plus c5.xlarge make 501, with m5.large replaced in place. The three eu-west-1
  // entries live in their own file.
  EXPECT_EQ(ReadPricingCacheFile(CacheFile("us-east-1"), Time::NowUTC()).cache.pricing.size(), 501u);
}

TEST_F(AWSPricingTest, RegionsGoStaleAfterADay) {
  FakeClock clock(Time::NowUTC());
  // The provider keeps using this clock, so it is declared first and thereby outlives the
  // provider.
  settings_.clock = &clock;
  AWSPricingProvider aws(settings_);
  ASSERT_TRUE(aws.ensureRegionLoaded("us-east-1"));
  ASSERT_TRUE(aws.ensureRegionLoaded("us-east-1"));
  EXPECT_TRUE(aws.GetInstancePricingCached("m5.large", "us-east-1"));
  clock.Advance(23h);
  EXPECT_TRUE(aws.GetInstancePricingCached("m5.large", "us-east-1"));
  // Real time has to pass here, since a wrongly started download runs on its own thread whatever
  // the fake clock says.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_.RequestsFor("us-east-1"), 1u) << "fresh for 24 hours";

  // 23 + 1 hours puts the region at exactly 24 hours, which already counts as stale.
  clock.Advance(1h);
  // With replies held, the reload cannot finish, so the calls below can succeed only from the old
  // prices.
  fake_.Hold();
  EXPECT_TRUE(aws.ensureRegionLoaded("us-east-1")) << "a stale region answers at once";
  ASSERT_TRUE(testing::Eventually([&] { return fake_.RequestsFor("us-east-1") == 2; }, 10s, 5ms));
  EXPECT_TRUE(aws.GetInstancePricingCached("m5.large", "us-east-1")) << "served while it reloads";
  fake_.Release();
}

}  // namespace
}  // namespace halcyra::cost
