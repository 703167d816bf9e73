/*
 * Runs real shell scripts as kubeconfig credential plug-ins and checks what they are given, what
 * is accepted from them and how long the answer is reused. A test builds a RestConfig, hands it to
 * an ExecCredentialProvider and calls Get, which starts the script and decodes what it prints. The
 * fixture and the script meet only through files in a temporary folder, so a reply must be written
 * before the Get that is to read it. Time for expiry comes from a fake clock, while script delays
 * and context deadlines run in real time. The environment builder is tested without a process, and
 * a last test uses the AWS CLI if it is installed.
 */
#include "kube/transport/exec_credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/clock.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "kube/clientcmd/kubeconfig.h"
#include "support/backend_process.h"

namespace halcyra::kube {
namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A file that can't be opened reads as an empty string. Runs() relies on this to report 0 before
// any script has run.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The old contents are dropped, and the stream is closed on return, so a script started afterwards
// sees the whole new text.
void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Both halves are PEM text, the form in which a plug-in reply carries them.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate and its key.
KeyPair MakeKeyPair() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The certificate's fields are filled in before the signing below, because the signature covers
  // them. A field changed afterwards would make it invalid.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid for one hour from the machine's real time, not from the fixture's fake clock.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate, so it is edited in place and not freed. Using the
  // same name as issuer makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("plugin-user"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The data pointer leads into the BIO's own buffer, so the bytes are copied into a string before
  // the BIO is freed. The lambda takes over the BIO, and callers must not use it again.
  auto to_string = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  // Written without a cipher or passphrase, so the key can be read back with no prompt.
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  KeyPair kp{to_string(cb), to_string(kb)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return kp;
}

// Wraps a status in the envelope a plug-in prints. The version is a parameter because the provider
// compares it with the configured one, and a test needs to be able to make them differ.
std::string Reply(std::string_view api_version, const boost::json::object& status) {
  boost::json::object o{{"kind", "ExecCredential"}, {"apiVersion", api_version}, {"status", status}};
  return boost::json::serialize(o);
}

// A folder with a plug-in script that records how it was run (its
// KUBERNETES_EXEC_INFO, environment, standard input and number of runs) and
// answers with the contents of reply.json.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // printf '%s' adds no newline, so info.json can be compared byte for byte. The cat that fills
    // stdin.txt returns only at end of input, so a plug-in left with an open input would hang
    // here. Each run appends one line to runs, which is what Runs() counts.
    plugin_ = WriteScript("plugin.sh",
                          "printf '%s' \"$KUBERNETES_EXEC_INFO\" > '" + dir_ + "/info.json'\n"
                          "env > '" + dir_ + "/env.txt'\n"
                          "cat > '" + dir_ + "/stdin.txt'\n"
                          "echo run >> '" + dir_ + "/runs'\n"
                          "cat '" + dir_ + "/reply.json'\n");
    // The default reply has a token but no expiration, so its credentials stay cached until they
    // are invalidated.
    SetReply(Reply("client.authentication.k8s.io/v1", {{"token", "tok-1"}}));
  }

  // The script is started directly as a program, which takes both the #! line and the execute
  // permission.
  std::string WriteScript(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    WriteAll(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The script reads this file when it runs, so a change affects the next run and not credentials
  // already cached.
  void SetReply(const std::string& json) { WriteAll(dir_ + "/reply.json", json); }
  // Counts runs from the script's side, while provider.Runs() gives the provider's own count. Only
  // scripts that append to the runs file show up here.
  int Runs() {
    std::string runs = ReadAll(dir_ + "/runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // A minimal configuration that passes the provider's checks. "Never" keeps the outcome
  // independent of whether the tests are started from a terminal.
  RestConfig Config(std::string command, std::string api_version = "client.authentication.k8s.io/v1") {
    RestConfig rc;
    rc.host = "https://cluster.example:6443";
    rc.exec = ExecConfig{};
    rc.exec->command = std::move(command);
    rc.exec->api_version = std::move(api_version);
    rc.exec->interactive_mode = "Never";
    return rc;
  }
  ExecCredentialProvider::Options Opts() {
    ExecCredentialProvider::Options o;
    // The provider gets a pointer to the fixture's clock, so it must not outlive the test object.
    // The providers given these options are locals of the test bodies.
    o.clock = &clock_;
    // A fixed environment keeps the developer's own variables out of the results. PATH is still
    // needed, because the scripts call cat, env and sleep by name.
    o.process_env = std::vector<std::string>{"PATH=/usr/bin:/bin", "BASE=from-process", "FOO=from-process"};
    return o;
  }

  testing::TempHome tmp_;
  std::string dir_;
  std::string plugin_;
  FakeClock clock_{Time::FromUnix(1700000000)};
};

TEST_F(PluginTest, RunsTheV1PluginWithItsEnvironmentAndNoInput) {
  RestConfig rc = Config(plugin_);
  rc.exec->args = {"--flag", "value with space"};
  // FOO is also set in the process environment, to show which one wins. EMPTY checks that a
  // variable with an empty value is passed on and not dropped.
  rc.exec->env = {{"FOO", "from-kubeconfig"}, {"EMPTY", ""}};
  ExecCredentialProvider provider(rc, Opts());
  auto creds = provider.Get(Context::Background());
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->token, "tok-1");
  EXPECT_TRUE(creds->cert_pem.empty());
  // The text is compared whole, so the order of the fields counts too.
  EXPECT_EQ(ReadAll(dir_ + "/info.json"),
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"interactive":false}})");
  std::string env = ReadAll(dir_ + "/env.txt");
  // The newline in the search text marks the end of the value, so a longer value that merely
  // starts the same doesn't match.
  EXPECT_NE(env.find("FOO=from-kubeconfig\n"), std::string::npos) << env;  // the kubeconfig's entry wins
  EXPECT_EQ(env.find("FOO=from-process"), std::string::npos) << env;
  EXPECT_NE(env.find("BASE=from-process\n"), std::string::npos) << env;
  EXPECT_NE(env.find("EMPTY=\n"), std::string::npos) << env;
  EXPECT_EQ(ReadAll(dir_ + "/stdin.txt"), "");  // /dev/null
  EXPECT_FALSE(provider.Expiration().has_value());
}

