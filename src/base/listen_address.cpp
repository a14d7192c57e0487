/*
 * Converts a listening address from an operator's text to a checked IP literal and port, and from
 * there to the socket structure the system calls take. Brackets alone decide the family: with them
 * the literal must be IPv6, without them IPv4. inet_pton judges the literal in both steps, so no
 * name is looked up.
 */
#include "base/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace tallybot {

std::string ListenAddress::text() const { return joinHostPort(ip, std::to_string(port)); }

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto notAnAddress = [&] {
    return Error{"\"" + std::string(text) +
                 "\" is not an IP address and port, such as \"127.0.0.1:9464\" or \"[::1]:9464\""};
  };
  ListenAddress a;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return notAnAddress();
    a.ip = std::string(text.substr(1, close - 1));
    a.v6 = true;
    port = text.substr(close + 2);
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80" here, then fails below as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return notAnAddress();
    a.ip = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }

  unsigned char binary[sizeof(in6_addr)];
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, a.ip.c_str(), binary) != 1) return notAnAddress();

  // Nine digits at most keep n below 1000000000, so the sum cannot overflow even a 32-bit unsigned
  // long.
  if (port.empty() || port.size() > 9) return notAnAddress();
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return notAnAddress();
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n < 1 || n > 65535) return Error{"port " + std::string(port) + " is outside 1-65535"};
  a.port = static_cast<std::uint16_t>(n);
  return a;
}

std::optional<SocketAddress> socketAddressOf(const ListenAddress& address) {
  SocketAddress out;
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    // Text from parseListenAddress has passed this same check; a ListenAddress filled in by hand
    // may not have.
    if (inet_pton(AF_INET6, address.ip.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    out.length = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    if (inet_pton(AF_INET, address.ip.c_str(), &sa->sin_addr) != 1) return std::nullopt;
    out.length = sizeof *sa;
  }
  return out;
}

}  // namespace tallybot
