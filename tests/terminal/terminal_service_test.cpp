// TerminalService: the process-wide session table — its limit, its error
// texts, the watcher that closes a session whose process ended, and the
// clean-up worker that closes nothing.
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "terminal/terminal_service.h"
#include "terminal_fixtures.h"
#include "websocket/channel_fixtures.h"

namespace halcyra::terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using websocket::testing::WaitFor;

// Exercises the session table on top of fake terminals, so no shell runs and the test decides when
// a process ends. Sessions are created through the service, and `factory->Made(i)` then gives the
// terminal of the i-th one, whose closes are counted. What a call does itself is checked as soon
// as it returns, while the work of the watcher threads is polled for. The factory is held
// separately from the service, so terminals can still be inspected after a test has destroyed the
// service.
class TerminalServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::unique_ptr<TerminalService> service = std::make_unique<TerminalService>(factory, 10);

  size_t Open() { return service->ListSessions()->size(); }
};

TEST_F(TerminalServiceTest, AtMostTenSessionsAndRoomAgainAfterAClose) {
  std::vector<Session> sessions;
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    auto s = service->CreateSession(Context::Background(), "", {24, 80});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->ID.size(), 36u);
    // The groups before it take 8 and 4 characters and a hyphen each, so index 14 is the first
    // digit of the third group.
    EXPECT_EQ(s->ID[14], '4');  // version 4
    ids.insert(s->ID);
    sessions.push_back(*s);
  }
  // The set drops duplicates, so ten entries mean that the ten ids all differ.
  EXPECT_EQ(ids.size(), 10u);
  auto refused = service->CreateSession(Context::Background(), "", {24, 80});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "maximum number of sessions (10) reached");
  EXPECT_EQ(factory->Calls().size(), 10u);  // refused before a shell starts

  ASSERT_TRUE(service->CloseSession(sessions[3].ID));
  EXPECT_EQ(factory->Made(3)->Closes(), 1);
  EXPECT_TRUE(service->CreateSession(Context::Background(), "", {24, 80}));
  EXPECT_EQ(Open(), 10u);
}

TEST_F(TerminalServiceTest, RecordKeepsTheShellAsAskedAndTheFactoryGetsTheSize) {
  auto s = service->CreateSession(Context::Background(), "bash", {40, 132});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Shell, "bash");
  EXPECT_EQ(s->CreatedAt, s->LastUsed);
  auto defaulted = service->CreateSession(Context::Background(), "", {24, 80});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->Shell, "");
  ASSERT_EQ(factory->Calls().size(), 2u);
  EXPECT_EQ(factory->Calls()[0].shell, "bash");
  EXPECT_EQ(factory->Calls()[0].size, (TerminalSize{40, 132}));

  // Lets the clock move on, so that the strict comparison below cannot fail on two equal times.
  std::this_thread::sleep_for(2ms);
  auto fetched = service->GetSession(s->ID);
  ASSERT_TRUE(fetched);
  // The lookup itself refreshes LastUsed. `s` is a copy from the time of creation and keeps the
  // old value.
  EXPECT_GT(fetched->LastUsed, s->LastUsed);
  EXPECT_EQ(fetched->CreatedAt, s->CreatedAt);
  auto terminal = service->GetTerminal(s->ID);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->get(), factory->Made(0).get());
  // Greater or equal here, since nothing sleeps between the two lookups and the clock may not have
  // advanced.
  EXPECT_GE(service->GetSession(s->ID)->LastUsed, fetched->LastUsed);
}

