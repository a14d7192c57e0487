// The gateway client in this process against chat-sim, with every limit cut
// to seconds: the handshake limit, the heartbeat, liveness, the stop and the
// backoff run the bot's own code paths without waiting out a minute. The
// real values are exercised once each on the real binary (tests/e2e, Slow*).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/inbound_queue.h"
#include "chat_sim.h"
#include "gateway/gateway.h"

namespace tallybot::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using chatsim::EventKind;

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

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct LogLine {
  std::size_t index = 0;
  std::string text;
  Clock::time_point time;
};

class ClientTest : public testing::Test {
 protected:
  void startSim(chatsim::Options options = {}) {
    sim_ = std::make_unique<chatsim::ChatSim>(std::move(options));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }

  // A client through chat-sim's CONNECT proxy; not yet connected.
  void makeClient(Timings timings = fastTimings(), std::size_t capacity = kInboundQueueCapacity) {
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
                       }},
        *queue_);
  }

  // Connected, started and logged in.
  void startClient(Timings timings = fastTimings(), std::size_t capacity = kInboundQueueCapacity) {
    makeClient(timings, capacity);
    auto status = client_->connect();
    ASSERT_TRUE(status.ok()) << status.error().text;
    client_->start();
    startedAt_ = Clock::now();
    ASSERT_TRUE(sim_->waitForMessages(1, 10s));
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
    for (auto& e : sim_->events()) {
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

  std::unique_ptr<chatsim::ChatSim> sim_;
  std::unique_ptr<InboundQueue> queue_;
  std::mutex mu_;
  std::vector<LogLine> lines_;                   // GUARDED_BY(mu_)
  std::vector<GatewayFailure::Kind> failures_;  // GUARDED_BY(mu_)
  Clock::time_point startedAt_;
  std::unique_ptr<GatewayClient> client_;  // last: stopped before what it uses goes
};

// The read error line: the cause, then how long the connection had been up
// and how long nothing had arrived.
const std::regex kReadErrorTail(R"((读取错误: .*) \(connected (\d+\.\d) s, nothing received for (\d+\.\d) s\))");

// ---------------------------------------------------------------------------
// The handshake limit covers every step

TEST_F(ClientTest, HandshakeLimitCoversEveryStep) {
  for (auto stall : {chatsim::HandshakeStall::kTunnel, chatsim::HandshakeStall::kTls, chatsim::HandshakeStall::kUpgrade}) {
    SCOPED_TRACE(static_cast<int>(stall));
    startSim({.handshakeStall = stall});
    makeClient();
    auto began = Clock::now();
    auto status = client_->connect();
    double took = secondsBetween(began, Clock::now());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, "timeout: the handshake did not complete within 2 s");
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 3.0);
    client_.reset();
    sim_.reset();
  }
}

// ---------------------------------------------------------------------------
// Heartbeat

TEST_F(ClientTest, HeartbeatKeepsItsGridOnTheCurrentConnection) {
  startSim();
  startClient();
  auto login = sim_->events()[0].time;
  ASSERT_TRUE(sim_->dropConnection());
  ASSERT_TRUE(waitForLine("重新连接成功", 5s)) << allLines();
  ASSERT_TRUE(waitForLine("心跳包发送成功", 5s)) << allLines();
  ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) { return r.messageCount >= 4; }, 5s));
  auto frames = eventsOn(1, EventKind::kText);
  ASSERT_GE(frames.size(), 3u);  // login, two heartbeats
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(frames[i].payload.find("\"cmd\":\"heartbeat\""), std::string::npos) << frames[i].payload;
    double after = secondsBetween(login, frames[i].time);
    EXPECT_GE(after, 2.0 * static_cast<double>(i) - 0.1);
    EXPECT_LE(after, 2.0 * static_cast<double>(i) + 0.5);
  }
  EXPECT_EQ(eventsOn(0, EventKind::kText).size(), 1u) << "the lost connection carried the login only";
  EXPECT_EQ(countLines("发送心跳包失败"), 0u) << allLines();
}

