/*
 * Builds and runs a real kube-apiserver and etcd through two shell scripts, and gives tests their
 * addresses, tokens, process states and logs. The outcome of the build is kept for the whole
 * process and decides whether a constructor goes on to start.sh, whose first output line tells
 * that the servers are up; endpoints.env then fills the fields. A constructor that fails returns
 * early with the reason in error_, before ok_ is set. The etcd calls bypass the API server and
 * post JSON to etcd directly. Tear-down releases the log printer, stops the servers and removes
 * their folder, in that order.
 */
#include "support/real_apiserver.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/context.h"
#include "kube/rest/client.h"

namespace halcyra::testing {
namespace {

const std::string kScriptDir = std::string(HALCYRA_SOURCE_DIR) + "/tests/support/real-apiserver";

// The environment both scripts need beyond the inherited one (BackendProcess
// drops HALCYRA_* variables, so the cache folder is passed on by hand).
std::map<std::string, std::string> ScriptEnv() {
  std::map<std::string, std::string> env;
  if (const char* cache = getenv("HALCYRA_TEST_CACHE"); cache != nullptr && *cache != '\0') {
    env["HALCYRA_TEST_CACHE"] = cache;
  }
  return env;
}

// The last `max_lines` lines of `text`.
std::string Tail(const std::string& text, int max_lines) {
  // For "a\nb\nc\n" and two lines, pos goes from the final newline at 5 to 3 and then to 1, and
  // the result is "b\nc\n".
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;  // the final newline ends the last line
  for (int i = 0; i < max_lines; ++i) {
    // Nothing is left to search, and pos - 1 would wrap around.
    if (pos == 0) return text;
    size_t newline = text.rfind('\n', pos - 1);
    if (newline == std::string::npos) return text;
    pos = newline;
  }
  return text.substr(pos + 1);
}

// Reads up to the end of the stream instead of asking for the size, which /proc files report as 0.
// A file that cannot be opened gives an empty string, which ServerState takes as "gone".
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "KEY=value" lines of `text` that start with `key` + "=".
std::string LineValue(const std::string& text, const std::string& key) {
  // The "=" is part of the match, so "ETCD" does not pick up "ETCD_PID=" or "ETCD_VERSION=". When
  // several lines match, the last one wins; when none does, the result is empty.
  std::istringstream in(text);
  std::string line, value;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
  }
  return value;
}

RealApiServer::Availability Probe() {
  // The state is set only for a missing go command and for success; the other paths return with
  // just a message.
  RealApiServer::Availability result;
  using State = RealApiServer::Availability::State;
  BackendProcess build({.program = "/bin/bash", .args = {kScriptDir + "/build.sh"}, .env = ScriptEnv(), .pipe_stdin = false});
  if (!build.Start()) {
    result.message = "real API server: cannot run /bin/bash " + kScriptDir + "/build.sh";
    return result;
  }
  // A first build on a fresh machine downloads and compiles for minutes;
  // the test's own time-out is the limit that counts.
  auto status = build.Wait(std::chrono::hours(1));
  std::string out = build.Stdout();
  if (!status) {
    // Without a status the script is still running: it is killed, and the second Wait collects it
    // before its output is quoted.
    build.Signal(SIGKILL);
    build.Wait();
    result.message = "real API server: build.sh did not finish within an hour\n" + Tail(out, 20);
    return result;
  }
  // The script exits with 0 here too, so the marker in its output is what tells a machine without
  // go from a finished build.
  if (*status == 0 && out.find("SKIPPED: no go command") != std::string::npos) {
    result.state = State::kNoGo;
    result.message =
        "no go command: the real kube-apiserver and etcd cannot be built, so the tests against them do not run";
    return result;
  }
  result.kube_apiserver = LineValue(out, "KUBE_APISERVER");
  result.etcd = LineValue(out, "ETCD");
  // A zero exit status is not enough: both paths must have been printed, or there is nothing to
  // run.
  if (*status != 0 || result.kube_apiserver.empty() || result.etcd.empty()) {
    result.message = fmt::format("real API server: build.sh failed (exit status {})\n{}\n{}", *status,
                                 Tail(out, 20), Tail(build.Stderr(), 40));
    return result;
  }
  result.state = State::kReady;
  result.message = fmt::format("{}, {}", result.kube_apiserver, result.etcd);
  return result;
}

// The write callback for libcurl, called once per piece of the reply. The data has no terminating
// NUL, and returning anything but the full length would make libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// etcd's gateway writes 64-bit numbers as strings.
Result<int64_t> HeaderRevision(const std::string& body) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return Failf("etcd: cannot parse reply: {}", body);
  const auto* header = doc.as_object().if_contains("header");
  const boost::json::value* revision =
      header != nullptr && header->is_object() ? header->as_object().if_contains("revision") : nullptr;
  if (revision == nullptr || !revision->is_string()) return Failf("etcd: reply without header.revision: {}", body);
  // stoll throws both on text that is no number and on one out of range; either becomes an
  // ordinary error here.
  try {
    return std::stoll(std::string(revision->as_string()));
  } catch (const std::exception&) {
    return Failf("etcd: bad revision in reply: {}", body);
  }
}

