// The gateway client in this process against chat-sim, on a clock the test
// turns: the production limits (the 45-s handshake, the 60-s heartbeat, 20 s
// to a ping and 60 s to a dead connection, the 10-s and 20-s limits of the
// stop, the backoff from 1 s to 60 s) run the bot's own code paths in no real
// time, and every verdict waits for an event, not for a guessed duration.
//
// chat-sim runs on real time. Where its real delays are the subject (a frame
// that trickles in, a proxy's idle timeout, a gateway that keeps pinging after
// our close) a test keeps the real clock and limits cut to seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio_clock.h"
#include "base/clock.h"
#include "chat_sim.h"
#include "eventually.h"
#include "gateway/gateway.h"
#include "gateway/inbound_queue.h"
#include "settle_io.h"

namespace tallybot::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = AsioClock;  // the test's manual clock, unless a test runs on real time
using chatsim::EventKind;
using test_support::eventually;

// For the tests on real time.
Timings fastTimings() {
  Timings t;
  t.handshake = 2s;
  t.heartbeat = 2s;
  t.pingAfter = 1s;
  t.deadAfter = 3s;
  t.lifeBytes = 1024;
  t.write = 2s;
  t.answer = 500ms;
  t.closeSilence = 2s;
  t.closeReading = 4s;
  t.backoffFirst = 200ms;
  t.backoffCap = 2s;
  t.stableAfter = 3s;
  return t;
}

// Half of the most a reconnection pause may lose: each loses a tenth (0.9 s, 1.8 s, ...).
constexpr double kJitter = 0.5;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }


struct LogLine {
  std::size_t index = 0;
  std::string text;
  Clock::time_point time;
};

class ClientTest : public testing::Test {
 protected:
  void SetUp() override { AsioClock::install(&clock_); }

  // The clock goes back to real time before the client ends: a stop that
  // waits for the gateway's close must not wait for the test to turn time.
  void TearDown() override {
    AsioClock::install(nullptr);
    manual_ = false;
    dropClient();
  }

  // For a test on chat-sim's real delays; before anything is made.
  void useRealClock() {
    AsioClock::install(nullptr);
    manual_ = false;
  }

  void startSim(chatsim::Options options = {}) {
    sim_ = std::make_unique<chatsim::ChatSim>(std::move(options));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }

  // A client through chat-sim's CONNECT proxy; not yet connected.
  void makeClient(Timings timings = {}, std::size_t capacity = kInboundQueueCapacity) {
    queue_ = std::make_unique<InboundQueue>(capacity);
    client_ = std::make_unique<GatewayClient>(
        GatewayOptions{.endpoint = {"gateway.test", "443", "/ws"},
                       .account = {.Token = "t", .UserId = "u"},
                       .proxy = net::ProxyEnvironment{.httpsProxy = sim_->httpProxyUrl()},
                       .trust = net::TrustStore{.caFile = sim_->caFile()},
                       .timings = timings,
                       .log = [this](std::string_view line) {
                         std::lock_guard lock(mu_);
                         lines_.push_back({lines_.size(), std::string(line), Clock::now()});
                       },
                       .onFailure = [this](const GatewayFailure& f) {
                         std::lock_guard lock(mu_);
                         failures_.push_back(f.kind);
                       },
                       .reconnectJitter = [] { return kJitter; }},
        *queue_);
    if (manual_) waker_ = std::make_unique<ManualClockWaker>(client_->ioContext(), clock_);
  }

  // Connected, started and logged in, with every task of the client begun.
  void startClient(Timings timings = {}, std::size_t capacity = kInboundQueueCapacity) {
    makeClient(timings, capacity);
    auto status = client_->connect();
    ASSERT_TRUE(status.ok()) << status.error().text;
    client_->start();
    startedAt_ = Clock::now();
    ASSERT_TRUE(sim_->waitForMessages(1, 10s));
    if (manual_) {
      ASSERT_TRUE(settle());
    }
  }

  void dropClient() {
    waker_.reset();
    client_.reset();
    sim_.reset();
  }

  // Lets the gateway thread run what is due at the current time.
  bool settle(const std::function<bool()>& over = {}) {
    if (settleIo(client_->ioContext(), over)) return true;
    ADD_FAILURE() << "the gateway thread did not turn";
    return false;
  }

