#include "gateway/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "base/log.h"
#include "base/uuid.h"
#include "gateway/control_frame.h"

namespace tallybot::gateway {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = AsioClock;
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

// The system's roots unless the trust store names its own.
Status loadTrust(asio::ssl::context& tls, const net::TrustStore& trust) {
  error_code ec;
  if (trust.caFile.empty() && trust.caDir.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    if (!trust.caFile.empty()) tls.load_verify_file(trust.caFile, ec);
    if (!ec && !trust.caDir.empty()) tls.add_verify_path(trust.caDir, ec);
  }
  if (ec) return Error{"tls: cannot load the trusted roots: " + ec.message()};
  return Status{};
}

}  // namespace

GatewayClient::GatewayClient(GatewayOptions options, InboundQueue& queue)
    : options_(std::move(options)),
      queue_(queue),
      tls_(asio::ssl::context::tls_client),
      heartbeatTimer_(io_),
      backoffTimer_(io_),
      pulseTimer_(io_),
      room_(io_.get_executor(), queue),
      backoff_(std::chrono::duration_cast<DoublingPause::Duration>(options_.timings.backoffFirst),
               std::chrono::duration_cast<DoublingPause::Duration>(options_.timings.backoffCap),
               options_.timings.backoffJitter,
               options_.reconnectJitter ? options_.reconnectJitter : randomJitter()) {
  tlsSetupError_ = loadTrust(tls_, options_.trust);
  account_ = options_.account;
  health_.loopTurnedAt = Clock::now();
  health_.downSince = health_.loopTurnedAt;
}

GatewayClient::~GatewayClient() { stop(); }

void GatewayClient::log(LogPriority priority, std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    writeLogLine(priority, line);
  }
}

Status GatewayClient::connect() {
  if (!tlsSetupError_.ok()) return tlsSetupError_;
  counters_.connectionAttempts.add();
  std::shared_ptr<Connection> conn;
  std::optional<Status> result;
  asio::co_spawn(
      io_,
      [this, &conn]() -> asio::awaitable<Status> {
        auto opened = co_await open();
        if (!opened.ok()) co_return opened.error();
        conn = std::move(*opened);
        co_return Status{};
      },
      [&](std::exception_ptr e, Status s) { result = e ? Error{exceptionText(e)} : std::move(s); });
  // Only until the handshake ends: the connection's own watch stays queued
  // for the gateway thread.
  while (!result && io_.run_one() > 0) {
  }
  if (!result) result = Error{"connection attempt did not finish"};
  if (result->ok()) {
    current_ = std::move(conn);
    updateHealth([](GatewayHealth& h) { h.state = GatewayHealth::State::Connected; });
  }
  return *result;
}

void GatewayClient::start() {
  {
    MutexLock lock(reloginMu_);
    reloginsOpen_ = true;
  }
  spawn(serve());
  spawn(heartbeat());
  spawn(pulse());
  thread_ = std::jthread([this] {
    io_.run();
    endRelogins();
  });
}

void GatewayClient::relogin(AccountSection account, ReloginDone done) {
  std::uint64_t generation = 0;
  {
    MutexLock lock(reloginMu_);
    if (reloginsOpen_) {
      generation = ++reloginsAsked_;
      relogins_.emplace_back(generation, std::move(done));
    }
  }
  if (generation == 0) {
    done(Error{"the gateway connection does not run"});
    return;
  }
  // Should the thread end before this runs, endRelogins() answers instead.
  asio::post(io_, [this, account = std::move(account), generation]() mutable {
    takeAccount(std::move(account), generation);
  });
}

// On the gateway thread.
void GatewayClient::takeAccount(AccountSection account, std::uint64_t generation) {
  account_ = std::move(account);
  accountGeneration_ = generation;
  if (stopping_ || reloginWanted_) return;  // answered at the end, or by the login under way
  if (connected_ && current_) {
    reloginWanted_ = true;
    retiring_ = current_;
    current_->beginClose();
    return;
  }
  finishRelogins(generation, Status{});  // the next attempt logs in with it
}

void GatewayClient::finishRelogins(std::uint64_t upTo, const Status& result) {
  std::vector<ReloginDone> due;
  {
    MutexLock lock(reloginMu_);
    auto it = std::stable_partition(relogins_.begin(), relogins_.end(),
                                    [upTo](const auto& r) { return r.first > upTo; });
    for (auto d = it; d != relogins_.end(); ++d) due.push_back(std::move(d->second));
    relogins_.erase(it, relogins_.end());
  }
  for (auto& done : due) done(result);
}

// The thread has ended: nothing more logs in.
void GatewayClient::endRelogins() {
  {
    MutexLock lock(reloginMu_);
    reloginsOpen_ = false;
  }
  finishRelogins(UINT64_MAX, Error{"the gateway connection has stopped"});
}

