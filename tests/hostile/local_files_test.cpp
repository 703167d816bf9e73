// Hostile local input through the real binary: kubeconfig files under
// ~/.kube and exec plug-in replies whose YAML merges never end, and files a
// kubeconfig names (certificate-authority, client-key, tokenFile) that are a
// FIFO, a directory, a socket or /dev/stdin. Each is answered with an error
// at once, and the process stays up; SIGTERM then still ends it within the
// shutdown deadline, also while a handler waits on a plug-in that never
// answers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kSecret = {{"X-Session-Secret", "s3cret"}};

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// Indents every line of `text` by `spaces`.
std::string Indent(const std::string& text, int spaces) {
  std::string out;
  std::string pad(static_cast<size_t>(spaces), ' ');
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += pad + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// A kubeconfig of one context `name` with the given cluster and user bodies
// (YAML at the level of the entry's fields) and text placed before the lists.
std::string Kubeconfig(const std::string& name, const std::string& cluster, const std::string& user,
                       const std::string& preamble = "") {
  return fmt::format(
      "apiVersion: v1\nkind: Config\n{}clusters:\n- name: c-{}\n  cluster:\n{}contexts:\n- name: {}\n  context:\n"
      "    cluster: c-{}\n    user: u-{}\nusers:\n- name: u-{}\n  user:\n{}",
      preamble, name, Indent(cluster, 4), name, name, name, name, Indent(user, 4));
}

// A kubeconfig whose one cluster entry is `entry` (the lines after
// "- name: c"), used by context `context`.
std::string MergeFile(const std::string& context, const std::string& entry) {
  return fmt::format("apiVersion: v1\nclusters:\n- name: c\n{}contexts:\n- name: {}\n  context: {{cluster: c, user: u}}\n"
                     "users:\n- name: u\n  user: {{}}\n",
                     entry, context);
}

// `links` maps under one key, each merging the one before it.
std::string MergeChain(int links) {
  std::string text = "x-chain:\n- &m0 {k0: 0}\n";
  for (int i = 1; i < links; ++i) text += fmt::format("- &m{0} {{<<: *m{1}, k{0}: {0}}}\n", i, i - 1);
  return text;
}

// A GET whose reply is waited for at most `limit`; a request that hangs
// leaves its thread to end with the process.
struct Timed {
  std::optional<HttpReply> reply;
  std::chrono::milliseconds took{};
};

Timed TimedGet(int port, const std::string& target, std::chrono::milliseconds limit = 10s) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<HttpReply> reply;
  };
  auto state = std::make_shared<State>();
  auto started = std::chrono::steady_clock::now();
  std::thread([state, port, target] {
    HttpReply r = HttpClient("127.0.0.1", port).Get(target, kSecret);
    std::lock_guard lock(state->mu);
    state->reply = std::move(r);
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  state->cv.wait_for(lock, limit, [&] { return state->reply.has_value(); });
  return {state->reply, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

// The text of the key "error" of a JSON reply, or "".
std::string ErrorOf(const HttpReply& reply) {
  boost::system::error_code ec;
  json::value v = json::parse(reply.body, ec);
  if (ec || !v.is_object()) return "";
  const json::value* e = v.as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

class HostileLocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    files = home.path() + "/files";
    fs::create_directories(files);
    nowhere = fmt::format("server: https://127.0.0.1:{}\ninsecure-skip-tls-verify: true", FreeLoopbackPort());
  }

  void TearDown() override {
    if (socket_fd >= 0) ::close(socket_fd);
  }

  // A listening Unix socket at `path`.
  void MakeSocket(const std::string& path) {
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(socket_fd, 1), 0);
  }

  // An exec plug-in that prints `reply`, and the user entry that runs it.
  std::string ExecUser(const std::string& name, const std::string& reply) {
    const std::string plugin = files + "/plugin-" + name;
    WriteFile(plugin, "#!/bin/sh\ncat <<'EOF'\n" + reply + "EOF\n", true);
    return fmt::format("exec:\n  apiVersion: client.authentication.k8s.io/v1beta1\n  command: {}\n"
                       "  interactiveMode: Never",
                       plugin);
  }

  bool StartBackend() {
    backend = std::make_unique<Backend>(Backend::Options{
        .env = {{"HALCYRA_SESSION_SECRET", "s3cret"}}, .home = home.path()});
    return backend->Start();
  }

  void ExpectAlive() {
    auto health = TimedGet(backend->port(), "/api/v1/health");
    ASSERT_TRUE(health.reply.has_value());
    EXPECT_EQ(health.reply->status, 200);
    EXPECT_FALSE(backend->process().Wait(0ms).has_value()) << backend->process().Stderr();
  }

  TempHome home;
  std::string files;
  std::string nowhere;  // a cluster body whose server nothing answers
  int socket_fd = -1;
  std::unique_ptr<Backend> backend;
};

// Merges that never end, as a kubeconfig in ~/.kube and as a plug-in's
// reply. The file is skipped (its contexts are unknown), the reply fails the
// plug-in's run.
TEST_F(HostileLocalFiles, MergesThatNeverEndAreErrorsOfTheirFileOrReply) {
  struct Shape {
    std::string name;
    std::string kubeconfig;  // a whole file
    std::string reply;       // a whole ExecCredential reply, YAML
  };
  const std::string credential = "apiVersion: client.authentication.k8s.io/v1beta1\nkind: ExecCredential\n";
  const Shape shapes[] = {
      {"self-merge", MergeFile("self-merge", "  cluster: &a\n    server: https://127.0.0.1:1\n    <<: *a\n"),
       credential + "status: &a\n  token: t\n  <<: *a\n"},
      {"mutual-merge",
       MergeFile("mutual-merge",
                 "  cluster: &a\n    server: https://127.0.0.1:1\n    extensions: &b\n      <<: *a\n    <<: *b\n"),
       credential + "status: &a\n  nested: &b\n    <<: *a\n  <<: *b\n"},
      {"merge-chain", Kubeconfig("merge-chain", nowhere, "{}", MergeChain(1000)), credential + MergeChain(1000) +
                                                                                     "status: {token: t}\n"},
      {"merge-list-own-map",
       MergeFile("merge-list-own-map", "  cluster: &a\n    server: https://127.0.0.1:1\n    <<: [{x: 1}, *a]\n"),
       credential + "status: &a\n  token: t\n  <<: [*a]\n"},
  };
  for (const Shape& s : shapes) {
    WriteFile(home.path() + "/.kube/" + s.name, s.kubeconfig);
    WriteFile(home.path() + "/.kube/exec-" + s.name,
              Kubeconfig("exec-" + s.name, nowhere, ExecUser(s.name, s.reply)));
  }
  WriteFile(home.path() + "/.kube/good", Kubeconfig("good", nowhere, "{}"));
  ASSERT_TRUE(StartBackend()) << backend->process().Stderr();

  // The list holds the good file's context and the plug-in ones; the hostile
  // files are skipped.
  auto list = TimedGet(backend->port(), "/api/v1/clusters");
  ASSERT_TRUE(list.reply.has_value()) << "the cluster list hangs";
  EXPECT_EQ(list.reply->status, 200);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    EXPECT_THAT(list.reply->body, HasSubstr("\"exec-" + s.name + "\""));
    EXPECT_THAT(list.reply->body, ::testing::Not(HasSubstr("\"" + s.name + "\"")));
    for (const std::string& cluster : {s.name, "exec-" + s.name}) {
      SCOPED_TRACE(cluster);
      auto status = TimedGet(backend->port(), "/api/v1/cluster/status?cluster=" + cluster);
      ASSERT_TRUE(status.reply.has_value()) << "the status route hangs";
      // A long chain is expanded up to the node budget before it fails (for
      // a reply, once per request of the probe): under the sanitizers and a
      // loaded machine that alone may take seconds, so only the hang guard
      // of TimedGet holds for it.
      if (s.name != "merge-chain") {
        EXPECT_LT(status.took, 1s);
      }
      std::string error = ErrorOf(*status.reply);
      if (cluster == s.name) {
        EXPECT_THAT(error, HasSubstr("context " + s.name + " not found in any kubeconfig")) << status.reply->body;
      } else {
        EXPECT_THAT(error, HasSubstr("decoding stdout")) << status.reply->body;
      }
    }
    ExpectAlive();
  }
}