  // Moves the clock in steps of `step`, the way real time passes the
  // liveness watch's one-second tick. First the client runs what it has
  // queued (a write that chat-sim has already seen completes now, not a step
  // later). After each step the client has run what became due and, while
  // pongsExpected_, has read the answer to every ping it wrote, so chat-sim's
  // real round trip never counts as silence.
  bool advance(Clock::duration d, Clock::duration step = 1s, const std::function<bool()>& over = {}) {
    if (!settle(over)) return false;
    while (d > Clock::duration::zero()) {
      auto s = std::min(step, d);
      clock_.advance(s);
      d -= s;
      if (!settle(over)) return false;
      const auto& l = client_->counters().liveness;
      if (pongsExpected_ && !eventually([&] { return l.pongs.value() >= l.pings.value() || (over && over()); }, 10s)) {
        ADD_FAILURE() << "no pong for a ping of ours";
        return false;
      }
    }
    return true;
  }

  bool advanceTo(Clock::time_point t, Clock::duration step = 1s) { return advance(t - Clock::now(), step); }

  // The last step of a test whose client stops turning once it is due (a
  // stop, a connect() on the test's own thread): nothing to settle after it.
  bool finalStep(Clock::duration d) {
    if (!settle()) return false;
    clock_.advance(d);
    return true;
  }

  // Waits for `f` (a stop, a connect). Not ready after 10 s is a failure;
  // the clock then turns on until it is, so the test ends instead of hanging.
  template <class T>
  bool ready(std::future<T>& f) {
    if (f.wait_for(10s) == std::future_status::ready) return true;
    for (int i = 0; i < 6000 && f.wait_for(1ms) != std::future_status::ready; ++i) clock_.advance(1s);
    return false;
  }

  // Moves the clock in small steps until the client starts a reconnection
  // attempt, then waits for its outcome's line without moving time further.
  std::optional<LogLine> nextAttempt(std::size_t fromLine) {
    const auto attempts = client_->counters().connectionAttempts.value();
    for (int i = 0; i < 1200 && client_->counters().connectionAttempts.value() == attempts; ++i) {
      if (!advance(100ms, 100ms)) return std::nullopt;
    }
    return waitForLine("重新连接", 10s, fromLine);
  }

