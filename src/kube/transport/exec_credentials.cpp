/*
 * Gets cluster credentials by running the configured plug-in and keeps its answer until it expires
 * or is rejected. Shared hands out one provider per distinct configuration, as told apart by
 * CacheKey. Get serves the cached answer while Fresh holds; otherwise one caller executes Run and
 * the others wait on changed_. Run checks the configuration, starts the process with the cluster
 * description in its environment and lets ReadReply turn the output into credentials and an
 * optional expiry. mu_ guards cached_, running_ and runs_, and is released while the plug-in runs.
 */
#include "kube/transport/exec_credentials.h"

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "kube/apimachinery/yaml_json.h"
#include "logger/logger.h"

namespace halcyra::kube {
namespace {

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

constexpr std::string_view kInstallHintVerboseHelp =
    "\n\nIt looks like you are trying to use a client-go credential plugin that is not installed.\n\n"
    "To learn more about this feature, consult the documentation available at:\n"
    "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins";

// Plug-in replies are small; a larger one is not a credential.
constexpr size_t kMaxPluginOutput = 4 * 1024 * 1024;

// The '=' must follow the name directly, so "PATHEXT=x" is no match for "PATH". The first match
// wins, and "PATH=" yields an empty string rather than nullopt.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name)) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// An entry with an empty value counts as present, so ExtendExecEnv leaves a variable that is
// configured as empty alone.
bool HasEntry(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return true;
  }
  return false;
}

Error CredentialsError(std::string message, ErrorKind kind = ErrorKind::kUnknown) {
  return Error(fmt::format("getting credentials: {}", message), kind);
}

// Checks a certificate and key pair as crypto/tls.X509KeyPair does; the
// reason when they are unusable.
std::optional<std::string> CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Without a callback OpenSSL would prompt for the passphrase of an encrypted PEM on the terminal
  // and block. Returning 0 makes such a key fail to load instead.
  auto no_password = [](char*, int, int, void*) -> int { return 0; };
  std::optional<std::string> problem;
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  // Reads just the first certificate of the input, which is the one the key has to belong to;
  // further ones in a chain are not looked at.
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, no_password, nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  if (cert == nullptr) {
    problem = "tls: failed to find any PEM data in certificate input";
  } else {
    key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, no_password, nullptr) : nullptr;
    if (key == nullptr) {
      problem = "tls: failed to find any PEM data in key input";
    } else if (X509_check_private_key(cert, key) != 1) {
      problem = "tls: private key does not match public key";
    }
  }
  // Every outcome passes through here; these free functions accept null, so what was never created
  // needs no test.
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(key_bio);
  BIO_free(cert_bio);
  // OpenSSL's error queue belongs to the thread. Entries left by a failed parse could be taken for
  // the failure of a later TLS call on the same thread.
  ERR_clear_error();
  return problem;
}

// Requires config.exec. Each part carries its length so that boundaries cannot blur: "ab", "c"
// gives "2:ab;1:c;" while "a", "bc" gives "1:a;2:bc;". The counts keep args and env apart in the
// same way. The cluster fields are included because ExecInfoJson can pass them to the plug-in; a
// new setting that affects a run belongs here too, or two configurations would share one provider.
std::string CacheKey(const RestConfig& config) {
  std::string key;
  auto add = [&](std::string_view part) { key += fmt::format("{}:{};", part.size(), part); };
  const ExecConfig& e = *config.exec;
  add(e.command);
  add(std::to_string(e.args.size()));
  for (const auto& a : e.args) add(a);
  add(std::to_string(e.env.size()));
  for (const auto& [k, v] : e.env) {
    add(k);
    add(v);
  }
  add(e.api_version);
  add(e.install_hint);
  add(e.provide_cluster_info ? "1" : "0");
  add(e.interactive_mode);
  add(e.cluster_config_json);
  add(config.host);
  add(config.tls_server_name);
  add(config.insecure_skip_tls_verify ? "1" : "0");
  add(config.ca_data);
  add(config.proxy_url);
  return key;
}

