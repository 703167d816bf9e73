/*
 * Maps free error text to a code and a user message through a chain of substring tests in which
 * the first hit returns. Order is therefore part of the behaviour: rules naming a provider or its
 * login tool come before the general ones for credentials, network and certificates, since one
 * message often fits several. The text is lower-cased once, so the words in the rules must be
 * lower case to match at all.
 */
#include "k8s/cluster_errors.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "common/strings.h"

namespace halcyra::k8s {
namespace {

bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool HasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return Has(text, w); });
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first, as the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

ClusterErrorClass Match(std::string_view code, std::string_view message) {
  return ClusterErrorClass{std::string(code), std::string(message), true};
}

}  // namespace

ClusterErrorClass ClassifyClusterError(std::string_view text) {
  if (text.empty()) return {};
  const std::string lower = ToLower(text);
  // A view into `lower`, which has to outlive all the tests below.
  const std::string_view t = lower;

  if (Has(t, "sso session") && HasAny(t, {"expired", "invalid"})) {
    return Match("aws_sso_expired", "Your AWS SSO session has expired. Please run 'aws sso login' to refresh.");
  }
  // Two separate words, because other text may stand between them, as in "The security token
  // included in the request is expired".
  if (Has(t, "security token") && Has(t, "expired")) {
    return Match("aws_token_expired", "Your AWS security token has expired. Please refresh your credentials.");
  }
  if (HasAny(t, {"aadsts", "azure active directory"})) {
    return Match("azure_auth_expired", "Your Azure AD token has expired. Please run 'az login' to refresh.");
  }
  if (Has(t, "kubelogin")) {
    return Match("azure_kubelogin",
                 "Azure authentication failed. Please run 'kubelogin convert-kubeconfig' or 'az login'.");
  }
  // "google" alone is not enough: a time-out that merely mentions a Google host must fall through
  // to the network rules.
  if (Has(t, "gcloud") || (Has(t, "google") && Has(t, "credential"))) {
    return Match("gcp_auth_expired", "Your GCP credentials have expired. Please run 'gcloud auth login'.");
  }
  // Reached only when no provider rule matched: "exec: executable kubelogin failed" has already
  // returned azure_kubelogin.
  if (Has(t, "exec: executable") && Has(t, "failed")) {
    return Match("exec_failed",
                 "Failed to execute authentication command. Please check your kubeconfig credentials.");
  }
  if (Has(t, "getting credentials")) {
    return Match("exec_failed", "Failed to obtain cluster credentials. Please check your kubeconfig.");
  }
  // The spaces keep 401 from matching inside a longer number or name. The suffix test adds the
  // case where the code ends the text and no space follows.
  if (HasAny(t, {"the server has asked for the client to provide credentials", "unauthorized", " 401 "}) ||
      EndsWith(t, " 401")) {
    return Match("unauthorized",
                 "Authentication failed. Your credentials may have expired or be invalid for this cluster.");
  }
  if (HasAny(t, {"forbidden", " 403 "}) || EndsWith(t, " 403")) {
    return Match("forbidden", "Access denied. You may not have permission to access this cluster.");
  }
  if (HasAny(t, {"token has expired", "token expired"})) {
    return Match("token_expired", "Your authentication token has expired. Please refresh your credentials.");
  }
  // Stands before the "dial tcp" rule because a connect time-out usually contains both phrases,
  // and the time-out is the more precise answer.
  if (HasAny(t, {"i/o timeout", "context deadline exceeded"})) {
    return Match("timeout", "Connection to the cluster timed out. Please check your network connection.");
  }
  if (Has(t, "connection refused")) {
    return Match("connection_failed", "Unable to connect to the cluster. Please check if the cluster is reachable.");
  }
  if (HasAny(t, {"no such host", "dial tcp"})) {
    return Match("connection_failed",
                 "Unable to reach the cluster. Please check your network connection or VPN.");
  }
  // "x509: certificate has expired" stops here, while "x509: certificate signed by unknown
  // authority" goes on to the next rule.
  if (Has(t, "certificate") && HasAny(t, {"expired", "invalid"})) {
    return Match("cert_error", "Certificate error. The cluster certificate may be expired or invalid.");
  }
  if (Has(t, "x509")) {
    return Match("cert_error", "TLS/Certificate error. Please check your cluster's certificate configuration.");
  }
  return {};
}

}  // namespace halcyra::k8s
