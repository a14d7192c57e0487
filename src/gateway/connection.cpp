#include "gateway/connection.h"

#include "gateway/message_buffer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include "base/mutex.h"
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/tls.h"
#include "net/tunnel.h"

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using asio::ip::tcp;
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

// "10.0 s"
std::string tenthsText(std::chrono::steady_clock::duration d) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// "45 s"; "0.5 s" for a limit that is no whole number of seconds.
std::string secondsText(std::chrono::steady_clock::duration d) {
  if (d % std::chrono::seconds(1) == std::chrono::steady_clock::duration::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  }
  return tenthsText(d);
}

}  // namespace

// A name lookup on a thread of its own. Asio's resolver runs getaddrinfo on
// one shared thread that cannot be interrupted and that a shutdown waits for;
// a resolver that never answers would hold the handshake deadline, the next
// attempt and the stop behind it. Nobody waits for this thread: when the
// connection gives up, the lookup is abandoned and its result dropped.
struct LookupState {
  Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  std::weak_ptr<Connection> owner GUARDED_BY(mu);  // reset when abandoned
  std::vector<tcp::endpoint> endpoints GUARDED_BY(mu);
  std::string error GUARDED_BY(mu);
};

namespace {

void startLookup(std::shared_ptr<LookupState> state, std::string host, std::string port,
                 std::function<void(const std::weak_ptr<Connection>&)> wake) {
  std::thread([state = std::move(state), host = std::move(host), port = std::move(port),
               wake = std::move(wake)] {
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
    // connection itself: were it to drop the last reference, the destructor
    // would run here and wait for the lock this thread holds.
    if (!state->owner.expired()) wake(state->owner);
  }).detach();
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, asio::ssl::context& tls, net::ProxyEnvironment proxy,
                       const Timings& timings, LivenessCounters& counters)
    : proxy_(std::move(proxy)),
      timings_(timings),
      counters_(counters),
      ws_(executor, tls),
      deadline_(executor),
      writeDone_(executor, Clock::time_point::max()),
      lookupDone_(executor, Clock::time_point::max()),
      watchDue_(executor) {}

Connection::~Connection() {
  if (lookup_) {
    MutexLock lock(lookup_->mu);
    lookup_->owner.reset();
  }
}

void Connection::abortAfter(Clock::duration limit, std::string cause) {
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this(), cause = std::move(cause)](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->abort(cause);
  });
}

asio::awaitable<Status> Connection::open(Endpoint endpoint) {
  abortAfter(timings_.handshake, "timeout: the handshake did not complete within " + secondsText(timings_.handshake));
  Status result = co_await handshake(std::move(endpoint));
  deadline_.cancel();
  if (aborted_) result = Error{cause_ ? *cause_ : "connection attempt abandoned"};
  if (!result.ok()) {
    abort();
    co_return result;
  }
  openedAt_ = Clock::now();
  activity().lastArrival = activity().lastLife = openedAt_;
  activity().bytesSinceLife = 0;
  activity().lifeBytes = timings_.lifeBytes;
  activity().onWriteDone = std::make_shared<std::function<void()>>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->writeCloseWhenIdle();
  });
  activity().onWriteStart = std::make_shared<std::function<void()>>([this] { watchSooner(Clock::now() + timings_.answer); });
  asio::co_spawn(ws_.get_executor(), [self = shared_from_this()]() { return self->watch(); }, asio::detached);
  co_return Status{};
}

asio::awaitable<Status> Connection::handshake(Endpoint endpoint) {
  auto proxy = net::chooseProxy(endpoint.host, proxy_);
  if (!proxy.ok()) co_return proxy.error();
  const bool viaProxy = proxy->has_value();
  std::string dialHost = viaProxy ? (*proxy)->host : endpoint.host;
  std::string dialPort = viaProxy ? std::to_string((*proxy)->port) : endpoint.port;
  if (auto err = co_await dial(dialHost, dialPort, viaProxy); !err.ok()) co_return err;
  if (viaProxy) {
    if (auto err = co_await tunnel(**proxy, endpoint); !err.ok()) co_return err;
  }
  if (auto err = co_await secure(endpoint.host); !err.ok()) co_return err;
  co_return co_await upgrade(endpoint);
}