// The string value of `key` in the JSON object `v`, or "".
std::string StringAt(const boost::json::value& v, std::string_view key) {
  const boost::json::value* field = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return field != nullptr && field->is_string() ? std::string(field->as_string()) : std::string();
}

}  // namespace

// Prints the peers' logs after the first failure of each test, and of each
// suite's set-up or tear-down, while its server lives.
class RealApiServer::FailureLogPrinter : public ::testing::EmptyTestEventListener {
 public:
  explicit FailureLogPrinter(const RealApiServer* server) : server_(server) {}

  // Rearming at these three points gives the suite's set-up, each test and the suite's tear-down a
  // printout of their own.
  void OnTestSuiteStart(const ::testing::TestSuite&) override { Rearm(); }
  void OnTestStart(const ::testing::TestInfo&) override { Rearm(); }
  void OnTestEnd(const ::testing::TestInfo&) override { Rearm(); }
  // Called on the failing thread, which need not be the test's.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    {
      // Of several threads failing at once only the first gets past the flag, and the lock is
      // released before the slow reading of the logs.
      std::lock_guard lock(mu_);
      if (printed_) return;
      printed_ = true;
    }
    std::string text = server_->PeerLogs();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }

 private:
  void Rearm() {
    std::lock_guard lock(mu_);
    printed_ = false;
  }

  // Not owned; the server's destructor takes this listener out of gtest before its own fields go.
  const RealApiServer* server_;
  std::mutex mu_;
  bool printed_ = false;
};

// Only the exact text "true" counts; "1" or an unset variable gives false.
bool RunningInCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

const RealApiServer::Availability& RealApiServer::Available() {
  // Initialised on the first call, while other threads calling meanwhile wait for it. A failed
  // build is remembered as well and not tried again in this process.
  static const Availability availability = Probe();
  return availability;
}

RealApiServer::RealApiServer(const std::vector<std::string>& extra_args) {
  const auto& availability = Available();
  if (availability.state != Availability::State::kReady) {
    error_ = availability.message;
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "halcyra-real-apiserver-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    error_ = "real API server: cannot make a temporary folder";
    return;
  }
  // Set only once the folder exists, so the destructor removes nothing that was not made here.
  dir_ = tmpl;
  std::map<std::string, std::string> env = ScriptEnv();
  // start.sh stops both servers when this pipe closes, even if this process
  // dies without running the destructor.
  env["REAL_APISERVER_STOP_ON_EOF"] = "1";
  std::string extra;
  // Joined with single spaces, {"--a=1", "--b=2"} becoming "--a=1 --b=2", so an argument must not
  // contain a space itself.
  for (const auto& a : extra_args) extra += (extra.empty() ? "" : " ") + a;
  env["REAL_APISERVER_EXTRA_ARGS"] = extra;
  process_ = std::make_unique<BackendProcess>(BackendProcess::Options{
      .program = "/bin/bash", .args = {kScriptDir + "/start.sh", dir_}, .env = env, .pipe_stdin = true});
  if (!process_->Start()) {
    error_ = "real API server: cannot run /bin/bash " + kScriptDir + "/start.sh";
    return;
  }
  // Waits up to two minutes for the one line that means success, the path of the kubeconfig in our
  // own folder; any other first line is a failure.
  auto line = process_->FirstLine(std::chrono::seconds(120));
  if (!line || *line != dir_ + "/kubeconfig") {
    // A script that printed nothing may still be starting, so it is told to end before its status
    // is awaited. process_ stays set after a failure, and the destructor still goes through Stop.
    if (!line) process_->Signal(SIGTERM);
    auto status = process_->Wait(std::chrono::seconds(30));
    error_ = fmt::format("real API server: start.sh did not come up (first line {:?}, exit status {})\n{}",
                         line.value_or("<none>"), status ? std::to_string(*status) : "<running>",
                         Tail(process_->Stderr(), 60));
    return;
  }
  std::ifstream in(dir_ + "/endpoints.env");
  std::stringstream endpoints;
  endpoints << in.rdbuf();
  const std::string text = endpoints.str();
  kubeconfig_ = *line;
  restricted_kubeconfig_ = dir_ + "/kubeconfig-restricted";
  server_ = LineValue(text, "SERVER");
  etcd_endpoint_ = LineValue(text, "ETCD");
  ca_file_ = LineValue(text, "CA");
  admin_token_ = LineValue(text, "ADMIN_TOKEN");
  restricted_token_ = LineValue(text, "RESTRICTED_TOKEN");
  kube_version_ = LineValue(text, "KUBE_VERSION");
  etcd_version_ = LineValue(text, "ETCD_VERSION");
  // A missing line gives an empty string and so pid 0, which ServerState reports as "unknown".
  kube_apiserver_pid_ = std::atoi(LineValue(text, "KUBE_APISERVER_PID").c_str());
  etcd_pid_ = std::atoi(LineValue(text, "ETCD_PID").c_str());
  // Only these three values are required; the others may be empty without failing the start.
  if (server_.empty() || etcd_endpoint_.empty() || admin_token_.empty()) {
    error_ = "real API server: incomplete " + dir_ + "/endpoints.env:\n" + text;
    return;
  }
  ok_ = true;
  // gtest owns an appended listener, so this pointer serves only to take it back in the
  // destructor.
  failure_printer_ = new FailureLogPrinter(this);
  ::testing::UnitTest::GetInstance()->listeners().Append(failure_printer_);
}