  std::vector<LogLine> linesWith(const std::string& needle) {
    std::lock_guard lock(mu_);
    std::vector<LogLine> out;
    for (const auto& l : lines_) {
      if (l.text.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::size_t lineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  std::optional<LogLine> waitForLine(const std::string& needle, std::chrono::milliseconds timeout,
                                     std::size_t from = 0) {
    std::optional<LogLine> found;
    eventually([&] {
      std::lock_guard lock(mu_);
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(needle) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  std::size_t countLines(const std::string& needle) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(needle) != std::string::npos;
    return n;
  }

  std::string allLines() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l.text + "\n";
    return out;
  }

  std::vector<chatsim::Event> eventsOn(std::size_t connection, EventKind kind) const {
    std::vector<chatsim::Event> out;
    for (auto& e : sim_->records().events) {
      if (e.connection == connection && e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // The login frame arrived on this gateway connection.
  bool loggedInOn(std::size_t connection, std::chrono::milliseconds timeout) const {
    return sim_->waitFor([connection](const chatsim::Records& r) {
      for (const auto& e : r.events) {
        if (e.connection == connection && e.kind == EventKind::kText &&
            e.payload.find("\"cmd\":\"login\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    }, timeout);
  }

  ManualClock clock_;  // outlives the client
  bool manual_ = true;
  bool pongsExpected_ = true;
  std::unique_ptr<chatsim::ChatSim> sim_;
  std::unique_ptr<InboundQueue> queue_;
  std::mutex mu_;
  std::vector<LogLine> lines_;                   // GUARDED_BY(mu_)
  std::vector<GatewayFailure::Kind> failures_;  // GUARDED_BY(mu_)
  Clock::time_point startedAt_;
  std::unique_ptr<GatewayClient> client_;  // stopped before what it uses goes
  std::unique_ptr<ManualClockWaker> waker_;  // made after the client, gone before it
};

// The read error line: the cause, then how long the connection had been up
// and how long nothing had arrived.
const std::regex kReadErrorTail(R"((读取错误: .*) \(connected (\d+\.\d) s, nothing received for (\d+\.\d) s\))");

// ---------------------------------------------------------------------------
// The handshake limit covers every step

TEST_F(ClientTest, HandshakeLimitCoversEveryStep) {
  pongsExpected_ = false;
  for (auto stall : {chatsim::HandshakeStall::kTunnel, chatsim::HandshakeStall::kTls, chatsim::HandshakeStall::kUpgrade}) {
    SCOPED_TRACE(static_cast<int>(stall));
    startSim({.handshakeStall = stall});
    makeClient();
    auto began = Clock::now();
    auto connected = std::async(std::launch::async, [&] { return client_->connect(); });
    // The limit is set before the dial; the tunnel shows the attempt is under way.
    ASSERT_TRUE(sim_->waitForTunnels(1, 10s));
    ASSERT_TRUE(advance(45s - 1ms));
    EXPECT_EQ(connected.wait_for(0s), std::future_status::timeout) << "ended before the limit";
    ASSERT_TRUE(finalStep(1ms));  // connect() returns, and no longer runs the io_context
    ASSERT_TRUE(ready(connected));
    auto status = connected.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, "timeout: the handshake did not complete within 45 s");
    EXPECT_EQ(Clock::now() - began, 45s);
    dropClient();
  }
}

// ---------------------------------------------------------------------------
// Heartbeat

TEST_F(ClientTest, HeartbeatKeepsItsGridOnTheCurrentConnection) {
  startSim();
  startClient();
  const auto login = startedAt_;
  ASSERT_TRUE(sim_->dropConnection());
  auto lost = waitForLine("读取错误", 10s);
  ASSERT_TRUE(lost) << allLines();
  auto back = nextAttempt(lost->index + 1);
  ASSERT_TRUE(back) << allLines();
  ASSERT_EQ(back->text, "重新连接成功");
  ASSERT_TRUE(loggedInOn(1, 10s));

  ASSERT_TRUE(advanceTo(login + 60s - 1ms));
  EXPECT_EQ(countLines("心跳包"), 0u) << allLines();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(advanceTo(login + i * 60s));
    ASSERT_TRUE(eventually([&] { return linesWith("心跳包发送成功").size() == static_cast<std::size_t>(i); }, 10s))
        << allLines();
    EXPECT_EQ(linesWith("心跳包发送成功").back().time - login, i * 60s) << "on the grid of the first login";
  }
  ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) { return r.messageCount >= 4; }, 10s));
  auto frames = eventsOn(1, EventKind::kText);
  std::string dump;
  for (auto& e : sim_->records().events) {
    dump += std::to_string(e.connection) + " " + chatsim::toString(e.kind) + " " + e.payload + "\n";
  }
  ASSERT_EQ(frames.size(), 3u) << dump << allLines();  // login, two heartbeats
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(frames[i].payload.find("\"cmd\":\"heartbeat\""), std::string::npos) << frames[i].payload;
  }
  EXPECT_EQ(eventsOn(0, EventKind::kText).size(), 1u) << "the lost connection carried the login only";
  EXPECT_EQ(countLines("发送心跳包失败"), 0u) << allLines();
}

TEST_F(ClientTest, HeartbeatAfterAnAnsweredCloseFails) {
  startSim();
  startClient();
  sim_->change({.refuseTunnels = true});  // keep the client on the closed connection past the first tick
  ASSERT_TRUE(sim_->close(1000));
  ASSERT_TRUE(waitForLine("读取错误", 10s)) << allLines();
  ASSERT_TRUE(advanceTo(startedAt_ + 60s - 1ms));
  EXPECT_EQ(countLines("心跳包"), 0u) << allLines();
  ASSERT_TRUE(advance(1ms));
  auto failed = waitForLine("发送心跳包失败", 10s);
  ASSERT_TRUE(failed) << allLines();
  EXPECT_EQ(failed->text, "发送心跳包失败: websocket: close sent");
  EXPECT_EQ(failed->time - startedAt_, 60s);
  EXPECT_EQ(eventsOn(0, EventKind::kText).size(), 1u) << "nothing written after the close";
}

// ---------------------------------------------------------------------------
// Liveness

TEST_F(ClientTest, StalledGatewayIsDeadAfterTheLimitAndReplaced) {
  startSim();
  startClient();
  pongsExpected_ = false;
  sim_->stall(true);  // TCP stays up, nothing is read or answered
  const auto stalled = Clock::now();
  ASSERT_TRUE(advance(59s));
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  EXPECT_EQ(client_->counters().liveness.pings.value(), 1u) << "one ping, after 20 s of silence";
  ASSERT_TRUE(advance(1s));
  auto lost = waitForLine("读取错误", 10s);
  ASSERT_TRUE(lost) << allLines();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lost->text, m, kReadErrorTail)) << lost->text;
  EXPECT_EQ(m[1].str(), "读取错误: timeout: nothing from the gateway for 60 s, not even a pong");
  EXPECT_EQ(m[3].str(), "60.0");
  EXPECT_EQ(lost->time - stalled, 60s);
  EXPECT_EQ(client_->counters().liveness.dead.value(), 1u);
  sim_->stall(false);
  auto back = nextAttempt(lost->index + 1);
  ASSERT_TRUE(back) << allLines();
  EXPECT_TRUE(loggedInOn(1, 10s)) << allLines();
  ASSERT_TRUE(sim_->pushBinary("after"));
  ASSERT_TRUE(eventually([&] { return queue_->size() == 1; }, 10s));
  EXPECT_EQ(queue_->pop()->Data, "after");
}

// Without a heartbeat, no write of ours comes in between: only each pong makes
// the next ping due. With the production heartbeat the beats keep their grid
// among the pings.
TEST_F(ClientTest, QuietGatewayAnswersPingsAndKeepsItsConnection) {
  const struct {
    const char* name;
    std::chrono::seconds heartbeat;
    std::size_t heartbeats;
  } cases[] = {{"no heartbeat in 2 minutes", 600s, 0}, {"the 60-s heartbeat", 60s, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    startSim();
    Timings t;
    t.heartbeat = c.heartbeat;
    startClient(t);
    const auto began = startedAt_;
    constexpr std::size_t connection = 0;
    ASSERT_TRUE(advance(19s));
    EXPECT_EQ(eventsOn(connection, EventKind::kPing).size(), 0u);
    ASSERT_TRUE(advance(1s));
    ASSERT_TRUE(sim_->waitFor([&](const chatsim::Records& r) {
      return std::any_of(r.events.begin(), r.events.end(),
                         [&](const chatsim::Event& e) { return e.connection == connection && e.kind == EventKind::kPing; });
    }, 10s)) << "a ping after 20 s of silence";
    ASSERT_TRUE(advance(100s));  // to 120 s, twice the dead limit
    if (c.heartbeats > 0) {
      ASSERT_TRUE(eventually([&] { return linesWith("心跳包发送成功").size() == c.heartbeats; }, 10s)) << allLines();
      for (std::size_t i = 0; i < c.heartbeats; ++i) {
        EXPECT_EQ(linesWith("心跳包发送成功")[i].time - began, (i + 1) * 60s) << "at 60 s and 120 s";
      }
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
    EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u);
    // One ping each 20 s of silence after the last pong: 20, 40, ... 120.
    EXPECT_GE(eventsOn(connection, EventKind::kPing).size(), 6u);
    EXPECT_EQ(client_->counters().liveness.dead.value(), 0u);
    EXPECT_EQ(countLines("心跳包发送成功"), c.heartbeats);
    dropClient();
  }
}

TEST_F(ClientTest, HeldBackReceiverIsNotJudged) {
  startSim();
  startClient({}, 10);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(sim_->pushBinary("m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return client_->health().paused; }, 10s));
  ASSERT_TRUE(advance(130s));  // past twice the dead limit, with nobody taking from the queue
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  EXPECT_EQ(client_->counters().liveness.pings.value(), 0u) << "a paused read is not judged";
  for (int i = 0; i < 15; ++i) {
    auto item = queue_->pop();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Data, "m" + std::to_string(i));
  }
  ASSERT_TRUE(eventually([&] { return !client_->health().paused; }, 10s));
  ASSERT_TRUE(settle());
  // The pause did not count once reading resumed: half the dead limit is not
  // yet silence enough.
  ASSERT_TRUE(advance(30s));
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u);
}

// A frame that trickles in is no sign of life; a big one on a slow link is.
TEST_F(ClientTest, TrickleIsDeadABigFrameOnASlowLinkIsNot) {
  struct Case {
    const char* name;
    std::size_t frameSize, step;
    std::chrono::milliseconds every;
    bool dead;
  } cases[] = {
      {"a byte every 250 ms of an unending frame", 1 << 20, 1, 250ms, true},
      {"1 KiB every 1.2 s of a 2-KiB frame", 2 * 1024, 1024, 1200ms, false},
  };
  useRealClock();  // chat-sim trickles on real time
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    startSim();
    startClient(fastTimings());
    auto began = Clock::now();
    ASSERT_TRUE(sim_->trickle(c.frameSize, c.every, c.step));
    if (c.dead) {
      auto lost = waitForLine("读取错误", 10s);
      ASSERT_TRUE(lost) << allLines();
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lost->text, m, kReadErrorTail)) << lost->text;
      EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(读取错误: timeout: no whole frame from the gateway for 3 s, only \d+ bytes, not even a pong)")))
          << m[1].str();
      EXPECT_LT(std::stod(m[3].str()), 1.5) << "bytes did arrive";
      EXPECT_LT(secondsBetween(began, lost->time), 4.5);
      EXPECT_TRUE(loggedInOn(1, 10s)) << allLines();
    } else {
      ASSERT_TRUE(eventually([&] { return queue_->size() == 1; }, 15s)) << allLines();
      EXPECT_EQ(queue_->pop()->Data, std::string(c.frameSize, 't'));
      EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
      EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u);
    }
    dropClient();
  }
}

// A proxy that cuts tunnels idle for 1.5 s: the ping after 1 s of silence
// keeps the connection; with the ping later than that, the tunnel is cut.
TEST_F(ClientTest, PingsKeepATunnelWithAnIdleTimeout) {
  useRealClock();  // chat-sim's proxy cuts idle tunnels on real time
  for (bool pingSoonEnough : {true, false}) {
    SCOPED_TRACE(pingSoonEnough ? "ping after 1 s" : "ping after 3 s");
    startSim({.tunnelIdleTimeout = 1500ms});
    Timings t = fastTimings();
    if (!pingSoonEnough) {
      t.pingAfter = 3s;
      t.deadAfter = 6s;
    }
    startClient(t);
    std::this_thread::sleep_for(2500ms);  // past the proxy's idle limit
    if (pingSoonEnough) {
      EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
      EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u);
      EXPECT_FALSE(sim_->records().tunnels[0].idleCut);
    } else {
      EXPECT_TRUE(sim_->records().tunnels[0].idleCut);
      auto lost = waitForLine("读取错误", 1s);
      ASSERT_TRUE(lost) << allLines();
      EXPECT_TRUE(std::regex_match(lost->text, kReadErrorTail)) << lost->text;
    }
    dropClient();
  }
}