// Name lookup and TCP connect, to the proxy when there is one.
asio::awaitable<Status> Connection::dial(const std::string& host, const std::string& port, bool viaProxy) {
  lookup_ = std::make_shared<LookupState>();
  {
    MutexLock lock(lookup_->mu);  // not shared yet, but the analysis cannot know
    lookup_->owner = weak_from_this();
  }
  startLookup(lookup_, host, port, [executor = lookupDone_.get_executor()](const std::weak_ptr<Connection>& owner) {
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

  auto& tcpStream = beast::get_lowest_layer(ws_);
  auto [connectEc, peer] = co_await tcpStream.async_connect(endpoints, kUseTuple);
  if (connectEc) {
    co_return Error{std::string(viaProxy ? "dial proxy " : "dial tcp ") + joinHostPort(host, port) + ": " +
                    connectEc.message()};
  }
  enableKeepAlive(tcpStream.socket());
  co_return Status{};
}

asio::awaitable<Status> Connection::tunnel(const net::Proxy& proxy, const Endpoint& endpoint) {
  std::uint16_t targetPort = 0;
  const std::string& p = endpoint.port;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), targetPort);
  if (ec != std::errc() || ptr != p.data() + p.size()) co_return Error{"bad gateway port \"" + p + "\""};
  co_return co_await net::openTunnel(beast::get_lowest_layer(ws_).socket(), proxy, endpoint.host, targetPort);
}

// TLS: SNI for names only; the certificate must name the gateway's host.
asio::awaitable<Status> Connection::secure(const std::string& host) {
  TlsStream& tls = ws_.next_layer().next_layer();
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
asio::awaitable<Status> Connection::upgrade(const Endpoint& endpoint) {
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, BOOST_BEAST_VERSION_STRING); }));
  ws_.read_message_max(0);    // no limit on a pushed message's size
  ws_.auto_fragment(false);   // each control frame goes out as one frame
  websocket::response_type answer;
  auto [upgradeEc] = co_await ws_.async_handshake(answer, endpoint.host, endpoint.path, kUseTuple);
  if (upgradeEc) {
    // A refusal's status tells a reverse proxy's 502 from the service's own answer.
    if (upgradeEc == websocket::error::upgrade_declined) {
      co_return Error{"websocket: bad handshake (" + statusText(answer.result_int(), answer.reason()) + ")"};
    }
    if (upgradeEc == websocket::condition::handshake_failed) co_return Error{"websocket: bad handshake"};
    co_return Error{"websocket upgrade: " + upgradeEc.message()};
  }
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { onControlFrame(kind); });
  co_return Status{};
}

void Connection::onControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::pong) counters_.pongs.add();
  if (kind != websocket::frame_type::close) return;
  // The stream answers the close itself (dropped when ours went first) and
  // then waits for the gateway to end the connection; not for ever.
  closeReceived_ = true;
  if (ws_.reason().code == websocket::close_code::none) activity().emptyCloseAnswer = true;
  abortAfter(timings_.answer, "");
}

