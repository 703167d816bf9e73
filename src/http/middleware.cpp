#include "http/middleware.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "runtime/crash_guard.h"
#include "common/process_instance.h"
#include "common/time.h"

namespace halcyra::http {
namespace {

constexpr std::string_view kSecretParam = "session_secret";
constexpr std::string_view kMask = "[REDACTED]";

// The local calendar time now. The zone offset is looked up at most once a
// minute: localtime_r is costly and offsets change rarely.
Time::Civil LocalCivilNow() {
  static std::atomic<int64_t> offset_checked_at{0};  // 0: never
  static std::atomic<int32_t> offset{0};
  Time now = Time::NowUTC();
  int64_t checked = offset_checked_at.load(std::memory_order_relaxed);
  if (checked == 0 || now.Unix() - checked >= 60 || now.Unix() < checked) {
    offset.store(now.Local().OffsetSeconds(), std::memory_order_relaxed);
    offset_checked_at.store(now.Unix(), std::memory_order_relaxed);
  }
  return now.In(offset.load(std::memory_order_relaxed)).ToCivil();
}

}  // namespace

std::string MaskedTarget(std::string_view path, std::string_view raw_query) {
  std::string out(path);
  if (raw_query.empty()) return out;
  out += '?';
  bool first = true;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (!first) out += '&';
    first = false;
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (key == kSecretParam) {
      out += key;
      out += '=';
      out += kMask;
    } else {
      out += part;
    }
  }
  return out;
}

namespace {

// Lines for standard output, written by one thread in batches: a request
// only appends to a buffer, and a burst of requests costs one write.
class StdoutBatcher {
 public:
  static StdoutBatcher& Instance() {
    return ProcessInstance<StdoutBatcher>::Get([] { return new StdoutBatcher(); });
  }

  StdoutBatcher()
      : thread_([this] {
          InstallThreadSignalStack();
          Run();
        }) {}

  // Writes what is pending while standard output takes it at once, then
  // stops and joins the thread: a writer waiting for a reader that stopped
  // reading gives up (FlushStdout is the call that waits for it).
  ~StdoutBatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    thread_.join();
    ::close(stop_fd_);
  }

  // Never waits: a request (often on an I/O thread) must not stall because
  // the reader of standard output stopped reading. While the buffer is full
  // lines are dropped and counted; the count is written as a line of its own
  // once there is room again.
  void Append(std::string_view line) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= kMaxPending) {
      ++dropped_;
      return;
    }
    AppendDroppedCount();
    pending_.append(line);
    if (idle_) {
      idle_ = false;
      ready_.notify_one();
    }
  }

  void Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    flushed_.wait_for(lock, timeout, [&] { return pending_.empty() && !writing_; });
  }

 private:
  static constexpr size_t kMaxPending = 4u << 20;

  // REQUIRES: mu_ held.
  void AppendDroppedCount() {
    if (dropped_ == 0) return;
    pending_ += fmt::format("[access log] {} lines dropped while standard output was not read\n", dropped_);
    dropped_ = 0;
  }

  void Run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        AppendDroppedCount();  // the reader caught up: say what it missed
        writing_ = false;
        flushed_.notify_all();
        if (pending_.empty()) {
          idle_ = true;
          ready_.wait(lock, [&] { return !pending_.empty() || stopping_; });
          if (pending_.empty()) return;  // stopping
          idle_ = false;
          // Let a burst gather: one write for every line of the next
          // millisecond, instead of one wake-up per line.
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          lock.lock();
        }
        batch.swap(pending_);
        writing_ = true;
      }
      std::string_view rest = batch;
      while (!rest.empty()) {
        // Wait for room (or for the stop) first, then write no more than a
        // pipe takes at once: the write never blocks, so stopping never
        // waits for a reader that stopped reading.
        pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (fds[0].revents == 0) return;  // stopping, and standard output takes nothing
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nobody reads standard output any more
        rest.remove_prefix(static_cast<size_t>(n));
      }
      batch.clear();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_, flushed_;
  std::string pending_;
  bool writing_ = false;
  bool idle_ = false;  // the writer waits for lines and must be woken
  uint64_t dropped_ = 0;  // lines dropped since the last count was written
  bool stopping_ = false;
  const int stop_fd_ = eventfd(0, EFD_CLOEXEC);  // wakes a writer waiting for room
  std::thread thread_;  // declared last: starts once the rest is ready
};

}  // namespace

std::function<void(std::string_view)> StdoutWriter() {
  auto& batcher = StdoutBatcher::Instance();
  return [&batcher](std::string_view line) { batcher.Append(line); };
}

void FlushStdout(std::chrono::milliseconds timeout) { StdoutBatcher::Instance().Flush(timeout); }

struct StdoutLog::Impl {
  StdoutBatcher batcher;
  ProcessInstance<StdoutBatcher>::Installer installed{batcher};
};

StdoutLog::StdoutLog() : impl_(std::make_unique<Impl>()) {}
StdoutLog::~StdoutLog() = default;

HandlerFunc AccessLog(std::function<void(std::string_view)> write) {
  return [write = std::move(write)](RequestContext& rc) {
    auto start = std::chrono::steady_clock::now();
    rc.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    Time::Civil c = LocalCivilNow();
    std::string errors;
    for (const auto& e : rc.errors()) errors += "Error #" + std::to_string(&e - rc.errors().data() + 1) + ": " + e + "\n";
    std::string line = fmt::format("{:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"\n{}",
                                   c.year, c.month, c.day, c.hour, c.minute, c.second, rc.status(),
                                   FormatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
                                   rc.ClientIP(), rc.method(), MaskedTarget(rc.path(), rc.raw_query()), errors);
    write(line);
  };
}

HandlerFunc Recovery() {
  return [](RequestContext& rc) {
    std::string what;
    try {
      rc.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string lower = what;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("broken pipe") != std::string::npos || lower.find("connection reset by peer") != std::string::npos) {
      rc.AttachError(what);
      rc.Abort();
      return;
    }
    std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    std::string report = fmt::format("{} [Recovery] panic recovered:\n{}\n{}\n",
                                     Time::NowLocal().FormatRFC3339(), what, stack);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    rc.AbortWithStatus(500);
  };
}

}  // namespace halcyra::http
