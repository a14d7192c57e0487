// The replies of the real binary against chat-sim: answers too large to hold,
// a chat that floods the send API, and a backlog that fills up.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using chatsim::BodyFraming;
using chatsim::PushSpec;
using chatsim::Reply;

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when unreadable.
long statusKb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

PushSpec ping(std::string chat, std::uint64_t senderChatType = 1) {
  return {.chatId = std::move(chat), .chatType = 2, .senderChatType = senderChatType, .text = "ping"};
}

std::size_t requestsFor(const std::vector<chatsim::Request>& requests, const std::string& chat) {
  return std::count_if(requests.begin(), requests.end(),
                       [&](const chatsim::Request& r) { return r.send && r.send->chatId == chat; });
}

// The API answers 200 with 1.5 GiB in each framing: the pong fails with its
// cause, the bot's peak memory hardly moves, and the next pong goes out.
TEST_F(BotTest, HugeAnswerFailsItsReplyAndNothingElse) {
  startBot();
  ASSERT_TRUE(sim_->pushChatMessage(ping("warm-up")));  // connections and TLS in the baseline
  ASSERT_TRUE(sim_->waitForRequests(1, 15s));
  std::this_thread::sleep_for(300ms);

  struct Case {
    const char* name;
    BodyFraming framing;
  };
  const Case cases[] = {{"declared length", BodyFraming::kLength},
                        {"chunked", BodyFraming::kChunked},
                        {"up to the close", BodyFraming::kClose}};
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long before = statusKb(bot_->pid(), "VmHWM");
    ASSERT_GT(before, 0);
    sim_->scriptReply(Reply::huge(1536ull << 20, c.framing));
    ASSERT_TRUE(sim_->pushChatMessage(ping("huge")));
    ++failures;
    ASSERT_TRUE(bot_->waitForLineCount("发送pong失败:", failures, 30s)) << bot_->stderrText();
    auto lines = bot_->stderrLines();
    auto last = std::find_if(lines.rbegin(), lines.rend(),
                             [](const chatsim::Line& l) { return l.text.find("发送pong失败:") != std::string::npos; });
    EXPECT_EQ(messageOf(last->text), "发送pong失败: 发送请求失败: answer body over 65536 bytes");
    long after = statusKb(bot_->pid(), "VmHWM");
    EXPECT_LT(after - before, 16 * 1024) << "peak RSS " << before << " kB -> " << after << " kB";
    std::cerr << c.name << ": peak RSS " << before << " kB -> " << after << " kB\n";
  }

  ASSERT_TRUE(sim_->pushChatMessage(ping("after")));
  ASSERT_TRUE(sim_->waitForRequests(std::size(cases) + 2, 15s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bot_->countLines("发送pong失败:"), std::size(cases));
  EXPECT_EQ(sim_->records().requests.back().replyStatus, 200);
  ASSERT_TRUE(bot_->running());
}

// Chat A floods a send API that takes 1 s an answer; chat B's one ping waits
// for a free slot, not for A's backlog.
TEST_F(BotTest, AFloodingChatDoesNotHoldAnotherBack) {
  startBot();
  Reply slow = Reply::accept();
  slow.delay = 1s;
  sim_->setDefaultReply(slow);
  constexpr int kFlood = 500;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(sim_->pushChatMessage(ping("A")));
  ASSERT_TRUE(sim_->waitForRequests(64, 20s));  // every slot busy with A

  std::size_t atPing = sim_->records().requests.size();
  ASSERT_TRUE(sim_->pushChatMessage(ping("B")));
  ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) { return requestsFor(r.requests, "B") == 1; }, 30s));
  auto requests = sim_->records().requests;
  auto b = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.send && r.send->chatId == "B"; });
  std::size_t aBetween = requestsFor({requests.begin() + static_cast<std::ptrdiff_t>(atPing), b}, "A");
  EXPECT_LE(aBetween, 64u);
  std::cerr << "posts of A between B's ping and B's post: " << aBetween << " (" << atPing << " before the ping, "
            << kFlood << " in all)\n";
}

