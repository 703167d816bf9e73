// Charts rendered by us and by the real `helm template --is-upgrade` (from
// the test cache) must be byte-equal, manifests and hooks: the chart that
// `helm create` makes, the charts without dependencies among Helm's own test
// charts, Crossplane's chart (from its module, fetched by
// tests/support/delivery-modules/fetch.sh), and one small chart per function
// family (tests/helm/charts), each with its values files; random and clock
// functions by the shape of what they give. Refusals are a table: an unknown
// function (Go's text), a chart whose document is no YAML, a failing
// `required`, a kubeVersion the cluster does not meet.
#include "helm/render/render.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <crypt.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/base64.h"

#include "support/helm/chart_dir.h"
#include "helm/template/funcs.h"
#include "kube/apimachinery/yaml_json.h"
#include "support/backend_process.h"
#include "support/fake_argocd.h"

namespace halcyra::helm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHelm = "/var/cache/halcyra-test/bin/helm-v3.22.0";
const std::string kHelmCharts =
    "/var/cache/halcyra-test/go/mod/helm.sh/helm/v3@v3.22.0/cmd/helm/testdata/testcharts";
const std::string kKubeVersion = "v1.34.4";

struct HelmRun {
  int status = -1;
  std::string out;
  std::string err;
};

HelmRun Helm(const std::string& home, std::vector<std::string> args) {
  halcyra::testing::BackendProcess p({.program = kHelm,
                                      .args = std::move(args),
                                      .env = {{"HOME", home},
                                              {"KUBECONFIG", home + "/none"},
                                              {"HELM_CACHE_HOME", home + "/c"},
                                              {"HELM_CONFIG_HOME", home + "/g"},
                                              {"HELM_DATA_HOME", home + "/d"}},
                                      .pipe_stdin = false});
  HelmRun r;
  if (!p.Start()) return r;
  r.status = p.Wait(60s).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Our rendering as `helm template` prints it: the manifest, then the hooks.
Result<std::string> Ours(const fs::path& dir, const std::string& values_file) {
  auto chart = testing::LoadChartDir(dir);
  if (!chart) return std::unexpected(chart.error());
  tmpl::Value user{tmpl::Map{}};
  if (!values_file.empty()) {
    auto v = kube::YamlToJson(Slurp(values_file));
    if (!v) return std::unexpected(v.error());
    user = tmpl::FromJson(*v);  // a values file reads as Go's JSON decoder reads it
  }
  render::Capabilities caps;
  caps.kube_version = kKubeVersion;
  caps.kube_major = "1";
  caps.kube_minor = "34";
  render::ReleaseOptions opts{.name = "web", .ns = "apps", .revision = 1, .is_upgrade = true};
  auto r = render::RenderChart(*chart, render::CoalesceValues(*chart, user), opts, caps);
  if (!r) return std::unexpected(r.error());
  std::string out = Trim(r->manifest) + "\n";
  for (const auto& h : r->hooks) out += "---\n# Source: " + h.path + "\n" + h.manifest + "\n";
  return out;
}

struct Corpus {
  fs::path dir;
  std::vector<std::string> values;  // "" for the chart's defaults alone
};

class RenderCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kHelm)) GTEST_SKIP() << "no helm in the test cache (tests/support/helm/build.sh)";
  }
  halcyra::testing::TempHome home_;
};