TEST_F(TerminalServiceTest, FailureTexts) {
  const std::string unknown = "0f0e0d0c-0000-4000-8000-000000000000";
  EXPECT_EQ(service->GetSession(unknown).error().message(), "session not found: " + unknown);
  EXPECT_EQ(service->GetTerminal(unknown).error().message(), "session not found: " + unknown);
  EXPECT_EQ(service->CloseSession(unknown).error().message(), "session not found: " + unknown);

  // The terminal exists before it is started, so this failure leaves one behind that has to be
  // closed. The factory failure further down makes no terminal at all.
  factory->StartFailsWith("no tty");
  auto start_failed = service->CreateSession(Context::Background(), "", {24, 80});
  ASSERT_FALSE(start_failed);
  EXPECT_EQ(start_failed.error().message(), "failed to start terminal: no tty");
  EXPECT_EQ(factory->Made(0)->Closes(), 1);  // closed again
  EXPECT_EQ(Open(), 0u);

  factory->FailWith("failed to start pty: exec: \"zsh\": executable file not found in $PATH");
  auto create_failed = service->CreateSession(Context::Background(), "zsh", {24, 80});
  ASSERT_FALSE(create_failed);
  EXPECT_EQ(create_failed.error().message(),
            "failed to create terminal: failed to start pty: exec: \"zsh\": executable file not found in $PATH");
  EXPECT_EQ(Open(), 0u);
}

TEST_F(TerminalServiceTest, SessionWhoseProcessEndsIsClosed) {
  auto a = service->CreateSession(Context::Background(), "", {24, 80});
  auto b = service->CreateSession(Context::Background(), "", {24, 80});
  ASSERT_TRUE(a && b);
  // A process that ends with a failure is treated as an ordinary end: its session goes, and the
  // other one stays.
  factory->Made(0)->Exit(Fail("exit status 1"));
  ASSERT_TRUE(WaitFor([&] { return Open() == 1; }));
  EXPECT_EQ(factory->Made(0)->Closes(), 1);
  EXPECT_FALSE(service->GetSession(a->ID));
  EXPECT_TRUE(service->GetSession(b->ID));
  // Closed by the client first: the watcher finds nothing left to close.
  ASSERT_TRUE(service->CloseSession(b->ID));
  ASSERT_TRUE(WaitFor([&] { return factory->Made(1)->Closes() == 1; }));
  EXPECT_EQ(Open(), 0u);
}

TEST_F(TerminalServiceTest, CleanupWorkerClosesNothingAndEndsWithItsContext) {
  auto s = service->CreateSession(Context::Background(), "", {24, 80});
  ASSERT_TRUE(s);
  Context ctx = Context::WithCancel(Context::Background());
  // StartCleanupWorker blocks until its context is cancelled, so it needs a thread of its own. The
  // timeout below shows that it is still running, not that it failed.
  auto worker = std::async(std::launch::async, [&] { service->StartCleanupWorker(ctx); });
  EXPECT_EQ(worker.wait_for(100ms), std::future_status::timeout);
  ctx.Cancel();
  EXPECT_EQ(worker.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(service->GetSession(s->ID));
  EXPECT_EQ(factory->Made(0)->Closes(), 0);
}

TEST_F(TerminalServiceTest, DestroyingTheServiceClosesWhatIsOpen) {
  ASSERT_TRUE(service->CreateSession(Context::Background(), "", {24, 80}));
  ASSERT_TRUE(service->CreateSession(Context::Background(), "", {24, 80}));
  service.reset();  // joins the watchers: each terminal was closed and ended
  EXPECT_EQ(factory->Made(0)->Closes(), 1);
  EXPECT_EQ(factory->Made(1)->Closes(), 1);
}

TEST_F(TerminalServiceTest, ConcurrentCreatesNeverPassTheLimit) {
  std::vector<std::future<bool>> creates;
  for (int i = 0; i < 32; ++i) {
    // `std::launch::async` makes the calls really overlap. Deferred ones would run one after
    // another inside `get`, and the limit would not be tested under contention.
    creates.push_back(std::async(std::launch::async, [&] {
      return service->CreateSession(Context::Background(), "", {24, 80}).has_value();
    }));
  }
  int created = 0;
  for (auto& c : creates) created += c.get() ? 1 : 0;
  // Exactly ten: a lost race must neither let an eleventh session in nor waste a free place.
  EXPECT_EQ(created, 10);
  EXPECT_EQ(Open(), 10u);
}

}  // namespace
}  // namespace halcyra::terminal
