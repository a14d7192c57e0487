// The hand-over from the gateway's receiver to the workers: every binary
// frame's payload, in arrival order, at most 100 waiting.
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

using InboundQueue = BoundedQueue<IncomingMessage>;
inline constexpr std::size_t kInboundQueueCapacity = 100;

}  // namespace tallybot
