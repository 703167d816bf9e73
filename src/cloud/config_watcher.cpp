/*
 * Polls a set of files and directories and calls back once their changes have settled. Each path
 * is reduced to a text snapshot, and a change is simply a snapshot that differs from the last one
 * held. The path helpers build the list from the home directory and KUBECONFIG, the constructor
 * removes duplicates, and Start then loops on the caller's thread until its context ends.
 */
#include "cloud/config_watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/home.h"
#include "common/strings.h"
#include "logger/logger.h"

namespace halcyra::cloud {
namespace {

// Seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005. The nanoseconds
// let two same-size writes within one second still differ.
int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// One immediate entry of a listed directory, examined without following a
// link (a link to a directory counts as "f").
std::string EntrySnapshot(const std::string& dir, const char* name) {
  struct stat st;
  // An entry that can't be examined, such as one deleted since it was listed, gets a marker of its
  // own instead of failing the whole directory.
  if (::lstat((dir + "/" + name).c_str(), &st) != 0) return fmt::format("{}:error", name);
  return fmt::format("{}:{}:{}:{}", S_ISDIR(st.st_mode) ? "d" : "f", name, static_cast<int64_t>(st.st_size),
                     MtimeNanos(st));
}

}  // namespace

std::vector<std::string> ConfigWatchPathsFor(const std::string& home, const std::string& kubeconfig_env) {
  // Without a home nothing is watched, not even the paths in kubeconfig_env.
  if (home.empty()) return {};
  std::vector<std::string> paths{home + "/.aws/config", home + "/.aws/credentials", home + "/.aws/sso/cache",
                                 home + "/.kube", home + "/.kube/halcyra-clusters"};
  // One semicolon anywhere makes it the only separator, so colons inside the pieces survive:
  // "C:/a;D:/b" gives "C:/a" and "D:/b", while "/a:/b" is split at the colon.
  char sep = kubeconfig_env.find(';') != std::string::npos ? ';' : ':';
  size_t start = 0;
  // The bound includes the size so that the last piece is handled. For "/a:/b", size 5, the pieces
  // start at 0 and 3, then start becomes 6 and the loop ends. Blank pieces are skipped.
  while (start <= kubeconfig_env.size()) {
    size_t end = kubeconfig_env.find(sep, start);
    if (end == std::string::npos) end = kubeconfig_env.size();
    std::string_view piece = TrimSpace(std::string_view(kubeconfig_env).substr(start, end - start));
    if (!piece.empty()) paths.emplace_back(piece);
    start = end + 1;
  }
  return paths;
}

std::vector<std::string> DefaultConfigWatchPaths() {
  auto home = HomeDir();
  if (!home) return {};
  const char* env = std::getenv("KUBECONFIG");
  return ConfigWatchPathsFor(*home, env ? env : "");
}

// Failures are returned as text too, so a lasting error compares equal and stays quiet, while its
// appearing or clearing counts as a change. Directories are listed one level deep.
std::string snapshotPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "missing";
    return fmt::format("error:stat {}: {}", path, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("file:{}:{}", static_cast<int64_t>(st.st_size), MtimeNanos(st));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fmt::format("dir-error:open {}: {}", path, std::strerror(errno));
  std::vector<std::string> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(EntrySnapshot(path, entry->d_name));
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return fmt::format("dir-error:readdirent {}: {}", path, std::strerror(read_errno));
  // readdir promises no order; unsorted, the same contents could look like a change.
  std::sort(entries.begin(), entries.end());
  std::string out = "dir:";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '|';
    out += entries[i];
  }
  return out;
}

ConfigWatcher::ConfigWatcher(const std::vector<std::string>& paths, Callback on_change, Clock& clock)
    : on_change_(std::move(on_change)), clock_(&clock) {
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::string cleaned = CleanPath(p);
    // Keeps the first of the paths that clean to the same text, in the order given.
    if (seen.insert(cleaned).second) paths_.push_back(std::move(cleaned));
  }
}

void ConfigWatcher::Start(const Context& ctx) const {
  if (paths_.empty() || !on_change_) return;
  std::map<std::string, std::string> last;
  // The baseline is taken before the first wait, so what already exists is not reported as a
  // change.
  for (const auto& p : paths_) last[p] = snapshotPath(p);

  bool pending = false;
  Clock::SteadyTime last_change{};
  std::string last_path;
  Clock::SteadyTime next_tick = clock_->SteadyNow() + interval_;
  for (;;) {
    // A false return ends the watch; a change still waiting out its debounce is then not reported.
    if (!clock_->WaitUntil(ctx, next_tick)) return;
    Clock::SteadyTime now = clock_->SteadyNow();
    // Ticks missed while a poll or the callback ran count as one, which is
    // this one; the next falls on the same grid.
    while (next_tick + interval_ <= now) next_tick += interval_;
    // With a 2 s interval, a tick due at 10 s and handled at 15 s is moved to 14 by the loop and
    // to 16 here.
    next_tick += interval_;

    for (const auto& p : paths_) {
      std::string snapshot = snapshotPath(p);
      std::string& stored = last[p];
      if (snapshot == stored) continue;
      logger::Logf("[CloudConfigWatcher] Detected change in {}", p);
      // Stored at once, so each change counts once even though its callback comes later.
      stored = std::move(snapshot);
      last_change = clock_->SteadyNow();
      last_path = p;
      pending = true;
    }
    // Every new change restarts the wait, so a burst yields one call naming only the last path
    // seen to change. With a 2 s interval and 3 s debounce, changes seen at 10 s and 12 s are
    // reported at 16 s.
    if (pending && clock_->SteadyNow() - last_change >= debounce_) {
      pending = false;
      on_change_(last_path);
    }
  }
}

}  // namespace halcyra::cloud
