// What the process does for its secrets and its stacks, on the real binary:
// no TLS key log, no core file, and a frame nested as deep as the decoders
// allow under small stack limits.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <string>

#include "e2e_fixture.h"
#include "temp_dir.h"

namespace e2e {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

bool hasCoreFile(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("core")) return true;
  }
  return false;
}

class Hardening : public BotTest {};

TEST_F(Hardening, NoTlsKeyLogEvenWhenAsked) {
  TempDir tmp("tallybot-hardening");
  const std::string dir = tmp.path().string();
  ASSERT_FALSE(dir.empty());
  const std::string keys = dir + "/keys.log";
  chatsim::BotOptions o;
  o.env.push_back({"SSLKEYLOGFILE", keys});
  startBot({}, o);
  sim_->pushChatMessage({.chatId = "c1", .chatType = 2, .text = "ping"});
  ASSERT_TRUE(sim_->waitForRequests(1, 20s)) << bot_->stderrText();
  ASSERT_TRUE(bot_->waitForLine("群聊消息计数+1", 10s));
  bot_->stop();
  EXPECT_TRUE(!fs::exists(keys) || fs::file_size(keys) == 0) << "TLS secrets were written";
}

// A crash must not leave the token on disk in a core file. The control shows
// that this machine would write one for a process that allows it.
TEST_F(Hardening, NoCoreFileAfterACrash) {
  TempDir tmp("tallybot-hardening");
  const std::string dir = tmp.path().string();
  ASSERT_FALSE(dir.empty());
  pid_t pid = fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) _exit(125);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGABRT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  bool controlDumped = WIFSIGNALED(status) && WCOREDUMP(status) && hasCoreFile(dir);
  if (!controlDumped) GTEST_SKIP() << "this machine writes no core file into the working directory";

  chatsim::BotOptions o;
  o.limits.push_back({RLIMIT_CORE, RLIM_INFINITY});
  startBot({}, o);
  ASSERT_TRUE(bot_->signal(SIGABRT));
  auto exit = bot_->waitForExit(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->describe(), "signal 6");
  EXPECT_FALSE(hasCoreFile(bot_->workDir()));
}

std::string nestedGroups(int depth) {
  // Field 5, undeclared in both messages a push is read as: start and end group.
  return std::string(depth, '\x2b') + std::string(depth, '\x2c');
}

// glibc gives each thread the stack limit found at start; the decoders of a
// frame nested 10,000 groups deep need more than 2 MiB of it. Workers decode
// pushes, the reply thread the API's answers.
TEST_F(Hardening, DeepFramesUnderSmallStackLimits) {
  for (unsigned long long limit : {2ull << 20, 256ull << 10}) {
    SCOPED_TRACE(limit);
    chatsim::BotOptions o;
    o.limits.push_back({RLIMIT_STACK, limit});
    startBot({}, o);
    // The API's answers are as deep: the reply thread decodes them.
    sim_->setDefaultReply(chatsim::Reply::httpStatus(200, nestedGroups(10000) + chatsim::encodeSendMessageResp(1)));
    // Read whole by both decoders, then refused by the strict check after the deep part.
    sim_->pushBinary(nestedGroups(10000) + chatsim::encodePushMessage({.chatId = "deep", .chatType = 2, .text = "ping"}));
    sim_->pushBinary(nestedGroups(10000) + "\x0f");
    sim_->pushChatMessage({.chatId = "after", .chatType = 2, .text = "ping"});
    ASSERT_TRUE(sim_->waitForRequests(2, 20s)) << bot_->stderrText();
    EXPECT_TRUE(bot_->waitForLine("群聊消息计数+1, group_id=deep", 5s));
    EXPECT_TRUE(bot_->waitForLine("解析Protobuf错误,已放弃该数据", 5s));
    std::set<std::string> chats;
    for (const auto& r : sim_->records().requests) {
      if (r.send && r.send->text == "pong") chats.insert(r.send->chatId);
    }
    EXPECT_EQ(chats, (std::set<std::string>{"deep", "after"}));
    EXPECT_TRUE(bot_->running());
    EXPECT_EQ(bot_->countLines("发送pong失败"), 0u) << bot_->stderrText();
    auto exit = bot_->stop(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->describe(), "exit 0") << bot_->stderrText();
  }
}

}  // namespace
}  // namespace e2e
