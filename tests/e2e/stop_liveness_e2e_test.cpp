// A stop loses nothing the gateway wrote before our close reached it and ends
// even when the gateway never closes; a connection that is alive but deaf is
// replaced, while a quiet or held-back one is kept. The real limits, on the
// real binary; the same paths with short limits run in tests/gateway.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

std::size_t eventsOf(const chatsim::ChatSim& sim, chatsim::EventKind kind) {
  auto ev = sim.records().events;
  return static_cast<std::size_t>(
      std::count_if(ev.begin(), ev.end(), [kind](const chatsim::Event& e) { return e.kind == kind; }));
}

double secondsSince(chatsim::Clock::time_point t) {
  return std::chrono::duration<double>(chatsim::Clock::now() - t).count();
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(BotTest, SlowStopCountsEveryFrameTheGatewayWroteBeforeOurClose) {
  startBot();
  // 4-KB texts: 80 MB in all, far more than the socket buffers hold, so
  // chat-sim is still writing when our close reaches it.
  constexpr int kPushes = 20000, kChats = 20;
  const std::string text(4000, 'x');
  for (int i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(sim_->pushChatMessage(
        {.chatId = "s-" + std::to_string(i % kChats), .chatType = 2, .senderChatType = 1, .text = text}));
  }
  ASSERT_TRUE(bot_->waitForLineCount("群聊消息计数+1", 300, 60s)) << bot_->stderrText().substr(0, 2000);
  std::size_t countedAtSignal = bot_->countLines("群聊消息计数+1");
  auto signalled = chatsim::Clock::now();
  ASSERT_TRUE(bot_->signal(SIGTERM));
  auto status = bot_->waitForExit(240s);
  double stopSeconds = secondsSince(signalled);
  auto tail = [&] {
    auto lines = bot_->stderrLines();
    std::string out = std::to_string(bot_->countLines("群聊消息计数+1")) + " counted; last lines:\n";
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) out += lines[i].text + "\n";
    auto conns = sim_->records().gatewayConnections;
    if (!conns.empty()) {
      out += "chat-sim wrote " + std::to_string(conns[0].messagesWritten) + ", before the close: " +
             (conns[0].messagesBeforeClientClose ? std::to_string(*conns[0].messagesBeforeClientClose) : "-");
    }
    return out;
  };
  ASSERT_TRUE(status) << tail();
  EXPECT_EQ(status->describe(), "exit 0") << bot_->stderrText().substr(0, 2000);

  auto conns = sim_->records().gatewayConnections;
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(conns[0].messagesBeforeClientClose.has_value()) << "the bot's close frame reached chat-sim";
  const std::size_t written = *conns[0].messagesBeforeClientClose;
  long long total = 0;
  for (int c = 0; c < kChats; ++c) total += countIn("s-" + std::to_string(c));
  EXPECT_EQ(total, static_cast<long long>(written)) << "every message written before our close is counted";
  EXPECT_EQ(bot_->countLines("群聊消息计数+1"), written);
  EXPECT_GT(written, countedAtSignal) << "frames were in flight at the signal";
  EXPECT_LT(written, static_cast<std::size_t>(kPushes)) << "chat-sim was still writing when our close reached it";

  auto lines = bot_->stderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.back().text), "已退出");
  EXPECT_EQ(bot_->countLines("收到退出信号，正在处理剩余消息"), 1u);
  EXPECT_EQ(bot_->countLines("读取错误"), 0u);
  EXPECT_EQ(bot_->countLines("增加群聊消息计数失败"), 0u);
  // One close from the bot, with 1000, and nothing after it.
  auto ev = sim_->records().events;
  std::size_t closes = 0;
  for (const auto& e : ev) {
    if (e.kind != chatsim::EventKind::kClose) continue;
    ++closes;
    EXPECT_EQ(e.closeCode, 1000);
  }
  EXPECT_EQ(closes, 1u);
  EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations.front().what;

  std::size_t inFlight = written - countedAtSignal;
  RecordProperty("in_flight_at_signal", static_cast<int>(inFlight));
  RecordProperty("stop_ms", static_cast<int>(stopSeconds * 1000));
  std::cerr << "stop: " << countedAtSignal << " counted at the signal, " << written
            << " written before our close reached chat-sim, " << inFlight << " in flight; counted in "
            << stopSeconds << " s\n";
}

