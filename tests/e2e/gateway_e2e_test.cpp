// The gateway connection end to end: the real binary against chat-sim, through
// its proxies, with its private CA as the only trusted root.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using chatsim::BotOptions;
using chatsim::BotProcess;
using chatsim::ChatSim;
using chatsim::Clock;
using chatsim::EventKind;
using chatsim::ProxyChoice;
using e2e::kConfig;
using e2e::messageOf;

constexpr const char* kGatewayHost = TALLYBOT_GATEWAY_HOST;
const std::regex kLoginFrame(
    R"re(\{"cmd":"login","data":\{"deviceId":"([ -~]{16})","platform":"windows","token":"tok-e2e","userId":"u-e2e"\},)re"
    R"re("seq":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})re");
const std::regex kHeartbeatFrame(
    R"(\{"cmd":"heartbeat","data":\{\},"seq":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Unlike BotTest::startBot, the sim and the bot start apart here, so a test can
// set the sim up to fail the bot's first connection.
class GatewayTest : public e2e::BotTest {
 protected:
  void startSim(chatsim::Options options = {}) {
    sim_ = std::make_unique<ChatSim>(std::move(options));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }

  void startBot(BotOptions options = {}) {
    options.binary = TALLYBOT_BINARY;
    if (!options.config) options.config = kConfig;
    options.sim = sim_.get();
    startedAt_ = Clock::now();
    bot_ = std::make_unique<BotProcess>(std::move(options));
    ASSERT_TRUE(bot_->ok()) << bot_->error();
  }

  // Starts both and waits for the login frame on the first connection.
  void startLoggedIn(chatsim::Options simOptions = {}, BotOptions botOptions = {}) {
    startSim(std::move(simOptions));
    startBot(std::move(botOptions));
    ASSERT_TRUE(sim_->waitForConnection(1, 20s)) << bot_->stderrText();
    ASSERT_TRUE(sim_->waitForMessages(1, 20s)) << bot_->stderrText();
  }

  // The bot must end with status 1 and this one fatal line, and nothing before it.
  void expectSingleFatalLine(const std::string& message, std::chrono::milliseconds within = 30s) {
    e2e::expectSingleFatalLine(*bot_, message, within);
  }

  std::vector<chatsim::Event> eventsOn(std::size_t connection, EventKind kind) const {
    std::vector<chatsim::Event> out;
    for (auto& e : sim_->records().events) {
      if (e.connection == connection && e.kind == kind) out.push_back(e);
    }
    return out;
  }

  Clock::time_point startedAt_;
};

// ---------------------------------------------------------------------------
// What reaches the gateway

TEST_F(GatewayTest, UpgradeAndLoginFrameAsRecorded) {
  startLoggedIn();
  EXPECT_EQ(bot_->stdoutText(), "正在尝试连接...");

  auto tunnels = sim_->records().tunnels;
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].host, kGatewayHost);
  EXPECT_EQ(tunnels[0].port, 443);
  EXPECT_EQ(tunnels[0].sni, kGatewayHost);
  EXPECT_TRUE(tunnels[0].tlsEstablished) << tunnels[0].tlsError;

  // The plain client handshake: nothing of our own, no extension offered.
  auto conns = sim_->records().gatewayConnections;
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/ws");
  std::vector<std::string> names;
  for (auto& h : conns[0].headers) names.push_back(h.name);
  EXPECT_EQ(names.size(), 6u) << testing::PrintToString(names);
  for (const char* name : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "User-Agent"}) {
    EXPECT_EQ(chatsim::countHeader(conns[0].headers, name), 1u) << name;
  }
  EXPECT_EQ(chatsim::findHeader(conns[0].headers, "Host"), std::string(kGatewayHost));
  EXPECT_EQ(chatsim::findHeader(conns[0].headers, "Sec-WebSocket-Version"), std::string("13"));

  auto events = sim_->records().events;
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::kText);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(events[0].payload, m, kLoginFrame)) << events[0].payload;
  EXPECT_EQ(m[1].str(), "tallybot00000001");
  EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations[0].what;

  // A second run logs in with the same device id and a fresh seq.
  bot_.reset();
  ASSERT_TRUE(sim_->waitForDisconnect(0, 10s));
  startBot();
  ASSERT_TRUE(sim_->waitForMessages(2, 20s)) << bot_->stderrText();
  auto second = sim_->records().events.back();
  ASSERT_EQ(second.connection, 1u);
  ASSERT_TRUE(std::regex_match(second.payload, m, kLoginFrame)) << second.payload;
  EXPECT_EQ(m[1].str(), "tallybot00000001");
  EXPECT_NE(second.payload, events[0].payload);
}

