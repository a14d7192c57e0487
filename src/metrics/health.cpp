/*
 * Judges readiness and liveness from a snapshot of times, states and counts, without reading a
 * clock or keeping state. Both verdicts run through their checks in order and return at the first
 * that fails, so the order decides which reason is reported. The checks share one convention: a
 * default time point means the condition is not present.
 */
#include "metrics/health.h"

#include "base/escape.h"

namespace tallybot::metrics {
namespace {

using Clock = HealthInput::Clock;

// Whole seconds since `since`, as the verdict shows them.
std::string secondsSince(Clock::time_point now, Clock::time_point since) {
  // The cast truncates, so 59.9 s shows as "59 s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) + " s";
}

// `since` set and at least `limit` ago.
bool lasted(Clock::time_point now, Clock::time_point since, Clock::duration limit) {
  // Without the first test an unset time would count from the clock's epoch and could pass for a
  // very long wait.
  return since != Clock::time_point{} && now - since >= limit;
}

// Lists each bound that has been reached, joined by commas; a maximum of 0 leaves that bound out.
// With neither reached, only the full queue itself is named.
std::string whatIsFull(const HealthInput& in) {
  std::string full;
  auto add = [&](const std::string& part) { full += (full.empty() ? "" : ", ") + part; };
  if (in.countsPendingMax > 0 && in.countsPending >= in.countsPendingMax) {
    add("counts waiting for their commit (" + std::to_string(in.countsPending) + "/" +
        std::to_string(in.countsPendingMax) + ")");
  }
  if (in.repliesWaitingMax > 0 && in.repliesWaiting >= in.repliesWaitingMax) {
    add("reply backlog full (" + std::to_string(in.repliesWaiting) + "/" + std::to_string(in.repliesWaitingMax) +
        ")");
  }
  return full.empty() ? "inbound queue full" : "inbound queue full: " + full;
}

bool flapping(const HealthInput& in, const HealthThresholds& limits) {
  const LinkHealth& g = in.gateway;
  if (in.now - in.startedAt < limits.startExempt) return false;
  const auto windowStart = in.now - limits.flapWindow;
  // The older of the last two logins lying inside the window puts both inside. With a 5 minute
  // window, logins 4 and 1 minutes ago and the last lasting one 10 minutes ago, this is flapping;
  // a lasting login 3 minutes ago would clear it.
  const bool twoLogins = g.previousLoginAt != Clock::time_point{} && g.previousLoginAt >= windowStart;
  const bool oneLasted = g.lastingLoginAt != Clock::time_point{} && g.lastingLoginAt >= windowStart;
  return twoLogins && !oneLasted;
}

}  // namespace

HealthVerdict judgeHealth(const HealthInput& in, const HealthThresholds& limits) {
  using State = LinkHealth::State;
  if (in.stopping || in.gateway.state == State::Stopping) return {false, "stopping"};
  if (!in.heldCause.empty() && lasted(in.now, in.heldSince, limits.countingHeld)) {
    // The cause may quote a path or the engine's text: escaped, it stays one line.
    return {false, "counting held for " + secondsSince(in.now, in.heldSince) + ": " + escapeUntrusted(in.heldCause)};
  }
  // `pausedSince` alone decides the failure; the pending counts only explain it in the reason.
  if (lasted(in.now, in.gateway.pausedSince, limits.readPaused)) {
    return {false, "gateway read paused for " + secondsSince(in.now, in.gateway.pausedSince) + ": " + whatIsFull(in)};
  }
  if (in.gateway.state != State::Connected && lasted(in.now, in.gateway.downSince, limits.disconnected)) {
    return {false, "gateway disconnected for " + secondsSince(in.now, in.gateway.downSince)};
  }
  if (flapping(in, limits)) {
    // The last figure is the window's own length, 300 s for 5 minutes, since now minus (now minus
    // window) is the window.
    return {false, "gateway flapping: logins " + secondsSince(in.now, in.gateway.previousLoginAt) + " and " +
                       secondsSince(in.now, in.gateway.lastLoginAt) + " ago, no connection lasted in the last " +
                       secondsSince(in.now, in.now - limits.flapWindow)};
  }
  return {true, "ok"};
}

HealthVerdict judgeLiveness(const HealthInput& in, const HealthThresholds& limits) {
  // Comes before the staleness checks, so a loop that no longer turns during a stop does not fail
  // liveness.
  if (in.stopping || in.gateway.state == LinkHealth::State::Stopping) return {true, "ok"};
  if (lasted(in.now, in.gateway.loopTurnedAt, limits.loopStale)) {
    return {false, "gateway loop not turned for " + secondsSince(in.now, in.gateway.loopTurnedAt)};
  }
  if (lasted(in.now, in.writeCallSince, limits.writeCall)) {
    return {false, "data.db write call running for " + secondsSince(in.now, in.writeCallSince)};
  }
  return {true, "ok"};
}

}  // namespace tallybot::metrics
