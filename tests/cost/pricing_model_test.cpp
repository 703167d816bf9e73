// The price records' JSON forms, the rate split, gunzip, and the cache
// files: expiry, corrupt files kept, saves that never overlap, and a save
// killed with SIGKILL leaving the old file or the new one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/value.hpp>

#include "common/gzip.h"
#include "common/json_writer.h"
#include "cost/pricing/pricing.h"
#include "support/backend_process.h"

namespace halcyra::cost {
namespace {

namespace fs = std::filesystem;

// Writes the bytes straight to the path, past PricingCacheFile, so that tests can plant damaged
// files.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Size and time are fixed, and only region, type and price vary. A PricingTable holds shared
// pointers to const entries, so copying a table for a save copies pointers, and the entries cannot
// change under a save on another thread.
std::shared_ptr<const InstancePricing> Entry(std::string region, std::string type, double price) {
  InstancePricing p;
  p.instanceType = std::move(type);
  p.region = std::move(region);
  p.onDemandPrice = price;
  p.cpuCores = 2;
  p.memoryGB = 8;
  p.lastUpdated = Time::FromUnix(1700000000);
  return std::make_shared<InstancePricing>(p);
}

TEST(PricingRecords, KeyOrderSpotPriceLeftOutAndZeroTime) {
  InstancePricing p;
  p.instanceType = "m5.large";
  p.region = "us-east-1";
  p.onDemandPrice = 0.096;
  p.cpuCores = 2;
  p.memoryGB = 8;
  p.cpuHourlyRate = 0.0336;
  p.memoryHourlyRate = 0.0036;
  JsonWriter w;
  p.ToJson(w);
  EXPECT_EQ(w.str(),
            R"({"instanceType":"m5.large","region":"us-east-1","onDemandPrice":0.096,"cpuCores":2,"memoryGB":8,)"
            R"("cpuHourlyRate":0.0336,"memoryHourlyRate":0.0036,"lastUpdated":"0001-01-01T00:00:00Z"})");

  // A spot price of 0 leaves the key out; once set, it stands between onDemandPrice and cpuCores.
  p.spotPrice = 0.03;
  JsonWriter spot;
  p.ToJson(spot);
  EXPECT_NE(spot.str().find(R"("onDemandPrice":0.096,"spotPrice":0.03,"cpuCores")"), std::string::npos);

  PricingStatus status{std::string(kSourceAWS), Time(), 0, true, ""};
  JsonWriter s;
  status.ToJson(s);
  EXPECT_EQ(s.str(), R"({"source":"aws-api","lastUpdated":"0001-01-01T00:00:00Z","instanceCount":0,"isAvailable":true})");
  // An empty error is left out. Setting one does not touch isAvailable, since the two are separate
  // fields.
  status.error = "pricing API returned status 404";
  JsonWriter e;
  status.ToJson(e);
  EXPECT_NE(e.str().find(R"("isAvailable":true,"error":"pricing API returned status 404"})"), std::string::npos);
}

// Keys that are absent, here region and onDemandPrice, are accepted. The time 03:04:05.5 at +01:00
// equals 02:04:05.5 UTC, so times compare as instants.
TEST(PricingRecords, ReadBackAndTypeErrors) {
  boost::json::value v;
  ASSERT_TRUE(ParseJson(R"({"instanceType":"a","cpuCores":4,"memoryGB":16,"spotPrice":0.5,
                           "lastUpdated":"2026-01-02T03:04:05.5+01:00"})", v));
  auto p = InstancePricing::FromJson(v);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->cpuCores, 4);
  EXPECT_EQ(p->spotPrice, 0.5);
  EXPECT_EQ(p->lastUpdated, *Time::ParseRFC3339("2026-01-02T02:04:05.5Z"));

