#include "app/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "is_ok.h"
#include "temp_dir.h"

using test_support::IsOk;
using test_support::TempDir;

namespace tallybot {
namespace {

struct Case {
  const char* name;
  const char* toml;
  bool ok;
  const char* token;   // expected when ok
  const char* userId;  // expected when ok
};

TEST(ParseConfig, AcceptsTheDocumentedFormsAndRefusesWrongTypes) {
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
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text);
    if (c.ok) {
      EXPECT_EQ(got->Account.Token, c.token);
      EXPECT_EQ(got->Account.UserId, c.userId);
    } else {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

TEST(ParseConfig, ErrorsGivePositionButNeverQuoteTheFile) {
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
    EXPECT_NE(got.error().text.find("config.toml:"), std::string::npos) << got.error().text;
  }
}

TEST(ParseConfig, MetricsListenIsAnIpLiteralAndAPort) {
  struct ListenCase {
    const char* name;
    const char* toml;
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
      EXPECT_EQ(got->Metrics.Listen, c.listen);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
  EXPECT_EQ((ListenAddress{"::1", 9464, true}.text()), "[::1]:9464");
}

TEST(LoadConfig, ReadsTheFileIntoAccountConfig) {
  TempDir dir("cfg");
  auto path = dir.file("config.toml");

  EXPECT_FALSE(loadConfig(path).ok()) << "missing file must be an error";
  {
    std::ofstream(path) << "[account]\ntoken = \"tok\"\nuserId = \"42\"\n";
  }
  auto err = loadConfig(path);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(AccountConfig.Account.Token, "tok");
  EXPECT_EQ(AccountConfig.Account.UserId, "42");

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a directory is not a readable file
  EXPECT_FALSE(loadConfig(path).ok());
}

}  // namespace
}  // namespace tallybot
