// The gateway client in this process against chat-sim, with a queue that no
// worker drains: a full queue stops the reading, and nothing is lost or
// reordered when room comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include "base/inbound_queue.h"
#include "chat_sim.h"
#include "gateway/gateway.h"

namespace tallybot::gateway {
namespace {

using namespace std::chrono_literals;

// Log lines go to standard error; keep them in a file for the test to read.
class StderrCapture {
 public:
  StderrCapture() : path_(testing::TempDir() + "gateway_backpressure_stderr.txt") {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(GatewayBackPressureTest, FullQueueStopsReadingWithoutLoss) {
  chatsim::ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  InboundQueue queue(kInboundQueueCapacity);
  StderrCapture log;
  {
    GatewayClient client({.endpoint = {"gateway.test", "443", "/ws"},
                          .account = {.Token = "t", .UserId = "u"},
                          .proxy = net::ProxyEnvironment{.httpsProxy = sim.httpProxyUrl()},
                          .trust = net::TrustStore{.caFile = sim.caFile()}},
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
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(queue.size(), 100u);
    auto health = client.health();
    EXPECT_TRUE(health.paused) << "held back by the queue, not stuck";
    const auto pausedFor = std::chrono::steady_clock::now() - health.pausedSince;
    EXPECT_GE(pausedFor, 400ms);
    EXPECT_LT(pausedFor, 20s);
    EXPECT_GE(health.pausedInAll, pausedFor - 100ms);
    EXPECT_EQ(health.state, GatewayHealth::State::Connected);
    EXPECT_EQ(health.loginsWritten, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - health.loopTurnedAt, 2s);
    EXPECT_EQ(sim.records().events.size(), 1u);  // the login only

    // Room for three: the three held-back messages follow, then the ping is answered.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.pop()->Data, "m" + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return queue.size() == 100u; }, 10s));
    ASSERT_TRUE(sim.waitFor([](auto& r) { return r.events.size() == 2; }, 10s));
    EXPECT_EQ(sim.records().events[1].kind, chatsim::EventKind::kPong);
    EXPECT_EQ(sim.records().events[1].payload, "while full");
    EXPECT_EQ(queue.size(), 100u);
    for (int i = 4; i <= 103; ++i) EXPECT_EQ(queue.pop()->Data, "m" + std::to_string(i));
    // The waits add up, and none is under way once there is room.
    ASSERT_TRUE(eventually([&] { return !client.health().paused; }, 5s));
    auto after = client.health();
    // Reading on for a second ends it.
    EXPECT_TRUE(eventually([&] { return client.health().pausedSince == std::chrono::steady_clock::time_point{}; }, 3s));
    EXPECT_GT(after.pausedInAll, health.pausedInAll);
    EXPECT_EQ(client.counters().pushed.value(), 103u);
    EXPECT_EQ(client.counters().connectionAttempts.value(), 1u);
  }  // the destructor closes the connection with code 1000

  log.restore();
  std::string text = log.text();
  // After every put that leaves more than 80 queued: 81..100, then 98, 99, 100 again.
  EXPECT_EQ(countOf(text, "警告：消息处理队列使用率超过80% ("), 23u) << text;
  EXPECT_EQ(countOf(text, "警告：消息处理队列使用率超过80% (81/100)\n"), 1u) << text;
  EXPECT_EQ(countOf(text, "警告：消息处理队列使用率超过80% (100/100)\n"), 2u) << text;
  EXPECT_EQ(countOf(text, "读取错误"), 0u) << text;

  ASSERT_TRUE(sim.waitForDisconnect(0, 5s));
  auto events = sim.events();
  ASSERT_EQ(events.back().kind, chatsim::EventKind::kClose);
  EXPECT_EQ(events.back().closeCode, 1000);
}

TEST(GatewayFailureTest, RejectionIsReportedAndEndsTheGateway) {
  chatsim::ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  InboundQueue queue(kInboundQueueCapacity);
  std::mutex mu;
  std::vector<GatewayFailure::Kind> failures;
  std::vector<std::string> lines;
  GatewayClient client({.endpoint = {"gateway.test", "443", "/ws"},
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
  auto began = std::chrono::steady_clock::now();
  client.stop();  // the thread has ended or ends at once
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, std::vector{GatewayFailure::Kind::Rejected});
  EXPECT_EQ(queue.size(), 1u) << "nothing after the marker is queued";
  EXPECT_EQ(queue.pop()->Data, "before");
  EXPECT_TRUE(lines.empty()) << lines.front();
  ASSERT_TRUE(sim.waitForDisconnect(0, 5s));
  for (const auto& e : sim.events()) EXPECT_NE(e.kind, chatsim::EventKind::kClose) << "no close frame after a fatal";
}

}  // namespace
}  // namespace tallybot::gateway
