// The whole bot: pushed chat messages are counted in data.db and the two chat
// commands answered through the send API, as chat-sim records them.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// Runs the real bot process against chat-sim and compares three views of the same work: the bot's
// stderr lines, the counts in its database and the posts chat-sim recorded. Messages go in through
// sim_, and because the bot handles them on its own time, the tests wait for a log line, a post or
// the process's exit before they compare. Most tests need startBot() first and then share bot_ and
// sim_ from the fixture; the last one builds its own pair, since it must act before a connection
// exists. Besides plain counting, the tests cover bad frames, refused posts, a locked database,
// load and stop signals.
struct PushCase {
  const char* name;
  chatsim::PushSpec push;
  long long countAfter;        // of push.chatId
  bool counted;                // "群聊消息计数+1, group_id=<chat>" follows
  const char* replyText;       // nullptr: no post
  std::uint64_t replyContentType;
};

TEST_F(BotTest, PushesAreCountedAndCommandsAnswered) {
  startBot();
  const std::string menu1 = "\n#### 菜单\n当前群消息计数: 1\n还没有其他功能哦~";
  // The cases share one bot and its database, so their order matters: countAfter is the chat's
  // running total. For c1 it goes 1, 1 (sender 3 adds nothing), 2, 3, 4, and x1 stays at 0 through
  // both dropped commands.
  const PushCase cases[] = {
      {"ping, sender 2, chat c1 type 2", {.chatId = "c1", .chatType = 2, .senderChatType = 2, .text = "ping"}, 1,
       true, "pong", 1},
      {"ping from sender 3: not counted, answered",
       {.chatId = "c1", .chatType = 2, .senderChatType = 3, .text = "ping"}, 1, false, "pong", 1},
      {"leading space", {.chatId = "c1", .chatType = 2, .senderChatType = 2, .text = " ping"}, 2, true, nullptr, 0},
      {"capital P", {.chatId = "c1", .chatType = 2, .senderChatType = 2, .text = "Ping"}, 3, true, nullptr, 0},
      {"line end after", {.chatId = "c1", .chatType = 2, .senderChatType = 2, .text = "ping\n"}, 4, true, nullptr, 0},
      {"first menu in a new chat", {.chatId = "m1", .chatType = 1, .senderChatType = 1, .text = "菜单"}, 1, true,
       menu1.c_str(), 3},
      {"other command dropped", {.chatId = "x1", .chatType = 1, .senderChatType = 1, .text = "ping", .cmd = "other"},
       0, false, nullptr, 0},
      {"empty command dropped", {.chatId = "x1", .chatType = 1, .senderChatType = 1, .text = "ping", .cmd = ""}, 0,
       false, nullptr, 0},
  };
  // Number of posts expected so far over all cases. waitForRequests takes a total, not an
  // increase, so only a case with a reply raises it; it ends at 3.
  std::size_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the push, so that the waits below cannot be met by a line from an earlier case.
    std::size_t linesBefore = bot_->stderrLines().size();
    ASSERT_TRUE(sim_->pushChatMessage(c.push));
    // Waited for in every case, also where the command is dropped: it is the one sign that a
    // worker took the frame when neither a count nor a reply follows.
    ASSERT_TRUE(bot_->waitForLine("工作协程 ", 10s, linesBefore));
    if (c.replyText) {
      ASSERT_TRUE(sim_->waitForRequests(++posts, 10s));
      auto req = sim_->records().requests.back();
      ASSERT_TRUE(req.send.has_value()) << req.decodeError;
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, "/v1/msg/send-message");
      EXPECT_EQ(req.header("Token"), "tok-e2e");
      EXPECT_EQ(req.header("Content-Type"), "application/x-protobuf");
      EXPECT_EQ(req.send->chatId, c.push.chatId);
      EXPECT_EQ(req.send->chatType, c.push.chatType);
      EXPECT_EQ(req.send->contentType, c.replyContentType);
      EXPECT_EQ(req.send->text, c.replyText);
      // Only the length of the id is checked, as its value is not known to the test.
      EXPECT_EQ(req.send->msgId.size(), 32u);
    }
    if (c.counted) {
      auto line = bot_->waitForLine("群聊消息计数+1, group_id=", 10s, linesBefore);
      ASSERT_TRUE(line);
      EXPECT_EQ(messageOf(line->text), "群聊消息计数+1, group_id=" + c.push.chatId);
      // The row count must stand directly before the counting line, so the lines are fetched again
      // and indexed by the position of the one just found.
      auto lines = bot_->stderrLines();
      EXPECT_EQ(messageOf(lines[line->index - 1].text), "计数更新影响行数: 1");
    }
    EXPECT_EQ(countIn(c.push.chatId), c.countAfter);
  }
  // An unwanted post cannot be waited for, so a late one gets 300 ms to show up before the total
  // is compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim_->records().requests.size(), posts) << "no other post";
  EXPECT_EQ(bot_->countLines("群聊消息计数+1, group_id=x1"), 0u);
  EXPECT_EQ(bot_->countLines("解析Protobuf错误"), 0u);
}

