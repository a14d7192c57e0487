// The /healthz verdict: whether the bot does its job now, for a load balancer
// or an uptime check. Healthy while the gateway is connected (or has been
// reconnecting for less than kReconnectGrace) and counting is not held up.
#pragma once

#include <chrono>
#include <string>

namespace tallybot::metrics {

inline constexpr std::chrono::seconds kReconnectGrace{300};

struct HealthInput {
  bool stopping = false;
  bool connected = false;
  std::chrono::steady_clock::duration disconnectedFor{};  // since the connection was lost (or the start)
  // Why counting is held (another program's lock on data.db, a full disk, an
  // I/O error), in the store's words; empty while it flows.
  std::string countingHeld;
};

struct HealthVerdict {
  bool ok = true;
  std::string reason;  // one line without its line end: "ok", or why not
};

HealthVerdict judgeHealth(const HealthInput& in);

}  // namespace tallybot::metrics
