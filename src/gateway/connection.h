// One WebSocket connection to the push gateway: dial (directly or through the
// proxy the environment names), tunnel, TLS with SNI and host-name check, the
// plain upgrade; then whole-message reads and serialised writes, a watch on
// the connection's liveness, and our half of the closing handshake.
//
// Everything runs on the one thread of the executor it was made with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio_clock.h"
#include "base/error.h"
#include "base/metric.h"
#include "gateway/close_frame.h"
#include "gateway/timings.h"
#include "gateway/watched_stream.h"
#include "net/proxy.h"

namespace tallybot::gateway {

struct Endpoint {
  std::string host;
  std::string port;  // "443"
  std::string path;  // "/ws"
};

// What the liveness watches of every connection have done, for the bot's metrics.
struct LivenessCounters {
  metric::Counter pings;  // pings written to a gateway gone silent
  metric::Counter pongs;  // pongs read: the answers to those pings
  metric::Counter dead;   // connections given up: nothing from the gateway, not even a pong
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using WsStream = boost::beast::websocket::stream<WatchedStream<TlsStream>>;

  // `counters` must outlive every task of the executor.
  Connection(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls, net::ProxyEnvironment proxy,
             const Timings& timings, LivenessCounters& counters);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Name lookup, TCP connect, tunnel, TLS and upgrade, all within the
  // handshake limit. The error text is the cause alone (no prefix). On
  // success the liveness watch starts.
  boost::asio::awaitable<Status> open(Endpoint endpoint);

  // Reads one whole message into `payload`; true when it is binary. After an
  // error the connection is dead: later writes fail at once.
  boost::asio::awaitable<Result<bool>> read(std::string& payload);

  // Writes one text message; a second writer waits for the first to finish.
  boost::asio::awaitable<Status> writeText(std::string frame);

  // Returns once no write of ours is under way.
  boost::asio::awaitable<void> writesDone();

  // Sends our close frame (1000) as soon as no write is on the wire. Reading
  // goes on: every data frame the gateway wrote before it saw our close is
  // still returned by read(), until the gateway's close ends it, or a read
  // waits closeSilence without a sign of life, or the reads since the close
  // have taken closeReading in all. Nothing is written after our close frame.
  void beginClose();

  // " (connected 10.0 s, nothing received for 10.0 s)": how long the
  // connection has been up and how long nothing has arrived, for the line
  // that reports its loss.
  std::string ageText() const;

  // Closes the socket at once: pending operations end with errors; `cause`,
  // when given, becomes the read error's text.
  void abort(std::string cause = {});

 private:
  boost::asio::awaitable<Status> handshake(Endpoint endpoint);
  boost::asio::awaitable<Status> dial(const std::string& host, const std::string& port, bool viaProxy);
  boost::asio::awaitable<Status> tunnel(const net::Proxy& proxy, const Endpoint& endpoint);
  boost::asio::awaitable<Status> secure(const std::string& host);
  boost::asio::awaitable<Status> upgrade(const Endpoint& endpoint);

  boost::asio::awaitable<void> watch();
  void checkLiveness(AsioClock::time_point now);
  AsioClock::time_point nextLivenessCheck(AsioClock::time_point now) const;
  void watchSooner(AsioClock::time_point due);
  boost::asio::awaitable<Status> writeOurs(bool ping, std::string frame);
  void writeCloseWhenIdle();
  void onControlFrame(boost::beast::websocket::frame_type kind);
  void abortAfter(AsioClock::duration limit, std::string cause);
  Error readErrorText(const boost::system::error_code& ec) const;
  std::optional<Error> deadWriteError() const;
  StreamActivity& activity() { return ws_.next_layer().activity(); }
  const StreamActivity& activity() const { return ws_.next_layer().activity(); }

  using Clock = AsioClock;

  net::ProxyEnvironment proxy_;
  Timings timings_;
  LivenessCounters& counters_;
  WsStream ws_;
  ClockTimer deadline_;   // the opening handshake, the closing one
  ClockTimer writeDone_;  // never expires; cancelled to wake waiting writers
  ClockTimer lookupDone_; // woken by the lookup's own thread
  ClockTimer watchDue_;   // the next liveness check; cancelled when one is due sooner
  Clock::time_point watchAt_ = Clock::time_point::max();
  std::shared_ptr<struct LookupState> lookup_;
  std::optional<std::string> cause_;     // set by abort(cause): why the connection ended
  bool aborted_ = false;
  bool writing_ = false;
  Clock::time_point writeStartedAt_{};
  bool reading_ = false;
  Clock::time_point readStartedAt_{};
  Clock::time_point pingedAt_{};
  bool closeWanted_ = false;     // beginClose() was called
  bool closeStarted_ = false;    // our close frame is on its way; the stream is sealed
  bool closeSent_ = false;       // our close frame is on the wire
  Clock::time_point closeSentAt_{};
  Clock::duration readingAfterClose_{};  // time spent in reads since then
  Clock::time_point openedAt_{};
  bool closeReceived_ = false;   // the gateway's close frame arrived
  std::optional<Error> lost_;    // why reading ended
};

}  // namespace tallybot::gateway