TEST_F(RenderCorpus, ByteEqualWithHelmTemplate) {
  std::vector<Corpus> corpus;
  // The chart `helm create` makes, with its defaults and with values that
  // turn on its optional parts.
  ASSERT_EQ(Helm(home_.path(), {"create", home_.path() + "/mychart"}).status, 0);
  std::string on = home_.path() + "/on.yaml";
  std::ofstream(on) << "ingress:\n  enabled: true\n  tls:\n  - hosts: [a.example]\n    secretName: s\n"
                       "autoscaling:\n  enabled: true\nserviceAccount:\n  create: false\n  name: custom\n"
                       "podAnnotations:\n  a: \"1\"\nresources:\n  limits:\n    cpu: 100m\n"
                       "service:\n  type: NodePort\n  port: 8080\nnameOverride: short\nreplicaCount: 1000000\n";
  std::string routes = home_.path() + "/routes.yaml";
  std::ofstream(routes) << "httpRoute:\n  enabled: true\nfullnameOverride: a-very-long-full-name-that-is-cut-at-"
                           "sixty-three-characters-by-trunc-and-more-\nservice:\n  type: LoadBalancer\n";
  corpus.push_back({home_.path() + "/mychart", {"", on, routes}});
  // The function family charts with their defaults and each values-*.yaml
  // (some of them refused by both).
  for (const char* family : {"functions", "yaml", "regex", "semver", "encoding", "dates", "kube-version"}) {
    fs::path dir = fs::path(HALCYRA_SOURCE_DIR) / "tests/helm/charts" / family;
    std::vector<std::string> values;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("values-")) values.push_back(e.path().string());
    }
    std::sort(values.begin(), values.end());
    values.insert(values.begin(), "");
    corpus.push_back({dir, values});
  }
  if (fs::exists(kHelmCharts)) {
    for (const char* name : {"chart-with-secret", "object-order", "empty", "deprecated", "chart-with-only-crds",
                             "chart-with-deprecated-api", "signtest",
                             "chart-with-template-with-invalid-yaml"}) {
      corpus.push_back({fs::path(kHelmCharts) / name, {""}});
    }
    // The schema charts: the positive one with its extra values, the
    // negative one refused by both.
    corpus.push_back({fs::path(kHelmCharts) / "chart-with-schema",
                      {"", (fs::path(kHelmCharts) / "chart-with-schema/extra-values.yaml").string()}});
    corpus.push_back({fs::path(kHelmCharts) / "chart-with-schema-negative", {""}});
    // alpine and issue1979 need values: with the defaults alone both refuse.
    for (const char* name : {"alpine", "issue1979"}) {
      fs::path dir = fs::path(kHelmCharts) / name;
      corpus.push_back({dir, {"", (dir / "extra_values.yaml").string(), (dir / "more_values.yaml").string()}});
    }
  }
  // Crossplane's chart: its defaults, everything optional turned on, and
  // the parts that can be turned off turned off.
  if (const auto& modules = halcyra::testing::GetDeliveryModules(); modules.ok()) {
    std::string all_on = home_.path() + "/crossplane-on.yaml";
    std::ofstream(all_on) << R"(replicas: 3
revisionHistoryLimit: 5
image: {tag: v2.4.3, pullPolicy: Always}
customLabels: {team: platform}
customAnnotations: {owner: "1"}
serviceAccount: {customAnnotations: {eks.amazonaws.com/role-arn: "arn:aws:iam::123456789012:role/x"}}
args: [--debug]
provider: {packages: [xpkg.example/provider-aws:v1], defaultActivations: [a, b]}
configuration: {packages: [xpkg.example/config:v1]}
function: {packages: [xpkg.example/function:v1]}
imagePullSecrets: [regcred]
registryCaBundleConfig: {name: ca, key: ca.crt}
service: {customAnnotations: {s: "2"}}
secrets: {customAnnotations: {t: "3"}}
webhooks: {port: 9443}
metrics: {enabled: true, port: 8081}
readiness: {port: 18081}
rbacManager: {skipAggregatedClusterRoles: true, replicas: 2, args: [--x], nodeSelector: {k: v},
  tolerations: [{key: k, operator: Exists}], revisionHistoryLimit: 3, leaderElection: false}
nodeSelector: {disk: ssd}
tolerations: [{key: k, operator: Exists}]
affinity: {nodeAffinity: {requiredDuringSchedulingIgnoredDuringExecution: {nodeSelectorTerms: [{matchExpressions: [{key: a, operator: In, values: [b]}]}]}}}
topologySpreadConstraints: [{maxSkew: 1, topologyKey: zone, whenUnsatisfiable: DoNotSchedule}]
hostNetwork: true
dnsPolicy: ClusterFirstWithHostNet
priorityClassName: high
runtimeClassName: gvisor
packageCache: {pvc: cache}
functionCache: {medium: Memory}
extraEnvVarsCrossplaneInit: {A: "1"}
extraEnvVarsCrossplane: {FOO_BAR: baz}
extraEnvVarsRBACManager: {B: "2"}
podSecurityContextCrossplane: {fsGroup: 65532}
podSecurityContextRBACManager: {fsGroup: 65532}
extraVolumesCrossplane: [{name: extra, emptyDir: {}}]
extraVolumeMountsCrossplane: [{name: extra, mountPath: /extra}]
sidecarsCrossplane: [{name: side, image: busybox}]
extraObjects:
- apiVersion: v1
  kind: ConfigMap
  metadata: {name: "{{ .Release.Name }}-extra", namespace: "{{ .Release.Namespace }}"}
  data: {a: b}
)";
    std::string off = home_.path() + "/crossplane-off.yaml";
    std::ofstream(off) << R"(webhooks: {enabled: false}