void GatewayClient::stop() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] {
    if (stopping_) return;
    stopping_ = true;
    updateHealth([](GatewayHealth& h) { h.state = GatewayHealth::State::Stopping; });
    heartbeatTimer_.cancel();
    backoffTimer_.cancel();
    if (attempt_) attempt_->abort();
    if (current_) current_->beginClose();
  });
  thread_.join();  // returns once every task has ended
}

GatewayHealth GatewayClient::health() const {
  MutexLock lock(healthMu_);
  GatewayHealth h = health_;
  h.paused = room_.paused();
  h.pausedSince = room_.pausedSince();
  h.pausedInAll = room_.pausedInAll();
  return h;
}

void GatewayClient::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (e) fail({GatewayFailure::Kind::Internal, Error{exceptionText(e)}});
  });
}

// Reports, then ends every task: nothing more is read or written.
void GatewayClient::fail(GatewayFailure failure) {
  if (failed_) return;
  failed_ = true;
  if (options_.onFailure) options_.onFailure(failure);
  endTasks();
  room_.cancel();
  if (attempt_) attempt_->abort();
  if (current_) current_->abort();
}

void GatewayClient::endTasks() {
  stopping_ = true;
  ended_ = true;
  heartbeatTimer_.cancel();
  backoffTimer_.cancel();
  pulseTimer_.cancel();
}

// Keeps loopTurnedAt fresh while the thread runs.
asio::awaitable<void> GatewayClient::pulse() {
  while (!ended_) {
    updateHealth([&](GatewayHealth& h) {
      h.loopTurnedAt = Clock::now();
      if (h.state == GatewayHealth::State::Connected && h.loopTurnedAt - h.lastLoginAt >= options_.timings.stableAfter) {
        h.lastingLoginAt = h.lastLoginAt;
      }
    });
    pulseTimer_.expires_after(options_.timings.loopPulse);
    co_await pulseTimer_.async_wait(kUseTuple);
  }
}

void GatewayClient::loggedIn() {
  counters_.lastLoginAt.set(
      std::chrono::duration<double>(AsioClock::current().systemNow().time_since_epoch()).count());
  updateHealth([](GatewayHealth& h) {
    h.state = GatewayHealth::State::Connected;
    h.attempt = 0;
    ++h.loginsWritten;
    h.previousLoginAt = h.lastLoginAt;
    h.lastLoginAt = Clock::now();
  });
}

// The pulse marks a connection that lasts while it is up; this catches one
// that ended between two pulses.
void GatewayClient::connectionEnded(Clock::duration lasted) {
  updateHealth([&](GatewayHealth& h) {
    if (lasted >= options_.timings.stableAfter) h.lastingLoginAt = h.lastLoginAt;
  });
}

// One attempt: the dialer's, abortable through attempt_ meanwhile; then the
// connection takes the upgraded stream over.
asio::awaitable<Result<std::shared_ptr<Connection>>> GatewayClient::open() {
  auto dialer = std::make_shared<Dialer>(io_.get_executor(), tls_, options_.proxy, options_.timings.handshake);
  attempt_ = dialer;
  auto stream = co_await dialer->dial(options_.endpoint);
  attempt_.reset();
  if (!stream.ok()) co_return stream.error();
  co_return Connection::start(std::move(stream).value(), options_.timings, counters_.liveness);
}

// The login frame with the account of the moment; once the caller has said
// so, a relogin() that gave it (or an older one) is done.
asio::awaitable<Status> GatewayClient::login(Connection& conn) {
  const auto generation = accountGeneration_;
  Status err = co_await conn.writeText(loginFrame(account_, newUuid()));
  if (err.ok()) {
    loggedIn();
    loggedInAs_ = generation;
  }
  co_return err;
}

