#include "gateway/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>

#include "net/proxy.h"
#include "net/tunnel.h"

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How long the closing handshake may take before the socket is simply closed.
constexpr auto kCloseLimit = std::chrono::seconds(1);

const char* closeCodeName(unsigned code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake";
    default: return nullptr;
  }
}

// A gateway that vanishes (power loss, a dropped route) is noticed after
// 15 s idle + 9 probes 15 s apart.
void enableKeepAlive(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1, idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string hostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

std::string closeFrameText(unsigned code, std::string_view reason) {
  if (code == 0) code = 1005;
  std::string out = "websocket: close " + std::to_string(code);
  if (const char* name = closeCodeName(code)) out.append(" (").append(name).append(")");
  if (!reason.empty()) out.append(": ").append(reason);
  return out;
}

Connection::Connection(asio::any_io_executor executor, asio::ssl::context& tls)
    : resolver_(executor),
      ws_(executor, tls),
      deadline_(executor),
      closeGuard_(executor),
      writeDone_(executor, std::chrono::steady_clock::time_point::max()) {}

asio::awaitable<Status> Connection::open(Endpoint endpoint, std::chrono::steady_clock::duration limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  deadline_.expires_after(limit);
  // The weak pointer and the flag keep a late timer from closing a connection
  // that is gone or already open.
  auto stillOpening = std::make_shared<bool>(true);
  deadline_.async_wait([weak = weak_from_this(), stillOpening](const error_code& ec) {
    if (ec || !*stillOpening) return;
    if (auto self = weak.lock()) {
      self->timedOut_ = true;
      self->abort();
    }
  });
  Status result = co_await handshake(std::move(endpoint));
  *stillOpening = false;
  deadline_.cancel();
  if (result && timedOut_) {
    result = Error{"timeout: the handshake did not complete within " + std::to_string(seconds) + " s"};
  } else if (result && aborted_) {
    result = Error{"connection attempt abandoned"};
  }
  if (result) abort();
  co_return result;
}

asio::awaitable<Status> Connection::handshake(Endpoint endpoint) {
  auto proxy = net::chooseProxy(endpoint.host, net::ProxyEnvironment::fromProcess());
  if (!proxy) co_return proxy.error();
  std::uint16_t targetPort = 0;
  {
    const std::string& p = endpoint.port;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), targetPort);
    if (ec != std::errc() || ptr != p.data() + p.size()) co_return Error{"bad gateway port \"" + p + "\""};
  }

  // Name lookup and TCP connect, to the proxy when there is one.
  const bool viaProxy = proxy->has_value();
  std::string dialHost = viaProxy ? (*proxy)->host : endpoint.host;
  std::string dialPort = viaProxy ? std::to_string((*proxy)->port) : endpoint.port;
  auto [lookupEc, addresses] = co_await resolver_.async_resolve(dialHost, dialPort, kUseTuple);
  if (lookupEc) co_return Error{"lookup " + dialHost + ": " + lookupEc.message()};
  auto& tcpStream = beast::get_lowest_layer(ws_);
  auto [connectEc, peer] = co_await tcpStream.async_connect(addresses, kUseTuple);
  if (connectEc) {
    co_return Error{std::string(viaProxy ? "dial proxy " : "dial tcp ") + hostPort(dialHost, dialPort) + ": " +
                    connectEc.message()};
  }
  enableKeepAlive(tcpStream.socket());
  if (viaProxy) {
    if (auto err = co_await net::openTunnel(tcpStream.socket(), **proxy, endpoint.host, targetPort)) co_return err;
  }

  // TLS: SNI for names only; the certificate must name the gateway's host.
  SSL* ssl = ws_.next_layer().native_handle();
  if (isIpLiteral(endpoint.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    SSL_set1_host(ssl, endpoint.host.c_str());
  }
  ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
  auto [tlsEc] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (tlsEc) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      co_return Error{std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verdict)};
    }
    co_return Error{"tls handshake: " + tlsEc.message()};
  }

  // The plain upgrade: no header of our own beyond the library's user agent.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, BOOST_BEAST_VERSION_STRING); }));
  ws_.read_message_max(0);    // no limit on a pushed message's size
  ws_.auto_fragment(false);   // each control frame goes out as one frame
  auto [upgradeEc] = co_await ws_.async_handshake(endpoint.host, endpoint.path, kUseTuple);
  if (upgradeEc) {
    if (upgradeEc == websocket::condition::handshake_failed) co_return Error{"websocket: bad handshake"};
    co_return Error{"websocket upgrade: " + upgradeEc.message()};
  }
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { onControlFrame(kind); });
  co_return std::nullopt;
}

void Connection::onControlFrame(websocket::frame_type kind) {
  if (kind != websocket::frame_type::close) return;
  // The stream answers the close itself and then waits for the gateway to
  // end the connection; do not wait on that for ever.
  closeReceived_ = true;
  closeGuard_.expires_after(kCloseLimit);
  closeGuard_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->abort();
  });
}

asio::awaitable<Result<bool>> Connection::read(std::string& payload) {
  if (lost_) co_return *lost_;
  auto buffer = asio::dynamic_buffer(payload);
  auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
  if (ec) {
    lost_ = readErrorText(ec);
    abort();
    co_return *lost_;
  }
  co_return ws_.got_binary();
}

Error Connection::readErrorText(const error_code& ec) const {
  if (closeReceived_ || ec == websocket::error::closed) {
    const auto& why = ws_.reason();
    return Error{closeFrameText(why.code, std::string_view(why.reason.data(), why.reason.size()))};
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error{"unexpected EOF"};
  if (aborted_) return Error{"connection closed"};
  return Error{"read: " + ec.message()};
}

std::optional<Error> Connection::deadWriteError() const {
  if (closeReceived_) return Error{"websocket: close sent"};
  if (lost_) return Error{"connection lost: " + lost_->text};
  if (aborted_) return Error{"connection closed"};
  return std::nullopt;
}

asio::awaitable<Status> Connection::writeText(std::string frame) {
  while (writing_) co_await writeDone_.async_wait(kUseTuple);
  if (auto err = deadWriteError()) co_return err;
  writing_ = true;
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), kUseTuple);
  writing_ = false;
  writeDone_.cancel();
  if (ec) {
    if (auto err = deadWriteError()) co_return err;
    co_return Error{"write: " + ec.message()};
  }
  co_return std::nullopt;
}

asio::awaitable<void> Connection::close() {
  if (lost_ || aborted_ || closeReceived_) co_return;
  closeGuard_.expires_after(kCloseLimit);
  closeGuard_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->abort();
  });
  co_await ws_.async_close(websocket::close_code::normal, kUseTuple);
  closeGuard_.cancel();
  abort();
}

void Connection::abort() {
  aborted_ = true;
  resolver_.cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace tallybot::gateway
