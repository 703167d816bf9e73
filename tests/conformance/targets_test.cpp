// The two targets of the conformance suite and the fixture's helpers (this
// file holds no tests; the test program is made of every *_test.cpp here).
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "conformance.h"
#include "fake_apiserver.h"
#include "kube/clientcmd/kubeconfig.h"
#include "support/backend_process.h"
#include "support/real_apiserver.h"

namespace halcyra::conformance {
namespace {

// Starts each target at most once in the program and hands it to the tests. GetTarget looks a name
// up under the mutex, runs StartFake or StartReal on the first request, and keeps either the
// target with its two clients or the error that later requests get. The fixture's SetUp takes its
// target from there, and its helpers then reach the server by client, raw request or kubectl.
// StopTargets shuts the servers down after the last test. The JSON helpers at the end hold no
// state and turn a missing path or unparsable text into null or an empty string.
constexpr const char* kKubectl = "/usr/bin/kubectl";
// The fake's second user, as start.sh makes one for the real server.
constexpr const char* kRestrictedToken = "restricted-token-of-the-conformance-suite";

// One entry of the map, using either fake or real. The target holds plain pointers to that server
// and, for the fake, paths inside dir, so the owners here have to live as long as it is used.
// After a start either target is set or error says why it is not.
struct Started {
  std::unique_ptr<Target> target;
  std::unique_ptr<fake::FakeApiServer> fake;
  std::unique_ptr<testing::RealApiServer> real;
  std::unique_ptr<testing::TempHome> dir;
  std::string error;
};

std::mutex g_mu;
// The map is allocated once and never freed, so no static destructor touches the servers;
// StopTargets empties it instead. Callers hold g_mu.
std::map<std::string, Started>& Targets() {
  static auto* targets = new std::map<std::string, Started>();
  return *targets;
}

// Stops the servers when the program ends (before static destruction, so the
// engine's transfers to them are done).
class StopTargets : public ::testing::Environment {
 public:
  // The clients are let go before their server stops, and the entries are cleared last. Each
  // pointer is tested, because a failed start can leave a server in the entry without a target.
  void TearDown() override {
    std::lock_guard lock(g_mu);
    for (auto& [name, s] : Targets()) {
      if (s.target) {
        s.target->admin.reset();
        s.target->restricted.reset();
      }
      if (s.fake) s.fake->Stop();
      if (s.real) s.real->Stop();
    }
    Targets().clear();
  }
};
// Registered during static initialisation, so it is in place before the tests run. gtest owns the
// environment and deletes it.
[[maybe_unused]] const auto* const kStopTargets = ::testing::AddGlobalTestEnvironment(new StopTargets);

Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  // Tested after close, so a failed open, write or final flush all end up here.
  if (!out) return Failf("cannot write {}", path);
  return {};
}

// The target is handed to s only at the very end, so a failure on the way leaves it null, while
// the server and the folder stay in s and are cleaned up with the entry.
Status StartFake(Started& s) {
  s.dir = std::make_unique<testing::TempHome>();
  s.fake = std::make_unique<fake::FakeApiServer>();
  fake::FakeOptions opts;
  opts.tls = true;
  opts.auth = fake::AuthMode::kToken;
  // The token makes the caller the user restricted, and the next line forbids that user, so the
  // name has to be the same in both.
  opts.tokens = {{kRestrictedToken, "restricted"}};
  opts.forbidden_users = {"restricted"};
  // As start.sh runs the real server (its --anonymous-auth default): no
  // credentials make a request system:anonymous's.
  opts.anonymous_auth = true;
  auto url = s.fake->Start(opts);
  if (!url) return std::unexpected(url.error());
  auto t = std::make_unique<Target>();
  t->name = "fake";
  t->server = *url;
  t->port = s.fake->port();
  t->admin_user = "fake-admin";
  t->kubeconfig = s.dir->path() + "/kubeconfig";
  t->restricted_kubeconfig = s.dir->path() + "/kubeconfig-restricted";
  if (auto st = s.fake->WriteKubeconfig(t->kubeconfig, "fake"); !st) return st;
  std::string text = s.fake->KubeconfigText("fake");
  // The second kubeconfig is the first with the token exchanged. If the token were not found, the
  // file would keep the admin's credentials and tests of refused access would run as admin, so
  // that is an error.
  auto pos = text.find(s.fake->token());
  if (pos == std::string::npos) return Fail("fake kubeconfig without its token");
  text.replace(pos, s.fake->token().size(), kRestrictedToken);
  if (auto st = WriteText(t->restricted_kubeconfig, text); !st) return st;
  fake::FakeApiServer* server = s.fake.get();
  // The function keeps a plain pointer to the server owned by s, so it must not be called once
  // StopTargets has run. It returns the store's revision as read after the compaction.
  t->compact = [server]() -> Result<int64_t> {
    server->Compact();
    return static_cast<int64_t>(server->store().CurrentRV());
  };
  t->fake = server;
  s.target = std::move(t);
  return {};
}

Status StartReal(Started& s) {
  s.real = std::make_unique<testing::RealApiServer>();
  if (!s.real->ok()) return Fail(s.real->error());
  auto t = std::make_unique<Target>();
  t->name = "real";
  t->server = s.real->server();
  t->port = std::stoi(t->server.substr(t->server.rfind(':') + 1));
  t->admin_user = "admin";
  t->kubeconfig = s.real->kubeconfig();
  t->restricted_kubeconfig = s.real->restricted_kubeconfig();
  testing::RealApiServer* server = s.real.get();
  t->compact = [server]() { return server->CompactEtcd(); };
  t->real_server = server;
  s.target = std::move(t);
  return {};
}

}  // namespace

