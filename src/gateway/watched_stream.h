// The layer under Beast's WebSocket stream, above TLS. It sees every byte
// Beast reads and every write Beast starts, its own answers to pings and
// closes included, which Beast does not report. That gives the connection
// what it needs to stop and to judge liveness:
//   - when something last arrived, and when the gateway last showed life: a
//     whole frame, or a fair amount of one still arriving (a trickle of bytes
//     inside a frame that never ends is no sign of life);
//   - whether a write is on the wire, so that our own close frame goes out
//     between two writes and never inside one;
//   - a seal: once our close frame is out, later writes (a pong, Beast's
//     answer to the gateway's close) are dropped and reported as done, so
//     nothing follows our close on the wire;
//   - Beast answers a close frame without a code with code 1000; an empty
//     close frame goes out instead.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/asio_clock.h"
#include "gateway/close_frame.h"

namespace tallybot::gateway {

// Follows frame boundaries in the bytes read: first the upgrade's answer
// (up to its blank line), then frame after frame by their headers.
class FrameScanner {
 public:
  // Takes the next bytes read; returns how many frames they completed.
  std::size_t feed(const unsigned char* p, std::size_t n) {
    std::size_t completed = 0;
    while (n > 0) {
      switch (state_) {
        case State::kHead: {
          static constexpr char kEnd[] = "\r\n\r\n";
          char c = static_cast<char>(*p++);
          --n;
          headMatch_ = c == kEnd[headMatch_] ? headMatch_ + 1 : (c == '\r' ? 1 : 0);
          if (headMatch_ == 4) startHeader();
          break;
        }
        case State::kHeader: {
          header_[have_++] = *p++;
          --n;
          if (have_ == 2) {
            unsigned len7 = header_[1] & 0x7F;
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
          }
          if (have_ < need_) break;
          remaining_ = header_[1] & 0x7F;
          if (remaining_ >= 126) {
            std::size_t bytes = remaining_ == 126 ? 2 : 8;
            remaining_ = 0;
            for (std::size_t i = 0; i < bytes; ++i) remaining_ = (remaining_ << 8) | header_[2 + i];
          }
          if (remaining_ == 0) {
            ++completed;
            startHeader();
          } else {
            state_ = State::kPayload;
          }
          break;
        }
        case State::kPayload: {
          std::size_t take = remaining_ < n ? static_cast<std::size_t>(remaining_) : n;
          p += take;
          n -= take;
          remaining_ -= take;
          if (remaining_ == 0) {
            ++completed;
            startHeader();
          }
          break;
        }
      }
    }
    return completed;
  }

 private:
  void startHeader() {
    state_ = State::kHeader;
    have_ = 0;
    need_ = 2;
  }

