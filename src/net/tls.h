// TLS trust: where the trusted root certificates come from, and which name
// the peer's certificate must carry.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace tallybot::net {

// By default the system's store; SSL_CERT_FILE / SSL_CERT_DIR override it, as
// OpenSSL itself does.
struct TrustStore {
  std::string caFile;  // SSL_CERT_FILE, empty when unset
  std::string caDir;   // SSL_CERT_DIR, empty when unset

  static TrustStore fromEnvironment();
};

// Before the handshake on `ssl`: the certificate must name `host` (a DNS name,
// or an IP literal without brackets), and a name goes out as SNI. OpenSSL
// reports a setting it refuses only by its return value; unchecked, the
// handshake would go on with no host check at all, so a refusal is an error.
[[nodiscard]] Status requireCertificateFor(SSL* ssl, const std::string& host);

}  // namespace tallybot::net
