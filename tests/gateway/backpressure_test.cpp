// The gateway client in this process against chat-sim, with a queue that no
// worker drains: a full queue stops the reading, and nothing is lost or
// reordered when room comes back. Time is the test's: a manual clock, turned
// only while the reading is known to be held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
using test_support::eventually;

// The client's log lines, as it hands them over (no file: a run beside this one
// cannot touch them).
class Lines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t countWith(const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The client on a manual clock. The clock goes back to real time before the
// client ends, so its stop never waits for the test to turn time.
class ManualTimeTest : public testing::Test {
 protected:
  void SetUp() override { AsioClock::install(&clock_); }
  void TearDown() override { endClient(); }

  GatewayClient& makeClient(GatewayOptions options, InboundQueue& queue) {
    client_ = std::make_unique<GatewayClient>(std::move(options), queue);
    waker_ = std::make_unique<ManualClockWaker>(client_->ioContext(), clock_);
    return *client_;
  }

  void endClient() {
    AsioClock::install(nullptr);
    waker_.reset();
    client_.reset();
  }

  // Lets the gateway thread run what it has queued (a write that chat-sim has
  // already seen completes now, at the time it was made, not after the jump:
  // else a pong written in time would look late to the answer's 1-s limit),
  // then moves the clock and lets it run what became due.
  void advance(Clock::Duration d) {
    ASSERT_TRUE(settleIo(client_->ioContext())) << "the gateway thread did not turn";
    clock_.advance(d);
    ASSERT_TRUE(settleIo(client_->ioContext())) << "the gateway thread did not turn";
  }

  ManualClock clock_;  // outlives the client
  std::unique_ptr<GatewayClient> client_;
  std::unique_ptr<ManualClockWaker> waker_;  // made after the client, gone before it
};

using GatewayBackPressureTest = ManualTimeTest;
using GatewayFailureTest = ManualTimeTest;

TEST_F(GatewayBackPressureTest, FullQueueStopsReadingWithoutLoss) {
  chatsim::ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  InboundQueue queue(kInboundQueueCapacity);
  Lines log;
  {
    GatewayClient& client = makeClient({.endpoint = {"gateway.test", "443", "/ws"},
                                        .account = {.Token = "t", .UserId = "u"},
                                        .proxy = net::ProxyEnvironment{.httpsProxy = sim.httpProxyUrl()},
                                        .trust = net::TrustStore{.caFile = sim.caFile()},
                                        .log = log.sink()},
                                       queue);
    ASSERT_TRUE(client.connect().ok());
    client.start();
    ASSERT_TRUE(sim.waitForMessages(1, 10s));

    for (int i = 1; i <= 103; ++i) ASSERT_TRUE(sim.pushBinary("m" + std::to_string(i)));
    ASSERT_TRUE(sim.ping("while full"));
    ASSERT_TRUE(eventually([&] { return queue.size() == 100; }, 10s));
    // The 101st has arrived (on a busy machine later than the 100th) and waits for room.
    ASSERT_TRUE(eventually([&] { return client.health().paused; }, 10s));
    // Reading has stopped: the ping waits unanswered and nothing more arrives.
    ASSERT_NO_FATAL_FAILURE(advance(30s));
    EXPECT_EQ(queue.size(), 100u);
    auto health = client.health();
    EXPECT_TRUE(health.paused) << "held back by the queue, not stuck";
    const auto pausedFor = AsioClock::now() - health.pausedSince;
    EXPECT_EQ(pausedFor, 30s);
    EXPECT_EQ(health.pausedInAll, pausedFor);
    EXPECT_EQ(health.state, GatewayHealth::State::Connected);
    EXPECT_EQ(health.loginsWritten, 1u);
    EXPECT_LE(AsioClock::now() - health.loopTurnedAt, Timings{}.loopPulse) << "the loop turns while held back";
    EXPECT_EQ(sim.records().events.size(), 1u);  // the login only

    // Room for one at a time: each held-back message follows, and the next
    // waits in its turn (the 102nd for 5 s); then the ping is answered.
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(queue.pop()->Data, "m" + std::to_string(i));
      ASSERT_TRUE(eventually([&] { return queue.size() == 100u; }, 10s));
      if (i < 3) {
        ASSERT_TRUE(eventually([&] { return client.health().paused; }, 10s));
      }
      if (i == 1) {
        ASSERT_NO_FATAL_FAILURE(advance(5s));
      }
    }
    ASSERT_TRUE(sim.waitFor([](auto& r) { return r.events.size() == 2; }, 10s));
    EXPECT_EQ(sim.records().events[1].kind, chatsim::EventKind::kPong);
    EXPECT_EQ(sim.records().events[1].payload, "while full");
    EXPECT_EQ(queue.size(), 100u);
    for (int i = 4; i <= 103; ++i) EXPECT_EQ(queue.pop()->Data, "m" + std::to_string(i));
    // The waits add up, and none is under way once there is room.
    ASSERT_TRUE(eventually([&] { return !client.health().paused; }, 5s));
    auto after = client.health();
    EXPECT_EQ(after.pausedInAll, health.pausedInAll + 5s);
    EXPECT_NE(after.pausedSince, Clock::SteadyTime{}) << "a resume of less than a second is still held back";
    // Reading on for a second ends it.
    ASSERT_NO_FATAL_FAILURE(advance(QueueRoom::kResumeGap + 1ms));
    EXPECT_EQ(client.health().pausedSince, Clock::SteadyTime{});
    EXPECT_EQ(client.counters().pushed.value(), 103u);
    EXPECT_EQ(client.counters().connectionAttempts.value(), 1u);
    endClient();  // the destructor closes the connection with code 1000
  }

  // After every put that leaves more than 80 queued: 81..100, then 100 for
  // each held-back message let in.
  EXPECT_EQ(log.countWith("警告：消息处理队列使用率超过80% ("), 23u) << log.all();
  EXPECT_EQ(log.count("警告：消息处理队列使用率超过80% (81/100)"), 1u) << log.all();
  EXPECT_EQ(log.count("警告：消息处理队列使用率超过80% (100/100)"), 4u) << log.all();
  EXPECT_EQ(log.countWith("读取错误"), 0u) << log.all();

  ASSERT_TRUE(sim.waitForDisconnect(0, 5s));
  auto events = sim.records().events;
  ASSERT_EQ(events.back().kind, chatsim::EventKind::kClose);
  EXPECT_EQ(events.back().closeCode, 1000);
}