// Configuration and reply both have to say v1beta1, since a difference is refused. The pair must
// be genuine as well, because the provider checks that key and certificate belong together.
TEST_F(PluginTest, ReadsV1beta1CertificateReplies) {
  KeyPair kp = MakeKeyPair();
  SetReply(Reply("client.authentication.k8s.io/v1beta1",
                 {{"clientCertificateData", kp.cert_pem}, {"clientKeyData", kp.key_pem}}));
  ExecCredentialProvider provider(Config(plugin_, "client.authentication.k8s.io/v1beta1"), Opts());
  auto creds = provider.Get(Context::Background());
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->cert_pem, kp.cert_pem);
  EXPECT_EQ(creds->key_pem, kp.key_pem);
  EXPECT_TRUE(creds->token.empty());
}

// Follows cluster details from kubeconfig text through ClientConfigFor to what the script
// receives, so a field lost at any step shows up as a difference.
TEST_F(PluginTest, HandsClusterInfoWhenAsked) {
  auto cfg = ParseKubeconfig(
      "clusters:\n"
      "- name: c\n"
      "  cluster:\n"
      "    server: https://c.example:6443\n"
      "    tls-server-name: api\n"
      "    certificate-authority-data: Y2E=\n"
      "    proxy-url: http://p:3128\n"
      "    extensions:\n"
      "    - name: client.authentication.k8s.io/exec\n"
      "      extension: {audience: x, '<b>': 1}\n"
      "users:\n"
      "- name: u\n"
      "  user:\n"
      "    exec: {apiVersion: client.authentication.k8s.io/v1, command: " + plugin_ +
      ", interactiveMode: IfAvailable, provideClusterInfo: true}\n"
      "contexts:\n"
      "- {name: ctx, context: {cluster: c, user: u}}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto rc = ClientConfigFor(*cfg, "ctx");
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  std::string want =
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"cluster":{)"
      R"("server":"https://c.example:6443","tls-server-name":"api","certificate-authority-data":"Y2E=",)"
      R"("proxy-url":"http://p:3128","config":{"\u003cb\u003e":1,"audience":"x"}},"interactive":false}})";
  EXPECT_EQ(ExecInfoJson(*rc), want);
  ExecCredentialProvider provider(*rc, Opts());
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  // The first comparison checked the builder alone; this one proves that the same bytes arrive in
  // the script's environment.
  EXPECT_EQ(ReadAll(dir_ + "/info.json"), want);

  // Without an extension the config is null; insecure clusters say so.
  RestConfig bare = Config(plugin_);
  bare.exec->provide_cluster_info = true;
  bare.insecure_skip_tls_verify = true;
  // The null config is written out and not left away, whereas an unset field such as
  // tls-server-name is absent.
  EXPECT_EQ(ExecInfoJson(bare),
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","spec":{"cluster":{)"
            R"("server":"https://cluster.example:6443","insecure-skip-tls-verify":true,"config":null},"interactive":false}})");
}

TEST_F(PluginTest, CachesUntilTheExpirationTimestamp) {
  // The expiry is one hour after the fake clock's start, at 1700003600.
  SetReply(Reply("client.authentication.k8s.io/v1",
                 {{"token", "tok-exp"}, {"expirationTimestamp", Time::FromUnix(1700000000 + 3600).FormatRFC3339()}}));
  ExecCredentialProvider provider(Config(plugin_), Opts());
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(Runs(), 1);
  ASSERT_TRUE(provider.Expiration().has_value());
  EXPECT_EQ(provider.Expiration()->Unix(), 1700000000 + 3600);
  // At 59 minutes the clock stands 60 seconds before the expiry, and the cached token must still
  // be used.
  clock_.Advance(std::chrono::minutes(59));
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(Runs(), 1);
  // Now 61 minutes have passed, so the plug-in runs again. Its reply still carries the old
  // timestamp, which shows that fresh credentials are returned even if they have already expired.
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(provider.Runs(), 2);
}

// With no expiration, time alone never causes a second run; only Invalidate does.
TEST_F(PluginTest, WithoutExpirationCachesUntilInvalidated) {
  ExecCredentialProvider provider(Config(plugin_), Opts());
  auto first = provider.Get(Context::Background());
  ASSERT_TRUE(first.has_value());
  clock_.Advance(std::chrono::hours(1000));
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(Runs(), 1);

  // A 401 to other credentials (an older token) keeps the cached ones.
  provider.Invalidate(Credentials{"stale", "", ""});
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(Runs(), 1);
  // A 401 to the current ones runs the plug-in again.
  SetReply(Reply("client.authentication.k8s.io/v1", {{"token", "tok-2"}}));
  // Invalidate compares the credentials it is given with the cached ones. That keeps a late 401,
  // for a token already replaced, from throwing away good credentials.
  provider.Invalidate(*first);
  auto second = provider.Get(Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->token, "tok-2");
  EXPECT_EQ(Runs(), 2);
  // Without an argument the cache is dropped whatever it holds.
  provider.Invalidate();
  ASSERT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(Runs(), 3);
}

TEST_F(PluginTest, ConcurrentCallersShareOneRun) {
  // The sleep keeps the first run open long enough for the other threads to arrive during it. A
  // thread that comes later finds the cached result, so one run is expected either way.
  std::string slow = WriteScript("slow.sh", "sleep 0.3\necho run >> '" + dir_ + "/runs'\ncat '" + dir_ + "/reply.json'\n");
  ExecCredentialProvider provider(Config(slow), Opts());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // Results are collected in an atomic counter and checked after the joins, which also keep
      // the captured locals alive for as long as the threads use them.
      auto c = provider.Get(Context::Background());
      if (c && c->token == "tok-1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(Runs(), 1);
}

TEST_F(PluginTest, AWaitingCallerLeavesWhenItsContextEnds) {
  // The script writes its marker before it sleeps, so the test can tell that the run is under way.
  std::string slow = WriteScript("slow.sh", "echo started > '" + dir_ + "/started'\nsleep 1\ncat '" + dir_ + "/reply.json'\n");
  ExecCredentialProvider provider(Config(slow), Opts());
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    EXPECT_TRUE(provider.Get(Context::Background()).has_value());
    first_done = true;
  });
  while (!std::filesystem::exists(dir_ + "/started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the marker exists, so this caller waits on the other thread's run and doesn't
  // start its own. Its 50 ms end well before the script's one second.
  auto waiting = provider.Get(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)));
  ASSERT_FALSE(waiting.has_value());
  // There is no "exec:" in this text, because the caller gave up waiting and no plug-in of its own
  // was stopped. ContextEndsAHangingPlugin shows the other form.
  EXPECT_EQ(waiting.error().message(), "getting credentials: context deadline exceeded");
  EXPECT_FALSE(first_done.load());  // it did not wait for the run to finish
  first.join();
  EXPECT_EQ(provider.Runs(), 1);
  // The waiter's timeout didn't spoil the shared run: its result was cached and serves this call
  // without a second run.
  EXPECT_TRUE(provider.Get(Context::Background()).has_value());
  EXPECT_EQ(provider.Runs(), 1);
}

TEST_F(PluginTest, ContextEndsAHangingPlugin) {
  std::string hang = WriteScript("hang.sh", "sleep 30\n");
  // The context given to Get also bounds the process. The script would sleep for 30 seconds, so
  // returning within 10 proves that the provider didn't wait for it, with room for a slow machine.
  ExecCredentialProvider provider(Config(hang), Opts());
  auto started = std::chrono::steady_clock::now();
  auto c = provider.Get(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "getting credentials: exec: context deadline exceeded");
  // Callers can tell a timeout by its kind and needn't compare texts.
  EXPECT_TRUE(c.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Nothing was cached: the next call runs again.
  EXPECT_EQ(provider.Runs(), 1);
}

TEST_F(PluginTest, FailuresReadAsTheClientLibrarys) {
  // The message names the program and its exit code; what the script wrote to standard error is
  // not part of it.
  std::string failing = WriteScript("fail.sh", "echo 'no credentials for you' >&2\nexit 3\n");
  auto failed = ExecCredentialProvider(Config(failing), Opts()).Get(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "getting credentials: exec: executable " + failing + " failed with exit code 3");

  // A bare name is looked up on PATH, and a miss gives the long help text with the install hint at
  // its end.
  RestConfig missing = Config("halcyra-no-such-plugin-xyz");
  missing.exec->install_hint = "Install it with: apt install xyz";
  auto not_found = ExecCredentialProvider(missing, Opts()).Get(Context::Background());
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().message(),
            "getting credentials: exec: executable halcyra-no-such-plugin-xyz not found\n\n"
            "It looks like you are trying to use a client-go credential plugin that is not installed.\n\n"
            "To learn more about this feature, consult the documentation available at:\n"
            "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins\n\n"
            "Install it with: apt install xyz");
  EXPECT_TRUE(not_found.error().Is(ErrorKind::kNotFound));

  // A command with a slash is not searched for, so a missing file is reported as a failed start,
  // without the help text or hint.
  auto no_path = ExecCredentialProvider(Config(dir_ + "/absent.sh"), Opts()).Get(Context::Background());
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error().message(), "getting credentials: exec: fork/exec " + dir_ + "/absent.sh: no such file or directory");

  RestConfig always = Config(plugin_);
  always.exec->interactive_mode = "Always";
  auto interactive = ExecCredentialProvider(always, Opts()).Get(Context::Background());
  ASSERT_FALSE(interactive.has_value());
  EXPECT_EQ(interactive.error().message(),
            "getting credentials: exec plugin cannot support interactive mode: standard input is not a terminal");

  // The version is checked before anything is started.
  auto alpha = ExecCredentialProvider(Config(plugin_, "client.authentication.k8s.io/v1alpha1"), Opts()).Get(Context::Background());
  ASSERT_FALSE(alpha.has_value());
  EXPECT_EQ(alpha.error().message(), "getting credentials: exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\"");
  // Both the "Always" and the v1alpha1 case use the recording script, so an empty count proves
  // they were refused without running it.
  EXPECT_EQ(Runs(), 0);
}

