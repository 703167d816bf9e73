// Google Cloud test peers: our fake of the OAuth token endpoint, Resource
// Manager v3 and GKE v1 (tests/support/gcp/fake_gcp.py, a Python child on
// 127.0.0.1 port 0, stopped by its destructor), and an RSA key pair for the
// service-account keys the tests write.
//
// Not thread-safe; one test (or one suite) owns each object.
#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "support/backend_process.h"

namespace halcyra::testing {

class FakeGCP {
 public:
  bool Start();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string token_url() const { return endpoint() + "/token"; }
  // Merges `state` (a JSON object) into the fake's state (see fake_gcp.py);
  // {"reset_log": true} also clears the log.
  bool SetState(const boost::json::value& state);
  // {"log": [{"op", ...}], "max_in_flight": N}; null on failure.
  boost::json::value Log() const;
  std::string Stderr() const { return process_ ? process_->Stderr() : ""; }

 private:
  std::unique_ptr<BackendProcess> process_;
  int port_ = 0;
};

// A 2048-bit RSA key made with the openssl tool: the private key as PEM
// (PKCS#8) and its public key as PEM. Empty texts on failure.
struct RsaKeyPair {
  std::string private_pem;
  std::string public_pem;
};
RsaKeyPair MakeRsaKeyPair();

// The path of a file under tests/support/gcp.
std::string GcpSupportFile(const std::string& name);

}  // namespace halcyra::testing
