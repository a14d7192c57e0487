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

#include "app/worker_pool.h"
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
  // Read once per process, at the first connection.
  ::setenv("HTTPS_PROXY", sim.httpProxyUrl().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("SSL_CERT_FILE", sim.caFile().c_str(), 1);

  InboundQueue queue(kInboundQueueCapacity);
  StderrCapture log;
  {
    GatewayClient client({"gateway.test", "443", "/ws"}, {.Token = "t", .UserId = "u"}, queue);
    ASSERT_EQ(client.connect(), std::nullopt);
    client.start();
    ASSERT_TRUE(sim.waitForMessages(1, 10s));

    for (int i = 1; i <= 103; ++i) ASSERT_TRUE(sim.pushBinary("m" + std::to_string(i)));
    ASSERT_TRUE(sim.ping("while full"));
    ASSERT_TRUE(eventually([&] { return queue.size() == 100; }, 10s));
    // Reading has stopped: the ping waits unanswered and nothing more arrives.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(queue.size(), 100u);
    EXPECT_EQ(sim.records().events.size(), 1u);  // the login only

    // Room for three: the three held-back messages follow, then the ping is answered.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.pop()->Data, "m" + std::to_string(i));
    ASSERT_TRUE(sim.waitFor([](auto& r) { return r.events.size() == 2; }, 10s));
    EXPECT_EQ(sim.records().events[1].kind, chatsim::EventKind::kPong);
    EXPECT_EQ(sim.records().events[1].payload, "while full");
    EXPECT_EQ(queue.size(), 100u);
    for (int i = 4; i <= 103; ++i) EXPECT_EQ(queue.pop()->Data, "m" + std::to_string(i));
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

}  // namespace
}  // namespace tallybot::gateway
