// Network text cannot forge or colour log lines: chat ids, an API refusal and
// a gateway close reason reach the log escaped, one line each, while data.db
// and the reply keep the chat id's exact bytes.
#include <algorithm>

#include "e2e_fixture.h"

namespace e2e {
namespace {

TEST_F(BotTest, HostileChatIdsGiveOneEscapedLineAndExactBytesInTheStore) {
  startBot();
  struct Case {
    const char* name;
    std::string chatId;
    std::string logged;  // as it must appear after "group_id="
  };
  const Case cases[] = {
      {"forged line", "x\n2001/01/01 00:00:00 forged line", R"(x\n2001/01/01 00:00:00 forged line)"},
      {"ESC colour sequence", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"carriage return, U+2028, C1 NEL", "a\rb\xE2\x80\xA8" "c\xC2\x85" "d", R"(a\rb\u2028c\u0085d)"},
      {"Chinese unchanged", "群聊", "群聊"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"backslash and n: another id, another line", R"(a\nb)", R"(a\\nb)"},
      {"bidi override", "\xE2\x80\xAE" "gnp", R"(\u202egnp)"},
  };
  std::size_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = bot_->stderrLines().size();
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = c.chatId, .chatType = 2, .senderChatType = 1, .text = "ping"}));
    auto line = bot_->waitForLine("群聊消息计数+1, group_id=", 10s, before);
    ASSERT_TRUE(line) << bot_->stderrText();
    EXPECT_EQ(messageOf(line->text), "群聊消息计数+1, group_id=" + c.logged);
    EXPECT_EQ(countIn(c.chatId), 1) << "data.db keys the raw bytes";
    ASSERT_TRUE(sim_->waitForRequests(++posts, 10s));
    ASSERT_TRUE(sim_->records().requests.back().send.has_value());
    EXPECT_EQ(sim_->records().requests.back().send->chatId, c.chatId) << "the reply goes to the raw chat id";
  }
  // Every line the bot wrote is one of its own: stamped, nothing forged, no raw ESC or CR.
  EXPECT_EQ(bot_->countLines("forged line"), 1u);
  for (const auto& l : bot_->stderrLines()) {
    EXPECT_FALSE(l.text.starts_with("2001/01/01")) << l.text;
  }
  std::string all = bot_->stderrText();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\x1b'), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\r'), 0);
}

// A 1-MiB chat id: every line naming it holds its first 256 bytes and its
// length; data.db and the reply keep all of it.
TEST_F(BotTest, HugeChatIdIsCutInTheLogAndWholeInTheStore) {
  startBot();
  std::string chatId(1 << 20, 'x');
  chatId.replace(0, 4, "big-");
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = chatId, .chatType = 2, .senderChatType = 1, .text = "ping"}));
  auto line = bot_->waitForLine("群聊消息计数+1, group_id=", 30s);
  ASSERT_TRUE(line) << bot_->stderrText().substr(0, 2000);
  EXPECT_EQ(messageOf(line->text), "群聊消息计数+1, group_id=" + chatId.substr(0, 256) + "…(1048576 bytes)");
  ASSERT_TRUE(sim_->waitForRequests(1, 30s));
  ASSERT_TRUE(sim_->records().requests.back().send.has_value());
  EXPECT_EQ(sim_->records().requests.back().send->chatId, chatId);
  EXPECT_EQ(countIn(chatId), 1);

  // One more push and its line, as a marker after everything about the first.
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "after", .chatType = 2, .senderChatType = 1, .text = "hi"}));
  ASSERT_TRUE(bot_->waitForLine("group_id=after", 10s));
  for (const auto& l : bot_->stderrLines()) {
    EXPECT_LE(l.text.size() + 1, 4096u) << l.text.substr(0, 100);
  }
  EXPECT_LT(bot_->stderrText().size(), 16u * 1024) << "the id is not logged whole anywhere";
}

TEST_F(BotTest, ApiRefusalAndCloseReasonWithLineFeedsAreEscaped) {
  startBot();
  sim_->scriptReply(chatsim::Reply::refuse(0, "bad\n2001/01/01 00:00:00 forged refusal"));
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "r1", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  auto refused = bot_->waitForLine("发送pong失败:", 15s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(messageOf(refused->text), R"(发送pong失败: 发送失败: bad\n2001/01/01 00:00:00 forged refusal)");

  ASSERT_TRUE(sim_->close(1000, "bye\n2001/01/01 00:00:00 forged close"));
  auto readError = bot_->waitForLine("读取错误:", 10s);
  ASSERT_TRUE(readError) << bot_->stderrText();
  // The cause first; the line ends with how long the connection lived.
  EXPECT_TRUE(messageOf(readError->text)
                  .starts_with(R"(读取错误: websocket: close 1000 (normal): bye\n2001/01/01 00:00:00 forged close (connected )"))
      << readError->text;
  EXPECT_EQ(bot_->countLines("forged"), 2u);
  for (const auto& l : bot_->stderrLines()) {
    EXPECT_FALSE(l.text.starts_with("2001/01/01")) << l.text;
  }
}

}  // namespace
}  // namespace e2e
