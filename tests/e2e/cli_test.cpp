// The real binary's command line: --version and --help answer and exit,
// --health asks the bot in the working directory over its socket,
// --check-config checks config.toml; any other argument is a usage error that
// starts nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bot_process.h"
#include "build_version.h"
#include "http_get.h"
#include "e2e_fixture.h"
#include "is_ok.h"
#include "temp_dir.h"
#include "unix_canned_server.h"

using test_support::IsOk;
using test_support::TempDir;
using test_support::UnixCannedServer;

namespace {

using namespace std::chrono_literals;

// One command line and its whole outcome. Both texts are compared for equality, so a row has to
// spell out everything the binary prints on each stream; an empty string means the stream stays
// silent.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string stdoutText;
  std::string stderrText;
};

// The binary's usage text byte for byte: expected on standard output for --help and on standard
// error for each refused command line. A change to the wording or line breaks in the binary has to
// be made here too.
const std::string kUsage =
    "usage: tallybot [--help | --version | --health live|ready | --check-config | --reload |\n"
    "                 --backup FILE|- | --backup-dir DIR --keep N | --restore FILE|-]\n"
    "Runs the chat bot in the current directory, which holds config.toml and data.db.\n"
    "--health live|ready asks the bot running in this directory for /livez or /readyz over\n"
    "its socket tallybot.sock, within 5 s: exit 0 on 200, else 1 with the bot's reason.\n"
    "--check-config reads ./config.toml, prints what the bot would use (the token masked)\n"
    "and the warnings the bot would log: exit 0, or 1 with the error.\n"
    "--reload asks the bot running in this directory to read config.toml again (as SIGHUP\n"
    "does) and waits until it has: exit 0, or 1 with the error.\n"
    "--backup FILE|-, --backup-dir DIR --keep N: a checked copy of data.db; --restore FILE|- puts one back.\n";

TEST(CommandLine, AnswersOrRefusesWithoutStarting) {
  // A refused row expects exit code 64, nothing on standard output and the usage on standard
  // error. An option that is valid alone is refused once anything follows it, so {"--version",
  // "--help"} gives 64 and not the version.
  const CliCase cases[] = {
      {"version",
       {"--version"},
       0,
       "tallybot " + test_support::buildVersion() + "\ngateway wss://" TALLYBOT_GATEWAY_HOST
       "/ws\nsend API https://" TALLYBOT_API_HOST "/v1/msg/send-message\n",
       ""},
      {"help", {"--help"}, 0, kUsage, ""},
      {"unknown option", {"--verbose"}, 64, "", kUsage},
      {"single dash", {"-v"}, 64, "", kUsage},
      {"a plain word", {"config.toml"}, 64, "", kUsage},
      {"empty argument", {""}, 64, "", kUsage},
      {"version with more", {"--version", "--help"}, 64, "", kUsage},
      {"help after another", {"x", "--help"}, 64, "", kUsage},
      {"health without a probe", {"--health"}, 64, "", kUsage},
      {"health of an unknown probe", {"--health", "alive"}, 64, "", kUsage},
      {"health with more", {"--health", "live", "ready"}, 64, "", kUsage},
      {"check-config with more", {"--check-config", "config.toml"}, 64, "", kUsage},
      {"reload with more", {"--reload", "now"}, 64, "", kUsage},
  };
  // The expected version text is built from this same value, so if it were empty, a binary that
  // printed no version could still match the "version" row.
  ASSERT_NE(test_support::buildVersion(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid config: were the arguments ignored, the bot would start and
    // print its progress text instead.
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .args = c.args,
                             .config = "[account]\ntoken = \"t\"\nuserId = \"u\"\n",
                             .proxy = chatsim::ProxyChoice::kNone});
    ASSERT_THAT(bot, IsOk());
    auto status = bot.waitForExit(10s);
    // The status is dereferenced below, so a process still running after 10 s has to end the test
    // here.
    ASSERT_TRUE(status.has_value());
    // The parentheses around the ExitStatus keep the preprocessor from taking the comma inside its
    // braces as one between macro arguments.
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = c.exitCode}));
    EXPECT_EQ(bot.stdoutText(), c.stdoutText);
    EXPECT_EQ(bot.stderrText(), c.stderrText);
    EXPECT_FALSE(std::filesystem::exists(bot.dataDbPath())) << "nothing was opened";
  }
}

