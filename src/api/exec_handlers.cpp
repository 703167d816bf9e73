// The terminal sockets of the handler object: GET /api/v1/ws/exec (a shell
// in a pod's container, found by trying 28 candidate shells) and GET
// /api/v1/ws/node-exec (a root shell on a node through a debug pod). Both
// check their parameters, take the socket over, do their cluster work on a
// channel handler thread, then hand the socket to a terminal session
// (exec_terminal.h).
#include <array>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "api/exec_socket.h"
#include "api/exec_terminal.h"
#include "api/handler.h"
#include "common/strings.h"
#include "http/request_context.h"
#include "http/upgrade.h"
#include "kube/rest/client.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"
#include "websocket/core/channel_io.h"
#include "websocket/transport/server.h"

namespace halcyra::api {

namespace json = boost::json;

namespace {

// The shells tried in order; a shell's name is its first word. Static text
// only: detection may still run while the process exits.
struct ShellCandidate {
  // Slots past size stay empty. Command() copies only the first size words, so a two-word shell
  // does not get an empty third argument.
  std::array<std::string_view, 3> words;
  size_t size;
  std::vector<std::string> Command() const { return {words.begin(), words.begin() + size}; }
};
// The first candidate that answers its probe wins, so the order is the preference: full paths come
// first and bare names, which depend on the container's PATH, come last. The number after each
// entry must equal its count of words.
constexpr ShellCandidate kShellCandidates[] = {
    {{"/bin/bash", "-i"}, 2},         {{"/bin/sh", "-i"}, 2},          {{"/usr/bin/bash", "-i"}, 2},
    {{"/usr/bin/sh", "-i"}, 2},       {{"/bin/ash", "-i"}, 2},         {{"/bin/dash", "-i"}, 2},
    {{"/bin/zsh", "-i"}, 2},          {{"/usr/bin/zsh", "-i"}, 2},     {{"/bin/ksh", "-i"}, 2},
    {{"/usr/bin/ksh", "-i"}, 2},      {{"/bin/tcsh", "-i"}, 2},        {{"/usr/bin/tcsh", "-i"}, 2},
    {{"/bin/csh", "-i"}, 2},          {{"/usr/bin/csh", "-i"}, 2},     {{"/bin/busybox", "sh", "-i"}, 3},
    {{"/usr/bin/busybox", "sh", "-i"}, 3}, {{"/usr/local/bin/bash", "-i"}, 2}, {{"/usr/local/bin/sh", "-i"}, 2},
    {{"/usr/local/bin/zsh", "-i"}, 2}, {{"/opt/bin/bash", "-i"}, 2},   {{"/opt/bin/sh", "-i"}, 2},
    {{"cmd", "/c", "powershell"}, 3}, {{"powershell"}, 1},             {{"pwsh"}, 1},
    {{"sh", "-i"}, 2},                {{"bash", "-i"}, 2},             {{"ash", "-i"}, 2},
    {{"dash", "-i"}, 2},
};

// These words are appended to the candidate's own command. /bin/bash becomes /bin/bash -i -c "echo
// test", with echo test as one argument because -c takes a single string; cmd becomes cmd /c
// powershell echo test. The match is on the first word, so busybox gets the -c form after its sh
// -i.
std::vector<std::string> ProbeWords(const std::string& shell) {
  if (shell == "cmd" || shell == "powershell" || shell == "pwsh") return {"echo", "test"};
  return {"-c", "echo test"};
}

// The node's bash when it has one, else its sh; exec, so that leaving the
// shell ends the session whatever the last command's status.
const char kNodeShell[] = "command -v bash >/dev/null && exec bash || exec sh";

// Gives text such as [/bin/bash -i], and [] for no words. n cuts the list without a mark that more
// followed.
std::string Joined(const std::vector<std::string>& words, size_t n = SIZE_MAX) {
  std::string out = "[";
  for (size_t i = 0; i < words.size() && i < n; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out + "]";
}

// Sends an error line and ends the socket after it.
void EndWith(const ExecSocketPtr& socket, std::string text) {
  socket->SendText(std::move(text));
  socket->Close();
}

kube::ExecRequest Interactive(const std::string& ns, const std::string& pod, const std::string& container,
                              std::vector<std::string> command) {
  kube::ExecRequest r;
  r.namespace_ = ns;
  r.pod = pod;
  r.container = container;
  r.command = std::move(command);
  // The terminal needs all four flags; the probe in detectAndCreateShellExecutor builds its own
  // request and does not set them.
  r.stdin_ = r.stdout_ = r.stderr_ = r.tty = true;
  return r;
}

// The three readers treat a missing key, a wrong type and a null object alike, giving null, an
// empty string or false. Lookups can therefore be nested without checks between them. The pointer
// returned here points into v and lives no longer than it.
const json::object* ObjectAt(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto* f = v.get_object().if_contains(key);
  return f && f->is_object() ? &f->get_object() : nullptr;
}
std::string StringAt(const json::object* o, std::string_view key) {
  const auto* f = o ? o->if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}
bool TrueAt(const json::object* o, std::string_view key) {
  const auto* f = o ? o->if_contains(key) : nullptr;
  return f && f->is_bool() && f->get_bool();
}

// A pod without a status gives an empty phase, which the callers read as not running.
std::string PodPhase(const json::value& pod) { return StringAt(ObjectAt(pod, "status"), "phase"); }

// The debug pod of a node shell, as created.
json::object DebugPod(const std::string& node, int64_t unix_seconds) {
  // IsOurDebugPod tests the namespace, node, host PID, container name, privilege, mount and volume
  // set here, so the two must change together; otherwise running pods stop matching and each
  // connection creates another. The long sleep keeps the container up for sessions to exec into.
  // Naming the node directly bypasses the scheduler, and a toleration with Exists and no key
  // matches every taint. Node n1 at second 1000 gives the name node-debugger-n1-1000.
  return json::object{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", json::object{{"name", fmt::format("node-debugger-{}-{}", node, unix_seconds)},
                                {"namespace", "default"},
                                {"labels", json::object{{"app", "node-debugger"}, {"node", node}}}}},
      {"spec",
       json::object{
           {"nodeName", node},
           {"hostNetwork", true},
           {"hostPID", true},
           {"hostIPC", true},
           {"restartPolicy", "Never"},
           {"tolerations", json::array{json::object{{"operator", "Exists"}}}},
           {"volumes", json::array{json::object{{"name", "host-root"}, {"hostPath", json::object{{"path", "/"}}}}}},
           {"containers",
            json::array{json::object{
                {"name", "debugger"},
                {"image", "alpine"},
                {"command", json::array{"sh", "-c", "sleep infinity"}},
                {"volumeMounts", json::array{json::object{{"name", "host-root"}, {"mountPath", "/host"}}}},
                {"securityContext", json::object{{"privileged", true}}}}}}}}};
}

// Whether a listed pod is one this route created for `node`: in "default",
// on the node, with host PID, one privileged container "debugger" and the
// host's root at /host from a host path "/". Any other pod wearing the label
// (anyone may label a pod) never gets the user's root shell and keystrokes.
bool IsOurDebugPod(const json::value& pod, const std::string& node) {
  // Each test fails on a missing field, since that reads as null, empty or false. The label is not
  // looked at here; the caller's list selector has already asked for it.
  const auto* meta = ObjectAt(pod, "metadata");
  const auto* spec = ObjectAt(pod, "spec");
  if (!meta || !spec || StringAt(meta, "namespace") != "default") return false;
  if (StringAt(spec, "nodeName") != node || !TrueAt(spec, "hostPID")) return false;
  const auto* containers = spec->if_contains("containers");
  if (!containers || !containers->is_array() || containers->get_array().size() != 1) return false;
  const auto& c = containers->get_array()[0];
  if (!c.is_object() || StringAt(&c.get_object(), "name") != "debugger") return false;
  if (!TrueAt(ObjectAt(c, "securityContext"), "privileged")) return false;
  // Name and path must match on the same mount entry. The volume scan below looks for the same
  // name, host-root, which ties the mount at /host to the host path.
  bool mounted = false;
  if (const auto* mounts = c.get_object().if_contains("volumeMounts"); mounts && mounts->is_array()) {
    for (const auto& m : mounts->get_array()) {
      mounted = mounted || (m.is_object() && StringAt(&m.get_object(), "name") == "host-root" &&
                            StringAt(&m.get_object(), "mountPath") == "/host");
    }
  }
  bool host_root = false;
  if (const auto* volumes = spec->if_contains("volumes"); volumes && volumes->is_array()) {
    for (const auto& v : volumes->get_array()) {
      host_root = host_root || (v.is_object() && StringAt(&v.get_object(), "name") == "host-root" &&
                                StringAt(ObjectAt(v, "hostPath"), "path") == "/");
    }
  }
  return mounted && host_root;
}

// Runs `work` with the socket once the upgrade is done, on a channel
// handler thread (it blocks on cluster calls).
void UpgradeThen(http::RequestContext& rc, const ExecSocketOptions& options,
                 std::function<void(ExecSocketPtr)> work) {
  // A refused handshake is only logged here and work never runs, so callers must not count on it
  // for cleanup.
  if (auto refusal = websocket::transport::RefuseHandshake(rc)) {
    logger::Logf("Failed to upgrade websocket: {}", refusal->reason);
    return;
  }
  // options is captured by value because the callback may run after this function has returned and
  // the reference is gone.
  rc.Upgrade([options, work = std::move(work)](http::UpgradedConnection&& up) mutable {
    AcceptExecSocket(std::move(up), options, [work = std::move(work)](ExecSocketPtr socket) {
      auto& pool = websocket::core::ChannelIo::Current().handler_pool();
      // If the pool does not take the job, nobody else would end the socket, so it is closed here.
      if (!pool.TrySubmit([work, socket] { work(socket); })) socket->Close();
    });
  });
}

}  // namespace