TEST_F(ClientTest, HeartbeatAfterAnAnsweredCloseFails) {
  startSim();
  startClient();
  sim_->setRefuseTunnels(true);  // keep the client on the closed connection past the first tick
  ASSERT_TRUE(sim_->close(1000));
  auto failed = waitForLine("发送心跳包失败", 5s);
  ASSERT_TRUE(failed) << allLines();
  EXPECT_EQ(failed->text, "发送心跳包失败: websocket: close sent");
  EXPECT_GE(secondsBetween(startedAt_, failed->time), 1.9);
  EXPECT_EQ(eventsOn(0, EventKind::kText).size(), 1u) << "nothing written after the close";
}

// ---------------------------------------------------------------------------
// Liveness

TEST_F(ClientTest, StalledGatewayIsDeadAfterTheLimitAndReplaced) {
  startSim();
  startClient();
  sim_->stall(true);  // TCP stays up, nothing is read or answered
  auto stalled = Clock::now();
  auto lost = waitForLine("读取错误", 10s);
  ASSERT_TRUE(lost) << allLines();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lost->text, m, kReadErrorTail)) << lost->text;
  EXPECT_EQ(m[1].str(), "读取错误: timeout: nothing from the gateway for 3 s, not even a pong");
  EXPECT_GE(std::stod(m[3].str()), 2.9);
  double noticed = secondsBetween(stalled, lost->time);
  EXPECT_GE(noticed, 2.9);
  EXPECT_LT(noticed, 4.5);
  sim_->stall(false);
  EXPECT_TRUE(loggedInOn(1, 10s)) << allLines();
  ASSERT_TRUE(sim_->pushBinary("after"));
  ASSERT_TRUE(eventually([&] { return queue_->size() == 1; }, 5s));
  EXPECT_EQ(queue_->pop()->Data, "after");
}

// Behind a tunnel that cuts 2 s of silence, as a load balancer does after 30 s.
TEST_F(ClientTest, QuietGatewayAnswersPingsAndKeepsItsConnection) {
  startSim({.tunnelIdleTimeout = 2s});
  Timings t = fastTimings();
  t.heartbeat = 60s;  // as in production: no write of ours between the pings, only each pong makes the next one due
  t.deadAfter = 5s;
  startClient(t);
  std::this_thread::sleep_for(7s);  // more than the dead limit
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  EXPECT_EQ(sim_->gatewayConnections().size(), 1u);
  auto pings = eventsOn(0, EventKind::kPing);
  ASSERT_GE(pings.size(), 4u) << "a ping after each second of silence";
  EXPECT_GE(secondsBetween(startedAt_, pings[0].time), 0.9);
  EXPECT_LE(secondsBetween(startedAt_, pings[0].time), 1.7);
}

