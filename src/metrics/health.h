// The /healthz verdict: whether the bot does its job now, for a load balancer
// or an uptime check. Healthy while the gateway is connected (or has been
// reconnecting for less than kReconnectGrace) and counting is not held up.
#pragma once

#include <chrono>
#include <string>

namespace tallybot::metrics {

inline constexpr std::chrono::seconds kReconnectGrace{300};
// The gateway read paused this long by a full inbound queue means the workers
// cannot count (another program holding data.db, a stuck disk): a burst the
// bot works through pauses it for seconds, not for a minute.
inline constexpr std::chrono::seconds kCountingHeldLimit{60};

struct HealthInput {
  bool stopping = false;
  bool connected = false;
  std::chrono::steady_clock::duration disconnectedFor{};  // since the connection was lost (or the start)
  std::chrono::steady_clock::duration readPausedFor{};    // the current back-pressure pause
};

struct HealthVerdict {
  bool ok = true;
  std::string reason;  // one line without its line end: "ok", or why not
};

HealthVerdict judgeHealth(const HealthInput& in);

}  // namespace tallybot::metrics
