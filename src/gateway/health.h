// How the gateway side is doing, as a snapshot. Its readers below app (the
// health verdicts, systemd's status line) never see it: app copies what each
// reads into that reader's own input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tallybot::gateway {

struct GatewayHealth {
  using Clock = std::chrono::steady_clock;
  enum class State { Connecting, Connected, Reconnecting, Stopping };
  State state = State::Connecting;
  int attempt = 0;            // failed reconnection attempts since the connection was lost (0 when connected)
  std::string lastCause;      // raw text of the last read error / failed attempt ("" when none); may hold network text
  bool paused = false;        // receiver waits for room in the inbound queue (healthy, not stuck)
  std::uint64_t loginsWritten = 0;   // login frames written so far (first one => READY)
  Clock::time_point loopTurnedAt{};  // refreshed at least every second by the gateway thread while its loop turns
  Clock::time_point downSince{};     // not Connected: since the loss (or the client's making)
  // The read has waited for room in the full inbound queue since then, resumes
  // of less than a second between two waits included (a queue drained in
  // bursts stays full); {} while the read runs.
  Clock::time_point pausedSince{};
  Clock::duration pausedInAll{};     // every wait for room so far, the current one included

  // The login history, enough to tell a gateway that drops every connection
  // soon after its login: the last two logins, and the login of the latest
  // connection that stayed up for the gateway's stableAfter ({} when none).
  Clock::time_point lastLoginAt{};
  Clock::time_point previousLoginAt{};
  Clock::time_point lastingLoginAt{};
};

}  // namespace tallybot::gateway
