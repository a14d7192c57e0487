// BotProcess, driven with /bin/sh standing in for the bot.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bot_process.h"
#include "is_ok.h"
#include "temp_dir.h"

using test_support::IsOk;
using test_support::TempDir;

using namespace std::chrono_literals;
using chatsim::BotProcess;

namespace {

chatsim::BotOptions shell(std::string script) {
  chatsim::BotOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

}  // namespace

// The child runs in its own dir with config.toml, the sim's proxy and CA in
// its environment and no inherited proxy settings; output is captured.
TEST(BotProcess, EnvironmentWorkDirAndOutput) {
  chatsim::ChatSim sim;
  ASSERT_THAT(sim, IsOk());
  setenv("https_proxy", "http://leak.invalid:1", 1);
  setenv("NO_PROXY", "*", 1);
  auto o = shell(
      "printf 'progress'; echo \"dir=$(pwd)\" >&2; cat config.toml >&2; echo \"proxy=$HTTPS_PROXY\" >&2;"
      "echo \"lower=${https_proxy-unset} no=${NO_PROXY-unset}\" >&2; echo \"ca=$SSL_CERT_FILE\" >&2;"
      "echo \"extra=$EXTRA\" >&2; printf 'tail' >&2; exit 3");
  o.config = "[Account]\nToken = \"t\"\n";
  o.sim = &sim;
  o.proxy = chatsim::ProxyChoice::kSocks5;
  o.env = {{"EXTRA", "yes"}};
  std::string dir;
  {
    BotProcess bot(o);
    ASSERT_THAT(bot, IsOk());
    dir = bot.workDir();
    auto status = bot.waitForExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (chatsim::ExitStatus{true, 3, 0}));
    EXPECT_EQ(status->describe(), "exit 3");
    EXPECT_TRUE(bot.waitForStdout("progress", 1s));
    ASSERT_TRUE(bot.waitForLine("tail", 1s));  // the unterminated last line counts too
    auto lines = bot.stderrLines();
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    std::vector<std::string> expected = {"dir=" + dir,           "[Account]",
                                         "Token = \"t\"",       "proxy=" + sim.socks5ProxyUrl(),
                                         "lower=unset no=unset", "ca=" + sim.caFile(),
                                         "extra=yes",            "tail"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(bot.countLines("="), 6u);
    EXPECT_EQ(bot.waitForLine("=", 1s, 3)->index, 3u);
    EXPECT_EQ(bot.waitForLine("=", 1s, 4)->text, "lower=unset no=unset");
    EXPECT_FALSE(bot.waitForLine("never", 100ms).has_value());
    EXPECT_FALSE(bot.signal(SIGTERM));  // gone: nothing to signal
  }
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
  EXPECT_FALSE(std::filesystem::exists(dir));  // the temp dir goes with the object
}

// stop(): SIGTERM first; a child that ignores it gets SIGKILL after the grace.
TEST(BotProcess, StopEscalates) {
  struct Case {
    std::string name;
    std::string script;
    chatsim::ExitStatus expected;
  };
  std::vector<Case> cases = {
      {"obeys SIGTERM", "echo up >&2; exec sleep 30", {false, 0, SIGTERM}},
      {"ignores SIGTERM", "trap '' TERM; echo up >&2; while :; do sleep 0.05; done", {false, 0, SIGKILL}},
      {"exits on its own terms", "trap 'exit 0' TERM; echo up >&2; while :; do sleep 0.05; done", {true, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BotProcess bot(shell(c.script));
    ASSERT_TRUE(bot.ok());
    ASSERT_TRUE(bot.waitForLine("up", 5s));
    EXPECT_TRUE(bot.running());
    EXPECT_GE(bot.threadCount().value_or(0), 1);
    EXPECT_GE(bot.openFdCount().value_or(0), 3);
    EXPECT_GT(bot.rssKb().value_or(0), 0);
    auto status = bot.stop(300ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.expected) << status->describe();
    EXPECT_FALSE(bot.running());
    EXPECT_FALSE(bot.threadCount().has_value());
  }
}

// A given working dir is used as it is, with a data.db copied in, and kept.
TEST(BotProcess, GivenWorkDirAndDataDb) {
  TempDir tmp("bot-process-test");
  const auto& base = tmp.path();
  std::ofstream(base / "seed.db") << "not really sqlite";
  auto o = shell("cat data.db; ls");
  o.workDir = (base / "run").string();
  std::filesystem::create_directories(o.workDir);
  o.dataDbFrom = (base / "seed.db").string();
  {
    BotProcess bot(o);
    ASSERT_THAT(bot, IsOk());
    ASSERT_TRUE(bot.waitForExit(5s));
    EXPECT_EQ(bot.stdoutText(), "not really sqlitedata.db\n");
    EXPECT_EQ(bot.dataDbPath(), o.workDir + "/data.db");
  }
  EXPECT_TRUE(std::filesystem::exists(o.workDir + "/data.db"));

  BotProcess missing({.binary = "/nonexistent/tallybot"});
  ASSERT_TRUE(missing.ok());  // exec fails in the child
  EXPECT_EQ(missing.waitForExit(5s), (chatsim::ExitStatus{true, 127, 0}));
}