TEST_F(BotTest, BadFramesAreLoggedAndDroppedAndMissingDataCountsTheEmptyChat) {
  startBot();
  // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and the
  // frame cannot be parsed.
  ASSERT_TRUE(sim_->pushBinary("\xff\xff\xff"));
  auto bad = bot_->waitForLine("解析Protobuf错误", 10s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(messageOf(bad->text), "解析Protobuf错误,已放弃该数据");

  // info.cmd "push_message" and nothing else: counted under the empty chat id.
  std::string noData = std::string("\x0a\x0e\x12\x0c", 4) + "push_message";
  // The lengths nest: 0x0c is the 12 bytes of the text, 0x0e is 14, the text plus its own two-byte
  // header. Sent after the bad frame to the same bot, it also shows that the bad frame did not end
  // the reading.
  ASSERT_TRUE(sim_->pushBinary(noData));
  auto counted = bot_->waitForLine("群聊消息计数+1", 10s);
  ASSERT_TRUE(counted);
  EXPECT_EQ(messageOf(counted->text), "群聊消息计数+1, group_id=");
  EXPECT_EQ(countIn(""), 1);
  EXPECT_TRUE(sim_->records().requests.empty());
}

TEST_F(BotTest, FailedPostsAreLoggedWithTheirCause) {
  startBot();
  // Scripted replies are used up in order, one per post. The ping therefore gets the refusal and
  // the menu the 401, and the wait for the first failure line before the second push keeps it so.
  sim_->scriptReply(chatsim::Reply::refuse(0, "bad chat"));
  sim_->scriptReply(chatsim::Reply::httpStatus(401, "nope"));
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "f1", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  auto pong = bot_->waitForLine("发送pong失败:", 15s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(messageOf(pong->text), "发送pong失败: 发送失败: bad chat");

  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "f1", .chatType = 2, .senderChatType = 1, .text = "菜单"}));
  auto menu = bot_->waitForLine("发送菜单失败:", 15s);
  ASSERT_TRUE(menu);
  EXPECT_EQ(messageOf(menu->text), "发送菜单失败: API返回错误状态码: 401");
  EXPECT_EQ(countIn("f1"), 2) << "a failed answer does not undo the count";
}

TEST_F(BotTest, ThousandsOfPushesAreAllCounted) {
  startBot();
  // kPushes has to stay a multiple of kChats, since each chat is expected to hold exactly 3000 /
  // 20 = 150.
  constexpr int kPushes = 3000, kChats = 20;
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage(
        {.chatId = "chat-" + std::to_string(i % kChats), .chatType = 2, .senderChatType = 1, .text = "hi"}));
  }
  // The counts are read only after all 3000 lines are there; read earlier, they could still be
  // growing.
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", kPushes, 120s))
      << bot_->countLines("群聊消息计数+1") << " counted";
  long long total = 0;
  for (int c = 0; c < kChats; ++c) {
    long long n = countIn("chat-" + std::to_string(c));
    EXPECT_EQ(n, kPushes / kChats) << "chat-" << c;
    total += n;
  }
  // Together with the counts per chat this tells a lost message (total too low) from one counted
  // under the wrong chat (total still right).
  EXPECT_EQ(total, kPushes);
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u);
}

