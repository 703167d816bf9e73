/*
 * Answers diagnostic requests about the running process, either by building a reply in memory or
 * by writing a profile to a configured file. CPU recording reaches the profiler by two routes:
 * /profile records for a while into a temporary file and sends the bytes back, while
 * /start-cpu-profile and /stop-cpu-profile bracket a recording that stays on disk. Both claim the
 * single profiler through g_cpu_running under g_cpu_mu. Where gperftools is not linked, the heap
 * and allocation pages fall back to profiles without samples, and CPU requests are refused.
 */
#include "app/profiling.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/error.h"
#include "common/gzip.h"
#include "common/protowire.h"

#ifdef HALCYRA_WITH_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace halcyra::app {
namespace {

constexpr std::string_view kAlreadyInUse = "cpu profiling already in use";

// One CPU profile at a time across the process, whoever started it.
std::mutex g_cpu_mu;
bool g_cpu_running = false;
// Owned by the start and stop routes and guarded by g_cpu_mu; -1 means none is held. /profile
// keeps its descriptor in a local instead.
int g_cpu_fd = -1;

void ErrorReply(http::RequestContext& rc, int status, const std::string& text) {
  rc.JSON(status, boost::json::object{{"error", text}});
}

// Opens `path` for a profile: created 0600 when missing, emptied when
// present; a symbolic link in its place is refused, so a link planted in a
// shared folder cannot redirect the write.
Result<int> OpenProfileFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  struct stat st {};
  // O_NOFOLLOW turns away links only; a device or FIFO would still open, so the type is checked on
  // the descriptor itself, which cannot be swapped between check and use.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path);
  }
  // The mode given to open counts only when the file is created, so a file that already existed as
  // 0644 is narrowed here.
  fchmod(fd, 0600);
  return fd;
}

// A write may take only part of the data, so the written prefix is dropped and the loop goes on
// until nothing is left. An interrupted call is retried; other errors end it with the file partly
// written.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write: {}", ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads to the end of the stream rather than asking for a size, because files under /proc report a
// size of zero. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Protocol-buffer encoding of the few fields an empty profile needs.
using protowire::LengthDelimited;
using protowire::Varint;
using protowire::VarintField;

void SendProfile(http::RequestContext& rc, const std::string& name, std::string bytes) {
  rc.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  rc.SetHeader("X-Content-Type-Options", "nosniff");
  rc.Data(200, "application/octet-stream", std::move(bytes));
}

std::string HeapSample() {
#ifdef HALCYRA_WITH_GPERFTOOLS
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
#else
  return EmptyPprofProfile({{"space", "bytes"}});
#endif
}

// Returns an empty string when no symbol covers the address. Names that do not demangle, such as
// those of C functions, are returned as they stand. The demangled buffer comes from malloc, hence
// the free, which accepts null.
std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

std::string ThreadsPage() {
  std::string out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  int count = 0;
  std::string body;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++count;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm = ReadFile(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadFile(base + "/stat");
    char state = '?';
    // The thread name sits in parentheses and may itself contain spaces or ')', so the last ')' is
    // the one that ends it. In "7 (a b) S 1" it is at index 6 and the state at index 8. A thread
    // that ended since readdir leaves the text empty and the state '?'.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
    body += fmt::format("thread {} [{}] state {}\n", e->d_name, comm, state);
  }
  closedir(dir);
  out = fmt::format("threads profile: total {}\n", count) + body;
  return out;
}

// Lets handlers tell a build without the profiler from a profiler that is busy, since
// StartProfilerOn returns false for both.
bool CpuProfilerAvailable() {
#ifdef HALCYRA_WITH_GPERFTOOLS
  return true;
#else
  return false;
#endif
}

// Starts the profiler writing to the open descriptor `fd`.
bool StartProfilerOn(int fd) {
#ifdef HALCYRA_WITH_GPERFTOOLS
  // The profiler takes a path, not a descriptor. This one leads to the file already open, even
  // after its name has been unlinked.
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  return ProfilerStart(path.c_str()) != 0;
#else
  (void)fd;
  return false;
#endif
}

void StopProfiler() {
#ifdef HALCYRA_WITH_GPERFTOOLS
  ProfilerStop();
#endif
}

}  // namespace

