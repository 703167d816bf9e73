// Fixtures of the terminal tests: a terminal whose process and output the
// test plays, and a factory that hands them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "terminal/terminal.h"

namespace halcyra::terminal::testing {

// A terminal without a process: the test feeds its output (Emit), ends its
// "process" (Exit) and reads what it was told (Written, Sizes, Closes).
// Close ends the process unless `survives_close`.
class FakeTerminal final : public Terminal {
 public:
  // With the defaults, Start succeeds and Close also ends the process; a failed `start` is handed
  // back unchanged by Start.
  explicit FakeTerminal(Status start = {}, bool survives_close = false)
      : start_(std::move(start)), survives_close_(survives_close) {}

  void Emit(std::string bytes) {
    std::lock_guard lock(mu_);
    output_.push_back(std::move(bytes));
    // Read and Wait sleep on the same condition variable with different predicates. Waking only
    // one thread could pick a Wait that goes back to sleep while the reader misses its output.
    changed_.notify_all();
  }
  void Exit(Status status = {}) {
    std::lock_guard lock(mu_);
    // The first end wins: an Exit after a Close that ended the process leaves "signal: terminated"
    // in place.
    if (!exit_) exit_ = std::move(status);
    changed_.notify_all();
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<TerminalSize> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Later writes / resizes fail with `text`.
  void FailWritesWith(std::string text) {
    std::lock_guard lock(mu_);
    write_error_ = Error(std::move(text));
  }
  void FailResizesWith(std::string text) {
    std::lock_guard lock(mu_);
    resize_error_ = Error(std::move(text));
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    // Set even when the process survives the close. Read then fails at once, while Wait keeps
    // blocking until the test calls Exit.
    closed_ = true;
    if (!survives_close_ && !exit_) exit_ = Fail("signal: terminated");
    changed_.notify_all();
    return {};
  }
  Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !output_.empty() || closed_ || exit_; });
    // Queued output goes out before a close or exit is reported. Each Read returns the bytes of
    // exactly one Emit, so the test decides where chunks are cut.
    if (!output_.empty()) {
      std::string next = std::move(output_.front());
      output_.pop_front();
      return next;
    }
    // Reached with the queue empty. A closed terminal reports the closed file even if its process
    // has ended too.
    return Fail(closed_ ? "read /dev/ptmx: file already closed" : "read /dev/ptmx: input/output error");
  }
  Status Resize(TerminalSize size) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("terminal is closed");
    if (resize_error_) return Fail(*resize_error_);
    sizes_.push_back(size);
    return {};
  }
  Status Start() override { return start_; }
  Status Wait() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return exit_.has_value(); });
    // The status stays stored, so a later or second Wait returns the same result at once.
    return *exit_;
  }
  std::pair<size_t, std::optional<Error>> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, Error("terminal is closed")};
    if (write_error_) return {0, *write_error_};
    written_ += bytes;
    return {bytes.size(), std::nullopt};
  }

 private:
  const Status start_;
  const bool survives_close_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> output_;
  // Empty while the process runs. An engaged value means it ended, and the Status inside may
  // itself be a failure.
  std::optional<Status> exit_;
  std::string written_;
  std::vector<TerminalSize> sizes_;
  int closes_ = 0;
  bool closed_ = false;
  std::optional<Error> write_error_;
  std::optional<Error> resize_error_;
};

// Hands out FakeTerminals (or fails) and keeps every one it made.
class FakeFactory final : public TerminalFactory {
 public:
  struct Call {
    std::string shell;
    TerminalSize size;
  };

  Result<TerminalPtr> CreateTerminal(const std::string& shell, TerminalSize size) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so Calls also counts the attempts that were refused.
    calls_.push_back({shell, size});
    if (fail_) return Fail(*fail_);
    // The settings are read here, so StartFailsWith and TerminalsSurviveClose affect only
    // terminals created afterwards.
    auto t = std::make_shared<FakeTerminal>(start_result_, survives_close_);
    made_.push_back(t);
    return TerminalPtr(t);
  }

  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = Error(std::move(text));
  }
  void StartFailsWith(std::string text) {
    std::lock_guard lock(mu_);
    start_result_ = Fail(std::move(text));
  }
  void TerminalsSurviveClose() {
    std::lock_guard lock(mu_);
    survives_close_ = true;
  }
  // Counts only terminals really made, in order of creation; an index past the end gives null. The
  // factory shares ownership, so a terminal can be inspected after its session is gone.
  std::shared_ptr<FakeTerminal> Made(size_t i) {
    std::lock_guard lock(mu_);
    return i < made_.size() ? made_[i] : nullptr;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::optional<Error> fail_;
  Status start_result_;
  bool survives_close_ = false;
  std::vector<std::shared_ptr<FakeTerminal>> made_;
  std::vector<Call> calls_;
};

}  // namespace halcyra::terminal::testing