asio::awaitable<void> GatewayClient::serve() {
  std::shared_ptr<Connection> conn = current_;
  connected_ = true;
  if (auto err = co_await login(*conn); !err.ok()) {
    fail({GatewayFailure::Kind::LoginWrite, err.error()});
    co_return;
  }
  finishRelogins(loggedInAs_, Status{});
  for (;;) {
    auto upSince = Clock::now();
    Error readError = co_await receive(*conn);
    connected_ = false;
    connectionEnded(Clock::now() - upSince);
    // A heartbeat that failed with the connection says so first.
    co_await conn->writesDone();
    if (stopping_ || queue_.closed()) break;
    // Closed by us for a new login: no loss to report, no pause before it.
    const bool relogin = std::exchange(reloginWanted_, false);
    if (relogin) {
      updateHealth([&](GatewayHealth& h) {
        h.state = GatewayHealth::State::Reconnecting;
        h.lastCause = "closed for a login with the reloaded account";
        h.downSince = Clock::now();
      });
    } else {
      log(LogPriority::kErr, lineText("读取错误:", readError.text + conn->ageText()));
      updateHealth([&](GatewayHealth& h) {
        h.state = GatewayHealth::State::Reconnecting;
        h.lastCause = readError.text;
        h.downSince = Clock::now();
      });
      // A connection that lasted resets the backoff; one that outlived the
      // pause before it keeps that pause; one dropped sooner doubles it, so
      // such a gateway is not hammered.
      auto lasted = Clock::now() - upSince;
      if (lasted >= options_.timings.stableAfter) {
        backoff_.reset();
      } else if (lasted > backoff_.last()) {
        backoff_.repeat();
      }
    }
    conn = co_await reconnect(relogin);
    if (!conn) break;
  }
  endTasks();  // the thread ends with the last task
}

asio::awaitable<Error> GatewayClient::receive(Connection& conn) {
  for (;;) {
    std::string payload;
    auto binary = co_await conn.read(payload);
    if (!binary.ok()) co_return binary.error();
    if (!*binary) continue;  // text messages carry nothing for us
    if (payload == kRejectionMarker) {
      fail({GatewayFailure::Kind::Rejected, Error{}});
      co_return Error{"the gateway refused the account"};
    }

    // A full queue stops the reading here; the heartbeat runs on meanwhile.
    counters_.pushed.add();
    // Real time: the reply's latency is measured from here, on the machine's clock.
    IncomingMessage item{std::move(payload), std::chrono::steady_clock::now()};
    if (!co_await room_.put(item)) co_return Error{"the inbound queue is closed"};
    if (queue_.size() > queue_.capacity() * 8 / 10) {
      log(LogPriority::kWarning,
          formatText("警告：消息处理队列使用率超过80%% (%d/%d)", queue_.size(), queue_.capacity()));
    }
  }
}

asio::awaitable<std::shared_ptr<Connection>> GatewayClient::reconnect(bool atOnce) {
  int attempts = 0;
  bool pause = !atOnce;
  while (!stopping_) {
    if (pause) {
      backoffTimer_.expires_after(backoff_.next());
      co_await backoffTimer_.async_wait(kUseTuple);
      if (stopping_) co_return nullptr;
    }
    pause = true;

    counters_.connectionAttempts.add();
    auto opened = co_await open();
    if (stopping_) {
      if (opened.ok()) (*opened)->abort();
      co_return nullptr;
    }
    std::shared_ptr<Connection> conn;
    Status err = opened.ok() ? Status{} : Status{opened.error()};
    if (err.ok()) {
      conn = std::move(*opened);
      current_ = conn;  // the heartbeat now writes here, queued behind the login
      connected_ = true;
      err = co_await login(*conn);
    }
    if (err.ok()) {
      log(lineText("重新连接成功"));
      finishRelogins(loggedInAs_, Status{});
      co_return conn;
    }
    connected_ = false;
    reloginWanted_ = false;  // the next attempt logs in with account_ anyway
    if (conn) conn->abort();  // a failed dial has closed its socket already
    // The account stays for the attempts that follow; the relogin asked for is done.
    finishRelogins(accountGeneration_, Status{});
    updateHealth([&](GatewayHealth& h) {
      h.attempt = ++attempts;
      h.lastCause = err.error().text;
    });
    log(LogPriority::kErr, joinedText("重新连接失败：", err.error()));
  }
  co_return nullptr;
}

asio::awaitable<void> GatewayClient::heartbeat() {
  // A fixed grid; ticks missed while a write was stuck collapse into one.
  const auto period = options_.timings.heartbeat;
  auto next = Clock::now() + period;
  while (!stopping_) {
    heartbeatTimer_.expires_at(next);
    co_await heartbeatTimer_.async_wait(kUseTuple);
    if (stopping_) co_return;

    std::shared_ptr<Connection> conn = current_;  // kept alive across a reconnect
    Status err = co_await conn->writeText(heartbeatFrame(newUuid()));
    if (!err.ok() && stopping_) co_return;  // our close went first: nothing to report
    if (!err.ok() && retiring_.lock() == conn) {
      // Closed for a relogin: the new connection takes the next one.
    } else if (!err.ok()) {
      counters_.heartbeatsFailed.add();
      log(LogPriority::kErr, lineText("发送心跳包失败:", err.error()));
    } else {
      counters_.heartbeatsSent.add();
      log(lineText("心跳包发送成功"));
    }

    next += period;
    auto now = Clock::now();
    while (next + period <= now) next += period;
  }
}

}  // namespace tallybot::gateway