TEST_F(PluginTest, RefusesBadReplies) {
  // Two separate pairs are needed for the mismatch case, which joins the certificate of one to the
  // key of the other.
  KeyPair a = MakeKeyPair();
  KeyPair b = MakeKeyPair();
  const std::string v1 = "client.authentication.k8s.io/v1";
  // Each row pairs a reply with its full error text. In the row without a kind, the output holds a
  // token and the error doesn't repeat it, so a secret printed by a plug-in stays out of that
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {Reply("client.authentication.k8s.io/v1beta1", {{"token", "t"}}),
       "getting credentials: exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1"})",
       "getting credentials: exec plugin didn't return a status field"},
      {Reply(v1, {}), "getting credentials: exec plugin didn't return a token or cert/key pair"},
      {Reply(v1, {{"clientCertificateData", a.cert_pem}}),
       "getting credentials: exec plugin returned only certificate or key, not both"},
      {Reply(v1, {{"clientCertificateData", a.cert_pem}, {"clientKeyData", b.key_pem}}),
       "getting credentials: failed parsing client key/certificate: tls: private key does not match public key"},
      {Reply(v1, {{"clientCertificateData", "junk"}, {"clientKeyData", a.key_pem}}),
       "getting credentials: failed parsing client key/certificate: tls: failed to find any PEM data in certificate input"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"secret-token"}})",
       "getting credentials: decoding stdout: Object 'Kind' is missing in the plug-in's output"},
      {Reply(v1, {{"token", "t"}, {"expirationTimestamp", "tomorrow"}}),
       "getting credentials: decoding stdout: parsing time \"tomorrow\" as RFC 3339: cannot parse"},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply);
    SetReply(reply);
    // A new provider for each reply, so nothing cached can hide a refusal.
    auto c = ExecCredentialProvider(Config(plugin_), Opts()).Get(Context::Background());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), want);
  }
  SetReply("this is { not json");
  auto c = ExecCredentialProvider(Config(plugin_), Opts()).Get(Context::Background());
  ASSERT_FALSE(c.has_value());
  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(c.error().message().starts_with("getting credentials: decoding stdout: ")) << c.error().message();
}

