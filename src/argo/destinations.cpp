/*
 * Works out what kind of cluster each Argo CD cluster Secret points to: local, a known vcluster or
 * external. BuildDestinationMap first reads the vclusters' kubeconfigs into two indexes, by CA
 * fingerprint and by server address, and then lists the cluster Secrets and runs each through
 * classifySecret. Both sides must form their keys with fingerprint and normalizeServer, or equal
 * clusters would not meet. The result is filed by name and by server.
 */
#include "argo/destinations.h"

#include <openssl/sha.h>

#include <chrono>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "kube/clientcmd/kubeconfig.h"

namespace halcyra::argo {

namespace json = boost::json;

namespace {

// Shared by all the Secret reads and the list, so many slow vclusters leave less time for the
// list.
constexpr std::chrono::seconds kBuildTimeout{15};
constexpr std::string_view kSecretTypeLabel = "argocd.argoproj.io/secret-type";
// Argo CD's address of the cluster it runs in: the default namespace's
// kubernetes Service over HTTPS.
constexpr std::string_view kInClusterServer = "https://kubernetes.default.svc";

// One vcluster may appear under several keys, one for each CA and server in its kubeconfig.
struct Indexes {
  std::map<std::string, VClusterRef> by_fingerprint;
  std::map<std::string, VClusterRef> by_server;
};

// A Secret's data key as text (the API hands data out base64-encoded).
std::string DataText(const json::object& secret, std::string_view key) {
  const json::value* data = secret.if_contains("data");
  if (!data || !data->is_object()) return "";
  const json::value* v = data->get_object().if_contains(key);
  if (!v || !v->is_string()) return "";
  auto decoded = DecodeBase64(v->get_string());
  return decoded ? *decoded : std::string();
}

// The CA data of a cluster Secret's `config` JSON, decoded; empty when the
// JSON does not read or holds none.
std::string ConfigCA(const std::string& config) {
  json::value v;
  if (!ParseJson(config, v) || !v.is_object()) return "";
  const json::value* tls = v.get_object().if_contains("tlsClientConfig");
  if (!tls || !tls->is_object()) return "";
  const json::value* ca = tls->get_object().if_contains("caData");
  if (!ca || !ca->is_string() || ca->get_string().empty()) return "";
  auto decoded = DecodeBase64(ca->get_string());
  return decoded ? *decoded : std::string();
}

// The first rule that fits wins: local address, then CA, then server address, else external. The
// CA goes before the address because one cluster can be reached by several addresses while its CA
// stays the same.
std::pair<DestinationKind, std::optional<VClusterRef>> classifySecret(const json::object& secret,
                                                                      const std::string& server,
                                                                      const Indexes& idx) {
  if (isLocalServer(server)) return {"local", std::nullopt};
  std::string config = DataText(secret, "config");
  if (!config.empty()) {
    std::string ca = ConfigCA(config);
    if (!ca.empty()) {
      // The match is on exact bytes: a CA that differs by a line break has another fingerprint and
      // falls through to the address.
      if (auto it = idx.by_fingerprint.find(fingerprint(ca)); it != idx.by_fingerprint.end()) {
        return {"vcluster", it->second};
      }
    }
  }
  if (!server.empty()) {
    if (auto it = idx.by_server.find(normalizeServer(server)); it != idx.by_server.end()) {
      return {"vcluster", it->second};
    }
  }
  return {"external", std::nullopt};
}

}  // namespace

void VClusterRef::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("namespace", namespace_);
  w.Field("name", name);
  w.EndObject();
}

void Destination::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("kind", kind);
  if (!server.empty()) w.Field("server", server);
  if (!name.empty()) w.Field("name", name);
  // Set when classifySecret found a vcluster, so local and external destinations have no such key.
  if (vcluster) {
    w.Key("vcluster");
    vcluster->ToJson(w);
  }
  w.EndObject();
}

// Both keys are written even when their maps are empty, and entries come out sorted by key.
void DestinationMap::ToJson(JsonWriter& w) const {
  auto write_map = [&](const std::map<std::string, Destination>& m) {
    w.BeginObject();
    for (const auto& [k, d] : m) {
      w.Key(k);
      d.ToJson(w);
    }
    w.EndObject();
  };
  w.BeginObject();
  w.Key("byName");
  write_map(by_name);
  w.Key("byServer");
  write_map(by_server);
  w.EndObject();
}

