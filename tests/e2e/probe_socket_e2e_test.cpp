// The probe socket of the real binary against chat-sim: served with or
// without [metrics], its owner's alone, and its file's life beside the
// directory's lock: replaced after a killed bot, never taken from a live one,
// removed at an orderly exit; a directory where it cannot be bound is one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_fixture.h"
#include "eventually.h"
#include "http_get.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::httpLocal;
using test_support::TempDir;

std::string socketOf(const chatsim::BotProcess& bot) { return bot.workDir() + "/tallybot.sock"; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// "Max open files" of /proc/PID/limits: soft and hard.
std::pair<std::string, std::string> openFilesLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class ProbeSocketTest : public e2e::BotTest {};

TEST_F(ProbeSocketTest, ServedWithoutMetricsToItsOwnerAndGoneAtTheStop) {
  startBot();  // no [metrics]
  const std::string path = socketOf(*bot_);
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);

  auto live = httpLocal(path, "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  auto ready = httpLocal(path, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");
  sim_->pushChatMessage({.chatId = "c", .chatType = 2, .text = "hi"});
  e2e::HttpAnswer metrics;
  EXPECT_TRUE(test_support::eventually([&] {
    metrics = httpLocal(path, "/metrics");
    return metrics.body.find("\ntallybot_messages_counted_total 1\n") != std::string::npos;
  })) << metrics.status << "\n" << metrics.body;
  EXPECT_EQ(httpLocal(path, "/nothing").status, 404);

  // The soft descriptor limit was raised to the hard one, silently.
  auto [soft, hard] = openFilesLimit(bot_->pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(bot_->countLines("文件描述符上限"), 0u);

  ASSERT_TRUE(bot_->signal(SIGTERM));
  auto status = bot_->waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_FALSE(fs::exists(path)) << "left behind at an orderly exit";
}

TEST_F(ProbeSocketTest, ASecondBotLeavesTheLiveBotsSocketAlone) {
  startBot();
  const std::string path = socketOf(*bot_);
  chatsim::BotProcess second({.binary = TALLYBOT_BINARY, .config = e2e::kConfig, .workDir = bot_->workDir(),
                              .sim = sim_.get()});
  ASSERT_TRUE(second.ok()) << second.error();
  auto status = second.waitForExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit 1");
  EXPECT_EQ(second.countLines("数据目录已被另一个实例占用"), 1u) << second.stderrText();
  auto live = httpLocal(path, "/livez");
  EXPECT_EQ(live.status, 200) << "the live bot's socket was taken";
}

TEST_F(ProbeSocketTest, ASocketLeftByAKilledBotIsReplaced) {
  TempDir dir("probe");
  startBot({}, {.workDir = dir.path().string()});
  const std::string path = socketOf(*bot_);
  ASSERT_TRUE(bot_->signal(SIGKILL));
  ASSERT_TRUE(bot_->waitForExit(10s).has_value());
  ASSERT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(e2e::connectLocal(path), -1) << "nobody listens on what was left";

  startBot({}, {.workDir = dir.path().string()});
  EXPECT_EQ(httpLocal(path, "/livez").status, 200);
  EXPECT_EQ(bot_->countLines("探针套接字"), 0u) << bot_->stderrText();
}

// A working directory where the socket cannot be bound (here a directory in
// its place; a volume that refuses sockets is the same path): one line, and
// the bot counts on.
TEST_F(ProbeSocketTest, ASocketThatCannotBeBoundIsOneLineAndTheBotRunsOn) {
  TempDir dir("probe");
  fs::create_directory(dir.path() / "tallybot.sock");
  startBot({}, {.workDir = dir.path().string()});
  sim_->pushChatMessage({.chatId = "c", .chatType = 2, .text = "hi"});
  ASSERT_TRUE(bot_->waitForLine("群聊消息计数+1", 20s));
  auto lines = bot_->stderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(e2e::messageOf(lines[0].text), "探针套接字监听失败: bind tallybot.sock: Address already in use");
  EXPECT_EQ(bot_->countLines("探针套接字"), 1u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "tallybot.sock"));
}

// Under a hard limit of 1024 descriptors the port keeps half of them, and says so.
TEST_F(ProbeSocketTest, ALowDescriptorLimitNarrowsTheMetricsPortAndSaysSo) {
  const auto port = e2e::freePort();
  startBot({}, {.config = std::string(e2e::kConfig) + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                          "\"\n",
                .limits = {{RLIMIT_NOFILE, 1024}}});
  EXPECT_EQ(bot_->countLines("文件描述符上限为1024，监控端口最多同时保持512个连接"), 1u) << bot_->stderrText();
  EXPECT_EQ(e2e::httpGet(port, "/livez").status, 200);
}

}  // namespace