// Counting stuck on the lock fills the store's hand-over (100), then holds
// the workers, then fills the queue; the receiver stops reading (so a ping
// waits) and nothing is dropped.
void fillQueueBehindLock(BotTest& t, chatsim::ChatSim& sim, chatsim::BotProcess& bot,
                         std::chrono::seconds holdFor, std::size_t heartbeatsWanted) {
  // Held from outside the bot, so no count can be written until release() below.
  ForeignLock lock(bot.dataDbPath());
  ASSERT_TRUE(lock.ok());
  // Has to exceed what the bot can take in while locked: 100 in the hand-over, 100 in the queue
  // and one for each of the five workers make about 205, so 260 leaves messages over to hold the
  // receiver.
  constexpr int kPushes = 260;
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(sim.pushChatMessage({.chatId = "bp", .chatType = 2, .senderChatType = 1, .text = "x"}));
  }
  auto warning = bot.waitForLine("警告：消息处理队列使用率超过80%", 20s);
  ASSERT_TRUE(warning);
  // The fill level is left open, as it depends on how far the queue got when the warning was
  // written.
  EXPECT_TRUE(std::regex_match(messageOf(warning->text),
                               std::regex(R"(警告：消息处理队列使用率超过80% \((\d+)/100\))")))
      << warning->text;

  // Gives the queue time to fill up, so that the ping arrives once the bot has stopped reading and
  // not before.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sim.ping("are-you-there"));
  auto pinged = chatsim::Clock::now();
  auto deadline = pinged + holdFor;
  // Both callers hold for longer than 3 s, so the pongs are counted 3 s after the ping with the
  // lock still held.
  std::this_thread::sleep_for(std::min<chatsim::Millis>(holdFor, 3s));
  auto pongs = [&] {
    auto ev = sim.records().events;
    return std::count_if(ev.begin(), ev.end(),
                         [](const chatsim::Event& e) { return e.kind == chatsim::EventKind::kPong; });
  };
  EXPECT_EQ(pongs(), 0) << "the ping waits while reading is held back";
  // This wait may end early or run past the deadline. sleep_until below makes up the rest of the
  // hold, or returns at once if the time is over.
  if (heartbeatsWanted > 0) {
    EXPECT_TRUE(bot.waitForLineCount("心跳包发送成功", heartbeatsWanted, holdFor + 5s));
  }
  std::this_thread::sleep_until(deadline);
  // Read before the release, so a pong set free by it cannot carry an earlier time.
  auto released = chatsim::Clock::now();
  lock.release();

  ASSERT_TRUE(bot.waitForLineCount("群聊消息计数+1", kPushes, 60s)) << bot.countLines("群聊消息计数+1");
  EXPECT_EQ(t.countIn("bp") , kPushes);
  ASSERT_TRUE(sim.waitFor([](const chatsim::Records& r) {
    return std::any_of(r.events.begin(), r.events.end(),
                       [](const chatsim::Event& e) { return e.kind == chatsim::EventKind::kPong; });
  }, 10s));
  for (const auto& e : sim.records().events) {
    if (e.kind == chatsim::EventKind::kPong) {
      EXPECT_EQ(e.payload, "are-you-there");
      // The second of slack still rules out an early answer: with a hold of 8 s, a pong less than
      // about 7 s after the ping fails.
      EXPECT_GE(e.time, released - 1s) << "answered only once reading resumed";
    }
  }
}

TEST_F(BotTest, FullQueueHoldsTheGatewayBackAndLosesNothing) {
  startBot();
  fillQueueBehindLock(*this, *sim_, *bot_, 8s, 0);
}

TEST_F(BotTest, SlowHeartbeatGoesOnWhileTheQueueIsFull) {
  startBot();
  // The hold is 65 s so that a heartbeat falls into it; a shorter one could pass without any being
  // due.
  fillQueueBehindLock(*this, *sim_, *bot_, 65s, 1);
  // The log line only says that the bot sent it; this checks that the heartbeat reached the
  // gateway as a text frame.
  auto ev = sim_->records().events;
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const chatsim::Event& e) {
    return e.kind == chatsim::EventKind::kText && e.payload.find("\"cmd\":\"heartbeat\"") != std::string::npos;
  }));
}

