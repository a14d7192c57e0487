// One attempt to reach the push gateway: dial (directly or through the proxy
// the environment names), tunnel, TLS with SNI and host-name check, the plain
// upgrade, all within the handshake limit. What comes out is the upgraded
// stream a Connection takes over, or the error that ended the attempt.
//
// Runs on the one thread of the executor it was made with; only the name
// lookup has a thread of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/asio_clock.h"
#include "base/error.h"
#include "gateway/timings.h"
#include "gateway/watched_stream.h"
#include "net/proxy.h"

namespace tallybot::gateway {

struct Endpoint {
  std::string host;
  std::string port;  // "443"
  std::string path;  // "/ws"
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(boost::asio::any_io_executor executor, boost::asio::ssl::context& tls, net::ProxyEnvironment proxy,
         Timings::Duration handshakeLimit);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Name lookup, TCP connect, tunnel, TLS and upgrade; once per dialer. The
  // error text is the cause alone (no prefix).
  boost::asio::awaitable<Result<WsStream>> dial(Endpoint endpoint);

  // Gives the attempt up: the socket closes and dial() fails with
  // "connection attempt abandoned". Nothing once the stream is handed over.
  void abort() { giveUp({}); }

 private:
  boost::asio::awaitable<Status> steps(Endpoint endpoint);
  boost::asio::awaitable<Status> connect(const std::string& host, const std::string& port, bool viaProxy);
  boost::asio::awaitable<Status> tunnel(const net::Proxy& proxy, const Endpoint& endpoint);
  boost::asio::awaitable<Status> secure(const std::string& host);
  boost::asio::awaitable<Status> upgrade(const Endpoint& endpoint);
  void giveUp(std::string cause);

  using Clock = AsioClock;

  net::ProxyEnvironment proxy_;
  Timings::Duration handshakeLimit_;
  std::optional<WsStream> ws_;  // until handed over
  ClockTimer deadline_;         // the handshake limit
  ClockTimer lookupDone_;       // woken by the lookup's own thread
  std::shared_ptr<struct LookupState> lookup_;
  bool aborted_ = false;
  std::optional<std::string> cause_;  // set by the handshake limit: why the attempt ended
};

}  // namespace tallybot::gateway
