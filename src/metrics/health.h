// The two health verdicts, for probes and alerts.
//  - Readiness (/healthz, /readyz): whether the bot does its job now. It turns
//    only on what lasts: a hold or a pause shorter than its threshold never
//    fails it.
//  - Liveness (/livez, and the systemd watchdog through the same function):
//    whether the process is wedged, so that restarting it helps. Waiting on
//    others (the send API, room in a queue, another program's lock) is not
//    being wedged: a restart would give up what the bot holds.
// Both take the moment of judging and the moments things began, so they are
// plain functions of their input; the caller reads them all from one Clock
// (base/clock.h), so a test turns the thresholds with a ManualClock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tallybot::metrics {

// The production values; tests shorten them.
struct HealthThresholds {
  using Duration = std::chrono::steady_clock::duration;
  Duration countingHeld = std::chrono::seconds(30);
  Duration readPaused = std::chrono::seconds(60);   // the gateway read waiting on a full inbound queue
  Duration disconnected = std::chrono::minutes(5);
  // Flapping: at least two logins within flapWindow and none of them lasted
  // the gateway's stableAfter; not judged in the first startExempt.
  Duration flapWindow = std::chrono::minutes(5);
  Duration startExempt = std::chrono::minutes(5);
  // Liveness.
  Duration loopStale = std::chrono::seconds(60);  // the gateway loop has not turned
  Duration writeCall = std::chrono::seconds(60);  // one SQLite call on the write connection
};

// The gateway link, as the verdicts read it.
struct LinkHealth {
  using Clock = std::chrono::steady_clock;
  enum class State { Connected, Disconnected, Stopping };  // Disconnected: connecting or reconnecting
  State state = State::Disconnected;
  Clock::time_point loopTurnedAt{};  // the gateway loop's last turn
  Clock::time_point downSince{};     // not connected: since the loss (or the first attempt)
  Clock::time_point pausedSince{};   // the read has waited for room in the inbound queue since then; {} while it runs
  // The last two logins, and the login of the latest connection that lasted ({} when none).
  Clock::time_point lastLoginAt{};
  Clock::time_point previousLoginAt{};
  Clock::time_point lastingLoginAt{};
};

struct HealthInput {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  Clock::time_point startedAt{};  // the bot's start
  bool stopping = false;
  LinkHealth gateway;
  // Why counting is held (the store's words; empty while it flows) and since when.
  std::string heldCause;
  Clock::time_point heldSince{};
  // What may fill the inbound queue: messages handed to counting and not yet
  // done with (committed, their lines written and their command answered),
  // and replies queued or in flight, each with its bound.
  std::size_t countsPending = 0;
  std::size_t countsPendingMax = 0;
  std::size_t repliesWaiting = 0;
  std::size_t repliesWaitingMax = 0;
  // When the SQLite call now running on the write connection began; {} when none.
  Clock::time_point writeCallSince{};
};

struct HealthVerdict {
  bool ok = true;
  std::string reason;  // one line without its line end: "ok", or why not
};

// Readiness. Names the first that holds, in this order: stopping; counting
// held; the gateway read paused; disconnected; flapping.
HealthVerdict judgeHealth(const HealthInput& in, const HealthThresholds& limits);

// Liveness: fails only when the gateway loop stands still or one write call
// runs too long; never while stopping (the stop has bounds of its own).
HealthVerdict judgeLiveness(const HealthInput& in, const HealthThresholds& limits);

}  // namespace tallybot::metrics
