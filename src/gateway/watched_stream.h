// The layer under Beast's WebSocket stream, above TLS. It sees every byte
// Beast reads and every write Beast starts, its own answers to pings and
// closes included, which Beast does not report. That gives the connection
// what it needs to stop and to judge liveness:
//   - when something last arrived (silence is measured from here);
//   - whether a write is on the wire, so that our own close frame goes out
//     between two writes and never inside one;
//   - a seal: once our close frame is out, later writes (a pong, Beast's
//     answer to the gateway's close) are dropped and reported as done, so
//     nothing follows our close on the wire.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace tallybot::gateway {

struct StreamActivity {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastArrival{};    // the last read that brought bytes
  int writesOnWire = 0;               // write_some calls not yet completed
  Clock::time_point writeStartedAt{};  // of the oldest one on the wire
  bool sealed = false;                // writes from now on are dropped
  // Posted after each completed write_some; must not hold the stream alive.
  std::shared_ptr<std::function<void()>> onWriteDone;
};

namespace detail {

// Runs `hook` before handing the result on; keeps the handler's executor,
// allocator and cancellation slot.
template <class Handler, class Hook>
struct HookedHandler {
  Handler handler;
  Hook hook;
  void operator()(boost::system::error_code ec, std::size_t n) {
    hook(ec, n);
    std::move(handler)(ec, n);
  }
};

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

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto hook = [this](boost::system::error_code, std::size_t n) {
            if (n > 0) activity_.lastArrival = StreamActivity::Clock::now();
          };
          next_.async_read_some(b, detail::HookedHandler<decltype(handler), decltype(hook)>{std::move(handler), hook});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (activity_.sealed) {
            auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            boost::asio::post(ex, boost::beast::bind_handler(std::move(handler), boost::system::error_code{},
                                                             boost::asio::buffer_size(b)));
            return;
          }
          if (activity_.writesOnWire++ == 0) activity_.writeStartedAt = StreamActivity::Clock::now();
          auto hook = [this](boost::system::error_code, std::size_t) {
            --activity_.writesOnWire;
            // Posted: the handler may start the next part first, or end the stream.
            if (auto notify = activity_.onWriteDone) {
              boost::asio::post(next_.get_executor(), [notify] { (*notify)(); });
            }
          };
          next_.async_write_some(b, detail::HookedHandler<decltype(handler), decltype(hook)>{std::move(handler), hook});
        },
        token, buffers);
  }

 private:
  Next next_;
  StreamActivity activity_;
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