TEST_F(GatewayTest, BothProxyKindsWithAndWithoutCredentials) {
  const chatsim::Credentials creds{"bot user", "p@ss:w/rd%"};  // needs percent-encoding in the URL
  struct Case {
    const char* name;
    ProxyChoice proxy;
    bool withCredentials;
  } cases[] = {
      {"CONNECT", ProxyChoice::kHttp, false},
      {"CONNECT with credentials", ProxyChoice::kHttp, true},
      {"SOCKS5", ProxyChoice::kSocks5, false},
      {"SOCKS5 with credentials", ProxyChoice::kSocks5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatsim::Options options;
    if (c.withCredentials) options.connectCredentials = options.socksCredentials = creds;
    startLoggedIn(options, {.proxy = c.proxy});
    if (HasFatalFailure()) return;
    auto tunnels = sim_->records().tunnels;
    ASSERT_EQ(tunnels.size(), 1u);
    const auto& t = tunnels[0];
    EXPECT_TRUE(t.granted) << t.refusal;
    EXPECT_EQ(t.host, kGatewayHost);
    EXPECT_EQ(t.port, 443);
    if (c.proxy == ProxyChoice::kSocks5) {
      EXPECT_EQ(t.kind, chatsim::TunnelKind::kSocks5);
      EXPECT_EQ(t.addressType, "domain");  // the proxy resolves the name
    } else {
      EXPECT_EQ(t.kind, chatsim::TunnelKind::kConnect);
    }
    if (c.withCredentials) {
      EXPECT_EQ(t.credentials, creds);
    } else {
      EXPECT_FALSE(t.credentials.has_value());
    }
    EXPECT_TRUE(std::regex_match(sim_->records().events[0].payload, kLoginFrame));
    // The password never reaches the log.
    EXPECT_EQ(bot_->stderrText().find("p@ss"), std::string::npos);
    bot_.reset();
    sim_.reset();
  }
}

// ---------------------------------------------------------------------------
// A first connection that fails is fatal

TEST_F(GatewayTest, FailedFirstConnectionIsFatal) {
  struct Case {
    const char* name;
    std::function<void(chatsim::Options&)> configure;
    ProxyChoice proxy;
    std::string fatalLine;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {"CONNECT refused", [](auto& o) { o.refuseTunnels = true; }, ProxyChoice::kHttp,
       "连接失败：proxy CONNECT: 403 Forbidden"},
      {"CONNECT refused with an error page", [](auto& o) { o.refuseTunnels = o.refusalPages = true; },
       ProxyChoice::kHttp, "连接失败：proxy CONNECT: 403 Forbidden"},
      {"SOCKS5 refused", [](auto& o) { o.refuseTunnels = true; }, ProxyChoice::kSocks5,
       "连接失败：socks5: the proxy could not connect: connection not allowed by ruleset"},
      {"upgrade answered 403", [](auto& o) { o.upgradeStatus = 403; }, ProxyChoice::kHttp,
       "连接失败：websocket: bad handshake (403 Forbidden)"},
      {"upgrade answered 502", [](auto& o) { o.upgradeStatus = 502; }, ProxyChoice::kSocks5,
       "连接失败：websocket: bad handshake (502 Bad Gateway)"},
      {"wrong accept key", [](auto& o) { o.wrongAcceptKey = true; }, ProxyChoice::kHttp,
       "连接失败：websocket: bad handshake"},
      {"certificate for another name", [](auto& o) { o.certMode = chatsim::CertMode::kWrongName; },
       ProxyChoice::kHttp, "连接失败：tls: certificate verify failed: hostname mismatch"},
      {"certificate from an unknown CA", [](auto& o) { o.certMode = chatsim::CertMode::kOtherCa; },
       ProxyChoice::kSocks5, "连接失败：tls: certificate verify failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatsim::Options options;
    c.configure(options);
    startSim(options);
    startBot({.proxy = c.proxy});
    auto status = bot_->waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << bot_->stderrText();
    EXPECT_EQ(status->describe(), "exit 1");
    auto lines = bot_->stderrLines();
    ASSERT_EQ(lines.size(), 1u) << bot_->stderrText();
    std::string got = messageOf(lines[0].text);
    if (c.fatalLine.back() == '*') {
      std::string prefix = c.fatalLine.substr(0, c.fatalLine.size() - 1);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
      EXPECT_GT(got.size(), prefix.size()) << "no cause after the prefix";
    } else {
      EXPECT_EQ(got, c.fatalLine);
    }
    EXPECT_EQ(bot_->stdoutText(), "正在尝试连接...");
    EXPECT_EQ(sim_->records().messageCount, 0u);
    bot_.reset();
    sim_.reset();
  }
}

TEST_F(GatewayTest, ProxyDemandingCredentialsThatAreNotGiven) {
  startSim({.connectCredentials = chatsim::Credentials{"u", "p"}});
  startBot({.env = {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(sim_->httpProxyPort())}}});
  expectSingleFatalLine("连接失败：proxy CONNECT: 407 Proxy Authentication Required");
}

// As real proxies answer: the 407 comes with an error page.
TEST_F(GatewayTest, WrongProxyPasswordRefusedWithAPage) {
  startSim({.connectCredentials = chatsim::Credentials{"u", "p"}, .refusalPages = true});
  startBot({.env = {{"HTTPS_PROXY", "http://u:wrong@127.0.0.1:" + std::to_string(sim_->httpProxyPort())}}});
  expectSingleFatalLine("连接失败：proxy CONNECT: 407 Proxy Authentication Required");
}

TEST_F(GatewayTest, NoProxyStarGoesDirectAndFails) {
  // The placeholder host never resolves; a build with a real host would dial out.
  std::string host = kGatewayHost;
  if (host.size() < 8 || host.substr(host.size() - 8) != ".invalid") GTEST_SKIP() << "gateway host " << host;
  startSim();
  startBot({.env = {{"NO_PROXY", "*"}}});
  // Past the 45-s handshake limit: a machine whose resolver cannot reach a server may take that long.
  auto status = bot_->waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << bot_->stderrText();
  EXPECT_EQ(status->describe(), "exit 1");
  auto lines = bot_->stderrLines();
  ASSERT_EQ(lines.size(), 1u) << bot_->stderrText();
  EXPECT_EQ(messageOf(lines[0].text).rfind("连接失败：", 0), 0u) << lines[0].text;
  EXPECT_TRUE(sim_->records().tunnels.empty());
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(GatewayTest, RejectionMarkerOnlyAsExactBinaryMessage) {
  startLoggedIn();
  std::string nearMiss(chatsim::kRejectionMarker);
  nearMiss.back() = static_cast<char>(nearMiss.back() ^ 1);
  ASSERT_TRUE(sim_->pushText(std::string(chatsim::kRejectionMarker)));  // ignored
  ASSERT_TRUE(sim_->pushBinary(nearMiss));                               // queued
  ASSERT_TRUE(sim_->pushBinary("数据不合法"));                          // 15 bytes: queued
  ASSERT_TRUE(bot_->waitForLineCount("处理消息", 2, 10s)) << bot_->stderrText();
  ASSERT_TRUE(sim_->ping("after"));  // the reader has gone past all three
  ASSERT_TRUE(sim_->waitFor([](auto& r) { return !r.events.empty() && r.events.back().kind == EventKind::kPong; }, 10s));
  EXPECT_TRUE(bot_->running());
  EXPECT_EQ(bot_->countLines("处理消息"), 2u) << bot_->stderrText();

  ASSERT_TRUE(sim_->pushBinary(std::string(chatsim::kRejectionMarker)));
  auto status = bot_->waitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit 1");
  EXPECT_EQ(messageOf(bot_->stderrLines().back().text), "数据不合法，请检查账号数据是否正确");
}

TEST_F(GatewayTest, PingAnsweredWithItsPayload) {
  startLoggedIn();
  ASSERT_TRUE(sim_->ping("are you there? \x01\xff"));
  ASSERT_TRUE(sim_->waitFor([](auto& r) { return r.events.size() >= 2; }, 10s));
  auto pongs = eventsOn(0, EventKind::kPong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload, "are you there? \x01\xff");
}

TEST_F(GatewayTest, LargeMessageIsQueuedWhole) {
  startLoggedIn();
  ASSERT_TRUE(sim_->pushBinary(std::string(20 << 20, 'x')));  // above the usual 16 MiB cap
  EXPECT_TRUE(bot_->waitForLine("处理消息", 20s)) << bot_->stderrText();
  // Above the inbound queue's 64-MiB bound: taken alone.
  ASSERT_TRUE(sim_->pushBinary(std::string(80 << 20, 'y')));
  EXPECT_TRUE(bot_->waitForLineCount("处理消息", 2, 60s)) << bot_->stderrText();
  EXPECT_EQ(bot_->countLines("读取错误"), 0u);
}

// ---------------------------------------------------------------------------
// Reconnection

TEST_F(GatewayTest, ReconnectsAfterTheGatewayEndsTheConnection) {
  struct Case {
    const char* name;
    std::function<bool(ChatSim&)> end;
    std::string readError;  // the cause; the line goes on with how long the connection lived
    std::optional<std::string> answer;  // the payload of the bot's close answer, when one is due
  } cases[] = {
      {"close frame with a reason", [](ChatSim& s) { return s.close(1000, "bye now"); },
       "读取错误: websocket: close 1000 (normal): bye now", "\x03\xe8"},
      {"close frame, policy violation", [](ChatSim& s) { return s.close(1008); },
       "读取错误: websocket: close 1008 (policy violation)", "\x03\xf0"},
      {"close frame, unnamed code", [](ChatSim& s) { return s.close(4001, "x"); },
       "读取错误: websocket: close 4001: x", "\x0f\xa1"},
      // Answered with an empty close frame, not with a code.
      {"empty close frame", [](ChatSim& s) { return s.close(std::nullopt); },
       "读取错误: websocket: close 1005 (no status)", ""},
      {"TCP dropped", [](ChatSim& s) { return s.dropConnection(); }, "读取错误: unexpected EOF", std::nullopt},
      {"TCP reset", [](ChatSim& s) { return s.dropConnection({}, true); },
       "读取错误: read: Connection reset by peer", std::nullopt},
  };
  const std::regex tail(R"((.*) \(connected (\d+\.\d) s, nothing received for (\d+\.\d) s\))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startLoggedIn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(c.end(*sim_));
    auto readError = bot_->waitForLine("读取错误", 10s);
    ASSERT_TRUE(readError.has_value()) << bot_->stderrText();
    std::smatch m;
    const std::string message = messageOf(readError->text);
    ASSERT_TRUE(std::regex_match(message, m, tail)) << message;
    EXPECT_EQ(m[1].str(), c.readError);
    EXPECT_LE(std::stod(m[3].str()), std::stod(m[2].str()));
    if (c.answer) {
      auto closes = eventsOn(0, EventKind::kClose);
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].payload, *c.answer) << "the gateway's code and no reason";
    }

    // The pauses before it are timed exactly in-process (gateway/client_test.cpp).
    auto back = bot_->waitForLine("重新连接成功", 10s, readError->index + 1);
    ASSERT_TRUE(back.has_value()) << bot_->stderrText();
    EXPECT_EQ(messageOf(back->text), "重新连接成功");
    ASSERT_TRUE(sim_->waitForMessages(2, 10s));
    auto logins = eventsOn(1, EventKind::kText);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(std::regex_match(logins[0].payload, kLoginFrame)) << logins[0].payload;

    // The new connection carries pushes as the first did.
    ASSERT_TRUE(sim_->pushBinary("after the reconnect"));
    EXPECT_TRUE(bot_->waitForLine("处理消息", 10s)) << bot_->stderrText();
    EXPECT_TRUE(bot_->running());
    EXPECT_TRUE(sim_->records().violations.empty()) << sim_->records().violations[0].what;
    bot_.reset();
    sim_.reset();
  }
}

