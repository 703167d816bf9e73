/*
 * Reads, resolves, checks and edits kubeconfig files. YAML text is parsed into a Kubeconfig value,
 * from which ClientConfigFor picks one context and gives either connection settings or an error
 * whose text is compared. Edits go through KubeconfigFile: it is loaded, changed in memory and
 * written by Save, and the tests then look at the bytes on disk or load the file again. Tests that
 * write work under a temporary path, so the data folder in the source tree is only read.
 */
#include "kube/clientcmd/kubeconfig.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "support/backend_process.h"

namespace halcyra::kube {
namespace {

namespace fs = std::filesystem;

// Expected paths are built from this same prefix, because the loader joins relative paths in
// basic.yaml to the folder of the path it was given.
const std::string kDataDir = std::string(HALCYRA_SOURCE_DIR) + "/tests/kube/data/kubeconfig";

// Binary mode keeps the bytes as they are, so comparisons with certificate data and with a file
// that must stay untouched are exact. A file that cannot be opened reads as empty text, not as an
// error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so a loader called
// next sees the whole text.
void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// gtest builds a new fixture for each test, so basic.yaml is parsed afresh and no test sees
// another's changes.
class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = LoadKubeconfigFile(kDataDir + "/basic.yaml");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use cfg_ without
    // checking the load again.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    cfg_ = std::move(*cfg);
  }
  Kubeconfig cfg_;
};

// Looks at the parsed view alone, before a context is chosen: paths are resolved here, but the
// files behind them are not yet read.
TEST_F(KubeconfigTest, ReadsEveryEntryKind) {
  EXPECT_EQ(cfg_.path, kDataDir + "/basic.yaml");
  EXPECT_EQ(cfg_.current_context, "data-ctx");
  EXPECT_EQ(cfg_.clusters.size(), 3u);
  EXPECT_EQ(cfg_.users.size(), 5u);
  EXPECT_EQ(cfg_.contexts.size(), 6u);
  // Preferences are kept as a JSON object, so comparing their encoded text covers both the key and
  // the type of the value.
  EXPECT_EQ(EncodeJson(boost::json::value(cfg_.preferences)), R"({"colors":true})");

  // The Find functions return a pointer into cfg_, null for an unknown name; the fatal check stops
  // the test before the pointer is used.
  const auto* files = cfg_.FindCluster("file-cluster");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->server, "https://files.example:6443");
  EXPECT_EQ(files->tls_server_name, "api.internal");
  EXPECT_EQ(files->proxy_url, "http://proxy.example:3128");
  // Relative paths are taken from the file's folder.
  EXPECT_EQ(files->certificate_authority, kDataDir + "/ca.crt");
  EXPECT_EQ(cfg_.FindUser("file-user")->client_key, kDataDir + "/client.key");
  EXPECT_EQ(cfg_.FindUser("token-file-user")->token_file, kDataDir + "/token");

  const auto* data = cfg_.FindCluster("data-cluster");
  ASSERT_NE(data, nullptr);
  // The field holds decoded bytes, not the base64 text of the file. Writing reverses this:
  // ClusterToJson turns "ca" into "Y2E=".
  EXPECT_EQ(data->certificate_authority_data, "ca-from-data");
  ASSERT_EQ(data->extensions.size(), 2u);
  EXPECT_EQ(EncodeJson(data->extensions.at("client.authentication.k8s.io/exec")), R"({"audience":"sts.example","nested":{"a":1}})");
  // YAML 1.1 "yes" is a boolean.
  EXPECT_TRUE(cfg_.FindCluster("insecure-cluster")->insecure_skip_tls_verify);

  // The leading zero must survive. Taken as a YAML 1.1 number, 0123 would be octal and come out as
  // 83.
  EXPECT_EQ(cfg_.FindUser("basic-user")->password, "0123");
  const auto& exec = cfg_.FindUser("exec-user")->exec;
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->command, kDataDir + "/bin/get-token");  // holds a "/": resolved
  EXPECT_EQ(exec->args, (std::vector<std::string>{"--cluster", "data-cluster"}));
  // A variable with an empty value is an entry of its own and is kept. The list is a vector of
  // pairs, so the order of the file counts as well.
  EXPECT_EQ(exec->env, (std::vector<std::pair<std::string, std::string>>{{"FOO", "bar"}, {"EMPTY", ""}}));
  EXPECT_EQ(exec->api_version, "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(exec->interactive_mode, "IfAvailable");  // v1beta1 default
  EXPECT_EQ(exec->install_hint, "install get-token from your admin");
  EXPECT_TRUE(exec->provide_cluster_info);

  EXPECT_EQ(cfg_.FindContext("file-ctx")->namespace_, "true");  // quoted: a string
  // A context may leave its user out; the name is then empty, and ClientConfigFor treats it as
  // anonymous access rather than as an error.
  EXPECT_EQ(cfg_.FindContext("anonymous-ctx")->user, "");
  EXPECT_EQ(cfg_.FindContext("missing"), nullptr);
}