// ASSERT_EQ returns from the function it stands in, so it needs a void function. A failure marks
// the test as failed but only leaves this helper: the caller's loop goes on.
void makeFifo(const std::filesystem::path& dir) { ASSERT_EQ(::mkfifo((dir / "config.toml").c_str(), 0600), 0); }
// Reading /dev/zero never reaches an end of file, so a binary that read its config to the end
// through this link would not finish. create_symlink throws if it fails.
void linkDevZero(const std::filesystem::path& dir) { std::filesystem::create_symlink("/dev/zero", dir / "config.toml"); }

// `--health live|ready` asks ./tallybot.sock for /livez or /readyz, gives 0
// only for a 200 and prints the bot's own reason otherwise. It never reads
// config.toml: no [metrics] table, no file at all, or a FIFO in its place
// changes nothing.
TEST(CommandLine, HealthProbeAsksTheBotsSocketAndPrintsItsReason) {
  // Content-Length 3 counts the two letters and the newline of "ok\n".
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
  // Builds a 503 around the body. size() counts bytes, as Content-Length requires, which matters
  // for a body with Chinese text; an empty body gives a length of 0.
  auto unavailable = [](const std::string& body) {
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // The Chinese part has to come through the probe unchanged, while the row with an ESC character
  // expects that one written out as \x1b.
  const std::string held = "counting held for 30 s: 更新计数失败: database is locked (5) (SQLITE_BUSY)";
  const std::string accountOnly = "[account]\ntoken = \"t\"\nuserId = \"u\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // the server's; empty: it never answers; unset: no socket
    std::string probe;
    // Left unset in the rows that want no config.toml and in those where prepare puts something
    // else under that name.
    std::optional<std::string> config;
    std::function<void(const std::filesystem::path&)> prepare;
    int exitCode;
    // Empty skips the look at the request. The row without a socket has to leave it empty, because
    // there is no server to ask then.
    std::string wantedRequest;  // the request line the server should have read
    std::string stderrText;
  };
  // The newline that ends the served reason is not printed twice: held + "\n" comes out with a
  // single one. A newline inside the reason is escaped, so "stop", ESC, "[2J", newline, "now"
  // stays on one line of output.
  const Case cases[] = {
      {"live, 200", ok, "live", accountOnly, nullptr, 0, "GET /livez HTTP/1.1", ""},
      {"ready, 200", ok, "ready", accountOnly, nullptr, 0, "GET /readyz HTTP/1.1", ""},
      {"no config.toml", ok, "live", std::nullopt, nullptr, 0, "GET /livez HTTP/1.1", ""},
      {"a FIFO as config.toml", ok, "ready", std::nullopt, makeFifo, 0, "GET /readyz HTTP/1.1", ""},
      {"/dev/zero as config.toml", ok, "live", std::nullopt, linkDevZero, 0, "GET /livez HTTP/1.1", ""},
      {"503 and the reason", unavailable(held + "\n"), "ready", accountOnly, nullptr, 1, "GET /readyz HTTP/1.1",
       "tallybot --health: /readyz: 503 Service Unavailable: " + held + "\n"},
      {"503 without a body", unavailable(""), "live", accountOnly, nullptr, 1, "GET /livez HTTP/1.1",
       "tallybot --health: /livez: 503 Service Unavailable\n"},
      {"a reason that would drive the terminal", unavailable("stop\x1b[2J\nnow"), "live", accountOnly, nullptr, 1,
       "", "tallybot --health: /livez: 503 Service Unavailable: stop\\x1b[2J\\nnow\n"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "live", accountOnly, nullptr, 1, "",
       "tallybot --health: /livez: 404 Not Found\n"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "live", accountOnly, nullptr, 1, "",
       "tallybot --health: GET /livez: not an HTTP answer (bad version)\n"},
      {"no answer", "", "live", accountOnly, nullptr, 1, "GET /livez HTTP/1.1",
       "tallybot --health: GET /livez: no answer within 5 s\n"},
      {"no socket", std::nullopt, "live", accountOnly, nullptr, 1, "",
       "tallybot --health: no bot answers in this directory: there is no tallybot.sock (no bot runs here, or it "
       "could not make its socket: its log says why)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, so no socket, FIFO or link is left for the next one.
    // It is declared before the server and the process, and so is destroyed after both.
    TempDir dir("cli-health");
    if (c.prepare) c.prepare(dir.path());
    std::optional<UnixCannedServer> server;
    // This tests whether an answer is set, not whether it has text: "" still starts a server, one
    // that stays silent. The server has to be there before the probe starts, or the probe would
    // find no socket.
    if (c.answer) {
      server.emplace(dir.file("tallybot.sock"), *c.answer);
      ASSERT_TRUE(server->ok());
    }
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .args = {"--health", c.probe},
                             .config = c.config,
                             .workDir = dir.path().string(),
                             .proxy = chatsim::ProxyChoice::kNone});
    ASSERT_THAT(bot, IsOk());
    const auto started = std::chrono::steady_clock::now();
    // The wait is longer than the 7 s allowed below, so a probe that ends late, say after 9 s, is
    // reported as too slow rather than as never having ended.
    auto status = bot.waitForExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = c.exitCode})) << bot.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s) << "the 5-s limit";
    if (!c.wantedRequest.empty()) {
      ASSERT_EQ(server->requests().size(), 1u);
      // Keeps what comes before the first CRLF, the request line, so the headers the probe sends
      // are not pinned down. The size check above makes the index valid and also catches a probe
      // that asks twice.
      EXPECT_EQ(server->requests()[0].substr(0, server->requests()[0].find("\r\n")), c.wantedRequest);
    }
    EXPECT_EQ(bot.stderrText(), c.stderrText);
    EXPECT_EQ(bot.stdoutText(), "");
    EXPECT_FALSE(std::filesystem::exists(bot.dataDbPath())) << "a probe opens no database";
  }
}

