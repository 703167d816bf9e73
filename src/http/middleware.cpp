#include "http/middleware.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "common/time.h"

namespace halcyra::http {
namespace {

constexpr std::string_view kSecretParam = "session_secret";
constexpr std::string_view kMask = "[REDACTED]";

std::string FormatFraction(int64_t value, int64_t unit) {
  // value / unit with up to as many decimals as needed, trailing zeros cut.
  int64_t whole = value / unit;
  int64_t frac = value % unit;
  std::string s = std::to_string(whole);
  if (frac != 0) {
    int digits = 0;
    for (int64_t u = unit; u > 1; u /= 10) ++digits;
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FormatFraction(static_cast<int64_t>(u), 1000) + "µs";
  if (u < 1000000000) return sign + FormatFraction(static_cast<int64_t>(u), 1000000) + "ms";
  std::string out = sign;
  uint64_t hours = u / 3600000000000ull;
  u -= hours * 3600000000000ull;
  uint64_t minutes = u / 60000000000ull;
  u -= minutes * 60000000000ull;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += FormatFraction(static_cast<int64_t>(u), 1000000000) + "s";
  return out;
}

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

std::function<void(std::string_view)> StdoutWriter() {
  static std::mutex* mu = new std::mutex();
  return [](std::string_view line) {
    std::lock_guard lock(*mu);
    while (!line.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

HandlerFunc AccessLog(std::function<void(std::string_view)> write) {
  return [write = std::move(write)](RequestContext& rc) {
    auto start = std::chrono::steady_clock::now();
    rc.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    Time::Civil c = Time::NowLocal().ToCivil();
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

HandlerFunc RequestLogger() {
  return [](RequestContext& rc) { rc.Next(); };
}

}  // namespace halcyra::http