  enum class State { kHead, kHeader, kPayload };
  State state_ = State::kHead;
  int headMatch_ = 0;  // bytes of the blank line matched so far
  unsigned char header_[14] = {};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
};

struct StreamActivity {
  using Clock = tallybot::AsioClock;
  Clock::time_point lastArrival{};    // the last read that brought bytes
  Clock::time_point lastLife{};       // the last whole frame, or lifeBytes of one
  std::size_t lifeBytes = 64 * 1024;
  std::size_t bytesSinceLife = 0;
  int writesOnWire = 0;               // write_some calls not yet completed
  Clock::time_point writeStartedAt{};  // of the oldest one on the wire
  bool sealed = false;                // writes from now on are dropped
  bool emptyCloseAnswer = false;      // the gateway's close carried no code
  // Posted after each completed write_some; must not hold the stream alive.
  std::shared_ptr<std::function<void()>> onWriteDone;
  // Called when a write goes on an idle wire (its answer deadline starts).
  std::shared_ptr<std::function<void()>> onWriteStart;
};

namespace detail {

// Runs `hook` before handing the result on (the hook may amend it); keeps
// the handler's executor, allocator and cancellation slot.
template <class Handler, class Hook>
struct HookedHandler {
  Handler handler;
  Hook hook;
  void operator()(boost::system::error_code ec, std::size_t n) {
    hook(ec, n);
    std::move(handler)(ec, n);
  }
};

template <class Handler, class Hook>
HookedHandler<Handler, Hook> hooked(Handler handler, Hook hook) {
  return {std::move(handler), std::move(hook)};
}

}  // namespace detail

template <class Next>
class WatchedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  StreamActivity& activity() { return activity_; }
  const StreamActivity& activity() const { return activity_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(b, detail::hooked(std::move(handler), [this, b](boost::system::error_code&,
                                                                                std::size_t& n) { arrived(b, n); }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const std::size_t size = boost::asio::buffer_size(b);
          if (activity_.sealed) {
            auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            boost::asio::post(ex, boost::beast::bind_handler(std::move(handler), boost::system::error_code{}, size));
            return;
          }
          if (activity_.writesOnWire++ == 0) {
            activity_.writeStartedAt = StreamActivity::Clock::now();
            if (auto notify = activity_.onWriteStart) (*notify)();
          }
          auto done = [this](boost::system::error_code&, std::size_t&) {
            --activity_.writesOnWire;
            // Posted: the handler may start the next part first, or end the stream.
            if (auto notify = activity_.onWriteDone) {
              boost::asio::post(next_.get_executor(), [notify] { (*notify)(); });
            }
          };
          if (activity_.emptyCloseAnswer && startsCloseFrame(b)) {
            // Beast's whole answer is reported written; the empty frame goes instead.
            activity_.emptyCloseAnswer = false;
            auto frame = std::make_shared<std::string>(maskedCloseFrame(std::nullopt));
            boost::asio::async_write(next_, boost::asio::buffer(*frame),
                                     detail::hooked(std::move(handler),
                                                    [done, frame, size](boost::system::error_code& ec, std::size_t& n) {
                                                      done(ec, n);
                                                      if (!ec) n = size;
                                                    }));
            return;
          }
          next_.async_write_some(b, detail::hooked(std::move(handler), done));
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  static bool startsCloseFrame(const Buffers& b) {
    auto first = boost::asio::buffer_sequence_begin(b);
    if (first == boost::asio::buffer_sequence_end(b)) return false;
    boost::asio::const_buffer cb = *first;
    return cb.size() >= 2 && static_cast<const unsigned char*>(cb.data())[0] == 0x88;
  }

  template <class Buffers>
  void arrived(const Buffers& b, std::size_t n) {
    if (n == 0) return;
    auto now = StreamActivity::Clock::now();
    activity_.lastArrival = now;
    std::size_t frames = 0, left = n;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b) && left > 0; ++it) {
      boost::asio::const_buffer cb = *it;
      std::size_t k = cb.size() < left ? cb.size() : left;
      frames += scanner_.feed(static_cast<const unsigned char*>(cb.data()), k);
      left -= k;
    }
    activity_.bytesSinceLife += n;
    if (frames > 0 || activity_.bytesSinceLife >= activity_.lifeBytes) {
      activity_.lastLife = now;
      activity_.bytesSinceLife = 0;
    }
  }

  Next next_;
  StreamActivity activity_;
  FrameScanner scanner_;
};

// Beast finds these by argument-dependent lookup when it tears the stream down.
template <class Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The gateway's stream: WebSocket over this layer over TLS over TCP.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using WsStream = boost::beast::websocket::stream<WatchedStream<TlsStream>>;

}  // namespace tallybot::gateway

namespace boost::asio {

template <template <typename, typename> class Associator, class Handler, class Hook, class DefaultCandidate>
struct associator<Associator, tallybot::gateway::detail::HookedHandler<Handler, Hook>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const tallybot::gateway::detail::HookedHandler<Handler, Hook>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const tallybot::gateway::detail::HookedHandler<Handler, Hook>& h,
                  const DefaultCandidate& c) noexcept -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