// `--check-config` is `nginx -t` for the bot: what it would use on standard
// output (never the token), the warnings it would log on standard error, and
// the error a start would end with.
TEST(CommandLine, CheckConfigShowsWhatTheBotWouldUse) {
  // 16 characters long, which is the number the "complete" row expects in place of the token.
  const std::string secret = "SECRET-tok-12345";
  struct Case {
    const char* name;
    std::optional<std::string> config;
    unsigned mode;
    std::function<void(const std::filesystem::path&)> prepare;
    int exitCode;
    std::string stdoutText;
    // The whole of standard error if it ends in a newline or the exit code is 0, otherwise only
    // its beginning.
    std::string stderrText;
  };
  // Warnings leave the exit code at 0. In the row of mistakes, UserID is still taken as userId,
  // but tokne and [metrcis] are dropped, so the token shows as empty and the listener as off. The
  // oversized file is 65 * 1024 = 66560 bytes of '#', a single TOML comment, so its size is the
  // only thing to object to.
  const Case cases[] = {
      {"complete", "[account]\ntoken = \"" + secret + "\"\nuserId = \"42\"\n[metrics]\nlisten = \"127.0.0.1:9464\"\n",
       0600, nullptr, 0,
       "account.token: (set, 16 characters)\naccount.userId: 42\nmetrics.listen: 127.0.0.1:9464\n", ""},
      {"mistakes, open to others",
       "[account]\ntokne = \"" + secret + "\"\nUserID = \"42\"\n[metrcis]\nlisten = \"127.0.0.1:9464\"\n", 0644,
       nullptr, 0, "account.token: (empty)\naccount.userId: 42\nmetrics.listen: off\n",
       "警告：config.toml 的权限为 0644，其他用户可以读取或修改其中的令牌，建议改为 0600\n"
       "警告：config.toml 第 2 行的未知键 account.tokne 已忽略，是否想写 token？\n"
       "警告：config.toml 第 4 行的未知表 [metrcis] 已忽略，是否想写 [metrics]？\n"
       "警告：config.toml 中的 account.token 为空或未设置\n"},
      {"empty file", "", 0600, nullptr, 0, "account.token: (empty)\naccount.userId: (empty)\nmetrics.listen: off\n",
       "警告：config.toml 中的 account.token 为空或未设置\n警告：config.toml 中的 account.userId 为空或未设置\n"},
      {"a user id that would drive the terminal", "[account]\ntoken = \"t\"\nuserId = \"4\\u001b[2J2\"\n", 0600,
       nullptr, 0, "account.token: (set, 1 character)\naccount.userId: 4\\x1b[2J2\nmetrics.listen: off\n", ""},
      {"no file", std::nullopt, 0600, nullptr, 1, "", "加载配置失败: open config.toml: No such file or directory\n"},
      {"a FIFO", std::nullopt, 0600, makeFifo, 1, "", "加载配置失败: config.toml is not a regular file but a FIFO\n"},
      {"/dev/zero", std::nullopt, 0600, linkDevZero, 1, "",
       "加载配置失败: config.toml is not a regular file but a character device\n"},
      {"over 64 KiB", std::string(65 * 1024, '#'), 0600, nullptr, 1, "",
       "加载配置失败: config.toml is larger than 64 KiB\n"},
      {"syntax error", "[account]\ntoken = \"" + secret + "\" junk\n", 0600, nullptr, 1, "",
       "加载配置失败: toml: config.toml:2:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("cli-check");
    if (c.prepare) c.prepare(dir.path());
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .args = {"--check-config"},
                             .config = c.config,
                             .configMode = c.mode,
                             .workDir = dir.path().string(),
                             .proxy = chatsim::ProxyChoice::kNone});
    ASSERT_THAT(bot, IsOk());
    auto status = bot.waitForExit(10s);
    ASSERT_TRUE(status.has_value()) << "a FIFO or /dev/zero must not hold it";
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = c.exitCode})) << bot.stderrText();
    EXPECT_EQ(bot.stdoutText(), c.stdoutText);
    // The syntax error row stops after "config.toml:2:", which leaves the parser's own wording
    // open. back() needs a non-empty string: rows with exit code 0 may have an empty text and
    // never get that far, but a failing row must have one.
    if (c.exitCode == 0 || c.stderrText.back() == '\n') {
      EXPECT_EQ(bot.stderrText(), c.stderrText);
    } else {
      EXPECT_EQ(bot.stderrText().rfind(c.stderrText, 0), 0u) << bot.stderrText();
    }
    EXPECT_EQ(bot.stdoutText().find(secret), std::string::npos);
    // Needed beside the comparison above, since the syntax error row checks only a prefix and its
    // broken line is the one that holds the token.
    EXPECT_EQ(bot.stderrText().find(secret), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(bot.dataDbPath())) << "a check opens no database";
  }
}

