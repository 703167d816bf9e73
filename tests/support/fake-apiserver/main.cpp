// fake-apiserver: the fake Kubernetes API server as a program.
//
//   fake-apiserver --kubeconfig-out FILE [--context NAME] [--tls]
//                  [--auth none|token|cert|exec:COMMAND] [--latency MS]
//                  [--pods N] [--namespaces N] [--nodes N] [--events-per-pod N]
//                  [--crds N] [--fixtures DIR] [--server-name DNS]...
//
// Writes a kubeconfig for the server, prints the server's URL as the first
// line of standard output, and serves until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "fake_apiserver.h"

namespace {

// Goes to standard error even for --help, which leaves standard output to the URL line.
void Usage() {
  std::fprintf(stderr,
               "usage: fake-apiserver --kubeconfig-out FILE [--context NAME] [--tls] "
               "[--auth none|token|cert|exec:COMMAND] [--latency MS] [--pods N] [--namespaces N] [--nodes N] "
               "[--events-per-pod N] [--crds N] [--fixtures DIR] [--server-name DNS]...\n");
}

// Splits on spaces only, with no quoting or escapes, so an argument can't contain a space. Runs of
// spaces give no empty words: "get  token" yields "get" and "token", and a string of spaces yields
// nothing.
std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

// Options are parsed first, then defaults that depend on several of them are filled in, and only
// then does the server start. Exits with 2 for bad usage, 1 when the server or the kubeconfig
// fails, and 0 after --help or a stop signal.
int main(int argc, char** argv) {
  using halcyra::fake::AuthMode;
  halcyra::fake::FakeOptions opts;
  std::string kubeconfig, context = "fake";
  bool shape_set = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own index past it, so call it once per option.
    // The argument is taken as it stands, even if it starts with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = value();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The end pointer must reach the terminator, so "10x" is refused as well as "x", "-1" and an
      // empty argument.
      if (v.empty() || *end != '\0' || n < 0) {
        std::fprintf(stderr, "fake-apiserver: %s wants a number, got %s\n", a.c_str(), v.c_str());
        std::exit(2);
      }
      return static_cast<int>(n);
    };
    if (a == "--kubeconfig-out") {
      kubeconfig = value();
    } else if (a == "--context") {
      context = value();
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--auth") {
      std::string mode = value();
      if (mode == "none") opts.auth = AuthMode::kNone;
      else if (mode == "token") opts.auth = AuthMode::kToken;
      else if (mode == "cert") opts.auth = AuthMode::kCert;
      else if (mode.starts_with("exec:")) {
        auto words = SplitWords(mode.substr(5));
        // "exec:" with nothing or only spaces after it leaves no command to run, and words[0]
        // below needs one.
        if (words.empty()) {
          Usage();
          return 2;
        }
        opts.auth = AuthMode::kExec;
        opts.exec_command = words[0];
        opts.exec_args.assign(words.begin() + 1, words.end());
      } else {
        Usage();
        return 2;
      }
    } else if (a == "--latency") {
      opts.latency_ms = number();
    } else if (a == "--pods") {
      opts.shape.pods = number();
      shape_set = true;
    } else if (a == "--namespaces") {
      opts.shape.namespaces = number();
      shape_set = true;
    } else if (a == "--nodes") {
      opts.shape.nodes = number();
      shape_set = true;
    } else if (a == "--events-per-pod") {
      opts.shape.events_per_pod = number();
    } else if (a == "--crds") {
      opts.shape.crds = number();
    } else if (a == "--fixtures") {
      opts.fixtures_dir = value();
    } else if (a == "--server-name") {
      opts.server_names.push_back(value());
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  if (kubeconfig.empty()) {
    Usage();
    return 2;
  }
  if ((opts.auth == AuthMode::kCert || opts.auth == AuthMode::kExec || opts.auth == AuthMode::kToken) && !opts.tls) {
    // Clients send credentials over TLS only.
    opts.tls = true;
  }
  // Zero namespaces or nodes are derived from the pod count, with at least one of each: --pods
  // 2000 with both at zero gives 4 namespaces and 40 nodes, --pods 20 gives 1 and 1. An explicit
  // zero is replaced too.
  if (shape_set) {
    if (opts.shape.namespaces == 0 && opts.shape.pods > 0) opts.shape.namespaces = std::max(1, opts.shape.pods / 500);
    if (opts.shape.nodes == 0 && opts.shape.pods > 0) opts.shape.nodes = std::max(1, opts.shape.pods / 50);
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  // Threads inherit the mask of the thread that creates them, so no server thread takes these
  // signals and sigwait below receives them.
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A write to a connection the client has dropped then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  halcyra::fake::FakeApiServer server;
  auto url = server.Start(opts);
  if (!url) {
    std::fprintf(stderr, "fake-apiserver: %s\n", url.error().message().c_str());
    return 1;
  }
  if (auto st = server.WriteKubeconfig(kubeconfig, context); !st) {
    std::fprintf(stderr, "fake-apiserver: %s\n", st.error().message().c_str());
    return 1;
  }
  // Printed after the kubeconfig is written, so a parent process that has read this line can use
  // the file at once. The flush matters because standard output is fully buffered on a pipe, and
  // main now blocks.
  std::printf("%s\n", url->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