// Reads the "status" of an ExecCredential reply.
Result<std::pair<Credentials, std::optional<Time>>> ReadReply(const std::string& api_version, std::string_view out) {
  boost::json::value reply;
  std::string json_error;
  if (!ParseJson(out, reply, &json_error)) {
    // The client library's decoder also reads YAML.
    auto yaml = YamlToJson(out);
    // When neither format can be read, the message carries the JSON parser's complaint, not the
    // YAML one.
    if (!yaml || !yaml->is_object()) return Fail(CredentialsError(fmt::format("decoding stdout: {}", json_error)));
    reply = std::move(*yaml);
  }
  const auto* obj = reply.if_object();
  if (obj == nullptr) return Fail(CredentialsError("decoding stdout: the plug-in's output is not an object"));
  // A missing key and a value that is not a string look the same to the callers: a numeric "token"
  // counts as no token.
  auto text = [](const boost::json::object& o, std::string_view key) -> std::optional<std::string> {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto kind = text(*obj, "kind");
  auto version = text(*obj, "apiVersion");
  // The output may hold a token: it is never quoted in an error.
  if (!kind || kind->empty()) return Fail(CredentialsError("decoding stdout: Object 'Kind' is missing in the plug-in's output"));
  if (!version || version->empty()) {
    return Fail(CredentialsError("decoding stdout: Object 'apiVersion' is missing in the plug-in's output"));
  }
  // The reply must have the very version that was configured; a v1beta1 answer to a v1
  // configuration fails although Run accepts both versions.
  if (*version != api_version) {
    return Fail(CredentialsError(fmt::format(
        "exec plugin is configured to use API version {}, plugin returned version {}", api_version, *version)));
  }
  if (*kind != "ExecCredential") {
    return Fail(CredentialsError(fmt::format("decoding stdout: no kind \"{}\" is registered for version \"{}\"", *kind, *version)));
  }
  const auto* status_value = obj->if_contains("status");
  if (status_value == nullptr || status_value->is_null()) {
    return Fail(CredentialsError("exec plugin didn't return a status field"));
  }
  const auto* status = status_value->if_object();
  if (status == nullptr) return Fail(CredentialsError("decoding stdout: status is not an object"));
  Credentials creds;
  creds.token = text(*status, "token").value_or("");
  creds.cert_pem = text(*status, "clientCertificateData").value_or("");
  creds.key_pem = text(*status, "clientKeyData").value_or("");
  if (creds.token.empty() && creds.cert_pem.empty() && creds.key_pem.empty()) {
    return Fail(CredentialsError("exec plugin didn't return a token or cert/key pair"));
  }
  // True when exactly one of the two is present. A token alone passes, since both sides are then
  // empty.
  if (creds.cert_pem.empty() != creds.key_pem.empty()) {
    return Fail(CredentialsError("exec plugin returned only certificate or key, not both"));
  }
  std::optional<Time> expiration;
  // An absent or null timestamp leaves `expiration` unset, which Fresh takes as credentials that
  // do not expire.
  if (const auto* exp = status->if_contains("expirationTimestamp"); exp != nullptr && !exp->is_null()) {
    if (!exp->is_string()) return Fail(CredentialsError("decoding stdout: expirationTimestamp is not a string"));
    auto t = Time::ParseRFC3339(exp->get_string());
    if (!t) {
      return Fail(CredentialsError(fmt::format("decoding stdout: parsing time \"{}\" as RFC 3339: cannot parse",
                                               std::string_view(exp->get_string()))));
    }
    expiration = *t;
  }
  if (!creds.cert_pem.empty()) {
    // Testing the pair now makes an unusable one fail as a credentials error, before it is cached
    // or reaches a TLS handshake.
    if (auto problem = CheckKeyPair(creds.cert_pem, creds.key_pem)) {
      return Fail(CredentialsError(fmt::format("failed parsing client key/certificate: {}", *problem)));
    }
  }
  return std::make_pair(std::move(creds), expiration);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ExtendExecEnv(
    const std::vector<std::pair<std::string, std::string>>& exec_env, const std::vector<std::string>& process_env) {
  std::vector<std::pair<std::string, std::string>> out = exec_env;
  // A configured PATH is taken as it stands; the directories below are added only when the
  // plug-in's settings have none.
  if (!HasEntry(out, "PATH")) {
    std::string path = LookupEnv(process_env, "PATH").value_or("");
    std::string home = LookupEnv(process_env, "HOME").value_or("");
    std::vector<std::string> dirs = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/snap/bin"};
    if (!home.empty()) {
      dirs.push_back(home + "/google-cloud-sdk/bin");
      dirs.push_back(home + "/.local/bin");
    }
    for (const char* d : {"/usr/local/Caskroom/google-cloud-sdk/latest/google-cloud-sdk/bin",
                          "/opt/homebrew/Caskroom/google-cloud-sdk/latest/google-cloud-sdk/bin",
                          "/opt/homebrew/share/google-cloud-sdk/bin", "/usr/local/share/google-cloud-sdk/bin",
                          "/opt/az/bin"}) {
      dirs.emplace_back(d);
    }
    for (const auto& d : dirs) {
      if (path.find(d) != std::string::npos) continue;
      // Directories are appended, so those of the process are searched first: "/bin" becomes
      // "/bin:/usr/local/bin:/opt/homebrew/bin" and so on. An empty path gets no leading colon,
      // because an empty PATH element means the current directory.
      if (!path.empty()) path += ":";
      path += d;
    }
    out.emplace_back("PATH", std::move(path));
  }
  for (const char* name : {"AWS_PROFILE", "AWS_DEFAULT_REGION", "AWS_REGION", "AWS_ACCESS_KEY_ID",
                           "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS",
                           "CLOUDSDK_CORE_PROJECT", "CLOUDSDK_COMPUTE_REGION", "CLOUDSDK_COMPUTE_ZONE",
                           "CLOUDSDK_CONFIG", "CLOUDSDK_PYTHON", "USE_GKE_GCLOUD_AUTH_PLUGIN"}) {
    if (HasEntry(out, name)) continue;
    auto value = LookupEnv(process_env, name);
    // An empty variable is treated like an unset one and not passed on.
    if (value && !value->empty()) out.emplace_back(name, std::move(*value));
  }
  return out;
}

// Requires config.exec. The cluster block is written only when the plug-in's settings ask for it.
std::string ExecInfoJson(const RestConfig& config) {
  const ExecConfig& e = *config.exec;
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  w.Field("kind", "ExecCredential");
  w.Field("apiVersion", e.api_version);
  w.Key("spec");
  w.BeginObject();
  if (e.provide_cluster_info) {
    w.Key("cluster");
    w.BeginObject();
    w.Field("server", config.host);
    if (!config.tls_server_name.empty()) w.Field("tls-server-name", config.tls_server_name);
    if (config.insecure_skip_tls_verify) w.Field("insecure-skip-tls-verify", true);
    if (!config.ca_data.empty()) w.Field("certificate-authority-data", EncodeBase64(config.ca_data));
    if (!config.proxy_url.empty()) w.Field("proxy-url", config.proxy_url);
    w.Key("config");
    if (e.cluster_config_json.empty()) {
      w.Null();
    } else {
      // Inserted as it is, without quoting, so the stored text must itself be valid JSON or the
      // whole document breaks.
      w.Raw(e.cluster_config_json);
    }
    w.EndObject();
  }
  // Matches Run, which refuses the mode "Always" and so never starts a plug-in that insists on a
  // terminal.
  w.Field("interactive", false);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

ExecCredentialProvider::ExecCredentialProvider(const RestConfig& config) : ExecCredentialProvider(config, Options{}) {}

ExecCredentialProvider::ExecCredentialProvider(const RestConfig& config, Options options)
    : config_(config), options_(std::move(options)) {
  // Fresh dereferences the clock without a test, so a null one is replaced here.
  if (options_.clock == nullptr) options_.clock = &SystemClock();
}

std::shared_ptr<ExecCredentialProvider> ExecCredentialProvider::Shared(const RestConfig& config) {
  // One provider per plug-in setting for the life of the process, as the
  // client library keeps its authenticators; there are only a handful.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ExecCredentialProvider>> providers;
  std::string key = CacheKey(config);
  std::lock_guard lock(mu);
  // A new key gets a null slot that is filled under the same lock, so threads asking for one
  // configuration at the same time share a provider. Constructing it runs no plug-in, which keeps
  // the lock short.
  auto& slot = providers[key];
  if (!slot) slot = std::make_shared<ExecCredentialProvider>(config);
  return slot;
}

// Call with mu_ held. The moment of expiry still counts as fresh: with an expiration of 12:00:00,
// credentials are good at 12:00:00 and stale just after it.
bool ExecCredentialProvider::Fresh() const {
  if (!cached_) return false;
  if (!cached_->expiration) return true;
  return !(options_.clock->Now() > *cached_->expiration);
}

Result<Credentials> ExecCredentialProvider::Get(const Context& ctx) {
  // Wakes this caller when its context ends while another caller's run is
  // under way. Registered with no lock held: the callback takes mu_.
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    // Taking and releasing mu_ first means a waiter has either not yet tested its context or is
    // already waiting. Otherwise this notification could fall between the test and the wait and be
    // lost.
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Everything is tested again after each wake-up. Fresh comes first, so cached credentials are
  // served even to a caller whose context has ended. A failed run is not shared: the next waiter
  // finds nothing fresh and nobody running, and runs the plug-in itself.
  while (true) {
    if (Fresh()) return cached_->credentials;
    if (!running_) break;
    if (auto err = ctx.Err()) return Fail(Error::Wrap("getting credentials", *err));
    changed_.wait(lock);
  }
  running_ = true;
  ++runs_;
  // The plug-in may take long; with the lock released, Invalidate and Expiration go on working and
  // waiters can still give up.
  lock.unlock();
  Result<Cached> fetched = Run(ctx);
  lock.lock();
  running_ = false;
  // A failure leaves cached_ as it was, and the error goes only to the caller that made this run.
  if (fetched) cached_ = *fetched;
  lock.unlock();
  changed_.notify_all();
  if (!fetched) return Fail(fetched.error());
  // Returned from the local result because another thread may have cleared cached_ since the
  // unlock.
  return fetched->credentials;
}

void ExecCredentialProvider::Invalidate(const Credentials& rejected) {
  std::lock_guard lock(mu_);
  // Many requests can fail with one old token. If A is rejected late, when B is already cached,
  // the comparison keeps B and saves a needless run.
  if (cached_ && cached_->credentials == rejected) cached_.reset();
}

void ExecCredentialProvider::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

// nullopt stands both for nothing cached and for credentials without an expiry.
std::optional<Time> ExecCredentialProvider::Expiration() const {
  std::lock_guard lock(mu_);
  if (!cached_) return std::nullopt;
  return cached_->expiration;
}

int ExecCredentialProvider::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

// Called by Get without mu_, one run at a time thanks to running_. The configuration is checked
// before any process starts, and the result is only returned; storing it is left to Get.
Result<ExecCredentialProvider::Cached> ExecCredentialProvider::Run(const Context& ctx) {
  const ExecConfig& e = *config_.exec;
  if (e.api_version != kV1 && e.api_version != kV1beta1) {
    return Fail(CredentialsError(fmt::format("exec plugin: invalid apiVersion \"{}\"", e.api_version)));
  }
  const std::string& mode = e.interactive_mode;
  if (mode == "Always") {
    return Fail(CredentialsError("exec plugin cannot support interactive mode: standard input is not a terminal"));
  }
  if (!mode.empty() && mode != "Never" && mode != "IfAvailable") {
    return Fail(CredentialsError(
        fmt::format("exec plugin cannot support interactive mode: unknown interactiveMode: \"{}\"", mode)));
  }

  // A bare name is found through this process's PATH, as the client library
  // finds it.
  if (e.command.find('/') == std::string::npos) {
    // The path found is not used: the lookup serves to answer a missing program with the install
    // hint, and argv keeps the bare name. A command with a slash skips it.
    if (auto found = LookPath(e.command); !found) {
      std::string text = fmt::format("exec: executable {} not found{}", e.command, kInstallHintVerboseHelp);
      if (!e.install_hint.empty()) text += fmt::format("\n\n{}", e.install_hint);
      return Fail(CredentialsError(std::move(text), ErrorKind::kNotFound));
    }
  }

  ProcessOptions run;
  run.argv.push_back(e.command);
  run.argv.insert(run.argv.end(), e.args.begin(), e.args.end());
  std::vector<std::string> env = options_.process_env ? *options_.process_env : CurrentEnvironment();
  for (const auto& [k, v] : e.env) env.push_back(k + "=" + v);
  env.push_back(fmt::format("{}={}", kExecInfoVariable, ExecInfoJson(config_)));
  run.env = std::move(env);
  run.max_output_bytes = kMaxPluginOutput;

  auto result = RunProcess(ctx, run);
  if (!result) return Fail(Error::Wrap("getting credentials: exec", result.error()));
  // Logged for successful runs too, since plug-ins put warnings here, and cut to 4096 bytes.
  // Standard output is not logged, as it may hold a token.
  if (!result->stderr_data.empty()) {
    logger::Logf("exec plugin {} wrote to stderr: {}", e.command,
                 std::string_view(result->stderr_data).substr(0, 4096));
  }
  if (result->exit_code != 0) {
    return Fail(CredentialsError(fmt::format("exec: executable {} failed with exit code {}", e.command, result->exit_code)));
  }
  // Tested before parsing, because JSON cut off at the limit would fail with a misleading syntax
  // error.
  if (result->stdout_truncated) return Fail(CredentialsError("decoding stdout: the plug-in's output is too large"));
  auto reply = ReadReply(e.api_version, result->stdout_data);
  if (!reply) return Fail(reply.error());
  return Cached{std::move(reply->first), reply->second};
}

}  // namespace halcyra::kube
