// Every time limit of the gateway connection, in one place. The defaults are
// the production values; in-process tests keep them and turn a manual clock
// (base/asio_clock.h), or shorten them where chat-sim's real pace is the subject.
#pragma once

#include <chrono>
#include <cstddef>

namespace tallybot::gateway {

struct Timings {
  using Duration = std::chrono::steady_clock::duration;

  // Name lookup, TCP connect, tunnel, TLS and upgrade, in all.
  Duration handshake = std::chrono::seconds(45);
  Duration heartbeat = std::chrono::seconds(60);

  // Liveness, judged only while a read waits. A sign of life is a whole frame
  // (data, ping, pong or close), or lifeBytes of a frame still arriving, so
  // that a big frame on a slow link counts but a trickle does not. After
  // pingAfter without one we ping (short enough for a load balancer that cuts
  // a connection idle for 30 s); after deadAfter the connection is dead.
  Duration pingAfter = std::chrono::seconds(20);
  Duration deadAfter = std::chrono::seconds(60);
  std::size_t lifeBytes = 64 * 1024;

  // Our own writes (login, heartbeat, ping, close frame).
  Duration write = std::chrono::seconds(10);
  // The stream's own answers to a ping or a close frame.
  Duration answer = std::chrono::seconds(1);

  // After our close frame, reading ends at the gateway's close, after
  // closeSilence without a sign of life, or after closeReading spent reading
  // (a pause on a full queue does not count): a gateway that keeps talking
  // cannot hold the stop.
  Duration closeSilence = std::chrono::seconds(10);
  Duration closeReading = std::chrono::seconds(20);

  // Reconnection: the first pause, doubling up to the cap, each shortened by a
  // random part of up to backoffJitter of it (a fifth) so that many bots cut
  // off together do not come back in step; a connection that lasted
  // stableAfter starts it afresh.
  Duration backoffFirst = std::chrono::seconds(1);
  Duration backoffCap = std::chrono::seconds(60);
  double backoffJitter = 0.2;
  Duration stableAfter = std::chrono::seconds(60);

  // How often the loop marks itself as turning (liveness: /livez and the
  // watchdog judge it stale after a minute) and a lasting connection as such.
  // Rare enough to cost an idle bot nothing worth measuring.
  Duration loopPulse = std::chrono::seconds(10);
};

}  // namespace tallybot::gateway
