// bench_helm_changes: Helm rollback and uninstall of a release of 100
// objects that are ready at once (50 ConfigMaps, 50 ClusterIP Services; no
// hooks) by our Helm service, beside `helm rollback --wait` and
// `helm uninstall` of its twin on the same real kube-apiserver in the same
// run. bench/helm_changes.sh builds and starts the server and passes:
//
//   bench_helm_changes KUBECONFIG HELM CHART   the figures
//   bench_helm_changes rollback|uninstall KUBECONFIG NS
//                                              one change as a whole process
//
// Each run installs both twins with the CLI and upgrades them once (not
// timed); then the rollback to revision 1 (every object patched back) and
// the uninstall are timed, ours as a whole process (spawn to exit, as helm
// is timed) and the CLI's. Median of 3 runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helm/service.h"
#include "k8s/cluster_client.h"

extern char** environ;

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 3;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "bench_helm_changes: {}\n", what);
  std::exit(1);
}

std::shared_ptr<k8s::ClusterClient> Access(const std::string& kubeconfig) {
  k8s::ClusterClient::Options opts;
  std::string home = std::filesystem::temp_directory_path() / "bench_helm_changes_home";
  std::filesystem::create_directories(home);
  opts.home = home;
  opts.kubeconfig_env = kubeconfig;
  return k8s::ClusterClient::NewClient(std::move(opts));
}

// Spawn to exit of one command with its output to /dev/null; its exit status.
std::pair<double, int> TimeProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Steady::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) Die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto took = Ms(Steady::now() - t0);
  posix_spawn_file_actions_destroy(&fa);
  return {took, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

int ChangeOnce(const std::string& what, const std::string& kubeconfig, const std::string& ns) {
  helm::Service service(Access(kubeconfig));
  auto ctx = Context::Background();
  auto done = what == "rollback" ? service.RollbackRelease(ctx, "real", ns, "rel", 1)
                                 : service.UninstallRelease(ctx, "real", ns, "rel", false);
  if (!done) {
    fmt::print(stderr, "{}\n", done.error().message());
    return 1;
  }
  return 0;
}

void MustRun(const std::vector<std::string>& argv) {
  auto [ms, status] = TimeProcess(argv);
  if (status != 0) Die(fmt::format("{} {} failed ({})", argv[0], argv.size() > 3 ? argv[3] : "", status));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "rollback" || std::string(argv[1]) == "uninstall")) {
    return ChangeOnce(argv[1], argv[2], argv[3]);
  }
  if (argc != 4) Die("usage: bench_helm_changes KUBECONFIG HELM CHART | rollback|uninstall KUBECONFIG NS");
  std::string kubeconfig = argv[1], helm = argv[2], chart = argv[3];
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {helm, "--kubeconfig", kubeconfig});
    return args;
  };
  std::vector<double> ours_rollback, theirs_rollback, ours_uninstall, theirs_uninstall;
  for (int run = 0; run < kRuns; ++run) {
    std::string ours = fmt::format("ours-{}", run), theirs = fmt::format("theirs-{}", run);
    for (const auto& ns : {ours, theirs}) {
      MustRun(cli({"install", "rel", chart, "-n", ns, "--create-namespace"}));
      MustRun(cli({"upgrade", "rel", chart, "-n", ns, "--set", "generation=2"}));
    }
    auto [r1, s1] = TimeProcess({"/proc/self/exe", "rollback", kubeconfig, ours});
    if (s1 != 0) Die("our rollback failed");
    auto [r2, s2] = TimeProcess(cli({"rollback", "rel", "1", "-n", theirs, "--wait", "--history-max", "0"}));
    if (s2 != 0) Die("helm rollback failed");
    auto [u1, s3] = TimeProcess({"/proc/self/exe", "uninstall", kubeconfig, ours});
    if (s3 != 0) Die("our uninstall failed");
    auto [u2, s4] = TimeProcess(cli({"uninstall", "rel", "-n", theirs}));
    if (s4 != 0) Die("helm uninstall failed");
    ours_rollback.push_back(r1);
    theirs_rollback.push_back(r2);
    ours_uninstall.push_back(u1);
    theirs_uninstall.push_back(u2);
  }
  double orb = Median(ours_rollback), trb = Median(theirs_rollback);
  double oun = Median(ours_uninstall), tun = Median(theirs_uninstall);
  fmt::print("helm_changes: a release of 100 objects (50 ConfigMaps, 50 Services), median of {} runs\n", kRuns);
  fmt::print("helm_changes: rollback, ours (whole process)     {:8.1f} ms\n", orb);
  fmt::print("helm_changes: helm rollback --wait (anchor)      {:8.1f} ms\n", trb);
  fmt::print("helm_changes: ratio ours/helm                    {:8.2f} (below 1 is faster)\n", orb / trb);
  fmt::print("helm_changes: uninstall, ours (whole process)    {:8.1f} ms\n", oun);
  fmt::print("helm_changes: helm uninstall (anchor)            {:8.1f} ms\n", tun);
  fmt::print("helm_changes: ratio ours/helm                    {:8.2f} (below 1 is faster)\n", oun / tun);
  return 0;
}
