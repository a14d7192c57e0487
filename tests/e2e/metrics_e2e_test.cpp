// /metrics and /healthz of the real binary against chat-sim: what a scrape
// holds after real traffic, promtool's verdict on it, the health answer during
// a stop, and hostile clients that must not hold the bot up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_version.h"
#include "e2e_fixture.h"
#include "http_get.h"

namespace {

using namespace std::chrono_literals;
using chatsim::Clock;
using chatsim::PushSpec;
using chatsim::Reply;
using e2e::ForeignLock;
using e2e::httpGet;

std::string metricsConfig(std::uint16_t port) {
  return std::string(e2e::kConfig) + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
}

// The value of one series ("name" or "name{labels}" as written), if present.
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// Runs `promtool check metrics` on `text`: its exit status and everything it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  auto file = std::filesystem::temp_directory_path() / ("scrape-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << text;
  std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = p != nullptr ? ::pclose(p) : -1;
  std::filesystem::remove(file);
  return {status, out};
}

// The series families a scrape declares ("# TYPE name kind").
std::set<std::string> servedSeries(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) out.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

// The series the README's tables under "## Metrics and health" list: every
// series name in backquotes in a first column, labels left off.
std::set<std::string> readmeSeries() {
  std::ifstream in(TALLYBOT_README);
  std::set<std::string> out;
  std::string line;
  bool inSection = false;
  const std::regex name("`((?:tallybot|process)_[a-z_]+)(\\{[a-z_,]*\\})?`");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Metrics and health";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    const std::string first = line.substr(0, line.find(" |", 2));
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class MetricsTest : public e2e::BotTest {
 protected:
  void startWithMetrics(chatsim::Options simOptions = {}) {
    port_ = e2e::freePort();
    startBot(std::move(simOptions), {.config = metricsConfig(port_)});
  }

  std::string scrape() { return httpGet(port_, "/metrics").body; }

  // Scrapes until `series` reads `value`; the last scrape either way.
  std::string scrapeUntil(const std::string& series, double value, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    std::string text;
    while (Clock::now() < deadline) {
      text = scrape();
      if (sample(text, series) == value) break;
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }

  std::uint16_t port_ = 0;
};

TEST_F(MetricsTest, LiveScrapeHoldsTheTrafficAndPassesPromtool) {
  const double startedBy = unixNow();
  startWithMetrics();
  auto health = httpGet(port_, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  sim_->scriptReply(Reply::accept());
  sim_->scriptReply(Reply::httpStatus(500));
  for (int i = 0; i < 5; ++i) sim_->pushChatMessage({.chatId = "q7zv\"\n\\x", .chatType = 2, .text = "hi"});
  sim_->pushChatMessage({.chatId = "q7zv\"\n\\x", .chatType = 2, .senderChatType = 3, .text = "hi"});
  sim_->pushBinary("\xff\xff\xff");
  sim_->pushChatMessage({.chatId = "q7zv\"\n\\x", .chatType = 2, .text = "ping"});
  ASSERT_TRUE(sim_->waitForRequests(1, 20s));
  sim_->pushChatMessage({.chatId = "q7zv\"\n\\x", .chatType = 2, .text = "菜单"});
  ASSERT_TRUE(sim_->waitForRequests(2, 20s));
  ASSERT_TRUE(bot_->waitForLine("发送菜单失败:", 20s));

  // A lost connection and the reconnection.
  ASSERT_TRUE(sim_->dropConnection());
  ASSERT_TRUE(sim_->waitForConnection(2, 30s)) << bot_->stderrText();
  ASSERT_TRUE(sim_->waitForMessages(2, 20s));
  std::string text = scrapeUntil("tallybot_gateway_logins_total", 2);

  const std::string buildInfo = "tallybot_build_info{version=\"" + test_support::buildVersion() + "\"}";
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {"tallybot_messages_pushed_total", 9},
      {"tallybot_messages_counted_total", 7},
      {"tallybot_messages_skipped_total", 1},
      {"tallybot_decode_failures_total", 1},
      {"tallybot_counts_given_up_total", 0},
      {"tallybot_count_failures_total{cause=\"locked\"}", 0},
      {"tallybot_store_commit_batch_size_sum", 7},
      {"tallybot_replies_total{command=\"ping\",outcome=\"posted\"}", 1},
      {"tallybot_replies_total{command=\"menu\",outcome=\"http_status\"}", 1},
      {"tallybot_replies_total{command=\"menu\",outcome=\"posted\"}", 0},
      {"tallybot_replies_total{command=\"ping\",outcome=\"abandoned\"}", 0},
      {"tallybot_reply_seconds_count", 2},
      {"tallybot_replies_waiting", 0},
      {"tallybot_inbound_queue_depth", 0},
      {"tallybot_inbound_queue_capacity", 100},
      {"tallybot_gateway_connected", 1},
      {"tallybot_gateway_connection_attempts_total", 2},
      {"tallybot_gateway_logins_total", 2},
      {"tallybot_gateway_heartbeats_failed_total", 0},
      {"tallybot_ready", 1},
      {buildInfo.c_str(), 1},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(sample(text, e.series), e.value) << e.series;
  }
  const double now = unixNow();
  for (const char* stamp : {"tallybot_last_login_timestamp_seconds", "tallybot_last_count_timestamp_seconds"}) {
    auto v = sample(text, stamp);
    ASSERT_TRUE(v.has_value()) << stamp;
    EXPECT_GE(*v, startedBy) << stamp;
    EXPECT_LE(*v, now) << stamp;
  }
  auto start = sample(text, "process_start_time_seconds");
  ASSERT_TRUE(start.has_value());
  EXPECT_GE(*start, startedBy - 1);
  EXPECT_LE(*start, now);
  EXPECT_GE(sample(text, "process_threads").value_or(0), 8);
  EXPECT_GE(sample(text, "process_open_fds").value_or(0), 5);
  EXPECT_GT(sample(text, "process_max_fds").value_or(0), 5);
  EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GT(sample(text, "process_cpu_seconds_total").value_or(0), 0);

  // The chat id went nowhere near a label.
  EXPECT_EQ(text.find("q7zv"), std::string::npos);
  EXPECT_GE(sample(text, "tallybot_store_commit_seconds_count").value_or(0), 1) << "every commit is timed";
  EXPECT_EQ(sample(text, "tallybot_store_commit_seconds_count"), sample(text, "tallybot_store_commits_total"));

  // The README's table of series and the scrape list the same series.
  EXPECT_EQ(readmeSeries(), servedSeries(text));

  auto [status, out] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");

  std::istringstream lines(text);
  std::string line;
  std::cout << "---- first 30 lines of the scrape\n";
  for (int i = 0; i < 30 && std::getline(lines, line); ++i) std::cout << line << "\n";
}

TEST_F(MetricsTest, HealthSaysStoppingDuringTheStop) {
  startWithMetrics();
  EXPECT_EQ(httpGet(port_, "/healthz").status, 200);
  // A slow answer keeps the stop going for a while.
  sim_->scriptReply(Reply{.delay = 2000ms});
  sim_->pushChatMessage({.chatId = "c", .chatType = 2, .text = "ping"});
  ASSERT_TRUE(sim_->waitForRequests(1, 20s));
  ASSERT_TRUE(bot_->signal(SIGTERM));
  ASSERT_TRUE(bot_->waitForLine("收到退出信号，正在处理剩余消息", 10s));
  e2e::HttpAnswer h;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && h.status != 503;) {
    h = httpGet(port_, "/healthz");
  }
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "stopping\n");
  EXPECT_EQ(sample(scrape(), "tallybot_ready"), 0);  // the same verdict, for alerts
  auto status = bot_->waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_EQ(bot_->countLines("发送pong失败"), 0u);
}

