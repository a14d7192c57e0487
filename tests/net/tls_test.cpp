// The peer name set before a handshake: a name OpenSSL refuses must fail the
// connection, never let it go on without a host check.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <memory>

#include "is_ok.h"

using test_support::IsOk;

namespace tallybot::net {
namespace {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

TEST(RequireCertificateFor, NamesAndAddressesOrAClearError) {
  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    std::string host;
    std::string error;    // empty: accepted
    std::string sni;      // the server name sent, if any
    std::string checked;  // the name or address the certificate must carry
  };
  const std::string longName(256, 'a');
  const Case cases[] = {
      {"DNS name", "gateway.example.com", "", "gateway.example.com", "gateway.example.com"},
      {"IPv4 literal: no SNI", "127.0.0.1", "", "", "127.0.0.1"},
      {"IPv6 literal: no SNI", "::1", "", "", "0:0:0:0:0:0:0:1"},
      {"IPv6 literal with a zone, which no certificate can name", "fe80::1%1",
       "tls: cannot check the certificate against the address fe80::1%1"},
      {"name longer than SNI allows", longName, "tls: cannot send the server name " + longName},
      {"empty name", "", "tls: cannot send the server name "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    Status got = requireCertificateFor(ssl.get(), c.host);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text.substr(0, c.error.size()), c.error) << got.error().text;
    }
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sni != nullptr ? std::string(sni) : "", c.sni);
    if (!got.ok()) continue;
    // What the handshake will hold the certificate to.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    std::string checked;
    if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0)) checked = name;
    if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
      checked = ip;
      OPENSSL_free(ip);
    }
    EXPECT_EQ(checked, c.checked);
  }
}

}  // namespace
}  // namespace tallybot::net