// Files a kubeconfig names that are not regular files: each request that
// reaches the file is answered with an error naming the field and the path.
TEST_F(HostileLocalFiles, NamedFilesThatAreNoRegularFilesAreRefusedAtOnce) {
  const std::string fifo = files + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = files + "/dir";
  fs::create_directories(dir);
  const std::string sock = files + "/sock";
  MakeSocket(sock);
  const std::string cert = files + "/client.crt";
  WriteFile(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

  struct Kind {
    std::string name;
    std::string path;
    std::string reason;
  };
  const Kind kinds[] = {
      {"fifo", fifo, "not a regular file"},
      {"dir", dir, "is a directory"},
      {"socket", sock, "no such device or address"},
      {"stdin", "/dev/stdin", "not a regular file"},
  };
  struct Field {
    std::string name;
    std::string error_field;  // how the error names it
    std::function<std::string(const std::string& path)> cluster;
    std::function<std::string(const std::string& path)> user;
  };
  const std::string server = nowhere.substr(0, nowhere.find('\n'));
  const Field fields[] = {
      {"ca", "certificate-authority",
       [&](const std::string& p) { return server + "\ncertificate-authority: " + p; },
       [](const std::string&) { return std::string("{}"); }},
      {"key", "client-key", [&](const std::string&) { return nowhere; },
       [&](const std::string& p) { return "client-certificate: " + cert + "\nclient-key: " + p; }},
      {"token", "tokenFile", [&](const std::string&) { return nowhere; },
       [](const std::string& p) { return "tokenFile: " + p; }},
  };
  std::vector<std::pair<std::string, std::string>> expected;  // cluster, error text
  for (const Field& f : fields) {
    for (const Kind& k : kinds) {
      const std::string name = f.name + "-" + k.name;
      WriteFile(home.path() + "/.kube/" + name, Kubeconfig(name, f.cluster(k.path), f.user(k.path)));
      const std::string entry = (f.name == "ca" ? "c-" : "u-") + name;
      const std::string op = k.reason == "is a directory" ? "read" : "open";
      expected.emplace_back(name, fmt::format("unable to read {} {} for {} due to {} {}: {}", f.error_field, k.path,
                                              entry, op, k.path, k.reason));
    }
  }
  // A plug-in that never answers, for the shutdown below.
  WriteFile(files + "/hang", "#!/bin/sh\nexec sleep 3600\n", true);
  WriteFile(home.path() + "/.kube/hang",
            Kubeconfig("hang", nowhere,
                       fmt::format("exec:\n  apiVersion: client.authentication.k8s.io/v1beta1\n  command: {}\n"
                                   "  interactiveMode: Never",
                                   files + "/hang")));
  ASSERT_TRUE(StartBackend()) << backend->process().Stderr();

  for (const auto& [cluster, error] : expected) {
    SCOPED_TRACE(cluster);
    for (const char* route : {"/api/v1/cluster/status?cluster=", "/api/v1/cluster/namespaces?cluster="}) {
      SCOPED_TRACE(route);
      auto reply = TimedGet(backend->port(), route + cluster);
      ASSERT_TRUE(reply.reply.has_value()) << "the request hangs";
      EXPECT_LT(reply.took, 1s);
      EXPECT_THAT(ErrorOf(*reply.reply), HasSubstr(error)) << reply.reply->body;
    }
  }
  ExpectAlive();

  // SIGTERM while a handler waits for a plug-in that never answers, and
  // while requests for the files above arrive: the process ends in time.
  std::thread stuck([port = backend->port()] {
    (void)HttpClient("127.0.0.1", port).Get("/api/v1/cluster/status?cluster=hang", kSecret);
  });
  std::this_thread::sleep_for(300ms);
  for (const auto& [cluster, error] : expected) {
    std::thread([port = backend->port(), c = cluster] {
      (void)HttpClient("127.0.0.1", port).Get("/api/v1/cluster/namespaces?cluster=" + c, kSecret);
    }).detach();
  }
  auto started = std::chrono::steady_clock::now();
  backend->process().Signal(SIGTERM);
  auto status = backend->process().Wait(40s);
  ASSERT_TRUE(status.has_value()) << "still running 40 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 31s);
  stuck.join();
}

}  // namespace
}  // namespace halcyra::testing
