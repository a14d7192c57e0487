// One WebSocket connection to the push gateway: dial (directly or through the
// proxy the environment names), TLS with SNI and host-name check, the plain
// upgrade; then whole-message reads and serialised text writes.
//
// Everything runs on the one thread of the executor it was made with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace tallybot::gateway {

struct Endpoint {
  std::string host;
  std::string port;  // "443"
  std::string path;  // "/ws"
};

// "websocket: close 1008 (policy violation): bad token"; code 0 stands for a
// close frame without a status (1005).
std::string closeFrameText(unsigned code, std::string_view reason);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using WsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  Connection(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Name lookup, TCP connect, tunnel, TLS and upgrade, all within `limit`.
  // The error text is the cause alone (no prefix).
  boost::asio::awaitable<Status> open(Endpoint endpoint, std::chrono::steady_clock::duration limit);

  // Reads one whole message into `payload`; true when it is binary. After an
  // error the connection is dead: later writes fail at once.
  boost::asio::awaitable<Result<bool>> read(std::string& payload);

  // Writes one text message; a second writer waits for the first to finish.
  boost::asio::awaitable<Status> writeText(std::string frame);

  // Closing handshake with code 1000, bounded; then the socket is closed.
  boost::asio::awaitable<void> close();

  // Closes the socket at once: pending operations end with errors.
  void abort();

 private:
  boost::asio::awaitable<Status> handshake(Endpoint endpoint);
  void onControlFrame(boost::beast::websocket::frame_type kind);
  Error readErrorText(const boost::system::error_code& ec) const;
  std::optional<Error> deadWriteError() const;

  boost::asio::ip::tcp::resolver resolver_;
  WsStream ws_;
  boost::asio::steady_timer deadline_;    // the whole opening handshake
  boost::asio::steady_timer closeGuard_;  // bounds the closing handshake
  boost::asio::steady_timer writeDone_;   // never expires; cancelled to wake waiting writers
  bool timedOut_ = false;
  bool aborted_ = false;
  bool writing_ = false;
  bool closeReceived_ = false;  // the gateway's close frame arrived (and was answered)
  std::optional<Error> lost_;   // why reading ended
};

}  // namespace tallybot::gateway
