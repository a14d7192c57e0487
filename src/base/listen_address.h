// Where a local server listens: an IP literal and a port, as an operator
// writes it ("127.0.0.1:9464", "[::1]:9464"). No host names: what is bound
// must not depend on a name lookup at start-up.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallybot {

struct ListenAddress {
  std::string ip;  // the literal, IPv6 without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  std::string text() const;  // "127.0.0.1:9464", "[::1]:9464"
  bool operator==(const ListenAddress&) const = default;
};

// The error text says what is wrong with `text` (it quotes it).
Result<ListenAddress> parseListenAddress(std::string_view text);

// An address as bind(2) and connect(2) take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// Empty when `address.ip` is not a literal of its family.
std::optional<SocketAddress> socketAddressOf(const ListenAddress& address);

}  // namespace tallybot