// ---------------------------------------------------------------------------
// A stop that the gateway does not end

// A gateway that never sends its close and keeps talking: the reading after
// our close ends 20 s on, every message read is counted, and the bot exits.
TEST_F(BotTest, SlowStopEndsWhenTheGatewayKeepsTalkingAfterOurClose) {
  const struct {
    const char* name;
    chatsim::AfterClientClose after;  // a push every 2 s, or a ping every 4 s
  } cases[] = {
      {"keeps pushing", chatsim::AfterClientClose::kKeepPushing},
      {"keeps pinging", chatsim::AfterClientClose::kKeepPinging},
  };
  sideBySide(cases, [](const auto& c, BotRun& run) {
    run.start({.afterClientClose = c.after});
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "k", .chatType = 2, .senderChatType = 1, .text = "x"}));
    }
    ASSERT_TRUE(run.bot->waitForLineCount("群聊消息计数+1", 50, 20s));
    auto signalled = chatsim::Clock::now();
    ASSERT_TRUE(run.bot->signal(SIGTERM));
    auto status = run.bot->waitForExit(60s);
    const double took = secondsSince(signalled);
    ASSERT_TRUE(status) << run.bot->stderrText().substr(0, 2000);
    EXPECT_EQ(status->describe(), "exit 0");
    EXPECT_GE(took, 19.0) << "read for 20 s after our close";
    EXPECT_LE(took, 25.0);

    const auto counted = static_cast<long long>(run.bot->countLines("群聊消息计数+1"));
    EXPECT_EQ(run.countIn("k") + run.countIn("after-close"), counted) << "every message read is counted";
    auto conns = run.sim->records().gatewayConnections;
    ASSERT_EQ(conns.size(), 1u);
    if (c.after == chatsim::AfterClientClose::kKeepPushing) {
      EXPECT_GE(run.countIn("after-close"), 8) << "a push every 2 s, read for 20 s";
      EXPECT_LE(static_cast<std::size_t>(counted), conns[0].messagesWritten);
    } else {
      EXPECT_EQ(counted, 50);
      auto ev = run.sim->records().events;
      EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const chatsim::Event& e) { return e.kind == chatsim::EventKind::kPong; }),
                0) << "nothing after our close";
    }
    auto lines = run.bot->stderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back().text), "已退出");
    EXPECT_EQ(run.bot->countLines("读取错误"), 0u);
    EXPECT_EQ(eventsOf(*run.sim, chatsim::EventKind::kClose), 1u);
    EXPECT_TRUE(run.sim->records().violations.empty()) << run.sim->records().violations.front().what;
  });
}

// ---------------------------------------------------------------------------
// Liveness

// Past the bot's silence limit (60 s) with margin.
constexpr auto kPastTheSilenceLimit = 80s;

const std::regex kReadErrorTail(R"(读取错误: (.*) \(connected (\d+\.\d) s, nothing received for (\d+\.\d) s\))");

