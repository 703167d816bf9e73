// Fixtures of the channel tests: a connection without a socket, a double of
// the live-list service, and waiting helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "k8s/watcher/live_list_service.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::testing {

// Polls `cond` until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline boost::json::value Json(std::string_view text) {
  boost::json::value v;
  std::string err;
  EXPECT_TRUE(ParseJson(text, v, &err)) << err << " in " << text;
  return v;
}

// A connection whose "socket" is the test: written messages are collected
// (or left queued while `stalled`), client messages are handed in with
// Deliver, a broken socket with Disconnect.
class FakeConnection : public core::Connection {
 public:
  explicit FakeConnection(std::string id = "", core::ConnectionConfig config = {})
      : core::Connection(std::move(id), config) {}

  static std::shared_ptr<FakeConnection> Make(std::string id = "", core::ConnectionConfig config = {}) {
    return std::make_shared<FakeConnection>(std::move(id), config);
  }

  // While stalled, queued messages stay queued (a client that stopped reading).
  void SetStalled(bool stalled) {
    {
      std::lock_guard lock(mu_);
      stalled_ = stalled;
    }
    if (!stalled) Drain();
  }

  void AsyncRead(ReadCallback done) override {
    std::unique_lock lock(mu_);
    if (broken_) {
      lock.unlock();
      done(Fail(Error("read: connection reset by peer")));
      return;
    }
    pending_read_ = std::move(done);
    changed_.notify_all();
  }

  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }

  // Waits for the hub's read and hands it one client message.
  void Deliver(std::string text, core::FrameType type = core::FrameType::kText) {
    ReadCallback done = TakeRead();
    done(core::Frame{type, std::move(text)});
  }
  // The read fails, as when the socket breaks or the client closes.
  void Disconnect() {
    std::unique_lock lock(mu_);
    broken_ = true;
    if (pending_read_) {
      auto done = std::move(pending_read_);
      pending_read_ = nullptr;
      lock.unlock();
      done(Fail(Error("read: connection reset by peer")));
    }
  }
  bool ReadPending() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(pending_read_);
  }

  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The sent messages of `type` (by their "type" key), parsed.
  std::vector<boost::json::object> SentOfType(std::string_view type) {
    std::vector<boost::json::object> out;
    for (const auto& text : Sent()) {
      auto v = Json(text);
      const auto* t = v.is_object() ? v.as_object().if_contains("type") : nullptr;
      if (t && t->is_string() && t->as_string() == type) {
        out.push_back(v.as_object());
      }
    }
    return out;
  }
  bool WaitSent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return WaitFor([&] { return Sent().size() >= n; }, timeout);
  }
  int CloseCalls() {
    std::lock_guard lock(mu_);
    return close_calls_;
  }
  bool aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  // Called inside OnCloseRequested, for tests that watch the order of events.
  std::function<void()> on_close;
  // A closed connection fails its pending read, as a closed socket does;
  // unless this is set (a socket that hangs).
  bool keep_reading_after_close = false;

 protected:
  void OnQueued() override { Drain(); }
  void OnCloseRequested() override {
    {
      std::lock_guard lock(mu_);
      ++close_calls_;
    }
    if (on_close) on_close();
    DropQueued();
    FinishClose();
    if (!keep_reading_after_close) Disconnect();
  }

 private:
  ReadCallback TakeRead() {
    std::unique_lock lock(mu_);
    bool ok = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return static_cast<bool>(pending_read_); });
    EXPECT_TRUE(ok) << "the hub did not read";
    auto done = std::move(pending_read_);
    pending_read_ = nullptr;
    return done;
  }

  void Drain() {
    std::lock_guard drain(drain_mu_);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stalled_) return;
      }
      auto next = PopQueued();
      if (!next) return;
      std::lock_guard lock(mu_);
      sent_.push_back(*next);
    }
  }

  std::mutex drain_mu_;
  std::mutex mu_;
  std::condition_variable changed_;
  ReadCallback pending_read_;
  std::vector<std::string> sent_;
  bool stalled_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  int close_calls_ = 0;
};

// A double of the live-list service that records its calls.
class LiveListDouble : public watcher::LiveListService {
 public:
  struct WatchCall {
    std::string cluster, group, version, kind, ns, sort_by, sort_order;
    friend bool operator==(const WatchCall&, const WatchCall&) = default;
  };

  Status StartWatch(const std::string& cluster, const std::string& group, const std::string& version,
                    const std::string& kind, const std::string& ns, const std::string& sort_by,
                    const std::string& sort_order) override {
    std::lock_guard lock(mu_);
    starts_.push_back({cluster, group, version, kind, ns, sort_by, sort_order});
    events_.push_back("StartWatch");
    if (fail_start_) return Fail("failed to resolve lister");
    return {};
  }
  void StopWatch(const std::string& cluster, const std::string& group, const std::string& version,
                 const std::string& kind, const std::string& ns) override {
    std::lock_guard lock(mu_);
    stops_.push_back({cluster, group, version, kind, ns, "", ""});
    events_.push_back("StopWatch");
  }
  bool IsWatching(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  void StopAllForCluster(const std::string&) override {}
  void Resync(const std::string& topic) override {
    std::lock_guard lock(mu_);
    resyncs_.push_back(topic);
    events_.push_back("Resync");
  }
  void SetOnClusterWatched(std::function<void(const std::string&)>) override {}
  void Shutdown() override {}

  void FailStart(bool fail) {
    std::lock_guard lock(mu_);
    fail_start_ = fail;
  }
  std::vector<WatchCall> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<WatchCall> Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  std::vector<std::string> Resyncs() {
    std::lock_guard lock(mu_);
    return resyncs_;
  }
  // Appends a marker to the call log (tests put their own events in it).
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  bool fail_start_ = false;
  std::vector<WatchCall> starts_;
  std::vector<WatchCall> stops_;
  std::vector<std::string> resyncs_;
  std::vector<std::string> events_;
};

}  // namespace halcyra::websocket::testing
