// A running bot against a running chat-sim, logged in and ready for pushes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bot_process.h"
#include "count_reader.h"
#include "chat_sim.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr const char* kConfig = "[account]\ntoken = \"tok-e2e\"\nuserId = \"u-e2e\"\n";

// The message of a log line: what follows "YYYY/MM/DD HH:MM:SS ".
inline std::string messageOf(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

class BotTest : public testing::Test {
 public:
  // Starts chat-sim and the bot and waits for the login frame.
  void startBot(chatsim::Options simOptions = {}, chatsim::BotOptions botOptions = {}) {
    sim_ = std::make_unique<chatsim::ChatSim>(std::move(simOptions));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    botOptions.binary = TALLYBOT_BINARY;
    if (!botOptions.config) botOptions.config = kConfig;
    botOptions.sim = sim_.get();
    bot_ = std::make_unique<chatsim::BotProcess>(std::move(botOptions));
    ASSERT_TRUE(bot_->ok()) << bot_->error();
    ASSERT_TRUE(sim_->waitForConnection(1, 20s)) << bot_->stderrText();
    ASSERT_TRUE(sim_->waitForMessages(1, 20s)) << bot_->stderrText();
  }

  // The chat's count as an operator would read it from data.db.
  long long countIn(const std::string& chat) const { return chatsim::readCount(bot_->dataDbPath(), chat); }

  std::unique_ptr<chatsim::ChatSim> sim_;
  std::unique_ptr<chatsim::BotProcess> bot_;
};

}  // namespace e2e
