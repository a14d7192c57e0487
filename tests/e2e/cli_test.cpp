// The real binary's command line: --version and --help answer and exit; any
// other argument is a usage error that starts nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "bot_process.h"
#include "is_ok.h"

using test_support::IsOk;

namespace {

using namespace std::chrono_literals;

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string stdoutText;
  std::string stderrText;
};

const std::string kUsage =
    "usage: tallybot [--help | --version]\n"
    "Runs the chat bot in the current directory, which holds config.toml and data.db.\n";

TEST(CommandLine, AnswersOrRefusesWithoutStarting) {
  const CliCase cases[] = {
      {"version", {"--version"}, 0, "tallybot " TALLYBOT_VERSION "\n", ""},
      {"help", {"--help"}, 0, kUsage, ""},
      {"unknown option", {"--verbose"}, 64, "", kUsage},
      {"single dash", {"-v"}, 64, "", kUsage},
      {"a plain word", {"config.toml"}, 64, "", kUsage},
      {"empty argument", {""}, 64, "", kUsage},
      {"version with more", {"--version", "--help"}, 64, "", kUsage},
      {"help after another", {"x", "--help"}, 64, "", kUsage},
  };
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
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (chatsim::ExitStatus{.exited = true, .code = c.exitCode}));
    EXPECT_EQ(bot.stdoutText(), c.stdoutText);
    EXPECT_EQ(bot.stderrText(), c.stderrText);
    EXPECT_FALSE(std::filesystem::exists(bot.dataDbPath())) << "nothing was opened";
  }
}

}  // namespace