RealApiServer::~RealApiServer() {
  // The printer goes first because it points at this object. Release hands ownership back, hence
  // the delete.
  if (failure_printer_ != nullptr) {
    delete ::testing::UnitTest::GetInstance()->listeners().Release(failure_printer_);
    failure_printer_ = nullptr;
  }
  Stop();
  if (!dir_.empty()) {
    // With an error code remove_all reports failures there instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Gives the exit status of start.sh, or -1 when there is none even after the kill. It also returns
// 0 when nothing was started or an earlier call already stopped it, so only the first call tells
// how the script ended.
int RealApiServer::Stop() {
  if (stopped_ || !process_) return 0;
  stopped_ = true;
  process_->Signal(SIGTERM);
  auto status = process_->Wait(std::chrono::seconds(60));
  if (!status) {
    // start.sh is stuck: kill it; closing its input makes its watcher stop
    // the servers it leaves behind.
    process_->Signal(SIGKILL);
    process_->CloseStdin();
    status = process_->Wait(std::chrono::seconds(10));
  }
  // On the normal path the pipe closes only after the script has ended, so it is SIGTERM and not
  // the end of input that stops the servers.
  process_->CloseStdin();
  return status.value_or(-1);
}

std::string RealApiServer::ScriptState() const {
  if (!process_ || process_->pid() <= 0) return "not started";
  if (stopped_) return "stopped by the test";
  // WNOWAIT: look without reaping, which stays BackendProcess's job.
  siginfo_t info{};
  // With WNOHANG a child that has not ended also gives 0 and leaves si_pid at 0, which is why info
  // starts zeroed. An error means there is no such child to wait for any more.
  if (waitid(P_PID, process_->pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return "gone";
  if (info.si_pid == 0) return "running";
  // si_status holds the exit status in this case and the signal number in the other.
  if (info.si_code == CLD_EXITED) return fmt::format("exited (status {})", info.si_status);
  return fmt::format("killed by signal {}", info.si_status);
}

// waitid answers only for a process's own children, while these pids are just numbers read from
// endpoints.env, so the state comes from /proc.
std::string RealApiServer::ServerState(pid_t pid) const {
  if (pid <= 0) return "unknown";
  const std::string proc = fmt::format("/proc/{}", pid);
  const std::string stat = ReadWholeFile(proc + "/stat");
  if (stat.empty()) return "gone";
  // The line looks like "123 (etcd) S 1 ...". The name may itself contain spaces and parentheses,
  // so the last ")" is the one that ends it, and the state letter stands two characters on.
  size_t name_end = stat.rfind(')');
  if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z') {
    return "exited, not yet reaped";
  }
  // A pid that another process took over after ours ended does not name
  // this server's folder in its arguments.
  if (ReadWholeFile(proc + "/cmdline").find(dir_) == std::string::npos) return "gone";
  return "running";
}

// Works from files, /proc and the captured standard error alone, so it can still report after the
// servers have died.
std::string RealApiServer::PeerLogs(int max_lines) const {
  std::string out = fmt::format(
      "---- peers of the real API server in {}: start.sh (pid {}) {}, kube-apiserver (pid {}) {}, etcd (pid {}) {}\n",
      dir_, process_ ? process_->pid() : 0, ScriptState(), kube_apiserver_pid_, ServerState(kube_apiserver_pid_),
      etcd_pid_, ServerState(etcd_pid_));
  auto section = [&](const std::string& title, const std::string& text) {
    out += fmt::format("---- last {} lines of {}\n", max_lines, title);
    if (text.empty()) {
      out += "(empty or missing)\n";
      return;
    }
    out += Tail(text, max_lines);
    // The text may end in the middle of a line, and the next heading must start on its own.
    if (out.back() != '\n') out += '\n';
  };
  section("start.sh's standard error", process_ ? process_->Stderr() : std::string());
  section(dir_ + "/kube-apiserver.log", ReadWholeFile(dir_ + "/kube-apiserver.log"));
  section(dir_ + "/etcd.log", ReadWholeFile(dir_ + "/etcd.log"));
  return out;
}

Result<std::string> RealApiServer::EtcdPost(const std::string& path, const std::string& body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("curl_easy_init failed");
  std::string url = etcd_endpoint_ + path;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // loopback only, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer and does not copy the body, which therefore has to live until
  // the transfer is over; the header list is likewise freed only after it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Failf("etcd: POST {}: {}", url, curl_easy_strerror(rc));
  // An HTTP error status still counts as a completed transfer for libcurl, so it needs this check
  // of its own.
  if (code != 200) return Failf("etcd: POST {}: HTTP {}: {}", url, code, reply);
  return reply;
}

Result<int64_t> RealApiServer::EtcdRevision() const {
  // A range over one key that never exists: only the header matters.
  auto reply = EtcdPost("/v3/kv/range", fmt::format(R"({{"key":"{}"}})", EncodeBase64(std::string(1, '\0'))));
  if (!reply) return std::unexpected(reply.error());
  return HeaderRevision(*reply);
}

// Revision 0 stands for the current one. If that is 120, the record below becomes revision 121,
// the compaction runs at 120, and 120 is returned. A failure to write the record ends the call
// before anything is compacted.
Result<int64_t> RealApiServer::CompactEtcd(int64_t revision) const {
  if (revision == 0) {
    auto current = EtcdRevision();
    if (!current) return current;
    revision = *current;
  }
  // As the API server's own compactor does: record the revision under
  // "compact_rev_key", which the server watches, then compact. The record
  // itself makes one more revision, which stays.
  auto recorded = EtcdPost("/v3/kv/txn", fmt::format(R"({{"success":[{{"requestPut":{{"key":"{}","value":"{}"}}}}]}})",
                                                     EncodeBase64("compact_rev_key"), EncodeBase64(std::to_string(revision))));
  // Keys and values travel as base64 in etcd's JSON, so a revision of 12 was sent as "MTI=",
  // whereas the compaction request takes the number as plain text.
  if (!recorded) return std::unexpected(recorded.error());
  // physical: the reply waits until the old revisions are really gone.
  auto reply = EtcdPost("/v3/kv/compaction", fmt::format(R"({{"revision":"{}","physical":true}})", revision));
  if (!reply) return std::unexpected(reply.error());
  return revision;
}

// The last colon is the one before the port, as "https:" has one too. With an empty server_ the
// search gives npos, adding 1 wraps to 0, and the result is 0.
int RealApiServer::port() const { return std::atoi(server_.substr(server_.rfind(':') + 1).c_str()); }

// Points a client at another local port, such as that of a relay, with the same CA file and admin
// token. Certificate checks cover the host and not the port, so TLS still verifies against the API
// server behind it.
void RealApiServer::WriteRelayedKubeconfig(const std::string& path, int port) const {
  std::ofstream(path) << fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: relayed
  cluster: {{server: "https://127.0.0.1:{}", certificate-authority: "{}"}}
users:
- name: admin
  user: {{token: "{}"}}
contexts:
- name: relayed
  context: {{cluster: relayed, user: admin}}
current-context: relayed
)",
                                     port, ca_file_, admin_token_);
}

// Polls until the definition's Established condition is "True". A failed Get is not final: it only
// becomes the reason reported if time runs out.
Status WaitEstablished(const kube::ResourceClient& crds, const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reset every round, so the final message gives the latest state and not an older error.
    std::string why = "no Established condition";
    auto crd = crds.Get(Context::Background(), name);
    if (!crd) {
      why = crd.error().message();
    } else {
      const boost::json::value* status = crd->is_object() ? crd->as_object().if_contains("status") : nullptr;
      const boost::json::value* conditions =
          status != nullptr && status->is_object() ? status->as_object().if_contains("conditions") : nullptr;
      if (conditions != nullptr && conditions->is_array()) {
        for (const auto& c : conditions->as_array()) {
          if (StringAt(c, "type") != "Established") continue;
          if (StringAt(c, "status") == "True") return {};
          why = fmt::format("Established is {} ({}: {})", StringAt(c, "status"), StringAt(c, "reason"),
                            StringAt(c, "message"));
        }
      }
    }
    // Checked after the attempt, so even a time-out of 0 asks the server once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("{} is not Established after {} ms: {}", name, timeout.count(), why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace halcyra::testing
