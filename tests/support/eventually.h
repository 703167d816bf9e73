// Eventually: polls a condition in tests of processes and servers that move
// on their own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace halcyra::testing {

// Polls `cond` every `every` until it holds (true) or `timeout` passes (false).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  for (auto end = std::chrono::steady_clock::now() + timeout; !cond();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace halcyra::testing