Result<kube::ExecRequest> Handler::detectAndCreateShellExecutor(const std::shared_ptr<kube::ClusterTransport>& transport,
                                                                const Status& executor, const std::string& ns,
                                                                const std::string& pod, const ExecSocketPtr& socket,
                                                                const std::string& container) const {
  socket->SendText("Detecting available shell...\r\n");
  constexpr size_t kCandidates = std::size(kShellCandidates);
  std::vector<std::string> tested;
  std::optional<Error> last_error;
  // Probes run one after another, so a container without a shell can take up to 28 times
  // probe_timeout. Shutdown is tested before each probe and returns the context's error in place
  // of the summary.
  for (const auto& candidate : kShellCandidates) {
    // The process is shutting down: no more probes.
    if (terminals_ctx_.Done()) return Fail(*terminals_ctx_.Err());
    const std::vector<std::string> command = candidate.Command();
    const std::string& shell = command.front();
    tested.push_back(shell);
    // The caller passes a null transport when executor holds an error, so this branch must keep
    // RunExecProbe from being reached. The loop then only records that error, and the summary ends
    // with it.
    if (!executor) {
      last_error = executor.error();
    } else {
      last_error.reset();
      kube::ExecRequest probe;
      probe.namespace_ = ns;
      probe.pod = pod;
      probe.container = container;
      probe.command = command;
      for (auto& w : ProbeWords(shell)) probe.command.push_back(w);
      auto outcome = RunExecProbe(transport, std::move(probe), terminals_ctx_, terminal_options_.probe_timeout);
      // Both a good status and the exact output are required. Trimming removes the line ending
      // after test; any other text printed around it makes the candidate fail.
      if (outcome.status && TrimSpace(outcome.stdout_data) == "test") {
        socket->SendText(fmt::format("Connected using {}\r\n", shell));
        logger::Logf("Successfully connected to pod {}/{} using shell: {}", ns, pod, Joined(command));
        // The session gets the candidate's command without the probe words: /bin/bash -i, not the
        // -c form, which would end after the echo.
        return Interactive(ns, pod, container, command);
      }
    }
    // Keeps the log short: with 28 candidates it writes at 5, 10, 15, 20 and 25.
    if (tested.size() % 5 == 0) {
      logger::Logf("Tested {}/{} shell options for pod {}/{}", tested.size(), kCandidates, ns, pod);
    }
  }
  std::string summary = fmt::format("No available shell found in container after testing {} options", tested.size());
  if (last_error) summary = fmt::format("{}. Last error: {}", summary, last_error->message());
  logger::Logf("{}. Tested shells: {}", summary, Joined(tested));
  // The user sees only the first five shells, from /bin/bash to /bin/ash, while the log line above
  // has them all.
  return Failf("{}\r\nTested: {}\r\nContainer may not have a shell installed or may be using a custom entrypoint",
               summary, Joined(tested, 5));
}