// The parsed view holds only paths; ClientConfigFor opens the files and puts their contents into
// the result. A file that cannot be read therefore fails here and not at parse time, as the badca
// case further down shows.
TEST_F(KubeconfigTest, ClientConfigReadsReferencedFiles) {
  auto rc = ClientConfigFor(cfg_, "file-ctx");
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  EXPECT_EQ(rc->host, "https://files.example:6443");
  EXPECT_EQ(rc->tls_server_name, "api.internal");
  EXPECT_EQ(rc->proxy_url, "http://proxy.example:3128");
  EXPECT_EQ(rc->ca_data, ReadAll(kDataDir + "/ca.crt"));
  EXPECT_EQ(rc->cert_data, ReadAll(kDataDir + "/client.crt"));
  EXPECT_EQ(rc->key_data, ReadAll(kDataDir + "/client.key"));
  // Credentials the user entry does not set stay empty, so a certificate user brings neither a
  // token nor a plugin.
  EXPECT_TRUE(rc->bearer_token.empty());
  EXPECT_FALSE(rc->exec.has_value());

  auto token = ClientConfigFor(cfg_, "token-ctx");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->bearer_token, "token-from-file");  // white space trimmed
  // The path is passed on beside the token that was read from it; one does not replace the other.
  EXPECT_EQ(token->bearer_token_file, kDataDir + "/token");
}

TEST_F(KubeconfigTest, ClientConfigFromDataAndCurrentContext) {
  // An empty name takes current-context (data-ctx).
  auto rc = ClientConfigFor(cfg_, "");
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  EXPECT_EQ(rc->host, "https://data.example");
  // Inline data lands in the same fields that file contents do in the test above, so users of the
  // result need not know where it came from.
  EXPECT_EQ(rc->ca_data, "ca-from-data");
  EXPECT_EQ(rc->cert_data, "cert-from-data");
  EXPECT_EQ(rc->key_data, "key-from-data");

  auto basic = ClientConfigFor(cfg_, "basic-ctx");
  ASSERT_TRUE(basic.has_value()) << basic.error().message();
  EXPECT_EQ(basic->host, "https://insecure.example:8443");  // no scheme + TLS settings: https
  EXPECT_TRUE(basic->insecure_skip_tls_verify);
  EXPECT_EQ(basic->username, "admin");
  EXPECT_EQ(basic->password, "0123");

  // This context names no user, which is allowed. A context that names a user the file lacks is an
  // error instead; see "nouser" below.
  auto anonymous = ClientConfigFor(cfg_, "anonymous-ctx");
  ASSERT_TRUE(anonymous.has_value()) << anonymous.error().message();
  EXPECT_TRUE(anonymous->bearer_token.empty());
  EXPECT_TRUE(anonymous->cert_data.empty());

  auto exec = ClientConfigFor(cfg_, "exec-ctx");
  ASSERT_TRUE(exec.has_value()) << exec.error().message();
  ASSERT_TRUE(exec->exec.has_value());
  // The exec extension of the cluster is handed to the plugin settings as compact JSON text, the
  // same text the first test reads from data-cluster.
  EXPECT_EQ(exec->exec->cluster_config_json, R"({"audience":"sts.example","nested":{"a":1}})");
  EXPECT_EQ(exec->exec->env.size(), 2u);
}

