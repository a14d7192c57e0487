/*
 * Builds a self-signed P-256 root in memory and issues server certificates from it on demand. The
 * root and the leaves start from the same skeleton, get their extensions one by one and are signed
 * last, since the signature covers everything set before it. The CA has two key pairs: one signs,
 * the other is the public key in each leaf. Finished leaves stay in a map that a mutex guards, so
 * asking again for a name returns the same certificate.
 */
#include "cert_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace chatsim {

namespace {

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure on this
// thread is not blamed on this one.
std::string opensslError(const char* what) {
  std::string out = what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

PkeyPtr newKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from them. The subject's public key must therefore be set already, and the issuer
// must already carry its subject key identifier.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The skeleton every certificate shares: version 3, a random serial, one
// hour of backdating for clock skew, a month of validity.
X509Ptr newCert(EVP_PKEY* key, const std::string& commonName) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // The encoded version counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("chat-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

bool isIpLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::unique_ptr<CertAuthority> CertAuthority::create(const std::string& commonName, std::string* error) {
  std::unique_ptr<CertAuthority> ca(new CertAuthority);
  ca->key_ = newKey();
  ca->leafKey_ = newKey();
  if (!ca->key_ || !ca->leafKey_) {
    if (error) *error = opensslError("key generation failed");
    return nullptr;
  }
  ca->cert_ = newCert(ca->key_.get(), commonName);
  X509* cert = ca->cert_.get();
  // Naming itself as issuer makes this the root.
  if (cert == nullptr || X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1 ||
      !addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, ca->key_.get(), EVP_sha256()) == 0) {
    if (error) *error = opensslError("CA certificate failed");
    return nullptr;
  }
  return ca;
}

std::string CertAuthority::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The cache keeps ownership: callers must not free the pointer, which is valid as long as this
// object lives. The lock is held through creation, so two threads asking for one new name get one
// certificate. Failures are not cached.
X509* CertAuthority::leaf(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = leaves_.find(name); it != leaves_.end()) return it->second.get();
  // A common name holds at most 64 characters; the SAN carries the name anyway.
  X509Ptr cert = newCert(leafKey_.get(), name.size() <= 64 && !name.empty() ? name : "chat-sim leaf");
  if (!cert) return nullptr;
  X509* c = cert.get();
  bool ok = X509_set_issuer_name(c, X509_get_subject_name(cert_.get())) == 1 &&
            addExt(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            addExt(c, cert_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExt(c, cert_.get(), NID_ext_key_usage, "serverAuth") &&
            addExt(c, cert_.get(), NID_subject_key_identifier, "hash") &&
            addExt(c, cert_.get(), NID_authority_key_identifier, "keyid:always");
  // A name that cannot stand in a SAN (odd characters) still gets a
  // certificate; the client's name check is what should refuse it.
  if (ok && !name.empty()) addExt(c, cert_.get(), NID_subject_alt_name, (isIpLiteral(name) ? "IP:" : "DNS:") + name);
  // A refused SAN leaves errors in this thread's queue, where a later TLS call could take them for
  // its own.
  ERR_clear_error();
  if (!ok || X509_sign(c, key_.get(), EVP_sha256()) == 0) {
    ERR_clear_error();
    return nullptr;
  }
  return leaves_.emplace(name, std::move(cert)).first->second.get();
}

}  // namespace chatsim