TEST_F(GatewayFailureTest, RejectionIsReportedAndEndsTheGateway) {
  chatsim::ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  InboundQueue queue(kInboundQueueCapacity);
  std::mutex mu;
  std::vector<GatewayFailure::Kind> failures;
  std::vector<std::string> lines;
  GatewayClient& client = makeClient({.endpoint = {"gateway.test", "443", "/ws"},
                        .account = {.Token = "t", .UserId = "u"},
                        .proxy = net::ProxyEnvironment{.httpsProxy = sim.socks5ProxyUrl()},
                        .trust = net::TrustStore{.caFile = sim.caFile()},
                        .log = [&](std::string_view line) {
                          std::lock_guard lock(mu);
                          lines.emplace_back(line);
                        },
                        .onFailure = [&](const GatewayFailure& f) {
                          std::lock_guard lock(mu);
                          failures.push_back(f.kind);
                        }},
                       queue);
  ASSERT_TRUE(client.connect().ok());
  client.start();
  ASSERT_TRUE(sim.waitForMessages(1, 10s));
  ASSERT_TRUE(sim.pushBinary("before"));
  ASSERT_TRUE(sim.pushBinary(std::string(kRejectionMarker)));
  ASSERT_TRUE(sim.pushBinary("after"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !failures.empty();
  }, 10s));
  // The thread has ended or ends at once: nothing waits for the clock, which
  // does not move.
  auto stopped = std::async(std::launch::async, [&] { client.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waits for time to pass";
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, std::vector{GatewayFailure::Kind::Rejected});
  EXPECT_EQ(queue.size(), 1u) << "nothing after the marker is queued";
  EXPECT_EQ(queue.pop()->Data, "before");
  EXPECT_TRUE(lines.empty()) << lines.front();
  ASSERT_TRUE(sim.waitForDisconnect(0, 5s));
  for (const auto& e : sim.records().events) {
    EXPECT_NE(e.kind, chatsim::EventKind::kClose) << "no close frame after a fatal";
  }
}

}  // namespace
}  // namespace tallybot::gateway