rbacManager: {deploy: false}
serviceAccount: {create: false, name: custom-sa}
leaderElection: false
deploymentStrategy: Recreate
image: {ignoreTag: true}
packageCache: {configMap: package-cache}
functionCache: {pvc: fn-cache}
)";
    corpus.push_back({fs::path(modules.crossplane_dir) / "cluster/charts/crossplane", {"", all_on, off}});
  } else {
    std::cerr << "Crossplane's chart left out: " << modules.message << "\n";
  }
  for (const auto& c : corpus) {
    for (const auto& values : c.values) {
      std::vector<std::string> args = {"template", "web", c.dir.string(), "--namespace", "apps", "--is-upgrade",
                                       "--kube-version", kKubeVersion};
      if (!values.empty()) args.insert(args.end(), {"-f", values});
      HelmRun theirs = Helm(home_.path(), args);
      auto ours = Ours(c.dir, values);
      SCOPED_TRACE(c.dir.string() + " " + values);
      if (theirs.status != 0) {
        // Helm refuses it: so must we, with the same text.
        ASSERT_FALSE(ours) << *ours;
        // helm prints "Error: TEXT\n", and a hint after YAML errors.
        std::string want = theirs.err.substr(0, theirs.err.find("\n\nUse --debug"));
        if (want.ends_with('\n')) want.pop_back();
        std::string got = "Error: " + ours.error().message();
        // Our YAML reader words its reasons its own way: the text up to the
        // reader's reason is Helm's.
        if (size_t at = want.find("error converting YAML to JSON: "); at != std::string::npos) {
          want.resize(at);
          got.resize(std::min(got.size(), at));
        }
        // Our schema refusal words its first line its own way: the chart and
        // every failure after it are Helm's.
        if (got.starts_with("Error: values don't meet the schema(s) of the following chart(s):\n")) {
          want.erase(0, want.find('\n'));
          got.erase(0, got.find('\n'));
        }
        EXPECT_EQ(got, want);
        continue;
      }
      ASSERT_TRUE(ours) << ours.error().message();
      EXPECT_EQ(*ours, theirs.out);
      if (*ours != theirs.out) {
        // Both texts side by side, for a diff.
        std::string base = ::testing::TempDir() + "/render-" + c.dir.filename().string();
        std::ofstream(base + ".ours") << *ours;
        std::ofstream(base + ".helm") << theirs.out;
        ADD_FAILURE() << "diff " << base << ".ours " << base << ".helm";
      }
    }
  }
}

// A PEM block of `type` with its lines joined by "|", quoted.
std::string Pem(const std::string& type) {
  return "\"-----BEGIN " + type + R"re(-----\|([A-Za-z0-9+/=]{1,64}\|)+-----END )re" + type + R"re(-----\|")re";
}

// Random and clock functions give other text on every run: each value of
// ours and of helm's must have the shape its key names, and the rest be equal.
TEST_F(RenderCorpus, RandomAndClockFunctionsByShape) {
  fs::path dir = fs::path(HALCYRA_SOURCE_DIR) / "tests/helm/charts/shapes";
  const std::map<std::string, std::string> shapes = {
      {"alnum", R"re("[A-Za-z0-9]{12}")re"},
      {"alpha", R"re("[A-Za-z]{7}")re"},
      {"numeric", R"re("[0-9]{5}")re"},
      {"ascii", R"re("9")re"},
      {"uuid", R"re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")re"},
      {"now", R"re("\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Z0-9+-]+ m=\+\d+\.\d{9}")re"},
      {"date", R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re"},
      {"html", R"re("\d{4}-\d\d-\d\d")re"},
      {"epoch", R"re("\d{10}")re"},
      {"modified", R"re("[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d\.\d{3} [A-Z0-9+-]+")re"},
      {"ago", R"re("1m3[01]s")re"},
      {"agoInt", R"re("\d{6,}h\d{1,2}m\d{1,2}s")re"},
      {"round", R"re("2d")re"},
      {"utc", R"re("[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000")re"},
      {"year", R"re("\d{4}")re"},
      // PEM blocks with their lines joined by "|".
      {"rsaKey", Pem("RSA PRIVATE KEY")},
      {"ecKey", Pem("EC PRIVATE KEY")},
      {"edKey", Pem("PRIVATE KEY")},
      {"otherKey", R"re("Unknown type x")re"},
      {"caCert", Pem("CERTIFICATE")},
      {"caKey", Pem("RSA PRIVATE KEY")},
      {"signedCert", Pem("CERTIFICATE")},
      {"selfCert", Pem("CERTIFICATE")},
      {"withKey", Pem("EC PRIVATE KEY")},
      {"custom", R"re("true")re"},
      {"bcrypt", R"re("\$2a\$10\$[./A-Za-z0-9]{53}")re"},
      {"htpasswd", R"re("user:\$2a\$10\$[./A-Za-z0-9]{53}")re"},
      {"badUser", R"re("invalid username: a:b")re"},
  };
  auto masked = [&](const std::string& text, const char* who) {
    static const std::regex kKeyValue(R"(  (\w+): (.*))");
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kKeyValue) && shapes.contains(m[1].str())) {
        EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(shapes.at(m[1].str())))) << who << ": " << line;
        line = "  " + m[1].str() + ": <shape>";
      }
      out += line + "\n";
    }
    return out;
  };
  HelmRun theirs = Helm(home_.path(), {"template", "web", dir.string(), "--namespace", "apps", "--is-upgrade",
                                       "--kube-version", kKubeVersion});
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  auto ours = Ours(dir, "");
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ(masked(*ours, "ours"), masked(theirs.out, "helm"));
}