void Handler::HandleExecWebSocket(http::RequestContext& rc) {
  std::string cluster = rc.Query("cluster"), ns = rc.Query("namespace"), pod = rc.Query("pod"),
              container = rc.Query("container");
  // Checked before the upgrade, while a plain HTTP 400 can still be sent; later errors go out as
  // terminal text. container is not required and is passed on as given, even when empty.
  if (cluster.empty() || ns.empty() || pod.empty()) {
    respond(rc, 400, Error("cluster, namespace, and pod parameters are required", ErrorKind::kInvalid));
    return;
  }
  // The work runs later on another thread, so it holds the handler through self.
  auto self = shared_from_this();
  UpgradeThen(rc, terminal_options_.socket, [self, cluster, ns, pod, container](ExecSocketPtr socket) {
    auto access = self->k8s_ ? self->k8s_->GetClientAndConfig(cluster) : Fail("no cluster access");
    if (!access) {
      logger::Logf("Failed to get cluster client: {}", access.error());
      return EndWith(socket, fmt::format("Error: Failed to connect to cluster: {}", access.error().message()));
    }
    std::shared_ptr<kube::ClusterTransport> transport;
    // A transport that cannot be built is not reported here but handed on as executor, so the user
    // gets it as the last error in the shell summary.
    Status executor{};
    if (auto t = kube::ClusterTransport::New(*access->config)) {
      transport = *t;
    } else {
      executor = Fail(t.error());
    }
    auto shell = self->detectAndCreateShellExecutor(transport, executor, ns, pod, socket, container);
    if (!shell) return EndWith(socket, fmt::format("\r\nError: {}\r\n", shell.error().message()));
    StartTerminalSession(socket, transport, std::move(*shell), self->terminals_ctx_, self->terminal_options_);
  });
}

