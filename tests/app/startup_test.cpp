// Start-up of the real binary: configuration and store failures, the progress
// text, and the first connection's failure (no gateway reachable here).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "bot_process.h"
#include "count_reader.h"
#include "metrics/server.h"
#include "is_ok.h"
#include "temp_dir.h"

using test_support::IsOk;
using test_support::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::regex kOneLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

// How many of the table and its index the file holds.
int schemaObjects(const fs::path& file) {
  sqlite3* db = nullptr;
  int found = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('group_message_counts','idx_updated_at')",
                 [](void* n, int, char** v, char**) { *static_cast<int*>(n) = std::atoi(v[0]); return 0; }, &found,
                 nullptr);
  }
  sqlite3_close(db);
  return found;
}

struct Case {
  const char* name;
  std::optional<std::string> config;            // unset: no config.toml
  std::function<void(const fs::path&)> prepare;  // before the start, in the working dir
  const char* fatalPrefix;                      // the one line's message starts so
  const char* exactFatal = nullptr;             // ... or equals this
  const char* stdoutText = "";
  bool databaseAfter = false;                   // data.db holds the table and index afterwards
};

TEST(StartupTest, FailuresBeforeServingAreOneFatalLine) {
  // A port taken by someone else, for the metrics listener.
  auto taken = tallybot::metrics::Listener::open({"127.0.0.1", 0, false});
  ASSERT_THAT(taken, IsOk());
  const std::string takenPort = std::to_string(taken->port());
  const std::string takenFatal = "监控端口监听失败: bind 127.0.0.1:" + takenPort + ": Address already in use";
  const Case cases[] = {
      {.name = "missing config", .config = std::nullopt, .fatalPrefix = "加载配置失败: "},
      {.name = "config syntax error", .config = "[account]\ntoken = \"tok-SECRET-123\" garbage\nuserId = \"1\"\n",
       .fatalPrefix = "加载配置失败: "},
      {.name = "token not a string", .config = "[account]\ntoken = 12345\n", .fatalPrefix = "加载配置失败: "},
      // Neither may hold the start up: it would never serve, nor say why.
      {.name = "config a FIFO",
       .prepare = [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "config.toml").c_str(), 0600), 0); },
       .fatalPrefix = "",
       .exactFatal = "加载配置失败: config.toml is not a regular file but a FIFO"},
      {.name = "config a link to /dev/zero",
       .prepare = [](const fs::path& dir) { fs::create_symlink("/dev/zero", dir / "config.toml"); },
       .fatalPrefix = "",
       .exactFatal = "加载配置失败: config.toml is not a regular file but a character device"},
      {.name = "metrics listen not an address",
       .config = "[account]\ntoken = \"tok-SECRET-1\"\n[metrics]\nlisten = \"localhost:9464\"\n",
       .fatalPrefix = "加载配置失败: toml: config.toml:4:10: metrics.listen: \"localhost:9464\" is not an IP address"},
      {.name = "metrics port out of range",
       .config = "[metrics]\nlisten = \"127.0.0.1:65536\"\n",
       .fatalPrefix = "加载配置失败: toml: config.toml:2:10: metrics.listen: port 65536 is outside 1-65535"},
      // Before data.db and any connection.
      {.name = "metrics port taken",
       .config = "[account]\ntoken = \"t\"\nuserId = \"u\"\n[metrics]\nlisten = \"127.0.0.1:" + takenPort + "\"\n",
       .fatalPrefix = "",
       .exactFatal = takenFatal.c_str()},
      {.name = "unopenable database",
       .config = "[account]\ntoken = \"t\"\nuserId = \"u\"\n",
       .prepare = [](const fs::path& dir) { fs::create_directory(dir / "data.db"); },
       .fatalPrefix = "",
       .exactFatal = "数据库初始化失败:数据库连接测试失败: unable to open database file (14)"},
      {.name = "gateway unreachable",
       .config = "[Account]\nToken = \"t\"\nUserID = \"u\"\n",
       .fatalPrefix = "连接失败：",
       .stdoutText = "正在尝试连接...",
       .databaseAfter = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("startup");
    const fs::path& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    if (c.prepare) c.prepare(dir);

    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .config = c.config,
                             .workDir = dir.string(),
                             // Nothing listens on port 1: every connection attempt is refused at once.
                             .env = {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"TZ", "UTC"}}});
    ASSERT_THAT(bot, IsOk());
    auto status = bot.waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << bot.stderrText();
    EXPECT_EQ(status->describe(), "exit 1");
    EXPECT_EQ(bot.stdoutText(), c.stdoutText);

    std::string err = bot.stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kOneLogLine)) << err;
    if (c.exactFatal != nullptr) {
      EXPECT_EQ(m[1].str(), c.exactFatal);
    } else {
      EXPECT_EQ(m[1].str().rfind(c.fatalPrefix, 0), 0u) << err;
    }
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << "the token leaked: " << err;

    if (c.databaseAfter) {
      EXPECT_EQ(schemaObjects(dir / "data.db"), 2);
      auto counts = chatsim::readCounts((dir / "data.db").string());
      EXPECT_TRUE(counts.ok) << counts.error;
      EXPECT_TRUE(counts.rows.empty());
    } else if (!c.prepare || c.config == std::nullopt) {
      EXPECT_FALSE(fs::exists(dir / "data.db"));
    }
  }
}

