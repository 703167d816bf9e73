// The fake API server program as a child process of a benchmark, and the
// calls that set it up through its admin routes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "kube/transport/transport.h"

extern char** environ;

namespace halcyra::bench {

// The fake API server as a child process: Start runs it with a kubeconfig
// written to `kubeconfig` and returns the URL it prints; the destructor
// ends it.
class FakeServer {
 public:
  ~FakeServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Result<std::string> Start(const std::string& program, const std::string& kubeconfig, bool tls) {
    std::vector<std::string> args = {program, "--kubeconfig-out", kubeconfig};
    if (tls) args.insert(args.end(), {"--tls", "--auth", "token"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return Failf("cannot start {}: {}", program, ErrnoText(rc));
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) return Fail("the fake API server printed no URL");
    return line;
  }

 private:
  pid_t pid_ = -1;
};

// A running pod "bench-0" with one container "main" in "default".
inline constexpr std::string_view kBenchPod =
    "apiVersion: v1\nkind: Pod\nmetadata: {name: bench-0, namespace: default}\n"
    "spec: {containers: [{name: main, image: busybox}]}\nstatus: {phase: Running}\n";

// POSTs `body` to an admin route (or any path) of the fake; fails unless 200.
inline Status PostToFake(kube::ClusterTransport& transport, const std::string& path, const std::string& body) {
  kube::HttpRequest req;
  req.method = "POST";
  req.url = path;
  req.body = body;
  auto answer = transport.Do(Context::Background(), req);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return Failf("{} answered {}: {}", path, answer->status, answer->body);
  return {};
}

}  // namespace halcyra::bench