// ---------------------------------------------------------------------------
// The stop

// However the gateway behaves after our close, the stop ends, and every
// message read is in the queue: a gateway that closes ends it at once, a
// silent one after 10 s without a sign of life, one that keeps pushing after
// 20 s of reading.
TEST_F(ClientTest, StopEndsWhateverTheGatewayDoesAfterOurClose) {
  pongsExpected_ = false;  // no ping once our close is out
  struct Case {
    const char* name;
    chatsim::AfterClientClose after;
    bool closeReply;
    Clock::duration took;
  } cases[] = {
      {"gateway closes", chatsim::AfterClientClose::kClose, true, 0s},
      {"gateway silent", chatsim::AfterClientClose::kClose, false, 10s},
      {"gateway keeps pushing", chatsim::AfterClientClose::kKeepPushing, true, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chatty = c.after == chatsim::AfterClientClose::kKeepPushing;
    startSim({.autoCloseReply = c.closeReply, .afterClientClose = c.after, .keepPushingEvery = 20ms});
    startClient({}, 10000);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sim_->pushBinary("before " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return queue_->size() == 5; }, 10s));
    auto began = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { client_->stop(); });
    auto over = [&] { return stopped.wait_for(0s) == std::future_status::ready; };
    if (c.took > 0s) {
      ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) { return !r.events.empty() && r.events.back().kind == EventKind::kClose; }, 10s));
    }
    if (chatty) {
      // Time passes only while pushes are read, so the reading never falls silent.
      for (int i = 0; i < 40 && !over(); ++i) {
        const auto seen = queue_->size();
        ASSERT_TRUE(eventually([&] { return queue_->size() > seen + 1 || over(); }, 10s));
        ASSERT_TRUE(advance(1s, 1s, over));
      }
    } else if (c.took > 0s) {
      ASSERT_TRUE(advance(c.took - 1s));
      EXPECT_FALSE(over()) << "ended before the limit";
      ASSERT_TRUE(finalStep(1s));  // the gateway thread ends
    }
    ASSERT_TRUE(ready(stopped));
    EXPECT_GE(Clock::now() - began, c.took);
    // A step in which the reading waited for a push read does not count.
    EXPECT_LE(Clock::now() - began, c.took + (chatty ? 2s : 0s));
    ASSERT_TRUE(sim_->waitForDisconnect(0, 10s));
    auto conn = sim_->records().gatewayConnections[0];
    ASSERT_TRUE(conn.messagesBeforeClientClose);
    EXPECT_EQ(*conn.messagesBeforeClientClose, 5u);
    // The pushes after our close that arrived are queued; the one in flight
    // when the connection ended may not be.
    EXPECT_GE(queue_->size() + 1, conn.messagesWritten);
    EXPECT_LE(queue_->size(), conn.messagesWritten);
    if (chatty) {
      EXPECT_GE(conn.messagesWritten, 5u + 2 * 20) << "two pushes read in each second of reading";
    }
    EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
    std::size_t closes = 0;
    for (const auto& e : sim_->records().events) closes += e.kind == EventKind::kClose;
    EXPECT_EQ(closes, 1u);
    EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations[0].what;
    dropClient();
  }
}