// An empty server counts as local, so a Secret that gives just a name is settled before its CA is
// looked at.
bool isLocalServer(std::string_view server) {
  return server.empty() || server == "in-cluster" || server == kInClusterServer ||
         server == fmt::format("{}:443", kInClusterServer);
}

// Gives 64 lower-case hex digits for the 32 bytes of SHA-256. The padding keeps the length fixed:
// byte 10 is written "0a", not "a".
std::string fingerprint(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Makes a key for comparing servers, not an address to dial. An https server "vc" with no port,
// with port 443 or with a trailing slash gives the same key, ending in "vc:443".
std::string normalizeServer(std::string_view server) {
  std::string trimmed(server);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto url = boost::urls::parse_uri_reference(trimmed);
  // Text that does not parse still gets a key, its own form without trailing slashes.
  if (!url) return trimmed;
  std::string scheme = ToLower(std::string(url->scheme()));
  std::string host(url->encoded_host());
  // An IPv6 host loses its brackets, so "[::1]" is keyed as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port(url->port());
  if (!url->has_port() || port.empty()) {
    if (scheme == "http") port = "80";
    else if (scheme == "https") port = "443";
    else port.clear();
  }
  return fmt::format("{}://{}:{}{}", scheme, host, port, std::string(url->encoded_path()));
}

// A failed list returns an empty map with the error. A vcluster whose kubeconfig cannot be read is
// passed over without an error, and its cluster Secret may then come out as external.
std::pair<DestinationMap, Status> BuildDestinationMap(const Context& ctx, const kube::TypedClient& kube,
                                                      const std::string& argo_namespace,
                                                      const std::vector<VClusterEntry>& vclusters) {
  Context call = Context::WithTimeout(ctx, kBuildTimeout);
  Indexes idx;
  for (const auto& vc : vclusters) {
    // The kubeconfig of vcluster "dev" is expected in the Secret "vc-dev" in the vcluster's own
    // namespace, under the key "config".
    auto secret = kube.Secrets(vc.namespace_).Get(call, "vc-" + vc.name);
    if (!secret || !secret->is_object()) continue;
    std::string config = DataText(secret->get_object(), "config");
    if (config.empty()) continue;
    auto kc = kube::ParseKubeconfig(config);
    if (!kc) continue;
    VClusterRef ref{vc.namespace_, vc.name};
    for (const auto& [_, cluster] : kc->clusters) {
      if (!cluster.certificate_authority_data.empty()) {
        // When two vclusters share a CA or a server, the later one in `vclusters` takes the key.
        idx.by_fingerprint[fingerprint(cluster.certificate_authority_data)] = ref;
      }
      if (!cluster.server.empty()) idx.by_server[normalizeServer(cluster.server)] = ref;
    }
  }

  kube::ListOptions opts;
  // Argo CD marks its cluster Secrets with this label; other Secrets in the namespace are not
  // fetched.
  opts.label_selector = fmt::format("{}={}", kSecretTypeLabel, "cluster");
  auto list = kube.Secrets(argo_namespace.empty() ? "argocd" : argo_namespace).List(call, opts);
  if (!list) return {DestinationMap{}, Fail(Error::Wrap("list argo cluster secrets", list.error()))};

  DestinationMap out;
  for (const auto& item : list->items()) {
    if (!item.is_object()) continue;
    const json::object& secret = item.get_object();
    std::string name = DataText(secret, "name");
    std::string server = DataText(secret, "server");
    // With neither a name nor a server there is no key to file the entry under.
    if (name.empty() && server.empty()) continue;
    auto [kind, vc] = classifySecret(secret, server, idx);
    Destination d{kind, server, name, vc};
    if (!name.empty()) out.by_name[name] = d;
    // Look-ups in by_server must pass through normalizeServer too, while the entry itself keeps
    // the server as the Secret wrote it. A later Secret with the same key replaces the earlier
    // one.
    if (!server.empty()) out.by_server[normalizeServer(server)] = d;
  }
  return {std::move(out), Status{}};
}

}  // namespace halcyra::argo
