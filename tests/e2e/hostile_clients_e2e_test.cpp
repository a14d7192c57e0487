// The real binary with a hostile crowd on its metrics port: 1,000 connections
// that send nothing and 40 that send a request head without its end, each
// opened again as soon as the bot closes it. Probes over the socket and over
// HTTP still get their verdict, a scrape completes, and the bot's CPU stays
// low. Before, 8 such clients took every place of the listener (a probe found
// no answer within 5 s) and its loop spun on a 0-ms poll.
//
// Runs alone (RUN_SERIAL): its CPU figure and a thousand connections want the
// machine to themselves. The figures against the targets are the bench's
// (bench/run --only hostile); here only generous bounds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "eventually.h"
#include "hostile_crowd.h"
#include "http_get.h"

namespace {

using namespace std::chrono_literals;
using chatsim::Clock;

// CPU seconds (user + system) of a process, from /proc/PID/stat.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Timings {
  std::vector<double> ms;
  int failed = 0;
  void add(const e2e::HttpAnswer& a, Clock::time_point t0, const char* expectBody) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (a.status != 200 || (expectBody != nullptr && a.body != expectBody)) ++failed;
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double median() const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

class HostileClientsTest : public e2e::BotTest {};

TEST_F(HostileClientsTest, SlowProbesAndScrapesGetThroughAnIdleAndSlowCrowd) {
  // The crowd and the probes need more descriptors than a shell's usual 1024.
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  r.rlim_cur = r.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  ASSERT_GE(r.rlim_cur, 2048u) << "the hard limit leaves no room for the crowd";

  const auto port = e2e::freePort();
  startBot({}, {.config = std::string(e2e::kConfig) + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                          "\"\n"});
  const std::string socket = bot_->workDir() + "/tallybot.sock";
  sim_->pushChatMessage({.chatId = "c", .chatType = 2, .text = "hi"});
  ASSERT_TRUE(test_support::eventually([&] {
    return e2e::httpGet(port, "/metrics").body.find("\ntallybot_messages_counted_total 1\n") != std::string::npos;
  }));

  e2e::HostileCrowd crowd(port, {.idle = 1000, .slow = 40});
  std::this_thread::sleep_for(3s);  // the crowd in place, and a round of closes and reopens behind it

  Timings overSocket, overHttp, scrapes;
  const int pid = bot_->pid();
  const double cpu0 = cpuSeconds(pid);
  const auto t0 = Clock::now();
  for (int round = 0; Clock::now() - t0 < 12s; ++round) {
    auto s = Clock::now();
    overSocket.add(e2e::httpLocal(socket, "/livez"), s, "ok\n");
    s = Clock::now();
    overSocket.add(e2e::httpLocal(socket, "/readyz"), s, "ok\n");
    s = Clock::now();
    overHttp.add(e2e::httpGet(port, "/livez"), s, "ok\n");
    if (round % 4 == 0) {
      s = Clock::now();
      auto scrape = e2e::httpGet(port, "/metrics");
      scrapes.add(scrape, s, nullptr);
      if (scrape.body.find("\ntallybot_messages_counted_total 1\n") == std::string::npos) ++scrapes.failed;
    }
    std::this_thread::sleep_for(500ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpuShare = (cpuSeconds(pid) - cpu0) / seconds;
  const long reopened = crowd.reopened();

  EXPECT_EQ(overSocket.failed, 0);
  EXPECT_EQ(overHttp.failed, 0);
  EXPECT_EQ(scrapes.failed, 0);
  EXPECT_GE(overSocket.ms.size(), 20u);
  // Generous: the targets (under 1 s, under 2 % of a core) are the bench's.
  EXPECT_LT(overSocket.max(), 4000);
  EXPECT_LT(overHttp.max(), 4000);
  EXPECT_LT(scrapes.max(), 4000);
  EXPECT_LT(cpuShare, 0.25) << "the bot's CPU under the crowd";
  EXPECT_GT(reopened, 1000) << "the bot closed the crowd at its deadlines";
  EXPECT_TRUE(bot_->running());
  std::printf("over %.1f s: socket probes median / max %.1f / %.1f ms, HTTP /livez %.1f / %.1f ms, scrapes %.1f / %.1f ms; "
              "bot CPU %.2f %% of a core; crowd connections reopened: %ld\n",
              seconds, overSocket.median(), overSocket.max(), overHttp.median(), overHttp.max(), scrapes.median(),
              scrapes.max(), cpuShare * 100, reopened);
}

}  // namespace
