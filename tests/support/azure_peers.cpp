/*
 * Sets up what an Azure test talks to: a TLS fake run as a Python child, and an `az` script placed
 * ahead of the real one on PATH. FakeArm must start first, because its requests need both the port
 * and the CA file that the child prints. The other two classes change the environment of the whole
 * process and put back what they saved when destroyed, so overlapping objects must end in reverse
 * order.
 */
#include "support/azure_peers.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "support/aws_peers.h"

namespace halcyra::testing {
namespace {

std::string SupportFile(const std::string& name) {
  return std::string(HALCYRA_SOURCE_DIR) + "/tests/support/azure/" + name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

AzureVariablesCleared::AzureVariablesCleared() {
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Must follow the loop above, which saves the values this unsets. Later calls of Clear leave
  // saved_ alone, so the originals survive them.
  Clear();
}

AzureVariablesCleared::~AzureVariablesCleared() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void AzureVariablesCleared::Clear() {
  for (const char* name : kNames) unsetenv(name);
}

bool FakeArm::Start() {
  BackendProcess::Options options;
  options.program = PythonProgram();
  if (options.program.empty()) return false;
  options.args = {SupportFile("fake_arm.py")};
  process_ = std::make_unique<BackendProcess>(options);
  if (!process_->Start()) return false;
  auto line = process_->FirstLine(std::chrono::seconds(60));
  if (!line) return false;
  port_ = BackendProcess::ParsePortLine(*line);
  if (port_ <= 0) return false;
  auto ca_line = process_->WaitForLine("CA=", std::chrono::seconds(30));
  // WaitForLine matches the text anywhere in a line, so the prefix is checked before it is cut:
  // "CA=/tmp/ca.pem" gives "/tmp/ca.pem".
  if (!ca_line || !ca_line->starts_with("CA=")) return false;
  ca_file_ = ca_line->substr(3);
  ca_pem_ = ReadAll(ca_file_);
  // ReadAll gives an empty string for a file it cannot open, so this also catches a wrong path.
  return !ca_pem_.empty();
}

bool FakeArm::SetState(const boost::json::value& state) {
  auto r = RunTool({"curl", "-sf", "--cacert", ca_file_, "-X", "POST", "-H", "Content-Type: application/json",
                    "--data-binary", boost::json::serialize(state), endpoint() + "/_admin/state"});
  return r.exit_code == 0;
}

std::vector<boost::json::value> FakeArm::Requests() const {
  auto r = RunTool({"curl", "-sf", "--cacert", ca_file_, endpoint() + "/_admin/log"});
  std::vector<boost::json::value> out;
  if (r.exit_code != 0) return out;
  boost::json::value doc = boost::json::parse(r.out);
  for (const auto& e : doc.at("log").as_array()) out.push_back(e);
  return out;
}

// Asks the fake for its log anew on each call; a failed request looks like an empty log.
std::vector<std::string> FakeArm::Paths() const {
  std::vector<std::string> out;
  for (const auto& e : Requests()) out.emplace_back(e.at("path").as_string());
  return out;
}

AzStandIn::AzStandIn() {
  std::filesystem::copy_file(SupportFile("az"), dir() + "/az");
  ::chmod((dir() + "/az").c_str(), 0755);
  if (const char* p = std::getenv("PATH")) old_path_ = p;
  setenv("PATH", (dir() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  setenv("AZ_STANDIN_DIR", dir().c_str(), 1);
}

AzStandIn::~AzStandIn() {
  if (old_path_) {
    setenv("PATH", old_path_->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  unsetenv("AZ_STANDIN_DIR");
}

void AzStandIn::Write(const std::string& name, const std::string& content) const {
  std::ofstream(dir() + "/" + name, std::ios::binary) << content;
}

// Removing a file that is not there is no error.
void AzStandIn::Remove(const std::string& name) const { std::filesystem::remove(dir() + "/" + name); }

std::vector<std::string> AzStandIn::Calls() const {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(dir() + "/calls"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace halcyra::testing