// ---- health that probes can act on

// Before: /healthz turned 503 "counting held: …" as soon as the store began to
// wait (about 5 s into another program's hold), for a hold that ends by itself.
TEST_F(MetricsTest, AHoldShorterThanItsThresholdStaysReady) {
  startWithMetrics();
  ForeignLock lock(bot_->dataDbPath());
  ASSERT_TRUE(lock.ok());
  sim_->pushChatMessage({.chatId = "held", .chatType = 2, .text = "hi"});
  const auto releaseAt = Clock::now() + 8s;
  while (Clock::now() < releaseAt) {
    auto ready = httpGet(port_, "/healthz");
    ASSERT_EQ(ready.status, 200) << ready.body;
    auto live = httpGet(port_, "/livez");
    ASSERT_EQ(live.status, 200) << live.body;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(bot_->waitForLine("计数暂停，稍后重试", 1s)) << bot_->stderrText();  // it was held indeed
  lock.release();
  EXPECT_EQ(sample(scrapeUntil("tallybot_messages_counted_total", 1), "tallybot_messages_counted_total"), 1);
  EXPECT_EQ(httpGet(port_, "/healthz").body, "ok\n");
}

// Before: replies backed up to 4096 + 64, the inbound queue sat full and the
// gateway read paused for minutes while /healthz answered "ok". Posts that
// each time out after 10 s free their slots in bursts; the read stays paused.
TEST_F(MetricsTest, SlowASendApiThatNeverAnswersTurnsReadinessAfterTheReadPause) {
  startWithMetrics();
  sim_->setDefaultReply(Reply{.delay = std::chrono::hours(1)});
  const auto firstPush = Clock::now();
  for (int i = 0; i < 5200; ++i) sim_->pushChatMessage({.chatId = "c" + std::to_string(i % 7), .chatType = 2, .text = "ping"});

  e2e::HttpAnswer ready;
  for (auto deadline = Clock::now() + 150s; Clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
    ready = httpGet(port_, "/healthz");
    if (ready.status != 200) break;
    auto live = httpGet(port_, "/livez");
    ASSERT_EQ(live.status, 200) << live.body;  // waiting for the send API is not being wedged
  }
  ASSERT_EQ(ready.status, 503) << ready.body;
  EXPECT_GE(Clock::now() - firstPush, 60s);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ready.body, m, std::regex("gateway read paused for (\\d+) s: inbound queue full.*\n")))
      << ready.body;
  EXPECT_GE(std::stoi(m[1]), 60);
  // The backlog is at its bound but for a moment after each burst of time-outs.
  bool namesBacklog = false;
  for (auto deadline = Clock::now() + 15s; !namesBacklog && Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    ready = httpGet(port_, "/healthz");
    namesBacklog = ready.body.find("reply backlog full (4160/4160)") != std::string::npos;
  }
  EXPECT_TRUE(namesBacklog) << ready.body;
  EXPECT_EQ(httpGet(port_, "/livez").status, 200);
}