// Copying a Kubeconfig copies the exec settings and their environment too. PATH is added to the
// copy only: ClientConfigFor on the copy sees it, while cfg_ still has its two variables.
TEST_F(KubeconfigTest, ExecEnvironmentChangesStayInTheValue) {
  Kubeconfig copy = cfg_;
  // Takes the name of a context, not of a user, and returns a pointer into copy, so the change
  // below lands in copy itself.
  KubeconfigUser* user = copy.MutableUserOfContext("exec-ctx");
  ASSERT_NE(user, nullptr);
  user->exec->env.emplace_back("PATH", "/x");
  auto rc = ClientConfigFor(copy, "exec-ctx");
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->exec->env.back(), (std::pair<std::string, std::string>{"PATH", "/x"}));
  EXPECT_EQ(cfg_.FindUser("exec-user")->exec->env.size(), 2u);
  // A context without a user has nothing to change and gives null, so callers must check before
  // they write through the pointer.
  EXPECT_EQ(copy.MutableUserOfContext("anonymous-ctx"), nullptr);
}

// One config holds many faulty entries and must still parse: a missing server or command is
// reported only when ClientConfigFor is asked for a context that uses it. Messages are compared
// whole, so wording, order and punctuation are part of the contract.
TEST(ClientConfigFor, ErrorsReadAsTheClientLibrarys) {
  // The inline data must be valid base64, or parsing would fail before these checks are reached;
  // "eA==" decodes to "x". The paths are absolute because a config parsed from text has no folder
  // of its own to resolve them against.
  const std::string base =
      "clusters:\n"
      "- name: ok\n  cluster: {server: https://ok}\n"
      "- name: noserver\n  cluster: {tls-server-name: x}\n"
      "- name: badca\n  cluster: {server: https://x, certificate-authority: /nonexistent/ca.crt}\n"
      "- name: bothca\n  cluster: {server: https://x, certificate-authority: /nonexistent/ca.crt, certificate-authority-data: eA==}\n"
      "users:\n"
      "- name: tok\n  user: {token: t}\n"
      "- name: twomethods\n  user: {token: t, username: u, password: p}\n"
      "- name: v1exec\n  user: {exec: {apiVersion: client.authentication.k8s.io/v1, command: plug}}\n"
      "- name: badmode\n  user: {exec: {apiVersion: client.authentication.k8s.io/v1, command: plug, interactiveMode: Sometimes}}\n"
      "- name: nocmd\n  user: {exec: {apiVersion: client.authentication.k8s.io/v1beta1}}\n"
      "- name: gcp\n  user: {auth-provider: {name: gcp, config: {}}}\n"
      "- name: impersonating\n  user: {token: t, as: admin}\n"
      "- name: certnokey\n  user: {client-certificate-data: eA==}\n"
      "- name: badcert\n  user: {client-certificate: /nonexistent/c.crt, client-key: /nonexistent/c.key}\n"
      "contexts:\n"
      "- name: nouser\n  context: {cluster: ok, user: ghost}\n"
      "- name: nocluster\n  context: {cluster: ghost, user: tok}\n"
      "- name: emptycluster\n  context: {user: tok}\n"
      "- name: noserver\n  context: {cluster: noserver, user: tok}\n"
      "- name: badca\n  context: {cluster: badca, user: tok}\n"
      "- name: bothca\n  context: {cluster: bothca, user: tok}\n"
      "- name: twomethods\n  context: {cluster: ok, user: twomethods}\n"
      "- name: v1exec\n  context: {cluster: ok, user: v1exec}\n"
      "- name: badmode\n  context: {cluster: ok, user: badmode}\n"
      "- name: nocmd\n  context: {cluster: ok, user: nocmd}\n"
      "- name: gcp\n  context: {cluster: ok, user: gcp}\n"
      "- name: impersonating\n  context: {cluster: ok, user: impersonating}\n"
      "- name: certnokey\n  context: {cluster: ok, user: certnokey}\n"
      "- name: badcert\n  context: {cluster: ok, user: badcert}\n"
      "- name: two\n  context: {cluster: noserver, user: nocmd}\n";
  auto cfg = ParseKubeconfig(base);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // A single failure stands alone, while several are joined by ", " inside brackets. For "two",
  // the user lacks a command and the cluster lacks a server, so both appear, the user's first. The
  // empty name falls back on current-context, which base leaves unset, and so reads the same as a
  // context without a cluster.
  const std::pair<const char*, std::string> cases[] = {
      {"nope", "context \"nope\" does not exist"},
      {"", "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable"},
      {"nouser", "auth info \"ghost\" does not exist"},
      {"nocluster", "cluster \"ghost\" does not exist"},
      {"emptycluster", "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable"},
      {"noserver", "invalid configuration: no server found for cluster \"noserver\""},
      {"badca", "invalid configuration: unable to read certificate-authority /nonexistent/ca.crt for badca due to open "
                "/nonexistent/ca.crt: no such file or directory"},
      {"bothca", "invalid configuration: [certificate-authority-data and certificate-authority are both specified for bothca. "
                 "certificate-authority-data will override., unable to read certificate-authority /nonexistent/ca.crt for "
                 "bothca due to open /nonexistent/ca.crt: no such file or directory]"},
      {"twomethods", "invalid configuration: more than one authentication method found for twomethods; found [token basicAuth], "
                     "only one is allowed"},
      {"v1exec", "invalid configuration: interactiveMode must be specified for v1exec to use exec authentication plugin"},
      {"badmode", "invalid configuration: invalid interactiveMode for badmode: \"Sometimes\""},
      {"nocmd", "invalid configuration: command must be specified for nocmd to use exec authentication plugin"},
      {"gcp", "no Auth Provider found for name \"gcp\""},
      {"impersonating", "impersonation (as, as-uid, as-groups, as-user-extra) of user \"impersonating\" is not supported"},
      {"certnokey", "invalid configuration: client-key-data or client-key must be specified for certnokey to use the "
                    "clientCert authentication method."},
      {"badcert", "invalid configuration: [unable to read client-cert /nonexistent/c.crt for badcert due to open "
                  "/nonexistent/c.crt: no such file or directory, unable to read client-key /nonexistent/c.key for badcert "
                  "due to open /nonexistent/c.key: no such file or directory]"},
      {"two", "invalid configuration: [command must be specified for nocmd to use exec authentication plugin, no server "
              "found for cluster \"noserver\"]"},
  };
  for (const auto& [context, want] : cases) {
    // Names the context in the output of a failed check, since every case runs through the same
    // lines.
    SCOPED_TRACE(context);
    auto rc = ClientConfigFor(*cfg, context);
    ASSERT_FALSE(rc.has_value());
    EXPECT_EQ(rc.error().message(), want);
  }
  // The kind is checked besides the text, so that callers can tell a missing context from a bad
  // one without comparing messages.
  EXPECT_TRUE(ClientConfigFor(*cfg, "nope").error().Is(ErrorKind::kNotFound));
}