TEST_F(BotTest, AReplyFloodStaysWithinThreadAndFileBounds) {
  startBot();
  chatsim::Reply slow = chatsim::Reply::accept();
  // One after another, 2000 answers of 0.3 s would take 600 s, five times the 120 s allowed below.
  // The posts must overlap, which is what puts the thread and file bounds to the test.
  slow.delay = 300ms;
  sim_->setDefaultReply(slow);
  constexpr int kPings = 2000;
  for (int i = 0; i < kPings; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage(
        {.chatId = "flood-" + std::to_string(i % 7), .chatType = 2, .senderChatType = 3, .text = "ping"}));
  }
  // Highest values among samples taken every 50 ms, so a shorter peak can be missed. A sample that
  // could not be read counts as 0 and leaves the maximum alone.
  int maxThreads = 0, maxFds = 0;
  auto deadline = chatsim::Clock::now() + 120s;
  while (sim_->records().requests.size() < kPings && chatsim::Clock::now() < deadline) {
    maxThreads = std::max(maxThreads, bot_->threadCount().value_or(0));
    maxFds = std::max(maxFds, bot_->openFdCount().value_or(0));
    std::this_thread::sleep_for(50ms);
  }
  // The loop above also ends quietly at its deadline; this is where missing posts fail the test.
  ASSERT_TRUE(sim_->waitForRequests(kPings, 10s)) << sim_->records().requests.size();
  // Let the last answers arrive, then make sure every one was a success.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bot_->countLines("发送pong失败"), 0u) << bot_->stderrText().substr(0, 2000);
  EXPECT_LT(maxThreads, 32);
  EXPECT_LT(maxFds, 200);
  RecordProperty("max_threads", maxThreads);
  RecordProperty("max_fds", maxFds);
  std::cerr << "reply flood: max threads " << maxThreads << ", max open fds " << maxFds << "\n";
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// SIGHUP is no stop: it reloads (reload_e2e_test).
class StopSignalTest : public BotTest, public testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, DrainsWhatWasReadAndExitsCleanly) {
  const int signo = GetParam();
  startBot();
  constexpr int kPushes = 200;
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "stop", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  }
  // Stop while work is still queued: whatever the bot has read is counted and answered.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(bot_->signal(signo));
  auto status = bot_->waitForExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0") << bot_->stderrText().substr(0, 2000);

  // How many pushes were read before the signal varies from run to run, so the logged count is the
  // yardstick for both the database and the posts.
  auto counted = static_cast<long long>(bot_->countLines("群聊消息计数+1"));
  // Without this, a bot that had read nothing would pass the comparisons below with 0 on every
  // side.
  EXPECT_GT(counted, 0);
  EXPECT_EQ(countIn("stop"), counted) << "every count logged was committed";
  EXPECT_EQ(static_cast<long long>(sim_->records().requests.size()), counted) << "every counted ping was answered";
  EXPECT_EQ(bot_->countLines("收到退出信号，正在处理剩余消息"), 1u);
  auto lines = bot_->stderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.back().text), "已退出");
  auto ev = sim_->records().events;
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const chatsim::Event& e) {
    return e.kind == chatsim::EventKind::kClose && e.closeCode == 1000;
  })) << "the gateway connection is closed with 1000";
}

// sigabbrev_np gives the signal's name without SIG, so the two runs end in TERM and INT.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(BotTest, IdleWorkersTakeQueuedFramesInTurn) {
  startBot();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage({.chatId = "w", .chatType = 2, .senderChatType = 1, .text = "x"}));
  }
  ASSERT_TRUE(bot_->waitForLineCount("工作协程 ", 3, 10s));
  // A set, so a worker that took two of the three frames appears once and the size falls below 3.
  std::set<std::string> workers;
  std::regex shape(R"(工作协程 ([0-4]) 处理消息)");
  for (const auto& line : bot_->stderrLines()) {
    std::smatch m;
    std::string msg = messageOf(line.text);
    if (std::regex_match(msg, m, shape)) workers.insert(m[1]);
  }
  EXPECT_EQ(workers.size(), 3u) << bot_->stderrText();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(StopBeforeServing, SignalDuringTheFirstConnectionEndsTheProcessAtOnce) {
  chatsim::ChatSim sim({.handshakeStall = chatsim::HandshakeStall::kTunnel});
  ASSERT_THAT(sim, IsOk());
  chatsim::BotProcess bot({.binary = TALLYBOT_BINARY, .config = kConfig, .sim = &sim});
  ASSERT_THAT(bot, IsOk());
  // This line and the tunnel wait place the signal inside the connection attempt: the tunnel is
  // open, but the handshake behind it is stalled.
  ASSERT_TRUE(bot.waitForStdout("正在尝试连接...", 10s));
  ASSERT_TRUE(sim.waitForTunnels(1, 10s));
  auto sent = chatsim::Clock::now();
  auto status = bot.stop(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal 15") << "nothing to drain yet: the default action";
  EXPECT_LT(chatsim::Clock::now() - sent, 5s) << "not held until the 45-s handshake limit";
}

}  // namespace
}  // namespace e2e
