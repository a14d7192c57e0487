/*
 * Loads the trust store's paths from the environment and binds a TLS session to the host it must
 * reach. Whether that host parses as an IP address picks the kind of check. A setting OpenSSL
 * refuses becomes an Error that ends with the first queued reason.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

namespace tallybot::net {
namespace {

// What OpenSSL queued about the last failure, emptied; "" when nothing.
std::string openSslReason() {
  std::string out;
  // Each call removes one entry, so the loop goes on after the first, which is the oldest and the
  // one kept.
  while (unsigned long e = ERR_get_error()) {
    if (out.empty()) {
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      out = std::string(" (") + text + ")";
    }
  }
  return out;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

TrustStore TrustStore::fromEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  return TrustStore{get("SSL_CERT_FILE"), get("SSL_CERT_DIR")};
}

Status requireCertificateFor(SSL* ssl, const std::string& host) {
  // Entries left on this thread's queue by earlier calls would otherwise show up as the reason for
  // a failure here.
  ERR_clear_error();
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error{"tls: cannot check the certificate against the address " + host + openSslReason()};
    }
    // Leaves before SNI, which carries DNS names only.
    return Status{};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Error{"tls: cannot send the server name " + host + openSslReason()};
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return Error{"tls: cannot check the certificate against the name " + host + openSslReason()};
  }
  return Status{};
}

}  // namespace tallybot::net
