// SIGHUP reloads config.toml: the real binary against chat-sim. A changed
// account logs in on a fresh gateway connection while counting goes on; a
// changed [metrics] listen is bound anew; a file that does not load changes
// nothing; before the bot serves, SIGHUP is ignored.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "e2e_fixture.h"
#include "eventually.h"
#include "http_get.h"
#include "temp_dir.h"

namespace e2e {
namespace {

using test_support::eventually;

std::string accountConfig(const std::string& token, const std::string& userId) {
  return "[account]\ntoken = \"" + token + "\"\nuserId = \"" + userId + "\"\n";
}

std::string withMetrics(const std::string& config, std::uint16_t port) {
  return config + "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
}

// The lines from `from` on whose message starts with `prefix`.
std::vector<std::string> linesFrom(const chatsim::BotProcess& bot, std::size_t from, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& l : bot.stderrLines()) {
    if (l.index >= from && messageOf(l.text).rfind(prefix, 0) == 0) out.push_back(messageOf(l.text));
  }
  return out;
}

// Sends SIGHUP and waits for the reload's one line (done or failed).
std::optional<std::string> reloadLine(chatsim::BotProcess& bot) {
  const auto from = bot.stderrLines().size();
  if (!bot.signal(SIGHUP)) return std::nullopt;
  if (!eventually([&] { return !linesFrom(bot, from, "配置已重新加载").empty() ||
                               !linesFrom(bot, from, "重新加载配置失败").empty(); }, 30s)) {
    return std::nullopt;
  }
  auto done = linesFrom(bot, from, "配置已重新加载");
  return done.empty() ? linesFrom(bot, from, "重新加载配置失败")[0] : done[0];
}

std::string tokenOf(const chatsim::Request& r) { return r.header("Token").value_or("<none>"); }

// The login frame on a gateway connection; "" when none arrived.
std::optional<chatsim::Event> loginOn(const chatsim::ChatSim& sim, std::size_t connection) {
  for (const auto& e : sim.records().events) {
    if (e.connection == connection && e.kind == chatsim::EventKind::kText &&
        e.payload.find("\"cmd\":\"login\"") != std::string::npos) {
      return e;
    }
  }
  return std::nullopt;
}

double millisBetween(chatsim::Clock::time_point a, chatsim::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class ReloadTest : public BotTest {};

// A steady stream of pushes; the token and user id change; SIGHUP. The
// gateway sees our close on the old connection and a login with the new
// account on a new one; every message the gateway wrote is counted once; a
// reply in flight across the reload keeps the old token, the next one
// carries the new one.
TEST_F(ReloadTest, UnderLoadANewAccountLogsInAndNoCountIsLost) {
  startBot({}, {.config = accountConfig("tok-old", "u-old")});
  // The first answer waits: its post is in flight while the bot reloads.
  sim_->scriptReply({.delay = 3000ms});
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "before", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  ASSERT_TRUE(sim_->waitForRequests(1, 10s));

  std::atomic<bool> pushing{true};
  std::atomic<long long> pushed{0}, refused{0};
  std::jthread pusher([&] {
    while (pushing) {
      // Between the old connection's end and the new one's start there is
      // nowhere to push: the gateway would hold the message, the test retries.
      if (sim_->pushChatMessage({.chatId = "load", .chatType = 2, .senderChatType = 1, .text = "x"})) {
        ++pushed;
      } else {
        ++refused;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return pushed > 200; }, 10s));
  rewriteConfig(*bot_, accountConfig("tok-new", "u-new"));
  const auto reloadAt = chatsim::Clock::now();
  auto line = reloadLine(*bot_);
  const auto reloadedAt = chatsim::Clock::now();
  ASSERT_TRUE(line) << bot_->stderrText().substr(0, 3000);
  EXPECT_EQ(*line, "配置已重新加载: 账号已更新");
  ASSERT_TRUE(eventually([&, n = pushed.load()] { return pushed > n + 200; }, 10s));

  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "after", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  ASSERT_TRUE(sim_->waitForRequests(2, 10s));
  pushing = false;
  pusher.join();

  auto conns = sim_->records().gatewayConnections;
  ASSERT_EQ(conns.size(), 2u) << "one new connection, no other";
  EXPECT_EQ(conns[0].userId, "u-old");
  EXPECT_EQ(conns[1].userId, "u-new");
  auto newLogin = loginOn(*sim_, 1);
  ASSERT_TRUE(newLogin);
  EXPECT_NE(newLogin->payload.find("\"token\":\"tok-new\""), std::string::npos) << newLogin->payload;
  ASSERT_TRUE(conns[0].closedAt);
  ASSERT_TRUE(conns[0].messagesBeforeClientClose) << "the old connection ended with our close";
  std::optional<chatsim::Event> ourClose;
  for (const auto& e : sim_->records().events) {
    if (e.connection == 0 && e.kind == chatsim::EventKind::kClose) ourClose = e;
  }
  ASSERT_TRUE(ourClose);
  EXPECT_EQ(ourClose->closeCode, 1000);

  // Every message the gateway wrote, on either connection, counted exactly
  // once. (A push the gateway took after our close arrived is never written,
  // as a real gateway stops sending then: not the bot's to count.)
  const long long written = static_cast<long long>(conns[0].messagesWritten + conns[1].messagesWritten) - 2;
  ASSERT_TRUE(eventually([&] { return countIn("load") >= written; }, 20s)) << countIn("load") << " of " << written;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(countIn("load"), written);
  EXPECT_EQ(countIn("before"), 1);
  EXPECT_EQ(countIn("after"), 1);

  // The reply in flight kept the token it started with; the next took the new one.
  ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) {
    return r.requests.size() >= 2 && r.requests[0].replyStatus != 0 && r.requests[1].replyStatus != 0;
  }, 10s));
  auto requests = sim_->records().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].send->chatId, "before");
  EXPECT_EQ(tokenOf(requests[0]), "tok-old");
  EXPECT_LT(requests[0].time, reloadAt) << "posted before the reload";
  EXPECT_LT(reloadAt, requests[0].time + 3000ms) << "and answered after it began";
  EXPECT_EQ(requests[1].send->chatId, "after");
  EXPECT_EQ(tokenOf(requests[1]), "tok-new");
  EXPECT_EQ(bot_->countLines("发送pong失败"), 0u) << bot_->stderrText().substr(0, 3000);
  EXPECT_EQ(bot_->countLines("读取错误"), 0u) << "our own close is no loss";
  EXPECT_EQ(bot_->countLines("重新加载配置失败"), 0u);
  EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations[0].what;

  auto status = bot_->stop(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_EQ(countIn("load"), written);

  // The gap without a connection: from the old connection's end to the
  // login on the new one.
  const double gapMs = millisBetween(*conns[0].closedAt, newLogin->time);
  const double closeToLoginMs = millisBetween(ourClose->time, newLogin->time);
  const long long notWritten = pushed - static_cast<long long>(conns[0].messagesWritten + conns[1].messagesWritten - 2);
  RecordProperty("gap_ms", std::to_string(gapMs));
  RecordProperty("close_frame_to_login_ms", std::to_string(closeToLoginMs));
  std::cerr << "reload under load: " << written << " messages counted; no connection for " << gapMs
            << " ms (old connection closed -> login on the new), " << closeToLoginMs
            << " ms from our close frame to the new login; reload took " << millisBetween(reloadAt, reloadedAt)
            << " ms as seen by the test; pushes refused with no connection open: " << refused
            << ", taken by the gateway after our close and never written: " << notWritten << "\n";
  EXPECT_LT(gapMs, 5000.0);
}

