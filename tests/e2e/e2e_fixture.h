// A running bot against a running chat-sim, logged in and ready for pushes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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

class BotTest : public testing::Test {
 public:
  // Starts chat-sim and the bot and waits for the login frame.
  void startBot(chatsim::Options simOptions = {}, chatsim::BotOptions botOptions = {}) {
    sim_ = std::make_unique<chatsim::ChatSim>(std::move(simOptions));
    ASSERT_THAT(*sim_, IsOk());
    botOptions.binary = TALLYBOT_BINARY;
    if (!botOptions.config) botOptions.config = kConfig;
    botOptions.sim = sim_.get();
    bot_ = std::make_unique<chatsim::BotProcess>(std::move(botOptions));
    ASSERT_THAT(*bot_, IsOk());
    ASSERT_TRUE(sim_->waitForConnection(1, 20s)) << bot_->stderrText();
    ASSERT_TRUE(sim_->waitForMessages(1, 20s)) << bot_->stderrText();
  }

  // The chat's count as an operator would read it from data.db.
  long long countIn(const std::string& chat) const { return chatsim::readCount(bot_->dataDbPath(), chat); }

  std::unique_ptr<chatsim::ChatSim> sim_;
  std::unique_ptr<chatsim::BotProcess> bot_;
};

}  // namespace e2e