// Equal settings must give the same object, so that clients share one cache and one run. Arguments
// and host both tell providers apart: credentials fetched for one cluster must not be handed to
// another. No plug-in is started here.
TEST_F(PluginTest, SharedProvidersFollowThePluginSettings) {
  RestConfig a = Config(plugin_);
  RestConfig b = Config(plugin_);
  b.exec->args = {"--other"};
  auto pa = ExecCredentialProvider::Shared(a);
  EXPECT_EQ(pa, ExecCredentialProvider::Shared(a));
  EXPECT_NE(pa, ExecCredentialProvider::Shared(b));
  RestConfig other_cluster = a;
  other_cluster.host = "https://elsewhere";
  EXPECT_NE(pa, ExecCredentialProvider::Shared(other_cluster));
}

TEST(ExtendExecEnv, AddsToolFoldersAndCloudVariables) {
  // The five folders that end the search path whether or not HOME is set. The candidates that
  // depend on HOME come before them.
  const std::string tail =
      ":/usr/local/Caskroom/google-cloud-sdk/latest/google-cloud-sdk/bin"
      ":/opt/homebrew/Caskroom/google-cloud-sdk/latest/google-cloud-sdk/bin"
      ":/opt/homebrew/share/google-cloud-sdk/bin:/usr/local/share/google-cloud-sdk/bin:/opt/az/bin";
  {
    SCOPED_TRACE("process PATH and HOME");
    // /usr/bin is already on PATH and is not added twice. The two folders under /h come from HOME,
    // which is not itself passed on. AWS_PROFILE is empty and UNRELATED is not on the list, so
    // both are left out.
    auto env = ExtendExecEnv({{"X", "1"}}, {"PATH=/bin:/usr/bin", "HOME=/h", "AWS_REGION=eu-west-1", "AWS_PROFILE=",
                                            "CLOUDSDK_CONFIG=/c", "UNRELATED=1"});
    EXPECT_EQ(env, (EnvList{{"X", "1"},
                            {"PATH", "/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin:/snap/bin:/h/google-cloud-sdk/bin:/h/.local/bin" + tail},
                            {"AWS_REGION", "eu-west-1"},
                            {"CLOUDSDK_CONFIG", "/c"}}));
  }
  {
    SCOPED_TRACE("no HOME: nine candidates");
    // Four fixed folders and the five in tail make nine. The two that need HOME are skipped, not
    // built from an empty prefix.
    auto env = ExtendExecEnv({}, {"PATH=/bin"});
    EXPECT_EQ(env, (EnvList{{"PATH", "/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/snap/bin" + tail}}));
  }
  {
    SCOPED_TRACE("the kubeconfig's entries win");
    // A PATH set in the kubeconfig is kept exactly as written, with no folders added. The same
    // goes for AWS_PROFILE, where "dev" stays and "prod" is ignored.
    auto env = ExtendExecEnv({{"PATH", "/mine"}, {"AWS_PROFILE", "dev"}},
                             {"PATH=/bin", "AWS_PROFILE=prod", "AWS_DEFAULT_REGION=us-east-1", "USE_GKE_GCLOUD_AUTH_PLUGIN=True"});
    EXPECT_EQ(env, (EnvList{{"PATH", "/mine"}, {"AWS_PROFILE", "dev"}, {"AWS_DEFAULT_REGION", "us-east-1"},
                            {"USE_GKE_GCLOUD_AUTH_PLUGIN", "True"}}));
  }
  {
    SCOPED_TRACE("empty PATH: no empty element");
    auto env = ExtendExecEnv({}, {});
    // The result must not begin with a colon, because an empty PATH element means the current
    // folder, and programs there could then be run by name.
    EXPECT_EQ(env[0].second, "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/snap/bin" + tail);
  }
  {
    SCOPED_TRACE("all thirteen cloud variables, in order");
    std::vector<std::string> process;
    const char* names[] = {"USE_GKE_GCLOUD_AUTH_PLUGIN", "CLOUDSDK_PYTHON", "CLOUDSDK_CONFIG", "CLOUDSDK_COMPUTE_ZONE",
                           "CLOUDSDK_COMPUTE_REGION", "CLOUDSDK_CORE_PROJECT", "GOOGLE_APPLICATION_CREDENTIALS",
                           "AWS_SESSION_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID", "AWS_REGION",
                           "AWS_DEFAULT_REGION", "AWS_PROFILE"};
    // The process lists the variables in the reverse of the expected order, so the output can't
    // pass by copying the input order.
    for (const char* n : names) process.push_back(std::string(n) + "=v");
    auto env = ExtendExecEnv({{"PATH", "/p"}}, process);
    ASSERT_EQ(env.size(), 14u);
    // Entry 0 is PATH, so the variables fill 1 to 13. At i = 1 the name is names[12], AWS_PROFILE,
    // and at i = 13 it is names[0], USE_GKE_GCLOUD_AUTH_PLUGIN.
    for (size_t i = 1; i < env.size(); ++i) EXPECT_EQ(env[i].first, names[13 - i]);
  }
}