// What the certificate generators make holds together: the CA signs the
// signed certificate, which names the alternative names asked for.
TEST(RenderCertificates, SignedByTheirCaWithTheirNames) {
  render::Chart chart;
  chart.metadata = {{"name", "c"}, {"version", "1"}};
  chart.templates.push_back({"templates/a.yaml",
                             "{{- $ca := genCA \"my-ca\" 365 }}"
                             "{{- $c := genSignedCert \"svc.example\" (list \"10.0.0.1\") (list \"svc\" \"svc.ns\") 30 $ca }}"
                             "ca: {{ $ca.Cert | b64enc }}\ncert: {{ $c.Cert | b64enc }}\nkey: {{ $c.Key | b64enc }}\n"});
  auto r = render::RenderChart(chart, render::CoalesceValues(chart, tmpl::Value(tmpl::Map{})), {}, {});
  ASSERT_TRUE(r) << r.error().message();
  auto doc = kube::YamlToJson(r->manifest);
  ASSERT_TRUE(doc) << doc.error().message();
  auto pem = [&](const char* key) {
    auto text = DecodeBase64(std::string(doc->at(key).as_string()));
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  };
  auto x509 = [](const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
  };
  auto ca = x509(pem("ca"));
  auto cert = x509(pem("cert"));
  ASSERT_TRUE(ca && cert);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EVP_PKEY* ca_key = X509_get0_pubkey(ca.get());
  EXPECT_EQ(X509_verify(cert.get(), ca_key), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "svc.ns", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "other", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "10.0.0.1", 0), 1);
  char issuer[256];
  X509_NAME_get_text_by_NID(X509_get_issuer_name(cert.get()), NID_commonName, issuer, sizeof issuer);
  EXPECT_STREQ(issuer, "my-ca");
  EXPECT_TRUE(pem("key").starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
}

// bcrypt's hashes check against their password, as one helm made does.
TEST(RenderBcrypt, HashesCheckAgainstTheirPassword) {
  render::Chart chart;
  chart.metadata = {{"name", "c"}, {"version", "1"}};
  chart.templates.push_back({"templates/a.yaml", "a: {{ bcrypt \"secret\" | quote }}\n"});
  auto r = render::RenderChart(chart, render::CoalesceValues(chart, tmpl::Value(tmpl::Map{})), {}, {});
  ASSERT_TRUE(r) << r.error().message();
  auto doc = kube::YamlToJson(r->manifest);
  ASSERT_TRUE(doc) << doc.error().message();
  std::string ours(doc->at("a").as_string());
  const std::string helms = "$2a$10$hTEEznchM3XsLkFySx4OJO7XqUZ0AsWbJImQD.H0lpD3ksIJJ0CKy";
  for (const std::string& hash : {ours, helms}) {
    crypt_data data{};
    const char* again = crypt_rn("secret", hash.c_str(), &data, sizeof data);
    ASSERT_NE(again, nullptr) << hash;
    EXPECT_EQ(std::string(again), hash);
    crypt_data other{};
    const char* wrong = crypt_rn("Secret", hash.c_str(), &other, sizeof other);
    EXPECT_NE(std::string(wrong ? wrong : ""), hash);
  }
}