TEST_F(GatewayTest, FailedAttemptsAreLogged) {
  startLoggedIn();
  sim_->change({.refuseTunnels = true});
  ASSERT_TRUE(sim_->close(1001, "restart"));
  ASSERT_TRUE(bot_->waitForLineCount("重新连接失败", 2, 15s)) << bot_->stderrText();
  sim_->change({.refuseTunnels = false});
  auto back = bot_->waitForLine("重新连接成功", 15s);
  ASSERT_TRUE(back.has_value()) << bot_->stderrText();

  std::size_t failed = 0;
  for (auto& l : bot_->stderrLines()) {
    std::string m = messageOf(l.text);
    if (m.rfind("重新连接失败", 0) == 0) {
      EXPECT_EQ(m, "重新连接失败：proxy CONNECT: 403 Forbidden");
      ++failed;
    }
  }
  EXPECT_GE(failed, 2u);
  ASSERT_TRUE(sim_->waitForMessages(2, 10s));
}

// ---------------------------------------------------------------------------
// Slow: the 45-s handshake limit and the 60-s heartbeat

TEST_F(GatewayTest, SlowHandshakeThatNeverCompletesIsFatalAfter45s) {
  startSim({.handshakeStall = chatsim::HandshakeStall::kUpgrade});
  startBot();
  auto status = bot_->waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << bot_->stderrText();
  double took = secondsBetween(startedAt_, Clock::now());
  EXPECT_GE(took, 44.0);
  EXPECT_LE(took, 50.0);
  EXPECT_EQ(status->describe(), "exit 1");
  auto lines = bot_->stderrLines();
  ASSERT_EQ(lines.size(), 1u) << bot_->stderrText();
  EXPECT_EQ(messageOf(lines[0].text), "连接失败：timeout: the handshake did not complete within 45 s");
}

