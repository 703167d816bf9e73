/*
 * Checks how a composite broadcaster spreads one call over several members and merges their
 * results. Fake members write each call they get into one shared list, so a test can compare the
 * order across members as well as the arguments. The fixture also captures the logger's output,
 * because a member's failure must appear both in the log and in the returned status. Tests build a
 * composite of two members, "ws" and then "search", make its calls, and compare the call list, the
 * log lines and the joined error. Reading the sort preference is the exception to the fan-out: the
 * first member alone answers it.
 */
#include "k8s/watcher/composite_broadcaster.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "k8s/watcher/messages.h"
#include "logger/logger.h"

namespace halcyra::watcher {
namespace {

// A member that writes "<name> <operation> <arguments>" into a shared call
// log and fails every error-returning call when given an error text.
class FakeMember : public Broadcaster {
 public:
  // `calls` is shared between members and not owned, so it has to outlive them. An empty
  // `fail_with` makes the member succeed.
  FakeMember(std::string name, std::vector<std::string>* calls, std::string fail_with = "")
      : name_(std::move(name)), calls_(calls), fail_with_(std::move(fail_with)) {}

  Status Broadcast(const std::string& topic, MessagePtr message) override {
    return Record("Broadcast " + topic + " " + message->Type());
  }
  Status BroadcastAll(MessagePtr message) override { return Record("BroadcastAll " + message->Type()); }
  Status BroadcastDirect(const std::string& topic, MessagePtr message) override {
    return Record("BroadcastDirect " + topic + " " + message->Type());
  }
  // This operation has no status to return, so a configured failure is dropped here and cannot be
  // seen by the composite.
  void CleanupTopic(const std::string& topic) override { (void)Record("CleanupTopic " + topic); }
  Status FlushTopic(const std::string& topic) override { return Record("FlushTopic " + topic); }
  SortPreference GetSortPreference(const std::string& topic) override {
    (void)Record("GetSortPreference " + topic);
    // The member's own name takes the place of the sort order, which lets a test tell who
    // answered.
    return SortPreference{"name", name_};
  }
  void SetSortPreference(const std::string& topic, const std::string& sort_by,
                         const std::string& sort_order) override {
    (void)Record("SetSortPreference " + topic + " " + sort_by + " " + sort_order);
  }

 private:
  // The call is logged before the failure is returned, so a failing member still counts as called.
  Status Record(const std::string& call) {
    calls_->push_back(name_ + " " + call);
    if (fail_with_.empty()) return {};
    return Fail(fail_with_);
  }

  std::string name_;
  std::vector<std::string>* calls_;
  std::string fail_with_;
};

class CompositeBroadcasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is global to the logger and captures this fixture, so TearDown has to remove it
    // before the fixture is destroyed.
    logger::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      // Stores an owned string, because the view need not stay valid after the sink returns.
      log_.emplace_back(line);
    });
  }
  void TearDown() override { logger::SetSink(nullptr); }

  // The position in the list sets the call order: "ws" is called first, and its error text comes
  // first in a joined message. An empty text means that member succeeds.
  CompositeBroadcaster Make(const std::string& ws_error, const std::string& search_error) {
    return CompositeBroadcaster({std::make_shared<FakeMember>("ws", &calls_, ws_error),
                                 std::make_shared<FakeMember>("search", &calls_, search_error)});
  }

  std::vector<std::string> calls_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Its type is "event", the word that ends the recorded broadcast calls.
  MessagePtr event_ = std::make_shared<ResourceEventMessage>();
};

TEST_F(CompositeBroadcasterTest, CallsEveryMemberInOrder) {
  CompositeBroadcaster composite = Make("", "");
  EXPECT_TRUE(composite.Broadcast("t", event_).has_value());
  EXPECT_TRUE(composite.BroadcastAll(event_).has_value());
  EXPECT_TRUE(composite.BroadcastDirect("t", event_).has_value());
  EXPECT_TRUE(composite.FlushTopic("t").has_value());
  composite.CleanupTopic("t");
  composite.SetSortPreference("t", "name", "asc");
  // The entries alternate: both members get one call before either gets the next.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "ws Broadcast t event", "search Broadcast t event",
                        "ws BroadcastAll event", "search BroadcastAll event",
                        "ws BroadcastDirect t event", "search BroadcastDirect t event",
                        "ws FlushTopic t", "search FlushTopic t",
                        "ws CleanupTopic t", "search CleanupTopic t",
                        "ws SetSortPreference t name asc", "search SetSortPreference t name asc",
                    }));
  EXPECT_TRUE(log_.empty());
}

