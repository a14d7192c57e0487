// The log as the journal reads it: each line's priority in its "<N>" prefix
// when standard error is the journal's stream (JOURNAL_STREAM names it, as
// systemd sets it), and a standard error that cannot take lines any more
// (a terminal that hung up, a full non-blocking stream) never stops counting.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>

#include "e2e_fixture.h"
#include "eventually.h"

namespace e2e {
namespace {

using test_support::eventually;

// What each line of a run says, by the start of its message, and the
// priority it must carry.
struct Kind {
  const char* start;
  int priority;
  bool required;  // the run below must have written one
};
const Kind kKinds[] = {
    {"工作协程 ", 6, true},
    {"计数更新影响行数: ", 6, true},
    {"群聊消息计数+1, group_id=", 6, true},
    {"发送pong失败: ", 3, true},
    {"计数暂停，稍后重试: ", 4, true},
    {"警告：消息处理队列使用率超过80% ", 4, true},
    {"计数恢复", 6, true},
    {"读取错误: ", 3, true},
    {"重新连接成功", 6, true},
    {"重新连接失败：", 3, false},
    {"心跳包发送成功", 6, false},
    {"收到退出信号，正在处理剩余消息", 6, true},
    {"已退出", 6, true},
};

// Before: every line went to the journal at one priority (info), so
// `journalctl -p warning` found nothing whatever failed, and journald's rate
// limit dropped failures with the flood of per-message lines.
TEST_F(BotTest, OnTheJournalEveryLineCarriesThePriorityOfWhatItSays) {
  startBot({}, {.journalStream = true});
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "g", .chatType = 2, .text = "hello"}));
  ASSERT_TRUE(bot_->waitForLine("group_id=g", 10s)) << bot_->stderrText();

  sim_->scriptReply(chatsim::Reply::refuse(0, "nope"));
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "g", .chatType = 2, .text = "ping"}));
  ASSERT_TRUE(bot_->waitForLine("发送pong失败", 15s)) << bot_->stderrText();

  // Held behind another program's lock long enough for the inbound queue to
  // fill past 80 % (the store takes 100, the workers 5, the queue 100).
  constexpr int kHeld = 300;
  {
    ForeignLock lock(bot_->dataDbPath());
    ASSERT_TRUE(lock.ok());
    for (int i = 0; i < kHeld; ++i) {
      ASSERT_TRUE(sim_->pushChatMessage({.chatId = "h" + std::to_string(i % 5), .chatType = 2, .text = "x"}));
    }
    ASSERT_TRUE(bot_->waitForLine("计数暂停", 20s)) << bot_->stderrText();
    ASSERT_TRUE(bot_->waitForLine("消息处理队列使用率超过80%", 20s)) << bot_->stderrText();
  }
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", 2 + kHeld, 30s)) << bot_->stderrText();

  ASSERT_TRUE(sim_->close(1000, "bye"));
  ASSERT_TRUE(bot_->waitForLine("重新连接成功", 30s)) << bot_->stderrText();
  auto status = bot_->stop(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");

  const std::regex shape(R"(<(\d)>(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)))");
  std::map<std::string, int> seen;
  for (const auto& line : bot_->stderrLines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line.text, m, shape)) << "no priority: " << line.text;
    const std::string message = m[3];
    const Kind* kind = nullptr;
    for (const auto& k : kKinds) {
      if (message.starts_with(k.start)) kind = &k;
    }
    ASSERT_NE(kind, nullptr) << "a line this test does not know: " << line.text;
    EXPECT_EQ(std::stoi(m[1]), kind->priority) << line.text;
    ++seen[kind->start];
  }
  for (const auto& k : kKinds) {
    if (k.required) {
      EXPECT_GT(seen[k.start], 0) << "no line " << k.start;
    }
  }
  EXPECT_EQ(seen["群聊消息计数+1, group_id="], 2 + kHeld) << "each line of a batch its own prefix";
}