void Handler::HandleNodeExecWebSocket(http::RequestContext& rc) {
  std::string cluster = rc.Query("cluster"), node = rc.Query("node");
  if (cluster.empty() || node.empty()) {
    respond(rc, 400, Error("cluster and node parameters are required", ErrorKind::kInvalid));
    return;
  }
  auto self = shared_from_this();
  UpgradeThen(rc, terminal_options_.socket, [self, cluster, node](ExecSocketPtr socket) {
    // Both references point into the handler, which the lambda's self keeps alive for as long as
    // they are used.
    const Context& ctx = self->terminals_ctx_;
    const TerminalOptions& opts = self->terminal_options_;
    auto access = self->k8s_ ? self->k8s_->GetClientAndConfig(cluster) : Fail("no cluster access");
    if (!access) {
      logger::Logf("Failed to get cluster client: {}", access.error());
      return EndWith(socket, fmt::format("Error: Failed to connect to cluster: {}", access.error().message()));
    }
    const kube::TypedClient& client = access->client;
    // Tested before any pod is made: a pod bound to a node name that does not exist would never
    // start.
    if (auto got = client.Nodes().Get(ctx, node); !got) {
      logger::Logf("Failed to get node: {}", got.error());
      return EndWith(socket, fmt::format("Error: Failed to get node: {}", got.error().message()));
    }
    std::string target_ns, target_pod;
    kube::ListOptions reuse;
    // The selectors only narrow the list; IsOurDebugPod decides. A failed list is not an error for
    // the user, as target_pod stays empty and a new pod is created. This handler does not delete
    // the pod, so a later connection to the node can find it here.
    reuse.label_selector = "app=node-debugger";
    reuse.field_selector = "spec.nodeName=" + node;
    if (auto listed = client.client().Resource(kube::resources::kPods).List(ctx, reuse)) {
      for (const auto& pod : listed->items()) {
        if (PodPhase(pod) != "Running" || !IsOurDebugPod(pod, node)) continue;
        target_ns = StringAt(ObjectAt(pod, "metadata"), "namespace");
        target_pod = StringAt(ObjectAt(pod, "metadata"), "name");
        break;
      }
    }
    if (target_pod.empty()) {
      auto created = client.Pods("default").Create(ctx, DebugPod(node, Time::NowUTC().Unix()));
      if (!created) {
        logger::Logf("Failed to create debug pod: {}", created.error());
        return EndWith(socket, fmt::format("Error: Failed to create debug pod: {}", created.error().message()));
      }
      target_ns = "default";
      // The name is read from the server's reply and is what the polls and the session use.
      target_pod = StringAt(ObjectAt(*created, "metadata"), "name");
      socket->SendText("Creating debug pod...\r\n");
      // A failed Get counts as not running yet and uses up one poll. WaitFor ends the loop early
      // when the context is done. With 3 polls at 1 s, the waits would add up to at most about 3
      // s.
      for (int i = 0; i < opts.debug_pod_polls; ++i) {
        auto now = client.Pods(target_ns).Get(ctx, target_pod);
        if (now && PodPhase(*now) == "Running") break;
        if (ctx.WaitFor(opts.debug_pod_poll_interval)) break;
      }
    }
    auto transport = kube::ClusterTransport::New(*access->config);
    if (!transport) {
      logger::Logf("Failed to create executor: {}", transport.error());
      return EndWith(socket, fmt::format("Error: Failed to create executor: {}", transport.error().message()));
    }
    // The exec lands in the debugger container, and chroot to /host, where the node's root is
    // mounted, makes /bin/sh and the shells kNodeShell looks for the node's own and not the
    // image's. New and reused pods both come through here.
    StartTerminalSession(socket, *transport,
                         Interactive(target_ns, target_pod, "debugger", {"chroot", "/host", "/bin/sh", "-c", kNodeShell}),
                         ctx, opts);
  });
}

}  // namespace halcyra::api