// A gateway that keeps pinging after our close is cut off after the reading
// limit. On real time with limits cut to seconds: chat-sim pings at its real
// pace, and a ping read leaves no mark the test could wait for.
TEST_F(ClientTest, StopEndsWhileTheGatewayKeepsPinging) {
  useRealClock();
  Timings t = fastTimings();
  t.closeSilence = 1s;
  t.closeReading = 2s;
  startSim({.afterClientClose = chatsim::AfterClientClose::kKeepPinging, .keepPingingEvery = 150ms});
  startClient(t);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sim_->pushBinary("before " + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return queue_->size() == 5; }, 5s));
  auto began = Clock::now();
  client_->stop();
  double took = secondsBetween(began, Clock::now());
  EXPECT_GE(took, 1.9);  // 2 s of reading
  EXPECT_LE(took, 3.0);
  ASSERT_TRUE(sim_->waitForDisconnect(0, 5s));
  auto conn = sim_->records().gatewayConnections[0];
  ASSERT_TRUE(conn.messagesBeforeClientClose);
  EXPECT_EQ(*conn.messagesBeforeClientClose, 5u);
  EXPECT_EQ(queue_->size(), conn.messagesWritten);
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  std::size_t closes = 0;
  for (const auto& e : sim_->records().events) closes += e.kind == EventKind::kClose;
  EXPECT_EQ(closes, 1u);
  EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations[0].what;
}

