// Test-time TLS material: a fresh CA, a server certificate for 127.0.0.1,
// localhost, kubernetes and any names asked for, and a client certificate
// (CN fake-admin, O system:masters), all ECDSA P-256, as PEM text.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace halcyra::fake {

struct TlsMaterial {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};

// `expired_server` makes the server certificate one that ended yesterday;
// `extra_names` are DNS names it names besides the default ones.
Result<TlsMaterial> MakeTlsMaterial(bool expired_server = false, const std::vector<std::string>& extra_names = {});

// A client certificate for another user, signed by the same CA.
Result<std::pair<std::string, std::string>> MakeClientCert(const TlsMaterial& ca, const std::string& user,
                                                           const std::string& group);

}  // namespace halcyra::fake