// The lines a bot writes before it gives up, at err; a JOURNAL_STREAM that
// names another stream (standard output's, say) adds nothing.
TEST(JournalE2e, LinesThatEndTheBotAreErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool journal;
    const char* prefix;
    const char* message;
    const char* exit;
  };
  const Case cases[] = {
      {"no config.toml: a fatal line", std::nullopt, {}, true, "<3>", "加载配置失败: open config.toml", "exit 1"},
      {"run as another user than the unit's", kConfig, {{"TALLYBOT_EXPECTED_USER", "tallybot-nobody-here"}}, true,
       "<3>", "拒绝启动：单元要求以用户 tallybot-nobody-here 运行", "exit 78"},
      {"JOURNAL_STREAM names another stream", std::nullopt, {{"JOURNAL_STREAM", "0:1"}}, false, "",
       "加载配置失败: open config.toml", "exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY, .config = c.config, .env = c.env, .journalStream = c.journal});
    ASSERT_TRUE(bot.ok()) << bot.error();
    auto status = bot.waitForExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), c.exit);
    auto lines = bot.stderrLines();
    ASSERT_EQ(lines.size(), 1u) << bot.stderrText();
    const std::string& line = lines[0].text;
    ASSERT_TRUE(line.starts_with(c.prefix)) << line;
    EXPECT_TRUE(messageOf(line.substr(std::string_view(c.prefix).size())).starts_with(c.message)) << line;
  }
}

// What arrives at `fd` within `timeout`, until `needle` has.
std::string readUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A standard error that stops taking lines after the bot has logged there.
struct DeadStream {
  int botEnd = -1;  // the bot's standard error
  int ourEnd = -1;  // where its lines arrive
  std::function<void(DeadStream&)> kill;  // from now on no line gets through
  bool comesBack = false;                  // drained afterwards: the reader catches up
};

// Before: nothing showed that a log write which fails, or finds a
// non-blocking stream full, is given up rather than held on to.
TEST(JournalE2e, AStandardErrorThatTakesNoMoreLinesNeverStopsCounting) {
  struct Case {
    const char* name;
    std::function<DeadStream()> open;
  };
  const Case cases[] = {
      {"a terminal that hung up: every write EIO",
       [] {
         DeadStream s;
         s.ourEnd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_EQ(::grantpt(s.ourEnd), 0);
         EXPECT_EQ(::unlockpt(s.ourEnd), 0);
         // Not the bot's controlling terminal: the hangup's EIO alone, no SIGHUP.
         s.botEnd = ::open(::ptsname(s.ourEnd), O_RDWR | O_NOCTTY | O_CLOEXEC);
         s.kill = [](DeadStream& d) {
           ::close(d.ourEnd);
           d.ourEnd = -1;
         };
         return s;
       }},
      {"a non-blocking stream socket nobody reads any more: EAGAIN",
       [] {
         DeadStream s;
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         s.ourEnd = fds[0];
         s.botEnd = fds[1];
         ::fcntl(s.botEnd, F_SETFL, O_NONBLOCK);
         s.kill = [](DeadStream&) {};  // the reader simply stops reading
         s.comesBack = true;
         return s;
       }},
  };
  constexpr int kMessages = 3000;  // 9000 lines, far more than a socket's buffer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadStream stream = c.open();
    ASSERT_GE(stream.botEnd, 0);
    BotRun run;
    run.start({}, {.stderrFd = stream.botEnd});
    ::close(stream.botEnd);
    ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "first", .chatType = 2, .text = "hi"}));
    const std::string before = readUntil(stream.ourEnd, "group_id=first", 10s);
    ASSERT_NE(before.find("group_id=first"), std::string::npos) << "the bot logs there: " << before;

    stream.kill(stream);
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "c" + std::to_string(i % 10), .chatType = 2, .text = "x"}));
    }
    ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "p", .chatType = 2, .text = "ping"}));
    EXPECT_TRUE(eventually([&] { return chatsim::readCounts(run.bot->dataDbPath()).total() == kMessages + 2; }, 60s))
        << chatsim::readCounts(run.bot->dataDbPath()).total();
    EXPECT_TRUE(run.sim->waitForRequests(1, 10s)) << "the ping answered";

    if (stream.comesBack) {
      // Lines dropped, none cut in two: once read again, the next line is whole.
      while (!readUntil(stream.ourEnd, "\n", 200ms).empty()) {
      }
      ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "last", .chatType = 2, .text = "hi"}));
      const std::string after = readUntil(stream.ourEnd, "group_id=last\n", 10s);
      const std::regex whole(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 群聊消息计数\+1, group_id=last\n$)");
      EXPECT_TRUE(std::regex_search(after, whole)) << after;
    }
    auto status = run.bot->stop(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "exit 0");
    if (stream.ourEnd >= 0) ::close(stream.ourEnd);
  }
}

}  // namespace
}  // namespace e2e