// `tallybot --health` beside the real bot, which has no [metrics]: its verdicts
// and its reason as the probe prints them, and what a probe says once the bot
// is gone.
class HealthOfARealBot : public e2e::BotTest {
 protected:
  // The status is unset if the probe did not start or did not end in time; err then holds the
  // start error or whatever was printed so far.
  struct Probe {
    std::optional<chatsim::ExitStatus> status;
    std::string err;
  };
  // Runs one probe to its end in the running bot's directory, where it finds that bot's socket.
  // The function returns a value, so ASSERT macros cannot be used in it; a failed start is handed
  // back for the caller's comparison to report.
  Probe probe(const std::string& which) {
    chatsim::BotProcess run({.binary = TALLYBOT_BINARY,
                             .args = {"--health", which},
                             .workDir = bot_->workDir(),
                             .proxy = chatsim::ProxyChoice::kNone});
    if (!run.ok()) return {std::nullopt, run.error()};
    auto status = run.waitForExit(10s);
    EXPECT_EQ(run.stdoutText(), "");
    return {status, run.stderrText()};
  }
  static constexpr chatsim::ExitStatus kHealthy{.exited = true, .code = 0};
  // Compared with an optional status, which equals neither constant when unset, so a probe that
  // never ran cannot pass for an unhealthy answer.
  static constexpr chatsim::ExitStatus kUnhealthy{.exited = true, .code = 1};
};

