// Helpers of the cluster access object's tests: kubeconfig files in a
// temporary home, and access objects that read only that home.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "fake_apiserver.h"
#include "k8s/cluster_client.h"
#include "support/backend_process.h"

namespace halcyra::k8s::testutil {

inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A kubeconfig whose every context reaches `server` (plain HTTP, no user).
inline std::string KubeconfigText(const std::vector<std::string>& contexts,
                                  const std::string& server = "http://127.0.0.1:1") {
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (const auto& c : contexts) out += fmt::format("- name: {0}\n  cluster:\n    server: {1}\n", c, server);
  out += "users:\n";
  for (const auto& c : contexts) out += fmt::format("- name: {0}\n  user: {{}}\n", c);
  out += "contexts:\n";
  for (const auto& c : contexts) out += fmt::format("- name: {0}\n  context:\n    cluster: {0}\n    user: {0}\n", c);
  return out;
}

// Moves the file's modification time by `seconds`, so that a change shows
// even on file systems with coarse time stamps.
inline void ShiftMtime(const std::string& path, int seconds) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// An access object that sees only `home` and the KUBECONFIG value `env`.
inline std::shared_ptr<ClusterClient> AccessFor(const std::string& home, const std::string& env = "",
                                                ClusterClient::Timeouts timeouts = {}) {
  ClusterClient::Options opts;
  opts.home = home;
  opts.kubeconfig_env = env;
  opts.timeouts = timeouts;
  return ClusterClient::NewClient(std::move(opts));
}

inline std::vector<std::string> Names(const std::vector<ClusterInfo>& clusters) {
  std::vector<std::string> names;
  for (const auto& c : clusters) names.push_back(c.name);
  return names;
}

// One fake API server reached through a kubeconfig in a temporary home, and
// an access object over that home.
struct FakeCluster {
  explicit FakeCluster(fake::FakeOptions opts = {}, const std::string& context = "fake",
                       ClusterClient::Timeouts timeouts = {})
      : context(context) {
    auto url = server.Start(std::move(opts));
    EXPECT_TRUE(url) << url.error().message();
    std::filesystem::create_directories(home.path() + "/.kube");
    kubeconfig = home.path() + "/.kube/config";
    EXPECT_TRUE(server.WriteKubeconfig(kubeconfig, context));
    access = AccessFor(home.path(), "", timeouts);
  }

  fake::FakeApiServer server;
  halcyra::testing::TempHome home;
  std::string context;
  std::string kubeconfig;
  std::shared_ptr<ClusterClient> access;
};

// The real kubectl with `kubeconfig`, a cache folder in `home` and nothing
// else of the user's; stdout, or the failure with stderr.
inline Result<std::string> Kubectl(const std::string& kubeconfig, const std::string& home,
                                   std::vector<std::string> args) {
  ProcessOptions opts;
  opts.argv = {"/usr/bin/kubectl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  opts.env = std::vector<std::string>{"HOME=" + home, "KUBECONFIG=" + kubeconfig, "KUBECACHEDIR=" + home + "/kcache",
                                      std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), opts);
  if (!r) return Fail(r.error());
  if (!r->Success()) return Failf("kubectl failed ({}): {}", r->exit_code, r->stderr_data);
  return r->stdout_data;
}

}  // namespace halcyra::k8s::testutil
