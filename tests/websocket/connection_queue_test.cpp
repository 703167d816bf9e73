// Send and Close of a connection, over a connection whose socket is the test.
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::core {
namespace {

using testing::FakeConnection;

// The send and close tests build a fake connection from one small set of limits, 4 messages, 2500
// queued bytes and 1000 bytes per message, so that a few sends reach each bound. Stalling the fake
// holds accepted messages in the queue, where the counters can see them, and ending the stall
// moves them on to the sent list. A refused send returns an error and leaves the queue as it was.
ConnectionConfig SmallConfig() {
  ConnectionConfig c;
  c.max_message_size = 1000;
  c.send_channel_size = 4;
  c.max_queued_bytes = 2500;
  return c;
}

TEST(ConnectionSend, SizeLimitIsInclusive) {
  auto c = FakeConnection::Make("c", SmallConfig());
  EXPECT_TRUE(c->Send(std::string(1000, 'a')));
  // One byte past the limit fails as an invalid message, not as a full queue, and only the first
  // message is ever sent.
  auto over = c->Send(std::string(1001, 'a'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(IsError(over.error(), ErrInvalidMessage()));
  EXPECT_EQ(over.error().message(), "invalid message format");
  EXPECT_EQ(c->Sent().size(), 1u);
}

TEST(ConnectionSend, FullQueueRefusesWithoutDroppingWhatWaits) {
  auto c = FakeConnection::Make("c", SmallConfig());
  c->SetStalled(true);
  // Four one-byte messages use 4 of the 2500 bytes, so the fifth can only be refused for the
  // count.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->Send(std::to_string(i)));
  auto full = c->Send("4");
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsError(full.error(), ErrRateLimitExceeded()));
  EXPECT_EQ(c->QueuedMessages(), 4u);
  c->SetStalled(false);  // the client reads again
  EXPECT_EQ(c->Sent(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(c->Send("5"));
}

TEST(ConnectionSend, QueuedBytesAreBoundedLikeTheQueue) {
  auto c = FakeConnection::Make("c", SmallConfig());
  c->SetStalled(true);
  ASSERT_TRUE(c->Send(std::string(1000, 'a')));
  ASSERT_TRUE(c->Send(std::string(1000, 'b')));
  // 2000 queued of 2500: a third message of 1000 would pass the byte bound
  // although the queue has places left.
  auto over = c->Send(std::string(1000, 'c'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(IsError(over.error(), ErrRateLimitExceeded()));
  EXPECT_TRUE(c->Send(std::string(500, 'd')));  // exactly up to the bound
  EXPECT_EQ(c->QueuedBytes(), 2500u);
  c->SetStalled(false);
  // Bytes are given back as messages leave, so 1000 more fit although 2000 + 500 had filled the
  // bound.
  EXPECT_EQ(c->QueuedBytes(), 0u);
  EXPECT_TRUE(c->Send(std::string(1000, 'e')));
}

TEST(ConnectionSend, BuffersAreSharedNotCopied) {
  auto a = FakeConnection::Make("a", SmallConfig());
  auto b = FakeConnection::Make("b", SmallConfig());
  a->SetStalled(true);
  b->SetStalled(true);
  auto buffer = std::make_shared<const std::string>("shared");
  ASSERT_TRUE(a->Send(buffer));
  ASSERT_TRUE(b->Send(buffer));
  // The test's own pointer and one in each stalled queue make 3; copying the text per connection
  // would leave 1.
  EXPECT_EQ(buffer.use_count(), 3);
}

TEST(ConnectionClose, SecondCloseDoesNothingAndSendsFail) {
  auto c = FakeConnection::Make("c", SmallConfig());
  EXPECT_TRUE(c->Close());
  // Closing again still reports success, so a caller need not know whether the connection was
  // already closed.
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->CloseCalls(), 1);
  EXPECT_EQ(c->State(), ConnectionState::kClosed);
  EXPECT_TRUE(c->Context().Done());
  auto after = c->Send("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "connection is closed");
}

TEST(ConnectionMetadata, LaterValueReplacesEarlier) {
  auto c = FakeConnection::Make();
  c->SetMetadata("user", "a");
  c->SetMetadata("user", "b");
  EXPECT_EQ(*c->Metadata("user"), "b");
  EXPECT_FALSE(c->Metadata("other"));
}

}  // namespace
}  // namespace halcyra::websocket::core