// These faults fail in ParseKubeconfig itself, whichever context would be used: repeated names,
// values of the wrong type, bad base64 and broken YAML.
TEST(ParseKubeconfig, RefusesMalformedFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"clusters:\n- name: a\n  cluster: {server: x}\n- name: a\n  cluster: {server: y}\n",
       "error converting *[]NamedCluster into *map[string]*api.Cluster: duplicate name \"a\" in list"},
      {"contexts:\n- name: c\n- name: c\n",
       "error converting *[]NamedContext into *map[string]*api.Context: duplicate name \"c\" in list"},
      {"clusters:\n- name: a\n  cluster: {server: x, insecure-skip-tls-verify: maybe}\n",
       "json: cannot unmarshal string into Go struct field Cluster.clusters.cluster.insecure-skip-tls-verify of type bool"},
      {"clusters:\n- name: a\n  cluster: {server: 12}\n",
       "json: cannot unmarshal number into Go struct field Cluster.clusters.cluster.server of type string"},
      {"clusters:\n- name: a\n  cluster: {server: x, certificate-authority-data: 'not base64!'}\n",
       "illegal base64 data at input byte 3"},
      {"users: {a: b}\n", "json: cannot unmarshal object into Go struct field Config.users of type []NamedAuthInfo"},
      // Text after the mapping is no part of it, and never dropped.
      {"current-context: a\nstray\n", "yaml: line 3: could not find expected ':'"},
      {"{current-context: a}\nclusters: []\n", "yaml: line 2: did not find expected <document start>"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto cfg = ParseKubeconfig(text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), want);
  }
  auto syntax = ParseKubeconfig("clusters: [\n");
  ASSERT_FALSE(syntax.has_value());
  // Only the start is compared for the unclosed list: the error must be a YAML one and carry a
  // line number, whatever the rest says.
  EXPECT_TRUE(syntax.error().message().starts_with("yaml: line ")) << syntax.error().message();
  // Empty and comment-only files are empty configs.
  EXPECT_TRUE(ParseKubeconfig("")->contexts.empty());
  EXPECT_TRUE(ParseKubeconfig("# nothing yet\n")->clusters.empty());
}

