// bench_k8s_list: our Kubernetes client against kubectl and against the floor
// (curl of the same bytes plus a bare Boost.JSON parse), in one run.
//
//   bench_k8s_list            runs everything and prints the figures
//   bench_k8s_list list URL PATH [metadata] [nogzip]
//   bench_k8s_list discovery URL [legacy]
//                             the client as a whole process (used by the run)
//
// The API server is a loopback MiniHttpServer with generated, realistic data:
// 10 000 pods (about 2.3 KB each), 50 API groups (in legacy and aggregated
// discovery documents, the requests of each client counted), and a watch
// stream; the list is also taken from the fake API server program (gzip and
// metadata-only forms, curl as the anchor). Each
// figure is the median of several runs; the client and curl and kubectl are
// timed as whole processes from spawn to exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "../../tests/support/mini_http_server.h"
#include "kube/rest/client.h"
#include "kube/rest/discovery.h"
#include "kube/rest/watch.h"

// Builds every answer of the loopback server as ready text, serves it from the parent process, and
// measures clients that run against it one after another. The parent starts this same program
// again as a child for the list, discovery and parse roles, so the words main tests for must match
// the argument lists built in RunAll and ListFromTheFake. A child hands its result back as one
// line on stdout, which Spawn captures and the parent scans, so the printed formats and the scans
// must change together. The watch and the warm-heap parse are the measurements taken inside the
// parent. Some steps feed later ones: curl's saved body is the input of the parse child, and the
// aggregated discovery pass gives the base for the later ratios.
extern char** environ;

