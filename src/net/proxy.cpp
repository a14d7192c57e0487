/*
 * Decides whether a connection goes through a proxy, and turns the proxy setting into its parts.
 * The environment is captured as two strings; chooseProxy first tests the target against the
 * exclusion list and parses the proxy URL only if the target is not excluded. Both paths share the
 * host:port splitter and the digits-only number parser. Matching is purely textual or on address
 * bits, with no name lookup. A malformed exclusion entry is skipped, while a malformed proxy URL
 * becomes an error for the caller.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace tallybot::net {
namespace {

std::string envAny(const std::function<const char*(const char*)>& get, const char* upper,
                   const char* lowerName) {
  // An empty upper-case variable counts as unset, so it does not hide the lower-case one. Null
  // never reaches the std::string constructor, which could not take it.
  const char* v = get(upper);
  if (v != nullptr && *v != '\0') return v;
  v = get(lowerName);
  return v != nullptr ? v : "";
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist: "%4" at the end fails, while "%40" gives 4 * 16 + 0 = 64, an '@'.
    // One bad escape rejects the whole string.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits "host:port", "[v6]:port", "host", "[v6]".
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // Brackets mark where an IPv6 address ends, so a colon after them can only introduce a port.
  // They are dropped, which lets the host compare equal to an address written without them.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostport.substr(1, close - 1));
    auto rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return true;
  }
  auto colon = hostport.rfind(':');
  // Splits only when there is exactly one colon. With several, as in "::1", the text is taken
  // whole as a bare IPv6 address without a port.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  } else {
    host = std::string(hostport);
  }
  return true;
}

// Digits only: strtol/atoi would take "+8", " 8" or "" as numbers.
bool parseNumber(std::string_view s, int& out) {
  // Five digits give at most 99999, so the sum cannot overflow an int. Callers still have to check
  // their own upper bound.
  if (s.empty() || s.size() > 5) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// For IPv4 only the first 4 bytes of `out` are written, so `family` must be consulted before
// reading further. A host name fails both attempts.
bool parseIp(const std::string& s, unsigned char out[16], int& family) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) { family = AF_INET; return true; }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) { family = AF_INET6; return true; }
  return false;
}

bool cidrContains(std::string_view cidr, const std::string& host) {
  auto slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = 0;
  if (!parseNumber(cidr.substr(slash + 1), bits)) return false;  // "10.0.0.0/x" must not match everything
  unsigned char a[16], b[16];
  int fa = 0, fb = 0;
  // Different families never match, and a target given as a name is in no range, since it is not
  // resolved.
  if (!parseIp(net, a, fa) || !parseIp(host, b, fb) || fa != fb) return false;
  int total = fa == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Length of a leading "scheme://" (RFC 3986 scheme syntax), 0 when there is none.
std::size_t schemeLength(std::string_view s) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !isAlpha(s.front())) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // The full "://" is required, so in "proxy:8080" the part before the colon is not mistaken for a
  // scheme.
  return s.substr(i, 3) == "://" ? i : 0;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::read(const std::function<const char*(const char*)>& get) {
  return ProxyEnvironment{envAny(get, "HTTPS_PROXY", "https_proxy"), envAny(get, "NO_PROXY", "no_proxy")};
}

const ProxyEnvironment& ProxyEnvironment::fromProcess() {
  // The static is initialised once, even with concurrent first callers. The values are copied into
  // strings, so later changes to the environment have no effect here.
  static const ProxyEnvironment env = read([](const char* name) { return std::getenv(name); });
  return env;
}

std::string Proxy::urlWithoutCredentials() const {
  // Both SOCKS spellings parse to one kind and come out as socks5h, which has libcurl leave
  // resolving the target's name to the proxy.
  return std::string(kind == Kind::Socks5 ? "socks5h://" : "http://") + joinHostPort(host, std::to_string(port));
}

// The proxy setting may hold a password, typed as it is: error texts name the
// problem and never show what comes before the last '@'. The user name and
// password end at that '@' whatever they hold, so an unencoded '/', '?' or '#'
// in a password is not taken for the end of the host.
Result<Proxy> parseProxyUrl(std::string_view url) {
  auto fail = [](std::string why) { return Error{"invalid proxy address: " + why}; };
  const bool hasUserinfo = url.rfind('@') != std::string_view::npos;
  Proxy p;
  std::string_view rest = url;
  std::string scheme = "http";
  if (auto len = schemeLength(rest); len > 0) {
    scheme = toLowerAscii(rest.substr(0, len));
    rest.remove_prefix(len + 3);
  }
  std::uint16_t defaultPort = 0;
  if (scheme == "http") {
    p.kind = Proxy::Kind::HttpConnect;
    defaultPort = 80;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.kind = Proxy::Kind::Socks5;
    defaultPort = 1080;
  } else {
    // With an '@' present, the text taken for a scheme may itself belong to the credentials, so it
    // is quoted only when there is none.
    return fail(hasUserinfo ? "unsupported proxy scheme (http, socks5 and socks5h are supported)"
                            : "unsupported proxy scheme \"" + scheme + "\"");
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    // The first colon divides the two, so "a:b:c" is user "a" with password "b:c"; a literal colon
    // in the user name must be written %3A. Splitting comes before decoding, or that escaped colon
    // would act as the separator.
    auto colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>("")
                                                : percentDecode(userinfo.substr(colon + 1));
    if (!user || !pass) return fail("bad escape in the proxy's user name or password");
    p.username = *user;
    p.password = *pass;
    p.hasCredentials = true;
  }
  // Anything after the authority (a path such as "/") is ignored.
  auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string port;
  if (!splitHostPort(rest, p.host, port) || p.host.empty()) return fail("no proxy host");
  // "host" and "host:" both end up here and get the scheme's default port.
  if (port.empty()) {
    p.port = defaultPort;
  } else {
    int n = 0;
    // Five digits can still exceed the port range, so this check must precede the narrowing cast:
    // 65536 would otherwise become 0.
    if (!parseNumber(port, n) || n <= 0 || n > 65535) return fail("bad proxy port");
    p.port = static_cast<std::uint16_t>(n);
  }
  return p;
}

bool excludedByNoProxy(std::string_view rawHost, std::string_view noProxy, std::uint16_t targetPort) {
  std::string host = toLowerAscii(rawHost);
  const std::string portText = std::to_string(targetPort);
  std::size_t start = 0;
  // After the last entry `start` becomes size + 1, which ends the loop. An empty list or a
  // trailing comma yields one empty entry, which is skipped.
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    std::string entry = toLowerAscii(trimBlanks(noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A slash makes the entry an address range. It has to be handled before the port split, as the
    // colons of an IPv6 range are not port separators.
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, host)) return true;
      continue;
    }
    std::string h, port;
    if (!splitHostPort(entry, h, port)) continue;
    // An entry with a port applies to that port alone, compared as text: "example.com:8443" does
    // not exclude a connection on 443.
    if (!port.empty() && port != portText) continue;
    // Only the star is removed, so "*.example.com" becomes ".example.com" and follows the same
    // rule as an entry typed with a leading dot.
    if (h.rfind("*.", 0) == 0) h.erase(0, 1);
    if (h.empty()) continue;
    if (h.front() == '.') {
      // ".example.com" covers subdomains only
      if (host.size() > h.size() && host.compare(host.size() - h.size(), h.size(), h) == 0) return true;
    } else if (host == h ||
               (host.size() > h.size() + 1 && host.compare(host.size() - h.size(), h.size(), h) == 0 &&
                host[host.size() - h.size() - 1] == '.')) {
      // A plain entry covers the host itself and its subdomains. The dot required before the
      // suffix keeps "example.com" from matching "badexample.com".
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> chooseProxy(std::string_view targetHost, const ProxyEnvironment& env,
                                         std::uint16_t targetPort) {
  // Exclusion is tested before parsing, so a proxy setting that cannot be parsed does not fail
  // connections to excluded hosts.
  if (env.httpsProxy.empty() || excludedByNoProxy(targetHost, env.noProxy, targetPort)) {
    return std::optional<Proxy>{};
  }
  auto p = parseProxyUrl(env.httpsProxy);
  if (!p.ok()) return p.error();
  return std::optional<Proxy>(std::move(p).value());
}

}  // namespace tallybot::net