// The AWS CLI's token generator works offline with dummy credentials: a real
// plug-in run through the same provider.
TEST(RealPlugin, AwsEksGetToken) {
  if (!LookPath("aws").has_value()) GTEST_SKIP() << "SKIPPED: the aws CLI is not on PATH";
  testing::TempHome home;
  RestConfig rc;
  rc.host = "https://eks.example";
  rc.exec = ExecConfig{};
  rc.exec->command = "aws";
  rc.exec->args = {"eks", "get-token", "--cluster-name", "x"};
  rc.exec->api_version = "client.authentication.k8s.io/v1beta1";
  rc.exec->interactive_mode = "IfAvailable";
  // Dummy keys, config paths in the temporary home and a disabled metadata lookup keep the
  // developer's own AWS settings out of the run.
  rc.exec->env = {{"AWS_ACCESS_KEY_ID", "x"},
                  {"AWS_SECRET_ACCESS_KEY", "y"},
                  {"AWS_DEFAULT_REGION", "us-east-1"},
                  {"AWS_EC2_METADATA_DISABLED", "true"},
                  {"AWS_CONFIG_FILE", home.path() + "/aws-config"},
                  {"AWS_SHARED_CREDENTIALS_FILE", home.path() + "/aws-credentials"},
                  {"HOME", home.path()}};
  // Default options this time: the fixture's fake clock and fixed environment are not used.
  ExecCredentialProvider provider(rc);
  auto creds = provider.Get(Context::WithTimeout(Context::Background(), std::chrono::seconds(120)));
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  // A failure prints at most 20 characters, so that a whole token doesn't end up in the test log.
  EXPECT_TRUE(creds->token.starts_with("k8s-aws-v1.")) << creds->token.substr(0, 20);
  EXPECT_TRUE(provider.Expiration().has_value());
}

}  // namespace
}  // namespace halcyra::kube