namespace {

namespace json = boost::json;
using namespace halcyra;
using namespace halcyra::kube;
using halcyra::testing::MiniHttpServer;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;
using Steady = std::chrono::steady_clock;

// Used for the generated list and also passed to the fake server as its --pods, so both list
// sections handle the same number of objects.
constexpr int kPods = 10000;
constexpr int kGroups = 50;
constexpr int kWatchEvents = 100000;
// Odd, so Median returns a true middle sample; it is also the divisor that turns request totals
// into requests per run.
constexpr int kRuns = 5;

// Converting to a floating-point duration keeps the fraction: 1 500 000 ns gives 1.5, not 1.
double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A pod as a Deployment's replica looks on a real cluster, managed fields
// included.
json::object MakePod(int i) {
  // All fields derive from i alone, so each run of the benchmark produces the same bytes and
  // figures can be compared between runs.
  std::string ns = fmt::format("team-{:02}", i % 40);
  std::string app = fmt::format("svc-{:03}", i % 350);
  // Uses the same i % 350 as the app name, so all pods of one app share one hash and the
  // ReplicaSet name built from the two stays consistent.
  std::string hash = fmt::format("{:010x}", 0x5f3c9e2a1bULL + i % 350);
  // For i = 351 the app is svc-001, the hash 5f3c9e2a1c, and 351 * 7919 % 0xfffff = 682419 =
  // 0xa69b3, giving svc-001-5f3c9e2a1c-a69b3. The product is computed in int and fits up to i =
  // 271181, which bounds how far kPods can be raised.
  std::string name = fmt::format("{}-{}-{:05x}", app, hash, i * 7919 % 0xfffff);
  // The widths lay the digits out as 8-4-4-4-12, the shape of a UUID; the first and last parts use
  // unsigned arithmetic, where wrapping is well defined.
  std::string uid = fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", i * 2654435761u, i % 65536, i % 4096, (i * 7) % 4096,
                                static_cast<uint64_t>(i) * 11400714819323198485ull % 0xffffffffffffull);
  // The two numbers are the same ones hostIP uses below, so a pod's node name and host address
  // agree.
  std::string node = fmt::format("ip-10-0-{}-{}.ec2.internal", i % 16, i % 250);
  // Quotient and remainder by 250 keep addresses distinct for up to 62 500 pods: i = 1234 gives
  // 10.1.4.234.
  std::string ip = fmt::format("10.1.{}.{}", i / 250 % 250, i % 250);
  // Each substituted value is a single digit and the month stays within 1 to 9, so the text is a
  // valid timestamp for any i from zero up. For i = 12 it is 2024-04-12T02:22:32Z.
  std::string ts = fmt::format("2024-0{}-1{}T0{}:2{}:3{}Z", 1 + i % 9, i % 10, i % 10, i % 10, i % 10);
  json::object labels{{"app", app}, {"pod-template-hash", hash}, {"tier", i % 3 == 0 ? "frontend" : "backend"},
                      {"app.kubernetes.io/part-of", "shop"}};
  json::object meta{
      {"name", name},
      {"generateName", app + "-" + hash + "-"},
      {"namespace", ns},
      {"uid", uid},
      {"resourceVersion", std::to_string(100000 + i)},
      {"creationTimestamp", ts},
      {"labels", labels},
      {"ownerReferences", json::array{json::object{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"},
                                                   {"name", app + "-" + hash}, {"uid", uid}, {"controller", true},
                                                   {"blockOwnerDeletion", true}}}},
      {"managedFields",
       json::array{json::object{{"manager", "kube-controller-manager"}, {"operation", "Update"}, {"apiVersion", "v1"},
                                {"time", ts}, {"fieldsType", "FieldsV1"},
                                {"fieldsV1", json::parse(R"({"f:metadata":{"f:generateName":{},"f:labels":{".":{},"f:app":{}},"f:ownerReferences":{}},"f:spec":{"f:containers":{"k:{\"name\":\"app\"}":{".":{},"f:image":{},"f:name":{},"f:resources":{}}},"f:dnsPolicy":{}}})")}}}}};
  json::object container{
      {"name", "app"},
      {"image", fmt::format("123456789012.dkr.ecr.us-east-1.amazonaws.com/{}:v1.{}.{}", app, i % 20, i % 7)},
      {"ports", json::array{json::object{{"containerPort", 8080}, {"protocol", "TCP"}}}},
      {"resources", json::object{{"limits", json::object{{"memory", "512Mi"}}},
                                 {"requests", json::object{{"cpu", "250m"}, {"memory", "256Mi"}}}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"}};
  // The container is copied into the array, not moved, because the status below still reads its
  // image.
  json::object spec{{"containers", json::array{container}},
                    {"restartPolicy", "Always"},
                    {"terminationGracePeriodSeconds", 30},
                    {"dnsPolicy", "ClusterFirst"},
                    {"serviceAccountName", "default"},
                    {"nodeName", node},
                    {"securityContext", json::object{}},
                    {"schedulerName", "default-scheduler"},
                    {"priority", 0},
                    {"enableServiceLinks", true}};
  json::array conditions;
  for (const char* type : {"Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    conditions.push_back(json::object{{"type", type}, {"status", "True"}, {"lastProbeTime", nullptr}, {"lastTransitionTime", ts}});
  }
  json::object status{
      {"phase", "Running"},
      {"conditions", conditions},
      {"hostIP", fmt::format("10.0.{}.{}", i % 16, i % 250)},
      {"podIP", ip},
      {"podIPs", json::array{json::object{{"ip", ip}}}},
      {"startTime", ts},
      {"containerStatuses",
       json::array{json::object{{"name", "app"}, {"state", json::object{{"running", json::object{{"startedAt", ts}}}}},
                                {"lastState", json::object{}}, {"ready", true}, {"restartCount", i % 3},
                                {"image", container["image"]},
                                {"imageID", fmt::format("docker-pullable://{}@sha256:{:064x}", app, i)},
                                {"containerID", fmt::format("containerd://{:064x}", i * 31)}, {"started", true}}}},
      {"qosClass", "Burstable"}};
  return json::object{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", meta}, {"spec", spec}, {"status", status}};
}

// Filled once by Generate before the server starts and only read afterwards, so no serialization
// cost falls into the time a client is measured.
struct Data {
  std::string pods;           // PodList
  std::string metadata_pods;  // PartialObjectMetadataList
  std::string apis;           // APIGroupList of kGroups groups
  // Position g holds the APIResourceList of group g; Serve indexes it with the number it reads out
  // of the request path.
  std::vector<std::string> group_resources;
  std::string aggregated_api, aggregated_apis;  // the same as APIGroupDiscoveryLists
  std::string watch_stream;   // kWatchEvents MODIFIED events
};

// One group of an APIGroupDiscoveryList holding the resources of `list`
// (an APIResourceList of version v1).
json::object AggregatedGroup(const std::string& name, const json::value& list) {
  // Works from the parsed legacy document instead of building resources afresh, so both discovery
  // forms describe the same set. The at and as_array calls throw if the list lacks an expected key
  // or has another type there.
  json::array resources;
  for (const auto& r : list.at("resources").as_array()) {
    json::object a{{"resource", r.at("name")},
                   {"responseKind", json::object{{"group", ""}, {"version", ""}, {"kind", r.at("kind")}}},
                   {"scope", r.at("namespaced").as_bool() ? "Namespaced" : "Cluster"},
                   {"singularResource", r.at("singularName")},
                   {"verbs", r.at("verbs")}};
    // The core resources carry no shortNames; if_contains then returns null and the key is left
    // out, where at would throw.
    if (const auto* short_names = r.as_object().if_contains("shortNames")) a["shortNames"] = *short_names;
    resources.push_back(std::move(a));
  }
  json::object meta;
  // The core group has an empty name and is written with empty metadata.
  if (!name.empty()) meta["name"] = name;
  return json::object{{"metadata", std::move(meta)},
                      {"versions", json::array{json::object{{"version", "v1"}, {"resources", std::move(resources)},
                                                            {"freshness", "Current"}}}}};
}

std::string AggregatedList(json::array items) {
  return json::serialize(json::object{{"kind", "APIGroupDiscoveryList"}, {"apiVersion", "apidiscovery.k8s.io/v2"},
                                      {"metadata", json::object{}}, {"items", std::move(items)}});
}

// Declared ahead because Generate needs the core list for the aggregated /api document, while the
// definition follows it.
std::string CoreResources();

Data Generate() {
  Data d;
  json::array items, meta_items;
  for (int i = 0; i < kPods; ++i) {
    json::object pod = MakePod(i);
    // Copies the metadata out before the next line moves the pod away; swapped, this would read a
    // moved-from object.
    meta_items.push_back(json::object{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", pod["metadata"]}});
    items.push_back(std::move(pod));
  }
  // items goes in as a copy, since the watch loop at the end still takes its pods from it. Moving
  // it here would leave that loop without data.
  d.pods = json::serialize(json::object{{"kind", "PodList"}, {"apiVersion", "v1"},
                                        {"metadata", json::object{{"resourceVersion", "200000"}}}, {"items", items}});
  d.metadata_pods = json::serialize(json::object{{"kind", "PartialObjectMetadataList"}, {"apiVersion", "meta.k8s.io/v1"},
                                                 {"metadata", json::object{{"resourceVersion", "200000"}}}, {"items", meta_items}});
  json::array groups;
  for (int g = 0; g < kGroups; ++g) {
    // The two-digit number in the name is what Serve parses back to find the group, and the
    // aggregated loop below formats the name the same way; the three must stay in step.
    std::string name = fmt::format("group{:02}.example.io", g);
    json::object version{{"groupVersion", name + "/v1"}, {"version", "v1"}};
    groups.push_back(json::object{{"name", name}, {"versions", json::array{version}}, {"preferredVersion", version}});
    json::array resources;
    // Six resources in each of the 50 groups make 300, and the 8 core ones bring the total a full
    // discovery finds to 308.
    for (int r = 0; r < 6; ++r) {
      resources.push_back(json::object{{"name", fmt::format("widget{}s", r)}, {"singularName", fmt::format("widget{}", r)},
                                       {"namespaced", true}, {"kind", fmt::format("Widget{}", r)},
                                       {"verbs", json::array{"delete", "deletecollection", "get", "list", "patch", "create", "update", "watch"}},
                                       {"shortNames", json::array{fmt::format("w{}", r)}}, {"storageVersionHash", "abcdefgh="}});
    }
    d.group_resources.push_back(json::serialize(json::object{{"kind", "APIResourceList"}, {"apiVersion", "v1"},
                                                             {"groupVersion", name + "/v1"}, {"resources", resources}}));
  }
  d.apis = json::serialize(json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
  json::array aggregated_items;
  // Reads back the legacy texts just made, so this loop has to follow the one that fills
  // group_resources.
  for (int g = 0; g < kGroups; ++g) {
    json::value list = json::parse(d.group_resources[g]);
    aggregated_items.push_back(AggregatedGroup(fmt::format("group{:02}.example.io", g), list));
  }
  d.aggregated_apis = AggregatedList(std::move(aggregated_items));
  d.aggregated_api = AggregatedList(json::array{AggregatedGroup("", json::parse(CoreResources()))});
  // With 100 000 events over 10 000 pods, each pod appears ten times. The versions run from 300000
  // to 399999, above the list's own 200000, so they keep rising as in a real stream. pod is a
  // copy, so the change does not touch items.
  for (int i = 0; i < kWatchEvents; ++i) {
    json::value pod = items[i % kPods];
    pod.as_object()["metadata"].as_object()["resourceVersion"] = std::to_string(300000 + i);
    d.watch_stream += json::serialize(json::object{{"type", "MODIFIED"}, {"object", pod}});
    // A watch stream is one JSON document per line; the newline is what separates one event from
    // the next.
    d.watch_stream += "\n";
  }
  return d;
}

std::string CoreResources() {
  json::array resources;
  struct Core {
    const char *name, *singular, *kind;
    bool namespaced;
  } core[] = {{"pods", "pod", "Pod", true},           {"services", "service", "Service", true},
              {"configmaps", "configmap", "ConfigMap", true}, {"secrets", "secret", "Secret", true},
              {"nodes", "node", "Node", false},       {"namespaces", "namespace", "Namespace", false},
              {"events", "event", "Event", true},     {"endpoints", "endpoints", "Endpoints", true}};
  for (const auto& c : core) {
    resources.push_back(json::object{{"name", c.name}, {"singularName", c.singular}, {"namespaced", c.namespaced},
                                     {"kind", c.kind}, {"verbs", json::array{"get", "list", "watch"}}});
  }
  return json::serialize(json::object{{"kind", "APIResourceList"}, {"groupVersion", "v1"}, {"resources", resources}});
}

void Serve(const Data& d, const MiniRequest& req, MiniResponse& r) {
  // Built on the first request and kept for the life of the process; C++ makes this initialization
  // happen once even if requests arrive on several threads.
  static const std::string core = CoreResources();
  if (req.path == "/api/v1/pods") {
    if (req.Query("watch") == "true") {
      r.Begin(200);
      // The pieces are cut by size, not at event ends, so an event can be split between two chunks
      // and the reader has to join it again. substr shortens the last piece by itself.
      for (size_t off = 0; off < d.watch_stream.size(); off += 256 * 1024) {
        // When a chunk cannot be sent the reply is abandoned, without End.
        if (!r.Chunk(std::string_view(d.watch_stream).substr(off, 256 * 1024))) return;
      }
      r.End();
      return;
    }
    // The Accept header alone selects the metadata-only form; the path is the same for both lists.
    bool metadata = req.Header("Accept").find("as=PartialObjectMetadataList") != std::string::npos;
    r.Reply(200, metadata ? d.metadata_pods : d.pods);
    return;
  }
  if (req.path == "/version") return (void)r.Reply(200, R"({"major":"1","minor":"32","gitVersion":"v1.32.0"})");
  // Has to stand before the plain /api and /apis answers below, which would otherwise catch these
  // requests and give each client the legacy walk. The reply names the aggregated type in its
  // content type, as the API does, so that a client can tell which form it received.
  if ((req.path == "/api" || req.path == "/apis") &&
      req.Header("Accept").find("g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList") != std::string::npos) {
    return (void)r.Reply(200, req.path == "/api" ? d.aggregated_api : d.aggregated_apis,
                         "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  }
  if (req.path == "/api") return (void)r.Reply(200, R"({"kind":"APIVersions","versions":["v1"]})");
  if (req.path == "/apis") return (void)r.Reply(200, d.apis);
  if (req.path == "/api/v1") return (void)r.Reply(200, core);
  if (req.path.starts_with("/apis/group")) {
    // atoi stops at the first non-digit, so /apis/group07.example.io/v1 yields 7. The range check
    // then guards the index, and numbers outside it fall through to the 404.
    int g = std::atoi(req.path.c_str() + std::strlen("/apis/group"));
    if (g >= 0 && g < kGroups) return (void)r.Reply(200, d.group_resources[g]);
  }
  r.Reply(404, "404 page not found", "text/plain");
}

// VmRSS or VmHWM (the peak) of this process in KiB. Unlike ru_maxrss, the
// peak starts afresh at exec.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // field is given without its colon, and the + 1 steps over it. atol skips the blanks and stops
    // before the unit, so a line of "VmRSS:", blanks and "1234 kB" gives 1234. If no line matches,
    // the result is 0.
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

std::shared_ptr<Client> Connect(const std::string& url, bool gzip = true) {
  RestConfig config;
  config.host = url;
  // The flag is inverted here: callers say whether they want gzip, the config says whether to turn
  // it off.
  config.disable_compression = !gzip;
  auto client = Client::New(config);
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().message());
    // Ends the process when no client can be made, so callers use the result without a check.
    std::exit(1);
  }
  return *client;
}

// Child mode: one list, printing "items peak_kb_over_baseline".
int RunList(const std::string& url, const std::string& path, bool metadata, bool gzip) {
  // Read before the client exists, so the reported growth includes the client and its connection
  // as well as the decoded list.
  long baseline = StatusKb("VmRSS");
  auto client = Connect(url, gzip);
  GroupVersionResource gvr{"", "v1", "pods"};
  auto resource = metadata ? client->MetadataResource(gvr) : client->Resource(gvr);
  (void)path;
  auto list = resource.List(Context::Background());
  if (!list) {
    fmt::print(stderr, "{}\n", list.error().message());
    return 1;
  }
  // RunAll scans this line as two integers, the item count first and the peak in KiB second.
  fmt::print("{} {}\n", list->items().size(), StatusKb("VmHWM") - baseline);
  // _exit does not flush stdio, and stdout is a file when Spawn runs this, so the line would be
  // lost without the flush.
  std::fflush(stdout);
  _exit(0);  // the list is not freed: a process that exits does not
}

int RunDiscovery(const std::string& url, DiscoveryMode mode) {
  auto client = Connect(url);
  auto result = DiscoveryClient(client, 8, mode).ServerGroupsAndResources(Context::Background());
  // A partial result counts as a failure: a run that skipped groups would look faster than one
  // that did all the work.
  if (!result || !result->failed.empty()) {
    fmt::print(stderr, "discovery failed\n");
    return 1;
  }
  size_t n = 0;
  for (const auto& r : result->resources) n += r.list.at("resources").as_array().size();
  fmt::print("{}\n", n);
  std::fflush(stdout);
  _exit(0);
}

// The defaults describe a program that could not be started: no time, status -1, no output. A
// child killed by a signal also gets status -1, but with its real time.
struct ChildResult {
  double ms = 0;
  int status = -1;
  std::string out;
};

// Runs argv to completion, stdout to a file, and times it from spawn to exit.
ChildResult Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  // The name depends only on this process's id, so two Spawn calls must not overlap; the benchmark
  // makes them strictly in turn.
  std::string out_path = fmt::format("/tmp/bench_k8s_list.{}.out", getpid());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlives the call; the const_cast only
  // satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  // Pointers are taken only once env_store is complete. Adding a string later could reallocate the
  // vector and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildResult r;
  auto start = Steady::now();
  pid_t pid = 0;
  // The p variant searches PATH, which is how bare names such as curl and kubectl are found. The
  // argument and environment arrays are ready before the clock starts, so building them is not
  // timed.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The clock stops as soon as the child is reaped; reading its output file back comes later and
  // is not part of the figure.
  r.ms = Ms(Steady::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  std::filesystem::remove(out_path);
  return r;
}

// Takes a copy because it sorts. Of five samples it returns the third smallest, of an even number
// the upper of the two middle ones, and of none 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Timed {
  double ms;
  std::string last_out;
  bool ok = true;
};

// Runs the command kRuns times in sequence. One failing run clears ok for the whole set, though
// its time still enters the median; last_out is the output of the final run.
Timed Repeat(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<double> times;
  Timed t{};
  for (int i = 0; i < kRuns; ++i) {
    auto r = Spawn(argv, env);
    if (r.status != 0) t.ok = false;
    times.push_back(r.ms);
    t.last_out = r.out;
  }
  t.ms = Median(times);
  return t;
}

// A server program running beside the benchmark: started with its stdout on
// a pipe, whose first line (its URL) is read; stopped with SIGTERM.
struct ServerProcess {
  pid_t pid = 0;
  std::string url;

  static ServerProcess Start(const std::vector<std::string>& argv) {
    // A failed pipe or spawn returns pid 0 and an empty url, so callers test url to learn whether
    // the server came up.
    ServerProcess s;
    int fds[2];
    if (pipe(fds) != 0) return s;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Unlike Spawn this does no PATH search, so the first argument has to be a path. pid is reset
    // on failure because its content is then unspecified, and Stop relies on 0 meaning that there
    // is no process.
    if (posix_spawn(&s.pid, args[0], &fa, nullptr, args.data(), environ) != 0) s.pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write end before reading; otherwise a child that dies before
    // printing a newline would never produce end of file and the read would block forever.
    close(fds[1]);
    char c;
    while (s.pid != 0 && read(fds[0], &c, 1) == 1 && c != '\n') s.url.push_back(c);
    // With the read end gone, the server must not write to stdout after its first line, since a
    // write to a pipe without a reader raises SIGPIPE.
    close(fds[0]);
    return s;
  }
  void Stop() {
    // Makes Stop harmless after a failed start or a second call. It matters because kill with pid
    // 0 would signal the whole process group, the benchmark included. There is no destructor, so
    // whoever starts a server has to call this on each way out.
    if (pid == 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

double BareParseMs(const std::string& text) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Steady::now();
    boost::system::error_code ec;
    json::parse_options opts;
    // Raises Boost.JSON's nesting limit, which is 32 by default; the parse role in main uses the
    // same value, so the two parse figures are comparable.
    opts.max_depth = 10000;
    json::value v = json::parse(text, ec, {}, opts);
    // Taken while v is still alive, so freeing the document is not counted.
    times.push_back(Ms(Steady::now() - start));
    if (ec) fmt::print("parse failed: {}\n", ec.message());
  }
  return Median(times);
}

// The same list from the fake API server, which compresses answers past
// 128 KiB for a client that asks (as the real server does) and serves
// metadata-only lists from cached text: transfer sizes and times with and
// without gzip (ours with disable_compression), and the metadata list
// against the full one.
void ListFromTheFake(const char* self, const std::filesystem::path& dir) {
  // The fake server is expected in the same directory as the binary that HALCYRA_BINARY names.
  std::string program = (std::filesystem::path(HALCYRA_BINARY).parent_path() / "fake-apiserver").string();
  if (access(program.c_str(), X_OK) != 0) {
    fmt::print("\n== list from the fake API server: skipped, {} is missing\n", program);
    return;
  }
  ServerProcess fake = ServerProcess::Start(
      {program, "--kubeconfig-out", (dir / "fake.kubeconfig").string(), "--pods", std::to_string(kPods)});
  if (fake.url.empty()) {
    fmt::print("\n== list from the fake API server: it did not start\n");
    // An empty url can also come from a process that started but printed nothing, so it still has
    // to be stopped and reaped.
    fake.Stop();
    return;
  }
  fmt::print("\n== list of {} pods from the fake API server\n", kPods);
  const std::string url = fake.url + "/api/v1/pods";
  const std::string body = (dir / "fake-body").string();
  struct Form {
    const char* label;
    bool metadata;
    bool gzip;
  };
  // The order is relied on below: indexes 2 and 0 are compared as metadata against full without
  // gzip, 3 and 1 with it. The two arrays of times run parallel to this table and need a slot for
  // each form.
  const Form forms[] = {{"full", false, false}, {"full gzip", false, true},
                        {"metadata", true, false}, {"metadata gzip", true, true}};
  double curl_ms[4] = {};
  double ours_ms[4] = {};
  for (size_t i = 0; i < std::size(forms); ++i) {
    const Form& f = forms[i];
    std::vector<std::string> curl = {"curl", "-s", "-o", body, "-w", "%{size_download}", url};
    if (f.gzip) curl.insert(curl.begin() + 1, "--compressed");
    if (f.metadata) curl.insert(curl.begin() + 1, {"-H", std::string("Accept: ") + std::string(kAcceptMetadataList)});
    Spawn(curl);  // the fake renders each item's text once, on the first list
    Timed fetch = Repeat(curl);
    curl_ms[i] = fetch.ms;
    // curl prints the transferred byte count, which is the compressed size under --compressed,
    // while the saved body is already unpacked. With 2 MB transferred and 24 MB saved, the line
    // reads 12.0x smaller.
    double wire = std::atof(fetch.last_out.c_str());
    double size = static_cast<double>(std::filesystem::file_size(body));
    fmt::print("{:<14} curl{}: {:7.1f} ms, {:6.1f} MB on the wire for {:.1f} MB of JSON ({:.1f}x smaller){}\n", f.label,
               f.gzip ? " --compressed" : "", fetch.ms, wire / 1e6, size / 1e6, size / wire, fetch.ok ? "" : ", FAILED");
  }
  fmt::print("{:<14} the fake serves the metadata list in {:.2f}x the time of the full one (curl, no gzip)\n", "",
             curl_ms[2] / curl_ms[0]);
  // Our client asks for gzip unless told not to (disable_compression).
  for (size_t i = 0; i < std::size(forms); ++i) {
    const Form& f = forms[i];
    // main looks for the option words only after the URL and the path, so both must be present
    // before metadata or nogzip is appended.
    std::vector<std::string> argv = {self, "list", fake.url, "/api/v1/pods"};
    if (f.metadata) argv.push_back("metadata");
    if (!f.gzip) argv.push_back("nogzip");
    Timed ours = Repeat(argv);
    ours_ms[i] = ours.ms;
    fmt::print("{:<14} our client (process, parses): {:7.1f} ms   curl{} (bytes only) = {:.1f} ms   ours/curl = {:.2f}{}\n",
               f.label, ours.ms, f.gzip ? " --compressed" : "", curl_ms[i], ours.ms / curl_ms[i], ours.ok ? "" : ", FAILED");
  }
  fmt::print("{:<14} our metadata list / our full list = {:.2f} without gzip, {:.2f} with\n", "", ours_ms[2] / ours_ms[0],
             ours_ms[3] / ours_ms[1]);
  fake.Stop();
}

int RunAll(const char* self) {
  fmt::print("generating {} pods, {} groups, {} watch events...\n", kPods, kGroups, kWatchEvents);
  Data data = Generate();
  // The handler refers to data, which is declared first and therefore outlives the server.
  MiniHttpServer server([&](const MiniRequest& req, MiniResponse& r) { Serve(data, req, r); });
  std::string url = server.url();
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_k8s_list.{}", getpid());
  std::filesystem::create_directories(dir);
  std::string kubeconfig = (dir / "kubeconfig").string();
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before any kubectl starts.
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters:\n- name: bench\n  cluster:\n    server: " << url
                            << "\ncontexts:\n- name: bench\n  context:\n    cluster: bench\n    user: bench\n"
                            << "current-context: bench\nusers:\n- name: bench\n  user: {}\n";
  std::vector<std::string> kenv = {"HOME=" + dir.string(), "KUBECONFIG=" + kubeconfig};
  // If kubectl is not installed the spawn fails and gives -1, and the kubectl comparisons are left
  // out.
  bool have_kubectl = Spawn({"kubectl", "version", "--client"}).status == 0;

  fmt::print("\n== list of {} pods ({:.1f} MB JSON; metadata-only {:.1f} MB)\n", kPods, data.pods.size() / 1e6,
             data.metadata_pods.size() / 1e6);
  for (bool metadata : {false, true}) {
    const std::string& text = metadata ? data.metadata_pods : data.pods;
    std::vector<std::string> ours = {self, "list", url, "/api/v1/pods"};
    if (metadata) ours.push_back("metadata");
    Timed client = Repeat(ours);
    long items = 0, peak_kb = 0;
    // The count and the peak come from the last run, unlike the time, which is the median; both
    // stay 0 if the child printed nothing.
    std::sscanf(client.last_out.c_str(), "%ld %ld", &items, &peak_kb);
    std::vector<std::string> curl = {"curl", "-s", "-o", (dir / "body").string(), url + "/api/v1/pods"};
    if (metadata) {
      // Inserted right after the program name, ahead of the other options.
      curl.insert(curl.begin() + 1, {"-H", std::string("Accept: ") + std::string(kAcceptMetadataList)});
    }
    Timed fetch = Repeat(curl);
    // The bare parse in a fresh process, as our client parses: the pages of
    // a new heap cost their faults there too.
    std::vector<double> parses;
    for (int i = 0; i < kRuns; ++i) {
      // Parses the file the last curl run just saved, so it must follow that step, and the next
      // pass overwrites the same file with the other form.
      auto r = Spawn({self, "parse", (dir / "body").string()});
      double ms = 0;
      // Picks the milliseconds out of the parse role's "parse 12.3 ms, ..." line; a child that
      // printed nothing contributes 0.
      std::sscanf(r.out.c_str(), "parse %lf", &ms);
      parses.push_back(ms);
    }
    double parse = Median(parses);
    // Download and parse are added as if done one after the other: 20 ms of curl and 80 ms of
    // parsing make a floor of 100 ms, and a client at 110 ms shows 1.10.
    double floor = fetch.ms + parse;
    std::string label = metadata ? "metadata-only" : "full objects";
    fmt::print("{:<14} our client (process): {:8.1f} ms  ({} items, {:.0f} bytes each{})\n", label, client.ms, items,
               double(text.size()) / kPods, client.ok ? "" : ", FAILED");
    fmt::print("{:<14} floor: curl {:.1f} ms + bare parse {:.1f} ms = {:.1f} ms   ours/floor = {:.2f}"
               "   (parse in a warm heap: {:.1f} ms)\n", "", fetch.ms, parse, floor, client.ms / floor, BareParseMs(text));
    // The peak is in KiB and the text in bytes: 48000 KiB prints as 46.9 MB, and against 24 000
    // 000 bytes of text as 2.05x.
    fmt::print("{:<14} peak memory while listing: {:.1f} MB = {:.2f}x the JSON text\n", "", peak_kb / 1024.0,
               peak_kb * 1024.0 / text.size());
    if (have_kubectl && !metadata) {
      Timed kubectl = Repeat({"kubectl", "get", "--raw", "/api/v1/pods", "--cache-dir", (dir / "cache").string()}, kenv);
      fmt::print("{:<14} kubectl get --raw (bytes only, no decoding): {:8.1f} ms   kubectl/ours = {:.1f}x\n", "",
                 kubectl.ms, kubectl.ms / client.ms);
      // The cache directory stays in place between these runs, so those after the first can use
      // the discovery kubectl stored there, and the median reflects a warm cache.
      Timed decoded = Repeat({"kubectl", "get", "pods", "-A", "-o", "json", "--cache-dir", (dir / "cache").string()}, kenv);
      fmt::print("{:<14} kubectl get pods -A -o json (decodes): {:8.1f} ms   kubectl/ours = {:.1f}x{}\n", "", decoded.ms,
                 decoded.ms / client.ms, decoded.ok ? "" : " (FAILED)");
    }
  }

  ListFromTheFake(self, dir);

  fmt::print("\n== discovery of {} groups (requests per run counted at the server)\n", kGroups);
  // A running total since the server started, so each section takes the difference around its own
  // runs. A client that fetches /api, /apis, /api/v1 and each of the 50 groups once adds 265 over
  // five runs, shown as 53.
  auto requests = [&] { return static_cast<double>(server.requests().size()); };
  double ours_ms = 0, ours_requests = 0;
  // The aggregated pass must come first: it sets ours_ms and ours_requests, which the legacy line
  // and the kubectl line below divide by.
  for (bool legacy : {false, true}) {
    std::vector<std::string> argv = {self, "discovery", url};
    if (legacy) argv.push_back("legacy");
    double before = requests();
    Timed disc = Repeat(argv);
    double per_run = (requests() - before) / kRuns;
    if (!legacy) {
      ours_ms = disc.ms;
      ours_requests = per_run;
    }
    fmt::print("our client, {:<28} {:8.1f} ms  {:5.0f} requests  ({} resources{})\n",
               legacy ? "legacy walk (process):" : "aggregated (process):", disc.ms, per_run,
               std::atoi(disc.last_out.c_str()), disc.ok ? "" : ", FAILED");
    if (legacy) fmt::print("{:<40} legacy/aggregated = {:.1f}x time, {:.0f}x requests\n", "", disc.ms / ours_ms,
                           per_run / ours_requests);
  }
  if (have_kubectl) {
    std::vector<double> times;
    double before = requests();
    // Not done through Repeat because the cache has to be removed before each run; Spawn keeps its
    // own clock, so the removal is not timed.
    for (int i = 0; i < kRuns; ++i) {
      std::filesystem::remove_all(dir / "cache");  // a fresh discovery cache each time
      times.push_back(Spawn({"kubectl", "api-resources", "--cache-dir", (dir / "cache").string()}, kenv).ms);
    }
    double k = Median(times);
    double per_run = (requests() - before) / kRuns;
    fmt::print("kubectl api-resources (fresh cache):     {:8.1f} ms  {:5.0f} requests   kubectl/ours = {:.1f}x time\n", k,
               per_run, k / ours_ms);
  }

  fmt::print("\n== watch\n");
  {
    // This part runs in the parent, inside a block of its own, so that the watch and the client
    // are destroyed before the server is stopped.
    auto client = Connect(url);
    // Started before the watch is opened, so the rate includes the request itself. 100 000 events
    // in half a second print as 200000 events/s.
    auto start = Steady::now();
    auto watch = client->Resource({"", "v1", "pods"}).Watch(Context::Background(), WatchOptions{});
    size_t events = 0;
    if (watch) {
      for (;;) {
        auto ev = (*watch)->Next(Context::Background());
        // An error and the end of the stream both leave the loop. A printed count below
        // kWatchEvents therefore means that the stream was not read in full.
        if (!ev || !*ev) break;
        ++events;
      }
    }
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    fmt::print("{} events ({:.1f} MB) in {:.1f} ms: {:.0f} events/s through the watch reader\n", events,
               data.watch_stream.size() / 1e6, secs * 1000, events / secs);
  }
  std::filesystem::remove_all(dir);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A role is taken only when its arguments are complete; list without a path, or an unknown word,
  // falls through to the full benchmark at the end.
  if (!args.empty() && args[0] == "list" && args.size() >= 3) {
    auto has = [&](const char* word) { return std::find(args.begin() + 3, args.end(), word) != args.end(); };
    return RunList(args[1], args[2], has("metadata"), !has("nogzip"));
  }
  if (!args.empty() && args[0] == "discovery" && args.size() >= 2) {
    return RunDiscovery(args[1], args.size() > 2 && args[2] == "legacy" ? DiscoveryMode::kLegacy
                                                                         : DiscoveryMode::kAggregatedWhenOffered);
  }
  if (!args.empty() && args[0] == "parse" && args.size() >= 2) {  // the floor's parse, by hand
    std::ifstream in(args[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Measured once the text is in memory, so the DOM figure covers the growth caused by parsing
    // and not the input.
    long base = StatusKb("VmRSS");
    auto start = Steady::now();
    json::parse_options opts;
    opts.max_depth = 10000;
    json::storage_ptr sp;
    // Any further argument switches to a monotonic resource, which hands out memory from growing
    // blocks and releases it all together. RunAll passes none, so the floor is measured with the
    // default allocator.
    if (args.size() > 2) sp = json::make_shared_resource<json::monotonic_resource>();
    json::value v = json::parse(text, sp, opts);
    // The line has to keep starting with "parse" and the number, because RunAll scans for exactly
    // that.
    fmt::print("parse {:.1f} ms, DOM {:.1f} MB for {:.1f} MB text\n", Ms(Steady::now() - start),
               (StatusKb("VmHWM") - base) / 1024.0, text.size() / 1e6);
    std::fflush(stdout);
    _exit(0);
  }
  if (!args.empty() && args[0] == "serve") {  // for trying things by hand
    Data data = Generate();
    MiniHttpServer server([&](const MiniRequest& req, MiniResponse& r) { Serve(data, req, r); });
    fmt::print("{}\n", server.url());
    // Flushed at once because stdout may be a pipe or a file, where the URL would otherwise sit in
    // the buffer while the server waits.
    std::fflush(stdout);
    // Keeps the server alive until standard input closes; with input from /dev/null it would end
    // immediately.
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  // An absolute path to the running binary, so the children are this same build whatever the
  // working directory or argv[0], and posix_spawnp does not search PATH for it.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  return RunAll(self.c_str());
}