// Sleeps until the next moment a verdict could change, not on a fixed tick:
// an idle bot should cost nothing between its heartbeats. What starts a
// sooner deadline (a write, a read after none, our close) wakes it early.
asio::awaitable<void> Connection::watch() {
  while (!aborted_ && !lost_) {
    const auto now = Clock::now();
    watchAt_ = nextLivenessCheck(now);
    watchDue_.expires_at(watchAt_);
    co_await watchDue_.async_wait(kUseTuple);
    if (aborted_ || lost_) break;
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
  if (writing_) next = std::min(next, writeStartedAt_ + timings_.write);
  if (!writing_ && act.writesOnWire > 0) next = std::min(next, act.writeStartedAt + timings_.answer);
  if (reading_) {
    const auto silentSince = std::max(act.lastLife, readStartedAt_);
    if (closeWanted_) {
      if (closeSent_) {
        const auto readingSince = std::max(readStartedAt_, closeSentAt_);
        next = std::min({next, std::max(silentSince, closeSentAt_) + timings_.closeSilence,
                         readingSince + (timings_.closeReading - readingAfterClose_)});
      }
    } else {
      next = std::min(next, silentSince + timings_.deadAfter);
      // After our ping, a pong (or any life) makes the next ping due pingAfter
      // later: life is not watched frame by frame, so look again by then.
      if (!writing_) next = std::min(next, (pingedAt_ <= silentSince ? silentSince : now) + timings_.pingAfter);
    }
  }
  // A deadline just passed is acted on now; the floor keeps a verdict that
  // cannot act yet from turning the wait into a spin.
  return std::max(next, now + std::chrono::milliseconds(50));
}

void Connection::checkLiveness(Clock::time_point now) {
  const StreamActivity& act = activity();
  if (writing_ && now - writeStartedAt_ >= timings_.write) {
    abort("timeout: a write did not complete within " + secondsText(timings_.write));
    return;
  }
  if (!writing_ && act.writesOnWire > 0 && now - act.writeStartedAt >= timings_.answer) {
    abort("timeout: the answer to a control frame was not written within " + secondsText(timings_.answer));
    return;
  }
  // Silence counts only while a read waits: a receiver held back by a full
  // queue is not judged, and its pause does not count when it resumes.
  if (!reading_) return;
  auto silentSince = std::max(act.lastLife, readStartedAt_);
  if (closeWanted_) {
    if (!closeSent_) return;
    if (now - std::max(silentSince, closeSentAt_) >= timings_.closeSilence) {
      abort("timeout: no close frame from the gateway within " + secondsText(timings_.closeSilence));
    } else if (readingAfterClose_ + (now - std::max(readStartedAt_, closeSentAt_)) >= timings_.closeReading) {
      abort("timeout: the gateway went on sending for " + secondsText(timings_.closeReading) +
            " after our close frame");
    }
    return;
  }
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
  if (now - silentSince >= timings_.pingAfter && pingedAt_ <= silentSince && !writing_) {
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
  reading_ = true;
  readStartedAt_ = Clock::now();
  watchSooner(closeWanted_ ? readStartedAt_ : readStartedAt_ + std::min(timings_.pingAfter, timings_.deadAfter));
  auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
  buffer.finish();
  reading_ = false;
  if (closeSent_) readingAfterClose_ += Clock::now() - std::max(readStartedAt_, closeSentAt_);
  if (ec) {
    lost_ = readErrorText(ec);
    abort();
    co_return *lost_;
  }
  co_return ws_.got_binary();
}

Error Connection::readErrorText(const error_code& ec) const {
  if (cause_ && !cause_->empty()) return Error{*cause_};
  if (closeReceived_ || ec == websocket::error::closed) {
    const auto& why = ws_.reason();
    return Error{closeFrameText(why.code, std::string_view(why.reason.data(), why.reason.size()))};
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error{"unexpected EOF"};
  if (aborted_) return Error{"connection closed"};
  return Error{"read: " + ec.message()};
}

std::optional<Error> Connection::deadWriteError() const {
  if (closeReceived_ || closeWanted_) return Error{"websocket: close sent"};
  if (cause_ && !cause_->empty()) return Error{*cause_};
  if (lost_) return Error{"connection lost: " + lost_->text};
  if (aborted_) return Error{"connection closed"};
  return std::nullopt;
}

asio::awaitable<Status> Connection::writeText(std::string frame) { co_return co_await writeOurs(false, std::move(frame)); }

asio::awaitable<Status> Connection::writeOurs(bool ping, std::string frame) {
  while (writing_) co_await writeDone_.async_wait(kUseTuple);
  if (auto err = deadWriteError()) co_return *err;
  writing_ = true;
  writeStartedAt_ = Clock::now();
  watchSooner(writeStartedAt_ + timings_.write);
  error_code ec;
  if (ping) {
    std::tie(ec) = co_await ws_.async_ping({}, kUseTuple);
  } else {
    ws_.text(true);
    std::size_t n = 0;
    std::tie(ec, n) = co_await ws_.async_write(asio::buffer(frame), kUseTuple);
  }
  writing_ = false;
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
  while (writing_) co_await writeDone_.async_wait(kUseTuple);
}

void Connection::beginClose() {
  if (closeWanted_) return;
  closeWanted_ = true;
  writeCloseWhenIdle();
}

// Our close frame goes straight to the TLS stream, between two writes: Beast's
// own close would read on until the gateway's close and discard every data
// frame on the way. The seal keeps anything from following it.
void Connection::writeCloseWhenIdle() {
  if (!closeWanted_ || closeStarted_ || closeReceived_ || aborted_ || lost_) return;
  if (writing_ || activity().writesOnWire > 0) return;
  closeStarted_ = true;
  activity().sealed = true;
  writing_ = true;  // bounded like our other writes
  writeStartedAt_ = Clock::now();
  watchSooner(writeStartedAt_ + timings_.write);
  asio::co_spawn(
      ws_.get_executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        std::string frame = maskedCloseFrame();
        auto [ec, n] = co_await asio::async_write(self->ws_.next_layer().next_layer(), asio::buffer(frame), kUseTuple);
        self->writing_ = false;
        self->closeSent_ = true;
        self->closeSentAt_ = Clock::now();
        self->writeDone_.cancel();
        self->watchSooner(self->closeSentAt_ + self->timings_.closeSilence);
        if (ec && !self->aborted_) self->abort("write: " + ec.message());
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
  aborted_ = true;
  lookupDone_.cancel();
  // Nothing is left to time on a connection that has ended; a timer left
  // pending would keep the gateway thread from ending until it expired.
  deadline_.cancel();
  watchDue_.cancel();
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace tallybot::gateway
