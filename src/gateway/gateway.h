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
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/asio_clock.h"
#include "base/doubling_pause.h"
#include "base/error.h"
#include "base/log.h"
#include "base/metric.h"
#include "base/mutex.h"
#include "gateway/account.h"
#include "gateway/connection.h"
#include "gateway/dialer.h"
#include "gateway/health.h"
#include "gateway/inbound_queue.h"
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
  // Where log lines go (their priority aside); unset: the process's logger.
  std::function<void(std::string_view)> log;
  // Called once, on the gateway thread, when the gateway gives up for good;
  // the thread then ends. Unset: nothing is called.
  std::function<void(const GatewayFailure&)> onFailure;
  // The random part of the reconnection pauses; unset: drawn at random.
  Jitter reconnectJitter;
};

// What the gateway side has done, for the bot's metrics. Updated without a lock.
struct GatewayCounters {
  metric::Counter pushed;              // binary messages read whole and queued
  metric::Counter connectionAttempts;  // the first connection and each reconnection tried
  metric::Counter heartbeatsSent;
  metric::Counter heartbeatsFailed;
  metric::Gauge lastLoginAt;           // Unix time of the last login frame written; 0 before the first
  LivenessCounters liveness;           // pings to a silent gateway, connections given up as dead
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

  // Logs in as `account` from now on. With a connection up, closes it in
  // order, as stop() does (every message the gateway wrote before it saw our
  // close is read into the queue), and logs in on a fresh one at once;
  // without one, the next attempt logs in with it. `done` is called once:
  // with no error when a login frame with `account` (or a later one) is
  // written, or when the first attempt of that fresh connection failed (the
  // attempts go on with backoff, as after any loss), or at once when no
  // connection was up; with an error when the gateway has stopped or was
  // never started. On the gateway thread, or on the caller's for that error.
  using ReloginDone = std::function<void(Status)>;
  void relogin(AccountSection account, ReloginDone done);

  GatewayHealth health() const;  // thread-safe snapshot
  const GatewayCounters& counters() const { return counters_; }

  // The gateway thread's io_context, for a test that turns the clock: its
  // ManualClockWaker, or a handler run in turn with the client's own.
  boost::asio::io_context& ioContext() { return io_; }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open();
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<Error> receive(Connection& conn);
  boost::asio::awaitable<std::shared_ptr<Connection>> reconnect(bool atOnce);
  boost::asio::awaitable<Status> login(Connection& conn);
  void takeAccount(AccountSection account, std::uint64_t generation);
  void finishRelogins(std::uint64_t upTo, const Status& result);
  void endRelogins();
  boost::asio::awaitable<void> heartbeat();
  boost::asio::awaitable<void> pulse();
  void spawn(boost::asio::awaitable<void> task);
  void fail(GatewayFailure failure);
  void endTasks();
  void loggedIn();  // a login frame is written
  void connectionEnded(AsioClock::duration lasted);
  void log(std::string_view line) const { log(LogPriority::kInfo, line); }
  void log(LogPriority priority, std::string_view line) const;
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
  ClockTimer heartbeatTimer_;
  ClockTimer backoffTimer_;
  ClockTimer pulseTimer_;
  QueueRoom room_;

  // Touched only on the gateway thread (or before it starts).
  std::shared_ptr<Connection> current_;  // the heartbeat writes here
  std::shared_ptr<Dialer> attempt_;      // a connection being dialed
  AccountSection account_;               // what the next login frame carries
  std::uint64_t accountGeneration_ = 0;  // the relogin() that gave it; 0: the options'
  std::uint64_t loggedInAs_ = 0;         // the generation of the last login written
  bool connected_ = false;               // current_ is up: logged in, or its login on the way
  bool reloginWanted_ = false;           // the current connection closes for a login with account_
  std::weak_ptr<Connection> retiring_;   // closed for a relogin: its failed heartbeat says nothing
  DoublingPause backoff_;  // before each reconnection attempt
  bool stopping_ = false;
  bool failed_ = false;
  bool ended_ = false;

  GatewayCounters counters_;

  // relogin() callers wait on these; the gateway thread finishes them.
  Mutex reloginMu_;
  bool reloginsOpen_ GUARDED_BY(reloginMu_) = false;  // the thread runs
  std::uint64_t reloginsAsked_ GUARDED_BY(reloginMu_) = 0;
  std::vector<std::pair<std::uint64_t, ReloginDone>> relogins_ GUARDED_BY(reloginMu_);

  mutable Mutex healthMu_;
  GatewayHealth health_ GUARDED_BY(healthMu_);

  std::jthread thread_;
};

}  // namespace tallybot::gateway
