// A private certificate authority made in memory with the OpenSSL API, and
// the leaf certificates it signs, one per name, cached.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace chatsim {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class CertAuthority {
 public:
  // Nullptr and a reason on failure.
  static std::unique_ptr<CertAuthority> create(const std::string& commonName, std::string* error);

  std::string certPem() const;
  // A leaf for `name` (a DNS name or an IP literal) signed by this CA; the
  // key is shared by all leaves. Nullptr when OpenSSL fails.
  X509* leaf(const std::string& name);
  EVP_PKEY* leafKey() const { return leafKey_.get(); }

 private:
  CertAuthority() = default;

  PkeyPtr key_;
  X509Ptr cert_;
  PkeyPtr leafKey_;
  std::mutex mu_;
  std::map<std::string, X509Ptr> leaves_;  // GUARDED_BY(mu_)
};

}  // namespace chatsim
