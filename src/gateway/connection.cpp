#include "gateway/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <string_view>
#include <tuple>

#include "base/text.h"
#include "gateway/close_frame.h"
#include "gateway/message_buffer.h"

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

Error closeText(const websocket::close_reason& why) {
  return Error{closeFrameText(why.code, std::string_view(why.reason.data(), why.reason.size()))};
}

}  // namespace

Connection::Connection(WsStream stream, const Timings& timings, LivenessCounters& counters)
    : timings_(timings),
      counters_(counters),
      ws_(std::move(stream)),
      endDue_(ws_.get_executor()),
      writeDone_(ws_.get_executor(), Clock::time_point::max()),
      watchDue_(ws_.get_executor()) {}

std::shared_ptr<Connection> Connection::start(WsStream stream, const Timings& timings, LivenessCounters& counters) {
  std::shared_ptr<Connection> self(new Connection(std::move(stream), timings, counters));
  self->ws_.read_message_max(0);   // no limit on a pushed message's size
  self->ws_.auto_fragment(false);  // each control frame goes out as one frame
  self->ws_.control_callback(
      [raw = self.get()](websocket::frame_type kind, beast::string_view) { raw->onControlFrame(kind); });
  self->openedAt_ = Clock::now();
  StreamActivity& act = self->activity();
  act.lastArrival = act.lastLife = self->openedAt_;
  act.bytesSinceLife = 0;
  act.lifeBytes = timings.lifeBytes;
  act.onWriteDone = std::make_shared<std::function<void()>>([weak = self->weak_from_this()] {
    if (auto conn = weak.lock()) conn->writeCloseWhenIdle();
  });
  act.onWriteStart = std::make_shared<std::function<void()>>(
      [raw = self.get()] { raw->watchSooner(Clock::now() + raw->timings_.answer); });
  asio::co_spawn(
      self->ws_.get_executor(), [self]() { return self->watch(); }, asio::detached);
  return self;
}

void Connection::onControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::pong) counters_.pongs.add();
  if (kind != websocket::frame_type::close) return;
  // The stream answers the close itself (dropped when ours went first) and
  // then waits for the gateway to end the connection; not for ever.
  peerClose_ = closeText(ws_.reason());
  if (ws_.reason().code == websocket::close_code::none) activity().emptyCloseAnswer = true;
  endDue_.expires_after(timings_.answer);
  endDue_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->abort();
  });
}

// Sleeps until the next moment a verdict could change, not on a fixed tick:
// an idle bot should cost nothing between its heartbeats. What starts a
// sooner deadline (a write, a read after none, our close) wakes it early.
asio::awaitable<void> Connection::watch() {
  while (!aborted()) {
    const auto now = Clock::now();
    watchAt_ = nextLivenessCheck(now);
    watchDue_.expires_at(watchAt_);
    co_await watchDue_.async_wait(kUseTuple);
    if (aborted()) break;
    checkLiveness(Clock::now());
  }
  watchAt_ = Clock::time_point::min();  // nothing to wake any more
}

void Connection::watchSooner(Clock::time_point due) {
  if (due < watchAt_) {
    watchAt_ = Clock::time_point::min();  // one cancel is enough until the watch sleeps again
    watchDue_.cancel();
  }
}

// The earliest time checkLiveness could act, given what is under way now.
Connection::Clock::time_point Connection::nextLivenessCheck(Clock::time_point now) const {
  const StreamActivity& act = activity();
  auto next = Clock::time_point::max();
  if (writingSince_) next = std::min(next, *writingSince_ + timings_.write);
  if (!writingSince_ && act.writesOnWire > 0) next = std::min(next, act.writeStartedAt + timings_.answer);
  if (readingSince_) {
    const auto silentSince = std::max(act.lastLife, *readingSince_);
    if (state_ == State::kOpen) {
      next = std::min(next, silentSince + timings_.deadAfter);
      // After our ping, a pong (or any life) makes the next ping due pingAfter
      // later: life is not watched frame by frame, so look again by then.
      if (!writingSince_) next = std::min(next, (pingedAt_ <= silentSince ? silentSince : now) + timings_.pingAfter);
    } else if (state_ == State::kCloseSent) {
      const auto readingSince = std::max(*readingSince_, closeSentAt_);
      next = std::min({next, std::max(silentSince, closeSentAt_) + timings_.closeSilence,
                       readingSince + (timings_.closeReading - readingAfterClose_)});
    }
  }
  // A deadline just passed is acted on now; the floor keeps a verdict that
  // cannot act yet from turning the wait into a spin.
  return std::max(next, now + std::chrono::milliseconds(50));
}

