// Sprig's key and certificate generators (genPrivateKey, genCA,
// genSelfSignedCert, genSignedCert and their WithKey forms, buildCustomCert),
// randBytes and its AES (encryptAES, decryptAES) over OpenSSL, and bcrypt
// and htpasswd over the system's crypt library: the same key types and sizes, PEM blocks and certificate
// fields (common name, IP and DNS alternative names, validity in days from
// now, key usages, a random 128-bit serial) as Sprig's. Their bytes are new
// on every call, as Sprig's are.
#include <arpa/inet.h>
#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/base64.h"
#include "helm/template/gofmt.h"
#include "helm/template/sprig_text.h"

namespace halcyra::helm::tmpl {
namespace {

using Args = std::vector<Value>;
using P = Param;

// Never returns, so a caller can use a checked value straight after the test, as AsCertificate
// does when it dereferences its pointer.
[[noreturn]] void Throw(std::string msg) { throw FuncError{std::move(msg)}; }

// Pkey and Cert own their OpenSSL objects through these deleters, so a FuncError thrown halfway
// through MakeCertificate still frees the keys and the unfinished certificate.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// encoding/pem: 64 characters a line.
std::string Pem(std::string_view type, std::string_view der) {
  std::string b64 = EncodeBase64(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // substr clamps the last piece: 100 base64 characters become lines of 64 and 36, and empty input
  // gives no body lines at all.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + fmt::format("-----END {}-----\n", type);
}

// Sprig's PEM block of a key: PKCS #1 for RSA, SEC 1 for ECDSA, PKCS #8 for
// the others.
std::string KeyPem(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  // Ed25519 has no format of its own and takes the PKCS #8 structure. The PEM label chosen in the
  // return statement has to follow the same split, because readers choose their decoder by that
  // label.
  const char* structure = id == EVP_PKEY_RSA || id == EVP_PKEY_EC ? "type-specific" : "PrivateKeyInfo";
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) Throw("error pem-encoding key");
  // The encoder allocated the buffer, so its bytes are copied out before OPENSSL_free releases it.
  std::string der(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return Pem(id == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : id == EVP_PKEY_EC ? "EC PRIVATE KEY" : "PRIVATE KEY", der);
}

// An unknown name or a failed generation gives an empty Pkey, which the caller has to test. The
// two RSA names differ only in size: NewRsa asks for "rsa", genPrivateKey for "rsa4096".
Pkey Generate(const std::string& type) {
  EVP_PKEY* key = nullptr;
  // The key size travels through a variadic call that reads it back as a size_t, so a plain int
  // literal would have the wrong width.
  if (type == "rsa4096") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
  else if (type == "rsa") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (type == "ecdsa") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (type == "ed25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return Pkey(key);
}

// Sprig's parsePrivateKeyPEM: the first PEM block, as PKCS #1, SEC 1 or
// PKCS #8.
Pkey ParseKeyPem(const std::string& pem) {
  // The BIO reads pem's own bytes without copying them, so pem must outlive it. It is freed before
  // the result is tested, which keeps the throwing path from leaking it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) Throw("error parsing private key: no PEM data found");
  return Pkey(key);
}

// Takes the first certificate in the text and ignores a chain that follows it.
Cert ParseCertPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) Throw("unable to decode certificate");
  return Cert(x);
}

// Sprig's certificate struct: Cert and Key, both PEM.
class Certificate : public Object {
 public:
  Certificate(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  std::string TypeName() const override { return "sprig.certificate"; }
  // An empty optional means the name is unknown, while a Result holds the answer. The names
  // accepted here and in IsField have to stay the same.
  std::optional<Result<Value>> Invoke(std::string_view name, std::span<const Value>) const override {
    if (name == "Cert") return Result<Value>(Value(cert_));
    if (name == "Key") return Result<Value>(Value(key_));
    return std::nullopt;
  }
  bool IsField(std::string_view name) const override { return name == "Cert" || name == "Key"; }
  std::string Print() const override { return "{" + cert_ + " " + key_ + "}"; }
  std::optional<Value> AsValue() const override { return Value(Map{{"Cert", Value(cert_)}, {"Key", Value(key_)}}); }

 private:
  std::string cert_, key_;
};

Value Wrap(std::string cert, std::string key) {
  return Value(std::shared_ptr<const Object>(std::make_shared<Certificate>(std::move(cert), std::move(key))));
}

// The reference points into the object held by v, so it is good only while v keeps that object
// alive.
const Certificate& AsCertificate(const Value& v) {
  const auto* c = v.is_object() ? dynamic_cast<const Certificate*>(&v.as_object()) : nullptr;
  if (!c) Throw(fmt::format("wrong type for value; expected sprig.certificate; got {}", TypeName(v)));
  return *c;
}

// Nil counts as an empty list, which is how genCA passes no alternative names. Any other non-list
// throws, and so does the first element that is not a string, with `what` opening that message.
std::vector<std::string> Strings(const Value& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.is_nil()) return out;
  if (!v.is_list()) Throw(fmt::format("wrong type for value; expected []interface {{}}; got {}", TypeName(v)));
  for (const Value& e : v.as_list()) {
    if (!e.is_string()) Throw(fmt::format("{}: {} is not a string", what, PrintValue(e)));
    out.push_back(e.as_string());
  }
  return out;
}

// The context gives OpenSSL the issuer and subject certificates from which computed values such as
// "hash" are derived. X509_add_ext stores a copy (-1 appends it), so the extension made here is
// freed here.
void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Throw(fmt::format("error creating certificate: extension {}", OBJ_nid2sn(nid)));
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Sprig's getBaseCertTemplate and getCertAndKey: the certificate of
// `subject_key`, signed by `signer_key` as `issuer` (itself when null).
Value MakeCertificate(const std::string& cn, const Value& ips_arg, const Value& dns_arg, int64_t days, bool is_ca,
                      EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* signer_key) {
  // Both lists are checked before the first OpenSSL object is made, so a bad argument throws with
  // nothing to release.
  std::vector<std::string> ips = Strings(ips_arg, "error parsing ip");
  std::vector<std::string> dns = Strings(dns_arg, "error processing alternate dns name");
  std::string san;
  for (const auto& ip : ips) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
      Throw(fmt::format("error parsing ip: {}", ip));
    }
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;