  // A number given as text is refused, not converted, and the message names the field and both
  // types.
  ASSERT_TRUE(ParseJson(R"({"cpuCores":"4"})", v));
  auto bad = InstancePricing::FromJson(v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into Go struct field InstancePricing.cpuCores of type int64");
}

// The shares depend on GiB per core: 0.8 / 0.2 below 2.5, 0.7 / 0.3 from 2.5 to 6 with both ends
// included, 0.5 / 0.5 above 6. Each share is then divided by its own amount: 32 GiB on 4 cores is
// ratio 8, so 0.5 / 4 = 0.125 and 0.5 / 32 = 0.015625. An amount of 0 gives rate 0 and avoids a
// division by zero.
TEST(PricingRates, SplitByGiBPerCore) {
  struct Case {
    double price;
    int64_t cores;
    double memory;
    double cpu, mem;
  };
  const Case cases[] = {
      {1.0, 4, 16, 0.175, 0.01875},   // ratio 4: 0.7 / 0.3
      {1.0, 4, 32, 0.125, 0.015625},  // ratio 8: 0.5 / 0.5
      {1.0, 4, 8, 0.2, 0.025},        // ratio 2: 0.8 / 0.2
      {1.0, 4, 24, 0.175, 0.0125},    // ratio 6 exactly: 0.7 / 0.3
      {1.0, 4, 10, 0.175, 0.03},      // ratio 2.5 exactly: 0.7 / 0.3
      {1.0, 0, 16, 0, 0.03125},       // no cores with memory: above 6
      {1.0, 2, 0, 0.4, 0},            // no memory: below 2.5, memory rate 0
      {1.0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.price << " " << c.cores << " " << c.memory);
    auto r = SplitHourlyRate(c.price, c.cores, c.memory);
    EXPECT_DOUBLE_EQ(r.cpu, c.cpu);
    EXPECT_DOUBLE_EQ(r.memory, c.mem);
  }
  // With shares given there is no choice by ratio: 0.192 * 0.7 / 4 = 0.0336 and 0.192 * 0.3 / 16 =
  // 0.0036.
  auto fixed = RatesForShares(0.192, 4, 16, 0.7, 0.3);
  EXPECT_DOUBLE_EQ(fixed.cpu, 0.0336);
  EXPECT_DOUBLE_EQ(fixed.memory, 0.0036);
}

TEST(Gunzip, RoundTripAndBrokenInput) {
  std::string text(200000, 'x');
  // Changing every seventh letter keeps the text from being one long run, so the packed form stays
  // long enough to be cut and damaged below.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string packed = Gzip(text);
  auto back = Gunzip(packed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, text);

  struct Case {
    std::string name, input, error;
  };
  std::string bad_crc = packed;
  // A gzip file ends with four checksum bytes and four length bytes. The sixth byte from the end
  // is in the checksum, so data and length stay right and only the checksum can fail.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string corrupt = packed;
  // Byte 3 holds the header flags. With none set, the header is 10 bytes long, so the 0xff bytes
  // from 12 to 39 fall inside the compressed data and not in an optional header field.
  corrupt[3] = 0x00;
  for (size_t i = 12; i < 40; ++i) corrupt[i] = static_cast<char>(0xff);
  const Case cases[] = {
      {"plain text", "not gzip at all", "gzip: invalid header"},
      {"empty", "", "unexpected EOF"},
      {"cut short", packed.substr(0, packed.size() / 2), "unexpected EOF"},
      {"checksum", bad_crc, "gzip: invalid checksum"},
      {"damaged data", corrupt, "flate: corrupt input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Gunzip(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Going over the limit is an error; the caller does not get the first 1000 bytes as if they were
  // all.
  auto capped = Gunzip(packed, 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "gzip: data larger than 1000 bytes");
}

// PricingCacheDir also creates the folder it returns: the first test reads its mode, and others
// write into it, without making it themselves.
class PricingCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = PricingCacheDir(home_.path() + "/.halcyra/pricing-cache"); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  testing::TempHome home_;
  std::string dir_;
};

TEST_F(PricingCacheFileTest, FolderModeAndRoundTrip) {
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  PricingCacheFile file(Path("aws-us-east-1.json.gz"));
  // One hour east of UTC, so the test can see that the offset survives the file and not just the
  // instant. The two are compared separately below.
  Time saved = Time::FromUnix(1800000000, 0, 3600);
  PricingTable table{{"us-east-1:m5.large", Entry("us-east-1", "m5.large", 0.096)}};
  // Table and clock are passed as functions, so Save reads them when its turn comes and not when
  // it is called. The overlapping test below depends on this.
  ASSERT_TRUE(file.Save("us-east-1", [&] { return table; }, [&] { return saved; }));
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Read as if one hour after the save, well within the age limit.
  auto read = ReadPricingCacheFile(file.path(), saved.Add(std::chrono::hours(1)));
  ASSERT_EQ(read.outcome, CacheReadOutcome::kLoaded) << read.problem;
  EXPECT_EQ(read.cache.region, "us-east-1");
  EXPECT_EQ(read.cache.savedAt, saved);
  EXPECT_EQ(read.cache.savedAt.OffsetSeconds(), 3600);
  ASSERT_EQ(read.cache.pricing.count("us-east-1:m5.large"), 1u);
  EXPECT_EQ(read.cache.pricing["us-east-1:m5.large"].onDemandPrice, 0.096);

  // An empty table writes no file.
  PricingCacheFile none(Path("aws-eu-west-1.json.gz"));
  ASSERT_TRUE(none.Save("eu-west-1", [] { return PricingTable{}; }, [&] { return saved; }));
  EXPECT_FALSE(fs::exists(none.path()));
  EXPECT_EQ(ReadPricingCacheFile(none.path(), saved).outcome, CacheReadOutcome::kMissing);
}

// The age limit lies between six and eight days. Expired files are deleted, and a file without
// savedAt counts as expired. Corrupt files stay on disk.
TEST_F(PricingCacheFileTest, OldFilesDeletedCorruptOnesKept) {
  Time now = Time::FromUnix(1800000000);
  PricingTable table{{"r:t", Entry("r", "t", 1)}};
  struct Case {
    std::string name;
    std::string bytes;  // written as they are
    CacheReadOutcome outcome;
    bool kept;
  };
  // The "wrong types" file carries the same instant as now, so age cannot explain its outcome: a
  // single text in place of a number makes the whole file corrupt. The "not gzip" bytes are valid
  // JSON that was simply not packed.
  const Case cases[] = {
      {"six days old", Gzip(EncodePricingCache("r", now.Add(-std::chrono::hours(24 * 6)), table)),
       CacheReadOutcome::kLoaded, true},
      {"eight days old", Gzip(EncodePricingCache("r", now.Add(-std::chrono::hours(24 * 8)), table)),
       CacheReadOutcome::kExpired, false},
      {"no savedAt", Gzip(R"({"region":"r","pricing":{}})"), CacheReadOutcome::kExpired, false},
      {"not gzip", EncodePricingCache("r", now, table), CacheReadOutcome::kCorrupt, true},
      {"cut gzip", Gzip(EncodePricingCache("r", now, table)).substr(0, 30), CacheReadOutcome::kCorrupt, true},
      {"not JSON", Gzip("{\"region\":"), CacheReadOutcome::kCorrupt, true},
      {"wrong types", Gzip(R"({"region":"r","savedAt":"2027-01-15T08:00:00Z","pricing":{"r:t":{"memoryGB":"8"}}})"),
       CacheReadOutcome::kCorrupt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("aws-r.json.gz");
    Put(path, c.bytes);
    auto read = ReadPricingCacheFile(path, now);
    EXPECT_EQ(read.outcome, c.outcome) << read.problem;
    EXPECT_EQ(fs::exists(path), c.kept);
    if (c.outcome == CacheReadOutcome::kLoaded) {
      EXPECT_EQ(read.cache.pricing.size(), 1u);
    }
    // The cases share one path, so a kept file is removed before the next. For a file already
    // deleted this does nothing.
    fs::remove(path);
  }
}

TEST_F(PricingCacheFileTest, OverlappingSavesEachWriteTheTableAtTheirTurn) {
  // Twenty savers, each adding an entry before its save: whatever order the
  // saves run in, the last one written holds every entry.
  PricingCacheFile file(Path("azure-pricing.json.gz"));
  std::mutex mu;
  PricingTable table;
  std::vector<std::thread> savers;
  for (int i = 0; i < 20; ++i) {
    savers.emplace_back([&, i] {
      {
        // The lock ends with this block, before Save. The table function below takes the same
        // mutex, so holding it across Save would make the thread wait for itself.
        std::lock_guard lock(mu);
        std::string type = "Standard_D" + std::to_string(i);
        table[PriceKey("eastus", type)] = Entry("eastus", type, i);
      }
      // Each saver adds its entry before calling Save, and the table is copied at the save's turn.
      // The last copy therefore follows all twenty additions. Had the table been copied before the
      // call, a saver with 3 entries could write last and lose 17.
      auto st = file.Save(
          "azure",
          [&] {
            std::lock_guard lock(mu);
            return table;
          },
          [] { return Time::NowLocal(); });
      EXPECT_TRUE(st) << st.error().message();
    });
  }
  for (auto& t : savers) t.join();
  auto read = ReadPricingCacheFile(file.path(), Time::NowUTC());
  ASSERT_EQ(read.outcome, CacheReadOutcome::kLoaded) << read.problem;
  EXPECT_EQ(read.cache.pricing.size(), 20u);
  size_t names = 0;
  // Counts the names other than the cache file, which shows that finished saves clean up their
  // temporary files.
  for (const auto& e : fs::directory_iterator(dir_)) names += e.path().filename() != "azure-pricing.json.gz";
  EXPECT_EQ(names, 0u) << "temporary files left behind";
}

TEST_F(PricingCacheFileTest, KilledDuringASaveLeavesAWholeFile) {
  // A child saves two tables of different sizes in turn, over and over; it is
  // killed with SIGKILL at a moment of no choosing. The file is then one of
  // the two tables, whole.
  const std::string path = Path("aws-us-west-2.json.gz");
  // 50 and 4000 entries: the size alone tells which table was read, and a mixed or cut file would
  // match neither. The keys carry the index, so equal type names in the entries do not collide.
  PricingTable small, large;
  for (int i = 0; i < 50; ++i) small[PriceKey("us-west-2", "s" + std::to_string(i))] = Entry("us-west-2", "s", i);
  for (int i = 0; i < 4000; ++i) large[PriceKey("us-west-2", "l" + std::to_string(i))] = Entry("us-west-2", "l", i);
  {
    PricingCacheFile first(path);
    // A whole file exists before the first kill, so even a child killed before its first save ends
    // leaves something to load.
    ASSERT_TRUE(first.Save("us-west-2", [&] { return small; }, [] { return Time::NowLocal(); }));
  }
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PricingCacheFile file(path);
      // The loop has no end, so the child cannot return into the test runner and run the remaining
      // tests a second time. An even i saves the large table, so each child starts with that one.
      for (int i = 0;; ++i) {
        (void)file.Save("us-west-2", [&] { return i % 2 ? small : large; }, [] { return Time::NowLocal(); });
      }
    }
    // The waits run 5, 22, 39, 16 ms and so on, from 5 to 44 and different in each of the twelve
    // rounds, so the kills hit different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 17 * round % 40));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure that the child is gone before the file is read, and leaves no zombie
    // process behind.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    auto read = ReadPricingCacheFile(path, Time::NowUTC());
    ASSERT_EQ(read.outcome, CacheReadOutcome::kLoaded) << read.problem;
    EXPECT_TRUE(read.cache.pricing.size() == small.size() || read.cache.pricing.size() == large.size())
        << read.cache.pricing.size();
  }
  // Temporary files of killed saves stay, but never under a cache file's name.
  for (const auto& e : fs::directory_iterator(dir_)) {
    // A leading dot keeps a half-written temporary file from being taken for a price file by its
    // name.
    std::string name = e.path().filename();
    if (name != "aws-us-west-2.json.gz") {
      EXPECT_EQ(name[0], '.') << name;
    }
  }
}

}  // namespace
}  // namespace halcyra::cost