// Each step reloads one bot: a file that does not load (or an address that
// cannot be bound) is one error line and changes nothing; the same file again
// changes nothing either: no new connection. The replies still carry the
// token of the start.
TEST_F(ReloadTest, AFileThatDoesNotLoadKeepsTheConfigurationItHas) {
  const auto start = accountConfig("tok-keep", "u-keep");
  startBot({}, {.config = start});
  // A port that is taken: bound here for the whole test.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const auto takenPort = ntohs(sa.sin_port);

  struct Step {
    const char* name;
    std::optional<std::string> file;  // unset: no file at all
    std::string line;                 // the reload's last line, exactly or as a prefix
    std::vector<std::string> warnings = {};  // the lines before it, as at start
  } steps[] = {
      {"not TOML", "[account\ntoken = \"tok-new\"\n", "重新加载配置失败: toml: config.toml:1:"},
      {"a token that is no string", "[account]\ntoken = 5\nuserId = \"u-new\"\n",
       "重新加载配置失败: toml: config.toml:2:9: account.token must be a string, not integer"},
      {"no file", std::nullopt, "重新加载配置失败: open config.toml: No such file or directory"},
      {"an address that does not parse", accountConfig("tok-new", "u-new") + "[metrics]\nlisten = \"localhost\"\n",
       "重新加载配置失败: toml: config.toml:5:10: metrics.listen: \"localhost\" is not an IP address and port"},
      {"a port that is taken", withMetrics(accountConfig("tok-new", "u-new"), takenPort),
       "重新加载配置失败: 监控端口监听失败: bind 127.0.0.1:" + std::to_string(takenPort) + ": Address already in use"},
      {"a table the bot does not know, with the same account", start + "[metrcis]\nlisten = \"127.0.0.1:1\"\n",
       "配置已重新加载，没有变化",
       {"警告：config.toml 第 4 行的未知表 [metrcis] 已忽略，是否想写 [metrics]？"}},
      {"the same file", start, "配置已重新加载，没有变化"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto from = bot_->stderrLines().size();
    if (s.file) {
      rewriteConfig(*bot_, *s.file);
    } else {
      std::filesystem::remove(std::filesystem::path(bot_->workDir()) / "config.toml");
    }
    auto line = reloadLine(*bot_);
    ASSERT_TRUE(line) << bot_->stderrText();
    EXPECT_EQ(line->substr(0, s.line.size()), s.line) << *line;
    std::this_thread::sleep_for(300ms);
    auto lines = linesFrom(*bot_, from);
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    EXPECT_EQ(lines, s.warnings) << "one line, nothing else: " << bot_->stderrText();
    EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u) << "no new login";
  }
  ::close(taken);

  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "c", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  ASSERT_TRUE(sim_->waitForRequests(1, 10s));
  EXPECT_EQ(tokenOf(sim_->records().requests[0]), "tok-keep");
  EXPECT_TRUE(bot_->running());
}