// ---- hostile clients

struct Latencies {
  std::vector<double> ms;
  double median() const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Pings 100 ms apart, each with a few plain messages: push -> the send API's request.
Latencies pingRound(chatsim::ChatSim& sim, int pings, int plainPerPing) {
  Latencies l;
  for (int i = 0; i < pings; ++i) {
    for (int k = 0; k < plainPerPing; ++k) sim.pushChatMessage({.chatId = "load", .chatType = 2, .text = "hi"});
    const std::size_t before = sim.records().requests.size();
    const auto pushedAt = Clock::now();
    sim.pushChatMessage({.chatId = "load", .chatType = 2, .text = "ping"});
    if (!sim.waitForRequests(before + 1, 10s)) return l;
    l.ms.push_back(std::chrono::duration<double, std::milli>(sim.records().requests[before].time - pushedAt).count());
    std::this_thread::sleep_for(100ms);
  }
  return l;
}

TEST_F(MetricsTest, SlowHostileClientsDoNotHoldTheBotUp) {
  startWithMetrics();
  sim_->setDefaultReply(Reply::accept());
  constexpr int kPings = 40, kPlain = 5;
  Latencies calm = pingRound(*sim_, kPings, kPlain);
  ASSERT_EQ(calm.ms.size(), std::size_t{kPings});
  const int calmFds = bot_->openFdCount().value_or(0);

  // A request a byte a second, and a megabyte of header again and again;
  // then 100 connections at once that never send a byte. Counting never waits
  // on them.
  auto withTimeout = [](int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  };
  std::atomic<bool> done{false};
  std::string slowAnswer;
  std::chrono::milliseconds slowHeldFor{0};
  std::jthread slow([&] {
    int fd = withTimeout(e2e::connectLoopback(port_));
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto t0 = Clock::now();
    for (char c : request) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 0) break;  // answered (or gone): stop sending
      if (::send(fd, &c, 1, MSG_NOSIGNAL) <= 0) break;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) slowAnswer.assign(buf, static_cast<std::size_t>(n));
    slowHeldFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    ::close(fd);
  });
  std::atomic<int> bigRefused{0};
  std::jthread big([&] {
    while (!done) {
      int fd = withTimeout(e2e::connectLoopback(port_));
      if (fd < 0) break;
      std::string head = "GET /metrics HTTP/1.1\r\nX: " + std::string(1 << 20, 'x') + "\r\n\r\n";
      std::jthread writer([&] { (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL); });
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 431")) ++bigRefused;
      ::shutdown(fd, SHUT_RDWR);
      writer.join();
      ::close(fd);
    }
  });
  std::this_thread::sleep_for(200ms);  // both have their place before the crowd comes
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  // The crowd waits in the bot's loop (a descriptor each), not in the kernel's backlog.
  const int hostileFds = bot_->openFdCount().value_or(0);
  EXPECT_GE(hostileFds - calmFds, 100);

  Latencies hostile = pingRound(*sim_, kPings, kPlain);
  done = true;
  for (int fd : idle) ::close(fd);
  slow.join();
  big.join();

  const int total = 2 * kPings * (kPlain + 1);
  ASSERT_EQ(hostile.ms.size(), std::size_t{kPings});
  EXPECT_EQ(countIn("load"), total);
  EXPECT_GE(bigRefused.load(), 1);
  EXPECT_TRUE(slowAnswer.starts_with("HTTP/1.1 408")) << slowAnswer;
  EXPECT_GE(slowHeldFor, 1500ms);  // the head's deadline: 2 s
  EXPECT_LE(slowHeldFor, 4000ms);
  // Gone clients leave no descriptor behind.
  int leftFds = hostileFds;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && leftFds > calmFds + 2;) {
    std::this_thread::sleep_for(100ms);
    leftFds = bot_->openFdCount().value_or(0);
  }
  EXPECT_LE(leftFds, calmFds + 2);
  // Once the clients are gone, a scrape is answered again without delay.
  const auto t0 = Clock::now();
  auto text = httpGet(port_, "/metrics").body;
  const auto scrapeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_EQ(sample(text, "tallybot_messages_counted_total"), total);
  EXPECT_LT(scrapeMs, 2000);

  std::printf("ping -> POST, median / max ms: calm %.1f / %.1f, under hostile clients %.1f / %.1f; "
              "descriptors calm %d, under hostile clients %d; 1 MiB heads refused: %d; byte-a-second client held %lld ms; first scrape after: %.1f ms\n",
              calm.median(), calm.max(), hostile.median(), hostile.max(), calmFds, hostileFds, bigRefused.load(),
              static_cast<long long>(slowHeldFor.count()), scrapeMs);
}

}  // namespace
