/*
 * Drives helper programs through RunTool and StartPythonPeer for tests that need a Google Cloud
 * peer. Start has to succeed first, because SetState and Log build their admin URLs from the port
 * it fills in.
 */
#include "support/gcp_peers.h"

#include <boost/json.hpp>

#include "common/json_writer.h"
#include "support/aws_peers.h"

namespace halcyra::testing {

std::string GcpSupportFile(const std::string& name) {
  return std::string(HALCYRA_SOURCE_DIR) + "/tests/support/gcp/" + name;
}

bool FakeGCP::Start() {
  process_ = StartPythonPeer(GcpSupportFile("fake_gcp.py"), &port_);
  return process_ != nullptr;
}

// With -f, curl exits non-zero on HTTP statuses of 400 and above, so a rejected state counts as
// failure too.
bool FakeGCP::SetState(const boost::json::value& state) {
  auto r = RunTool({"curl", "-sf", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                    EncodeJson(state, JsonMode::kChannel), endpoint() + "/admin/state"});
  return r.exit_code == 0;
}

boost::json::value FakeGCP::Log() const {
  auto r = RunTool({"curl", "-sf", endpoint() + "/admin/log"});
  if (r.exit_code != 0) return nullptr;
  boost::json::value v;
  if (!ParseJson(r.out, v)) return nullptr;
  return v;
}

RsaKeyPair MakeRsaKeyPair() {
  RsaKeyPair pair;
  auto key = RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  if (key.exit_code != 0) return pair;
  TempHome dir;
  std::string path = dir.path() + "/key.pem";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return pair;
    std::fwrite(key.out.data(), 1, key.out.size(), f);
    std::fclose(f);
  }
  // openssl reads the key from disk, so the file must be closed, and thus flushed, before this.
  // The pair is filled only after both runs succeed, never halfway.
  auto pub = RunTool({"openssl", "pkey", "-in", path, "-pubout"});
  if (pub.exit_code != 0) return pair;
  pair.private_pem = key.out;
  pair.public_pem = pub.out;
  return pair;
}

}  // namespace halcyra::testing