// The stalled gateway's or the trickle's read error, the new connection and
// its login, and a push counted on it.
void expectReplaced(BotRun& run, chatsim::Clock::time_point began, const std::regex& cause, double silentAtLeast) {
  auto lost = run.bot->waitForLine("读取错误: ", 120s);
  ASSERT_TRUE(lost) << run.bot->stderrText();
  std::smatch m;
  std::string message = messageOf(lost->text);
  ASSERT_TRUE(std::regex_match(message, m, kReadErrorTail)) << message;
  EXPECT_TRUE(std::regex_match(m[1].str(), cause)) << m[1].str();
  EXPECT_GE(std::stod(m[2].str()), 59.0) << "connected since before the trouble";
  EXPECT_GE(std::stod(m[3].str()), silentAtLeast);
  double noticed = secondsSince(began);
  EXPECT_LT(noticed, 70.0);
  run.sim->stall(false);
  ASSERT_TRUE(run.sim->waitForConnection(2, 60s)) << run.bot->stderrText();
  ASSERT_TRUE(run.bot->waitForLine("重新连接成功", 60s)) << run.bot->stderrText();
  ASSERT_TRUE(run.sim->waitFor([](const chatsim::Records& r) {
    return std::any_of(r.events.begin(), r.events.end(), [](const chatsim::Event& e) {
      return e.connection == 1 && e.kind == chatsim::EventKind::kText &&
             e.payload.find("\"cmd\":\"login\"") != std::string::npos;
    });
  }, 10s));
  EXPECT_LT(secondsSince(began), 120.0) << "a new connection and login within 2 minutes";
  std::cerr << "noticed after " << noticed << " s, logged in again after " << secondsSince(began) << " s\n";
  ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "after", .chatType = 2, .senderChatType = 1, .text = "x"}));
  ASSERT_TRUE(run.bot->waitForLine("群聊消息计数+1, group_id=after", 10s));
  EXPECT_EQ(run.countIn("after"), 1);
}

enum class Liveness { kStalledGateway, kTrickle, kQuietGatewayBehindAnIdleTimeout, kHeldBackReceiver };

// The real limits, all at once: a gateway that stalls or trickles is replaced
// within 2 minutes; a quiet one is pinged every 20 s, which keeps a proxy
// that cuts tunnels idle for 30 s from cutting it, past the silence limit
// (two minutes of pings and heartbeats run in-process, on a manual clock); a
// receiver held back by a full queue is not judged.
TEST(LivenessTest, SlowDeadConnectionsAreReplacedLiveOnesKept) {
  const struct {
    const char* name;
    Liveness what;
  } cases[] = {
      {"stalled gateway", Liveness::kStalledGateway},
      {"trickle", Liveness::kTrickle},
      {"quiet gateway behind an idle timeout", Liveness::kQuietGatewayBehindAnIdleTimeout},
      {"held-back receiver", Liveness::kHeldBackReceiver},
  };
  sideBySide(cases, [](const auto& c, BotRun& run) {
    chatsim::Options options;
    if (c.what == Liveness::kQuietGatewayBehindAnIdleTimeout) options.tunnelIdleTimeout = 30s;
    run.start(options);
    const auto began = chatsim::Clock::now();
    switch (c.what) {
      case Liveness::kStalledGateway:
        // TCP stays up, nothing is read or answered: as a dead gateway behind a live proxy.
        run.sim->stall(true);
        expectReplaced(run, began, std::regex("timeout: nothing from the gateway for 60 s, not even a pong"), 59.0);
        break;
      case Liveness::kTrickle:
        // One byte every 20 s of a 1-MB frame: bytes arrive, a whole frame never does.
        ASSERT_TRUE(run.sim->trickle(1 << 20, 20s));
        expectReplaced(run, began,
                       std::regex(R"(timeout: no whole frame from the gateway for 60 s, only \d+ bytes, not even a pong)"),
                       0.0);
        break;
      case Liveness::kQuietGatewayBehindAnIdleTimeout: {
        std::this_thread::sleep_for(kPastTheSilenceLimit);
        EXPECT_EQ(run.bot->countLines("读取错误"), 0u) << run.bot->stderrText();
        EXPECT_EQ(run.sim->records().gatewayConnections.size(), 1u);
        EXPECT_FALSE(run.sim->records().tunnels[0].idleCut);
        std::vector<chatsim::Event> pings;
        for (const auto& e : run.sim->records().events) {
          if (e.kind == chatsim::EventKind::kPing) pings.push_back(e);
        }
        ASSERT_GE(pings.size(), 3u) << "a ping after every 20 s of silence: 20, 40, 60, 80";
        const double first = std::chrono::duration<double>(pings[0].time - began).count();
        EXPECT_GE(first, 19.0);
        EXPECT_LE(first, 23.0);
        EXPECT_EQ(run.bot->countLines("心跳包发送成功"), 1u) << "at 60 s";
        ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "quiet", .chatType = 2, .senderChatType = 1, .text = "x"}));
        ASSERT_TRUE(run.bot->waitForLine("群聊消息计数+1, group_id=quiet", 10s));
        break;
      }
      case Liveness::kHeldBackReceiver: {
        // Past the store's 100 pending counts, the five workers and 80 % of the queue.
        constexpr int kPushes = 300;
        {
          ForeignLock lock(run.bot->dataDbPath());
          ASSERT_TRUE(lock.ok());
          for (int i = 0; i < kPushes; ++i) {
            ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "held", .chatType = 2, .senderChatType = 1, .text = "x"}));
          }
          ASSERT_TRUE(run.bot->waitForLine("警告：消息处理队列使用率超过80%", 20s));
          std::this_thread::sleep_for(kPastTheSilenceLimit);
          EXPECT_EQ(run.bot->countLines("读取错误"), 0u) << run.bot->stderrText().substr(0, 3000);
        }
        ASSERT_TRUE(run.bot->waitForLineCount("群聊消息计数+1", kPushes, 60s)) << run.bot->countLines("群聊消息计数+1");
        EXPECT_EQ(run.countIn("held"), kPushes);
        // The lock held counting for 80 s: one line as it began, one as it ended, no loss reported.
        EXPECT_EQ(run.bot->countLines("计数暂停，稍后重试: 更新计数失败: database is locked (5) (SQLITE_BUSY)"), 1u);
        EXPECT_EQ(run.bot->countLines("计数恢复"), 1u);
        EXPECT_EQ(run.bot->countLines("增加群聊消息计数失败"), 0u);
        EXPECT_EQ(run.bot->countLines("读取错误"), 0u);
        EXPECT_EQ(run.sim->records().gatewayConnections.size(), 1u) << "no reconnection";
        break;
      }
    }
    EXPECT_TRUE(run.sim->records().violations.empty()) << run.sim->records().violations.front().what;
  });
}