TEST_F(ClientTest, HeldBackReceiverIsNotJudged) {
  startSim();
  startClient(fastTimings(), 10);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(sim_->pushBinary("m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return client_->health().paused; }, 5s));
  std::this_thread::sleep_for(5s);  // past the dead limit, with nobody taking from the queue
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  for (int i = 0; i < 15; ++i) {
    auto item = queue_->pop();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Data, "m" + std::to_string(i));
  }
  std::this_thread::sleep_for(1500ms);  // the pause did not count once reading resumed
  EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
  EXPECT_EQ(sim_->gatewayConnections().size(), 1u);
}

// A frame that trickles in is no sign of life; a big one on a slow link is.
TEST_F(ClientTest, TrickleIsDeadABigFrameOnASlowLinkIsNot) {
  struct Case {
    const char* name;
    std::size_t frameSize, step;
    std::chrono::milliseconds every;
    bool dead;
  } cases[] = {
      {"a byte every second of an unending frame", 1 << 20, 1, 1000ms, true},
      {"1 KiB every 1.2 s of a 4-KiB frame", 4 * 1024, 1024, 1200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    startSim();
    startClient();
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
      EXPECT_EQ(sim_->gatewayConnections().size(), 1u);
    }
    client_.reset();
    sim_.reset();
  }
}

// A proxy that cuts tunnels idle for 1.5 s: the ping after 1 s of silence
// keeps the connection; with the ping later than that, the tunnel is cut.
TEST_F(ClientTest, PingsKeepATunnelWithAnIdleTimeout) {
  for (bool pingSoonEnough : {true, false}) {
    SCOPED_TRACE(pingSoonEnough ? "ping after 1 s" : "ping after 3 s");
    startSim({.tunnelIdleTimeout = 1500ms});
    Timings t = fastTimings();
    if (!pingSoonEnough) {
      t.pingAfter = 3s;
      t.deadAfter = 6s;
    }
    startClient(t);
    std::this_thread::sleep_for(3500ms);
    if (pingSoonEnough) {
      EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
      EXPECT_EQ(sim_->gatewayConnections().size(), 1u);
      EXPECT_FALSE(sim_->tunnels()[0].idleCut);
    } else {
      EXPECT_TRUE(sim_->tunnels()[0].idleCut);
      auto lost = waitForLine("读取错误", 1s);
      ASSERT_TRUE(lost) << allLines();
      EXPECT_TRUE(std::regex_match(lost->text, kReadErrorTail)) << lost->text;
    }
    client_.reset();
    sim_.reset();
  }
}

// ---------------------------------------------------------------------------
// The stop

Timings stopTimings() {
  Timings t = fastTimings();
  t.closeSilence = 1s;
  t.closeReading = 2s;
  return t;
}

// However the gateway behaves after our close, the stop ends, and every
// message read is in the queue.
TEST_F(ClientTest, StopEndsWhateverTheGatewayDoesAfterOurClose) {
  struct Case {
    const char* name;
    chatsim::AfterClientClose after;
    bool closeReply;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"gateway closes", chatsim::AfterClientClose::kClose, true, 0.0, 1.0},
      {"gateway silent", chatsim::AfterClientClose::kClose, false, 0.9, 2.0},  // 1 s without a sign of life
      {"gateway keeps pushing", chatsim::AfterClientClose::kKeepPushing, true, 1.9, 3.0},  // 2 s of reading
      {"gateway keeps pinging", chatsim::AfterClientClose::kKeepPinging, true, 1.9, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSim({.autoCloseReply = c.closeReply,
              .afterClientClose = c.after,
              .keepPushingEvery = 150ms,
              .keepPingingEvery = 150ms});
    startClient(stopTimings());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sim_->pushBinary("before " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return queue_->size() == 5; }, 5s));
    auto began = Clock::now();
    client_->stop();
    double took = secondsBetween(began, Clock::now());
    EXPECT_GE(took, c.minSeconds);
    EXPECT_LE(took, c.maxSeconds);
    ASSERT_TRUE(sim_->waitForDisconnect(0, 5s));
    auto conn = sim_->gatewayConnections()[0];
    ASSERT_TRUE(conn.messagesBeforeClientClose);
    EXPECT_EQ(*conn.messagesBeforeClientClose, 5u);
    // The pushes after our close that arrived are queued; the one in flight
    // when the connection ended may not be.
    EXPECT_GE(queue_->size() + 1, conn.messagesWritten);
    EXPECT_LE(queue_->size(), conn.messagesWritten);
    if (c.after == chatsim::AfterClientClose::kKeepPushing) {
      EXPECT_GE(conn.messagesWritten, 15u) << "a push every 150 ms for 2 s";
    }
    EXPECT_EQ(countLines("读取错误"), 0u) << allLines();
    std::size_t closes = 0;
    for (const auto& e : sim_->events()) closes += e.kind == EventKind::kClose;
    EXPECT_EQ(closes, 1u);
    EXPECT_TRUE(sim_->violations().empty()) << sim_->violations()[0].what;
    client_.reset();
    sim_.reset();
  }
}

