// A live WebSocket connection to the push gateway, from the moment its stream
// is upgraded (gateway/dialer.h): whole-message reads and serialised writes, a
// watch on the connection's liveness, and our half of the closing handshake.
//
// Everything runs on the one thread of the stream's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/asio_clock.h"
#include "base/error.h"
#include "base/metric.h"
#include "gateway/timings.h"
#include "gateway/watched_stream.h"

namespace tallybot::gateway {

// What the liveness watches of every connection have done, for the bot's metrics.
struct LivenessCounters {
  metric::Counter pings;  // pings written to a gateway gone silent
  metric::Counter pongs;  // pongs read: the answers to those pings
  metric::Counter dead;   // connections given up: nothing from the gateway, not even a pong
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over a stream the dialer has just upgraded: the connection is up
  // from now and its liveness watch starts. `counters` must outlive every
  // task of the executor.
  static std::shared_ptr<Connection> start(WsStream stream, const Timings& timings, LivenessCounters& counters);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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
  using Clock = AsioClock;

  // Our half of the closing handshake, and whether the socket is closed. A
  // write after beginClose() fails with "websocket: close sent", after the
  // socket has closed too (kAbortedClosing).
  enum class State {
    kOpen,            // reads and writes
    kCloseQueued,     // beginClose(): our close frame waits until nothing is on the wire
    kCloseWriting,    // our close frame is being written; the stream is sealed
    kCloseSent,       // our close frame is out; reads go on within the close limits
    kAborted,         // the socket is closed; no close of ours was begun
    kAbortedClosing,  // the socket is closed after beginClose()
  };

  Connection(WsStream stream, const Timings& timings, LivenessCounters& counters);

  bool aborted() const { return state_ == State::kAborted || state_ == State::kAbortedClosing; }
  bool closeBegun() const { return state_ != State::kOpen && state_ != State::kAborted; }

  boost::asio::awaitable<void> watch();
  void checkLiveness(Clock::time_point now);
  Clock::time_point nextLivenessCheck(Clock::time_point now) const;
  void watchSooner(Clock::time_point due);
  boost::asio::awaitable<Status> writeOurs(bool ping, std::string frame);
  void writeCloseWhenIdle();
  void onControlFrame(boost::beast::websocket::frame_type kind);
  Error readErrorText(const boost::system::error_code& ec) const;
  std::optional<Error> deadWriteError() const;
  StreamActivity& activity() { return ws_.next_layer().activity(); }
  const StreamActivity& activity() const { return ws_.next_layer().activity(); }

  Timings timings_;
  LivenessCounters& counters_;
  WsStream ws_;
  ClockTimer endDue_;     // after the gateway's close: how long it may take to end the connection
  ClockTimer writeDone_;  // never expires; cancelled to wake waiting writers
  ClockTimer watchDue_;   // the next liveness check; cancelled when one is due sooner
  Clock::time_point watchAt_ = Clock::time_point::max();  // min: nothing to wake

  State state_ = State::kOpen;
  std::optional<std::string> cause_;  // set by abort(cause): why the connection ended
  std::optional<Error> peerClose_;    // the gateway's close frame, as a read reports it
  std::optional<Error> lost_;         // why reading ended

  Clock::time_point openedAt_;                     // for ageText()
  std::optional<Clock::time_point> writingSince_;  // a write of ours is under way: its limit
  std::optional<Clock::time_point> readingSince_;  // a read waits: silence counts from here at the earliest
  Clock::time_point pingedAt_{};                   // our last ping: one per silence
  Clock::time_point closeSentAt_{};                // our close frame went out: the close limits count from here
  Clock::duration readingAfterClose_{};            // time spent in reads since then
};

}  // namespace tallybot::gateway
