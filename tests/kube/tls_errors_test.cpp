/*
 * Pins the texts that TLS failures are reported with, which follow the wording of Go's TLS and
 * x509 errors although the failures come from OpenSSL. There are three sources: a host that
 * doesn't match the certificate's names, a verification code for the chain, and the reason text of
 * a failed handshake. The first two share a prefix and always give a text, at least for the inputs
 * here, while a handshake reason may have no counterpart and then gives none. The last test covers
 * the telling apart of addresses and names.
 */
#include "kube/transport/tls_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace halcyra::kube {
namespace {

using ::testing::MatchesRegex;

// Stands before hostname and chain failures only; handshake texts are compared without it.
constexpr std::string_view kPrefix = "tls: failed to verify certificate: ";

TEST(HostnameFailureText, ListsTheNamesOfTheKindTheHostIs) {
  const struct {
    const char* what;
    CertificateNames names;
    const char* host;
    const char* text;
  } cases[] = {
      {"dns names", {{"kube.internal", "kubernetes"}, {"10.0.0.1"}, "kube"}, "other.internal",
       "x509: certificate is valid for kube.internal, kubernetes, not other.internal"},
      {"ip names", {{"kube.internal"}, {"10.0.0.1", "::1"}, ""}, "127.0.0.1",
       "x509: certificate is valid for 10.0.0.1, ::1, not 127.0.0.1"},
      {"no ip names", {{"localhost"}, {}, ""}, "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"no ip names, v6", {{}, {}, ""}, "::1",
       "x509: cannot validate certificate for ::1 because it doesn't contain any IP SANs"},
      {"no dns names", {{}, {"10.0.0.1"}, "other"}, "kube.internal",
       "x509: certificate is not valid for any names, but wanted to match kube.internal"},
      {"common name only", {{}, {}, "Kube.Internal"}, "kube.internal",
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"another common name", {{}, {}, "other"}, "kube.internal",
       "x509: certificate is not valid for any names, but wanted to match kube.internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostnameFailureText(c.names, c.host), std::string(kPrefix) + c.text);
  }
}

// Several OpenSSL codes fall together into "unknown authority", because Go has one error for them.
TEST(ChainFailureText, GivesGoTextsForOpenSslCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "x509: certificate signed by unknown authority"},
      {X509_V_ERR_INVALID_CA,
       "x509: certificate signed by unknown authority (possibly because of \"x509: invalid signature\")"},
      {X509_V_ERR_CERT_REVOKED, "x509: certificate revoked"},
      {X509_V_ERR_CERT_HAS_EXPIRED, "x509: certificate has expired or is not yet valid"},  // period unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Both validity bounds are empty here, so the expiry text ends without saying which one was
    // crossed.
    EXPECT_EQ(ChainFailureText(ChainFailure{c.code, "", ""}), std::string(kPrefix) + c.text);
  }
}

// The text contains the current time, so it is matched by a pattern, which MatchesRegex applies to
// the whole string. The bounds lie far in the past or future to keep the result independent of the
// clock. Only the bound that was crossed is named: the end for an expired certificate, the start
// for an early one.
TEST(ChainFailureText, NamesTheBoundAnExpiryCrossed) {
  const std::string now = "current time [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
  ChainFailure expired{X509_V_ERR_CERT_HAS_EXPIRED, "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z"};
  EXPECT_THAT(ChainFailureText(expired),
              MatchesRegex(std::string(kPrefix) + "x509: certificate has expired or is not yet valid: " + now +
                           " is after 2021-01-01T00:00:00Z"));
  ChainFailure early{X509_V_ERR_CERT_NOT_YET_VALID, "2999-01-01T00:00:00Z", "3000-01-01T00:00:00Z"};
  EXPECT_THAT(ChainFailureText(early),
              MatchesRegex(std::string(kPrefix) + "x509: certificate has expired or is not yet valid: " + now +
                           " is before 2999-01-01T00:00:00Z"));
}

// The reason is found inside a longer text, whether an error code stands before it or a library
// name after it. Alerts sent by the other side become "remote error", while a wrong version number
// or an excessive length means that the peer's answer was no TLS record.
TEST(HandshakeFailureText, MapsOpenSslReasonsToGoTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"tlsv13 alert certificate required (SSL routines)", "remote error: tls: certificate required"},
      {"error:0A000412:SSL routines::sslv3 alert bad certificate", "remote error: tls: bad certificate"},
      {"tlsv1 alert unknown ca", "remote error: tls: unknown certificate authority"},
      {"sslv3 alert handshake failure", "remote error: tls: handshake failure"},
      {"sslv3 alert certificate expired", "remote error: tls: expired certificate"},
      {"tlsv1 alert protocol version", "remote error: tls: protocol version not supported"},
      {"tlsv1 alert internal error", "remote error: tls: internal error"},
      {"tlsv1 alert access denied", "remote error: tls: access denied"},
      {"wrong version number", "tls: first record does not look like a TLS handshake"},
      {"packet length too long", "tls: first record does not look like a TLS handshake"},
      {"unexpected eof while reading", "EOF"},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(reason);
    auto got = HandshakeFailureText(reason);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, text);
  }
  // Reasons without a counterpart give no value, so a caller can tell them from translated ones.
  EXPECT_FALSE(HandshakeFailureText("certificate verify failed").has_value());
  EXPECT_FALSE(HandshakeFailureText("Connection reset by peer").has_value());
}

// The whole text has to be an address. A name that merely starts with one is refused, and so is
// the bracketed IPv6 form used in URLs.
TEST(IsIPAddress, TellsAddressesFromNames) {
  EXPECT_TRUE(IsIPAddress("127.0.0.1"));
  EXPECT_TRUE(IsIPAddress("::1"));
  EXPECT_TRUE(IsIPAddress("fe80::1"));
  EXPECT_FALSE(IsIPAddress("[::1]"));
  EXPECT_FALSE(IsIPAddress("localhost"));
  EXPECT_FALSE(IsIPAddress("127.0.0.1.nip.io"));
  EXPECT_FALSE(IsIPAddress(""));
}

}  // namespace
}  // namespace halcyra::kube