void Connection::checkLiveness(Clock::time_point now) {
  const StreamActivity& act = activity();
  if (writingSince_ && now - *writingSince_ >= timings_.write) {
    abort("timeout: a write did not complete within " + secondsText(timings_.write));
    return;
  }
  if (!writingSince_ && act.writesOnWire > 0 && now - act.writeStartedAt >= timings_.answer) {
    abort("timeout: the answer to a control frame was not written within " + secondsText(timings_.answer));
    return;
  }
  // Silence counts only while a read waits: a receiver held back by a full
  // queue is not judged, and its pause does not count when it resumes.
  if (!readingSince_) return;
  auto silentSince = std::max(act.lastLife, *readingSince_);
  if (state_ == State::kCloseSent) {
    if (now - std::max(silentSince, closeSentAt_) >= timings_.closeSilence) {
      abort("timeout: no close frame from the gateway within " + secondsText(timings_.closeSilence));
    } else if (readingAfterClose_ + (now - std::max(*readingSince_, closeSentAt_)) >= timings_.closeReading) {
      abort("timeout: the gateway went on sending for " + secondsText(timings_.closeReading) +
            " after our close frame");
    }
    return;
  }
  if (state_ != State::kOpen) return;  // our close frame still waits for the wire
  if (now - silentSince >= timings_.deadAfter) {
    counters_.dead.add();
    if (act.lastArrival > silentSince) {
      abort("timeout: no whole frame from the gateway for " + secondsText(timings_.deadAfter) + ", only " +
            std::to_string(act.bytesSinceLife) + " bytes, not even a pong");
    } else {
      abort("timeout: nothing from the gateway for " + secondsText(timings_.deadAfter) + ", not even a pong");
    }
    return;
  }
  // Life seen at the very time of the ping came after it (a clock that has
  // not moved since): it answered the ping.
  if (now - silentSince >= timings_.pingAfter && pingedAt_ <= silentSince && !writingSince_) {
    pingedAt_ = now;
    asio::co_spawn(
        ws_.get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> {
          if ((co_await self->writeOurs(true, {})).ok()) self->counters_.pings.add();
        },
        asio::detached);
  }
}

asio::awaitable<Result<bool>> Connection::read(std::string& payload) {
  if (lost_) co_return *lost_;
  MessageBuffer buffer(payload);
  const auto startedAt = Clock::now();
  readingSince_ = startedAt;
  watchSooner(closeBegun() ? startedAt : startedAt + std::min(timings_.pingAfter, timings_.deadAfter));
  auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
  buffer.finish();
  readingSince_.reset();
  if (state_ == State::kCloseSent) readingAfterClose_ += Clock::now() - std::max(startedAt, closeSentAt_);
  if (ec) {
    lost_ = readErrorText(ec);
    abort();
    co_return *lost_;
  }
  co_return ws_.got_binary();
}

Error Connection::readErrorText(const error_code& ec) const {
  if (cause_) return Error{*cause_};
  if (peerClose_) return *peerClose_;
  if (ec == websocket::error::closed) return closeText(ws_.reason());
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error{"unexpected EOF"};
  if (aborted()) return Error{"connection closed"};
  return Error{"read: " + ec.message()};
}

std::optional<Error> Connection::deadWriteError() const {
  if (peerClose_ || closeBegun()) return Error{"websocket: close sent"};
  if (cause_) return Error{*cause_};
  if (lost_) return Error{"connection lost: " + lost_->text};
  if (aborted()) return Error{"connection closed"};
  return std::nullopt;
}

asio::awaitable<Status> Connection::writeText(std::string frame) { co_return co_await writeOurs(false, std::move(frame)); }

asio::awaitable<Status> Connection::writeOurs(bool ping, std::string frame) {
  while (writingSince_) co_await writeDone_.async_wait(kUseTuple);
  if (auto err = deadWriteError()) co_return *err;
  writingSince_ = Clock::now();
  watchSooner(*writingSince_ + timings_.write);
  error_code ec;
  if (ping) {
    std::tie(ec) = co_await ws_.async_ping({}, kUseTuple);
  } else {
    ws_.text(true);
    std::size_t n = 0;
    std::tie(ec, n) = co_await ws_.async_write(asio::buffer(frame), kUseTuple);
  }
  writingSince_.reset();
  writeDone_.cancel();
  watchSooner(Clock::now());  // a ping put off by this write is due
  writeCloseWhenIdle();
  if (ec) {
    if (auto err = deadWriteError()) co_return *err;
    co_return Error{"write: " + ec.message()};
  }
  co_return Status{};
}

asio::awaitable<void> Connection::writesDone() {
  while (writingSince_) co_await writeDone_.async_wait(kUseTuple);
}

void Connection::beginClose() {
  if (closeBegun()) return;
  state_ = aborted() ? State::kAbortedClosing : State::kCloseQueued;
  writeCloseWhenIdle();
}

// Our close frame goes straight to the TLS stream, between two writes: Beast's
// own close would read on until the gateway's close and discard every data
// frame on the way. The seal keeps anything from following it.
void Connection::writeCloseWhenIdle() {
  if (state_ != State::kCloseQueued || peerClose_) return;
  if (writingSince_ || activity().writesOnWire > 0) return;
  state_ = State::kCloseWriting;
  activity().sealed = true;
  writingSince_ = Clock::now();  // bounded like our other writes
  watchSooner(*writingSince_ + timings_.write);
  asio::co_spawn(
      ws_.get_executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        std::string frame = maskedCloseFrame();
        auto [ec, n] = co_await asio::async_write(self->ws_.next_layer().next_layer(), asio::buffer(frame), kUseTuple);
        self->writingSince_.reset();
        const auto sentAt = Clock::now();
        if (self->state_ == State::kCloseWriting) {
          self->state_ = State::kCloseSent;
          self->closeSentAt_ = sentAt;
        }
        self->writeDone_.cancel();
        self->watchSooner(sentAt + self->timings_.closeSilence);
        if (ec && !self->aborted()) self->abort("write: " + ec.message());
      },
      asio::detached);
}

std::string Connection::ageText() const {
  auto now = Clock::now();
  return " (connected " + tenthsText(now - openedAt_) + ", nothing received for " + tenthsText(now - activity().lastArrival) +
         ")";
}

void Connection::abort(std::string cause) {
  if (!cause.empty() && !cause_) cause_ = std::move(cause);
  if (!aborted()) state_ = closeBegun() ? State::kAbortedClosing : State::kAborted;
  // Nothing is left to time on a connection that has ended; a timer left
  // pending would keep the gateway thread from ending until it expired.
  endDue_.cancel();
  watchDue_.cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace tallybot::gateway