TEST(RenderNotesAndHooks, TakenOutOfTheManifest) {
  auto chart = testing::LoadChartDir(fs::path(HALCYRA_SOURCE_DIR) / "tests/helm/charts/functions");
  ASSERT_TRUE(chart);
  auto r = render::RenderChart(*chart, render::CoalesceValues(*chart, tmpl::Value(tmpl::Map{})),
                               {.name = "web", .ns = "apps", .revision = 1, .is_install = true}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->notes, "functions 0.3.1+build.7 installed as web.\n  - b\n  - a\n  - c\n  - a\n");
  EXPECT_EQ(r->manifest.find("NOTES"), std::string::npos);
  ASSERT_EQ(r->hooks.size(), 1u);
  EXPECT_EQ(r->hooks[0].name, "web-hook");
  EXPECT_EQ(r->hooks[0].kind, "Job");
  EXPECT_EQ(r->hooks[0].events, (std::vector<std::string>{"pre-upgrade", "pre-install"}));
  EXPECT_EQ(r->hooks[0].weight, -5);
  EXPECT_EQ(r->hooks[0].delete_policies, std::vector<std::string>{"before-hook-creation"});
}

TEST(RenderRefusals, HelmTexts) {
  struct Case {
    const char* file;
    const char* text;
    const char* want;
    const char* schema = "";
    const char* kube_version = "";
  };
  for (const Case& c : std::vector<Case>{
           {"templates/a.yaml", "x: {{ nosuch 1 }}", "parse error at (c/templates/a.yaml:1): function \"nosuch\" not defined"},
           {"templates/a.yaml", "x: {{ required \"give x\" .Values.x }}", "execution error at (c/templates/a.yaml:1:6): give x"},
           {"templates/a.yaml", "x: {{ fail \"stop\" }}", "execution error at (c/templates/a.yaml:1:6): stop"},
           {"templates/a.yaml", "{{ .Values.a.b }}",
            "template: c/templates/a.yaml:1:10: executing \"c/templates/a.yaml\" at <.Values.a.b>: nil pointer "
            "evaluating interface {}.b"},
           {"templates/a.yaml", "a: b: c", "YAML parse error on c/templates/a.yaml: error converting YAML to JSON: "},
           // A schema keyword that is not checked refuses the values rather
           // than passing them half checked.
           {"templates/a.yaml", "a: 1", "values.schema.json uses the keyword \"anyOf\", which is not checked here",
            R"({"properties": {"x": {"anyOf": [{"type": "string"}]}}})"},
           {"templates/a.yaml", "a: 1",
            "values don't meet the schema(s) of the following chart(s):\nc:\n"
            "- at '': missing properties 'p', 'q'\n- at '/n': got string, want integer or null\n",
            R"({"required": ["p", "q"], "properties": {"n": {"type": ["integer", "null"]}}})"},
           // The chart's kubeVersion against the cluster's version (v1.20.0 here).
           {"templates/a.yaml", "a: 1", "chart requires kubeVersion: >=1.21.0-0 which is incompatible with Kubernetes v1.20.0",
            "", ">=1.21.0-0"},
           {"templates/a.yaml", "a: 1", "chart requires kubeVersion: not-a-range which is incompatible with Kubernetes v1.20.0",
            "", "not-a-range"},
           // A plain line with no ':' in a block mapping is no key.
           {"templates/a.yaml", "a: 1\ninvalid\n",
            "YAML parse error on c/templates/a.yaml: error converting YAML to JSON: yaml: line 3: could not find expected ':'"},
       }) {
    render::Chart chart;
    chart.metadata = {{"name", "c"}, {"version", "1"}};
    chart.templates.push_back({c.file, c.text});
    chart.schema = c.schema;
    if (*c.kube_version) chart.metadata["kubeVersion"] = c.kube_version;
    chart.values = {{"n", "text"}};
    auto r = render::RenderChart(chart, render::CoalesceValues(chart, tmpl::Value(tmpl::Map{})), {}, {});
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST(RenderValues, CoalesceAsHelmDoes) {
  render::Chart chart;
  chart.values = boost::json::parse(R"({"a":1,"keep":{"x":1,"y":2},"gone":{"z":1},"nul":null})").as_object();
  auto user = tmpl::FromJson(boost::json::parse(R"({"a":5,"keep":{"y":null,"w":3},"gone":null,"new":true})"), true);
  auto v = render::CoalesceValues(chart, user);
  EXPECT_EQ(tmpl::GoJson(v, false),
            R"({"a":5,"keep":{"w":3,"x":1},"new":true,"nul":null})");
}

TEST(RenderManifests, SplitAtDocumentMarkers) {
  EXPECT_EQ(render::SplitManifests("a: 1\n---\nb: 2\n---   \n\n---\nc: 3\n"),
            (std::vector<std::string>{"a: 1", "b: 2", "c: 3"}));
  EXPECT_EQ(render::SplitManifests("---\na: |\n  x---y\n"), (std::vector<std::string>{"a: |\n  x---y"}));
  EXPECT_TRUE(render::SplitManifests("  \n").empty());
}

}  // namespace
}  // namespace halcyra::helm
