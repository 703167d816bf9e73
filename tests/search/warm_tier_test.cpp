// The warm tier on a real file in a temporary folder: its size at first and
// after growth, records read back from the file's bytes, an older larger file
// kept, the cap, clearing and closing, and an evicting shard that spills.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "search/fixtures.h"
#include "search/storage/sharded_index.h"
#include "search/storage/tokens.h"
#include "search/storage/warm_tier.h"

namespace halcyra::search {
namespace {

class WarmTierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("warm-tier-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File() const { return (dir_ / "warm_tier.dat").string(); }
  std::string ReadBytes(size_t offset, size_t n) const {
    std::ifstream in(File(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    return out;
  }
  static CompactResource Record(uint32_t id) {
    return CompactResource{id, 2, 3, 4, 5, 6, 7, CategoryType::Workloads, -62135596800 + id};
  }
  std::filesystem::path dir_;
};

TEST_F(WarmTierTest, NewFileGrowsInSteps) {
  auto tier = WarmTier::Open(dir_.string());
  ASSERT_TRUE(tier) << tier.error().message();
  WarmTier& t = **tier;
  EXPECT_EQ(std::filesystem::file_size(File()), 10485760u);
  EXPECT_EQ(ReadBytes(0, 4096), std::string(4096, '\0'));
  for (uint32_t i = 1; i <= 283398; ++i) ASSERT_TRUE(t.Store(Record(i)));
  EXPECT_EQ(t.WritePos(), 10485726u);  // the last record ended at 10,485,725
  EXPECT_EQ(std::filesystem::file_size(File()), 10485760u);
  ASSERT_TRUE(t.Store(Record(283399)));
  EXPECT_EQ(std::filesystem::file_size(File()), 20971520u);
  EXPECT_EQ(t.MappedSize(), 20971520u);

  // The 283,399th record, little-endian, from the file's bytes.
  std::string rec = ReadBytes(10485726, 37);
  EXPECT_EQ(rec.substr(0, 4), std::string("\x07\x53\x04\x00", 4));  // 283,399
  EXPECT_EQ(rec.substr(4, 24), std::string("\2\0\0\0\3\0\0\0\4\0\0\0\5\0\0\0\6\0\0\0\7\0\0\0", 24));
  EXPECT_EQ(static_cast<unsigned char>(rec[28]), 1);
  int64_t updated = 0;
  for (int i = 0; i < 8; ++i) updated |= static_cast<int64_t>(static_cast<unsigned char>(rec[29 + i])) << (8 * i);
  EXPECT_EQ(updated, -62135596800 + 283399);

  auto [got, found] = t.Get(283399);
  ASSERT_TRUE(found);
  EXPECT_EQ(got, Record(283399));
  EXPECT_EQ(t.Count(), 283399u);
}

TEST_F(WarmTierTest, LatestRecordRemoveClearClose) {
  auto tier = WarmTier::Open(dir_.string());
  ASSERT_TRUE(tier);
  WarmTier& t = **tier;
  auto first = Record(9);
  auto second = Record(9);
  second.Name = 99;
  ASSERT_TRUE(t.Store(first));
  ASSERT_TRUE(t.Store(second));
  EXPECT_EQ(t.WritePos(), 74u);
  EXPECT_EQ(t.Get(9).first.Name, 99u);
  EXPECT_FALSE(t.Get(10).second);
  t.Remove(9);
  EXPECT_FALSE(t.Get(9).second);
  ASSERT_TRUE(t.Store(first));
  t.Clear();
  EXPECT_FALSE(t.Get(9).second);
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.WritePos(), 0u);
  ASSERT_TRUE(t.Close());
  ASSERT_TRUE(t.Close());
  EXPECT_TRUE(t.Store(first));  // closed: no error, nothing written
  EXPECT_FALSE(t.Get(9).second);
}

TEST_F(WarmTierTest, OlderFilesAndTheCap) {
  std::filesystem::create_directories(dir_);
  {
    std::ofstream out(File(), std::ios::binary);
    out.seekp(25 * 1024 * 1024 - 1);
    out.put('x');
  }
  {
    auto tier = WarmTier::Open(dir_.string());
    ASSERT_TRUE(tier);
    EXPECT_EQ((*tier)->MappedSize(), 25u * 1024 * 1024);
    ASSERT_TRUE((*tier)->Store(Record(1)));
  }
  EXPECT_EQ(std::filesystem::file_size(File()), 25u * 1024 * 1024);  // kept whole
  EXPECT_EQ(ReadBytes(0, 4), std::string("\1\0\0\0", 4));            // written from offset 0

  // A cap of one step: an older larger file is cut back, and writing wraps
  // to offset 0 with cleared tables instead of growing.
  auto tier = WarmTier::Open(dir_.string(), WarmTier::kGrowStep);
  ASSERT_TRUE(tier);
  WarmTier& t = **tier;
  EXPECT_EQ(std::filesystem::file_size(File()), 10485760u);
  for (uint32_t i = 1; i <= 283398; ++i) ASSERT_TRUE(t.Store(Record(i)));
  ASSERT_TRUE(t.Store(Record(500000)));
  EXPECT_EQ(std::filesystem::file_size(File()), 10485760u);
  EXPECT_EQ(t.WritePos(), 37u);
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_FALSE(t.Get(1).second);
  EXPECT_TRUE(t.Get(500000).second);
}

TEST_F(WarmTierTest, EvictedDocumentsSpill) {
  auto tier = WarmTier::Open(dir_.string());
  ASSERT_TRUE(tier);
  std::shared_ptr<WarmTier> shared(std::move(*tier));
  ShardedIndex idx(1);
  idx.SetWarmTier(shared);
  EXPECT_FALSE(idx.AtCapacity());
  std::vector<PreparedResource> batch;
  for (int i = 0; i < 101001; ++i)
    batch.push_back(prepareResource(testing::Doc("prod", "Pod", "default", "p" + std::to_string(i))));
  idx.BatchIndexPrepared(batch);
  EXPECT_EQ(idx.DocumentCount(), 99000);
  EXPECT_TRUE(idx.AtCapacity());  // under 100,000 held, but evicted
  EXPECT_EQ(shared->Count(), 2001u);
  const std::string first = batch[0].Resource.ID;
  EXPECT_FALSE(idx.HasDocument(first));
  auto back = idx.GetDocumentWithWarmTier(first);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "p0");
  EXPECT_EQ(back->Cluster, "prod");
  idx.Shard(0).CompactNow();
  EXPECT_EQ(shared->Count(), 0u);  // the records name the old numbers
  EXPECT_FALSE(idx.GetDocumentWithWarmTier(first));
}

}  // namespace
}  // namespace halcyra::search