// With both members failing, each operation that returns a status has to log one line per member
// and return both texts. The wording differs by operation: BroadcastAll has no topic, so its line
// leaves out the "on topic" part.
TEST_F(CompositeBroadcasterTest, BothFailuresAreLoggedAndJoinedInMemberOrder) {
  CompositeBroadcaster composite = Make("connection is closed", "index unavailable");
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::vector<std::string> lines;
  };
  // The first topic ends in a colon itself, so its log line shows two: "items:c1::v1:pods:"
  // followed by ": connection is closed".
  const Case cases[] = {
      {"Broadcast", [&] { return composite.Broadcast("items:c1::v1:pods:", event_); },
       {"Broadcast error on topic items:c1::v1:pods:: connection is closed",
        "Broadcast error on topic items:c1::v1:pods:: index unavailable"}},
      {"BroadcastDirect", [&] { return composite.BroadcastDirect("t", event_); },
       {"BroadcastDirect error on topic t: connection is closed",
        "BroadcastDirect error on topic t: index unavailable"}},
      {"BroadcastAll", [&] { return composite.BroadcastAll(event_); },
       {"BroadcastAll error: connection is closed", "BroadcastAll error: index unavailable"}},
      {"FlushTopic", [&] { return composite.FlushTopic("t"); },
       {"FlushTopic error on topic t: connection is closed", "FlushTopic error on topic t: index unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are shared by the cases, so they are emptied before each call; otherwise the
    // counts would include the previous case.
    log_.clear();
    calls_.clear();
    Status s = c.call();
    ASSERT_FALSE(s.has_value());
    // The joined text is the members' messages in order, with a newline between them and no topic
    // or operation name, which appear only in the log.
    EXPECT_EQ(s.error().message(), "connection is closed\nindex unavailable");
    EXPECT_EQ(log_, c.lines);
    // Two calls show that the first failure did not stop the second member.
    EXPECT_EQ(calls_.size(), 2u);
  }
}

TEST_F(CompositeBroadcasterTest, FirstMemberFailureStillReachesTheSecond) {
  CompositeBroadcaster composite = Make("send queue full", "");
  Status s = composite.Broadcast("t", event_);
  ASSERT_FALSE(s.has_value());
  // A single failure comes back as its bare text, with no separator or trace of the member that
  // succeeded.
  EXPECT_EQ(s.error().message(), "send queue full");
  EXPECT_EQ(calls_, (std::vector<std::string>{"ws Broadcast t event", "search Broadcast t event"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"Broadcast error on topic t: send queue full"}));
}

TEST_F(CompositeBroadcasterTest, SortPreferenceComesFromTheFirstMemberOnly) {
  CompositeBroadcaster composite = Make("", "");
  EXPECT_EQ(composite.GetSortPreference("t"), (SortPreference{"name", "ws"}));
  // The second member is not even asked, so its preference cannot influence the answer.
  EXPECT_EQ(calls_, (std::vector<std::string>{"ws GetSortPreference t"}));
}

// An empty composite treats a broadcast or flush as a success, not an error, and logs nothing.
TEST_F(CompositeBroadcasterTest, NoMembersDoesNothing) {
  CompositeBroadcaster composite({});
  EXPECT_TRUE(composite.Broadcast("t", event_).has_value());
  EXPECT_TRUE(composite.BroadcastAll(event_).has_value());
  EXPECT_TRUE(composite.BroadcastDirect("t", event_).has_value());
  EXPECT_TRUE(composite.FlushTopic("t").has_value());
  composite.CleanupTopic("t");
  composite.SetSortPreference("t", "name", "asc");
  // With no member to ask, the fallback is by age, descending.
  EXPECT_EQ(composite.GetSortPreference("t"), (SortPreference{"age", "desc"}));
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace halcyra::watcher