// Each step needs the result of the one before: the file is parsed, turned into connection
// settings, then into a client. The first error is returned as it is.
Result<std::shared_ptr<kube::Client>> ClientFor(const std::string& kubeconfig, const std::string& pool) {
  auto cfg = kube::LoadKubeconfigFile(kubeconfig);
  if (!cfg) return std::unexpected(cfg.error());
  auto rest = kube::ClientConfigFor(*cfg, "");
  if (!rest) return std::unexpected(rest.error());
  // The suite makes bursts of requests; the client's own limit is not under test.
  rest->qps = 0;
  kube::ClientOptions options;
  options.pool = pool;
  return kube::Client::New(*rest, options);
}

// The lock is held during the start, so a second caller waits for the same server. A failure is
// final: the entry stays, the next call is not fresh, and it gets the same message without another
// try. The map keeps ownership, and the pointer is good until StopTargets clears it.
Result<Target*> GetTarget(const std::string& name) {
  std::lock_guard lock(g_mu);
  auto [it, fresh] = Targets().try_emplace(name);
  Started& s = it->second;
  if (fresh) {
    Status started = name == "fake" ? StartFake(s) : name == "real" ? StartReal(s) : Fail("no target " + name);
    if (started) {
      auto admin = ClientFor(s.target->kubeconfig);
      auto restricted = ClientFor(s.target->restricted_kubeconfig);
      if (!admin) started = std::unexpected(admin.error());
      else if (!restricted) started = std::unexpected(restricted.error());
      else {
        s.target->admin = *admin;
        s.target->restricted = *restricted;
      }
    }
    // This also covers a server that runs but whose clients could not be made. The target is
    // dropped, and the server stays in the entry to be stopped at the end.
    if (!started) {
      s.error = fmt::format("{} API server: {}", name, started.error().message());
      s.target.reset();
    }
  }
  if (!s.target) return Fail(s.error);
  return s.target.get();
}

// --- fixture ------------------------------------------------------------------

