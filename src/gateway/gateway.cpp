#include "gateway/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "app/log.h"
#include "app/uuid.h"
#include "gateway/control_frame.h"

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

GatewayClient::GatewayClient(Endpoint endpoint, AccountSection account, InboundQueue& queue)
    : endpoint_(std::move(endpoint)),
      account_(std::move(account)),
      queue_(queue),
      tls_(asio::ssl::context::tls_client),
      heartbeatTimer_(io_),
      backoffTimer_(io_),
      spaceTimer_(io_, Clock::time_point::max()),
      turnTimer_(io_),
      waker_(std::make_shared<SpaceWaker>()) {
  // The system's roots; SSL_CERT_FILE / SSL_CERT_DIR take their place when set.
  error_code ec;
  tls_.set_default_verify_paths(ec);
  if (ec) tlsSetupError_ = Error{"tls: cannot load the trusted roots: " + ec.message()};
  waker_->timer = &spaceTimer_;
}

GatewayClient::~GatewayClient() {
  stop();
  std::lock_guard lock(waker_->mu);
  waker_->timer = nullptr;
}

Status GatewayClient::connect() {
  if (tlsSetupError_) return tlsSetupError_;
  auto conn = std::make_shared<Connection>(io_.get_executor(), tls_);
  Status result = Error{"connection attempt did not finish"};
  asio::co_spawn(io_, conn->open(endpoint_, kHandshakeLimit), [&](std::exception_ptr e, Status s) {
    result = e ? Error{exceptionText(e)} : std::move(s);
  });
  io_.run();
  io_.restart();
  if (!result) current_ = std::move(conn);
  return result;
}

void GatewayClient::start() {
  spawn(serve());
  spawn(heartbeat());
  spawn(markLoopTurns());
  thread_ = std::jthread([this] { io_.run(); });
}

void GatewayClient::stop() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] {
    stopping_ = true;
    updateHealth([](GatewayHealth& h) { h.state = GatewayHealth::State::Stopping; });
    turnTimer_.cancel();
    heartbeatTimer_.cancel();
    backoffTimer_.cancel();
    if (attempt_) attempt_->abort();
    if (current_) spawn(current_->close());
  });
  thread_.join();  // returns once every task has ended
}

GatewayHealth GatewayClient::health() const {
  std::lock_guard lock(healthMu_);
  return health_;
}

// A wedged gateway thread stops refreshing this, and the watchdog notices.
asio::awaitable<void> GatewayClient::markLoopTurns() {
  while (!stopping_) {
    updateHealth([](GatewayHealth& h) { h.loopTurnedAt = Clock::now(); });
    turnTimer_.expires_after(std::chrono::milliseconds(500));
    co_await turnTimer_.async_wait(kUseTuple);
  }
}

void GatewayClient::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) fatal("网关线程异常: ", exceptionText(e));
  });
}

asio::awaitable<void> GatewayClient::serve() {
  std::shared_ptr<Connection> conn = current_;
  if (auto err = co_await conn->writeText(loginFrame(account_, newUuid()))) fatal("发送登陆包错误:", *err);
  updateHealth([](GatewayHealth& h) {
    h.state = GatewayHealth::State::Connected;
    ++h.loginsWritten;
  });
  for (;;) {
    auto upSince = Clock::now();
    Error readError = co_await receive(*conn);
    if (stopping_ || queue_.closed()) co_return;
    logln("读取错误:", readError);
    updateHealth([&](GatewayHealth& h) {
      h.state = GatewayHealth::State::Reconnecting;
      h.attempt = 0;
      h.lastCause = readError.text;
    });
    if (Clock::now() - upSince >= kStableAfter) backoff_.reset();
    conn = co_await reconnect();
    if (!conn) co_return;
  }
}

asio::awaitable<Error> GatewayClient::receive(Connection& conn) {
  for (;;) {
    std::string payload;
    auto binary = co_await conn.read(payload);
    if (!binary) co_return binary.error();
    if (!*binary) continue;  // text messages carry nothing for us
    if (payload == kRejectionMarker) fatal("数据不合法，请检查账号数据是否正确");

    // A full queue stops the reading here; the heartbeat runs on meanwhile.
    IncomingMessage item{std::move(payload)};
    while (!queue_.tryPush(item)) {
      if (queue_.closed()) co_return Error{"the inbound queue is closed"};
      updateHealth([](GatewayHealth& h) { h.paused = true; });
      co_await waitForQueueSpace();
      updateHealth([](GatewayHealth& h) { h.paused = false; });
    }
    if (queue_.size() > queue_.capacity() * 8 / 10) {
      logf("警告：消息处理队列使用率超过80%% (%d/%d)", queue_.size(), queue_.capacity());
    }
  }
}

asio::awaitable<void> GatewayClient::waitForQueueSpace() {
  // The wake-up is posted, so it cannot run before the wait below has begun.
  queue_.notifyWhenSpace([waker = waker_, executor = io_.get_executor()] {
    std::lock_guard lock(waker->mu);
    if (waker->timer == nullptr) return;
    asio::post(executor, [timer = waker->timer] { timer->cancel(); });
  });
  co_await spaceTimer_.async_wait(kUseTuple);
}

asio::awaitable<std::shared_ptr<Connection>> GatewayClient::reconnect() {
  for (;;) {
    backoffTimer_.expires_after(backoff_.next());
    co_await backoffTimer_.async_wait(kUseTuple);
    if (stopping_) co_return nullptr;

    auto conn = std::make_shared<Connection>(io_.get_executor(), tls_);
    attempt_ = conn;
    Status err = co_await conn->open(endpoint_, kHandshakeLimit);
    attempt_.reset();
    if (stopping_) co_return nullptr;
    if (!err) {
      current_ = conn;  // the heartbeat now writes here, queued behind the login
      err = co_await conn->writeText(loginFrame(account_, newUuid()));
    }
    if (!err) {
      logln("重新连接成功");
      updateHealth([](GatewayHealth& h) {
        h.state = GatewayHealth::State::Connected;
        h.attempt = 0;
        ++h.loginsWritten;
      });
      co_return conn;
    }
    conn->abort();
    logJoined("重新连接失败：", *err);
    updateHealth([&](GatewayHealth& h) {
      ++h.attempt;
      h.lastCause = err->text;
    });
  }
}

asio::awaitable<void> GatewayClient::heartbeat() {
  // A fixed 60-s grid; ticks missed while a write was stuck collapse into one.
  auto next = Clock::now() + kHeartbeatPeriod;
  for (;;) {
    heartbeatTimer_.expires_at(next);
    co_await heartbeatTimer_.async_wait(kUseTuple);
    if (stopping_) co_return;

    std::shared_ptr<Connection> conn = current_;  // kept alive across a reconnect
    Status err = co_await conn->writeText(heartbeatFrame(newUuid()));
    if (err) {
      logln("发送心跳包失败:", *err);
    } else {
      logln("心跳包发送成功");
    }

    next += kHeartbeatPeriod;
    auto now = Clock::now();
    while (next + kHeartbeatPeriod <= now) next += kHeartbeatPeriod;
  }
}

}  // namespace tallybot::gateway
