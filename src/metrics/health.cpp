#include "metrics/health.h"

namespace tallybot::metrics {

HealthVerdict judgeHealth(const HealthInput& in) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (in.stopping) return {false, "stopping"};
  if (!in.connected && in.disconnectedFor >= kReconnectGrace) {
    return {false, "gateway disconnected for " + std::to_string(duration_cast<seconds>(in.disconnectedFor).count()) +
                       " s"};
  }
  if (in.readPausedFor >= kCountingHeldLimit) {
    return {false, "counting held for " + std::to_string(duration_cast<seconds>(in.readPausedFor).count()) +
                       " s: the inbound queue is full"};
  }
  return {true, "ok"};
}

}  // namespace tallybot::metrics
