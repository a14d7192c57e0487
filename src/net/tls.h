// Where the trusted root certificates come from. By default the system's
// store; SSL_CERT_FILE / SSL_CERT_DIR override it, as OpenSSL itself does.
#pragma once

#include <string>

namespace tallybot::net {

struct TrustStore {
  std::string caFile;  // SSL_CERT_FILE, empty when unset
  std::string caDir;   // SSL_CERT_DIR, empty when unset

  static TrustStore fromEnvironment();
};

}  // namespace tallybot::net
