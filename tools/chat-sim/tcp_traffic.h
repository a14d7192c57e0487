// What a proxy with an idle timeout watches: the data a TCP connection has
// carried either way.
#pragma once

#include <cstdint>
#include <optional>

namespace chatsim {

// Bytes received plus bytes sent and acknowledged, as the kernel counts them
// (keep-alive probes carry none); nullopt when it does not tell.
std::optional<std::uint64_t> tcpTraffic(int fd);

}  // namespace chatsim
