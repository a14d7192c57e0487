// A running bot against a running chat-sim, logged in and ready for pushes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bot_process.h"
#include "count_reader.h"
#include "chat_sim.h"
#include "foreign_lock.h"
#include "is_ok.h"

namespace e2e {

using test_support::ForeignLock;
using test_support::IsOk;

using namespace std::chrono_literals;

inline constexpr const char* kConfig = "[account]\ntoken = \"tok-e2e\"\nuserId = \"u-e2e\"\n";

// The message of a log line: what follows "YYYY/MM/DD HH:MM:SS ".
inline std::string messageOf(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

// The bot must end with status 1 and this one fatal line, and nothing before it.
inline void expectSingleFatalLine(const chatsim::BotProcess& bot, const std::string& message,
                                  std::chrono::milliseconds within = 30s) {
  auto status = bot.waitForExit(within);
  ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << bot.stderrText();
  EXPECT_EQ(status->describe(), "exit 1");
  auto lines = bot.stderrLines();
  ASSERT_EQ(lines.size(), 1u) << bot.stderrText();
  EXPECT_EQ(messageOf(lines[0].text), message);
  EXPECT_EQ(bot.stdoutText(), "正在尝试连接...");
}

// A new config.toml for a running bot, as an operator's editor or a
// deployment tool writes one: a new file renamed over the old.
inline void rewriteConfig(const chatsim::BotProcess& bot, const std::string& text) {
  const auto dir = std::filesystem::path(bot.workDir());
  const auto tmp = dir / "config.toml.new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
  std::filesystem::rename(tmp, dir / "config.toml");
}

// A chat-sim and the bot against it.
struct BotRun {
  // Starts chat-sim and the bot and waits for the login frame.
  void start(chatsim::Options simOptions = {}, chatsim::BotOptions botOptions = {}) {
    sim = std::make_unique<chatsim::ChatSim>(std::move(simOptions));
    ASSERT_TRUE(sim->ok()) << sim->error();
    botOptions.binary = TALLYBOT_BINARY;
    if (!botOptions.config) botOptions.config = kConfig;
    botOptions.sim = sim.get();
    bot = std::make_unique<chatsim::BotProcess>(std::move(botOptions));
    ASSERT_TRUE(bot->ok()) << bot->error();
    ASSERT_TRUE(sim->waitForConnection(1, 20s)) << bot->stderrText();
    ASSERT_TRUE(sim->waitForMessages(1, 20s)) << bot->stderrText();
  }

  // The chat's count as an operator would read it from data.db.
  long long countIn(const std::string& chat) const { return chatsim::readCount(bot->dataDbPath(), chat); }

  std::unique_ptr<chatsim::ChatSim> sim;
  std::unique_ptr<chatsim::BotProcess> bot;
};

// Runs `check` on every case at once, each on its own thread with a run of
// its own: cases that wait out the same real timers take the time once.
// `check` may use ASSERT_*: it ends that case only.
template <class Case, std::size_t N, class Check>
void sideBySide(const Case (&cases)[N], Check check) {
  std::vector<std::jthread> threads;
  for (const auto& c : cases) {
    threads.emplace_back([&c, &check] {
      SCOPED_TRACE(c.name);
      BotRun run;
      check(c, run);
    });
  }
}

class BotTest : public testing::Test {
 public:
  void startBot(chatsim::Options simOptions = {}, chatsim::BotOptions botOptions = {}) {
    BotRun run;
    run.start(std::move(simOptions), std::move(botOptions));
    sim_ = std::move(run.sim);
    bot_ = std::move(run.bot);
  }

  long long countIn(const std::string& chat) const { return chatsim::readCount(bot_->dataDbPath(), chat); }

  std::unique_ptr<chatsim::ChatSim> sim_;
  std::unique_ptr<chatsim::BotProcess> bot_;
};

}  // namespace e2e
