// ConfigWatcher: the default path list (KUBECONFIG splitting, cleaning and
// repeats), the snapshot texts, and the poll loop on a clock the test moves
// one tick at a time: files created, deleted and touched, entries of a
// watched directory, one callback per quiet period, the later path of two,
// and an end of the context before the quiet period is over.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/config_watcher.h"
#include "support/backend_process.h"

namespace halcyra::cloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the modification time to `seconds` after the epoch (plus 7 ns), so a
// touch shows however coarse the file system's time stamps are.
void SetMtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ConfigWatchPaths, KubeconfigSplittingCleaningAndRepeats) {
  struct Case {
    const char* kubeconfig;
    std::vector<std::string> extra;  // after the five fixed paths
  };
  const Case cases[] = {
      {"", {}},
      {"a.yaml:b.yaml", {"a.yaml", "b.yaml"}},
      {"c:\\x.yaml;d.yaml", {"c:\\x.yaml", "d.yaml"}},
      {"a.yaml : ", {"a.yaml"}},
      {" ; ;", {}},
      {"~/k.yaml::/abs//k.yaml", {"~/k.yaml", "/abs/k.yaml"}},
      // Entries that clean to a path already listed are watched once.
      {"/h/.kube/./:/h//.aws/config:x/../a.yaml:a.yaml", {"a.yaml"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want{"/h/.aws/config", "/h/.aws/credentials", "/h/.aws/sso/cache", "/h/.kube",
                                  "/h/.kube/halcyra-clusters"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    ConfigWatcher watcher(ConfigWatchPathsFor("/h", c.kubeconfig), [](const std::string&) {});
    EXPECT_EQ(watcher.paths(), want) << c.kubeconfig;
  }
  EXPECT_EQ(ConfigWatcher({"", "/a/b/", "/a//b", "/a/./c/../b", "rel/./x/"}, [](const std::string&) {}).paths(),
            (std::vector<std::string>{"/a/b", "rel/x"}));

  // Without a home directory nothing is watched and Start returns at once.
  EXPECT_TRUE(ConfigWatchPathsFor("", "a.yaml").empty());
  FakeClock clock;
  bool called = false;
  ConfigWatcher empty(ConfigWatchPathsFor("", "a.yaml"), [&](const std::string&) { called = true; }, clock);
  empty.Start(Context::Background());
  ConfigWatcher no_callback({"/tmp"}, nullptr, clock);
  no_callback.Start(Context::Background());
  EXPECT_FALSE(called);
}

TEST(ConfigWatchPaths, DefaultListFollowsHomeAndKubeconfig) {
  halcyra::testing::TempHome home;
  const char* old_home = std::getenv("HOME");
  const char* old_kc = std::getenv("KUBECONFIG");
  std::string saved_home = old_home ? old_home : "", saved_kc = old_kc ? old_kc : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("KUBECONFIG", "one.yaml;two.yaml", 1);
  auto paths = DefaultConfigWatchPaths();
  ::setenv("HOME", saved_home.c_str(), 1);
  if (old_kc) ::setenv("KUBECONFIG", saved_kc.c_str(), 1);
  else ::unsetenv("KUBECONFIG");
  EXPECT_EQ(paths, (std::vector<std::string>{home.path() + "/.aws/config", home.path() + "/.aws/credentials",
                                             home.path() + "/.aws/sso/cache", home.path() + "/.kube",
                                             home.path() + "/.kube/halcyra-clusters", "one.yaml", "two.yaml"}));
}

TEST(ConfigWatcherSnapshot, FilesDirectoriesAndFailures) {
  halcyra::testing::TempHome home;
  const std::string root = home.path();
  WriteText(root + "/file", "12345");
  SetMtime(root + "/file", 1000);
  fs::create_directories(root + "/dir/sub");
  WriteText(root + "/dir/b", "xy");
  SetMtime(root + "/dir/b", 2000);
  SetMtime(root + "/dir/sub", 3000);
  fs::create_symlink(root + "/file", root + "/dir/a-link");
  fs::create_symlink(root + "/dir", root + "/dir-link");
  struct stat link {};
  ASSERT_EQ(::lstat((root + "/dir/a-link").c_str(), &link), 0);
  const std::string link_entry = fmt::format("f:a-link:{}:{}", link.st_size,
                                             int64_t(link.st_mtim.tv_sec) * 1'000'000'000 + link.st_mtim.tv_nsec);
  struct stat sub {};
  ASSERT_EQ(::stat((root + "/dir/sub").c_str(), &sub), 0);
  const std::string sub_entry = fmt::format("d:sub:{}:3000000000007", sub.st_size);

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {root + "/absent", "missing"},
      {root + "/file", "file:5:1000000000007"},
      // Entries sorted in byte order; a link inside is not followed.
      {root + "/dir", "dir:" + sub_entry + "|" + link_entry + "|f:b:2:2000000000007"},
      // The watched path itself is followed through a link.
      {root + "/dir-link", "dir:" + sub_entry + "|" + link_entry + "|f:b:2:2000000000007"},
      {root + "/file/below", fmt::format("error:stat {}/file/below: Not a directory", root)},
      {root + "/dir/sub", "dir:"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotPath(c.path), c.want) << c.path;
}

// A clock the test moves one tick at a time: Tick returns once the watcher
// has finished the poll of that tick (and its callback) and waits again.
class StepClock : public Clock {
 public:
  Time Now() const override { return fake_.Now(); }
  SteadyTime SteadyNow() const override { return fake_.SteadyNow(); }
  Status WaitUntil(const Context& ctx, SteadyTime when) override {
    {
      std::lock_guard lock(mu_);
      ++waits_;
    }
    cv_.notify_all();
    return fake_.WaitUntil(ctx, when);
  }

  // Returns once the watcher waits for its next tick.
  void AwaitParked() { AwaitWaits(seen_ + 1); }
  void Tick() {
    AwaitParked();
    ++seen_;
    fake_.Advance(ConfigWatcher::kInterval);
    AwaitParked();
  }

 private:
  void AwaitWaits(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return waits_ >= n; })) << "the watcher did not wait again";
  }

  FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
  int seen_ = 0;
};

// A watcher over `paths` (relative to a temporary folder) running on its own
// thread with a StepClock; `calls` holds the callback's paths, relative.
class RunningWatcher {
 public:
  explicit RunningWatcher(const std::vector<std::string>& paths) {
    std::vector<std::string> full;
    for (const auto& p : paths) full.push_back(dir_.path() + "/" + p);
    watcher_ = std::make_unique<ConfigWatcher>(
        full,
        [this](const std::string& path) {
          std::lock_guard lock(mu_);
          calls_.push_back(path.substr(dir_.path().size() + 1));
        },
        clock_);
  }
  ~RunningWatcher() { Stop(); }

  // Starts the loop and returns once it took its first snapshots.
  void Start() {
    thread_ = std::thread([this] { watcher_->Start(ctx_); });
    clock_.AwaitParked();
  }
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::string Path(const std::string& relative) const { return dir_.path() + "/" + relative; }
  StepClock& clock() { return clock_; }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  halcyra::testing::TempHome dir_;
  StepClock clock_;
  std::unique_ptr<ConfigWatcher> watcher_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

using Calls = std::vector<std::string>;

TEST(ConfigWatcherLoop, ChangesGiveOneCallbackPerQuietPeriod) {
  // Each step changes the files (or not), then one tick passes; `want` is
  // what the callback got at that tick.
  struct Step {
    std::function<void(RunningWatcher&)> change;
    Calls want;
  };
  auto none = [](RunningWatcher&) {};
  auto write = [](const char* p, const char* text) {
    return [=](RunningWatcher& w) { WriteText(w.Path(p), text); };
  };
  auto touch = [](const char* p, int64_t t) { return [=](RunningWatcher& w) { SetMtime(w.Path(p), t); }; };
  auto remove = [](const char* p) { return [=](RunningWatcher& w) { fs::remove(w.Path(p)); }; };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::function<void(RunningWatcher&)> setup;  // before the first snapshots
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one change then quiet: one call, one tick after the tick that saw it",
       {"config"},
       write("config", "a"),
       {{write("config", "bb"), {}}, {none, {"config"}}, {none, {}}, {none, {}}}},
      {"a file created later, then deleted",
       {"late"},
       none,
       {{write("late", "x"), {}}, {none, {"late"}}, {remove("late"), {}}, {none, {"late"}}}},
      {"touching without a new content counts",
       {"config"},
       [](RunningWatcher& w) {
         WriteText(w.Path("config"), "same");
         SetMtime(w.Path("config"), 1000);
       },
       {{touch("config", 1001), {}}, {none, {"config"}}}},
      {"changes on every tick postpone the call",
       {"config"},
       write("config", "a"),
       {{write("config", "bb"), {}},
        {write("config", "ccc"), {}},
        {write("config", "dddd"), {}},
        {none, {"config"}},
        {none, {}}}},
      {"two paths between the same ticks: the later in watch order",
       {"first", "second"},
       [](RunningWatcher& w) {
         WriteText(w.Path("first"), "1");
         WriteText(w.Path("second"), "2");
       },
       {{[](RunningWatcher& w) {
           WriteText(w.Path("second"), "22");
           WriteText(w.Path("first"), "11");
         },
         {}},
        {none, {"second"}}}},
      {"the last path of the last tick with a change",
       {"first", "second"},
       [](RunningWatcher& w) {
         WriteText(w.Path("first"), "1");
         WriteText(w.Path("second"), "2");
       },
       {{write("second", "22"), {}}, {write("first", "11"), {}}, {none, {"first"}}}},
      {"entries of a watched directory: created, renamed, touched, deleted",
       {"kube"},
       [](RunningWatcher& w) { fs::create_directories(w.Path("kube")); },
       {{write("kube/config", "x"), {}},
        {none, {"kube"}},
        {[](RunningWatcher& w) { fs::rename(w.Path("kube/config"), w.Path("kube/other")); }, {}},
        {none, {"kube"}},
        {touch("kube/other", 5000), {}},
        {none, {"kube"}},
        {remove("kube/other"), {}},
        {none, {"kube"}}}},
      {"deep inside a subdirectory only the subdirectory's own entry counts",
       {"kube"},
       [](RunningWatcher& w) {
         fs::create_directories(w.Path("kube/cache"));
         WriteText(w.Path("kube/cache/entry"), "x");
         SetMtime(w.Path("kube/cache"), 1000);
       },
       {{[](RunningWatcher& w) {
           WriteText(w.Path("kube/cache/entry"), "longer");
           SetMtime(w.Path("kube/cache"), 1000);
         },
         {}},
        {none, {}},
        {write("kube/cache/new", "y"), {}},
        {none, {"kube"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningWatcher w(c.paths);
    c.setup(w);
    w.Start();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].change(w);
      w.clock().Tick();
      EXPECT_EQ(w.TakeCalls(), c.steps[i].want) << "tick " << i + 1;
    }
  }
}

TEST(ConfigWatcherLoop, EndingTheContextDropsAPendingChange) {
  RunningWatcher w({"config"});
  WriteText(w.Path("config"), "a");
  w.Start();
  WriteText(w.Path("config"), "bb");
  w.clock().Tick();
  w.Stop();
  EXPECT_EQ(w.TakeCalls(), Calls{});
}

}  // namespace
}  // namespace halcyra::cloud