// The token is in config.toml: a file others may read or write is named, with
// its mode, in one warning line; the bot still starts. Group-read alone is
// quiet when the group is the bot's own (a Secret mounted 0440 for fsGroup).
TEST(StartupTest, ConfigOpenToOthersIsWarnedAboutAndTheBotGoesOn) {
  const unsigned ownGroup = ::getegid();
  const unsigned otherGroup = ownGroup + 4242;  // only root may hand a file to it
  const struct {
    unsigned mode;
    unsigned group;
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {0644, ownGroup, "警告：config.toml 的权限为 0644，其他用户可以读取或修改其中的令牌，建议改为 0600"},
      {0666, ownGroup, "警告：config.toml 的权限为 0666，其他用户可以读取或修改其中的令牌，建议改为 0600"},
      {0660, ownGroup, "警告：config.toml 的权限为 0660，其他用户可以读取或修改其中的令牌，建议改为 0600"},
      {0604, ownGroup, "警告：config.toml 的权限为 0604，其他用户可以读取或修改其中的令牌，建议改为 0600"},
      {0640, otherGroup, "警告：config.toml 的权限为 0640，其他用户可以读取或修改其中的令牌，建议改为 0600"},
      {0640, ownGroup, nullptr},
      {0440, ownGroup, nullptr},
      {0400, ownGroup, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " group " << c.group);
    if (c.group != ownGroup && ::geteuid() != 0) continue;  // cannot give the file away
    chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                             .config = "[account]\ntoken = \"t\"\nuserId = \"u\"\n",
                             .configMode = c.mode,
                             .configGroup = c.group,
                             .env = {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"TZ", "UTC"}}});
    ASSERT_THAT(bot, IsOk());
    auto status = bot.waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << bot.stderrText();
    EXPECT_EQ(status->describe(), "exit 1") << "it went on to connect";
    EXPECT_EQ(bot.stdoutText(), "正在尝试连接...");
    auto lines = bot.stderrLines();
    ASSERT_EQ(lines.size(), c.warning != nullptr ? 2u : 1u) << bot.stderrText();
    if (c.warning != nullptr) {
      EXPECT_EQ(lines[0].text.substr(20), c.warning);
    }
    EXPECT_EQ(lines.back().text.substr(20).rfind("连接失败：", 0), 0u) << bot.stderrText();
  }
}

// Mistakes in config.toml are one warning line each, before anything else;
// the bot then starts as it would have.
TEST(StartupTest, ConfigMistakesAreWarnedAboutAndTheBotGoesOn) {
  chatsim::BotProcess bot({.binary = TALLYBOT_BINARY,
                           .config = "[account]\ntokne = \"t\"\nuserId = \"\"\n[metrcis]\nlisten = \"127.0.0.1:1\"\n",
                           .env = {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"TZ", "UTC"}}});
  ASSERT_THAT(bot, IsOk());
  auto status = bot.waitForExit(30s);
  ASSERT_TRUE(status.has_value()) << bot.stderrText();
  EXPECT_EQ(status->describe(), "exit 1") << "it went on to connect";
  EXPECT_EQ(bot.stdoutText(), "正在尝试连接...");
  auto lines = bot.stderrLines();
  ASSERT_EQ(lines.size(), 5u) << bot.stderrText();
  EXPECT_EQ(lines[0].text.substr(20), "警告：config.toml 第 2 行的未知键 account.tokne 已忽略，是否想写 token？");
  EXPECT_EQ(lines[1].text.substr(20), "警告：config.toml 第 4 行的未知表 [metrcis] 已忽略，是否想写 [metrics]？");
  EXPECT_EQ(lines[2].text.substr(20), "警告：config.toml 中的 account.token 为空或未设置");
  EXPECT_EQ(lines[3].text.substr(20), "警告：config.toml 中的 account.userId 为空或未设置");
  EXPECT_EQ(lines[4].text.substr(20).rfind("连接失败：", 0), 0u) << bot.stderrText();
}

}  // namespace
