// The bot's side of the push gateway. One thread, one io_context, owned here:
// the receiver (login, then whole-message reads into the inbound queue), the
// heartbeat every 60 s on the current connection, and reconnection with
// backoff after a read error. Only that thread touches the stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/config.h"
#include "app/error.h"
#include "app/worker_pool.h"
#include "gateway/backoff.h"
#include "gateway/connection.h"

namespace tallybot::gateway {

// The gateway's refusal of the account: a binary message of exactly these 12 bytes.
inline constexpr std::string_view kRejectionMarker = "数据不合";
static_assert(kRejectionMarker.size() == 12);

inline constexpr auto kHandshakeLimit = std::chrono::seconds(45);
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(60);
// A connection that lasted this long resets the backoff; one that the gateway
// drops sooner keeps it growing, so such a gateway is not hammered.
inline constexpr auto kStableAfter = std::chrono::seconds(60);

// What the gateway knows about its own liveness, for the service manager.
struct GatewayHealth {
  enum class State { Connecting, Connected, Reconnecting, Stopping };
  State state = State::Connecting;
  int attempt = 0;            // failed reconnection attempts since the connection was lost (0 when connected)
  std::string lastCause;      // raw text of the last read error / failed attempt ("" when none); may hold network text
  bool paused = false;        // receiver waits for room in the inbound queue (healthy, not stuck)
  std::uint64_t loginsWritten = 0;   // login frames written so far
  std::chrono::steady_clock::time_point loopTurnedAt{};  // refreshed at least every second while the loop turns
};

class GatewayClient {
 public:
  GatewayClient(Endpoint endpoint, AccountSection account, InboundQueue& queue);
  ~GatewayClient();  // stop()
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // The first connection, on the calling thread. The error text is the cause
  // alone, for the caller's fatal line.
  Status connect();

  // After a successful connect(): starts the gateway thread. A login that
  // cannot be written on this first connection is fatal.
  void start();

  // Closes the connection with code 1000 and ends the thread. A message
  // already read is still handed to the queue first.
  void stop();

  GatewayHealth health() const;  // thread-safe snapshot

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<Error> receive(Connection& conn);
  boost::asio::awaitable<std::shared_ptr<Connection>> reconnect();
  boost::asio::awaitable<void> heartbeat();
  boost::asio::awaitable<void> waitForQueueSpace();
  void spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> markLoopTurns();
  template <class F>
  void updateHealth(F&& change) {
    std::lock_guard lock(healthMu_);
    change(health_);
  }

  // Lets a worker thread wake the receiver; disarmed before the io_context dies.
  struct SpaceWaker {
    std::mutex mu;
    boost::asio::steady_timer* timer = nullptr;  // GUARDED_BY(mu)
  };

  const Endpoint endpoint_;
  const AccountSection account_;
  InboundQueue& queue_;

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  Status tlsSetupError_;
  boost::asio::steady_timer heartbeatTimer_;
  boost::asio::steady_timer backoffTimer_;
  boost::asio::steady_timer spaceTimer_;
  boost::asio::steady_timer turnTimer_;
  std::shared_ptr<SpaceWaker> waker_;

  // Touched only on the gateway thread (or before it starts).
  std::shared_ptr<Connection> current_;  // the heartbeat writes here
  std::shared_ptr<Connection> attempt_;  // a reconnection in progress
  Backoff backoff_;
  bool stopping_ = false;

  mutable std::mutex healthMu_;
  GatewayHealth health_;  // GUARDED_BY(healthMu_)

  std::jthread thread_;
};

}  // namespace tallybot::gateway