// ---------------------------------------------------------------------------
// A stop that waits on outside parties ends 20 s after the signal

struct OutsideWaitCase {
  const char* name;
  bool apiSilent;        // the send API never answers (each post times out after its 10 s)
  bool databaseLocked;   // another program holds data.db's write lock
  int pings;
  const char* failureLine;  // the line of one message that fails before the stop gives up
  const char* givenUp;      // the stop's line, with the count given up
};

// Every ping is either reported failed or counted in the stop's line: none is
// dropped silently, and the stop does not wait on outside parties for ever.
TEST_F(BotTest, SlowStopGivesUpOnOutsidePartiesAfterTwentySeconds) {
  const OutsideWaitCase cases[] = {
      // 64 posts at a time, 10 s each: 400 need 70 s.
      {"send API silent", true, false, 400, "发送pong失败: ", R"(退出时放弃(\d+)条未完成的回复)"},
      {"data.db locked elsewhere", false, true, 8, nullptr, R"(退出时(\d+)条消息未能计数)"},
  };
  sideBySide(cases, [](const OutsideWaitCase& c, BotRun& run) {
    run.start();
    if (c.apiSilent) {
      chatsim::Reply silent = chatsim::Reply::accept();
      silent.delay = 300s;
      run.sim->setDefaultReply(silent);
    }
    std::optional<ForeignLock> lock;
    if (c.databaseLocked) {
      lock.emplace(run.bot->dataDbPath());
      ASSERT_TRUE(lock->ok());
    }
    for (int i = 0; i < c.pings; ++i) {
      ASSERT_TRUE(run.sim->pushChatMessage({.chatId = "w", .chatType = 2, .senderChatType = 1, .text = "ping"}));
    }
    if (c.apiSilent) {
      ASSERT_TRUE(run.bot->waitForLineCount("群聊消息计数+1", static_cast<std::size_t>(c.pings), 60s));
      ASSERT_TRUE(run.sim->waitFor([](const chatsim::Records& r) { return r.requests.size() >= 64; }, 20s));
    } else {
      ASSERT_TRUE(run.bot->waitForLine("计数暂停，稍后重试: 更新计数失败: database is locked (5) (SQLITE_BUSY)", 20s))
          << run.bot->stderrText();
    }

    auto signalled = chatsim::Clock::now();
    ASSERT_TRUE(run.bot->signal(SIGTERM));
    auto status = run.bot->waitForExit(60s);
    const double took = secondsSince(signalled);
    ASSERT_TRUE(status) << run.bot->stderrText();
    EXPECT_EQ(status->describe(), "exit 0");
    EXPECT_GE(took, 19.0);
    EXPECT_LE(took, 30.0) << "20 s for outside parties, then local work only";

    auto lines = run.bot->stderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back().text), "已退出");
    const std::regex givenUp(c.givenUp);
    long long givenUpCount = -1;
    for (const auto& l : lines) {
      std::smatch m;
      std::string msg = messageOf(l.text);
      if (std::regex_match(msg, m, givenUp)) givenUpCount = std::stoll(m[1].str());
    }
    ASSERT_GT(givenUpCount, 0) << run.bot->stderrText().substr(0, 3000);
    const long long failedBefore =
        c.failureLine != nullptr ? static_cast<long long>(run.bot->countLines(c.failureLine)) : 0;
    EXPECT_EQ(failedBefore + givenUpCount, c.pings) << "each message is either reported or given up";
    lock.reset();
    if (c.databaseLocked) {
      EXPECT_EQ(run.countIn("w"), 0) << "given up, not counted behind the lock";
    }
  });
}