void ConformanceTest::SetUp() {
  // Comes before GetTarget, so a skip is decided before a start is tried.
  if (GetParam() == "real") REAL_APISERVER_OR_SKIP();
  auto t = GetTarget(GetParam());
  ASSERT_TRUE(t) << t.error().message();
  target_ = *t;
  // One folder a program for kubectl's HOME and the files tests write.
  static testing::TempHome home;
  home_ = home.path();
}

// True only for the fake, so a check the fake cannot meet goes inside if
// (!KnownFakeDifference(...)). gtest keeps one value for each property key, so the report shows
// the last difference of a test while the output shows them all.
bool ConformanceTest::KnownFakeDifference(std::string_view what) {
  if (real()) return false;
  std::cout << "KNOWN DIFFERENCE (the fake keeps its answer): " << what << "\n";
  RecordProperty("known_difference", std::string(what));
  return true;
}

// The counter is shared by all fixtures and both targets, so no name comes up twice in a program,
// even for the same stem: counts-1, then counts-2. A failed create is reported, but the name is
// returned all the same.
std::string ConformanceTest::Namespace(std::string_view stem) {
  static std::atomic<int> counter{0};
  std::string name = fmt::format("{}-{}", stem, ++counter);
  auto created = Resource(kube::resources::kNamespaces)
                     .Create(ctx_, json::object{{"apiVersion", "v1"}, {"kind", "Namespace"},
                                                {"metadata", json::object{{"name", name}}}});
  EXPECT_TRUE(created) << created.error().message();
  return name;
}

kube::HttpResponse ConformanceTest::Raw(const RawRequest& r, kube::Client* client) {
  kube::RestRequest req;
  req.method = r.method;
  req.path = r.path;
  req.query = r.query;
  req.body = r.body;
  req.content_type = r.content_type;
  req.accept = r.accept;
  auto resp = (client ? client : &admin())->DoRaw(ctx_, std::move(req));
  // Tests that an answer arrived, not what its status is; a 404 passes, and callers check it
  // themselves. The message is evaluated only on failure, so error() is not called on a good
  // result. Without an answer the caller gets an empty response.
  EXPECT_TRUE(resp) << r.method << " " << r.path << ": " << resp.error().message();
  return resp ? std::move(*resp) : kube::HttpResponse{};
}

json::value ConformanceTest::GetJson(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                                     int want_status, const std::string& accept) {
  auto resp = Raw({.path = path, .query = std::move(query), .accept = accept});
  EXPECT_EQ(resp.status, want_status) << path << ": " << resp.body;
  json::value v = ParseJson(resp.body);
  // ParseJson gives null for text it cannot parse, so a body that is the JSON literal null fails
  // here too.
  EXPECT_FALSE(v.is_null()) << path << ": no JSON: " << resp.body;
  return v;
}

CommandResult ConformanceTest::Kubectl(std::vector<std::string> args, const std::string& kubeconfig,
                                       std::chrono::seconds timeout, const std::string& program) {
  CommandResult result;
  const std::string binary = program.empty() ? kKubectl : program;
  if (access(binary.c_str(), X_OK) != 0) {
    result.err = binary + " is missing";
    return result;
  }
  // The flag goes in front of the caller's arguments, because after a -- it would belong to the
  // command that exec runs.
  args.insert(args.begin(), {"--kubeconfig", kubeconfig.empty() ? target_->kubeconfig : kubeconfig});
  // kubectl stores what it discovers about a server; a cache folder for each target keeps the
  // types of one from being taken for the other's.
  testing::BackendProcess kubectl({.program = binary,
                                   .args = args,
                                   .env = {{"HOME", home_},
                                           {"KUBECACHEDIR", home_ + "/kube-cache-" + target_->name},
                                           {"KUBECONFIG", ""},
                                           {"KUBECTL_REMOTE_COMMAND_WEBSOCKETS", ""}},
                                   .pipe_stdin = false});
  if (!kubectl.Start()) {
    result.err = "cannot start kubectl";
    return result;
  }
  auto status = kubectl.Wait(timeout);
  // After a timeout the process is killed and given five seconds to be collected. The status is -1
  // only if that fails as well, and the output so far is returned either way.
  if (!status) {
    kubectl.Signal(SIGKILL);
    status = kubectl.Wait(5s);
  }
  result.status = status.value_or(-1);
  result.out = kubectl.Stdout();
  result.err = kubectl.Stderr();
  return result;
}

