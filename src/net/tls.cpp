#include "net/tls.h"

#include <cstdlib>

namespace tallybot::net {

TrustStore TrustStore::fromEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  return TrustStore{get("SSL_CERT_FILE"), get("SSL_CERT_DIR")};
}

}  // namespace tallybot::net