  Cert x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  BIGNUM* serial = BN_new();
  BIGNUM* bound = BN_new();
  // Setting bit 128 makes the bound 2^128, and BN_rand_range draws from zero up to one below it.
  BN_set_bit(bound, 128);
  BN_rand_range(serial, bound);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()));
  BN_free(serial);
  BN_free(bound);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied into the certificate, so the local one can be freed at once. The subject
  // has to be set before the issuer, because a self-signed certificate reads its issuer name back
  // from it.
  X509_set_subject_name(x.get(), name);
  X509_NAME_free(name);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // Days become seconds counted from now: 365 gives 31536000.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(x.get(), subject_key);
  X509* parent = issuer ? issuer : x.get();
  AddExt(x.get(), parent, NID_key_usage,
         is_ca ? "critical,digitalSignature,keyEncipherment,keyCertSign" : "critical,digitalSignature,keyEncipherment");
  AddExt(x.get(), parent, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(x.get(), parent, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come first.
  if (is_ca) AddExt(x.get(), parent, NID_subject_key_identifier, "hash");
  if (!san.empty()) AddExt(x.get(), parent, NID_subject_alt_name, san.c_str());
  int id = EVP_PKEY_get_base_id(signer_key);
  // Ed25519 hashes internally and must be given no digest. The choice depends on the signer's key,
  // not the subject's, as the two may be of different types.
  const EVP_MD* md = id == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers every field and extension set above; a change
  // after it would make the signature invalid.
  if (X509_sign(x.get(), signer_key, md) == 0) Throw("error creating certificate: signing failed");
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and it is released once Pem
  // has read it.
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) Throw("error pem-encoding certificate");
  std::string cert = Pem("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  // The key handed back belongs to the new certificate; the signer's key is not part of the
  // result.
  return Wrap(std::move(cert), KeyPem(subject_key));
}

Pkey NewRsa() {
  Pkey key = Generate("rsa");
  if (!key) Throw("error generating rsa key");
  return key;
}


// Sprig's AES: AES-256-CBC under the password's first 32 bytes (zero
// padded), PKCS #7 padding, the random IV before the ciphertext, base64.
std::string Aes(const std::string& password, std::string_view in, const unsigned char* iv, bool encrypt) {
  unsigned char key[32] = {};
  std::memcpy(key, password.data(), std::min<size_t>(32, password.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
  // OpenSSL's padding is off because encryptAES adds the padding and decryptAES strips it. The
  // input therefore has to be a multiple of 16 bytes long.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One spare block gives the cipher the room its interface may ask for; the resize below trims
  // the string to the bytes really written.
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Go's bcrypt at its default cost (10), "$2a$" hashes, as Sprig's bcrypt.
std::string Bcrypt(const std::string& password) {
  // Failures come back as the function's text instead of being thrown, so rendering goes on with
  // the message in place of the hash.
  if (password.size() > 72) return "failed to encrypt string with bcrypt: bcrypt: password length exceeds 72 bytes";
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt's randomness itself.
  if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt, sizeof salt)) {
    return "failed to encrypt string with bcrypt: no salt";
  }
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  // A result starting with '*' is the library's failure token. The hash lies inside data, so
  // returning it as a std::string copies it before data goes away.
  if (!hash || hash[0] == '*') return "failed to encrypt string with bcrypt: hashing failed";
  return hash;
}

}  // namespace

void AddSprigCrypto(FuncMap& f) {
  auto def = [&](const char* name, std::vector<P> params, std::optional<P> variadic, auto fn) {
    f[name] = FuncDef{std::move(params), variadic, fn};
  };
  const std::optional<P> none;
  def("genPrivateKey", {P::kString}, none, [](CallContext&, Args& a) {
    const std::string& type = a[0].as_string();
    if (type == "dsa") Throw("failed to generate dsa params: DSA keys are not generated here");
    // This check comes before Generate, so its internal name "rsa4096" is not open to templates:
    // it yields "Unknown type rsa4096". Only "dsa" throws; other unknown types return text.
    if (!type.empty() && type != "rsa" && type != "ecdsa" && type != "ed25519") return Value("Unknown type " + type);
    Pkey key = Generate(type.empty() || type == "rsa" ? "rsa4096" : type);
    if (!key) return Value(std::string("failed to generate private key"));
    return Value(KeyPem(key.get()));
  });
  def("genCA", {P::kString, P::kInt}, none, [](CallContext&, Args& a) {
    // One key is both subject and signer, and the null issuer makes the certificate name itself as
    // issuer.
    Pkey key = NewRsa();
    return MakeCertificate(a[0].as_string(), Value(), Value(), a[1].as_int(), true, key.get(), nullptr, key.get());
  });
  def("genCAWithKey", {P::kString, P::kInt, P::kString}, none, [](CallContext&, Args& a) {
    Pkey key = ParseKeyPem(a[2].as_string());
    return MakeCertificate(a[0].as_string(), Value(), Value(), a[1].as_int(), true, key.get(), nullptr, key.get());
  });
  def("genSelfSignedCert", {P::kString, P::kAny, P::kAny, P::kInt}, none, [](CallContext&, Args& a) {
    Pkey key = NewRsa();
    return MakeCertificate(a[0].as_string(), a[1], a[2], a[3].as_int(), false, key.get(), nullptr, key.get());
  });
  def("genSelfSignedCertWithKey", {P::kString, P::kAny, P::kAny, P::kInt, P::kString}, none,
      [](CallContext&, Args& a) {
        Pkey key = ParseKeyPem(a[4].as_string());
        return MakeCertificate(a[0].as_string(), a[1], a[2], a[3].as_int(), false, key.get(), nullptr, key.get());
      });
  // The authority has to be a Certificate object, as genCA or buildCustomCert returns; a map with
  // the same entries is refused. The subject's key is made or parsed before this body runs, so its
  // errors come ahead of the authority's.
  auto signed_cert = [](Args& a, Pkey key) {
    const Certificate& ca = AsCertificate(a[4]);
    Cert issuer = ParseCertPem(ca.cert());
    Pkey signer = ParseKeyPem(ca.key());
    return MakeCertificate(a[0].as_string(), a[1], a[2], a[3].as_int(), false, key.get(), issuer.get(), signer.get());
  };
  def("genSignedCert", {P::kString, P::kAny, P::kAny, P::kInt, P::kAny}, none,
      [=](CallContext&, Args& a) { return signed_cert(a, NewRsa()); });
  def("genSignedCertWithKey", {P::kString, P::kAny, P::kAny, P::kInt, P::kAny, P::kString}, none,
      [=](CallContext&, Args& a) { return signed_cert(a, ParseKeyPem(a[5].as_string())); });
  def("bcrypt", {P::kString}, none, [](CallContext&, Args& a) { return Value(Bcrypt(a[0].as_string())); });
  def("htpasswd", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    const std::string& user = a[0].as_string();
    // The colon separates user from hash in an htpasswd line, so a name containing one could not
    // be read back.
    if (user.find(':') != std::string::npos) return Value("invalid username: " + user);
    return Value(user + ":" + Bcrypt(a[1].as_string()));
  });
  def("randBytes", {P::kInt}, none, [](CallContext&, Args& a) {
    int64_t n = a[0].as_int();
    if (n < 0) Throw(fmt::format("runtime error: makeslice: len out of range"));
    std::string buf(static_cast<size_t>(n), '\0');
    if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n));
    // The count is of raw bytes, not characters: 16 bytes come out as 24 base64 characters.
    return Value(EncodeBase64(buf));
  });
  def("encryptAES", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    const std::string& plain = a[1].as_string();
    if (plain.empty()) return Value("");
    std::string content = plain;
    // The pad is 1 to 16 bytes, each holding the pad's length: 5 bytes of text get 11 bytes of
    // value 11, and 16 bytes get a whole extra block. Decryption can therefore count on a last
    // byte to read.
    size_t pad = 16 - content.size() % 16;
    content.append(pad, static_cast<char>(pad));
    unsigned char iv[16];
    RAND_bytes(iv, 16);
    // The IV leads the output because decryptAES takes the first 16 bytes as IV. Five bytes of
    // text thus become 32 bytes before base64.
    std::string out(reinterpret_cast<char*>(iv), 16);
    out += Aes(a[0].as_string(), content, iv, true);
    return Value(EncodeBase64(out));
  });
  def("decryptAES", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    const std::string& b64 = a[1].as_string();
    if (b64.empty()) return Value("");
    auto crypt = DecodeBase64(b64);
    if (!crypt) Throw(crypt.error().message());
    // Checked before the substr below, which would otherwise throw std::out_of_range instead of a
    // FuncError.
    if (crypt->size() < 16) {
      Throw(fmt::format("runtime error: slice bounds out of range [:16] with capacity {}", crypt->size()));
    }
    std::string_view body = std::string_view(*crypt).substr(16);
    if (body.size() % 16 != 0) Throw("crypto/cipher: input not full blocks");
    // An IV with nothing behind it would leave plain empty, and plain.back() needs at least one
    // byte.
    if (body.empty()) Throw("runtime error: index out of range [-1]");
    std::string plain = Aes(a[0].as_string(), body, reinterpret_cast<const unsigned char*>(crypt->data()), false);
    auto pad = static_cast<unsigned char>(plain.back());
    // A wrong password usually shows up here: a last byte of 200 after 16 decrypted bytes reports
    // [:-184]. The test also keeps the subtraction in the resize from wrapping around.
    if (pad > plain.size()) {
      Throw(fmt::format("runtime error: slice bounds out of range [:{}]", static_cast<int64_t>(plain.size()) - pad));
    }
    plain.resize(plain.size() - pad);
    return Value(plain);
  });
  def("buildCustomCert", {P::kString, P::kString}, none, [](CallContext&, Args& a) {
    auto cert = DecodeBase64(a[0].as_string());
    if (!cert) Throw("unable to decode base64 certificate");
    auto key = DecodeBase64(a[1].as_string());
    if (!key) Throw("unable to decode base64 private key");
    // Both parses serve only as checks that throw on unreadable input; their results are dropped.
    // The decoded text is kept as given, so further PEM blocks behind the first certificate
    // survive.
    ParseCertPem(*cert);
    ParseKeyPem(*key);
    return Wrap(*cert, *key);
  });
}

}  // namespace halcyra::helm::tmpl
