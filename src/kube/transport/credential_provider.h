// CredentialProvider: where a cluster transport gets credentials that are
// not fixed in the RestConfig, such as those of an exec credential plug-in.
// The transport calls Get before each request and Invalidate after the server
// answered 401 to credentials it got from here; the next Get then obtains
// fresh ones (for a plug-in: runs it again).
//
// Implementations must be thread-safe: one provider serves every request of
// a cluster, from many worker threads at once.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"

namespace halcyra::kube {

struct Credentials {
  std::string token;     // bearer token; empty when none
  std::string cert_pem;  // client certificate (PEM); empty when none
  std::string key_pem;   // its private key (PEM)

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;

  // The credentials to send now; may block (running a plug-in) until `ctx`
  // is done. The error text is what the request fails with
  // ("getting credentials: ...").
  virtual Result<Credentials> Get(const Context& ctx) = 0;

  // Reports that the server rejected `rejected` with 401. When they are still
  // the current credentials they are dropped, so the next Get fetches anew.
  virtual void Invalidate(const Credentials& rejected) = 0;
};

}  // namespace halcyra::kube
