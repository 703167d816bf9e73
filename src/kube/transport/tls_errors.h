// Go's crypto/tls and crypto/x509 texts for TLS failures that OpenSSL saw,
// so that the HTTP transport and the WebSocket client report a refused
// certificate or a failed handshake in the same words as kubectl.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace halcyra::kube {

// Whether `host` (without brackets) is an IPv4 or IPv6 address: a
// certificate must then hold it as an IP name, and it is sent without SNI.
bool IsIPAddress(std::string_view host);

// The names a leaf certificate holds, as a host name error lists them.
struct CertificateNames {
  std::vector<std::string> dns;  // subjectAltName DNS entries
  std::vector<std::string> ips;  // subjectAltName IP entries, as text
  std::string common_name;
};
CertificateNames ReadCertificateNames(X509* cert);

// The first error OpenSSL's chain verification reported, with the validity
// period (RFC 3339) of the certificate that had it.
struct ChainFailure {
  int code = 0;  // X509_V_OK: none
  std::string not_before;
  std::string not_after;
};
// `cert` may be null (the period is then unknown).
ChainFailure MakeChainFailure(int code, X509* cert);

// "tls: failed to verify certificate: x509: ..." for a chain refused with
// failure.code (not X509_V_OK); an expiry names the current time and the
// bound it crossed when the period is known.
std::string ChainFailureText(const ChainFailure& failure);

// The same for a verified chain whose leaf does not hold `host` (a DNS name
// or an IP address, without brackets).
std::string HostnameFailureText(const CertificateNames& names, std::string_view host);

// Go's text for a handshake that failed for the reason OpenSSL gives in
// `reason` (an alert from the peer, a peer that does not speak TLS, an
// early end); nullopt for a reason Go has no text of its own for.
std::optional<std::string_view> HandshakeFailureText(std::string_view reason);

}  // namespace halcyra::kube