// Side by side: on the grid of the first login, also on a connection made
// since; and after the gateway's close was answered, the tick fails.
TEST(HeartbeatTest, SlowHeartbeatEverySixtySeconds) {
  const struct {
    const char* name;
    bool afterAnsweredClose;
  } cases[] = {{"on the current connection", false}, {"after an answered close", true}};
  e2e::sideBySide(cases, [](const auto& c, e2e::BotRun& run) {
    run.start();
    auto login = run.sim->records().events[0].time;
    auto eventsOn = [&](std::size_t connection, EventKind kind) {
      std::vector<chatsim::Event> out;
      for (auto& e : run.sim->records().events) {
        if (e.connection == connection && e.kind == kind) out.push_back(e);
      }
      return out;
    };
    if (!c.afterAnsweredClose) {
      // Lose the first connection early: the heartbeat goes to the new one, on the same grid.
      ASSERT_TRUE(run.sim->dropConnection());
      ASSERT_TRUE(run.bot->waitForLine("重新连接成功", 15s)) << run.bot->stderrText();
      auto beat = run.bot->waitForLine("心跳包发送成功", 75s);
      ASSERT_TRUE(beat.has_value()) << run.bot->stderrText();
      EXPECT_EQ(messageOf(beat->text), "心跳包发送成功");
      ASSERT_TRUE(run.sim->waitForMessages(3, 5s));
      auto frames = eventsOn(1, EventKind::kText);
      ASSERT_EQ(frames.size(), 2u);  // login, heartbeat
      EXPECT_TRUE(std::regex_match(frames[1].payload, kHeartbeatFrame)) << frames[1].payload;
      double after = secondsBetween(login, frames[1].time);
      EXPECT_GE(after, 58.0);
      EXPECT_LE(after, 62.0);
      EXPECT_EQ(run.bot->countLines("发送心跳包失败"), 0u);
    } else {
      run.sim->change({.refuseTunnels = true});  // keep the bot on the closed connection past the first tick
      ASSERT_TRUE(run.sim->close(1000));
      auto failed = run.bot->waitForLine("发送心跳包失败", 75s);
      ASSERT_TRUE(failed.has_value()) << run.bot->stderrText();
      EXPECT_EQ(messageOf(failed->text), "发送心跳包失败: websocket: close sent");
      EXPECT_GE(secondsBetween(login, failed->time), 58.0);
      EXPECT_EQ(eventsOn(0, EventKind::kText).size(), 1u);  // nothing written after the close
      EXPECT_TRUE(run.bot->running());
    }
  });
}

}  // namespace
