// bench_config_watcher: one poll of the configuration-file watcher (the
// snapshot of every watched path, compared with the previous one) over a
// HOME whose ~/.kube holds 2 000 files, beside `find ~/.kube -printf
// '%s %T@\n'` printing size and modification time of the same files, run as
// a child in the same run. find's own start-up (the same command over an
// empty folder) is also shown, and the ratio without it.
// Target: within 2x of find.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/config_watcher.h"
#include "common/process.h"

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr int kRounds = 50;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double TimeMs(F&& f) {
  auto start = Steady::now();
  f();
  return Ms(Steady::now() - start);
}

// One run of find over `folder`; the number of lines it printed.
size_t RunFind(const std::string& folder) {
  ProcessOptions find;
  find.argv = {"find", folder, "-printf", "%s %T@\n"};
  auto run = RunProcess(Context::Background(), find);
  if (!run || run->exit_code != 0) std::abort();
  return static_cast<size_t>(std::count(run->stdout_data.begin(), run->stdout_data.end(), '\n'));
}

}  // namespace

int main() {
  std::string home = (std::filesystem::temp_directory_path() / fmt::format("bench-watcher-{}", ::getpid())).string();
  std::filesystem::create_directories(home + "/.kube");
  std::filesystem::create_directories(home + "/.aws/sso/cache");
  std::filesystem::create_directories(home + "/empty");
  std::ofstream(home + "/.aws/config") << "[default]\nregion = us-east-1\n";
  std::ofstream(home + "/.aws/credentials") << "[default]\naws_access_key_id = AKIA\n";
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(fmt::format("{}/.kube/config-{:04}", home, i)) << std::string(200 + i % 700, 'x');
  }

  auto paths = cloud::ConfigWatchPathsFor(home, "");
  std::map<std::string, std::string> last;
  for (const auto& p : paths) last[p] = cloud::snapshotPath(p);
  size_t changed = 0, lines = 0;
  // Rounds interleaved, so that both sides see the same load of the machine.
  std::vector<double> ours_ms, find_ms, startup_ms;
  for (int i = 0; i < kRounds; ++i) {
    ours_ms.push_back(TimeMs([&] {
      for (const auto& p : paths) {
        std::string snapshot = cloud::snapshotPath(p);
        std::string& stored = last[p];
        if (snapshot != stored) {
          ++changed;
          stored = std::move(snapshot);
        }
      }
    }));
    find_ms.push_back(TimeMs([&] { lines = RunFind(home + "/.kube"); }));
    startup_ms.push_back(TimeMs([&] { RunFind(home + "/empty"); }));
  }
  double ours = Median(ours_ms), find = Median(find_ms), startup = Median(startup_ms);
  std::filesystem::remove_all(home);

  fmt::print("watched paths {}, files in ~/.kube {}, find lines {}, changes seen {}\n", paths.size(), kFiles, lines,
             changed);
  fmt::print("{:<40} ours {:8.3f} ms   find {:8.3f} ms   ratio {:5.2f}x (target <= 2x)\n",
             "one poll, 2000 files in ~/.kube", ours, find, ours / find);
  fmt::print("{:<40} ours {:8.3f} ms   find {:8.3f} ms   ratio {:5.2f}x (find's start-up {:.3f} ms taken off)\n",
             "the same, without find's start-up", ours, find - startup, ours / std::max(find - startup, 1e-6),
             startup);
  return 0;
}