// A full queue pauses the reading after our close as before; the pause does
// not count towards the reading limit, so what was buffered is all read.
TEST_F(ClientTest, StopPausedOnAFullQueueLosesNothing) {
  pongsExpected_ = false;  // no ping once our close is out
  for (auto after : {chatsim::AfterClientClose::kClose, chatsim::AfterClientClose::kKeepPushing}) {
    const bool chatty = after == chatsim::AfterClientClose::kKeepPushing;
    SCOPED_TRACE(chatty ? "gateway keeps pushing" : "gateway closes");
    startSim({.afterClientClose = after, .keepPushingEvery = 20ms});
    startClient({}, 10);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(sim_->pushBinary("m" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return client_->health().paused; }, 10s));
    auto stopped = std::async(std::launch::async, [&] { client_->stop(); });
    ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) { return r.gatewayConnections[0].messagesBeforeClientClose.has_value(); }, 10s))
        << "our close went out while the reading was held back";
    auto conn = sim_->records().gatewayConnections[0];
    const std::size_t beforeClose = *conn.messagesBeforeClientClose;
    EXPECT_EQ(beforeClose, 30u);
    ASSERT_TRUE(advance(30s));  // longer than the reading limit and the silence limit
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "held back, not given up";

    // Room again: a worker takes what comes, as the bot's do.
    std::mutex gotMu;
    std::vector<std::string> got;
    auto gotSize = [&] {
      std::lock_guard lock(gotMu);
      return got.size();
    };
    auto drainFrom = Clock::now();
    std::jthread worker([&] {
      while (auto item = queue_->pop()) {
        std::lock_guard lock(gotMu);
        got.push_back(item->Data);
      }
    });
    if (chatty) {
      // Time passes only while pushes are read, so the reading never falls silent.
      auto over = [&] { return stopped.wait_for(0s) == std::future_status::ready; };
      for (int i = 0; i < 40 && !over(); ++i) {
        const auto seen = gotSize();
        ASSERT_TRUE(eventually([&] { return gotSize() > seen + 1 || over(); }, 10s));
        ASSERT_TRUE(advance(1s, 1s, over));
      }
    }
    ASSERT_TRUE(ready(stopped));
    auto drained = Clock::now() - drainFrom;
    queue_->close();
    worker.join();
    ASSERT_GE(got.size(), beforeClose);
    for (std::size_t i = 0; i < beforeClose; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
    if (chatty) {
      // A step in which the reading was held back for a moment does not count.
      EXPECT_GE(drained, 20s) << "20 s of reading with room, whatever the pause before";
      EXPECT_LE(drained, 22s);
      EXPECT_GT(got.size(), beforeClose + 5) << "the pushes after our close were read meanwhile";
    } else {
      EXPECT_EQ(got.size(), beforeClose);
      EXPECT_EQ(drained, 0s);
    }
    dropClient();
  }
}

