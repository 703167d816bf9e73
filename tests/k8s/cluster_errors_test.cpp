// Cluster error classification: each rule, its order (first match wins), and
// the texts the transport and the status probe really produce.
#include "k8s/cluster_errors.h"

#include <gtest/gtest.h>

namespace halcyra::k8s {
namespace {

// Runs a table of raw error texts through ClassifyClusterError and compares the matched flag, the
// code and the message meant for the user. The constants are the expected messages, so that rows
// can share them and a changed wording is edited once. The code alone does not identify a rule,
// since exec_failed, connection_failed and cert_error each belong to two of them; the message
// tells which one decided. Rows are independent of one another, and the single test walks through
// them all.
constexpr std::string_view kSso = "Your AWS SSO session has expired. Please run 'aws sso login' to refresh.";
constexpr std::string_view kAwsToken = "Your AWS security token has expired. Please refresh your credentials.";
constexpr std::string_view kAzure = "Your Azure AD token has expired. Please run 'az login' to refresh.";
constexpr std::string_view kKubelogin =
    "Azure authentication failed. Please run 'kubelogin convert-kubeconfig' or 'az login'.";
constexpr std::string_view kGcp = "Your GCP credentials have expired. Please run 'gcloud auth login'.";
constexpr std::string_view kExec =
    "Failed to execute authentication command. Please check your kubeconfig credentials.";
// Same code as kExec. A text saying that an executable failed gives kExec; one that only speaks of
// getting credentials, such as a program that was not found, gives this.
constexpr std::string_view kCredentials = "Failed to obtain cluster credentials. Please check your kubeconfig.";
constexpr std::string_view kUnauthorized =
    "Authentication failed. Your credentials may have expired or be invalid for this cluster.";
constexpr std::string_view kForbidden = "Access denied. You may not have permission to access this cluster.";
constexpr std::string_view kToken = "Your authentication token has expired. Please refresh your credentials.";
constexpr std::string_view kTimeout = "Connection to the cluster timed out. Please check your network connection.";
constexpr std::string_view kRefused = "Unable to connect to the cluster. Please check if the cluster is reachable.";
// Same code as kRefused, for texts with a lookup or dial failure and no sign of a refusal or
// timeout.
constexpr std::string_view kUnreachable = "Unable to reach the cluster. Please check your network connection or VPN.";
constexpr std::string_view kCert = "Certificate error. The cluster certificate may be expired or invalid.";
constexpr std::string_view kTls = "TLS/Certificate error. Please check your cluster's certificate configuration.";

struct Case {
  // Only shown when a check fails. A number from 1 to 15 in front is the rule in question; the 401
  // and 403 that open later names belong to the text being tried.
  std::string_view name;
  std::string_view text;
  std::string_view code;  // "" = not matched
  std::string_view message;
};

const Case kCases[] = {
    // One text per rule, in rule order.
    {"1 sso expired", "error: SSO session has expired", "aws_sso_expired", kSso},
    {"1 sso invalid", "the SSO session token is invalid", "aws_sso_expired", kSso},
    {"1 probe's own text", "AWS SSO session expired or invalid", "aws_sso_expired", kSso},
    {"2 security token", "ExpiredToken: The security token included in the request is expired", "aws_token_expired",
     kAwsToken},
    {"3 aadsts", "AADSTS700082: The refresh token has expired", "azure_auth_expired", kAzure},
    {"3 azure ad", "failed to acquire a token from Azure Active Directory", "azure_auth_expired", kAzure},
    {"4 kubelogin", "getting credentials: exec: executable kubelogin failed with exit code 1", "azure_kubelogin",
     kKubelogin},
    {"5 gcloud", "getting credentials: exec: executable gke-gcloud-auth-plugin failed with exit code 1",
     "gcp_auth_expired", kGcp},
    {"5 google credential", "google: could not find default credentials", "gcp_auth_expired", kGcp},
    {"6 exec failed", "getting credentials: exec: executable aws failed with exit code 255", "exec_failed", kExec},
    {"7 getting credentials", "getting credentials: exec: fork/exec /nope: no such file or directory",
     "exec_failed", kCredentials},
    {"8 provide credentials", "the server has asked for the client to provide credentials", "unauthorized",
     kUnauthorized},
    {"8 capitals", "UNAUTHORIZED", "unauthorized", kUnauthorized},
    {"8 spaced 401", "server answered 401 for /version", "unauthorized", kUnauthorized},
    {"8 trailing 401", "status code 401", "unauthorized", kUnauthorized},
    {"9 forbidden", "nodes is forbidden: User \"bob\" cannot list resource \"nodes\"", "forbidden", kForbidden},
    {"9 spaced 403", "got 403 from the server", "forbidden", kForbidden},
    {"9 trailing 403", "status code 403", "forbidden", kForbidden},
    {"10 token has expired", "the token has expired", "token_expired", kToken},
    {"10 token expired", "oidc: token expired", "token_expired", kToken},
    {"11 i/o timeout", "dial tcp 10.0.0.1:443: i/o timeout", "timeout", kTimeout},
    {"11 deadline", "Get \"https://x/version\": context deadline exceeded", "timeout", kTimeout},
    {"12 refused", "Failed to get server version: Get \"https://127.0.0.1:1/version\": dial tcp 127.0.0.1:1: "
                   "connect: connection refused",
     "connection_failed", kRefused},
    {"13 no such host", "dial tcp: lookup nope.invalid: no such host", "connection_failed", kUnreachable},
    {"13 dial tcp", "dial tcp 10.0.0.1:443: connect: network is unreachable", "connection_failed", kUnreachable},
    {"14 certificate expired", "x509: certificate has expired or is not yet valid", "cert_error", kCert},
    {"14 certificate invalid", "tls: invalid certificate chain", "cert_error", kCert},
    {"15 x509", "x509: certificate signed by unknown authority", "cert_error", kTls},

    // Order: the first rule that holds decides.
    {"8 before 9", "Unauthorized and forbidden", "unauthorized", kUnauthorized},
    {"5 before 6", "exec: executable gcloud failed", "gcp_auth_expired", kGcp},
    {"2 before 10", "security token expired: token has expired", "aws_token_expired", kAwsToken},
    {"12 before 13", "dial tcp 127.0.0.1:6443: connect: connection refused", "connection_failed", kRefused},
    {"11 before 13", "dial tcp 10.1.1.1:443: i/o timeout", "timeout", kTimeout},
    {"14 before 15", "x509: certificate has expired", "cert_error", kCert},
    {"1 needs expired or invalid", "sso session started", "", ""},

    // Not matched.
    {"empty", "", "", ""},
    {"nothing known", "something odd happened", "", ""},
    {"401 without a space", "code401", "", ""},
    {"403 glued", "error403", "", ""},
};

TEST(ClassifyClusterError, RulesInOrder) {
  for (const Case& c : kCases) {
    // Names the row in each failure; with EXPECT rather than ASSERT below, one wrong row does not
    // hide the ones after it.
    SCOPED_TRACE(c.name);
    ClusterErrorClass got = ClassifyClusterError(c.text);
    // The expected flag is derived from the code column, so a row with an empty code asks for no
    // match, an empty code and an empty message together.
    EXPECT_EQ(got.matched, !c.code.empty());
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
  }
}

}  // namespace
}  // namespace halcyra::k8s