std::string EmptyPprofProfile(const std::vector<std::pair<std::string, std::string>>& sample_types) {
  std::vector<std::string> strings{""};
  // Returns the string's position in the table, adding it on first use. Slot 0 must stay the empty
  // string, so {"space", "bytes"} gets 1 and 2, and a repeated string shares its slot.
  auto index = [&](const std::string& s) {
    for (size_t i = 0; i < strings.size(); ++i) {
      if (strings[i] == s) return i;
    }
    strings.push_back(s);
    return strings.size() - 1;
  };
  std::string profile;
  for (const auto& [type, unit] : sample_types) {
    std::string vt;
    VarintField(vt, 1, index(type));
    VarintField(vt, 2, index(unit));
    LengthDelimited(profile, 1, vt);
  }
  // Written after the sample types, because encoding them is what fills the table.
  for (const auto& s : strings) LengthDelimited(profile, 6, s);
  VarintField(profile, 9, static_cast<uint64_t>(time(nullptr)) * 1000000000ull);
  return Gzip(profile);
}

void RegisterProfilingRoutes(const http::RouteGroup& group, ProfilingFiles files) {
  group.GET("/", [](http::RequestContext& rc) {
    std::string page =
        "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
        "Types of profiles available:\n<table>\n";
    for (const char* name : {"allocs", "block", "cmdline", "heap", "mutex", "profile", "threadcreate", "threads", "trace"}) {
      page += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td></tr>\n", name);
    }
    page += "</table>\n</body>\n</html>\n";
    rc.Data(200, "text/html; charset=utf-8", std::move(page));
  });
  group.GET("/cmdline", [](http::RequestContext& rc) {
    std::string cmdline = ReadFile("/proc/self/cmdline");
    // Arguments are separated by NUL bytes; only the one after the last argument is dropped.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    rc.SetHeader("X-Content-Type-Options", "nosniff");
    rc.Data(200, "text/plain; charset=utf-8", std::move(cmdline));
  });
  group.GET("/profile", [](http::RequestContext& rc) {
    long seconds = 30;
    if (auto s = rc.QueryOpt("seconds")) {
      char* end = nullptr;
      seconds = std::strtol(s->c_str(), &end, 10);
      // Anything but a whole positive number falls back to 30: "45" gives 45, while "", "5s", "0"
      // and "-3" give 30.
      if (s->empty() || *end != '\0' || seconds <= 0) seconds = 30;
    }
    if (!CpuProfilerAvailable()) {
      ErrorReply(rc, 501, "CPU profiles are not available in this build");
      return;
    }
    char tmpl[] = "/tmp/halcyra-cpu-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      rc.String(500, fmt::format("Could not enable CPU profiling: {}", ErrnoText(errno)));
      return;
    }
    // The open descriptor keeps the file alive without its name, so closing it is the only
    // clean-up needed on each path.
    unlink(tmpl);
    {
      std::lock_guard lock(g_cpu_mu);
      if (g_cpu_running || !StartProfilerOn(fd)) {
        ::close(fd);
        rc.String(500, fmt::format("Could not enable CPU profiling: {}", kAlreadyInUse));
        return;
      }
      g_cpu_running = true;
    }
    // The lock is not held during this wait, so a competing start sees g_cpu_running and is
    // refused at once instead of blocking.
    rc.ctx().WaitFor(std::chrono::seconds(seconds));
    {
      std::lock_guard lock(g_cpu_mu);
      StopProfiler();
      g_cpu_running = false;
    }
    // Read only after the profiler has stopped, since stopping is what flushes the remaining
    // samples to the file.
    std::string bytes;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    SendProfile(rc, "profile", std::move(bytes));
  });
  auto symbol = [](http::RequestContext& rc) {
    // Addresses are joined by '+', which form decoding would turn into a space, so the query is
    // taken raw.
    std::string input = rc.method() == "POST" ? rc.body() : rc.raw_query();
    std::string out = "num_symbols: 1\n";
    size_t pos = 0;
    while (pos < input.size()) {
      auto plus = input.find('+', pos);
      std::string word = input.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
      pos = plus == std::string::npos ? input.size() : plus + 1;
      // Base 0 accepts "0x" hex as well as decimal. For "0x10+0x20" the first word ends at index 4
      // and the second starts at 5; a word that does not parse gives 0 and is skipped.
      uintptr_t addr = static_cast<uintptr_t>(std::strtoull(word.c_str(), nullptr, 0));
      if (addr == 0) continue;
      std::string name = SymbolName(addr);
      if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
    }
    rc.SetHeader("X-Content-Type-Options", "nosniff");
    rc.Data(200, "text/plain; charset=utf-8", std::move(out));
  };
  group.POST("/symbol", symbol);
  group.GET("/symbol", symbol);
  group.GET("/trace", [](http::RequestContext& rc) {
    ErrorReply(rc, 501, "execution traces are not available in this runtime");
  });
  group.GET("/allocs", [](http::RequestContext& rc) {
#ifdef HALCYRA_WITH_GPERFTOOLS
    std::string growth;
    // These stacks show where the heap was enlarged, not every allocation.
    MallocExtension::instance()->GetHeapGrowthStacks(&growth);
    SendProfile(rc, "allocs", std::move(growth));
#else
    SendProfile(rc, "allocs", EmptyPprofProfile({{"alloc_objects", "count"}, {"alloc_space", "bytes"}}));
#endif
  });
  group.GET("/block", [](http::RequestContext& rc) {
    SendProfile(rc, "block", EmptyPprofProfile({{"contentions", "count"}, {"delay", "nanoseconds"}}));
  });
  group.GET("/threads", [](http::RequestContext& rc) {
    rc.SetHeader("X-Content-Type-Options", "nosniff");
    rc.Data(200, "text/plain; charset=utf-8", ThreadsPage());
  });
  group.GET("/heap", [](http::RequestContext& rc) { SendProfile(rc, "heap", HeapSample()); });
  group.GET("/mutex", [](http::RequestContext& rc) {
    SendProfile(rc, "mutex", EmptyPprofProfile({{"contentions", "count"}, {"delay", "nanoseconds"}}));
  });
  group.GET("/threadcreate", [](http::RequestContext& rc) {
    SendProfile(rc, "threadcreate", EmptyPprofProfile({{"threadcreate", "count"}}));
  });

  group.POST("/start-cpu-profile", [cpu = files.cpu](http::RequestContext& rc) {
    // Held for the whole handler, so the check, the opening of the file and the start count as one
    // step.
    std::lock_guard lock(g_cpu_mu);
    // A running profile is refused before its file is touched, so a second
    // start cannot empty the profile being recorded.
    if (g_cpu_running) {
      ErrorReply(rc, 500, std::string(kAlreadyInUse));
      return;
    }
    auto fd = OpenProfileFile(cpu);
    if (!fd) {
      ErrorReply(rc, 500, fd.error().message());
      return;
    }
    if (!CpuProfilerAvailable()) {
      ::close(*fd);
      ErrorReply(rc, 500, "cpu profiling is not available in this build");
      return;
    }
    if (!StartProfilerOn(*fd)) {
      ::close(*fd);
      ErrorReply(rc, 500, std::string(kAlreadyInUse));
      return;
    }
    g_cpu_running = true;
    // The descriptor now belongs to the global and stays open across requests until the stop route
    // closes it.
    g_cpu_fd = *fd;
    rc.JSON(200, boost::json::object{{"message", "CPU profiling started"}, {"file", cpu}});
  });
  group.POST("/stop-cpu-profile", [cpu = files.cpu](http::RequestContext& rc) {
    std::lock_guard lock(g_cpu_mu);
    if (g_cpu_running) {
      StopProfiler();
      g_cpu_running = false;
      if (g_cpu_fd >= 0) ::close(g_cpu_fd);
      // Reset so that a later stop cannot close the same number again after the system has reused
      // it.
      g_cpu_fd = -1;
    }
    // Stopping when nothing runs gets the same answer, so the call can be repeated.
    rc.JSON(200, boost::json::object{{"message", "CPU profiling stopped"}, {"file", cpu}});
  });
  group.POST("/heap-profile", [heap = files.heap](http::RequestContext& rc) {
    auto fd = OpenProfileFile(heap);
    if (!fd) {
      ErrorReply(rc, 500, fd.error().message());
      return;
    }
#ifdef HALCYRA_WITH_GPERFTOOLS
    MallocExtension::instance()->ReleaseFreeMemory();
#endif
    // The result is kept until the descriptor is closed, so success and failure both release it.
    auto st = WriteAll(*fd, HeapSample());
    ::close(*fd);
    if (!st) {
      ErrorReply(rc, 500, st.error().message());
      return;
    }
    rc.JSON(200, boost::json::object{{"message", "Heap profile written"}, {"file", heap}});
  });
}

}  // namespace halcyra::app
