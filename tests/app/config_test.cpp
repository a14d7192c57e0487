/*
 * Checks config.toml handling from bytes to running configuration through four functions.
 * parseConfig turns TOML text into a config or an error, configWarnings lists what a parsed config
 * got wrong without failing it, readConfigFile bounds what is read from disk, and loadConfig does
 * the whole job into the global AccountConfig. Nearly all tests are tables of cases run in a loop
 * under SCOPED_TRACE, so a failure names its case. The last test instead runs its loads in a fixed
 * order, because each expectation depends on what the load before it left in AccountConfig.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "is_ok.h"
#include "stderr_capture.h"
#include "temp_dir.h"

using test_support::IsOk;
using test_support::StderrCapture;
using test_support::TempDir;

namespace tallybot {
namespace {

// One input for parseConfig. When ok is false the two expected strings are not looked at; the test
// then only asks for a non-empty error text.
struct Case {
  const char* name;
  const char* toml;
  bool ok;
  const char* token;   // expected when ok
  const char* userId;  // expected when ok
};

TEST(ParseConfig, AcceptsTheDocumentedFormsAndRefusesWrongTypes) {
  // Key names match in any letter case, and when two spellings of one key occur the later in the
  // file wins, whichever is the exact one: token = "first" then Token = "second" gives "second".
  // The same spelling twice is a TOML error instead.
  const Case cases[] = {
      {"complete", "[account]\ntoken = \"t1\"\nuserId = \"u1\"\n", true, "t1", "u1"},
      {"capitalised names", "[Account]\nToken = \"t2\"\nUserID = \"u2\"\n", true, "t2", "u2"},
      {"inline table", "account = { token = \"t3\", userId = \"u3\" }\n", true, "t3", "u3"},
      {"no account table", "[other]\ntoken = \"x\"\n", true, "", ""},
      {"empty file", "", true, "", ""},
      {"missing key", "[account]\ntoken = \"t4\"\n", true, "t4", ""},
      {"other keys ignored", "[account]\ntoken = \"t5\"\nextra = 5\n[x]\ny = [1,2]\n", true, "t5", ""},
      {"later key by case wins (exact first in file)", "[account]\ntoken = \"first\"\nToken = \"second\"\n", true,
       "second", ""},
      {"later key by case wins (exact last in file)", "[account]\nTOKEN = \"first\"\ntoken = \"second\"\n", true,
       "second", ""},
      {"dotted keys", "account.token = \"t6\"\naccount.userId = \"u6\"\n", true, "t6", "u6"},
      {"unicode string", "[account]\ntoken = \"令牌\"\nuserId = \"\\u00e9\"\n", true, "令牌", "é"},
      {"token as number", "[account]\ntoken = 5\n", false, "", ""},
      {"userId as table", "[account]\nuserId = { a = 1 }\n", false, "", ""},
      {"account not a table", "account = \"x\"\n", false, "", ""},
      {"account as array of tables", "[[account]]\ntoken = \"t\"\n", false, "", ""},
      {"syntax error", "[account\ntoken = \"t\"\n", false, "", ""},
      {"key defined twice", "[account]\ntoken = \"a\"\ntoken = \"b\"\n", false, "", ""},
      {"table defined twice", "[account]\n[account]\n", false, "", ""},
      {"not UTF-8", "[account]\ntoken = \"\xff\xfe\"\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseConfig(c.toml, "config.toml");
    // ASSERT rather than EXPECT: the lines below read the value or the error, and a result of the
    // other kind must not get that far. It also ends the whole test, so later cases do not run.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text);
    if (c.ok) {
      EXPECT_EQ(got->Account.Token, c.token);
      // A key that is missing reads as an empty string, not as an error, which is why "missing
      // key" expects "" here.
      EXPECT_EQ(got->Account.UserId, c.userId);
    } else {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

TEST(ParseConfig, ErrorsGivePositionButNeverQuoteTheFile) {
  // Stands for a token. Each text below breaks the syntax on or right after it, where a parser
  // that quotes the offending source would print it.
  const char* secret = "s3cr3t-T0KEN";
  const std::string files[] = {
      std::string("[account]\ntoken = \"") + secret + "\n",                       // unterminated string
      std::string("[account]\ntoken = ") + secret + "\n",                         // bare value
      std::string("[account]\ntoken = \"") + secret + "\" junk\n",                // trailing garbage
      std::string("[account]\ntoken = \"") + secret + "\"\ntoken = \"" + secret + "\"\n",  // duplicate
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    auto got = parseConfig(text, "config.toml");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text.find(secret), std::string::npos) << got.error().text;
    // The colon after the name matters: it is where the position begins, so an error that only
    // named the file would not pass.
    EXPECT_NE(got.error().text.find("config.toml:"), std::string::npos) << got.error().text;
  }
}

TEST(ParseConfig, MetricsListenIsAnIpLiteralAndAPort) {
  struct ListenCase {
    const char* name;
    const char* toml;
    // The third member of ListenAddress is true for IPv6, and the host is held without its
    // brackets: "[::1]:9464" becomes {"::1", 9464, true}.
    std::optional<ListenAddress> listen;  // expected when no error
    const char* error = nullptr;          // else the error text holds this
  };
  const char* notAnAddress = "is not an IP address and port, such as \"127.0.0.1:9464\" or \"[::1]:9464\"";
  const ListenCase cases[] = {
      {"absent", "[account]\ntoken = \"t\"\n", std::nullopt},
      {"empty table", "[metrics]\n", std::nullopt},
      {"IPv4", "[metrics]\nlisten = \"127.0.0.1:9464\"\n", ListenAddress{"127.0.0.1", 9464, false}},
      {"IPv6", "[metrics]\nlisten = \"[::1]:9464\"\n", ListenAddress{"::1", 9464, true}},
      {"all IPv4 addresses, port 1", "[Metrics]\nListen = \"0.0.0.0:1\"\n", ListenAddress{"0.0.0.0", 1, false}},
      {"port 65535", "metrics = { listen = \"[::]:65535\" }\n", ListenAddress{"::", 65535, true}},
      {"later key wins", "[metrics]\nlisten = \"127.0.0.1:1\"\nLISTEN = \"127.0.0.1:2\"\n",
       ListenAddress{"127.0.0.1", 2, false}},
      {"host name", "[metrics]\nlisten = \"localhost:9464\"\n", std::nullopt,
       "config.toml:2:10: metrics.listen: \"localhost:9464\" is not an IP address and port"},
      {"no port", "[metrics]\nlisten = \"127.0.0.1\"\n", std::nullopt, notAnAddress},
      {"IPv6 without brackets", "[metrics]\nlisten = \"::1:9464\"\n", std::nullopt, notAnAddress},
      {"port 0", "[metrics]\nlisten = \"127.0.0.1:0\"\n", std::nullopt, "metrics.listen: port 0 is outside 1-65535"},
      {"port 65536", "[metrics]\nlisten = \"[::1]:65536\"\n", std::nullopt,
       "metrics.listen: port 65536 is outside 1-65535"},
      {"signed port", "[metrics]\nlisten = \"127.0.0.1:+80\"\n", std::nullopt, notAnAddress},
      {"empty", "[metrics]\nlisten = \"\"\n", std::nullopt, notAnAddress},
      {"not a string", "[metrics]\nlisten = 9464\n", std::nullopt, "metrics.listen must be a string, not integer"},
      {"not a table", "metrics = \"127.0.0.1:9464\"\n", std::nullopt, "metrics must be a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseConfig(c.toml, "config.toml");
    if (c.error == nullptr) {
      ASSERT_THAT(got, IsOk());
      // Compares optionals, so a case with nullopt demands that no address is set at all, not an
      // empty one.
      EXPECT_EQ(got->Metrics.Listen, c.listen);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
  // The way back: text() puts the brackets around an IPv6 host again, without which the port could
  // not be told from the address.
  EXPECT_EQ((ListenAddress{"::1", 9464, true}.text()), "[::1]:9464");
}

// What an operator gets wrong and the bot would otherwise take in silence: one
// line each, the nearest known name when a typo is likely, the file's own
// spelling escaped as the log escapes it. Keys found as the bot finds them
// (exactly, then in lower case) never warn.
TEST(ConfigWarnings, NameEachUnknownNameAndEachEmptySetting) {
  // A key that is absent and a key set to "" give this same line, so a mistyped token yields two
  // warnings: the unknown name and the token left empty.
  const std::string emptyToken = "警告：config.toml 中的 account.token 为空或未设置";
  const std::string emptyUser = "警告：config.toml 中的 account.userId 为空或未设置";
  const std::string account = "[account]\ntoken = \"t\"\nuserId = \"u\"\n";
  const struct {
    const char* name;
    std::string toml;
    // In the order they are given: unknown names as they come in the file, then the empty
    // settings, token before userId.
    std::vector<std::string> warnings;
  } cases[] = {
      {"complete", account + "[metrics]\nlisten = \"127.0.0.1:9464\"\n", {}},
      {"names in another case", "[Account]\nToken = \"t\"\nUserID = \"u\"\n[METRICS]\nListen = \"[::1]:1\"\n", {}},
      {"dotted and inline forms", "account.token = \"t\"\naccount.userId = \"u\"\nmetrics = { listen = \"[::1]:1\" }\n",
       {}},
      {"key typo", "[account]\ntokne = \"t\"\nuserId = \"u\"\n",
       {"警告：config.toml 第 2 行的未知键 account.tokne 已忽略，是否想写 token？", emptyToken}},
      {"typo in another case", "[account]\nTOKNE = \"t\"\nuser_id = \"u\"\n",
       {"警告：config.toml 第 2 行的未知键 account.TOKNE 已忽略，是否想写 token？",
        "警告：config.toml 第 3 行的未知键 account.user_id 已忽略，是否想写 userId？", emptyToken, emptyUser}},
      {"table typo", account + "[metrcis]\nlisten = \"127.0.0.1:9464\"\n",
       {"警告：config.toml 第 4 行的未知表 [metrcis] 已忽略，是否想写 [metrics]？"}},
      {"account table typo", "[acount]\ntoken = \"t\"\nuserId = \"u\"\n",
       {"警告：config.toml 第 1 行的未知表 [acount] 已忽略，是否想写 [account]？", emptyToken, emptyUser}},
      {"metrics key typo", account + "[metrics]\nlisen = \"127.0.0.1:9464\"\n",
       {"警告：config.toml 第 5 行的未知键 metrics.lisen 已忽略，是否想写 listen？"}},
      {"nothing near", account + "extra = 5\n[x]\ny = [1, 2]\n",
       {"警告：config.toml 第 4 行的未知键 account.extra 已忽略", "警告：config.toml 第 5 行的未知表 [x] 已忽略"}},
      {"too short to guess", "[account]\nid = \"u\"\ntoken = \"t\"\nuserId = \"u\"\n",
       {"警告：config.toml 第 2 行的未知键 account.id 已忽略"}},
      {"a key outside any table", "token = \"t\"\n" + account,
       {"警告：config.toml 第 1 行的未知键 token 已忽略"}},
      {"a table inside account", account + "[account.proxy]\nurl = \"x\"\n",
       {"警告：config.toml 第 4 行的未知表 [account.proxy] 已忽略"}},
      {"an array of tables", account + "[[acount]]\n",
       {"警告：config.toml 第 4 行的未知键 acount 已忽略，是否想写 [account]？"}},
      {"quoted names with control bytes", account + "\"ev\\u001bil\\nkey\" = 1\n",
       {"警告：config.toml 第 4 行的未知键 account.ev\\x1bil\\nkey 已忽略"}},
      {"empty values", "[account]\ntoken = \"\"\nuserId = \"\"\n", {emptyToken, emptyUser}},
      {"empty file", "", {emptyToken, emptyUser}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parseConfig(c.toml, "config.toml");
    // Unknown names and empty settings must still parse; they are matters for warnings, not
    // errors.
    ASSERT_THAT(config, IsOk());
    EXPECT_EQ(configWarnings(*config, "config.toml"), c.warnings);
  }
}

// config.toml may be anything an operator or a volume puts there: only a
// regular file of at most 64 KiB is read, and nothing else may hold the read
// up (a FIFO without a writer) or fill the memory (/dev/zero).
TEST(ReadConfigFile, TakesOnlyABoundedRegularFile) {
  TempDir dir("cfg");
  const std::string valid = "[account]\ntoken = \"tok\"\nuserId = \"42\"\n";
  std::string atLimit = valid;
  // Pads to exactly kMaxConfigBytes: the -1 leaves room for the final newline. With 38 bytes of
  // settings and a limit of 65536 that is 65497 '#' characters, which form one TOML comment line.
  // The case one byte over adds a single space to this.
  atLimit.append(kMaxConfigBytes - atLimit.size() - 1, '#').append("\n");
  const struct {
    const char* name;
    // Puts the thing under test at the given path; the "missing" case leaves it empty on purpose.
    std::function<void(const std::string&)> make;
    const char* error;  // nullptr: read
  } cases[] = {
      {"regular file", [&](const std::string& p) { std::ofstream(p) << valid; }, nullptr},
      {"64 KiB", [&](const std::string& p) { std::ofstream(p) << atLimit; }, nullptr},
      {"link to a regular file",
       [&](const std::string& p) {
         // The stream is a temporary, closed and flushed at the end of the statement, so the
         // content is on disk before anything reads it.
         std::ofstream(p + ".real") << valid;
         std::filesystem::create_symlink(p + ".real", p);
       },
       nullptr},
      {"missing", [](const std::string&) {}, "No such file or directory"},
      {"one byte over 64 KiB", [&](const std::string& p) { std::ofstream(p) << atLimit << " "; },
       "is larger than 64 KiB"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file but a FIFO"},
      {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is not a regular file but a character device"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is not a regular file but a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, so that no case writes through a link or into a FIFO left by an
    // earlier one.
    const std::string path = dir.file("config-" + std::to_string(n++) + ".toml");
    c.make(path);
    auto got = readConfigFile(path);
    if (c.error == nullptr) {
      ASSERT_THAT(got, IsOk());
      // rfind from position 0 means "starts with", which fits both the plain file and the padded
      // one.
      EXPECT_EQ(got->text.rfind(valid, 0), 0u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text.find(path), std::string::npos) << "names the file: " << got.error().text;
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
}

// Start-up reads the file into AccountConfig and logs every warning about it,
// one line each; a file that does not load changes nothing.
TEST(LoadConfig, ReadsTheFileIntoAccountConfigAndLogsItsWarnings) {
  TempDir dir("cfg");
  auto path = dir.file("config.toml");

  // Nothing has been written at path yet.
  EXPECT_FALSE(loadConfig(path).ok()) << "missing file must be an error";
  {
    std::ofstream(path) << "[account]\ntoken = \"tok\"\nuserId = \"42\"\n";
  }
  // Replaces the mode with exactly 0600 whatever the umask gave, since a file open to others would
  // log a warning and the capture below must stay empty.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    StderrCapture capture;
    ASSERT_THAT(loadConfig(path), IsOk());
    EXPECT_EQ(capture.stop(), "");
  }
  EXPECT_EQ(AccountConfig.Account.Token, "tok");
  EXPECT_EQ(AccountConfig.Account.UserId, "42");

  {
    std::ofstream(path) << "[account]\ntokne = \"new\"\nuserId = \"43\"\n";
  }
  // Rewriting the file kept its mode, so adding read for others makes 0600 into 0604, the mode the
  // first expected warning names.
  std::filesystem::permissions(path, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  std::string logged;
  {
    StderrCapture capture;
    ASSERT_THAT(loadConfig(path), IsOk());
    logged = capture.stop();
  }
  // Empty, not the "tok" of the load before: a successful load replaces the settings as a whole
  // and does not merge them.
  EXPECT_EQ(AccountConfig.Account.Token, "");
  EXPECT_EQ(AccountConfig.Account.UserId, "43");
  // Mode first, then the unknown key, then the empty token. The .* stands for the path and cannot
  // cross a newline, and regex_match must cover the whole text, so an extra line fails.
  const std::regex warnings("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 警告：.* 的权限为 0604，.*\n"
                            "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 警告：.* 第 2 行的未知键 account.tokne 已忽略，"
                            "是否想写 token？\n"
                            "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d 警告：.* 中的 account.token 为空或未设置\n");
  EXPECT_TRUE(std::regex_match(logged, warnings)) << logged;

  {
    std::ofstream(path) << "[account]\ntoken = 5\n";
  }
  EXPECT_FALSE(loadConfig(path).ok());
  // The value from the second load, as the third one failed.
  EXPECT_EQ(AccountConfig.Account.UserId, "43") << "kept what it had";
}

}  // namespace
}  // namespace tallybot
