// Azure test peers: our fake of ARM and of the Azure AD token endpoints
// over TLS (tests/support/azure/fake_arm.py, a Python child on 127.0.0.1
// port 0, stopped by its destructor), and the `az` stand-in
// (tests/support/azure/az) put first on PATH for a test's life.
//
// Not thread-safe; one test owns each object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "support/backend_process.h"

namespace halcyra::testing {

// The variables the Azure provider reads, unset while the object lives and
// put back as they were when it goes.
class AzureVariablesCleared {
 public:
  static constexpr const char* kNames[] = {"AZURE_TENANT_ID",           "AZURE_CLIENT_ID",
                                           "AZURE_CLIENT_SECRET",       "AZURE_AUTHORITY_HOST",
                                           "HALCYRA_AZURE_ARM_ENDPOINT", "HALCYRA_AZURE_MANAGED_IDENTITY",
                                           "SSL_CERT_FILE"};
  AzureVariablesCleared();
  ~AzureVariablesCleared();
  AzureVariablesCleared(const AzureVariablesCleared&) = delete;
  AzureVariablesCleared& operator=(const AzureVariablesCleared&) = delete;
  // Unsets them again (between the cases of one test).
  static void Clear();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class FakeArm {
 public:
  // Starts the fake and reads its CA; false on failure.
  bool Start();
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // Replaces keys of the fake's state (see fake_arm.py).
  bool SetState(const boost::json::value& state);
  // What was asked so far: {"method", "path", "authorized", "has_token"}.
  std::vector<boost::json::value> Requests() const;
  // The paths asked so far (with their queries).
  std::vector<std::string> Paths() const;

 private:
  bool startOnce();

  std::unique_ptr<BackendProcess> process_;
  int port_ = 0;
  std::string ca_file_, ca_pem_;
};

// A folder holding `az` (the stand-in) at the front of PATH, and the files
// the stand-in reads and writes there:
//   calls                   one line per run: its arguments, "|stdin=" and
//                           what its standard input was;
//   token.json              what `az account get-access-token` prints
//                           (absent: "Please run 'az login'", exit 1);
//   token-after-login.json  copied over token.json by `az login`;
//   login-fails             present: `az login` exits 1;
//   login-waits             present: `az login` first sleeps a minute.
class AzStandIn {
 public:
  AzStandIn();
  ~AzStandIn();
  AzStandIn(const AzStandIn&) = delete;
  AzStandIn& operator=(const AzStandIn&) = delete;
  const std::string& dir() const { return dir_.path(); }
  void Write(const std::string& name, const std::string& content) const;
  void Remove(const std::string& name) const;
  // The recorded runs, one per line.
  std::vector<std::string> Calls() const;

 private:
  TempHome dir_;
  std::optional<std::string> old_path_;
};

}  // namespace halcyra::testing