// ---------------------------------------------------------------------------
// A new login for a reloaded account

// The relogin's outcome, as a future the test can wait on.
std::future<Status> reloginOf(GatewayClient& client, AccountSection account) {
  auto done = std::make_shared<std::promise<Status>>();
  auto outcome = done->get_future();
  client.relogin(std::move(account), [done](Status s) { done->set_value(std::move(s)); });
  return outcome;
}

// The login frame on this connection, or "" when none arrived.
std::string loginOn(const chatsim::ChatSim& sim, std::size_t connection) {
  for (const auto& e : sim.records().events) {
    if (e.connection == connection && e.kind == EventKind::kText &&
        e.payload.find("\"cmd\":\"login\"") != std::string::npos) {
      return e.payload;
    }
  }
  return "";
}

// With a connection up: our close, every message the gateway wrote before it
// read into the queue, and at once (no backoff: the clock does not move) a
// fresh connection whose login carries the new account; no loss is reported.
// The account stays for the reconnections after it.
TEST_F(ClientTest, ReloginClosesInOrderAndLogsInAtOnceWithTheNewAccount) {
  startSim();
  startClient({}, 10000);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sim_->pushBinary("before " + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return queue_->size() == 5; }, 10s));
  const auto began = Clock::now();
  auto done = reloginOf(*client_, {.Token = "t2", .UserId = "u2"});
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(Clock::now(), began) << "no pause before the new connection";

  ASSERT_TRUE(sim_->waitForDisconnect(0, 10s));
  // Written is not yet read: chat-sim records the login when it has read it.
  ASSERT_TRUE(eventually([&] { return !loginOn(*sim_, 1).empty(); }, 10s));
  auto conns = sim_->records().gatewayConnections;
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].userId, "u");
  EXPECT_EQ(conns[1].userId, "u2");
  EXPECT_NE(loginOn(*sim_, 1).find("\"token\":\"t2\""), std::string::npos) << loginOn(*sim_, 1);
  ASSERT_EQ(eventsOn(0, EventKind::kClose).size(), 1u);
  EXPECT_EQ(eventsOn(0, EventKind::kClose)[0].closeCode, 1000);
  EXPECT_EQ(*conns[0].messagesBeforeClientClose, 5u);
  EXPECT_EQ(queue_->size(), 5u);
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  EXPECT_EQ(countLines("重新连接成功"), 1u) << allLines();
  EXPECT_EQ(client_->health().state, GatewayHealth::State::Connected);
  EXPECT_EQ(client_->health().loginsWritten, 2u);

  ASSERT_TRUE(sim_->pushBinary("after"));
  ASSERT_TRUE(eventually([&] { return queue_->size() == 6; }, 10s));

  // A loss later: the reconnection logs in as the new account too.
  const auto from = lineCount();
  ASSERT_TRUE(sim_->dropConnection(1));
  ASSERT_TRUE(waitForLine("读取错误", 10s, from));
  auto back = nextAttempt(from);
  ASSERT_TRUE(back) << allLines();
  ASSERT_TRUE(loggedInOn(2, 10s));
  EXPECT_EQ(sim_->records().gatewayConnections[2].userId, "u2");
  EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations[0].what;
}