// More pings than the reply backlog holds: the workers wait, so the gateway
// stops reading; the bot's memory stays flat meanwhile, and in the end every
// ping is answered and none fails.
TEST_F(BotTest, SlowFullBacklogStaysFlatAndIsAnsweredInTheEnd) {
  startBot();
  Reply slow = Reply::accept();
  slow.delay = 100ms;
  sim_->setDefaultReply(slow);
  // Taken but not at the API: the queued replies, the posts in flight, the
  // workers' messages and the counts waiting for their commit.
  constexpr std::size_t kBacklog = 4096, kSlots = 64, kWorkers = 5, kCountsPending = 100;
  constexpr std::size_t kPings = 10000;
  for (std::size_t i = 0; i < kPings; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage(ping("full", 3)));  // not counted: only the replies take time
  }
  // Taken from the inbound queue and not yet at the send API.
  auto backlog = [&] {
    std::size_t taken = bot_->countLines("工作协程");
    std::size_t posted = sim_->records().requests.size();
    return taken > posted ? taken - posted : 0;
  };
  auto until = chatsim::Clock::now() + 60s;
  while (backlog() < kBacklog && chatsim::Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_GE(backlog(), kBacklog) << "the backlog never filled";
  std::this_thread::sleep_for(1s);  // every slot's connection is up
  long rssFull = statusKb(bot_->pid(), "VmRSS");
  std::size_t least = SIZE_MAX, most = 0;
  for (auto end = chatsim::Clock::now() + 3s; chatsim::Clock::now() < end;) {
    std::size_t now = backlog();
    least = std::min(least, now);
    most = std::max(most, now);
    std::this_thread::sleep_for(50ms);
  }
  long rssLater = statusKb(bot_->pid(), "VmRSS");
  std::size_t taken = bot_->countLines("工作协程");
  EXPECT_GE(least, kBacklog) << "full all along";
  EXPECT_LE(most, kBacklog + kSlots + kWorkers + kCountsPending);
  EXPECT_LT(taken, kPings) << "the gateway read should still be held back";
  EXPECT_LT(rssLater - rssFull, 1024) << rssFull << " kB -> " << rssLater << " kB";
  std::cerr << "backlog full: RSS " << rssFull << " kB -> " << rssLater << " kB over 3 s, backlog " << least << " to "
            << most << ", " << taken << " of " << kPings << " pings taken\n";

  ASSERT_TRUE(sim_->waitForRequests(kPings, 120s)) << sim_->records().requests.size();
  std::this_thread::sleep_for(1s);  // the last answers reach the bot
  EXPECT_EQ(sim_->records().requests.size(), kPings);
  EXPECT_EQ(bot_->countLines("发送pong失败"), 0u);
}

// A stop while the backlog is full and the API answers nothing: the workers
// waiting for room give their replies up at the stop's deadline, so the stop
// still ends 20 s after the signal, and every ping is either reported as
// failed or counted among those given up.
TEST_F(BotTest, SlowStopWithTheBacklogFullEndsAtTheDeadline) {
  startBot();
  Reply silent = Reply::accept();
  silent.delay = 300s;
  sim_->setDefaultReply(silent);
  constexpr std::size_t kPings = 4500;
  for (std::size_t i = 0; i < kPings; ++i) ASSERT_TRUE(sim_->pushChatMessage(ping("stuck", 3)));
  ASSERT_TRUE(sim_->waitForRequests(64, 20s));
  ASSERT_TRUE(bot_->waitForLineCount("工作协程", 4096 + 64 + 5, 30s)) << "workers waiting for room";

  auto signalled = chatsim::Clock::now();
  ASSERT_TRUE(bot_->signal(SIGTERM));
  auto status = bot_->waitForExit(60s);
  double took = std::chrono::duration<double>(chatsim::Clock::now() - signalled).count();
  ASSERT_TRUE(status) << bot_->stderrText().substr(0, 2000);
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_GE(took, 19.0);
  EXPECT_LE(took, 30.0);

  auto given = bot_->waitForLine("退出时放弃", 1s);
  ASSERT_TRUE(given) << bot_->stderrText().substr(0, 2000);
  unsigned long givenUp = 0;
  ASSERT_EQ(std::sscanf(messageOf(given->text).c_str(), "退出时放弃%lu条未完成的回复", &givenUp), 1) << given->text;
  EXPECT_EQ(bot_->countLines("发送pong失败:") + givenUp, kPings) << "each ping reported or given up";
  EXPECT_EQ(bot_->countLines("工作协程"), kPings) << "every message read was taken";
  EXPECT_EQ(messageOf(bot_->stderrLines().back().text), "已退出");
  std::cerr << "stop with the backlog full: " << took << " s, " << givenUp << " given up\n";
}

}  // namespace
}  // namespace e2e
