#include "gateway/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "net/tls.h"
#include "net/tunnel.h"

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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

}  // namespace

// A name lookup on a thread of its own. Asio's resolver runs getaddrinfo on
// one shared thread that cannot be interrupted and that a shutdown waits for;
// a resolver that never answers would hold the handshake deadline, the next
// attempt and the stop behind it. Nobody waits for this thread: when the
// dialer gives up, the lookup is abandoned and its result dropped.
struct LookupState {
  Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  std::weak_ptr<Dialer> owner GUARDED_BY(mu);  // reset when abandoned
  std::vector<tcp::endpoint> endpoints GUARDED_BY(mu);
  std::string error GUARDED_BY(mu);
};

namespace {

void startLookup(std::shared_ptr<LookupState> state, std::string host, std::string port,
                 std::function<void(const std::weak_ptr<Dialer>&)> wake) {
  std::thread([state = std::move(state), host = std::move(host), port = std::move(port), wake = std::move(wake)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::vector<tcp::endpoint> endpoints;
    std::string error;
    if (rc != 0) {
      error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    } else {
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        endpoints.push_back(ep);
      }
      ::freeaddrinfo(found);
      if (endpoints.empty()) error = "no address";
    }
    MutexLock lock(state->mu);
    state->finished = true;
    state->endpoints = std::move(endpoints);
    state->error = std::move(error);
    // Under the lock: an owner not yet destroyed holds its destructor here, so
    // its executor is still there to post to. This thread never holds the
    // dialer itself: were it to drop the last reference, the destructor would
    // run here and wait for the lock this thread holds.
    if (!state->owner.expired()) wake(state->owner);
  }).detach();
}

}  // namespace

Dialer::Dialer(asio::any_io_executor executor, asio::ssl::context& tls, net::ProxyEnvironment proxy,
               Timings::Duration handshakeLimit)
    : proxy_(std::move(proxy)),
      handshakeLimit_(handshakeLimit),
      ws_(std::in_place, executor, tls),
      deadline_(executor),
      lookupDone_(executor, Clock::time_point::max()) {}

Dialer::~Dialer() {
  if (lookup_) {
    MutexLock lock(lookup_->mu);
    lookup_->owner.reset();
  }
}

asio::awaitable<Result<WsStream>> Dialer::dial(Endpoint endpoint) {
  const std::string limitHit = "timeout: the handshake did not complete within " + secondsText(handshakeLimit_);
  deadline_.expires_after(handshakeLimit_);
  deadline_.async_wait([weak = weak_from_this(), limitHit](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->giveUp(limitHit);
  });
  Status result = co_await steps(std::move(endpoint));
  deadline_.cancel();
  if (aborted_) result = Error{cause_ ? *cause_ : "connection attempt abandoned"};
  if (!result.ok()) {
    giveUp({});
    co_return result.error();
  }
  WsStream stream(std::move(*ws_));
  ws_.reset();
  co_return stream;
}

asio::awaitable<Status> Dialer::steps(Endpoint endpoint) {
  auto proxy = net::chooseProxy(endpoint.host, proxy_);
  if (!proxy.ok()) co_return proxy.error();
  const bool viaProxy = proxy->has_value();
  std::string dialHost = viaProxy ? (*proxy)->host : endpoint.host;
  std::string dialPort = viaProxy ? std::to_string((*proxy)->port) : endpoint.port;
  if (auto err = co_await connect(dialHost, dialPort, viaProxy); !err.ok()) co_return err;
  if (viaProxy) {
    if (auto err = co_await tunnel(**proxy, endpoint); !err.ok()) co_return err;
  }
  if (auto err = co_await secure(endpoint.host); !err.ok()) co_return err;
  co_return co_await upgrade(endpoint);
}

// Name lookup and TCP connect, to the proxy when there is one.
asio::awaitable<Status> Dialer::connect(const std::string& host, const std::string& port, bool viaProxy) {
  lookup_ = std::make_shared<LookupState>();
  {
    MutexLock lock(lookup_->mu);  // not shared yet, but the analysis cannot know
    lookup_->owner = weak_from_this();
  }
  startLookup(lookup_, host, port, [executor = lookupDone_.get_executor()](const std::weak_ptr<Dialer>& owner) {
    asio::post(executor, [owner] {
      if (auto self = owner.lock()) self->lookupDone_.cancel();
    });
  });
  std::vector<tcp::endpoint> endpoints;
  for (;;) {
    {
      MutexLock lock(lookup_->mu);
      if (lookup_->finished) {
        if (!lookup_->error.empty()) co_return Error{"lookup " + host + ": " + lookup_->error};
        endpoints = std::move(lookup_->endpoints);
        break;
      }
    }
    if (aborted_) co_return Error{"connection attempt abandoned"};
    co_await lookupDone_.async_wait(kUseTuple);
    lookupDone_.expires_at(Clock::time_point::max());
  }
  if (aborted_) co_return Error{"connection attempt abandoned"};

  auto& tcpStream = beast::get_lowest_layer(*ws_);
  auto [connectEc, peer] = co_await tcpStream.async_connect(endpoints, kUseTuple);
  if (connectEc) {
    co_return Error{std::string(viaProxy ? "dial proxy " : "dial tcp ") + joinHostPort(host, port) + ": " +
                    connectEc.message()};
  }
  enableKeepAlive(tcpStream.socket());
  co_return Status{};
}

asio::awaitable<Status> Dialer::tunnel(const net::Proxy& proxy, const Endpoint& endpoint) {
  std::uint16_t targetPort = 0;
  const std::string& p = endpoint.port;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), targetPort);
  if (ec != std::errc() || ptr != p.data() + p.size()) co_return Error{"bad gateway port \"" + p + "\""};
  co_return co_await net::openTunnel(beast::get_lowest_layer(*ws_).socket(), proxy, endpoint.host, targetPort);
}

// TLS: SNI for names only; the certificate must name the gateway's host.
asio::awaitable<Status> Dialer::secure(const std::string& host) {
  TlsStream& tls = ws_->next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  if (auto err = net::requireCertificateFor(ssl, host); !err.ok()) co_return err;
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto [tlsEc] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (tlsEc) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      co_return Error{std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verdict)};
    }
    co_return Error{"tls handshake: " + tlsEc.message()};
  }
  co_return Status{};
}

// The plain upgrade: no header of our own beyond the library's user agent.
asio::awaitable<Status> Dialer::upgrade(const Endpoint& endpoint) {
  ws_->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, BOOST_BEAST_VERSION_STRING); }));
  websocket::response_type answer;
  auto [upgradeEc] = co_await ws_->async_handshake(answer, endpoint.host, endpoint.path, kUseTuple);
  if (upgradeEc) {
    // A refusal's status tells a reverse proxy's 502 from the service's own answer.
    if (upgradeEc == websocket::error::upgrade_declined) {
      co_return Error{"websocket: bad handshake (" + statusText(answer.result_int(), answer.reason()) + ")"};
    }
    if (upgradeEc == websocket::condition::handshake_failed) co_return Error{"websocket: bad handshake"};
    co_return Error{"websocket upgrade: " + upgradeEc.message()};
  }
  co_return Status{};
}

void Dialer::giveUp(std::string cause) {
  if (!ws_) return;  // handed over: the connection's own now
  if (!cause.empty() && !cause_) cause_ = std::move(cause);
  aborted_ = true;
  lookupDone_.cancel();
  // A timer left pending would keep the gateway thread from ending until it expired.
  deadline_.cancel();
  error_code ignored;
  beast::get_lowest_layer(*ws_).socket().close(ignored);
}

}  // namespace tallybot::gateway
