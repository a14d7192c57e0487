// A running bot against a running chat-sim, logged in and ready for pushes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "bot_process.h"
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
  long long countIn(const std::string& chat) const {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(bot_->dataDbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT message_count FROM group_message_counts WHERE group_id = ?", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(st);
      n = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : rc == SQLITE_DONE ? 0 : -1;
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  std::unique_ptr<chatsim::ChatSim> sim_;
  std::unique_ptr<chatsim::BotProcess> bot_;
};

}  // namespace e2e