// A changed [metrics] listen is served at the new address, and the old one
// is let go; without the table, nothing listens. The account is unchanged:
// no new login.
TEST_F(ReloadTest, AChangedMetricsAddressIsBoundAnew) {
  const auto account = accountConfig("tok-m", "u-m");
  const auto first = freePort();
  startBot({}, {.config = withMetrics(account, first)});
  ASSERT_EQ(httpGet(first, "/healthz").status, 200);

  const auto second = freePort();
  rewriteConfig(*bot_, withMetrics(account, second));
  auto line = reloadLine(*bot_);
  ASSERT_TRUE(line) << bot_->stderrText();
  EXPECT_EQ(*line, "配置已重新加载: 监控端口改为 127.0.0.1:" + std::to_string(second));
  EXPECT_EQ(httpGet(second, "/healthz").status, 200);
  EXPECT_NE(httpGet(second, "/metrics").body.find("tallybot_messages_counted_total"), std::string::npos);
  EXPECT_EQ(connectLoopback(first), -1) << "the old address is let go";

  rewriteConfig(*bot_, account);
  line = reloadLine(*bot_);
  ASSERT_TRUE(line) << bot_->stderrText();
  EXPECT_EQ(*line, "配置已重新加载: 监控端口已关闭");
  EXPECT_EQ(connectLoopback(second), -1);

  // Both at once, the account too.
  const auto third = freePort();
  rewriteConfig(*bot_, withMetrics(accountConfig("tok-m2", "u-m2"), third));
  line = reloadLine(*bot_);
  ASSERT_TRUE(line) << bot_->stderrText();
  EXPECT_EQ(*line, "配置已重新加载: 监控端口改为 127.0.0.1:" + std::to_string(third) + "，账号已更新");
  EXPECT_EQ(httpGet(third, "/healthz").status, 200);
  auto conns = sim_->records().gatewayConnections;
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].userId, "u-m2");
}

// POST /reload on the probe socket, as `tallybot --reload` asks: the answer
// comes once the reload is done (the new account's connection is up), or is
// 500 with the error line; the line is logged once either way.
TEST_F(ReloadTest, ThroughTheProbeSocketTheAnswerComesOnceTheReloadIsDone) {
  startBot({}, {.config = accountConfig("tok-s", "u-s")});
  const auto sock = bot_->workDir() + "/tallybot.sock";
  rewriteConfig(*bot_, accountConfig("tok-s2", "u-s2"));
  auto done = httpLocal(sock, "/reload", "POST", 30s);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "ok\n");
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 2u) << "the new connection is up when the answer comes";
  ASSERT_TRUE(sim_->waitFor([](const chatsim::Records& r) {
    return r.gatewayConnections.size() == 2 && r.gatewayConnections[1].userId == "u-s2";
  }, 2s));
  EXPECT_TRUE(bot_->waitForLine("配置已重新加载: 账号已更新", 5s));

  rewriteConfig(*bot_, "[account\n");
  auto failed = httpLocal(sock, "/reload", "POST", 30s);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.rfind("重新加载配置失败: toml: config.toml:1:", 0), 0u) << failed.body;
  ASSERT_TRUE(bot_->waitForLine("重新加载配置失败", 5s));
  auto lines = linesFrom(*bot_, 0, "重新加载配置失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0] + "\n", failed.body) << "the answer is the error line";
  EXPECT_EQ(httpLocal(sock, "/reload").status, 405);
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 2u);
}

