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
  // The cause is our own text or the engine's, but it may quote a path: one line, always.
  if (!in.countingHeld.empty()) {
    std::string reason = "counting held: " + in.countingHeld;
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return {false, reason};
  }
  return {true, "ok"};
}

}  // namespace tallybot::metrics
