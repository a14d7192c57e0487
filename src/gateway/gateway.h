// The bot's side of the push gateway. One thread, one io_context, owned here:
// the receiver (login, then whole-message reads into the inbound queue), the
// heartbeat every 60 s on the current connection, and reconnection with
// backoff after a read error. Only that thread touches the stream.
//
// Liveness: a read that has seen no whole frame (nor 64 KiB of one) for 20 s
// sends a ping; after 60 s the connection is dead and replaced. Every limit
// is in Timings.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include "base/mutex.h"
#include <string>
#include <string_view>
#include <thread>

#include "base/account.h"
#include "base/error.h"
#include "base/inbound_queue.h"
#include "base/metric.h"
#include "gateway/backoff.h"
#include "gateway/connection.h"
#include "gateway/queue_room.h"
#include "gateway/timings.h"
#include "net/proxy.h"
#include "net/tls.h"

namespace tallybot::gateway {

// The gateway's refusal of the account: a binary message of exactly these 12 bytes.
inline constexpr std::string_view kRejectionMarker = "数据不合";
static_assert(kRejectionMarker.size() == 12);

// Why the gateway gave up for good. The caller decides what follows (the bot
// writes its fatal line and exits at once).
struct GatewayFailure {
  enum class Kind {
    Rejected,    // the rejection marker arrived
    LoginWrite,  // the login frame could not be written on the first connection
    Internal,    // an exception escaped the gateway thread
  };
  Kind kind = Kind::Internal;
  Error cause;  // LoginWrite, Internal: the lower layer's text
};

struct GatewayOptions {
  Endpoint endpoint;
  AccountSection account;
  // Given, never taken from the process here: the caller reads the
  // environment once (both connections share it), a test names its own.
  net::ProxyEnvironment proxy;
  net::TrustStore trust;
  Timings timings{};
  // Where log lines go; unset: the process's logger.
  std::function<void(std::string_view)> log;
  // Called once, on the gateway thread, when the gateway gives up for good;
  // the thread then ends. Unset: nothing is called.
  std::function<void(const GatewayFailure&)> onFailure;
  // Refresh health().loopTurnedAt every 500 ms. Only the watchdog reads it:
  // without one, the pulse would only wake the thread.
  bool loopPulse = true;
};

struct GatewayHealth {
  enum class State { Connecting, Connected, Reconnecting, Stopping };
  State state = State::Connecting;
  int attempt = 0;            // failed reconnection attempts since the connection was lost (0 when connected)
  std::string lastCause;      // raw text of the last read error / failed attempt ("" when none); may hold network text
  bool paused = false;        // receiver waits for room in the inbound queue (healthy, not stuck)
  std::uint64_t loginsWritten = 0;   // login frames written so far (first one => READY)
  std::chrono::steady_clock::time_point loopTurnedAt{};  // refreshed at least every second by the gateway
                                                         // thread while its io_context turns
  std::chrono::steady_clock::time_point downSince{};  // not Connected: since the loss (or the client's making)
  std::chrono::steady_clock::duration pausedNow{};    // the current wait for room in the inbound queue
  std::chrono::steady_clock::duration pausedInAll{};  // every such wait so far, the current one included
};

// What the gateway side has done, for the bot's metrics. Updated without a lock.
struct GatewayCounters {
  metric::Counter pushed;              // binary messages read whole and queued
  metric::Counter connectionAttempts;  // the first connection and each reconnection tried
  metric::Counter heartbeatsSent;
  metric::Counter heartbeatsFailed;
  metric::Gauge lastLoginAt;           // Unix time of the last login frame written; 0 before the first
};

class GatewayClient {
 public:
  GatewayClient(GatewayOptions options, InboundQueue& queue);
  ~GatewayClient();  // stop()
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // The first connection, on the calling thread. The error text is the cause
  // alone, for the caller's fatal line.
  Status connect();

  // After a successful connect(): starts the gateway thread. A login that
  // cannot be written on this first connection is reported to onFailure.
  void start();

  // The orderly stop: sends our close frame (1000) and goes on reading into
  // the queue (a full queue still pauses the reading) until the gateway's
  // close arrives, or a read has waited 10 s without a sign of life, or the
  // reads since the close have taken 20 s in all (a pause on a full queue
  // does not count). No heartbeat, ping or reconnection after it. Returns
  // when the thread has ended; every message read by then is in the queue.
  void stop();

  GatewayHealth health() const;  // thread-safe snapshot
  const GatewayCounters& counters() const { return counters_; }

 private:
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<Error> receive(Connection& conn);
  boost::asio::awaitable<std::shared_ptr<Connection>> reconnect();
  boost::asio::awaitable<void> heartbeat();
  boost::asio::awaitable<void> pulse();
  void spawn(boost::asio::awaitable<void> task);
  void fail(GatewayFailure failure);
  void endTasks();
  void loggedIn();  // a login frame is written
  void log(std::string_view line) const;
  template <class F>
  void updateHealth(F&& f) {
    MutexLock lock(healthMu_);
    f(health_);
  }

  GatewayOptions options_;
  InboundQueue& queue_;

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  Status tlsSetupError_;
  boost::asio::steady_timer heartbeatTimer_;
  boost::asio::steady_timer backoffTimer_;
  boost::asio::steady_timer pulseTimer_;
  QueueRoom room_;

  // Touched only on the gateway thread (or before it starts).
  std::shared_ptr<Connection> current_;  // the heartbeat writes here
  std::shared_ptr<Connection> attempt_;  // a reconnection in progress
  Backoff backoff_;
  bool stopping_ = false;
  bool failed_ = false;
  bool ended_ = false;

  GatewayCounters counters_;

  mutable Mutex healthMu_;
  GatewayHealth health_ GUARDED_BY(healthMu_);

  std::jthread thread_;
};

}  // namespace tallybot::gateway
