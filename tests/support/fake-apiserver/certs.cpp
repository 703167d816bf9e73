#include "certs.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halcyra::fake {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

struct Spec {
  std::string cn;
  std::string org;
  bool ca = false;
  bool server = false;
  std::vector<std::string> extra_names;  // DNS names besides the default ones
  long not_before = -3600;      // seconds from now
  long not_after = 86400 * 365;
};

CertPtr MakeCert(const Spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.org.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.org.c_str()), -1,
                               -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (spec.ca) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
    AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), iss, NID_ext_key_usage, spec.server ? "serverAuth" : "clientAuth");
    AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    if (spec.server) {
      std::string names = "DNS:localhost,DNS:kubernetes,IP:127.0.0.1";
      for (const auto& extra : spec.extra_names) names += ",DNS:" + extra;
      AddExt(cert.get(), iss, NID_subject_alt_name, names.c_str());
    }
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

Result<TlsMaterial> MakeTlsMaterial(bool expired_server, const std::vector<std::string>& extra_names) {
  KeyPtr ca_key = NewKey(), server_key = NewKey(), client_key = NewKey();
  if (!ca_key || !server_key || !client_key) return Fail("fake apiserver: cannot make keys");
  CertPtr ca = MakeCert({.cn = "fake-ca", .ca = true}, ca_key.get(), nullptr, nullptr);
  Spec server_spec{.cn = "kube-apiserver", .server = true, .extra_names = extra_names};
  if (expired_server) {
    server_spec.not_before = -86400 * 30;
    server_spec.not_after = -86400;
  }
  CertPtr server = MakeCert(server_spec, server_key.get(), ca.get(), ca_key.get());
  CertPtr client = MakeCert({.cn = "fake-admin", .org = "system:masters"}, client_key.get(), ca.get(), ca_key.get());
  TlsMaterial m;
  m.ca_cert = CertPem(ca.get());
  m.ca_key = KeyPem(ca_key.get());
  m.server_cert = CertPem(server.get());
  m.server_key = KeyPem(server_key.get());
  m.client_cert = CertPem(client.get());
  m.client_key = KeyPem(client_key.get());
  return m;
}

Result<std::pair<std::string, std::string>> MakeClientCert(const TlsMaterial& ca, const std::string& user,
                                                           const std::string& group) {
  BioPtr cb(BIO_new_mem_buf(ca.ca_cert.data(), static_cast<int>(ca.ca_cert.size())));
  BioPtr kb(BIO_new_mem_buf(ca.ca_key.data(), static_cast<int>(ca.ca_key.size())));
  CertPtr ca_cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  KeyPtr ca_key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!ca_cert || !ca_key) return Fail("fake apiserver: cannot read the CA");
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert({.cn = user, .org = group}, key.get(), ca_cert.get(), ca_key.get());
  return std::make_pair(CertPem(cert.get()), KeyPem(key.get()));
}

}  // namespace halcyra::fake
