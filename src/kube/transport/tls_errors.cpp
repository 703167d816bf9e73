/*
 * Turns OpenSSL's verification and handshake results into the wording of Go's TLS library.
 * ReadCertificateNames and MakeChainFailure copy what an error needs out of an X509 into plain
 * strings, so the text can be built after the certificate is gone. ChainFailureText and
 * HostnameFailureText then put the shared prefix before their message, while HandshakeFailureText
 * maps a reason string through a table and adds no prefix. An empty string stands for a date or
 * name that is not known.
 */
#include "kube/transport/tls_errors.h"

#include <arpa/inet.h>

#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/strings.h"

namespace halcyra::kube {
namespace {

constexpr std::string_view kPrefix = "tls: failed to verify certificate: ";

// Expects UTC fields, since the Z is fixed. struct tm counts years from 1900 and months from 0, so
// tm_year 125 and tm_mon 0 print as 2025-01.
std::string FormatTm(const struct tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Asn1TimeRFC3339(const ASN1_TIME* t) {
  struct tm tm {};
  // The empty result is what ChainFailureText tests before it names a bound.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return FormatTm(tm);
}

std::string NowRFC3339() {
  time_t raw = time(nullptr);
  struct tm tm {};
  gmtime_r(&raw, &tm);
  return FormatTm(tm);
}

}  // namespace

bool IsIPAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes of buf
  // hold the larger, IPv6 result.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

CertificateNames ReadCertificateNames(X509* cert) {
  CertificateNames out;
  if (cert == nullptr) return out;
  // The decoded list belongs to this function and is freed below; the names are copied out first.
  // Null means there is no readable subjectAltName, and both lists stay empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) {
        const auto* s = n->d.dNSName;
        out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      } else if (n->type == GEN_IPADD) {
        const auto* s = n->d.iPAddress;
        // buf stays empty unless the entry is 4 or 16 bytes long, so an address of another length
        // is left out of the list.
        char buf[INET6_ADDRSTRLEN] = {};
        int len = ASN1_STRING_length(s);
        const unsigned char* p = ASN1_STRING_get0_data(s);
        if (len == 4) inet_ntop(AF_INET, p, buf, sizeof buf);
        if (len == 16) inet_ntop(AF_INET6, p, buf, sizeof buf);
        if (buf[0] != 0) out.ips.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(names);
  }
  // Without a common name cn stays empty; one longer than 255 bytes is cut to fit.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  out.common_name = cn;
  return out;
}

ChainFailure MakeChainFailure(int code, X509* cert) {
  ChainFailure f;
  f.code = code;
  if (cert != nullptr) {
    f.not_before = Asn1TimeRFC3339(X509_get0_notBefore(cert));
    f.not_after = Asn1TimeRFC3339(X509_get0_notAfter(cert));
  }
  return f;
}

std::string ChainFailureText(const ChainFailure& f) {
  std::string text(kPrefix);
  switch (f.code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      text += "x509: certificate has expired or is not yet valid";
      // The code picks which bound is quoted, and an unknown bound leaves the general sentence
      // alone. The current time is read while the text is built, not when verification failed.
      if (f.code == X509_V_ERR_CERT_HAS_EXPIRED && !f.not_after.empty()) {
        text += fmt::format(": current time {} is after {}", NowRFC3339(), f.not_after);
      } else if (f.code == X509_V_ERR_CERT_NOT_YET_VALID && !f.not_before.empty()) {
        text += fmt::format(": current time {} is before {}", NowRFC3339(), f.not_before);
      }
      return text;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return text + "x509: certificate signed by unknown authority";
    case X509_V_ERR_INVALID_CA:
      return text + "x509: certificate signed by unknown authority (possibly because of \"x509: invalid signature\")";
    default:
      return text + "x509: " + X509_verify_cert_error_string(f.code);
  }
}

std::string HostnameFailureText(const CertificateNames& names, std::string_view host) {
  std::string text(kPrefix);
  // Applies to a certificate with neither DNS nor IP names whose common name would have matched:
  // Go ignores that field, so the message says why a seemingly right name is refused.
  if (names.dns.empty() && names.ips.empty() && !names.common_name.empty() && EqualFold(names.common_name, host)) {
    return text + "x509: certificate relies on legacy Common Name field, use SANs instead";
  }
  std::string valid;
  if (IsIPAddress(host)) {
    if (names.ips.empty()) {
      return text + fmt::format("x509: cannot validate certificate for {} because it doesn't contain any IP SANs", host);
    }
    valid = fmt::format("{}", fmt::join(names.ips, ", "));
  } else {
    valid = fmt::format("{}", fmt::join(names.dns, ", "));
  }
  if (valid.empty()) return text + fmt::format("x509: certificate is not valid for any names, but wanted to match {}", host);
  return text + fmt::format("x509: certificate is valid for {}, not {}", valid, host);
}

std::optional<std::string_view> HandshakeFailureText(std::string_view reason) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"alert certificate required", "remote error: tls: certificate required"},
      {"alert bad certificate", "remote error: tls: bad certificate"},
      {"alert unknown ca", "remote error: tls: unknown certificate authority"},
      {"alert handshake failure", "remote error: tls: handshake failure"},
      {"alert certificate expired", "remote error: tls: expired certificate"},
      {"alert protocol version", "remote error: tls: protocol version not supported"},
      {"alert internal error", "remote error: tls: internal error"},
      {"alert access denied", "remote error: tls: access denied"},
      {"wrong version number", "tls: first record does not look like a TLS handshake"},
      {"packet length too long", "tls: first record does not look like a TLS handshake"},
      {"unexpected eof", "EOF"},
  };
  // Substring search copes with the protocol prefix OpenSSL puts before an alert, as in "tlsv1
  // alert unknown ca". The first hit wins, and the returned view points at a literal, so it
  // outlives `reason`.
  for (const auto& [needle, text] : kTexts) {
    if (reason.find(needle) != std::string_view::npos) return text;
  }
  return std::nullopt;
}

}  // namespace halcyra::kube