// `tallybot --reload` in the bot's directory, as the units' ExecReload= runs
// it: silent and 0 once the reload is done, 1 with the bot's error line when
// it failed, 1 with the reason when no bot answers.
TEST_F(ReloadTest, TheReloadCommandReturnsOnceTheReloadIsDone) {
  startBot({}, {.config = accountConfig("tok-c", "u-c")});
  auto reload = [&](const std::string& workDir) {
    auto cmd = std::make_unique<chatsim::BotProcess>(chatsim::BotOptions{
        .binary = TALLYBOT_BINARY, .args = {"--reload"}, .workDir = workDir, .proxy = chatsim::ProxyChoice::kNone});
    EXPECT_THAT(*cmd, IsOk());
    auto status = cmd->waitForExit(30s);
    EXPECT_TRUE(status);
    return std::make_pair(status.value_or(chatsim::ExitStatus{}), std::move(cmd));
  };

  rewriteConfig(*bot_, accountConfig("tok-c2", "u-c2"));
  auto [done, doneRun] = reload(bot_->workDir());
  EXPECT_EQ(done, (chatsim::ExitStatus{.exited = true, .code = 0})) << doneRun->stderrText();
  EXPECT_EQ(doneRun->stderrText() + doneRun->stdoutText(), "");
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 2u) << "the new connection is up when the command returns";

  rewriteConfig(*bot_, "[account\n");
  auto [failed, failedRun] = reload(bot_->workDir());
  EXPECT_EQ(failed, (chatsim::ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(failedRun->stderrText().rfind("tallybot --reload: 重新加载配置失败: toml: config.toml:1:", 0), 0u)
      << failedRun->stderrText();
  ASSERT_TRUE(bot_->waitForLine("重新加载配置失败", 5s));
  EXPECT_EQ("tallybot --reload: " + linesFrom(*bot_, 0, "重新加载配置失败")[0] + "\n", failedRun->stderrText());

  test_support::TempDir empty("reload-nobody");
  auto [nobody, nobodyRun] = reload(empty.path().string());
  EXPECT_EQ(nobody, (chatsim::ExitStatus{.exited = true, .code = 1}));
  EXPECT_EQ(nobodyRun->stderrText().rfind("tallybot --reload: no bot answers in this directory", 0), 0u)
      << nobodyRun->stderrText();
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "data.db"));
}

// Once the stop has begun, SIGHUP neither reloads nor ends the process (a
// second SIGTERM would): the reply the stop waits for is still posted.
TEST_F(ReloadTest, SighupDuringTheStopIsIgnored) {
  startBot();
  sim_->scriptReply({.delay = 2000ms});
  ASSERT_TRUE(sim_->pushChatMessage({.chatId = "c", .chatType = 2, .senderChatType = 1, .text = "ping"}));
  ASSERT_TRUE(sim_->waitForRequests(1, 10s));
  rewriteConfig(*bot_, accountConfig("tok-late", "u-late"));
  ASSERT_TRUE(bot_->signal(SIGTERM));
  ASSERT_TRUE(bot_->waitForLine("收到退出信号，正在处理剩余消息", 10s));
  ASSERT_TRUE(bot_->signal(SIGHUP));
  auto status = bot_->waitForExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_EQ(bot_->countLines("重新加载"), 0u) << bot_->stderrText();
  EXPECT_EQ(bot_->countLines("配置已重新加载"), 0u);
  EXPECT_EQ(bot_->countLines("放弃"), 0u) << "the reply was posted";
  EXPECT_EQ(sim_->records().gatewayConnections.size(), 1u);
}

// Until the bot serves, SIGHUP changes nothing: the first connection goes on
// (today it would have ended the process). SIGTERM then still ends it at once.
TEST(ReloadBeforeServing, SighupDuringTheFirstConnectionIsIgnored) {
  chatsim::ChatSim sim({.handshakeStall = chatsim::HandshakeStall::kTunnel});
  ASSERT_THAT(sim, IsOk());
  chatsim::BotProcess bot({.binary = TALLYBOT_BINARY, .config = kConfig, .sim = &sim});
  ASSERT_THAT(bot, IsOk());
  ASSERT_TRUE(bot.waitForStdout("正在尝试连接...", 10s));
  ASSERT_TRUE(sim.waitForTunnels(1, 10s));
  ASSERT_TRUE(bot.signal(SIGHUP));
  auto asked = httpLocal(bot.workDir() + "/tallybot.sock", "/reload", "POST");
  EXPECT_EQ(asked.status, 503) << asked.body;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(bot.running());
  EXPECT_EQ(bot.stderrText(), "");
  EXPECT_EQ(sim.records().tunnels.size(), 1u) << "the same attempt goes on";
  auto status = bot.stop(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal 15");
}

}  // namespace
}  // namespace e2e