// A full queue pauses the reading after our close as before; the pause does
// not count towards the reading limit, so what was buffered is all read.
TEST_F(ClientTest, StopPausedOnAFullQueueLosesNothing) {
  for (auto after : {chatsim::AfterClientClose::kClose, chatsim::AfterClientClose::kKeepPushing}) {
    const bool chatty = after == chatsim::AfterClientClose::kKeepPushing;
    SCOPED_TRACE(chatty ? "gateway keeps pushing" : "gateway closes");
    startSim({.afterClientClose = after, .keepPushingEvery = 150ms});
    startClient(stopTimings(), 10);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(sim_->pushBinary("m" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return client_->health().paused; }, 5s));
    std::atomic<bool> stopped{false};
    std::jthread stopper([&] {
      client_->stop();
      stopped = true;
    });
    std::this_thread::sleep_for(3s);  // longer than the reading limit and the silence limit
    EXPECT_FALSE(stopped) << "held back, not given up";
    auto conn = sim_->gatewayConnections()[0];
    ASSERT_TRUE(conn.messagesBeforeClientClose) << "our close went out while the reading was held back";
    const std::size_t beforeClose = *conn.messagesBeforeClientClose;
    EXPECT_EQ(beforeClose, 30u);

    // Room again: a worker takes what comes, as the bot's do.
    std::vector<std::string> got;
    auto drainFrom = Clock::now();
    std::jthread worker([&] {
      while (auto item = queue_->pop()) got.push_back(item->Data);
    });
    stopper.join();
    double drained = secondsBetween(drainFrom, Clock::now());
    queue_->close();
    worker.join();
    ASSERT_GE(got.size(), beforeClose);
    for (std::size_t i = 0; i < beforeClose; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
    if (chatty) {
      EXPECT_GE(drained, 1.9) << "2 s of reading with room, whatever the pause before";
      EXPECT_LE(drained, 3.0);
      EXPECT_GT(got.size(), beforeClose + 5) << "the pushes after our close were read meanwhile";
    } else {
      EXPECT_EQ(got.size(), beforeClose);
      EXPECT_LT(drained, 1.0);
    }
    client_.reset();
    sim_.reset();
  }
}

// ---------------------------------------------------------------------------
// Backoff

TEST_F(ClientTest, BackoffKeepsThePauseAfterAConnectionThatOutlivedIt) {
  startSim();
  Timings t = fastTimings();
  t.backoffFirst = 100ms;
  t.backoffCap = 10s;
  t.stableAfter = 1500ms;
  startClient(t);
  // Three failed attempts after 0.1, 0.2 and 0.4 s; the one after 0.8 s succeeds.
  sim_->setRefuseTunnels(true);
  ASSERT_TRUE(sim_->dropConnection());
  ASSERT_TRUE(eventually([&] { return countLines("重新连接失败") == 3; }, 5s)) << allLines();
  sim_->setRefuseTunnels(false);
  auto back = waitForLine("重新连接成功", 5s);
  ASSERT_TRUE(back) << allLines();

  struct Step {
    const char* name;
    std::chrono::milliseconds live;  // how long the connection is left up
    double pause;                    // the base of the pause that follows
  } steps[] = {
      {"lived longer than the 0.8-s pause before it: the same again", 1000ms, 0.8},
      {"again", 1000ms, 0.8},
      {"dropped at once: doubled", 0ms, 1.6},
      {"lived past the stable limit: from the start", 1700ms, 0.1},
  };
  std::size_t conn = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::this_thread::sleep_for(s.live);
    std::size_t from;
    {
      std::lock_guard lock(mu_);
      from = lines_.size();
    }
    ASSERT_TRUE(sim_->dropConnection(conn));
    auto lost = waitForLine("读取错误", 5s, from);
    ASSERT_TRUE(lost) << allLines();
    auto again = waitForLine("重新连接成功", 10s, lost->index + 1);
    ASSERT_TRUE(again) << allLines();
    double gap = secondsBetween(lost->time, again->time);
    EXPECT_GE(gap, s.pause * 0.8 - 0.05);
    EXPECT_LE(gap, s.pause + 0.35);
    ++conn;
    ASSERT_TRUE(sim_->waitForConnection(conn + 1, 5s));
  }
}

// ---------------------------------------------------------------------------
// The read error's tail

TEST_F(ClientTest, ReadErrorSaysHowLongTheConnectionLivedAndWasSilent) {
  startSim();
  startClient();
  ASSERT_TRUE(sim_->pushBinary("x"));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(sim_->dropConnection());
  auto lost = waitForLine("读取错误", 5s);
  ASSERT_TRUE(lost);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lost->text, m, kReadErrorTail)) << lost->text;
  EXPECT_EQ(m[1].str(), "读取错误: unexpected EOF");
  double up = std::stod(m[2].str()), silent = std::stod(m[3].str());
  EXPECT_GE(up, 0.7);
  EXPECT_LE(up, 1.5);
  EXPECT_GE(silent, 0.6);
  EXPECT_LE(silent, up);
}

}  // namespace
}  // namespace tallybot::gateway