// A file that cannot be opened and one that does not parse are reported in different forms, but
// both name the full path.
TEST(LoadKubeconfigFile, NamesTheFileInErrors) {
  testing::TempHome tmp;
  auto missing = LoadKubeconfigFile(tmp.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  // The kind lets a caller tell an absent file from a broken one.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "open " + tmp.path() + "/none: no such file or directory");
  // The repeated name "a" makes the parser fail. Its own message, starting at "error converting",
  // must follow the prefix that names the file.
  WriteAll(tmp.path() + "/bad", "clusters:\n- name: a\n- name: a\n");
  auto bad = LoadKubeconfigFile(tmp.path() + "/bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("error loading config file \"" + tmp.path() + "/bad\": error converting"))
      << bad.error().message();
}

// Makes a series of edits and checks them in three places: the parsed view before Save, the text
// Save wrote, and the file loaded again. The text matters by itself, because unknown fields do not
// show in the typed view.
TEST(KubeconfigFile, EditsKeepUnknownFieldsAndOrder) {
  testing::TempHome tmp;
  const std::string path = tmp.path() + "/config";
  // Works on a copy, as Save writes back to the path the file was loaded from.
  fs::copy_file(kDataDir + "/basic.yaml", path);
  ::chmod(path.c_str(), 0640);

  auto file = KubeconfigFile::Load(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  KubeconfigCluster added;
  added.server = "https://new.example";
  added.certificate_authority_data = "new-ca";
  ASSERT_TRUE(file->SetCluster("new-cluster", added).has_value());
  // Setting an existing user replaces its known fields as a whole. Only the token is set here, so
  // the old username must be gone afterwards.
  KubeconfigUser replaced;
  replaced.token = "fresh";
  ASSERT_TRUE(file->SetUser("basic-user", replaced).has_value());
  KubeconfigUser exec_user;
  exec_user.exec = ExecConfig{};
  exec_user.exec->command = "aws";
  exec_user.exec->args = {"eks", "get-token"};
  exec_user.exec->api_version = "client.authentication.k8s.io/v1beta1";
  // Differs from "IfAvailable", the v1beta1 default, so reading "Never" back proves that the value
  // was written and not filled in.
  exec_user.exec->interactive_mode = "Never";
  ASSERT_TRUE(file->SetUser("aws-user", exec_user).has_value());
  // Left unquoted in the file, "yes" would come back as a YAML 1.1 boolean, so the writer has to
  // quote this namespace.
  ASSERT_TRUE(file->SetContext("new-ctx", {"new-cluster", "aws-user", "yes", {}}).has_value());
  // The result says whether an entry was there to remove; doing it twice is harmless and gives
  // false the second time.
  EXPECT_TRUE(file->RemoveContext("token-ctx"));
  EXPECT_FALSE(file->RemoveContext("token-ctx"));
  EXPECT_TRUE(file->RemoveUser("token-file-user"));
  file->SetCurrentContext("new-ctx");
  // The parsed view follows the edits.
  EXPECT_EQ(file->config().current_context, "new-ctx");
  EXPECT_EQ(file->config().FindContext("token-ctx"), nullptr);
  EXPECT_EQ(file->config().FindUser("basic-user")->token, "fresh");
  EXPECT_TRUE(file->config().FindUser("basic-user")->username.empty());
  ASSERT_TRUE(file->Save().has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. New files get 0600, so finding 0640 shows that Save kept
  // the mode of the existing file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::string text = ReadAll(path);
  // Unknown fields at every level survive, and entries keep their order.
  EXPECT_NE(text.find("x-vendor-setting: keep-me"), std::string::npos) << text;
  EXPECT_NE(text.find("x-cluster-note: unknown field"), std::string::npos) << text;
  EXPECT_NE(text.find("x-user-note: unknown field"), std::string::npos) << text;
  EXPECT_NE(text.find("other-extension"), std::string::npos) << text;
  // Offsets in the text stand for positions in the list: old entries stay in their order, and an
  // added one lands behind those already there.
  EXPECT_LT(text.find("name: file-cluster"), text.find("name: data-cluster"));
  EXPECT_LT(text.find("name: insecure-cluster"), text.find("name: new-cluster"));
  // Relative paths are written as they were.
  EXPECT_NE(text.find("certificate-authority: ca.crt"), std::string::npos) << text;

  auto reloaded = LoadKubeconfigFile(path);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message() << "\n" << text;
  EXPECT_EQ(reloaded->current_context, "new-ctx");
  // The data has been through base64 and back, encoded by Save and decoded by the loader.
  EXPECT_EQ(reloaded->FindCluster("new-cluster")->certificate_authority_data, "new-ca");
  EXPECT_EQ(reloaded->FindContext("new-ctx")->namespace_, "yes");       // still a string
  EXPECT_EQ(reloaded->FindContext("file-ctx")->namespace_, "true");     // still a string
  EXPECT_EQ(reloaded->FindUser("basic-user")->token, "fresh");
  EXPECT_EQ(reloaded->FindUser("data-user")->client_key_data, "key-from-data");
  EXPECT_EQ(reloaded->FindUser("aws-user")->exec->args, (std::vector<std::string>{"eks", "get-token"}));
  EXPECT_EQ(reloaded->FindUser("aws-user")->exec->interactive_mode, "Never");
  EXPECT_EQ(reloaded->FindUser("token-file-user"), nullptr);
  EXPECT_EQ(reloaded->FindCluster("data-cluster")->extensions.size(), 2u);
  // Six contexts were loaded, new-ctx was added and token-ctx removed, which leaves six.
  EXPECT_EQ(reloaded->contexts.size(), 6u);
}

// The file is good when loaded and broken only afterwards, so Save has to look at the disk again
// rather than rely on what Load saw. It must then refuse, though the edit in memory is sound.
TEST(KubeconfigFile, NeverOverwritesAFileThatDoesNotParse) {
  testing::TempHome tmp;
  const std::string path = tmp.path() + "/config";
  WriteAll(path, "clusters:\n- name: a\n  cluster: {server: https://a}\n");
  auto file = KubeconfigFile::Load(path);
  ASSERT_TRUE(file.has_value());
  // Gives Save a real change to write, so the refusal is not just a case of nothing to do.
  ASSERT_TRUE(file->SetContext("c", {"a", "", "", {}}).has_value());
  // Someone is half-way through editing the file; or has left a second
  // mapping after a flow one, which an edit would lose.
  for (const std::string broken : {"clusters:\n- name: a\n  cluster: {server: https://a\n",
                                   "{clusters: []}\nusers: [{name: u}]\n"}) {
    SCOPED_TRACE(broken);
    // Changes the file behind the back of the loaded object, as another program or an editor
    // would.
    WriteAll(path, broken);
    auto saved = file->Save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message().starts_with("refusing to overwrite " + path)) << saved.error().message();
    // The refused Save must leave the other writer's text as it was, byte for byte.
    EXPECT_EQ(ReadAll(path), broken);
    // Nor can a broken file be loaded for editing.
    auto load = KubeconfigFile::Load(path);
    ASSERT_FALSE(load.has_value());
    // Only a missing file counts as a new one. Starting empty from a broken file would lose its
    // contents at the next Save.
    EXPECT_FALSE(KubeconfigFile::LoadOrCreate(path).has_value());
    EXPECT_EQ(ReadAll(path), broken);
  }
}

TEST(KubeconfigFile, CreatesANewFilePrivately) {
  testing::TempHome tmp;
  const std::string path = tmp.path() + "/.kube/new-config";
  // Only the folder is made here. The file itself is absent, so LoadOrCreate starts from an empty
  // config.
  fs::create_directories(tmp.path() + "/.kube");
  auto file = KubeconfigFile::LoadOrCreate(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  KubeconfigCluster cluster;
  cluster.server = "https://c.example";
  ASSERT_TRUE(file->SetCluster("c", cluster).has_value());
  KubeconfigUser user;
  user.token = "secret";
  ASSERT_TRUE(file->SetUser("u", user).has_value());
  ASSERT_TRUE(file->SetContext("ctx", {"c", "u", "", {}}).has_value());
  file->SetCurrentContext("ctx");
  ASSERT_TRUE(file->Save().has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file now holds a token, so a new one is open to its owner alone. An existing file keeps
  // its mode instead, as tested above.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadKubeconfigFile(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The empty name resolves through current-context, so this also proves that SetCurrentContext
  // reached the disk.
  auto rc = ClientConfigFor(*loaded, "");
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  EXPECT_EQ(rc->host, "https://c.example");
  EXPECT_EQ(rc->bearer_token, "secret");
  std::string text = ReadAll(path);
  // No call above set these two header fields; a new file gets them on its own.
  EXPECT_NE(text.find("apiVersion: v1"), std::string::npos) << text;
  EXPECT_NE(text.find("kind: Config"), std::string::npos) << text;
}

// Fields left at their defaults are omitted from the JSON.
TEST(EntriesAsJson, WriteOnlyWhatIsSet) {
  KubeconfigCluster c;
  c.server = "https://x";
  c.certificate_authority_data = "ca";
  c.insecure_skip_tls_verify = false;
  // A false flag counts as not set and is left out.
  EXPECT_EQ(EncodeJson(boost::json::value(ClusterToJson(c))), R"({"certificate-authority-data":"Y2E=","server":"https://x"})");
  KubeconfigContext ctx{"c", "u", "", {}};
  EXPECT_EQ(EncodeJson(boost::json::value(ContextToJson(ctx))), R"({"cluster":"c","user":"u"})");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  // A newline at the end is accepted, but the padding is required: "ab" is two bytes and encodes
  // to three characters and one "=", so "YWI" alone is refused.
  EXPECT_EQ(*DecodeBase64("YWI=\n"), "ab");
  EXPECT_FALSE(DecodeBase64("YWI").has_value());
}

}  // namespace
}  // namespace halcyra::kube
