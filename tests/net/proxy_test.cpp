// The proxy choice: which variables count, how NO_PROXY excludes the host,
// and how the proxy URL is read.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "is_ok.h"

using test_support::IsOk;

namespace tallybot::net {
namespace {

constexpr const char* kHost = "gateway.example.com";

struct Expect {
  std::optional<Proxy::Kind> kind;  // unset: direct
  std::string host;
  std::uint16_t port = 0;
  bool credentials = false;
  std::string user, password;
};

Expect connectTo(std::string host, std::uint16_t port) { return {Proxy::Kind::HttpConnect, host, port}; }
Expect socksTo(std::string host, std::uint16_t port) { return {Proxy::Kind::Socks5, host, port}; }
const Expect kDirect{};

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  Expect want;
};

TEST(ProxyChoiceTest, EnvironmentTable) {
  const Case cases[] = {
      {"nothing set", {}, kDirect},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://proxy.lan:3128"}}, connectTo("proxy.lan", 3128)},
      {"https_proxy", {{"https_proxy", "http://lower.lan:3128"}}, connectTo("lower.lan", 3128)},
      {"HTTPS_PROXY wins over https_proxy",
       {{"HTTPS_PROXY", "http://upper.lan:1"}, {"https_proxy", "http://lower.lan:2"}},
       connectTo("upper.lan", 1)},
      {"empty HTTPS_PROXY falls back to https_proxy",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.lan:2"}},
       connectTo("lower.lan", 2)},
      {"HTTP_PROXY does not apply", {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}}, kDirect},
      {"no scheme means CONNECT", {{"HTTPS_PROXY", "proxy.lan:8080"}}, connectTo("proxy.lan", 8080)},
      {"no port: 80 for http", {{"HTTPS_PROXY", "http://proxy.lan"}}, connectTo("proxy.lan", 80)},
      {"scheme in capitals", {{"HTTPS_PROXY", "HTTP://proxy.lan:1"}}, connectTo("proxy.lan", 1)},
      {"trailing slash", {{"HTTPS_PROXY", "http://proxy.lan:3128/"}}, connectTo("proxy.lan", 3128)},
      {"IPv6 literal", {{"HTTPS_PROXY", "http://[::1]:3128"}}, connectTo("::1", 3128)},
      {"socks5", {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}, socksTo("127.0.0.1", 1080)},
      {"socks5h, default port", {{"HTTPS_PROXY", "socks5h://socks.lan"}}, socksTo("socks.lan", 1080)},
      {"credentials, percent-decoded",
       {{"HTTPS_PROXY", "http://us%40er:p%3Ass@proxy.lan:3128"}},
       {Proxy::Kind::HttpConnect, "proxy.lan", 3128, true, "us@er", "p:ss"}},
      {"credentials without scheme",
       {{"HTTPS_PROXY", "bob:secret@proxy.lan:3128"}},
       {Proxy::Kind::HttpConnect, "proxy.lan", 3128, true, "bob", "secret"}},
      {"unencoded # / ? and @ in the password",
       {{"HTTPS_PROXY", "http://bob:p#s/s?w@rd@proxy.lan:3128/"}},
       {Proxy::Kind::HttpConnect, "proxy.lan", 3128, true, "bob", "p#s/s?w@rd"}},
      {"no scheme, :// in the password",
       {{"HTTPS_PROXY", "alice:pw://x@proxy.lan:3128"}},
       {Proxy::Kind::HttpConnect, "proxy.lan", 3128, true, "alice", "pw://x"}},
      {"user without password",
       {{"HTTPS_PROXY", "socks5://bob@socks.lan:1"}},
       {Proxy::Kind::Socks5, "socks.lan", 1, true, "bob", ""}},

      {"NO_PROXY *", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, kDirect},
      {"no_proxy *", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}, kDirect},
      {"empty NO_PROXY falls back to no_proxy",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
       kDirect},
      {"NO_PROXY wins over no_proxy",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.com"}, {"no_proxy", "*"}},
       connectTo("p", 1)},
      {"exact host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "gateway.example.com"}}, kDirect},
      {"domain covers subdomains", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, kDirect},
      {"leading dot", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, kDirect},
      {"leading *.", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, kDirect},
      {"case-insensitive", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "EXAMPLE.COM"}}, kDirect},
      {"list with spaces", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " other.org , example.com "}}, kDirect},
      {"* inside a list", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org,*"}}, kDirect},
      {"matching port", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}}, kDirect},
      {"other port", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, connectTo("p", 1)},
      {"suffix that is no domain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}}, connectTo("p", 1)},
      {"a subdomain does not cover its parent",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.gateway.example.com"}},
       connectTo("p", 1)},
      {"CIDR against a host name", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, connectTo("p", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ProxyEnvironment::read([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    auto got = chooseProxy(kHost, env);
    ASSERT_THAT(got, IsOk());
    if (!c.want.kind) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const Proxy& p = **got;
    EXPECT_EQ(p.kind, *c.want.kind);
    EXPECT_EQ(p.host, c.want.host);
    EXPECT_EQ(p.port, c.want.port);
    EXPECT_EQ(p.hasCredentials, c.want.credentials);
    EXPECT_EQ(p.username, c.want.user);
    EXPECT_EQ(p.password, c.want.password);
  }
}

TEST(ProxyChoiceTest, UnusableProxySettingsAreErrors) {
  for (const char* url : {"ftp://proxy.lan:21", "http://proxy.lan:99999", "http://proxy.lan:0",
                          "http://proxy.lan:+80", "http://:3128", "http://a%zz@proxy.lan:1"}) {
    SCOPED_TRACE(url);
    auto got = chooseProxy(kHost, ProxyEnvironment{url, ""});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text.rfind("invalid proxy address: ", 0), 0u) << got.error().text;
  }
}

TEST(ProxyChoiceTest, CredentialsNeverShowInTexts) {
  auto got = chooseProxy(kHost, ProxyEnvironment{"http://bob:s3cret@proxy.lan:8080", ""});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->urlWithoutCredentials(), "http://proxy.lan:8080");
  auto bad = chooseProxy(kHost, ProxyEnvironment{"gopher://bob:s3cret@proxy.lan", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.find("s3cret"), std::string::npos);
}

// What precedes the last '@' may be a password: an error text names the
// problem and shows none of it.
TEST(ProxyChoiceTest, SettingErrorsNameTheProblemOnly) {
  struct ErrCase {
    const char* setting;
    const char* error;
  } cases[] = {
      {"alice:pw://x@proxy.lan:99999", "invalid proxy address: bad proxy port"},
      {"alicex://pw@proxy.lan:3128",
       "invalid proxy address: unsupported proxy scheme (http, socks5 and socks5h are supported)"},
      {"ftp://alice:pw@proxy.lan",
       "invalid proxy address: unsupported proxy scheme (http, socks5 and socks5h are supported)"},
      {"http://alice:pw#1@", "invalid proxy address: no proxy host"},
      {"socks5://alice:pw/1@proxy.lan:x", "invalid proxy address: bad proxy port"},
      {"http://alice:pw%zz@proxy.lan:1", "invalid proxy address: bad escape in the proxy's user name or password"},
      {"ftp://proxy.lan:21", "invalid proxy address: unsupported proxy scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto got = parseProxyUrl(c.setting);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
    std::string_view setting = c.setting;
    if (auto at = setting.rfind('@'); at != std::string_view::npos) {
      for (std::string_view secret : {"alice", "pw"}) {
        ASSERT_NE(setting.substr(0, at).find(secret), std::string_view::npos);
        EXPECT_EQ(got.error().text.find(secret), std::string::npos) << secret;
      }
    }
  }
}

TEST(ProxyChoiceTest, NoProxyAddressesAndRanges) {
  struct IpCase {
    const char* host;
    const char* noProxy;
    bool excluded;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/x", false},  // a malformed range excludes nothing
      {"10.1.2.3", "10.0.0.0/", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"::1", "::1", true},
      {"::1", "[::1]:443", true},
      {"2001:db8::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.noProxy);
    EXPECT_EQ(excludedByNoProxy(c.host, c.noProxy), c.excluded);
  }
}

// A redirect may lead to another port: an entry with a port names that port.
TEST(ProxyChoiceTest, NoProxyPortOfTheTarget) {
  struct PortCase {
    const char* noProxy;
    std::uint16_t port;
    bool excluded;
  } cases[] = {
      {"example.com:8443", 8443, true},
      {"example.com:8443", 443, false},
      {"example.com:443", 8443, false},
      {"example.com", 8443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + std::to_string(c.port));
    EXPECT_EQ(excludedByNoProxy("api.example.com", c.noProxy, c.port), c.excluded);
    auto got = chooseProxy("api.example.com", ProxyEnvironment{"http://p:1", c.noProxy}, c.port);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(!got->has_value(), c.excluded);
  }
}

}  // namespace
}  // namespace tallybot::net
