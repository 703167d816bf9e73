/*
 * Condenses the fields that select a server and an identity into a SHA-256 hex digest, which can
 * serve as a pool key without spelling out secrets.
 */
#include "kube/transport/rest_config.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace halcyra::kube {

std::string RestConfig::Identity() const {
  std::string material;
  // The length prefix keeps neighbours apart: "a","bc" gives "1:a;2:bc;" but "ab","c" gives
  // "2:ab;1:c;".
  auto add = [&](std::string_view part) {
    material += fmt::format("{}:{};", part.size(), part);
  };
  add(host);
  add(tls_server_name);
  add(insecure_skip_tls_verify ? "1" : "0");
  add(ca_data);
  add(cert_data);
  add(key_data);
  add(bearer_token);
  add(bearer_token_file);
  add(username);
  add(password);
  add(proxy_url);
  if (exec) {
    add(exec->command);
    for (const auto& a : exec->args) add(a);
    for (const auto& [k, v] : exec->env) add(k + "=" + v);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace halcyra::kube
