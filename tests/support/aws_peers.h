// AWS test peers: moto's server (STS and IAM, checking SigV4 signatures),
// our fake of SSO OIDC and the SSO portal (tests/support/aws/fake_sso.py),
// a HOME of its own for a test, and a runner of the Python tools (botocore,
// the AWS CLI) that act as oracles of the files we write.
//
// Each peer is a Python child on 127.0.0.1 port 0, stopped by its
// destructor. Not thread-safe; one test owns each object.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "support/backend_process.h"

namespace halcyra::testing {

// python3 as the AWS tools' Python finds it (PATH), or empty.
std::string PythonProgram();

// Starts the Python peer `script` (a path), which prints "HALCYRA_PORT=N"
// once it listens and stops when its standard input closes; null on failure.
std::unique_ptr<BackendProcess> StartPythonPeer(const std::string& script, int* port);

class MotoServer {
 public:
  // Starts moto and makes its IAM user, key and role; false on failure.
  bool Start();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& access_key_id() const { return access_key_id_; }
  const std::string& secret_access_key() const { return secret_; }
  // Keys of a second user, for a user's own default profile.
  const std::string& owner_access_key_id() const { return owner_key_; }
  const std::string& owner_secret_access_key() const { return owner_secret_; }
  const std::string& account() const { return account_; }
  const std::string& role_arn() const { return role_arn_; }
  std::string Log() const { return process_ ? process_->Stderr() : ""; }
  // Makes EKS clusters in moto's account: a JSON array of {"region", "name",
  // "tags"}; the tags "halcyra-test-endpoint" and "halcyra-test-ca" set the
  // cluster's endpoint and certificate-authority data.
  bool CreateClusters(const std::string& json_array);

 private:
  std::unique_ptr<BackendProcess> process_;
  int port_ = 0;
  std::string access_key_id_, secret_, owner_key_, owner_secret_, account_, role_arn_;
};

class FakeSSO {
 public:
  bool Start();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Merges `state` into the fake's state (see fake_sso.py).
  bool SetState(const std::string& json_object);
  // The operations asked so far, in order ("CreateToken", ...).
  std::vector<std::string> Operations() const;

 private:
  std::unique_ptr<BackendProcess> process_;
  int port_ = 0;
};

// Sets HOME (and clears the AWS_*, GOOGLE_* and CLOUDSDK_* variables that
// would point elsewhere) for the test's life; the folder is removed at the
// end.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  const std::string& path() const { return home_.path(); }
  // Writes HOME/relative, making its folders.
  void Write(const std::string& relative, const std::string& content) const;
  std::string Read(const std::string& relative) const;

 private:
  TempHome home_;
  std::optional<std::string> old_home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs `argv` (argv[0] looked up in PATH) with this process's environment
// plus `env`, and waits up to 60 s.
ToolResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace halcyra::testing