// Without a connection up, the relogin is done at once and the next attempt
// logs in with the new account; before start() and after the stop it fails.
TEST_F(ClientTest, ReloginWithoutAConnectionTakesTheNextAttempt) {
  startSim();
  makeClient();
  auto early = reloginOf(*client_, {.Token = "t0", .UserId = "u0"});
  ASSERT_EQ(early.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(early.get().error().text, "the gateway connection does not run");
  ASSERT_TRUE(client_->connect().ok());
  client_->start();
  ASSERT_TRUE(loggedInOn(0, 10s));
  EXPECT_EQ(sim_->records().gatewayConnections[0].userId, "u");

  sim_->change({.refuseTunnels = true});
  ASSERT_TRUE(sim_->dropConnection());
  auto lost = waitForLine("读取错误", 10s);
  ASSERT_TRUE(lost) << allLines();
  auto done = reloginOf(*client_, {.Token = "t2", .UserId = "u2"});
  ASSERT_TRUE(ready(done));
  EXPECT_TRUE(done.get().ok());
  auto failed = nextAttempt(lost->index + 1);
  ASSERT_TRUE(failed) << allLines();
  EXPECT_EQ(failed->text.rfind("重新连接失败", 0), 0u) << failed->text;
  sim_->change({.refuseTunnels = false});
  auto back = nextAttempt(failed->index + 1);
  ASSERT_TRUE(back) << allLines();
  ASSERT_TRUE(loggedInOn(1, 10s));
  EXPECT_EQ(sim_->records().gatewayConnections[1].userId, "u2");
  EXPECT_NE(loginOn(*sim_, 1).find("\"token\":\"t2\""), std::string::npos);

  auto stopped = std::async(std::launch::async, [&] { client_->stop(); });
  ASSERT_TRUE(ready(stopped));
  auto late = reloginOf(*client_, {.Token = "t3", .UserId = "u3"});
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(late.get().ok());
}

// ---------------------------------------------------------------------------
// Backoff

TEST_F(ClientTest, BackoffKeepsThePauseAfterAConnectionThatOutlivedIt) {
  startSim();
  startClient();
  // Three failed attempts after 1, 2 and 4 s less a tenth; the one after 8 s succeeds.
  sim_->change({.refuseTunnels = true});
  ASSERT_TRUE(sim_->dropConnection());
  auto lost = waitForLine("读取错误", 10s);
  ASSERT_TRUE(lost) << allLines();
  std::size_t from = lost->index + 1;
  for (Clock::duration pause : {900ms, 1800ms, 3600ms}) {
    auto failed = nextAttempt(from);
    ASSERT_TRUE(failed) << allLines();
    EXPECT_EQ(failed->text.rfind("重新连接失败", 0), 0u) << failed->text;
    EXPECT_EQ(failed->time - lost->time, pause);
    lost = failed;
    from = failed->index + 1;
  }
  sim_->change({.refuseTunnels = false});
  auto back = nextAttempt(from);
  ASSERT_TRUE(back) << allLines();
  ASSERT_EQ(back->text, "重新连接成功");
  EXPECT_EQ(back->time - lost->time, 7200ms);

  struct Step {
    const char* name;
    Clock::duration live;   // how long the connection is left up
    Clock::duration pause;  // the pause that follows, less its tenth
  } steps[] = {
      {"lived longer than the 8-s pause before it: the same again", 10s, 7200ms},
      {"again", 10s, 7200ms},
      {"dropped at once: doubled", 0s, 14400ms},
      {"lived past the stable limit: from the start", 61s, 900ms},
  };
  std::size_t conn = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(loggedInOn(conn, 10s));
    ASSERT_TRUE(advance(s.live));
    from = lineCount();
    ASSERT_TRUE(sim_->dropConnection(conn));
    auto lost = waitForLine("读取错误", 10s, from);
    ASSERT_TRUE(lost) << allLines();
    auto again = nextAttempt(lost->index + 1);
    ASSERT_TRUE(again) << allLines();
    ASSERT_EQ(again->text, "重新连接成功");
    EXPECT_EQ(again->time - lost->time, s.pause);
    ++conn;
  }
}

// ---------------------------------------------------------------------------
// The read error's tail

TEST_F(ClientTest, ReadErrorSaysHowLongTheConnectionLivedAndWasSilent) {
  startSim();
  startClient();
  ASSERT_TRUE(advance(5s));
  ASSERT_TRUE(sim_->pushBinary("x"));
  ASSERT_TRUE(eventually([&] { return queue_->size() == 1; }, 10s));
  ASSERT_TRUE(advance(7s));
  ASSERT_TRUE(sim_->dropConnection());
  auto lost = waitForLine("读取错误", 10s);
  ASSERT_TRUE(lost);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lost->text, m, kReadErrorTail)) << lost->text;
  EXPECT_EQ(m[1].str(), "读取错误: unexpected EOF");
  EXPECT_EQ(m[2].str(), "12.0");
  EXPECT_EQ(m[3].str(), "7.0");
}

}  // namespace
}  // namespace tallybot::gateway
