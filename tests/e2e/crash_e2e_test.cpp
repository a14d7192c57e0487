// Counts survive a crash: every message whose "群聊消息计数+1" line was written
// before a kill -9 is in data.db after the restart, and nothing is counted twice.
#include <signal.h>

#include <filesystem>
#include <map>

#include "e2e_fixture.h"
#include "temp_dir.h"

namespace e2e {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

TEST_F(BotTest, KilledDuringAnIngestLosesNoCountedMessage) {
  TempDir tmp("crash-e2e");
  const fs::path dir = tmp.path();
  startBot({}, {.workDir = dir.string()});

  constexpr int kPushes = 4000, kChats = 8;
  std::map<std::string, long long> pushed;
  for (int i = 0; i < kPushes; ++i) {
    std::string chat = "crash-" + std::to_string(i % kChats);
    ++pushed[chat];
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = chat, .chatType = 2, .senderChatType = 1, .text = "x"}));
  }
  // Mid-ingest: commits are running when the process dies.
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", kPushes / 4, 120s));
  ASSERT_TRUE(bot_->signal(SIGKILL));
  auto status = bot_->waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal 9");

  std::map<std::string, long long> logged;
  for (const auto& line : bot_->stderrLines()) {
    constexpr std::string_view kCounted = "群聊消息计数+1, group_id=";
    std::string message = messageOf(line.text);
    if (message.rfind(kCounted, 0) == 0) ++logged[message.substr(kCounted.size())];
  }
  long long loggedTotal = 0;
  for (const auto& [chat, n] : logged) loggedTotal += n;
  ASSERT_LT(loggedTotal, kPushes) << "the kill came after the ingest: nothing was at stake";

  // The restart rolls back the transaction the kill interrupted.
  bot_ = std::make_unique<chatsim::BotProcess>(
      chatsim::BotOptions{.binary = TALLYBOT_BINARY, .config = kConfig, .workDir = dir.string(), .sim = sim_.get()});
  ASSERT_THAT(*bot_, IsOk());
  ASSERT_TRUE(bot_->waitForStdout("正在尝试连接...", 20s)) << bot_->stderrText();
  ASSERT_TRUE(sim_->waitForConnection(2, 20s)) << bot_->stderrText();

  long long countedTotal = 0;
  for (const auto& [chat, n] : pushed) {
    SCOPED_TRACE(chat);
    long long counted = countIn(chat);
    EXPECT_GE(counted, logged[chat]) << "a logged count was lost";
    EXPECT_LE(counted, n) << "counted more than was pushed";
    countedTotal += counted;
  }
  // At most the one batch that was committed when the kill came is counted
  // without its lines: up to the store's 100 pending counts.
  EXPECT_LE(countedTotal - loggedTotal, 100);
  bot_.reset();
}

}  // namespace
}  // namespace e2e
