// Which proxy, if any, carries a connection to one of the service's hosts.
// Both endpoints are https, so only HTTPS_PROXY / https_proxy apply, with
// NO_PROXY / no_proxy excluding hosts. The gateway and the send client both
// ask here, so they always agree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallybot::net {

struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, or https_proxy when that is unset or empty
  std::string noProxy;     // NO_PROXY, or no_proxy when that is unset or empty

  // Read once per process, at the first call (the first connection).
  static const ProxyEnvironment& fromProcess();

  // The same choice of variables, from any source (`get` returns null for unset).
  static ProxyEnvironment read(const std::function<const char*(const char*)>& get);
};

struct Proxy {
  enum class Kind { HttpConnect, Socks5 };
  Kind kind = Kind::HttpConnect;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string username;  // percent-decoded; empty when none
  std::string password;
  bool hasCredentials = false;

  // "http://host:port" or "socks5h://host:port" (no credentials), for libcurl.
  std::string urlWithoutCredentials() const;
};

// The proxy for a connection to `targetHost` (IPv6 without brackets) on
// `targetPort`; an empty optional means a direct connection. An error means the
// proxy setting cannot be understood.
[[nodiscard]] Result<std::optional<Proxy>> chooseProxy(std::string_view targetHost, const ProxyEnvironment& env,
                                                       std::uint16_t targetPort = 443);

// True when NO_PROXY-style `noProxy` excludes `host` on `port`.
bool excludedByNoProxy(std::string_view host, std::string_view noProxy, std::uint16_t port = 443);

// Parses a proxy URL; no scheme means http.
[[nodiscard]] Result<Proxy> parseProxyUrl(std::string_view url);

}  // namespace tallybot::net