// ---------------------------------------------------------------------------
// A name lookup that never returns

// A UDP socket on a loopback address that takes DNS queries and never answers.
class SilentNameserver {
 public:
  SilentNameserver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentNameserver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  static constexpr const char* kAddress = "127.0.0.83";

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(LookupTest, SlowHandshakeDeadlineHoldsWhenTheLookupHangs) {
  if (::geteuid() != 0 || ::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs root and unshare -m";
  SilentNameserver nameserver;
  ASSERT_TRUE(nameserver.ok()) << "cannot bind " << SilentNameserver::kAddress << ":53";
  chatsim::ChatSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();

  // The bot sees a resolv.conf whose one nameserver never answers, for minutes.
  std::string dir = testing::TempDir() + "lookup_hangs_" + std::to_string(::getpid());
  ASSERT_EQ(::system(("mkdir -p " + dir).c_str()), 0);
  std::string resolv = dir + "/resolv.conf";
  std::ofstream(resolv) << "nameserver " << SilentNameserver::kAddress << "\noptions timeout:30 attempts:5\n";
  std::string script = "mount --bind '" + resolv + "' /etc/resolv.conf && exec '" + TALLYBOT_BINARY + "'";
  chatsim::BotProcess bot({.binary = "/usr/bin/unshare",
                           .args = {"-m", "/bin/sh", "-c", script},
                           .config = kConfig,
                           .sim = &sim,
                           .env = {{"HTTPS_PROXY", "http://proxy.tallybot-lookup.test:" +
                                                       std::to_string(sim.httpProxyPort())}}});
  ASSERT_TRUE(bot.ok()) << bot.error();
  auto started = chatsim::Clock::now();
  auto status = bot.waitForExit(90s);
  double took = secondsSince(started);
  ASSERT_TRUE(status) << bot.stderrText();
  EXPECT_EQ(status->describe(), "exit 1");
  auto lines = bot.stderrLines();
  ASSERT_EQ(lines.size(), 1u) << bot.stderrText();
  EXPECT_EQ(messageOf(lines[0].text), "连接失败：timeout: the handshake did not complete within 45 s");
  EXPECT_GE(took, 44.0);
  EXPECT_LT(took, 50.0) << "the deadline is not stretched by the hung lookup";
  EXPECT_TRUE(sim.records().tunnels.empty());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace e2e
