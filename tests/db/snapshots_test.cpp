// List snapshots: one opaque blob per items topic.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace halcyra::db::testing {
namespace {

using SnapshotsTest = StoreTest;

// Saves opaque bytes under a topic and reads them back, checking that a second save replaces the
// row, that an unknown topic is reported as not found, that the bytes come back unchanged, and
// that they outlive a restart of the store.
TEST_F(SnapshotsTest, SecondSaveReplacesBytesClusterAndTime) {
  ASSERT_TRUE(db_->SaveListSnapshot("items:c1:pods", "c1", R"([{"name":"a"}])").has_value());
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(db_->SaveListSnapshot("items:c1:pods", "c1-renamed", R"([{"name":"b"}])").has_value());
  auto items = db_->GetListSnapshot("items:c1:pods");
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, R"([{"name":"b"}])");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM list_snapshots"), 1);
  EXPECT_EQ(Scalar("SELECT cluster FROM list_snapshots"), "c1-renamed");
  EXPECT_EQ(Count("SELECT updated_at FROM list_snapshots"), StartTime().Unix() + 30);
  // The content is stored as a blob even when it is readable JSON, so SQLite does not treat it as
  // text.
  EXPECT_EQ(Scalar("SELECT typeof(items) FROM list_snapshots"), "blob");
}

TEST_F(SnapshotsTest, NeverSavedTopicIsNotFound) {
  auto items = db_->GetListSnapshot("items:c1:nodes");
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().message(), "record not found");
  EXPECT_TRUE(items.error().Is(ErrorKind::kNotFound));
}

TEST_F(SnapshotsTest, BytesRoundTripExactly) {
  // The explicit length 5 matters: without it the string would end at the zero byte and hold only
  // "a".
  const std::string cases[] = {
      std::string(),                               // empty list of bytes
      std::string("a\0b\xff\x01", 5),              // not text at all
      std::string(3 * 1024 * 1024, 'x'),           // larger than a page cache page run
  };
  int i = 0;
  for (const std::string& bytes : cases) {
    std::string topic = fmt::format("t{}", i++);
    ASSERT_TRUE(db_->SaveListSnapshot(topic, "c", bytes).has_value());
    // An empty snapshot must come back as a found, empty value, distinct from a topic that was
    // never saved.
    auto back = db_->GetListSnapshot(topic);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes) << topic;
  }
}

TEST_F(SnapshotsTest, SnapshotsSurviveARestart) {
  ASSERT_TRUE(db_->SaveListSnapshot("items:c1:pods", "c1", "[1,2,3]").has_value());
  // Closes the store and opens the same file again, so the value can only come from disk.
  Reopen();
  EXPECT_EQ(*db_->GetListSnapshot("items:c1:pods"), "[1,2,3]");
}

}  // namespace
}  // namespace halcyra::db::testing
