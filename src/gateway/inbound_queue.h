// The hand-over from the gateway's receiver to the workers: every binary
// frame's payload, in arrival order, at most 100 or 64 MiB waiting (a frame
// larger than that waits alone).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/bounded_queue.h"

namespace tallybot {

// One binary frame's payload, owned by the one worker that takes it.
struct IncomingMessage {
  std::string Data;
  std::chrono::steady_clock::time_point ReceivedAt{};  // when the gateway read it whole
};

struct PayloadBytes {
  std::size_t operator()(const IncomingMessage& m) const { return m.Data.size(); }
};

using InboundQueue = BoundedQueue<IncomingMessage, PayloadBytes>;
inline constexpr std::size_t kInboundQueueCapacity = 100;
inline constexpr std::size_t kInboundQueueBytes = 64 * 1024 * 1024;

}  // namespace tallybot
