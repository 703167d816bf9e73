/*
 * Runs Python fakes of AWS services as child processes and drives them over HTTP with curl. A
 * peer's Start goes through StartPythonPeer, which hands back a child only once its port is known;
 * the other requests build their URLs from that port, so Start must succeed first. RunTool carries
 * each request and reports through an exit code. ScopedHome changes the environment of the whole
 * test process and undoes that in its destructor, so peers started while it lives inherit the
 * changed values.
 */
#include "support/aws_peers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "common/context.h"
#include "common/process.h"

namespace halcyra::testing {
namespace {

std::string SupportFile(const std::string& name) {
  return std::string(HALCYRA_SOURCE_DIR) + "/tests/support/aws/" + name;
}

std::unique_ptr<BackendProcess> StartPython(const std::string& script, int* port) {
  return StartPythonPeer(SupportFile(script), port);
}

// Cloud variables of the developer's shell that would send the code under test elsewhere.
constexpr const char* kClearedVariables[] = {
    "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSO", "AWS_ENDPOINT_URL_SSO_OIDC", "AWS_ENDPOINT_URL_EKS",
    "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME",
    "GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "CLOUDSDK_AUTH_ACCESS_TOKEN_FILE",
    "CLOUDSDK_API_ENDPOINT_OVERRIDES_CONTAINER", "CLOUDSDK_CORE_PROJECT"};

}  // namespace

std::string PythonProgram() {
  auto path = LookPath("python3");
  return path ? *path : std::string();
}

// Each early return after the process exists drops the unique_ptr, whose destructor kills the
// child, so a failed start leaves no child behind. `port` is written even when the line does not
// parse; use it only with a non-null result.
std::unique_ptr<BackendProcess> StartPythonPeer(const std::string& script, int* port) {
  BackendProcess::Options options;
  options.program = PythonProgram();
  if (options.program.empty()) return nullptr;
  options.args = {script};
  auto process = std::make_unique<BackendProcess>(options);
  if (!process->Start()) return nullptr;
  auto line = process->FirstLine(std::chrono::seconds(60));
  if (!line) return nullptr;
  *port = BackendProcess::ParsePortLine(*line);
  if (*port <= 0) return nullptr;
  return process;
}

bool MotoServer::Start() {
  process_ = StartPython("moto_peer.py", &port_);
  if (!process_) return false;
  // The credentials follow the port as one line of JSON, found by a key it must hold. A missing
  // key makes at() throw rather than return false.
  auto json = process_->WaitForLine("role_arn", std::chrono::seconds(30));
  if (!json) return false;
  boost::json::object o = boost::json::parse(*json).as_object();
  access_key_id_ = std::string(o.at("access_key_id").as_string());
  secret_ = std::string(o.at("secret_access_key").as_string());
  owner_key_ = std::string(o.at("owner_access_key_id").as_string());
  owner_secret_ = std::string(o.at("owner_secret_access_key").as_string());
  account_ = std::string(o.at("account").as_string());
  role_arn_ = std::string(o.at("role_arn").as_string());
  return true;
}

bool MotoServer::CreateClusters(const std::string& json_array) {
  // In groups: one argument of curl's holds at most 128 KiB.
  boost::json::array all = boost::json::parse(json_array).as_array();
  // Steps by 20 and cuts the last group at the array's end: 45 clusters go out as 0-19, 20-39 and
  // 40-44. An empty array sends nothing and counts as success; a failed group ends the loop
  // without withdrawing the earlier ones.
  for (size_t at = 0; at < all.size(); at += 20) {
    boost::json::array group(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 20)));
    // With -f curl exits non-zero for HTTP status 400 and above, so the exit code covers refused
    // requests too.
    auto r = RunTool({"curl", "-sf", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                      boost::json::serialize(group), endpoint() + "/_halcyra/eks-clusters"});
    if (r.exit_code != 0) return false;
  }
  return true;
}

bool FakeSSO::Start() {
  process_ = StartPython("fake_sso.py", &port_);
  return process_ != nullptr;
}

bool FakeSSO::SetState(const std::string& json_object) {
  auto r = RunTool({"curl", "-sf", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json_object,
                    endpoint() + "/admin/state"});
  return r.exit_code == 0;
}

std::vector<std::string> FakeSSO::Operations() const {
  auto r = RunTool({"curl", "-sf", endpoint() + "/admin/log"});
  std::vector<std::string> ops;
  if (r.exit_code != 0) return ops;
  boost::json::value log = boost::json::parse(r.out);
  for (const auto& e : log.at("log").as_array()) {
    ops.emplace_back(e.at("op").as_string());
  }
  return ops;
}

ScopedHome::ScopedHome() {
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  setenv("HOME", home_.path().c_str(), 1);
  for (const char* name : kClearedVariables) {
    const char* v = std::getenv(name);
    // nullopt records that the variable was unset, as distinct from set but empty, so the
    // destructor can restore either.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(name);
  }
}

ScopedHome::~ScopedHome() {
  if (old_home_) {
    setenv("HOME", old_home_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

// `relative` must not begin with a slash, or it would replace the HOME part of the path. The
// temporary stream closes within its statement, so the content is written out before the return.
void ScopedHome::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path()) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string ScopedHome::Read(const std::string& relative) const {
  std::ifstream in(std::filesystem::path(path()) / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ProcessOptions options;
  options.argv = argv;
  std::map<std::string, std::optional<std::string>> overrides(env.begin(), env.end());
  options.env = EnvironmentWith(CurrentEnvironment(), overrides);
  auto result = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), options);
  ToolResult out;
  // exit_code starts at -1, so when RunProcess yields no result the callers' test for 0 fails as
  // well.
  if (!result) {
    out.err = result.error().message();
    return out;
  }
  out.exit_code = result->exit_code;
  out.out = std::move(result->stdout_data);
  out.err = std::move(result->stderr_data);
  return out;
}

}  // namespace halcyra::testing
