// Test helpers for the WebSocket sessions: an io_context run by two threads
// for the life of a test, and a pod in the fake API server to point them at.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "fake_apiserver.h"

namespace halcyra::kube::session_test {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets the work still queued (closes, aborts) run out, for a bounded
  // time, then stops.
  ~IoThreads() {
    guard_.reset();
    for (int i = 0; i < 1000 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// A running pod with one container "main" in namespace "default".
inline void PutPod(fake::FakeApiServer& server, const std::string& name) {
  boost::json::object pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", "default"}}},
      {"spec", {{"containers", boost::json::array{boost::json::object{{"name", "main"}, {"image", "busybox"}}}}}},
      {"status", {{"phase", "Running"}}},
  };
  auto put = server.store().Put(pod);
  if (!put) std::abort();
}

}  // namespace halcyra::kube::session_test