// Both targets share one folder, so the target's name goes in front: deploy.yaml becomes
// fake-deploy.yaml or real-deploy.yaml. A second file of the same name replaces the first.
std::string ConformanceTest::WriteFile(const std::string& name, const std::string& text) {
  std::string path = home_ + "/" + target_->name + "-" + name;
  EXPECT_TRUE(WriteText(path, text)) << path;
  return path;
}

// kubectl's warning about differing client and server versions depends on the machine, so it is
// cut before stderr is compared. The other lines keep their newlines, and a last line without one
// is kept as well.
std::string WithoutSkewWarning(const std::string& err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    if (line.find("version difference between client") == std::string::npos) out += line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// --- JSON helpers ---------------------------------------------------------

json::value ParseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Text after a complete value is an error too, so it gives null like any other malformed input.
  return ec ? json::value() : v;
}

// Each dot is a step, and a step into an array is an index: "created.0.data.true" goes through
// created, its first element and data to the key true. A key that itself contains a dot, such as
// an annotation's, cannot be reached this way and is looked up on its parent. An empty path gives
// v. The result refers into v, so v has to outlive it; a missing step gives a shared null.
const json::value& At(const json::value& v, std::string_view dotted) {
  static const json::value kNull;
  const json::value* cur = &v;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    if (cur->is_object()) {
      cur = cur->as_object().if_contains(part);
    } else if (cur->is_array() && !part.empty() && std::isdigit(static_cast<unsigned char>(part[0]))) {
      size_t i = std::stoul(std::string(part));
      cur = i < cur->as_array().size() ? &cur->as_array()[i] : nullptr;
    } else {
      cur = nullptr;
    }
    if (cur == nullptr) return kNull;
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return *cur;
}

// A number, a null and a missing path all give an empty string, so values that are not text are
// compared through At.
std::string Str(const json::value& v, std::string_view dotted) {
  const json::value& at = At(v, dotted);
  return at.is_string() ? std::string(at.as_string()) : std::string();
}

// Meant for literals in the tests. A bad one is reported but does not stop the test, and the
// caller gets whatever was parsed, possibly null.
json::value Obj(std::string_view text) {
  json::value v = ParseJson(text);
  EXPECT_TRUE(v.is_object()) << text;
  return v;
}

StatusParts PartsOfStatus(const json::value& status) {
  StatusParts p;
  // The parser may store a number as signed, unsigned or double; is_number and to_number accept
  // all three. Without a code the field keeps its default.
  if (const auto& code = At(status, "code"); code.is_number()) p.code = code.to_number<int64_t>();
  p.reason = Str(status, "reason");
  p.message = Str(status, "message");
  return p;
}

StatusParts PartsOfError(const Error& e) {
  StatusParts p;
  if (e.status()) {
    p.code = e.status()->code;
    p.reason = e.status()->reason;
    p.message = e.status()->message;
  } else {
    // The prefix keeps an error that carries no Status from comparing equal to a server's answer
    // with the same message.
    p.message = "(no Status) " + e.message();
  }
  return p;
}

// gtest prints both sides of a failed comparison with this, and finds it because it is in the
// namespace of StatusParts.
std::ostream& operator<<(std::ostream& os, const StatusParts& s) {
  return os << "{code " << s.code << ", reason \"" << s.reason << "\", message \"" << s.message << "\"}";
}

}  // namespace halcyra::conformance