TEST_F(HealthOfARealBot, ProbesWithoutMetricsAndPrintsTheBotsReason) {
  startBot();  // e2e::kConfig: no [metrics]
  for (const char* which : {"live", "ready"}) {
    SCOPED_TRACE(which);
    auto p = probe(which);
    EXPECT_EQ(p.status, kHealthy) << p.err;
    EXPECT_EQ(p.err, "");
  }

  // A slow answer keeps the stop going: not ready ("stopping"), still live.
  sim_->scriptReply(chatsim::Reply{.delay = 4000ms});
  sim_->pushChatMessage({.chatId = "c", .chatType = 2, .text = "ping"});
  // The bot's reply has to be under way before SIGTERM. Otherwise the stop could have nothing to
  // wait for and be over before the probes below get to ask.
  ASSERT_TRUE(sim_->waitForRequests(1, 20s));
  ASSERT_TRUE(bot_->signal(SIGTERM));
  ASSERT_TRUE(bot_->waitForLine("收到退出信号，正在处理剩余消息", 10s));
  Probe ready = probe("ready");
  // The log line may come before /readyz changes its answer, so the probe is repeated while it
  // still says healthy. Any other result ends the loop. The 3 s limit is shorter than the 4 s the
  // reply is delayed.
  for (auto deadline = chatsim::Clock::now() + 3s; chatsim::Clock::now() < deadline && ready.status == kHealthy;) {
    ready = probe("ready");
  }
  EXPECT_EQ(ready.status, kUnhealthy);
  EXPECT_EQ(ready.err, "tallybot --health: /readyz: 503 Service Unavailable: stopping\n");
  // Has to be asked while the delayed reply still holds the stop open, as a bot that has ended
  // answers nothing.
  auto live = probe("live");
  EXPECT_EQ(live.status, kHealthy) << live.err;

  auto status = bot_->waitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit 0");
  // After an orderly exit the socket file itself is gone, which the text below tells apart from a
  // socket that nobody listens on.
  auto gone = probe("live");
  EXPECT_EQ(gone.status, kUnhealthy);
  EXPECT_EQ(gone.err,
            "tallybot --health: no bot answers in this directory: there is no tallybot.sock (no bot runs here, or "
            "it could not make its socket: its log says why)\n");
}

TEST_F(HealthOfARealBot, AKilledBotsSocketSaysNobodyListens) {
  startBot();
  ASSERT_TRUE(bot_->signal(SIGKILL));
  // Once the process has ended the kernel has closed its listening socket. Probing earlier could
  // still reach the dying bot.
  ASSERT_TRUE(bot_->waitForExit(10s).has_value());
  auto p = probe("live");
  EXPECT_EQ(p.status, kUnhealthy);
  // SIGKILL gives the bot no chance to remove its socket file, so the name is still there but
  // connecting to it fails. That gets a message of its own, not the one for a missing socket.
  EXPECT_EQ(p.err,
            "tallybot --health: no bot answers in this directory: nothing listens on tallybot.sock (left by a bot "
            "that has ended?)\n");
}

}  // namespace
